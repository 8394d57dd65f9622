// The capability gate: which optional features the native core offers.
//
// The set is kept in the module global `_cached_capabilities` of
// kestrune.featuregate, so it lives exactly as long as the module and reads
// like any module global (tests and tools may inspect or reset it).
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace kestrune::featuregate {

namespace nb = nanobind;

// The cached set, loading it from the native core's handshake on first use.
// A native core that cannot be imported caches the empty set; any other
// failure propagates and caches nothing.
KESTRUNE_API nb::object load_capabilities();

// Returns when `name` is offered; raises RuntimeError otherwise. Loads
// through the module's `_load_capabilities`.
KESTRUNE_API void require_capability(nb::handle name, nb::handle context);

// The text of the missing-capability error; `available` in any order.
KESTRUNE_API std::string missing_capability_message(const std::string& name, const std::string& context,
                                                    std::vector<std::string> available);

}  // namespace kestrune::featuregate
