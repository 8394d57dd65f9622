#include "lib/model/hf_tokenizer.hpp"

#include "lib/model/json_file.hpp"
#include "lib/util.hpp"

#include "kestrune/core/json/text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <limits>
#include <map>

namespace kcore::model {
namespace {

// tokenizer.json is read with the tree-map document, not the core's
// insertion-ordered one: a vocabulary of 30k+ keys inserted into an ordered
// map costs a linear search per key (over a second per model load).
using Json = nlohmann::json;
// model.vocab, token -> id in file order, taken out of the document while it is
// parsed (see read_tokenizer_json). kNoId marks a value that is no integer.
// The tokens are views into the file's text where they stand there as they
// are, else into `owned`.
struct Vocab {
  std::vector<std::pair<std::string_view, int64_t>> entries;
  std::deque<std::string> owned;  // grows without moving its strings
};
constexpr int64_t kNoId = std::numeric_limits<int64_t>::min();

int32_t vocab_id(std::string_view token, int64_t id) {
  if (id == kNoId)
    throw ValueError("tokenizer.json: the vocabulary id of '" + std::string(token) + "' is not a number");
  return int32_t(id);
}

// The document without model.vocab's entries, which go to `vocab`: a tree of
// tens of thousands of string keys costs more to build and free than the rest
// of the parse.
Json parse_tokenizer_json(const std::string& text, Vocab& vocab, const std::string& path) {
  std::vector<std::string> keys;  // keys[d]: the latest key read at depth d
  bool vocab_entry = false;       // the value being read is one of model.vocab's
  return Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Nesting is bounded as it is read: reading the normalizers and
    // processors below recurses once per level.
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
      check_json_depth(depth, path);
    const size_t d = size_t(depth);
    if (event == Json::parse_event_t::key) {
      keys.resize(d + 1);
      keys[d] = parsed.get<std::string>();
      vocab_entry = d == 3 && keys[1] == "model" && keys[2] == "vocab";
      return !vocab_entry;
    }
    if (!vocab_entry || d != 3) return true;
    vocab_entry = false;
    // A structured value is no id, nor a string, float or boolean: the id
    // check refuses them.
    const bool value = event == Json::parse_event_t::value;
    vocab.entries.emplace_back(vocab.owned.emplace_back(std::move(keys[3])),
                               value && parsed.is_number_integer() ? parsed.get<int32_t>() : kNoId);
    return value;
  });
}

void append_utf8(char32_t c, std::string& out) {
  char bytes[4];
  out.append(bytes, kestrune::json::write_utf8(bytes, uint32_t(c)) - bytes);
}

// Reads the JSON text of tokenizer.json by hand just far enough to find
// model.vocab and to read it: an object of tens of thousands of string keys
// and integer ids, most of the file, which the generic parser takes several
// times as long to read. Anything not plainly well-formed is left to the
// generic parser, which reports it.
class VocabScanner {
 public:
  explicit VocabScanner(std::string_view text) : t_(text) {}

  // Model.vocab's entries and the byte range of its object, when the
  // document is an object with one "model" object that has one "vocab"
  // object, and every key of that is a well-formed string and every id an
  // integer within 32 bits.
  bool read_vocab(Vocab& vocab, size_t& begin, size_t& end) {
    bool read = false;
    const bool whole = members("model", [&] {
      return members("vocab", [&] {
        begin = i_;
        read = entries(vocab);
        end = i_;
        return read;
      });
    });
    space();
    return whole && read && i_ == t_.size();
  }

