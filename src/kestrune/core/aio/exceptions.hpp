// Exceptions crossing the bridge.
//
// A Python exception travels through C++ frames as nb::python_error holding
// the original exception object, normalised and carrying its traceback, so
// that it leaves the last frame as the very object that entered the first.
// Other C++ exceptions become Python exceptions the way nanobind translates
// exceptions leaving a bound function (registered translators included).
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <exception>

namespace kestrune::aio::detail {

namespace nb = nanobind;

// Moves the Python error indicator into an exception_ptr (nb::python_error).
KESTRUNE_API std::exception_ptr fetch_error() noexcept;

// Sets the Python error indicator from `e`. A python_error inside `e` is
// consumed: `e` must not be rethrown afterwards.
KESTRUNE_API void set_error(std::exception_ptr e) noexcept;

// An exception_ptr raising `exc` (an exception instance).
KESTRUNE_API std::exception_ptr error_from(PyObject* exc);

// Raises `exc` (an exception instance) with its own traceback.
KESTRUNE_API void raise_instance(PyObject* exc);

// The Python exception instance for `e`, with its traceback; `e` stays intact.
KESTRUNE_API nb::object exception_object(const std::exception_ptr& e);

// The exception instance throw(typ[, val[, tb]]) raises, as a new
// reference, or nullptr with an error set.
KESTRUNE_API PyObject* exception_from_args(PyObject* const* args, Py_ssize_t n);

// PEP 479: when the error indicator holds StopIteration, replaces it with
// RuntimeError("coroutine raised StopIteration") chained to it.
KESTRUNE_API void raise_stop_iteration_as_runtime_error();

}  // namespace kestrune::aio::detail
