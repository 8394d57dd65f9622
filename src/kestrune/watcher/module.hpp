// Module-level state of kestrune.watcher: the names bound when the module is
// imported (the event loop, logging, Path, the watch library's awatch and
// Change, the indexing pipeline, the graph store accessor and the Redis lock
// types), looked up through the module object at every use, and the module
// logger "kestrune.watcher".
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "kestrune/core/api.hpp"
#include "kestrune/core/py/log.hpp"

namespace kestrune::watcher {

namespace nb = nanobind;

// Called once by the binding before anything else; an import error of any
// bound name makes the import of kestrune.watcher fail.
KESTRUNE_API void init_module(nb::module_& m);
KESTRUNE_API nb::handle module();
KESTRUNE_API py::Logger& logger();

// module().attr(name), for the names bound at import.
KESTRUNE_API nb::object bound(const char* name);

// Numeric constants of the module.
inline constexpr int kDefaultDebounceMs = 500;
inline constexpr int kWatchStepMs = 100;
inline constexpr int kLockWaitSeconds = 30;
inline constexpr int kFingerprintShown = 16;
inline constexpr int kDefaultCommitLimit = 500;
// Changes per `_handle_changes` call: results reach the callback, and a lost
// lock hands over again, at most this many at a time.
inline constexpr std::size_t kHandoverSlice = 256;

}  // namespace kestrune::watcher
