// HybridSearch: query embedding and the two direct single-mode searches.
//
// None of these caches, traces or reranks, and none catches anything: every
// error of the services, the store or the server reaches the caller.
#include "kestrune/core/aio/task.hpp"
#include "kestrune/search/hybrid_search.hpp"
#include "kestrune/search/support.hpp"

namespace kestrune::search {
namespace {

using namespace nb::literals;

// A hit in the vector store's shape: "id" as text, "score", then the
// payload's entries in their order (a payload "id" or "score" wins).
nb::dict hit_of(nb::handle point) {
  nb::dict hit;
  nb::object id = point.attr("id");
  hit["id"] = nb::str(id);
  hit["score"] = point.attr("score");
  nb::object payload = point.attr("payload");
  if (!payload.is_none() && truthy(payload)) {
    if (PyDict_Update(hit.ptr(), payload.ptr()) != 0) throw nb::python_error();
  }
  return hit;
}

}  // namespace

aio::Task<nb::object> HybridSearch::embed_query(nb::object self, nb::object query) {
  HybridSearch& hs = nb::cast<HybridSearch&>(self);
  nb::object pending = hs.embedder_.attr("encode_single_async")(query);
  nb::object dense = co_await aio::awaitable(pending);
  nb::object sparse = hs.sparse_service_.attr("embed_single")(query);
  co_return nb::make_tuple(dense, sparse);
}

aio::Task<nb::object> HybridSearch::semantic_only_search(nb::object self, nb::object query, nb::object top_k,
                                                         nb::object filters) {
  HybridSearch& hs = nb::cast<HybridSearch&>(self);
  nb::object embedding = hs.embedder_.attr("encode_single_async")(query);
  nb::object vector = co_await aio::awaitable(embedding);
  nb::object connecting = bound("get_qdrant")();
  nb::object store = co_await aio::awaitable(connecting);
  nb::object pending = store.attr("search")(vector, top_k, filters);
  co_return co_await aio::awaitable(pending);
}

aio::Task<nb::object> HybridSearch::sparse_only_search(nb::object self, nb::object query, nb::object top_k,
                                                       nb::object filters) {
  HybridSearch& hs = nb::cast<HybridSearch&>(self);
  nb::object sparse = sparse_vector(hs.sparse_service_.attr("embed_single")(query));
  nb::dict conditions = profiled_filters(filters, hs.sparse_service_);
  nb::object connecting = bound("get_qdrant")();
  nb::object store = co_await aio::awaitable(connecting);
  // Arguments in this order, after `client`: a store without a client fails
  // before anything else is read.
  nb::object client = store.attr("client");
  nb::object query_points = client.attr("query_points");
  nb::object collection = store.attr("_collection");
  nb::object using_ = store.attr("SPARSE_VECTOR_NAME");
  nb::object server_filter = store.attr("_build_filter")(conditions);
  nb::object pending = query_points("collection_name"_a = collection, "query"_a = sparse, "using"_a = using_,
                                    "limit"_a = top_k, "query_filter"_a = server_filter,
                                    "with_payload"_a = true);
  nb::object response = co_await aio::awaitable(pending);
  nb::list hits;
  for (nb::handle point : response.attr("points")) hits.append(hit_of(point));
  co_return hits;
}

}  // namespace kestrune::search
