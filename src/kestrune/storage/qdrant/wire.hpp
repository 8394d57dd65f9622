// Request bodies written straight from Python values to JSON text.
//
// Bulk writes carry hundreds of thousands of floats; building a JSON tree
// first and printing it afterwards costs more than the request itself. The
// core's writer walks the Python objects once (with the GIL held) and appends
// compact JSON. It accepts what models::to_wire accepts: None, bool, int,
// float, str (enum members included), list, tuple, dict with str keys, and
// the models (their non-None fields, in order).
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "kestrune/core/api.hpp"

namespace kestrune::qdrant {

namespace nb = nanobind;

// Appends the JSON of `value` to `out`. Floats keep a fraction or exponent
// so that the server stores them as floats; NaN and infinities raise
// ValueError, other types TypeError, ints beyond 64 bits OverflowError,
// nesting deeper than json::kMaxDepth ValueError.
KESTRUNE_API void write_json(std::string& out, nb::handle value);

}  // namespace kestrune::qdrant
