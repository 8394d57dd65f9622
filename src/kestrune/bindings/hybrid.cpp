// kestrune.search.hybrid: the search pipeline (cache, dense / sparse / fused
// retrieval, native reranking, tracing).
#include <nanobind/nanobind.h>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/search/hybrid_search.hpp"

namespace nb = nanobind;
namespace hs = kestrune::search;
using namespace nb::literals;

namespace {

using Self = nb::pointer_and_handle<hs::HybridSearch>;

// Types shown in the stubs: filters map payload fields to a value or a list
// of values; searches resolve to lists of hits.
#define FILTERS "dict[str, typing.Any] | None"
// Both macros are literals pasted into the nb::sig texts. They document the types and do not
// enforce them: the arguments arrive as plain Python objects.
#define HITS "collections.abc.Coroutine[typing.Any, typing.Any, list[dict[str, typing.Any]]]"

// Makes a counted reference from the handle in Self. The static search functions return
// coroutines, which need a reference of their own to keep the searcher alive after the call has
// returned.
nb::object obj(const Self& self) { return nb::borrow(self.h); }

}  // namespace

// The module offers the search in two forms: methods on a HybridSearch, which get their instance
// through obj, and a module function that passes no instance. The order of the steps matters in
// one place: the class is handed over by remember_search_class only once its methods are bound.
NB_MODULE(hybrid, m) {
  hs::setup_hybrid_module(m);

  // dynamic_attr lets Python code set further attributes on an instance, including one that
  // shadows a method. The three service attributes accept None on assignment, so a service that
  // was set can also be taken away again. The public reranker property is read-only and goes
  // through a getter, whereas _reranker exposes the stored member itself, so reading _reranker
  // does not trigger the capability check.
  auto cls = nb::class_<hs::HybridSearch>(m, "HybridSearch", nb::dynamic_attr(),
                               "Hybrid search over the vector store: dense, sparse or both fused by "
                               "reciprocal rank, with a result cache, optional reranking and tracing.")
      .def(nb::init<>())
      .def_rw("_embedder", &hs::HybridSearch::embedder_, nb::arg("value").none())
      .def_rw("_sparse_service", &hs::HybridSearch::sparse_service_, nb::arg("value").none())
      .def_rw("_reranker", &hs::HybridSearch::reranker_, nb::arg("value").none())
      .def_prop_ro("reranker", &hs::HybridSearch::reranker, nb::sig("def reranker(self) -> str"),
                   "The reranker marker; the first use checks the native capability 'local_rerank'.")
      .def("search",
           [](Self self, nb::object query, nb::object top_k, nb::object filters, nb::object use_cache,
              nb::object rerank, nb::object query_type) {
             // rerank has three states: True and False are explicit choices, and None leaves the
             // decision to the settings. For that reason it must stay a Python object here, since
             // a C++ bool could not carry None. An unknown query_type is not caught in this layer
             // either.
             return hs::HybridSearch::search(obj(self), query, top_k, filters, use_cache, rerank, query_type);
           },
           "query"_a.none(), "top_k"_a.none() = 10, "filters"_a.none() = nb::none(),
           "use_cache"_a.none() = true, "rerank"_a.none() = nb::none(), "query_type"_a.none() = "hybrid",
           nb::sig("def search(self, query: str, top_k: int = 10, filters: " FILTERS " = None, "
                   "use_cache: bool = True, rerank: bool | None = None, query_type: str = 'hybrid') -> " HITS),
           "Search the index; returns a list of hits (dicts with 'id', 'score' and the payload).\n\n"
           "query_type: 'hybrid' (dense + sparse fused), 'dense' or 'sparse'\n"
           "rerank: None follows settings.rerank_enabled")
      .def("_embed_query",
           [](Self self, nb::object query) { return hs::HybridSearch::embed_query(obj(self), query); },
           "query"_a.none(),
           nb::sig("def _embed_query(self, query: str) -> collections.abc.Coroutine[typing.Any, typing.Any, "
                   "tuple[list[float], kestrune.sparse.SparseResult]]"),
           "Dense vector and sparse result of the query, in that order.")
      .def("_rerank",
           [](Self self, nb::object query, nb::object candidates, nb::object top_k) {
             // top_k has no default here, unlike in the search methods, so the caller has to say
             // how many candidates it wants back.
             return hs::HybridSearch::rerank(obj(self), query, candidates, top_k);
           },
           "query"_a.none(), "candidates"_a.none(), "top_k"_a.none(),
           nb::sig("def _rerank(self, query: str, candidates: list[dict[str, typing.Any]], top_k: int) -> " HITS),
           "Reorder candidates with the native reranker; copies carry 'rerank_score'.")
      .def("semantic_only_search",
           [](Self self, nb::object query, nb::object top_k, nb::object filters) {
             // Has the leading arguments of search in the same order, but no switches for cache,
             // reranking or query type. A call that passes only query, top_k and filters can
             // change from one method to the other.
             return hs::HybridSearch::semantic_only_search(obj(self), query, top_k, filters);
           },
           "query"_a.none(), "top_k"_a.none() = 10, "filters"_a.none() = nb::none(),
           nb::sig("def semantic_only_search(self, query: str, top_k: int = 10, filters: " FILTERS " = None) -> " HITS),
           "Dense-only search (no cache, no tracing, no reranking).")
      .def("sparse_only_search",
           [](Self self, nb::object query, nb::object top_k, nb::object filters) {
             // Takes the same arguments as semantic_only_search, so the two can be exchanged to
             // compare dense with sparse results.
             return hs::HybridSearch::sparse_only_search(obj(self), query, top_k, filters);
           },
           "query"_a.none(), "top_k"_a.none() = 10, "filters"_a.none() = nb::none(),
           nb::sig("def sparse_only_search(self, query: str, top_k: int = 10, filters: " FILTERS " = None) -> " HITS),
           "Sparse-only (keyword) search under the current sparse profile (no cache, no tracing).");
  // Hands the finished Python class to the search code, which otherwise sees only the C++ type. It
  // comes after the whole chain of definitions, so the remembered class is complete.
  hs::remember_search_class(cls);

  // Has the arguments of the search method without use_cache, so rerank is the fourth position
  // here but the fifth there. Passing these by keyword avoids mixing them up.
  m.def("hybrid_search",
        [](nb::object query, nb::object top_k, nb::object filters, nb::object rerank, nb::object query_type) {
          // No instance is passed, so the static function has to obtain one itself.
          return hs::HybridSearch::hybrid_search(query, top_k, filters, rerank, query_type);
        },
        "query"_a.none(), "top_k"_a.none() = 10, "filters"_a.none() = nb::none(), "rerank"_a.none() = nb::none(),
        "query_type"_a.none() = "hybrid",
        nb::sig("def hybrid_search(query: str, top_k: int = 10, filters: " FILTERS " = None, "
                "rerank: bool | None = None, query_type: str = 'hybrid') -> " HITS),
        "Convenience function for hybrid search (always uses the cache).");
}
