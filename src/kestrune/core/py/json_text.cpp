/*
 * Appends Python strings, integers and dict keys to a caller's buffer as JSON text. An ASCII str
 * is read directly from its one-byte data; a wider one goes code point by code point through
 * append_code_points(), where a put function decides between ASCII escapes and UTF-8. A lone
 * surrogate is noticed during that walk: the buffer is cut back and CPython's own encoder is run
 * to raise the matching error. Integers try the 64-bit route first and report failure, so that the
 * caller chooses the fallback.
 */
#include "kestrune/core/py/json_text.hpp"

#include <nanobind/nanobind.h>

#include <charconv>
#include <cmath>

namespace kestrune::py {
namespace {

using json::kMaxEscape;

// DEL (0x7F) lies above '~', so it is not plain and goes to write_escape().
inline bool ascii_plain(uint32_t c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; }

inline bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// An ASCII text: runs of plain characters are copied whole.
void append_ascii_only(std::string& out, const char* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    // `run` is an index into `data`, not a length: for ab"c the first pass copies ab, escapes the
    // quote at index 2 and goes on at index 3.
    size_t run = i + json::plain_run<json::Run::kAscii>(data + i, n - i);
    out.append(data + i, run - i);
    if (run == n) break;
    char buf[kMaxEscape];
    out.append(buf, json::write_escape(buf, static_cast<unsigned char>(data[run])));
    i = run + 1;
  }
}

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
  // Remembered because the buffer may be flushed to `out` several times before a surrogate turns
  // up; cutting back to this size drops all of those pieces.
  size_t start = out.size();
  char buf[512];
  char* p = buf;
  for (size_t i = 0; i < n; ++i) {
    // Flushes when fewer than kMaxEscape bytes are left, so that put() can write its longest
    // output without a bounds check of its own.
    if (p > buf + sizeof buf - kMaxEscape) {
      out.append(buf, static_cast<size_t>(p - buf));
      p = buf;
    }
    uint32_t c = data[i];
    // One-byte strings end at U+00FF, well below the surrogates, so the test is compiled out for
    // them.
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
  return json::write_escape(p, c);
}

inline char* put_utf8(char* p, uint32_t c) {
  if (c < 0x20 || c == '"' || c == '\\') return json::write_escape(p, c);
  return json::write_utf8(p, c);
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

}  // namespace

void append_ascii_string(std::string& out, PyObject* s, bool escape_lone_surrogates) {
  if (PyUnicode_READY(s) != 0) throw nanobind::python_error();
  out.push_back('"');
  if (PyUnicode_IS_ASCII(s)) {
    append_ascii_only(out, reinterpret_cast<const char*>(PyUnicode_DATA(s)),
                      static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
  } else if (escape_lone_surrogates) {
    append_wide<false>(out, s, put_ascii);
  } else if (!append_wide<true>(out, s, put_ascii)) {
    // append_wide() has already removed its own output; dropping the opening quote too leaves
    // `out` as the caller passed it.
    out.pop_back();
    raise_encode_error(s);
  }
  out.push_back('"');
}

void append_utf8_string(std::string& out, PyObject* s) {
  if (PyUnicode_READY(s) != 0) throw nanobind::python_error();
  if (PyUnicode_IS_ASCII(s)) {
    json::append_utf8_string(out, std::string_view(reinterpret_cast<const char*>(PyUnicode_DATA(s)),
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

void append_int_repr(std::string& out, PyObject* o) {
  // Uses int's own repr slot, so a subclass that overrides __repr__ still yields plain digits.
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
    // -1 is also an ordinary value; only a pending exception marks it as a failure.
    if (v == -1 && PyErr_Occurred()) throw nanobind::python_error();
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return true;
  }
  // The unsigned range is tried next: 2**63 is written as 9223372036854775808, while 2**64 fails
  // and its exception is cleared before returning false. Values below -2**63 have a negative
  // `overflow` and go straight to false.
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
  // bool is a subclass of int, so True and False must be matched before PyLong_Check(), or they
  // would be written as 1 and 0.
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
    else json::append_float_repr(out, d);
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrune::py
