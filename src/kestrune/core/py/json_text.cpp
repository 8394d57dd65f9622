#include "kestrune/core/py/json_text.hpp"

#include <nanobind/nanobind.h>

#include <charconv>
#include <cstring>

namespace kestrune::py {
namespace {

// Word-at-a-time tests over eight bytes (no byte may be >= 0x80 for
// less_than; every test sets the high bit of each matching byte).
constexpr uint64_t kOnes = ~0ULL / 255;
constexpr uint64_t kHigh = kOnes * 128;
inline uint64_t has_byte(uint64_t x, unsigned char c) {
  uint64_t y = x ^ (kOnes * c);
  return (y - kOnes) & ~y & kHigh;
}
inline uint64_t less_than(uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHigh; }

inline uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

inline bool ascii_plain(uint32_t c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; }

inline char* hex4(char* p, uint32_t code) {
  static const char digits[] = "0123456789abcdef";
  p[0] = '\\';
  p[1] = 'u';
  p[2] = digits[(code >> 12) & 15];
  p[3] = digits[(code >> 8) & 15];
  p[4] = digits[(code >> 4) & 15];
  p[5] = digits[code & 15];
  return p + 6;
}

constexpr size_t kMaxEscape = 12;

// Writes the escape json.dumps uses for code point `c` (a short form, else
// \uXXXX, a surrogate pair above U+FFFF) at `p`; returns its end.
inline char* escape(char* p, uint32_t c) {
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: break;
  }
  if (short_form) {
    p[0] = '\\';
    p[1] = short_form;
    return p + 2;
  }
  if (c < 0x10000) return hex4(p, c);
  uint32_t v = c - 0x10000;
  return hex4(hex4(p, 0xD800 + (v >> 10)), 0xDC00 + (v & 0x3FF));
}

inline void escape(std::string& out, uint32_t c) {
  char buf[kMaxEscape];
  out.append(buf, static_cast<size_t>(escape(buf, c) - buf));
}

// Length of the leading run that ensure_ascii copies unchanged.
inline size_t ascii_plain_run(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load8(p + i);
    if ((x & kHigh) || less_than(x, 0x20) || has_byte(x, '"') || has_byte(x, '\\') ||
        has_byte(x, 0x7F)) {
      break;
    }
  }
  while (i < n && ascii_plain(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Length of the leading run that a UTF-8 string literal copies unchanged.
inline size_t utf8_run(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load8(p + i);
    uint64_t low7 = x & ~kHigh;  // bytes >= 0x80 are UTF-8, never stops
    uint64_t control = less_than(low7, 0x20) & ~x;
    if (control || has_byte(x, '"') || has_byte(x, '\\')) break;
  }
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

// An ASCII text: runs of plain characters are copied whole.
void append_ascii_only(std::string& out, const char* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    size_t run = i + ascii_plain_run(data + i, n - i);
    out.append(data + i, run - i);
    if (run == n) break;
    escape(out, static_cast<unsigned char>(data[run]));
    i = run + 1;
  }
}

// A str in one of its wider representations, one code point at a time.
template <class Char>
void append_code_points(std::string& out, const Char* data, size_t n) {
  char buf[512];
  char* p = buf;
  for (size_t i = 0; i < n; ++i) {
    if (p > buf + sizeof buf - kMaxEscape) {
      out.append(buf, static_cast<size_t>(p - buf));
      p = buf;
    }
    uint32_t c = data[i];
    if (ascii_plain(c)) *p++ = static_cast<char>(c);
    else p = escape(p, c);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

size_t utf8_plain_run(const char* p, size_t n) { return utf8_run(p, n); }

void append_ascii_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = ascii_plain_run(s.data() + i, s.size() - i);
    out.append(s.data() + i, run);
    i += run;
    if (i >= s.size()) break;
    // Decode one UTF-8 sequence (leniently: the text came from a str or a
    // parser that checked it) and escape its code point.
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1f; len = 2; }
    else if ((c >> 4) == 0xe) { cp = c & 0x0f; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (size_t j = 1; j < len && i + j < s.size(); ++j)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3f);
    i += len;
    if (ascii_plain(cp)) out.push_back(static_cast<char>(cp));
    else escape(out, cp);
  }
  out.push_back('"');
}

void append_ascii_string(std::string& out, PyObject* s) {
  if (PyUnicode_READY(s) != 0) throw nanobind::python_error();
  out.push_back('"');
  if (PyUnicode_IS_ASCII(s)) {
    append_ascii_only(out, reinterpret_cast<const char*>(PyUnicode_DATA(s)),
                      static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
  } else {
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND: append_code_points(out, PyUnicode_1BYTE_DATA(s), n); break;
      case PyUnicode_2BYTE_KIND: append_code_points(out, PyUnicode_2BYTE_DATA(s), n); break;
      default: append_code_points(out, PyUnicode_4BYTE_DATA(s), n); break;
    }
  }
  out.push_back('"');
}

void append_utf8_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = utf8_run(s.data() + i, s.size() - i);
    out.append(s.data() + i, run);
    i += run;
    if (i >= s.size()) break;
    escape(out, static_cast<unsigned char>(s[i]));
    ++i;
  }
  out.push_back('"');
}

void append_code_point_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_float_repr(std::string& out, double d) {
  // Shortest round-trip digits, then Python's layout: fixed notation when
  // -4 <= exponent < 16, scientific otherwise.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  size_t nd = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exp = 0;
  std::from_chars(p, end, exp);
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else if (nd <= static_cast<size_t>(exp) + 1) {
      out.append(digits, nd);
      out.append(static_cast<size_t>(exp) + 1 - nd, '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(exp) + 1);
      out.push_back('.');
      out.append(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
    }
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, mag).ptr);
  }
}

}  // namespace kestrune::py