 private:
  // The members of the object that starts here: `found` reads the value of
  // the one named `name`, which may come once; the other values are skipped.
  template <class Found>
  bool members(std::string_view name, Found found) {
    bool seen = false;
    std::string key;
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      if (!string(key) || !eat(':')) return false;
      space();
      if (key != name) {
        if (!skip_value()) return false;
        continue;
      }
      if (seen || !found()) return false;
      seen = true;
    } while (eat(','));
    return eat('}');
  }

  // An object of string keys and integer ids, its entries in file order.
  bool entries(Vocab& vocab) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    std::string key;
    do {
      int32_t id = 0;
      bool escaped = false;
      const size_t start = i_;
      if (!string(key, &escaped) || !eat(':') || !integer(id)) return false;
      // The key as the file has it, between its quotes, unless it had escapes.
      const size_t open = t_.find('"', start);
      const std::string_view token = escaped ? std::string_view(vocab.owned.emplace_back(key))
                                             : t_.substr(open + 1, key.size());
      vocab.entries.emplace_back(token, id);
    } while (eat(','));
    return eat('}');
  }

  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    space();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  int hex4() {
    if (i_ + 4 > t_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }
  // A string (after spaces) decoded into `out`: escapes resolved (and
  // `escaped` set when there were any), raw bytes checked to be UTF-8 and no
  // control characters.
  bool string(std::string& out, bool* escaped = nullptr) {
    if (!eat('"')) return false;
    out.clear();
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (++i_ >= t_.size()) return false;
        const char e = t_[i_++];
        switch (e) {
          case '"': case '\\': case '/': out.push_back(e); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int cp = hex4();
            if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {  // a pair of surrogates
              if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return false;
              i_ += 2;
              const int low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(char32_t(cp), out);
            break;
          }
          default: return false;
        }
        continue;
      }
      if (c < 0x80) {  // a run of plain characters at once
        size_t run = i_ + 1;
        while (run < t_.size()) {
          const unsigned char r = static_cast<unsigned char>(t_[run]);
          if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
          ++run;
        }
        out.append(t_.data() + i_, run - i_);
        i_ = run;
        continue;
      }
      // A multi-byte character: its code point must need all of its bytes,
      // and be no surrogate and not past U+10FFFF.
      const size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i_ + len > t_.size()) return false;
      uint32_t cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(t_[i_ + k]);
        if ((cc >> 6) != 2) return false;
        cp = (cp << 6) | (cc & 0x3f);
      }
      static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      out.append(t_.substr(i_, len));
      i_ += len;
    }
    return false;
  }
  // An integer id: no fraction, no exponent, no leading zeros, within 32 bits.
  bool integer(int32_t& id) {
    space();
    const size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    const size_t digits = i_;
    int64_t v = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9' && i_ - digits < 11) v = v * 10 + (t_[i_++] - '0');
    const size_t n = i_ - digits;
    if (n == 0 || n > 10 || (n > 1 && t_[digits] == '0')) return false;
    if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E' || (t_[i_] >= '0' && t_[i_] <= '9')))
      return false;
    if (t_[start] == '-') v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    id = int32_t(v);
    return true;
  }
  // Any value, by its brackets and strings only: the generic parser reads
  // everything but the vocabulary again and checks it.
  bool skip_value() {
    space();
    int depth = 0;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        for (++i_; i_ < t_.size() && t_[i_] != '"'; ++i_)
          if (t_[i_] == '\\') ++i_;
        if (i_ >= t_.size()) return false;
        ++i_;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;
        --depth;
        ++i_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++i_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
    return depth == 0;
  }

  std::string_view t_;
  size_t i_ = 0;
};

// The document and model.vocab's entries: the vocabulary read by hand where
// it can be, the rest by the generic parser.
Json read_tokenizer_json(const std::string& text, Vocab& vocab, const std::string& path) {
  check_utf8(text, path);
  size_t begin = 0, end = 0;
  if (VocabScanner(text).read_vocab(vocab, begin, end)) {
    std::string rest = text.substr(0, begin);
    rest += "{}";
    rest.append(text, end);
    Vocab none;
    return parse_tokenizer_json(rest, none, path);
  }
  vocab = Vocab();
  return parse_tokenizer_json(text, vocab, path);
}

// The character classes of the BERT tokenization these models were trained
// with, exactly: whitespace is space, \t, \n, \r or category Zs; control
// is category Cc or Cf but \t, \n, \r (unassigned, private-use and other
// code points are neither, and stay); punctuation is category P* or ASCII
// 33-47, 58-64, 91-96, 123-126.
bool is_bert_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_charType(UChar32(c)) == U_SPACE_SEPARATOR;
}

bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const int8_t t = u_charType(UChar32(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR;
}

bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return U_GET_GC_MASK(UChar32(c)) & U_GC_P_MASK;
}

// The ideographs the tokenization splits into words of their own: the
// ranges of its reference implementation, which leaves U+2B820-U+2B91F
// (CJK Extension E's start) to the surrounding word.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Where a pre-tokenizer splits words: the reference splits on what
// Python's str.split() and Rust's char::is_whitespace take for space (the
// White_Space property), wider than the cleaning's class above.
bool is_split_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

