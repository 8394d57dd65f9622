// JSON text of Python values: the adapters of the core's Python-free text
// primitives (core/json/text.hpp) to str and int objects. All of them append
// to a caller's buffer and need the GIL.
#pragma once

#include <Python.h>

#include <string>

#include "kestrune/core/api.hpp"
#include "kestrune/core/json/text.hpp"

namespace kestrune::py {

// A str object as a string literal as json.dumps(ensure_ascii=True) writes
// it, read in its own representation. A lone surrogate is escaped as
// json.dumps does, or, unless `escape_lone_surrogates`, raises
// UnicodeEncodeError as encoding it would.
KESTRUNE_API void append_ascii_string(std::string& out, PyObject* str, bool escape_lone_surrogates);

// A str object as a UTF-8 string literal (only '"', '\\' and control
// characters escaped), encoded to UTF-8 on the way. A lone surrogate raises
// UnicodeEncodeError.
KESTRUNE_API void append_utf8_string(std::string& out, PyObject* str);

// Appends int `value` as digits when it fits int64 or uint64; false (having
// appended nothing) when it does not.
KESTRUNE_API bool append_int64(std::string& out, PyObject* value);

// Appends the digits of int `value` of any size, as int.__repr__ does.
KESTRUNE_API void append_int_repr(std::string& out, PyObject* value);

// Appends the text that json.dumps gives a dict key of type bool, None, int
// or float, subclasses included (true, null, 12, 1.5, NaN); false (having
// appended nothing) for another type.
KESTRUNE_API bool append_key_text(std::string& out, PyObject* key);

}  // namespace kestrune::py
