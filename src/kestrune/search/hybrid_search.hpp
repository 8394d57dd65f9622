// HybridSearch: the search front end of kestrune.search.hybrid.
//
// A search answers a query from the result cache, or from the vector store
// (dense, sparse, or both fused by reciprocal rank on the server), optionally
// reranked by the native core, and records the request as one "search.hybrid"
// retriever span. Fusion happens on the server; nothing here merges rankings.
//
// Fields (Python-visible, set by the constructor in this order):
//   _embedder        get_embedding_service(): the process-wide dense service
//   _sparse_service  get_sparse_service(): the process-wide sparse service
//   _reranker        None until the `reranker` property first passes the
//                    "local_rerank" gate, then "vantor"; never reset
// An instance holds no connection and no per-request state, so it is cheap
// to build, and one instance may serve concurrent searches: `_reranker` is
// its only mutable field and every writer sets the same marker.
//
// Threads: everything runs on the event-loop thread with the GIL held; the
// sparse embedding blocks the loop for its native call. Only the native
// rerank call moves to the loop's default executor.
//
// Neighbours are reached through the names the module bound at import
// (get_redis, get_qdrant, start_span, SparseVector, ...), looked up on the
// module at each use, exactly as a Python module's globals would be.
#pragma once

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/core/py/log.hpp"

#include <nanobind/nanobind.h>

namespace kestrune::search {

namespace nb = nanobind;

class KESTRUNE_API HybridSearch {
 public:
  // Asks the module's get_embedding_service and get_sparse_service; their
  // errors propagate.
  HybridSearch();

  nb::object embedder_;
  nb::object sparse_service_;
  nb::object reranker_ = nb::none();

  // The `reranker` property: the marker, after the capability gate on first
  // use (a failed gate raises and leaves the marker unset). It does not read
  // `rerank_enabled`: whether to rerank is the caller's decision.
  nb::object reranker();

  // Coroutines. `self` is the Python instance, so a running frame keeps it
  // alive; other methods are reached through its attributes.
  //
  // search: cache lookup, vector query, rerank or cut, cache store, inside
  // the span. Cache errors are logged at debug and skipped; any other
  // ordinary error is recorded on the span and raised unchanged.
  static aio::Task<nb::object> search(nb::object self, nb::object query, nb::object top_k,
                                      nb::object filters, nb::object use_cache, nb::object rerank,
                                      nb::object query_type);
  // (dense vector, SparseResult): the dense embedding first, then the sparse
  // one, never at the same time.
  static aio::Task<nb::object> embed_query(nb::object self, nb::object query);
  // At most `top_k` copies of the candidates in the native reranker's order,
  // each with "rerank_score"; the candidates themselves are left untouched.
  static aio::Task<nb::object> rerank(nb::object self, nb::object query, nb::object candidates,
                                      nb::object top_k);
  // Direct dense-only and sparse-only searches: no cache, no span, no rerank.
  static aio::Task<nb::object> semantic_only_search(nb::object self, nb::object query,
                                                    nb::object top_k, nb::object filters);
  static aio::Task<nb::object> sparse_only_search(nb::object self, nb::object query,
                                                  nb::object top_k, nb::object filters);

  // The module coroutine `hybrid_search`: a new HybridSearch (the module's
  // class) per call, whose `search` it awaits with use_cache left true.
  static aio::Task<nb::object> hybrid_search(nb::object query, nb::object top_k, nb::object filters,
                                             nb::object rerank, nb::object query_type);
};

// Binds the module's neighbours (settings, accessors, tracing functions,
// SparseVector, logger) as module attributes. Called once by the binding,
// before anything else runs; connects nothing.
KESTRUNE_API void setup_hybrid_module(nb::module_& m);

// Records the bound class and its `search` method as made, so hybrid_search
// can tell when the module still binds them unchanged. Called once by the
// binding, right after the class is defined.
KESTRUNE_API void remember_search_class(nb::handle cls);

}  // namespace kestrune::search
