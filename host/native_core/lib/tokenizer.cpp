/*
 * Breaks text into words, being runs of letters, digits and underscores matched by RE2.
 * written_words returns them as they stand, while tokenize lower-cases them and splits them at
 * underscores and, if asked, at camel-case boundaries. Both drop results shorter than the minimum,
 * as measured by utf8_length.
 */
#include "lib/tokenizer.hpp"

#include "lib/util.hpp"

#include <re2/re2.h>

namespace kcore {
namespace {

// Built on first use and never deleted, so it remains usable while other statics are being
// destroyed.
const RE2& word_re() {
  static const RE2* re = new RE2("([\\p{L}\\p{N}_]+)");
  return *re;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// through intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_upper(c)) c = char(c - 'A' + 'a');
  return out;
}

// Splits one underscore-free part at camel-case boundaries.
void split_camel(std::string_view part, std::vector<std::string_view>* out) {
  size_t start = 0;
  for (size_t i = 1; i < part.size(); ++i) {
    const char prev = part[i - 1], cur = part[i];
    const bool lower_to_upper = (is_lower(prev) || (prev >= '0' && prev <= '9')) && is_upper(cur);
    // Cuts before an acronym's last capital when a lower-case letter follows: "HTTPServer" is cut
    // at the S, giving "HTTP" and "Server".
    const bool acronym_end = is_upper(prev) && is_upper(cur) && i + 1 < part.size() && is_lower(part[i + 1]);
    if (lower_to_upper || acronym_end) {
      out->push_back(part.substr(start, i - start));
      start = i;
    }
  }
  out->push_back(part.substr(start));
}

}  // namespace

std::vector<std::string> written_words(const std::string& text, size_t min_len) {
  std::vector<std::string> words;
  re2::StringPiece input(text);
  re2::StringPiece word;
  while (RE2::FindAndConsume(&input, word_re(), &word)) {
    std::string_view w(word.data(), word.size());
    if (utf8_length(w) >= min_len) words.emplace_back(w);
  }
  return words;
}

std::vector<std::string> tokenize(const std::string& text, const TokenizerOptions& opts) {
  std::vector<std::string> tokens;
  auto keep = [&](std::string tok) {
    if (!tok.empty() && utf8_length(tok) >= opts.min_token_len) tokens.push_back(std::move(tok));
  };
  re2::StringPiece input(text);
  re2::StringPiece word;
  while (RE2::FindAndConsume(&input, word_re(), &word)) {
    std::string_view w(word.data(), word.size());
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= w.size()) {
      size_t u = w.find('_', start);
      if (u == std::string_view::npos) u = w.size();
      // Leading, trailing and doubled underscores leave empty stretches, which are skipped here.
      if (u > start) {
        if (opts.code_pretokenize) split_camel(w.substr(start, u - start), &parts);
        else parts.push_back(w.substr(start, u - start));
      }
      start = u + 1;
    }
    // A word of several parts is also kept whole, ahead of them: "getUserName" gives
    // "getusername", "get", "user", "name" when the minimum length allows. A word with one part is
    // not repeated.
    if (opts.code_pretokenize && parts.size() > 1) keep(lower(w));
    for (auto p : parts) keep(lower(p));
  }
  return tokens;
}

}  // namespace kcore
