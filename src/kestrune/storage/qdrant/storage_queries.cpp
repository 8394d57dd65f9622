// QdrantStorage: dense, sparse and fused hybrid queries.
//
// Hits are built from the reply's Python values: "id" as text, "score", then
// the payload's fields in their order. Replies carry payloads and no vectors.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/qdrant/client.hpp"
#include "kestrune/storage/qdrant/gateway.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/storage.hpp"

namespace kestrune::qdrant {
namespace {

// The hits of a query's "result", read as Python values.
nb::list hits_from(nb::handle result) {
  // PyDict_GetItemString returns a borrowed reference, or null for a missing key, so each value
  // kept below goes through nb::borrow to gain its own reference.
  PyObject* points = PyDict_Check(result.ptr()) ? PyDict_GetItemString(result.ptr(), "points") : nullptr;
  if (!points || !PyList_Check(points)) throw std::runtime_error("Qdrant query reply without a points list");
  nb::list hits;
  for (nb::handle p : nb::borrow<nb::list>(points)) {
    PyObject* id = PyDict_Check(p.ptr()) ? PyDict_GetItemString(p.ptr(), "id") : nullptr;
    if (!id) throw std::runtime_error("Qdrant query reply with a point without an id");
    nb::dict hit;
    // Integer ids become text, so 7 is returned as "7"; ids that are already strings are kept as
    // they are.
    hit["id"] = PyUnicode_Check(id) ? nb::borrow(id) : nb::str(id);
    PyObject* score = PyDict_GetItemString(p.ptr(), "score");
    hit["score"] = score ? nb::borrow(score) : nb::none();
    PyObject* payload = PyDict_GetItemString(p.ptr(), "payload");
    // Merged after id and score, so the payload's fields follow them; a payload key with either
    // name would replace the value set above. build_payload writes neither. A missing or null
    // payload leaves a hit with just the two.
    if (payload && PyDict_Check(payload) && PyDict_Update(hit.ptr(), payload) != 0) throw nb::python_error();
    hits.append(std::move(hit));
  }
  return hits;
}

// A filter of None leaves the member out of the body altogether instead of sending null.
void put_filter(Json& body, const char* key, const nb::object& filter) {
  if (!filter.is_none()) body[key] = models::to_wire(filter);
}

// The keyword arguments of a single-vector query_points call.
nb::dict query_arguments(const Storage& s, nb::handle query, nb::handle using_, nb::handle top_k,
                         nb::handle filter) {
  // Shared by search and sparse_search when the client is not the native one. using_ and filter
  // may be None and are still passed as keywords, unlike the direct path, which omits them from
  // the JSON.
  nb::dict kwargs;
  kwargs["collection_name"] = s.collection_;
  kwargs["query"] = query;
  kwargs["using"] = using_;
  kwargs["limit"] = top_k;
  kwargs["query_filter"] = filter;
  kwargs["with_payload"] = nb::bool_(true);
  return kwargs;
}

}  // namespace

aio::Task<nb::object> Storage::hybrid_search(nb::object self, nb::object dense_query, nb::object sparse_query,
                                             nb::object top_k, nb::object filters, int sparse_weight) {
  // The reference stays valid across the awaits because self, held by value in the coroutine
  // frame, owns the store.
  Storage& s = nb::cast<Storage&>(self);
  nb::object filter = s.build_filter(filters);
  // Each prefetch asks for three times top_k, so the fusion has more candidates to rank than it
  // returns: top_k 10 fetches up to 30 per list. Python arithmetic is used, so a top_k that cannot
  // be multiplied raises its own Python error here, before any request.
  nb::object prefetch_limit = nb::steal(PyNumber_Multiply(top_k.ptr(), nb::int_(3).ptr()));
  if (!prefetch_limit.is_valid()) throw nb::python_error();
  // A null result selects the branch that calls the client's own query_points; otherwise the JSON
  // body is built here and sent straight through the transport. Both branches must describe the
  // same query.
  std::shared_ptr<RestClient> rest = native_rest(s);
  std::string name = s.collection();
  if (!rest) {
    nb::list prefetch;
    prefetch.append(models::make("Prefetch", {{"query", dense_query},
                                              {"using", nb::str(kDenseVectorName)},
                                              {"limit", prefetch_limit},
                                              {"filter", filter}}));
    nb::object sparse = models::make("Prefetch", {{"query", sparse_query},
                                                  {"using", nb::str(kSparseVectorName)},
                                                  {"limit", prefetch_limit},
                                                  {"filter", filter}});
    // Reciprocal rank fusion adds up a point's contribution from every list, so repeating the
    // sparse list multiplies its weight. A sparse_weight of 2 gives dense, sparse, sparse; 0 or
    // less leaves the dense list alone.
    for (int i = 0; i < sparse_weight; ++i) prefetch.append(sparse);
    nb::dict kwargs;
    kwargs["collection_name"] = s.collection_;
    kwargs["prefetch"] = prefetch;
    kwargs["query"] = models::make("FusionQuery", {{"fusion", models::type("Fusion").attr("RRF")}});
    kwargs["limit"] = top_k;
    kwargs["with_payload"] = nb::bool_(true);
    Json reply = co_await call_client(s.client(), "query_points", nb::tuple(), kwargs);
    // The client path yields Json, so it is converted to Python values first and hits_from can
    // serve both paths.
    co_return hits_from(py::from_json(reply));
  }
  // Both candidate lists carry the filter; the fusion itself has none.
  Json dense = {{"query", models::to_wire(dense_query)},
                {"using", kDenseVectorName},
                {"limit", py::to_json(prefetch_limit)}};
  put_filter(dense, "filter", filter);
  Json sparse = {{"query", models::to_wire(sparse_query)},
                 {"using", kSparseVectorName},
                 {"limit", py::to_json(prefetch_limit)}};
  put_filter(sparse, "filter", filter);
  Json prefetch = Json::array({std::move(dense)});
  // Copied, not moved, because the same object may be appended several times.
  for (int i = 0; i < sparse_weight; ++i) prefetch.push_back(sparse);
  Json body = {{"prefetch", std::move(prefetch)},
               {"query", {{"fusion", "rrf"}}},
               {"limit", py::to_json(top_k)},
               {"with_payload", true}};
  nb::object reply = co_await send_python(rest, {"POST", collection_path(name) + "/points/query", std::move(body)});
  co_return hits_from(reply);
}

aio::Task<nb::object> Storage::search(nb::object self, nb::object query_vector, nb::object top_k,
                                      nb::object filters) {
  Storage& s = nb::cast<Storage&>(self);
  // Built before the first await, so filters that cannot be turned into conditions raise before
  // the schema is looked up.
  nb::object filter = s.build_filter(filters);
  nb::object schema = co_await detect_schema(self);
  // The schema decides how the dense vector is addressed: a hybrid collection needs its name,
  // while any other is queried without "using".
  bool hybrid = nb::cast<std::string>(schema) == "hybrid";
  // Chosen after the schema await, so it reflects the client the store holds at that point.
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (!rest) {
    nb::object using_ = hybrid ? nb::object(nb::str(kDenseVectorName)) : nb::none();
    nb::dict kwargs = query_arguments(s, query_vector, using_, top_k, filter);
    Json reply = co_await call_client(s.client(), "query_points", nb::tuple(), kwargs);
    co_return hits_from(py::from_json(reply));
  }
  std::string name = s.collection();
  Json body = {{"query", models::to_wire(query_vector)}};
  if (hybrid) body["using"] = kDenseVectorName;  // otherwise the collection's unnamed vector
  body["limit"] = py::to_json(top_k);
  put_filter(body, "filter", filter);
  body["with_payload"] = true;
  nb::object reply = co_await send_python(rest, {"POST", collection_path(name) + "/points/query", std::move(body)});
  co_return hits_from(reply);
}

aio::Task<nb::object> Storage::sparse_search(nb::object self, nb::object sparse_query, nb::object top_k,
                                             nb::object filters) {
  Storage& s = nb::cast<Storage&>(self);
  nb::object schema = co_await detect_schema(self);
  // Without a hybrid schema there is no named sparse vector to query, so the caller gets an empty
  // list and a warning, not an exception. This returns before the filters are looked at, so
  // malformed ones go unnoticed in that case.
  if (nb::cast<std::string>(schema) != "hybrid") {
    logger().warning("Sparse search requires hybrid schema - falling back to empty results");
    co_return nb::list();
  }
  nb::object filter = s.build_filter(filters);
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (!rest) {
    nb::dict kwargs = query_arguments(s, sparse_query, nb::str(kSparseVectorName), top_k, filter);
    Json reply = co_await call_client(s.client(), "query_points", nb::tuple(), kwargs);
    co_return hits_from(py::from_json(reply));
  }
  // Copied into the frame before the request is awaited, so the path is built from a local string.
  std::string name = s.collection();
  Json body = {{"query", models::to_wire(sparse_query)},
               {"using", kSparseVectorName},
               {"limit", py::to_json(top_k)}};
  // Added to the body only when build_filter produced one; None or empty filters search the whole
  // collection.
  put_filter(body, "filter", filter);
  body["with_payload"] = true;
  nb::object reply = co_await send_python(rest, {"POST", collection_path(name) + "/points/query", std::move(body)});
  co_return hits_from(reply);
}

}  // namespace kestrune::qdrant
