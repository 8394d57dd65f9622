// The graph store's Python error classes.
#pragma once

#include <nanobind/nanobind.h>

#include "kestrune/core/api.hpp"
#include "kestrune/storage/arango/driver/errors.hpp"

namespace kestrune::arango {

namespace nb = nanobind;

// Defines StaleFenceTokenError (a RuntimeError) and the driver's errors
// ArangoError, ArangoServerError and ArangoConnectionError in `m`, and
// registers the translation of the driver's C++ errors.
KESTRUNE_API void define_errors(nb::module_& m);

// The Python exception objects for the driver's errors (define_errors must
// have run).
nb::object server_error(const driver::ServerError& e);
nb::object connection_error(const driver::ConnectionError& e);

// Raises StaleFenceTokenError with its five keyword arguments.
[[noreturn]] KESTRUNE_API void raise_stale_fence_token(nb::handle repo, nb::handle incoming_token,
                                                       nb::handle current_token,
                                                       nb::handle incoming_owner_id,
                                                       nb::handle current_owner_id);

}  // namespace kestrune::arango
