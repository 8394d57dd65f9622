// What the parts of HybridSearch share: the module and its bound names, the
// logger, and small conversions at the Python boundary. Internal to the core.
#pragma once

#include "kestrune/core/api.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/core/py/truth.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <optional>

namespace kestrune::search {

namespace nb = nanobind;
using py::truthy;

// The names a search looks up or stores on every request: module bindings,
// settings, methods and span attribute keys.
#define KESTRUNE_SEARCH_NAMES(X)                                                      \
  X(settings, "settings")                                                             \
  X(rerank_enabled, "rerank_enabled")                                                 \
  X(rerank_top_k, "rerank_top_k")                                                     \
  X(qdrant_collection, "qdrant_collection")                                           \
  X(qdrant_url, "qdrant_url")                                                         \
  X(collection, "collection")                                                         \
  X(database, "database")                                                             \
  X(rerank_model, "rerank_model")                                                     \
  X(get_redis, "get_redis")                                                           \
  X(get_embedding_service, "get_embedding_service")                                   \
  X(get_sparse_service, "get_sparse_service")                                         \
  X(get_qdrant, "get_qdrant")                                                         \
  X(serialize_for_span, "serialize_for_span")                                         \
  X(hybrid_search_class, "HybridSearch")                                              \
  X(search, "search")                                                                 \
  X(get_search_results, "get_search_results")                                         \
  X(cache_search_results, "cache_search_results")                                     \
  X(profile_version, "profile_version")                                               \
  X(top_k, "top_k")                                                                   \
  X(sparse_profile, "sparse_profile")                                                 \
  X(rerank, "rerank")                                                                 \
  X(query_type, "query_type")                                                         \
  X(results_count, "results_count")                                                   \
  X(input_value, "input.value")                                                       \
  X(input_mime_type, "input.mime_type")                                               \
  X(text_plain, "text/plain")                                                         \
  X(search_type_attribute, "metadata.search.type")                                    \
  X(top_k_attribute, "metadata.search.top_k")                                         \
  X(use_cache_attribute, "metadata.search.use_cache")                                 \
  X(rerank_attribute, "metadata.search.rerank")                                       \
  X(filters_attribute, "metadata.search.filters")                                     \
  X(cache_hit_attribute, "metadata.search.cache_hit")                                 \
  X(output_value, "output.value")                                                     \
  X(span_name, "search.hybrid")                                                       \
  X(span_kind, "RETRIEVER")                                                           \
  X(tracer_name, "kestrune.search")

// Interned strs of those names, made at module set-up and kept for the
// process, so that a search neither builds nor hashes them anew.
struct KESTRUNE_LOCAL Names {
#define KESTRUNE_SEARCH_NAME_MEMBER(member, text) nb::handle member;
  KESTRUNE_SEARCH_NAMES(KESTRUNE_SEARCH_NAME_MEMBER)
#undef KESTRUNE_SEARCH_NAME_MEMBER
};
const Names& names();

// The neighbours' own getters, as bound at set-up: while the module's name
// is still bound to that function, a search calls (or awaits) it directly,
// and the cache's own coroutines likewise.
struct KESTRUNE_LOCAL OwnGetters {
  nb::handle get_redis, get_embedding_service, get_sparse_service;
};
const OwnGetters& own_getters();

// kestrune.search.hybrid, set by setup_hybrid_module.
nb::handle module();
// The module attribute `name` as bound now (get_qdrant, start_span, ...).
nb::object bound(const char* name);
nb::object bound(nb::handle name);
// "kestrune.search.hybrid".
py::Logger& logger();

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
