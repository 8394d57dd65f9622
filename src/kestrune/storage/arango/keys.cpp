// The document-key rule and the key, id and name rules built on it. Pure
// text functions: no state, no server.
#include <cstdint>

#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango {

namespace {

// Counted in bytes. sanitize_key emits ASCII only, so there bytes and characters are the same
// number.
constexpr size_t kMaxKeyLength = 254;

bool key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Decodes the code point at s[i] and advances i; malformed bytes count as one.
uint32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes are expected. A stray
  // continuation byte or an invalid lead falls through to length 1 and keeps its raw value.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  size_t j = 1;
  for (; j < static_cast<size_t>(len) && i + j < s.size(); ++j) {
    unsigned char cc = static_cast<unsigned char>(s[i + j]);
    // A sequence cut short stops here and leaves the offending byte for the next call. Since j
    // starts at 1, i moves on by at least one byte, which is what ends the callers' loops.
    if ((cc & 0xC0) != 0x80) break;
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += j;
  return cp;
}

// Python's str.isspace() for one code point.
bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Python's str.strip() without arguments.
std::string_view strip_text(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_space(next_code_point(s, i))) break;
    begin = i;
  }
  // Trailing space is found by scanning forward, because code points vary in width. For "a b " end
  // becomes 1, stays there over the inner space, then becomes 3, giving "a b". Text that is all
  // space leaves end equal to begin, so the result is empty. The result is a view into s and must
  // not outlive it.
  size_t end = begin;  // end of the last non-space code point
  for (size_t i = begin; i < s.size();) {
    uint32_t cp = next_code_point(s, i);
    if (!is_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

// Maps each character outside the key alphabet to one underscore, so "src/é.py" becomes
// "src___py". The mapping cannot be reversed, and different inputs can meet: "a/b" and "a.b" both
// give "a_b". Empty input gives an empty key.
std::string ArangoClient::sanitize_key(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size();) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      out.push_back(key_char(c) ? static_cast<char>(c) : '_');
      ++i;
    } else {
      next_code_point(raw, i);  // one character, one "_"
      out.push_back('_');
    }
  }
  // A key may not begin with an underscore, so "/usr/x" becomes "e_usr_x". The extra byte was
  // reserved above.
  if (!out.empty() && out[0] == '_') out.insert(out.begin(), 'e');
  // The cut follows the prefix so that the limit covers it too. All characters are single bytes by
  // now, so none can be split.
  if (out.size() > kMaxKeyLength) out.resize(kMaxKeyLength);
  return out;
}

std::string ArangoClient::file_key(const std::string& file_path, const std::string& repo) {
  return sanitize_key(repo.empty() ? file_path : repo + "__" + file_path);
}

std::string ArangoClient::file_vertex_id(const std::string& file_path, const std::string& repo) {
  return "files/" + file_key(file_path, repo);
}

std::string ArangoClient::symbol_key(const std::string& symbol_name, const std::string& repo,
                                     const std::string& kind) {
  // The index suffix is dropped before the key is built, so "run[1]" and "run[2]" share one key.
  // With an empty repo and kind "function" both give "global__function__run".
  return sanitize_key((repo.empty() ? std::string("global") : repo) + "__" + kind + "__" +
                      base_entity_name(symbol_name));
}

std::string ArangoClient::relationship_edge_key(const std::string& repo,
                                                const std::string& file_path,
                                                const std::string& line,
                                                const std::string& from_entity,
                                                const std::string& rel_type,
                                                const std::string& to_entity) {
  // Placeholders stand in for an empty repo or file path, so those positions in the key are
  // filled. The other parts are joined as they come, even when empty.
  std::string raw = repo.empty() ? std::string("global") : repo;
  raw += "__";
  raw += file_path.empty() ? std::string("unknown") : file_path;
  raw += "__" + line + "__" + from_entity + "__" + rel_type + "__" + to_entity;
  return sanitize_key(raw);
}

std::string ArangoClient::base_entity_name(std::string_view name) {
  std::string_view s = strip_text(name);
  if (!s.empty() && s.back() == ']') {
    size_t open = s.rfind('[');
    if (open != std::string_view::npos) {
      // For "f[12]" the size is 5 and open is 1, so two characters from position 2 are taken:
      // "12". "f[]" and "f[x]" keep their brackets, and "f[1][2]" loses just the last pair, giving
      // "f[1]".
      std::string_view digits = s.substr(open + 1, s.size() - open - 2);
      bool all_digits = !digits.empty();
      for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
      if (all_digits) return std::string(s.substr(0, open));
    }
  }
  return std::string(s);
}

bool ArangoClient::is_absolute_filesystem_path(std::string_view value) {
  std::string_view s = strip_text(value);
  if (!s.empty() && s[0] == '/') return true;
  // A drive letter counts only with a separator after the colon: "C:/x" passes, "C:x" does not.
  // The size test comes first to keep the indexing in range.
  return s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) &&
         s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

std::string ArangoClient::canonical_relationship_from_entity(const std::string& from_entity,
                                                             const std::string& rel_type,
                                                             const std::string& file_path) {
  // An import belongs to the file as a whole, so the file path replaces the named entity when
  // there is one.
  if (rel_type == "imports" && !file_path.empty()) return file_path;
  return from_entity;
}

std::string ArangoClient::relationship_resolution_status(const std::string& from_kind,
                                                         const std::string& to_kind,
                                                         const std::string& rel_type) {
  return rel_type + ":" + from_kind + "_to_" + to_kind;
}

}  // namespace kestrune::arango
