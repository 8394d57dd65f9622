// JSON text for request bodies, written straight from Python values.
//
// Large bind variables (a batch of entity maps) skip the intermediate JSON
// tree: this is the hot path of the fenced upsert. The accepted values and
// the errors are those of py::to_json + py::dumps_wire.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"

namespace kestrune::arango {

namespace nb = nanobind;

// Appends `value` as compact JSON: None, bool, int, float (finite), str,
// list, tuple, dict (keys str, int, float, bool or None). Anything else
// raises TypeError; NaN and infinities raise ValueError.
KESTRUNE_API void append_json(std::string& out, nb::handle value);

// Appends a dict with `_key` set to `key`: in the dict's own position of
// `_key` when it has one, else as the last member.
KESTRUNE_API void append_json_with_key(std::string& out, nb::handle dict, std::string_view key);

}  // namespace kestrune::arango
