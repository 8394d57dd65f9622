// The JSON text of the value cache, produced and read exactly as the host's
// json.dumps() (default arguments) and json.loads() do, but directly between
// Python objects and text. Values outside the common shapes (subclasses and
// other types when writing; lone surrogates, very deep nesting and malformed
// text when reading) are handed to the json module itself, so results and
// errors stay the json module's.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "kestrune/core/api.hpp"

namespace kestrune::redis {

namespace nb = nanobind;

// json.dumps(value) as a str, written by the core's JSON writer; a value of
// another than the exact built-in types goes to the json module. Nesting
// deeper than json::kMaxDepth raises ValueError.
KESTRUNE_API nb::object json_dumps(nb::handle value);

// The same text, UTF-8 encoded (it is ASCII), for the wire.
KESTRUNE_API std::string json_dumps_text(nb::handle value);

// json.loads(text) for a str.
KESTRUNE_API nb::object json_loads(nb::handle text);

}  // namespace kestrune::redis