bool is_letter(char32_t c) { return u_isalpha(UChar32(c)) && (U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK); }
bool is_number(char32_t c) { return U_GET_GC_MASK(UChar32(c)) & U_GC_N_MASK; }

std::u32string icu_normalize(const std::u32string& text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* norm = instance(err);
  if (U_FAILURE(err)) throw std::runtime_error("Unicode normalization data is unavailable");
  icu::UnicodeString in = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                                        int32_t(text.size()));
  icu::UnicodeString out = norm->normalize(in, err);
  if (U_FAILURE(err)) return text;
  std::u32string result(size_t(out.countChar32()), U'\0');
  out.toUTF32(reinterpret_cast<UChar32*>(result.data()), int32_t(result.size()), err);
  return result;
}

void append_lower(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
    return;
  }
  // Full case mapping of the single character, as a per-character lowercase does.
  UChar src[2], dst[8];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, UChar32(c));
  UErrorCode err = U_ZERO_ERROR;
  const int32_t m = u_strToLower(dst, 8, src, n, "", &err);
  if (U_FAILURE(err)) {
    out.push_back(char32_t(u_tolower(UChar32(c))));
    return;
  }
  for (int32_t i = 0; i < m;) {
    UChar32 cp;
    U16_NEXT(dst, i, m, cp);
    out.push_back(char32_t(cp));
  }
}

// GPT-2's byte-to-character table: printable bytes map to themselves, the
// others to code points from 256 up, so every byte string is printable text.
const std::array<char32_t, 256>& byte_chars() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      t[b] = printable ? char32_t(b) : next++;
    }
    return t;
  }();
  return table;
}

struct PairHash {
  size_t operator()(const std::pair<int32_t, int32_t>& p) const {
    return std::hash<uint64_t>()((uint64_t(uint32_t(p.first)) << 32) | uint32_t(p.second));
  }
};

// Token -> id by open addressing over views of the tokens, which the
// tokenizer keeps: no allocation per token. Sized once for the most tokens
// it will hold, at most half full; a slot is 8 bytes (the token's place in
// `tokens_` and half of its hash), so that the table stays in cache while it
// is filled.
class TokenTable {
 public:
  explicit TokenTable(size_t most = 0) {
    size_t size = 16;
    while (size < 2 * most) size <<= 1;
    slots_.resize(size);
    tokens_.reserve(most);
  }
  void insert_or_assign(std::string_view token, int32_t id) {
    const uint64_t hash = std::hash<std::string_view>()(token);
    uint64_t& slot = slots_[index(token, hash)];
    if (slot) {
      tokens_[uint32_t(slot) - 1].second = id;
      return;
    }
    tokens_.emplace_back(token, id);
    slot = (hash & kTag) | tokens_.size();
  }
  const int32_t* find(std::string_view token) const {
    const uint64_t slot = slots_[index(token, std::hash<std::string_view>()(token))];
    return slot ? &tokens_[uint32_t(slot) - 1].second : nullptr;
  }

 private:
  static constexpr uint64_t kTag = 0xffffffff00000000;
  size_t index(std::string_view token, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (; slots_[i]; i = (i + 1) & mask)
      if ((slots_[i] & kTag) == (hash & kTag) && tokens_[uint32_t(slots_[i]) - 1].first == token) break;
    return i;
  }
  std::vector<uint64_t> slots_;  // 0: empty
  std::vector<std::pair<std::string_view, int32_t>> tokens_;
};

