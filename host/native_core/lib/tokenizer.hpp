// Deterministic word tokenization for the sparse and dense embedders and
// the reranker.
//
// Words are runs of Unicode letters, digits and underscores, lower-cased
// (ASCII). With code pretokenization an identifier also yields its parts:
// "parseHTTPRequest" -> "parsehttprequest", "parse", "http", "request";
// "max_text_chars" -> "max_text_chars", "max", "text", "chars". Without it
// words are split at underscores and kept whole otherwise.
#pragma once

#include <string>
#include <vector>

namespace kcore {

struct TokenizerOptions {
  bool code_pretokenize = true;
  size_t min_token_len = 2;  // in code points
};

std::vector<std::string> tokenize(const std::string& text, const TokenizerOptions& opts);

// The words of `text` as written: runs of Unicode letters, digits and
// underscores, case kept and never split ("parseHTTPRequest" stays one).
std::vector<std::string> written_words(const std::string& text, size_t min_len);

}  // namespace kcore
