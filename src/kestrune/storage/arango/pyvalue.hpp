// Python's own rules for the values the graph store reads from callers:
// truthiness, str(), int(), and the text of a caught error.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/truth.hpp"

namespace kestrune::arango {

namespace nb = nanobind;
using py::truthy;

// str(v) as UTF-8.
KESTRUNE_API std::string text(nb::handle v);

// "" for a false value (None, "", 0, False, empty containers), else str(v).
KESTRUNE_API std::string text_or_empty(nb::handle v);

// "" for None, else str(v).
KESTRUNE_API std::string text_or_blank(nb::handle v);

// std::nullopt for None, else str(v).
KESTRUNE_API std::optional<std::string> text_or_null(nb::handle v);

// str() of a value read from the server, as Python sees it: a string is
// its own text.
KESTRUNE_API std::string json_text(const py::Json& v);

// int(v); a value int() refuses raises its error.
KESTRUNE_API int64_t to_int(nb::handle v);

// Called inside a catch block: the text that str() gives for the caught
// error. Errors that Python's `except Exception` would not catch
// (cancellation, exit requests) are thrown on.
KESTRUNE_API std::string caught_error_text();

// Python's str.strip() without arguments, on UTF-8 text.
KESTRUNE_API std::string_view strip_text(std::string_view s);

// A Python str from UTF-8 text.
KESTRUNE_API nb::str py_str(const std::string& s);

}  // namespace kestrune::arango
