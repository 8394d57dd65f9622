// The one JSON writer's text primitives, free of Python: string literals in
// the two forms we emit (json.dumps' ensure_ascii, and plain UTF-8 for the
// wire), Python's float repr, and whole trees written in either form. The
// writer of Python values (core/py/json_write.hpp) and the host's native core
// build on these. All of them append to a caller's buffer, so hot paths can
// reuse one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"
#include "kestrune/core/json/scan.hpp"

namespace kestrune::json {

// Room that write_escape needs at its position.
inline constexpr std::size_t kMaxEscape = 12;

// Writes the escape json.dumps uses for code point `c` (a short form, else
// \uXXXX, a surrogate pair above U+FFFF) at `p`; returns its end.
inline char* write_escape(char* p, std::uint32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto hex4 = [](char* at, std::uint32_t code) {
    at[0] = '\\';
    at[1] = 'u';
    at[2] = kDigits[(code >> 12) & 15];
    at[3] = kDigits[(code >> 8) & 15];
    at[4] = kDigits[(code >> 4) & 15];
    at[5] = kDigits[code & 15];
    return at + 6;
  };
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
  std::uint32_t v = c - 0x10000;
  return hex4(hex4(p, 0xD800 + (v >> 10)), 0xDC00 + (v & 0x3FF));
}

// Writes code point `c` as UTF-8 (at most 4 bytes) at `p`; returns its end.
inline char* write_utf8(char* p, std::uint32_t c) {
  if (c < 0x80) {
    *p = static_cast<char>(c);
    return p + 1;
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

// Appends UTF-8 `text` as a string literal as json.dumps(ensure_ascii=True)
// writes it.
KESTRUNE_API void append_ascii_string(std::string& out, std::string_view text);

// Appends UTF-8 `text` as a UTF-8 string literal: only '"', '\\' and
// control characters are escaped.
KESTRUNE_API void append_utf8_string(std::string& out, std::string_view text);

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
KESTRUNE_API bool valid_utf8(std::string_view text);
// The length of the longest prefix of `text` that is valid UTF-8: where the
// first invalid sequence starts, or the whole size.
KESTRUNE_API std::size_t valid_utf8_prefix(std::string_view text);

// Appends `text` with every byte that is not part of valid UTF-8 replaced by
// U+FFFD.
KESTRUNE_API void append_valid_utf8(std::string& out, std::string_view text);

// Room that the float writers below need at their position.
inline constexpr std::size_t kFloatRoom = 32;

// Writes Python's repr() of a finite float at `p`, e.g. 1.0, 0.1, 1e+16,
// 1e-05; returns its end.
KESTRUNE_API char* write_float_repr(char* p, double value);

// Writes the shortest text that reads back as the finite float `value`
// (1, 0.1, 1e+16), with ".0" added when it would read as an integer and
// `keep_point` asks so.
KESTRUNE_API char* write_float_shortest(char* p, double value, bool keep_point);

// Appends Python's repr() of a finite float.
KESTRUNE_API void append_float_repr(std::string& out, double value);

using Json = nlohmann::ordered_json;

// Appends `value` as json.dumps(value) writes it with default arguments
// (", " and ": ", ensure_ascii, NaN/Infinity, float repr), or with
// sort_keys=True when asked.
KESTRUNE_API void append_python_text(std::string& out, const Json& value, bool sort_keys = false);

// Compact UTF-8 text of `value` for the wire: floats as Python's repr, a
// non-finite float as null, text that is not valid UTF-8 repaired with
// U+FFFD (what nlohmann's dump() with the replacing error handler gives,
// up to the spelling of numbers).
KESTRUNE_API std::string dump(const Json& value);

}  // namespace kestrune::json
