// Exceptions across the boundary.
//
// C++ code raises nb::value_error / nb::type_error / std::runtime_error (which
// nanobind maps to ValueError, TypeError, RuntimeError), or rethrows
// nb::python_error, which carries the original Python exception object and its
// traceback unchanged.
#pragma once

#include "kestrune/core/api.hpp"

#include <nanobind/nanobind.h>

#include <exception>
#include <string>

namespace kestrune::py {

namespace nb = nanobind;

// Creates `module.name`, a new exception class derived from `base`, and adds
// it to the module.
KESTRUNE_API nb::object new_exception_type(nb::module_& m, const char* name, nb::handle base,
                              const char* doc = nullptr);

// Raises an instance of a Python exception class with one message argument.
[[noreturn]] KESTRUNE_API void raise(nb::handle type, const std::string& message);

// The exception of `e` as a logging exc_info value: the exception instance,
// with its traceback attached to it when it was carried separately.
KESTRUNE_API nb::object exc_info(const nb::python_error& e);

// Classification, as Python's own `except Exception` draws the line:
// cancellation (asyncio.CancelledError) and exit requests (SystemExit,
// KeyboardInterrupt, GeneratorExit) are not ordinary errors.
KESTRUNE_API bool is_ordinary_error(const nb::python_error& e);
KESTRUNE_API bool is_cancellation(const nb::python_error& e);
KESTRUNE_API bool is_exit_request(const nb::python_error& e);

// The same for an error caught in a coroutine as an exception_ptr: a C++
// exception other than nb::python_error counts as an ordinary error.
KESTRUNE_API bool is_ordinary_error(const std::exception_ptr& e);
KESTRUNE_API bool is_cancellation(const std::exception_ptr& e);
// Whether `e` is a Python exception of `type` (or a subclass).
KESTRUNE_API bool error_matches(const std::exception_ptr& e, nb::handle type);
// The exception instance of a Python error, or the text of a C++ one: a log argument.
KESTRUNE_API nb::object error_value(const std::exception_ptr& e);

}  // namespace kestrune::py
