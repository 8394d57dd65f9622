// The module's Python exception classes, created by the binding at import and
// used by the core to fail futures and to translate C++ errors.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "kestrune/core/api.hpp"

namespace kestrune::redis {

namespace nb = nanobind;

// Borrowed: the module keeps each class for the life of the process.
struct PyErrorTypes {
  PyObject* redis_error;       // RedisError(Exception)
  PyObject* connection_error;  // RedisConnectionError(RedisError, ConnectionError)
  PyObject* timeout_error;     // RedisTimeoutError(RedisConnectionError, TimeoutError)
  PyObject* response_error;    // RedisResponseError(RedisError)
  PyObject* indexing_lock_error;
  PyObject* lock_lost_error;
};

// Creates the classes in `m` and registers the translation of the C++ errors
// of errors.hpp. Called once, by the module's binding.
KESTRUNE_API void register_error_types(nb::module_& m);
KESTRUNE_API const PyErrorTypes& error_types();

// A new exception instance of `type` with one message argument.
KESTRUNE_API nb::object make_error(nb::handle type, const std::string& message);

}  // namespace kestrune::redis