class WordPiece final : public HfTokenizer {
 public:
  // Keys in UTF-8 as the file has them, viewed where they stand in its text
  // (which the tokenizer keeps): no conversion and no allocation per token.
  WordPiece(const Json& model, Vocab& vocab, std::shared_ptr<const std::string> text)
      : text_(std::move(text)), owned_(std::move(vocab.owned)), vocab_(vocab.entries.size()) {
    for (const auto& [tok, id] : vocab.entries) vocab_.insert_or_assign(tok, vocab_id(tok, id));
    prefix_ = model.value("continuing_subword_prefix", std::string("##"));
    max_chars_ = model.value("max_input_chars_per_word", size_t(100));
    const std::string unk = model.value("unk_token", std::string("[UNK]"));
    const int32_t* found = vocab_.find(unk);
    if (!found) throw ValueError("tokenizer.json: WordPiece unk_token '" + unk + "' is not in the vocabulary");
    unk_ = *found;
  }
  int32_t id_of(const std::string& token) const {
    const int32_t* found = vocab_.find(token);
    return found ? *found : -1;
  }
  void word_ids(const std::u32string& word, std::vector<int32_t>& out) const override {
    if (word.size() > max_chars_) {
      out.push_back(unk_);
      return;
    }
    // The word in UTF-8 and where each of its characters starts there.
    std::string utf8;
    std::vector<size_t> at;
    at.reserve(word.size() + 1);
    for (char32_t c : word) {
      at.push_back(utf8.size());
      append_utf8(c, utf8);
    }
    at.push_back(utf8.size());
    const size_t mark = out.size();
    std::string piece;
    for (size_t start = 0; start < word.size();) {
      size_t end = word.size();
      int32_t found = -1;
      while (start < end) {
        piece.clear();
        if (start > 0) piece += prefix_;
        piece.append(utf8, at[start], at[end] - at[start]);
        if (const int32_t* id = vocab_.find(piece)) {
          found = *id;
          break;
        }
        --end;
      }
      if (found < 0) {  // one unmatched piece makes the whole word unknown
        out.resize(mark);
        out.push_back(unk_);
        return;
      }
      out.push_back(found);
      start = end;
    }
  }

 private:
  std::shared_ptr<const std::string> text_;  // the file, which most tokens view
  std::deque<std::string> owned_;            // the tokens that do not stand there as they are
  TokenTable vocab_;
  std::string prefix_;
  size_t max_chars_ = 100;
  int32_t unk_ = 0;
};

class Bpe final : public HfTokenizer {
 public:
  Bpe(const Json& model, Vocab& vocab) {
    vocab_.reserve(vocab.entries.size());
    for (const auto& [tok, id] : vocab.entries) vocab_.insert_or_assign(utf8_to_u32(tok), vocab_id(tok, id));
    int32_t rank = 0;
    for (const auto& m : model.at("merges")) {
      std::string a, b;
      if (m.is_string()) {
        const std::string s = m.get<std::string>();
        const size_t sp = s.find(' ');
        if (sp == std::string::npos) throw ValueError("tokenizer.json: malformed BPE merge '" + s + "'");
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else {
        a = m.at(0).get<std::string>();
        b = m.at(1).get<std::string>();
      }
      auto ia = vocab_.find(utf8_to_u32(a)), ib = vocab_.find(utf8_to_u32(b)),
           ic = vocab_.find(utf8_to_u32(a + b));
      if (ia == vocab_.end() || ib == vocab_.end() || ic == vocab_.end()) continue;
      merges_.emplace(std::make_pair(ia->second, ib->second), std::make_pair(rank++, ic->second));
    }
    if (model.contains("unk_token") && model["unk_token"].is_string()) {
      if (auto it = vocab_.find(utf8_to_u32(model["unk_token"].get<std::string>())); it != vocab_.end())
        unk_ = it->second;
    }
    if (model.value("continuing_subword_prefix", Json()).is_string() ||
        model.value("end_of_word_suffix", Json()).is_string())
      throw ValueError("tokenizer.json: BPE with word prefixes or suffixes is not supported");
  }
  int32_t id_of(const std::string& token) const {
    auto it = vocab_.find(utf8_to_u32(token));
    return it == vocab_.end() ? -1 : it->second;
  }
  void word_ids(const std::u32string& word, std::vector<int32_t>& out) const override {
    if (auto it = vocab_.find(word); it != vocab_.end()) {
      out.push_back(it->second);
      return;
    }
    std::vector<int32_t> syms;
    syms.reserve(word.size());
    for (char32_t c : word) {
      auto it = vocab_.find(std::u32string(1, c));
      if (it != vocab_.end()) {
        syms.push_back(it->second);
      } else if (unk_ >= 0) {
        syms.push_back(unk_);
      }
    }
    // Merge the lowest-ranked adjacent pair until none is left.
    while (syms.size() > 1) {
      int32_t best_rank = std::numeric_limits<int32_t>::max(), merged = -1;
      size_t at = 0;
      for (size_t i = 0; i + 1 < syms.size(); ++i) {
        auto it = merges_.find({syms[i], syms[i + 1]});
        if (it != merges_.end() && it->second.first < best_rank) {
          best_rank = it->second.first;
          merged = it->second.second;
          at = i;
        }
      }
      if (merged < 0) break;
      syms[at] = merged;
      syms.erase(syms.begin() + ptrdiff_t(at) + 1);
    }
    out.insert(out.end(), syms.begin(), syms.end());
  }

 private:
  std::unordered_map<std::u32string, int32_t> vocab_;
  std::unordered_map<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>, PairHash> merges_;
  int32_t unk_ = -1;
};

template <class Model>
int32_t special_id(const Model& m, const std::string& token, const Json& given) {
  if (given.is_number_integer()) return given.get<int32_t>();
  const int32_t id = m.id_of(token);
  if (id < 0) throw ValueError("tokenizer.json: special token '" + token + "' is not in the vocabulary");
  return id;
}

}  // namespace

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0f;
      len = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) ok = false;
      else cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(c, out);
  return out;
}

