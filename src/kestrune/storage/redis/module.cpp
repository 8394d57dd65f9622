/*
 * Keeps the state shared by the Redis code: the Python module object, its logger, its clocks and
 * the one connected cache. init_module must run first, since the clocks and the cache are looked
 * up as attributes of the module.
 */
#include "kestrune/storage/redis/module.hpp"

#include <nanobind/stl/unique_ptr.h>

#include <memory>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/storage/redis/cache.hpp"

namespace kestrune::redis {
namespace {

PyObject* g_module = nullptr;  // kept for the life of the process

}  // namespace

void init_module(nb::module_& m) {
  g_module = m.ptr();
  // m.ptr() is borrowed, so the global takes a reference of its own.
  Py_INCREF(g_module);
  m.attr("time") = nb::module_::import_("time");
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.storage.redis");
}

nb::handle module() { return g_module; }

py::Logger& logger() {
  static py::Logger log("kestrune.storage.redis");
  return log;
}

// The clock is looked up on each call, so replacing the module's time attribute takes effect at
// once.
double monotonic_now() { return nb::cast<double>(module().attr("time").attr("monotonic")()); }
double wall_now() { return nb::cast<double>(module().attr("time").attr("time")()); }

nb::object stored_redis() {
  static nb::handle name = PyUnicode_InternFromString("_redis_cache");  // kept for the process
  // The module's attribute is the entry of its dict.
  PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module().ptr()), name.ptr());
  if (!found && PyErr_Occurred()) throw nb::python_error();
  nb::object cached = found ? nb::borrow(found) : nb::object(module().attr(name));  // raises as getattr does
  // None becomes an invalid object, which get_redis tests with is_valid().
  return cached.is_none() ? nb::object() : cached;
}

aio::Task<nb::object> get_redis() {
  if (nb::object cached = stored_redis(); cached.is_valid()) co_return cached;
  nb::object instance = nb::cast(std::make_unique<RedisCache>());
  std::exception_ptr failure;
  try {
    co_await RedisCache::connect(instance);
  } catch (nb::python_error& e) {
    if (!py::is_ordinary_error(e)) throw;
    failure = std::current_exception();
  } catch (std::exception&) {
    failure = std::current_exception();
  }
  // Handled outside the catch blocks, because both kinds of failure share this path.
  if (failure) {
    logger().warning("Failed to connect to Redis, will retry on next call");
    std::rethrow_exception(failure);
  }
  // Stored only once connect has succeeded, so a failed attempt leaves nothing cached and the next
  // call starts afresh.
  module().attr("_redis_cache") = instance;
  co_return instance;
}

aio::Task<nb::object> resolve_redis_result(nb::object value) {
  static nb::handle isawaitable = nb::object(nb::module_::import_("inspect").attr("isawaitable")).release();
  // Accepts plain values as well as awaitables, so callers need not know which one they hold.
  if (nb::bool_(isawaitable(value))) co_return co_await aio::awaitable(value);
  co_return value;
}

}  // namespace kestrune::redis
