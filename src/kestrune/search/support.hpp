// What the parts of HybridSearch share: the module and its bound names, the
// logger, and small conversions at the Python boundary. Internal to the core.
#pragma once

#include "kestrune/core/py/log.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <optional>

namespace kestrune::search {

namespace nb = nanobind;

// kestrune.search.hybrid, set by setup_hybrid_module.
nb::handle module();
// The module attribute `name` as bound now (get_qdrant, start_span, ...).
nb::object bound(const char* name);
// "kestrune.search.hybrid".
py::Logger& logger();

// Python truth value; an error of __bool__ propagates.
bool truthy(nb::handle value);

// A new dict of the caller's filters (empty when they are None or empty)
// with "sparse_profile" set to the sparse service's `profile_version`, read
// now. A caller's own "sparse_profile" keeps its place and takes the value;
// the caller's map is never modified.
nb::dict profiled_filters(nb::handle filters, nb::handle sparse_service);

// SparseVector(indices=result.indices, values=result.values).
nb::object sparse_vector(nb::handle sparse_result);

// A slice bound as Python reads one: None is no bound; anything else goes
// through __index__ (TypeError otherwise) and is clamped to Py_ssize_t.
std::optional<std::int64_t> slice_stop(nb::handle stop);

// items[:stop] as Python slices it (stop by __index__, None keeps all).
nb::object leading(nb::handle items, nb::handle stop);

// The exception of `error` as a Python error: a Python exception keeps its
// identity; a C++ one becomes what nanobind would raise for it.
nb::python_error as_python_error(std::exception_ptr error);

}  // namespace kestrune::search