std::u32string HfTokenizer::normalize(std::u32string text) const {
  const Normalizer& n = normalizer_;
  if (n.nfc) text = icu_normalize(text, icu::Normalizer2::getNFCInstance);
  if (n.nfkc) text = icu_normalize(text, icu::Normalizer2::getNFKCInstance);
  if (n.clean_text || n.chinese_chars) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
      if (n.clean_text) {
        if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
        if (is_bert_whitespace(c)) c = ' ';
      }
      if (n.chinese_chars && is_cjk(c)) {
        out.push_back(' ');
        out.push_back(c);
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
    }
    text.swap(out);
  }
  if (n.strip_accents) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
    if (!ascii) {
      text = icu_normalize(text, icu::Normalizer2::getNFDInstance);
      std::erase_if(text, [](char32_t c) { return u_charType(UChar32(c)) == U_NON_SPACING_MARK; });
    }
  }
  if (n.lowercase) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) append_lower(c, out);
    text.swap(out);
  }
  return text;
}

std::vector<std::u32string> HfTokenizer::pre_tokenize(const std::u32string& text, bool at_start) const {
  std::vector<std::u32string> words{text};
  for (PreTokenizer p : pre_) {
    std::vector<std::u32string> next;
    for (const std::u32string& w : words) {
      const size_t n = w.size();
      switch (p) {
        case PreTokenizer::Bert:
        case PreTokenizer::WhitespaceSplit: {
          std::u32string cur;
          for (char32_t c : w) {
            if (is_split_space(c)) {
              if (!cur.empty()) next.push_back(std::move(cur));
              cur.clear();
            } else if (p == PreTokenizer::Bert && is_punctuation(c)) {
              if (!cur.empty()) next.push_back(std::move(cur));
              cur.clear();
              next.emplace_back(1, c);
            } else {
              cur.push_back(c);
            }
          }
          if (!cur.empty()) next.push_back(std::move(cur));
          break;
        }
        case PreTokenizer::Whitespace: {  // \w+|[^\w\s]+
          size_t i = 0;
          auto word_char = [](char32_t c) { return c == '_' || u_isalnum(UChar32(c)) || is_letter(c) || is_number(c); };
          while (i < n) {
            if (is_split_space(w[i])) {
              ++i;
              continue;
            }
            const bool wc = word_char(w[i]);
            size_t j = i + 1;
            while (j < n && !is_split_space(w[j]) && word_char(w[j]) == wc) ++j;
            next.push_back(w.substr(i, j - i));
            i = j;
          }
          break;
        }
        case PreTokenizer::ByteLevel: {
          std::u32string s = w;
          if (byte_level_prefix_space_ && at_start && (s.empty() || s[0] != ' ')) s.insert(s.begin(), U' ');
          // GPT-2's split: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
          auto ws = [](char32_t c) { return is_split_space(c); };
          auto other = [&](char32_t c) { return !ws(c) && !is_letter(c) && !is_number(c); };
          const size_t m = s.size();
          std::vector<std::u32string> pieces;
          size_t i = 0;
          while (i < m) {
            size_t j = i;
            if (s[i] == '\'' && i + 1 < m) {
              const char32_t a = s[i + 1], b = i + 2 < m ? s[i + 2] : 0;
              if (a == 's' || a == 't' || a == 'm' || a == 'd') j = i + 2;
              else if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) j = i + 3;
            }
            if (j == i) {
              const size_t k = (s[i] == ' ' && i + 1 < m && !ws(s[i + 1])) ? i + 1 : i;
              if (!ws(s[k])) {
                bool (*cls)(char32_t) = is_letter(s[k]) ? is_letter : is_number(s[k]) ? is_number : nullptr;
                j = k + 1;
                if (cls) {
                  while (j < m && cls(s[j])) ++j;
                } else {
                  while (j < m && other(s[j])) ++j;
                }
              } else {
                size_t e = i;
                while (e < m && ws(s[e])) ++e;
                j = (e == m || e - i == 1) ? e : e - 1;
              }
            }
            pieces.push_back(s.substr(i, j - i));
            i = j;
          }
          const auto& table = byte_chars();
          for (const auto& piece : pieces) {
            std::u32string mapped;
            for (unsigned char b : u32_to_utf8(piece)) mapped.push_back(table[b]);
            next.push_back(std::move(mapped));
          }
          break;
        }
      }
    }
    words.swap(next);
  }
  return words;
}

