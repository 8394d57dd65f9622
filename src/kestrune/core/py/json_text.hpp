// Pieces of JSON text shared by every writer: string literals in the two
// forms we emit (json.dumps' ensure_ascii, and plain UTF-8 for the wire) and
// Python's float repr. All of them append to a caller's buffer, so hot paths
// can reuse one.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"

namespace kestrune::py {

// Length of the leading run that a UTF-8 string literal copies unchanged:
// anything but '"', '\\' and control characters (bytes >= 0x80 included).
KESTRUNE_API size_t utf8_plain_run(const char* p, size_t n);

// Appends UTF-8 `text` as a string literal as json.dumps(ensure_ascii=True)
// writes it.
KESTRUNE_API void append_ascii_string(std::string& out, std::string_view text);

// The same for a str object, read in its own representation. Needs the GIL.
// A lone surrogate is escaped as json.dumps does, or, unless
// `escape_lone_surrogates`, raises UnicodeEncodeError as encoding it would.
KESTRUNE_API void append_ascii_string(std::string& out, PyObject* str, bool escape_lone_surrogates);

// Appends `text` as a UTF-8 string literal: only '"', '\\' and control
// characters are escaped.
KESTRUNE_API void append_utf8_string(std::string& out, std::string_view text);

// The same for a str object, read in its own representation and encoded to
// UTF-8 on the way. A lone surrogate raises UnicodeEncodeError. Needs the GIL.
KESTRUNE_API void append_utf8_string(std::string& out, PyObject* str);

// Appends code point `c` as UTF-8: what a reader puts out for a \u escape.
KESTRUNE_API void append_code_point_utf8(std::string& out, uint32_t c);

// Appends int `value` as digits when it fits int64 or uint64; false (having
// appended nothing) when it does not.
KESTRUNE_API bool append_int64(std::string& out, PyObject* value);

// Appends the digits of int `value` of any size, as int.__repr__ does.
KESTRUNE_API void append_int_repr(std::string& out, PyObject* value);

// Appends the text that json.dumps gives a dict key of type bool, None, int
// or float, subclasses included (true, null, 12, 1.5, NaN); false (having
// appended nothing) for another type.
KESTRUNE_API bool append_key_text(std::string& out, PyObject* key);

// Room that the float writers below need at `p`.
inline constexpr size_t kFloatRoom = 32;

// Writes Python's repr() of a finite float at `p`, e.g. 1.0, 0.1, 1e+16,
// 1e-05; returns its end.
KESTRUNE_API char* write_float_repr(char* p, double value);

// Writes the shortest text that reads back as the finite float `value`
// (1, 0.1, 1e+16), with ".0" added when it would read as an integer and
// `keep_point` asks so.
KESTRUNE_API char* write_float_shortest(char* p, double value, bool keep_point);

// Appends Python's repr() of a finite float.
KESTRUNE_API void append_float_repr(std::string& out, double value);

}  // namespace kestrune::py
