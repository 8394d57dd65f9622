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
KESTRUNE_API void append_ascii_string(std::string& out, PyObject* str);

// Appends `text` as a UTF-8 string literal: only '"', '\\' and control
// characters are escaped.
KESTRUNE_API void append_utf8_string(std::string& out, std::string_view text);

// Appends code point `c` as UTF-8: what a reader puts out for a \u escape.
KESTRUNE_API void append_code_point_utf8(std::string& out, uint32_t c);

// Appends Python's repr() of a finite float, e.g. 1.0, 0.1, 1e+16, 1e-05.
KESTRUNE_API void append_float_repr(std::string& out, double value);

}  // namespace kestrune::py
