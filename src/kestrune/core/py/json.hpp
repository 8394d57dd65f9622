// Python values <-> JSON values.
//
// Json keeps object members in insertion order, so a dict that crosses the
// boundary twice comes back in the order it went in.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestrune::py {

namespace nb = nanobind;
using Json = nlohmann::ordered_json;

// Converts a Python value as json.dumps would accept it: None, bool, int,
// float, str, list, tuple and dict (keys str, or int/float/bool/None turned
// into their JSON text). Anything else raises TypeError; nesting deeper than
// json::kMaxDepth (a cycle) raises ValueError, worded as json_write.hpp's
// writer words it; an int outside the 64-bit ranges raises OverflowError.
// A value sent only as text needs no tree: json_write.hpp writes it.
KESTRUNE_API Json to_json(nb::handle value);

// Builds the Python value: objects become dicts in member order, integral
// numbers int, the rest float.
KESTRUNE_API nb::object from_json(const Json& value);

// Serialises exactly as json.dumps(value) with default arguments does
// (", " and ": " separators, ensure_ascii, NaN/Infinity, float repr), or
// with sort_keys=True when asked.
KESTRUNE_API std::string dumps_python(const Json& value, bool sort_keys = false);

// Compact UTF-8 serialisation for the wire. NaN and infinities are not JSON:
// they raise ValueError instead of being sent.
KESTRUNE_API std::string dumps_wire(const Json& value);

// Parses JSON text; malformed text raises ValueError.
KESTRUNE_API Json parse(std::string_view text);

// Python's repr() of a float, e.g. 1.0, 0.1, 1e+16, 1e-05, nan, inf.
KESTRUNE_API std::string float_repr(double value);

}  // namespace kestrune::py