std::vector<int32_t> HfTokenizer::encode(std::string_view text, size_t max_tokens) const {
  const size_t specials = prefix_ids_.size() + suffix_ids_.size();
  const size_t budget = max_tokens > specials ? max_tokens - specials : 0;
  std::vector<int32_t> ids = prefix_ids_;
  // Special tokens written in the text itself stand for themselves.
  std::vector<std::pair<std::string_view, int32_t>> segments;
  size_t start = 0;
  if (!added_.empty()) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '[' && text[i] != '<') continue;
      for (const auto& [tok, id] : added_) {
        if (text.substr(i, tok.size()) == tok) {
          segments.emplace_back(text.substr(start, i - start), -1);
          segments.emplace_back(tok, id);
          i += tok.size() - 1;
          start = i + 1;
          break;
        }
      }
    }
  }
  segments.emplace_back(text.substr(start), -1);
  const size_t limit = prefix_ids_.size() + budget;
  for (const auto& [segment, id] : segments) {
    if (ids.size() >= limit) break;
    if (id >= 0) {
      ids.push_back(id);
      continue;
    }
    // The text is tokenized in windows that end where a run of whitespace
    // starts (so no word or whitespace run is split) and only as far as the
    // budget reaches: a long text costs no more than its kept head.
    const size_t window = budget * 8 + 256;
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    for (size_t pos = 0; pos < segment.size() && ids.size() < limit;) {
      size_t end = std::min(segment.size(), pos + window);
      while (end < segment.size() && !(space(segment[end]) && !space(segment[end - 1]))) ++end;
      const bool at_start = pos == 0 && segment.data() == text.data();
      for (const auto& word : pre_tokenize(normalize(utf8_to_u32(segment.substr(pos, end - pos))), at_start)) {
        if (ids.size() >= limit) break;
        word_ids(word, ids);
      }
      pos = end;
    }
  }
  if (ids.size() > limit) ids.resize(limit);
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

