#include "kestrune/core/py/json_text.hpp"

#include <nanobind/nanobind.h>

#include <charconv>
#include <cmath>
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

inline bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Raises the UnicodeEncodeError that encoding `s` to UTF-8 raises.
[[noreturn]] void raise_encode_error(PyObject* s) {
  Py_ssize_t size = 0;
  if (!PyUnicode_AsUTF8AndSize(s, &size)) throw nanobind::python_error();
  throw nanobind::value_error("str holds a lone surrogate");  // not reached
}

// A str in one of its wider representations, one code point at a time,
// through a small buffer. `Put` writes one code point at a buffer position
// (at most kMaxEscape bytes) and returns the end. Returns false at a lone
// surrogate when `strict`, having written nothing of `data`.
template <bool strict, class Char, class Put>
bool append_code_points(std::string& out, const Char* data, size_t n, Put put) {
  size_t start = out.size();
  char buf[512];
  char* p = buf;
  for (size_t i = 0; i < n; ++i) {
    if (p > buf + sizeof buf - kMaxEscape) {
      out.append(buf, static_cast<size_t>(p - buf));
      p = buf;
    }
    uint32_t c = data[i];
    if constexpr (strict && sizeof(Char) > 1) {
      if (is_surrogate(c)) {
        out.resize(start);
        return false;
      }
    }
    p = put(p, c);
  }
  out.append(buf, static_cast<size_t>(p - buf));
  return true;
}

inline char* put_ascii(char* p, uint32_t c) {
  if (ascii_plain(c)) {
    *p = static_cast<char>(c);
    return p + 1;
  }
  return escape(p, c);
}

inline char* put_utf8(char* p, uint32_t c) {
  if (c < 0x80) {
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p = static_cast<char>(c);
      return p + 1;
    }
    return escape(p, c);
  }
  if (c < 0x800) {
    p[0] = static_cast<char>(0xC0 | (c >> 6));
    p[1] = static_cast<char>(0x80 | (c & 0x3F));
    return p + 2;
  }
  if (c < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (c >> 12));
    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (c & 0x3F));
    return p + 3;
  }
  p[0] = static_cast<char>(0xF0 | (c >> 18));
  p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (c & 0x3F));
  return p + 4;
}

// Appends the code points of a str that is not ASCII; false at a lone
// surrogate when `strict`.
template <bool strict, class Put>
bool append_wide(std::string& out, PyObject* s, Put put) {
  size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return append_code_points<strict>(out, PyUnicode_1BYTE_DATA(s), n, put);
    case PyUnicode_2BYTE_KIND: return append_code_points<strict>(out, PyUnicode_2BYTE_DATA(s), n, put);
    default: return append_code_points<strict>(out, PyUnicode_4BYTE_DATA(s), n, put);
  }
}

// A UTF-8 string literal: only '"', '\\' and control characters are escaped.
void append_utf8_literal(std::string& out, std::string_view s) {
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

void append_ascii_string(std::string& out, PyObject* s, bool escape_lone_surrogates) {
  if (PyUnicode_READY(s) != 0) throw nanobind::python_error();
  out.push_back('"');
  if (PyUnicode_IS_ASCII(s)) {
    append_ascii_only(out, reinterpret_cast<const char*>(PyUnicode_DATA(s)),
                      static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
  } else if (escape_lone_surrogates) {
    append_wide<false>(out, s, put_ascii);
  } else if (!append_wide<true>(out, s, put_ascii)) {
    out.pop_back();
    raise_encode_error(s);
  }
  out.push_back('"');
}

void append_utf8_string(std::string& out, PyObject* s) {
  if (PyUnicode_READY(s) != 0) throw nanobind::python_error();
  if (PyUnicode_IS_ASCII(s)) {
    append_utf8_literal(out, std::string_view(reinterpret_cast<const char*>(PyUnicode_DATA(s)),
                                             static_cast<size_t>(PyUnicode_GET_LENGTH(s))));
    return;
  }
  out.push_back('"');
  if (!append_wide<true>(out, s, put_utf8)) {
    out.pop_back();
    raise_encode_error(s);
  }
  out.push_back('"');
}

void append_utf8_string(std::string& out, std::string_view s) { append_utf8_literal(out, s); }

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

char* write_float_repr(char* out, double d) {
  // Shortest round-trip digits, then Python's layout: fixed notation when
  // -4 <= exponent < 16, scientific otherwise.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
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
  auto put = [&out](const char* from, size_t n) {
    std::memcpy(out, from, n);
    out += n;
  };
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      put("0.", 2);
      std::memset(out, '0', static_cast<size_t>(-exp - 1));
      out += -exp - 1;
      put(digits, nd);
    } else if (nd <= static_cast<size_t>(exp) + 1) {
      put(digits, nd);
      std::memset(out, '0', static_cast<size_t>(exp) + 1 - nd);
      out += static_cast<size_t>(exp) + 1 - nd;
      put(".0", 2);
    } else {
      put(digits, static_cast<size_t>(exp) + 1);
      *out++ = '.';
      put(digits + exp + 1, nd - static_cast<size_t>(exp) - 1);
    }
  } else {
    *out++ = digits[0];
    if (nd > 1) {
      *out++ = '.';
      put(digits + 1, nd - 1);
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) *out++ = '0';
    out = std::to_chars(out, out + 8, mag).ptr;
  }
  return out;
}

char* write_float_shortest(char* p, double d, bool keep_point) {
  char* end = std::to_chars(p, p + kFloatRoom, d).ptr;
  if (!keep_point) return end;
  for (char* q = p; q != end; ++q)
    if (*q == '.' || *q == 'e') return end;
  end[0] = '.';
  end[1] = '0';
  return end + 2;
}

void append_float_repr(std::string& out, double d) {
  char buf[kFloatRoom];
  out.append(buf, write_float_repr(buf, d));
}

void append_int_repr(std::string& out, PyObject* o) {
  nanobind::object text = nanobind::steal(PyLong_Type.tp_repr(o));
  if (!text.is_valid()) throw nanobind::python_error();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw nanobind::python_error();
  out.append(data, static_cast<size_t>(size));
}

bool append_int64(std::string& out, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  char buf[24];
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw nanobind::python_error();
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!PyErr_Occurred()) {
      out.append(buf, std::to_chars(buf, buf + sizeof buf, u).ptr);
      return true;
    }
    PyErr_Clear();
  }
  return false;
}

bool append_key_text(std::string& out, PyObject* k) {
  if (k == Py_True) {
    out += "true";
  } else if (k == Py_False) {
    out += "false";
  } else if (k == Py_None) {
    out += "null";
  } else if (PyLong_Check(k)) {
    if (!append_int64(out, k)) append_int_repr(out, k);
  } else if (PyFloat_Check(k)) {
    double d = PyFloat_AS_DOUBLE(k);
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else append_float_repr(out, d);
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrune::py
