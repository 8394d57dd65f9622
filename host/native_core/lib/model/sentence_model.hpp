// A sentence-embedding model: tokenizer, encoder and the pooling and
// normalisation its sentence-transformers configuration names (mean pooling
// and L2 normalisation when it names none).
#pragma once

#include "lib/model/encoder.hpp"
#include "lib/model/hf_tokenizer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kcore::model {

class SentenceModel {
 public:
  explicit SentenceModel(const std::string& dir);

  size_t dimension() const { return size_t(encoder_->config().hidden); }
  size_t max_tokens() const { return max_tokens_; }
  const HfTokenizer& tokenizer() const { return *tokenizer_; }

  // One vector per text, in input order. Texts are encoded longest first in
  // packed batches of at most `batch_tokens` tokens (a single longer text
  // goes alone), so no work is spent on padding.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts, size_t batch_tokens = 8192) const;

 private:
  enum class Pooling { Mean, Cls, Max };
  std::unique_ptr<HfTokenizer> tokenizer_;
  std::unique_ptr<Encoder> encoder_;
  size_t max_tokens_ = 512;
  Pooling pooling_ = Pooling::Mean;
  bool normalize_ = true;
  std::string weights_path_;  // named by errors of the weights
};

// The loaded model for a `local_embedding_model` name (a directory or model
// id), loaded once per process and shared by every thread.
std::shared_ptr<const SentenceModel> sentence_model(const std::string& name);

}  // namespace kcore::model
