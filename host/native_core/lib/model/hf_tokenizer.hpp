// Subword tokenizers described by a tokenizer.json file: WordPiece (BERT
// family, with the BERT normalizer and pre-tokenizer) and byte-level BPE.
// Output ids carry the model's special tokens and are cut to a token limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kcore::model {

class HfTokenizer {
 public:
  // Reads `path`; anything it cannot reproduce faithfully (an unknown model,
  // normalizer or pre-tokenizer type) raises ValueError naming the part.
  static std::unique_ptr<HfTokenizer> load(const std::string& path);
  virtual ~HfTokenizer() = default;

  // Token ids of `text` with the special tokens around them, at most
  // `max_tokens` ids in all (the text is cut, the specials stay).
  std::vector<int32_t> encode(std::string_view text, size_t max_tokens) const;

  // The truncation length tokenizer.json asks for, 0 when none.
  size_t truncation_length() const { return truncation_; }

  // Subword pieces of one pre-tokenized word (exposed for tests).
  virtual void word_ids(const std::u32string& word, std::vector<int32_t>& out) const = 0;

 protected:
  struct Normalizer {
    bool clean_text = false, chinese_chars = false, strip_accents = false, lowercase = false;
    bool nfc = false, nfkc = false;
  };
  enum class PreTokenizer { Bert, ByteLevel, Whitespace, WhitespaceSplit };

  std::u32string normalize(std::u32string text) const;
  // `at_start`: the text begins the input (where a byte-level prefix space goes).
  std::vector<std::u32string> pre_tokenize(const std::u32string& text, bool at_start) const;

  Normalizer normalizer_;
  std::vector<PreTokenizer> pre_;
  bool byte_level_prefix_space_ = false;
  std::vector<int32_t> prefix_ids_, suffix_ids_;
  std::unordered_map<std::string, int32_t> added_;  // special tokens matched in raw text
  size_t truncation_ = 0;
};

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

}  // namespace kcore::model
