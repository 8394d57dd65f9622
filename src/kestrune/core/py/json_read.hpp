// Python values straight from JSON text: one pass of the core's reader, no
// tree in between. Needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "kestrune/core/api.hpp"
#include "kestrune/core/json/reader.hpp"

namespace kestrune::py {

namespace nb = nanobind;

// How numbers become Python values.
enum class Numbers {
  // As json.loads: integers of any size stay int, NaN and +-Infinity are
  // accepted, a float beyond double's range becomes +-inf.
  kPython,
  // As our HTTP clients have always read replies: integers up to the unsigned
  // 64-bit range are int, larger ones float; a float beyond double's range
  // and the NaN/Infinity literals are malformed.
  kWire,
  // kWire, and a float with a whole value inside the int64 range is an int:
  // ArangoDB writes numbers that AQL computed as doubles like integers.
  kWireWholeAsInt,
};

// Builds the Python value of `text`: dicts keep member order, a duplicate key
// keeps its first place and its last value (as json.loads). Returns a null
// object when the text is malformed, with the reason in `error` when given.
// Python failures (memory) raise.
KESTRUNE_API nb::object read_python(std::string_view text, Numbers numbers,
                                    json::ReadError* error = nullptr);

// read_python() for text that must be JSON: malformed text raises
// ValueError("invalid JSON: <what> at byte <offset>"), as py::parse words it.
KESTRUNE_API nb::object loads(std::string_view text, Numbers numbers);

}  // namespace kestrune::py
