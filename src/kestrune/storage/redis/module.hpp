// Module-level state of kestrune.storage.redis: the module object (for the
// `_redis_cache` slot and the `time` binding the lock reads its clocks from),
// the module's logger, and the module coroutines.
#pragma once

#include <nanobind/nanobind.h>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/core/py/log.hpp"

namespace kestrune::redis {

namespace nb = nanobind;

// Called once by the binding, before anything else runs.
KESTRUNE_API void init_module(nb::module_& m);
KESTRUNE_API nb::handle module();
KESTRUNE_API py::Logger& logger();

// The clocks, looked up through the module's `time` binding at each call so
// that tests can substitute it.
KESTRUNE_API double monotonic_now();
KESTRUNE_API double wall_now();

// The process-wide RedisCache, connected on first use; a failed connect logs
// a warning, stores nothing and raises again.
KESTRUNE_API aio::Task<nb::object> get_redis();
// The instance get_redis would return at once (the one stored); an invalid
// object when none is stored.
KESTRUNE_API nb::object stored_redis();

// Awaits `value` when it is awaitable, else returns it.
KESTRUNE_API aio::Task<nb::object> resolve_redis_result(nb::object value);

}  // namespace kestrune::redis
