// Transformer encoders of sentence-embedding models, on float32 weights from
// a safetensors file: the BERT family (learned absolute positions: MiniLM,
// BGE, E5) and the ALiBi variant with a gated MLP (JinaBERT).
#pragma once

#include "lib/model/safetensors.hpp"
#include "lib/util.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace kcore::model {

struct EncoderConfig {
  int64_t hidden = 0, layers = 0, heads = 0, intermediate = 0;
  int64_t vocab = 0, max_positions = 0, type_vocab = 0;
  float eps = 1e-12f;
  bool alibi = false;     // ALiBi attention bias instead of position embeddings
  bool gated = false;     // gated MLP: the gate and the values from one fused weight
  enum class Act { Gelu, GeluTanh, Relu } act = Act::Gelu;

  static EncoderConfig from_json(const Json& config);
};

class Encoder {
 public:
  Encoder(const EncoderConfig& cfg, const SafeTensors& weights);
  const EncoderConfig& config() const { return cfg_; }

  // Last hidden states of the sequences, packed one after the other without
  // padding: row r of `out` (hidden floats) is token r of the concatenation.
  void forward(const std::vector<const std::vector<int32_t>*>& seqs, std::vector<float>& out) const;

 private:
  // y = x W^T + b, W [out, in]. W's rows may lie in several places (the
  // mapped tensors themselves rather than a joined copy): the parts' rows
  // give the output columns one after the other.
  struct Linear {
    struct Part {
      Floats w;  // [rows, in], as stored
      Floats b;  // empty: no bias
      int64_t rows = 0;
    };
    std::vector<Part> parts;
    int64_t out = 0, in = 0;
  };
  struct Norm {
    Floats g, b;
  };
  struct Layer {
    Linear qkv, attn_out, up, down;
    Norm attn_norm, out_norm;
    // The query/key post-norm layout only: LayerNorms of the projected
    // queries and keys, and the norm that adds the layer's input a second
    // time after the attention block. Empty otherwise.
    Norm q_norm, k_norm, mid_norm;
  };

  Linear linear(const SafeTensors& w, const std::string& name, int64_t out, int64_t in, bool bias) const;
  // y (rows `out` apart) = x W^T + b for `rows` rows of x, `ldx` apart.
  static void apply(const float* x, int64_t ldx, int64_t rows, const Linear& l, float* y);
  Norm norm(const SafeTensors& w, const std::string& name) const;
  void attention(const float* qkv, const std::vector<int64_t>& offsets, float* ctx) const;

  EncoderConfig cfg_;
  Floats word_, position_, type_;  // word_'s rows are checked to be finite as they are read
  std::string word_error_;          // the error of a row that is not
  Norm emb_norm_;
  std::vector<Layer> layers_;
  std::vector<float> slopes_;  // per head, ALiBi only

  // Activations between the products of one forward pass. One set is kept
  // for the next call; concurrent calls make their own.
  struct Scratch {
    std::vector<float> qkv, ctx, mid, up;
  };
  mutable std::mutex scratch_mu_;
  mutable std::unique_ptr<Scratch> spare_;
};

}  // namespace kcore::model