std::unique_ptr<HfTokenizer> HfTokenizer::load(const std::string& path) {
  auto text = std::make_shared<std::string>();
  {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
    if (size < 0) throw ValueError("cannot read " + path);
    text->resize(size_t(size));
    if (!in.seekg(0) || !in.read(text->data(), std::streamsize(size))) throw ValueError("cannot read " + path);
  }
  Json doc;
  Vocab vocab;
  try {
    doc = read_tokenizer_json(*text, vocab, path);
  } catch (const Json::exception& e) {
    throw ValueError(path + " is not valid JSON: " + printable(e.what()));
  }
  // A member missing or of the wrong type is the file's fault: named with it.
  try {
    if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_object())
      throw ValueError(path + " has no tokenizer model (the object 'model')");
    const Json& model = doc["model"];
    if (!model.contains("vocab")) throw ValueError(path + ": the tokenizer model has no vocab");
    const std::string type = model.value("type", std::string(model.contains("merges") ? "BPE" : "WordPiece"));
    std::unique_ptr<HfTokenizer> tok;
    std::function<int32_t(const std::string&, const Json&)> lookup;
    if (type == "WordPiece") {
      auto wp = std::make_unique<WordPiece>(model, vocab, text);
      const WordPiece* raw = wp.get();
      lookup = [raw](const std::string& t, const Json& id) { return special_id(*raw, t, id); };
      tok = std::move(wp);
    } else if (type == "BPE") {
      auto bpe = std::make_unique<Bpe>(model, vocab);
      const Bpe* raw = bpe.get();
      lookup = [raw](const std::string& t, const Json& id) { return special_id(*raw, t, id); };
      tok = std::move(bpe);
    } else {
      throw ValueError(path + ": tokenizer model type '" + type + "' is not supported (WordPiece or BPE)");
    }

    std::function<void(const Json&)> add_normalizer = [&](const Json& n) {
      if (n.is_null()) return;
      const std::string t = n.value("type", std::string());
      Normalizer& out = tok->normalizer_;
      if (t == "BertNormalizer") {
        out.clean_text = n.value("clean_text", true);
        out.chinese_chars = n.value("handle_chinese_chars", true);
        out.lowercase = n.value("lowercase", true);
        const Json& sa = n.contains("strip_accents") ? n["strip_accents"] : Json();
        out.strip_accents = sa.is_null() ? out.lowercase : sa.get<bool>();
      } else if (t == "Lowercase") {
        out.lowercase = true;
      } else if (t == "StripAccents") {
        out.strip_accents = true;
      } else if (t == "NFC") {
        out.nfc = true;
      } else if (t == "NFKC") {
        out.nfkc = true;
      } else if (t == "NFD") {
        // Decomposition matters only to StripAccents, which decomposes itself.
      } else if (t == "Sequence") {
        for (const auto& s : n.at("normalizers")) add_normalizer(s);
      } else {
        throw ValueError(path + ": normalizer '" + t + "' is not supported");
      }
    };
    add_normalizer(doc.contains("normalizer") ? doc["normalizer"] : Json());

    std::function<void(const Json&)> add_pre = [&](const Json& p) {
      if (p.is_null()) return;
      const std::string t = p.value("type", std::string());
      if (t == "BertPreTokenizer") {
        tok->pre_.push_back(PreTokenizer::Bert);
      } else if (t == "ByteLevel") {
        tok->pre_.push_back(PreTokenizer::ByteLevel);
        tok->byte_level_prefix_space_ = p.value("add_prefix_space", true);
      } else if (t == "Whitespace") {
        tok->pre_.push_back(PreTokenizer::Whitespace);
      } else if (t == "WhitespaceSplit") {
        tok->pre_.push_back(PreTokenizer::WhitespaceSplit);
      } else if (t == "Sequence") {
        for (const auto& s : p.at("pretokenizers")) add_pre(s);
      } else {
        throw ValueError(path + ": pre-tokenizer '" + t + "' is not supported");
      }
    };
    add_pre(doc.contains("pre_tokenizer") ? doc["pre_tokenizer"] : Json());

    std::function<void(const Json&)> add_post = [&](const Json& p) {
      if (p.is_null()) return;
      const std::string t = p.value("type", std::string());
      if (t == "BertProcessing" || t == "RobertaProcessing") {
        tok->prefix_ids_ = {p.at("cls").at(1).get<int32_t>()};
        tok->suffix_ids_ = {p.at("sep").at(1).get<int32_t>()};
      } else if (t == "TemplateProcessing") {
        bool before = true;
        for (const auto& piece : p.at("single")) {
          if (piece.contains("Sequence")) {
            before = false;
            continue;
          }
          const std::string name = piece.at("SpecialToken").at("id").get<std::string>();
          const Json& ids = p.at("special_tokens").at(name).at("ids");
          for (const auto& id : ids) (before ? tok->prefix_ids_ : tok->suffix_ids_).push_back(id.get<int32_t>());
        }
      } else if (t == "Sequence") {
        for (const auto& s : p.at("processors")) add_post(s);
      } else if (t != "ByteLevel") {
        throw ValueError(path + ": post-processor '" + t + "' is not supported");
      }
    };
    add_post(doc.contains("post_processor") ? doc["post_processor"] : Json());

    if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
      for (const auto& a : doc["added_tokens"]) {
        const std::string content = a.value("content", std::string());
        if (a.value("special", false) && content.size() > 2 && (content[0] == '[' || content[0] == '<'))
          tok->added_.emplace(content, lookup(content, a.contains("id") ? a["id"] : Json()));
      }
    }
    if (doc.contains("truncation") && doc["truncation"].is_object())
      tok->truncation_ = doc["truncation"].value("max_length", size_t(0));
    return tok;
  } catch (const Json::exception& e) {
    throw ValueError(path + ": " + printable(e.what()));
  } catch (const ValueError& e) {  // the models' own checks say "tokenizer.json": named by its path
    const std::string_view message = e.what(), file = "tokenizer.json";
    if (message.rfind(file, 0) != 0) throw;
    throw ValueError(path + std::string(message.substr(file.size())));
  }
}

}  // namespace kcore::model
