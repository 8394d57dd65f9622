/*
 * Creates the Redis and lock exception classes in the Python module and turns the core's C++
 * errors into them. register_error_types fills g_types first and then installs the translator,
 * which reads g_types whenever a C++ error reaches a binding. error_types and make_error serve
 * code that needs a class or a ready instance instead of a throw.
 */
#include "kestrune/storage/redis/pyerrors.hpp"

#include <nanobind/stl/string.h>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/storage/redis/errors.hpp"

namespace kestrune::redis {
namespace {

// The pointers are null until register_error_types has run.
PyErrorTypes g_types;

// A class with several bases, so that `except ConnectionError` (the builtin)
// also catches the client's connection failures.
PyObject* new_class(nb::module_& m, const char* name, nb::handle bases, const char* doc) {
  std::string qualified = nb::cast<std::string>(m.attr("__name__")) + "." + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  if (!type) throw nb::python_error();
  m.attr(name) = nb::handle(type);
  return type;  // the module keeps it; one reference stays ours for the process
}

}  // namespace

void register_error_types(nb::module_& m) {
  // Base classes are created first, since later calls read them from g_types.
  g_types.redis_error = new_class(m, "RedisError", PyExc_Exception, "A Redis command failed.");
  g_types.connection_error = new_class(
      m, "RedisConnectionError", nb::make_tuple(nb::handle(g_types.redis_error), nb::handle(PyExc_ConnectionError)),
      "No usable connection to the Redis server.");
  g_types.timeout_error = new_class(
      m, "RedisTimeoutError", nb::make_tuple(nb::handle(g_types.connection_error), nb::handle(PyExc_TimeoutError)),
      "The Redis server did not answer in time.");
  g_types.response_error = new_class(m, "RedisResponseError", g_types.redis_error,
                                     "The Redis server answered with an error.");
  g_types.indexing_lock_error = new_class(m, "IndexingLockError", PyExc_Exception,
                                          "Raised when unable to acquire indexing lock.");
  g_types.lock_lost_error = new_class(m, "LockLostError", g_types.indexing_lock_error,
                                      "Raised when a previously acquired lock is no longer owned.");

  // An exception that no handler here names leaves the lambda, and nanobind passes it to the next
  // translator. Keep narrow classes above wide ones, because the first matching handler wins.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const TimeoutError& e) {
      PyErr_SetString(g_types.timeout_error, e.what());
    } catch (const ConnectionError& e) {
      PyErr_SetString(g_types.connection_error, e.what());
    } catch (const ResponseError& e) {
      PyErr_SetString(g_types.response_error, e.what());
    } catch (const RedisError& e) {
      PyErr_SetString(g_types.redis_error, e.what());
    }
  });
}

const PyErrorTypes& error_types() { return g_types; }

// Returns the instance without raising it. The explicit length keeps a NUL byte inside the
// message.
nb::object make_error(nb::handle type, const std::string& message) {
  return type(nb::str(message.c_str(), message.size()));
}

}  // namespace kestrune::redis
