#include "lib/json_writer.hpp"

#include "kestrune/core/py/json_text.hpp"

#include <cstring>

namespace kcore {
namespace {

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Index of the first byte that is not ASCII, eight bytes at a time.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (x & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = ascii_prefix(s); i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool json_plain(std::string_view s) {
  return kestrune::py::utf8_plain_run(s.data(), s.size()) == s.size() && valid_utf8(s);
}

void append_valid_utf8(std::string& out, std::string_view s) {
  if (valid_utf8(s)) {
    out.append(s);
    return;
  }
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void append_json_string(std::string& out, std::string_view s) {
  if (valid_utf8(s)) {
    kestrune::py::append_utf8_string(out, s);
    return;
  }
  std::string repaired;
  repaired.reserve(s.size() + 8);
  append_valid_utf8(repaired, s);
  kestrune::py::append_utf8_string(out, repaired);
}

}  // namespace kcore
