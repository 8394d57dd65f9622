// kestrune.storage.qdrant: the vector store over Qdrant's REST API.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/leaks.hpp"
#include "kestrune/storage/qdrant/client.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/storage.hpp"

namespace nb = nanobind;
namespace qd = kestrune::qdrant;
namespace ops = kestrune::qdrant::client_ops;
using namespace nb::literals;

namespace {

// The models the store's callers name directly, also offered at module level.
const char* const kReexported[] = {
    "Distance", "Fusion", "FusionQuery", "Modifier", "PointStruct", "Prefetch", "ScalarQuantization",
    "ScalarQuantizationConfig", "ScalarType", "SparseVector", "SparseVectorParams", "VectorParams",
};

// Binds the REST client as a thin layer: each request method passes c.rest() and its arguments to
// a free function in client_ops. The keyword names come from the _a lists, not from the shorter
// C++ parameter names, and the two are matched by position. Reordering one list without the other
// would silently swap arguments of the same type.
void bind_client(nb::module_& m) {
  // None for api_key or timeout becomes an empty std::optional, so the C++ side can tell a missing
  // value from an empty string or from zero.
  nb::class_<qd::Client>(m, "AsyncQdrantClient",
                         "Asynchronous Qdrant REST client; every request runs off the event loop.")
      .def(nb::init<std::string, std::optional<std::string>, std::optional<double>>(),
           "url"_a = "http://localhost:6333", "api_key"_a.none() = nb::none(), "timeout"_a.none() = nb::none())
      .def("get_collections", [](qd::Client& c) { return ops::get_collections(c.rest()); })
      .def("get_collection", [](qd::Client& c, std::string name) { return ops::get_collection(c.rest(), name); },
           "collection_name"_a)
      .def("create_collection",
           [](qd::Client& c, std::string name, nb::object vectors, nb::object sparse, nb::object hnsw,
              nb::object optimizers, nb::object wal, nb::object quantization, nb::object on_disk_payload,
              nb::object timeout) {
             // Everything but the collection name defaults to None and is passed on as None, which
             // leaves it to client_ops how a setting that was not given is treated. The name is a
             // std::string, so any other Python type is refused with a TypeError.
             return ops::create_collection(c.rest(), name, vectors, sparse, hnsw, optimizers, wal, quantization,
                                           on_disk_payload, timeout);
           },
           "collection_name"_a, "vectors_config"_a.none() = nb::none(),
           "sparse_vectors_config"_a.none() = nb::none(), "hnsw_config"_a.none() = nb::none(),
           "optimizers_config"_a.none() = nb::none(), "wal_config"_a.none() = nb::none(),
           "quantization_config"_a.none() = nb::none(), "on_disk_payload"_a.none() = nb::none(),
           "timeout"_a.none() = nb::none())
      .def("delete_collection",
           [](qd::Client& c, std::string name, nb::object timeout) {
             return ops::delete_collection(c.rest(), name, timeout);
           },
           "collection_name"_a, "timeout"_a.none() = nb::none())
      .def("create_payload_index",
           [](qd::Client& c, std::string name, std::string field, nb::object schema, bool wait,
              nb::object ordering) { return ops::create_payload_index(c.rest(), name, field, schema, wait, ordering); },
           "collection_name"_a, "field_name"_a, "field_schema"_a.none() = nb::none(), "wait"_a = true,
           "ordering"_a.none() = nb::none())
      .def("upsert",
           [](qd::Client& c, std::string name, nb::object points, bool wait, nb::object ordering,
              nb::object update_filter) { return ops::upsert(c.rest(), name, points, wait, ordering, update_filter); },
           "collection_name"_a, "points"_a, "wait"_a = true, "ordering"_a.none() = nb::none(),
           "update_filter"_a.none() = nb::none())
      .def("delete",
           [](qd::Client& c, std::string name, nb::object selector, bool wait, nb::object ordering) {
             // The Python method is called delete, which is a reserved word in C++, hence the
             // different name of the function behind it. As in the other writes, wait is a C++
             // bool and takes only True or False, while ordering may be None.
             return ops::delete_points(c.rest(), name, selector, wait, ordering);
           },
           "collection_name"_a, "points_selector"_a, "wait"_a = true, "ordering"_a.none() = nb::none())
      .def("set_payload",
           [](qd::Client& c, std::string name, nb::object payload, nb::object points, nb::object key, bool wait,
              nb::object ordering) { return ops::set_payload(c.rest(), name, payload, points, key, wait, ordering); },
           "collection_name"_a, "payload"_a, "points"_a, "key"_a.none() = nb::none(), "wait"_a = true,
           "ordering"_a.none() = nb::none())
      .def("scroll",
           [](qd::Client& c, std::string name, nb::object filter, nb::object limit, nb::object offset,
              nb::object with_payload, nb::object with_vectors) {
             // The default asks for 10 points with their payload but without vectors. To read on,
             // the caller passes the offset it got with the previous page, and None starts from
             // the beginning.
             return ops::scroll(c.rest(), name, filter, limit, offset, with_payload, with_vectors);
           },
           "collection_name"_a, "scroll_filter"_a.none() = nb::none(), "limit"_a = 10,
           "offset"_a.none() = nb::none(), "with_payload"_a = true, "with_vectors"_a = false)
      .def("count",
           [](qd::Client& c, std::string name, nb::object filter, bool exact) {
             // The count is exact unless the caller passes exact=False. Without a filter the whole
             // collection is counted.
             return ops::count(c.rest(), name, filter, exact);
           },
           "collection_name"_a, "count_filter"_a.none() = nb::none(), "exact"_a = true)
      .def("query_points",
           [](qd::Client& c, std::string name, nb::object query, nb::object using_, nb::object prefetch,
              nb::object filter, nb::object limit, nb::object offset, nb::object with_payload,
              nb::object with_vectors, nb::object score_threshold) {
             // The C++ parameter has a trailing underscore because using is a reserved word in
             // C++, while Python callers write using=. Query, prefetch and filter may all be None,
             // as a fused query takes its candidates from prefetch and a plain one needs only
             // query.
             return ops::query_points(c.rest(), name, query, using_, prefetch, filter, limit, offset, with_payload,
                                      with_vectors, score_threshold);
           },
           "collection_name"_a, "query"_a.none() = nb::none(), "using"_a.none() = nb::none(),
           "prefetch"_a.none() = nb::none(), "query_filter"_a.none() = nb::none(), "limit"_a = 10,
           "offset"_a.none() = nb::none(), "with_payload"_a = true, "with_vectors"_a = false,
           "score_threshold"_a.none() = nb::none())
      .def("close", [](qd::Client& c) { return ops::close(c.rest()); });
}

// Binds the page iterator and the storage class. The storage methods that talk to the server
// receive the Python object and not just the C++ reference, so that their coroutines can hold a
// counted reference to the storage while they wait.
void bind_storage(nb::module_& m) {
  // No constructor is bound, so Python code cannot create a PointPages and gets one only from C++.
  // __aiter__ returns the object itself, which means that a second async for continues where the
  // first one stopped and does not start again. Code that leaves the loop early can call aclose.
  nb::class_<qd::PointPages>(m, "PointPages", "Asynchronous iterator over a scan's pages.")
      .def("__aiter__", [](nb::object self) { return self; })
      .def("__anext__", [](nb::object self) { return qd::PointPages::next(self); })
      .def("aclose", [](nb::object self) { return qd::PointPages::aclose(self); });

  // Finds the existing Python object that wraps this C++ instance and returns it as a counted
  // reference, without making a new wrapper or a copy. A method called from Python has such an
  // object. The lambda has no captures, so copying it into the bindings below costs nothing.
  auto self = [](qd::Storage& s) { return nb::find(&s); };
  // dynamic_attr gives instances a dictionary, so Python code can add attributes or shadow a
  // method on one storage object.
  auto cls = nb::class_<qd::Storage>(m, "QdrantStorage", nb::dynamic_attr(),
                                     "Async Qdrant client for hybrid vector operations (dense + sparse).");
  // Both vector names are taken from the C++ constants that the storage code defines, so Python
  // callers can read them from the class and need not repeat the text.
  cls.attr("DENSE_VECTOR_NAME") = qd::kDenseVectorName;
  cls.attr("SPARSE_VECTOR_NAME") = qd::kSparseVectorName;
  // The constructor takes no arguments and opens no connection in this layer: connect is a
  // separate coroutine to be awaited. Until then the client property raises, while _client gives
  // the stored value, which may be None. The four underscore attributes are writable and accept
  // None.
  cls.def(nb::init<>())
      .def_rw("_client", &qd::Storage::client_, nb::arg("value").none())
      .def_rw("_collection", &qd::Storage::collection_, nb::arg("value").none())
      .def_rw("_dimension", &qd::Storage::dimension_, nb::arg("value").none())
      .def_rw("_schema_type", &qd::Storage::schema_type_, nb::arg("value").none())
      .def("connect", [self](qd::Storage& s) { return qd::Storage::connect(self(s)); },
           "Initialize connection to Qdrant.")
      .def("close", [self](qd::Storage& s) { return qd::Storage::close(self(s)); }, "Close the Qdrant connection.")
      .def_prop_ro("client", &qd::Storage::client, "Get the Qdrant client, raising if not connected.")
      .def("detect_schema", [self](qd::Storage& s) { return qd::Storage::detect_schema(self(s)); },
           "Detect the collection's vector schema: 'hybrid', 'dense_only' or 'missing'.")
      .def("_ensure_collection", [self](qd::Storage& s) { return qd::Storage::ensure_collection(self(s)); },
           "Create collection with hybrid vectors if it doesn't exist.")
      .def("_create_payload_indices",
           [self](qd::Storage& s) { return qd::Storage::create_payload_indices(self(s)); },
           "Create payload indices for efficient filtering.")
      .def("recreate_collection_hybrid",
           [self](qd::Storage& s) { return qd::Storage::recreate_collection_hybrid(self(s)); },
           "Recreate the collection with the hybrid schema, for migration.\n\n"
           "WARNING: This deletes all existing data!")
      .def("_build_filter", &qd::Storage::build_filter, "filters"_a.none(),
           "Build Qdrant filter from a filters dict.\n\n"
           "filters: Dict of field -> value or field -> list of values")
      .def("_build_payload", &qd::Storage::build_payload, "entity"_a,
           "Build point payload including optional lock metadata.")
      .def("build_lock_update_filter", &qd::Storage::build_lock_update_filter, "lock_token"_a.none(),
           "Build a conditional update filter for lock-token based stale-write protection.\n\n"
           "Filtering in the vector store is defense-in-depth only; the graph store's fencing "
           "remains authoritative for whole-batch stale writer rejection.")
      .def("upsert_hybrid",
           [self](qd::Storage& s, nb::object entities, nb::object dense, nb::object sparse, nb::object update_filter,
                  nb::object ordering) {
             // Entities, dense vectors and sparse vectors are three separate arguments that belong
             // together by position, so the caller must keep them in the same order.
             return qd::Storage::upsert_hybrid(self(s), entities, dense, sparse, update_filter, ordering);
           },
           "entities"_a, "dense_vectors"_a, "sparse_vectors"_a, "update_filter"_a.none() = nb::none(),
           "ordering"_a.none() = nb::none(),
           "Upsert entities with both dense and sparse vectors.\n\n"
           "update_filter: Optional point filter applied on update paths\n"
           "ordering: Optional write ordering hint for clustered deployments")
      .def("upsert_entities",
           [self](qd::Storage& s, nb::object entities, nb::object embeddings) {
             return qd::Storage::upsert_entities(self(s), entities, embeddings);
           },
           "entities"_a, "embeddings"_a,
           "Upsert code entities with dense embeddings only.\n\nDEPRECATED: Use upsert_hybrid() for new code.")
      .def("hybrid_search",
           [self](qd::Storage& s, nb::object dense, nb::object sparse, nb::object top_k, nb::object filters,
                  int sparse_weight) {
             // The check runs in the call itself, before a coroutine exists, so the ValueError
             // appears at the call and not at the await. A weight of 0 or -1 raises, while 1, the
             // default, passes. As the parameter is a C++ int, None is refused even earlier with a
             // TypeError.
             if (sparse_weight < 1) throw nb::value_error("sparse_weight must be at least 1");
             return qd::Storage::hybrid_search(self(s), dense, sparse, top_k, filters, sparse_weight);
           },
           "dense_query"_a, "sparse_query"_a, "top_k"_a = 10, "filters"_a.none() = nb::none(),
           "sparse_weight"_a = 1)
      .def("search",
           [self](qd::Storage& s, nb::object query, nb::object top_k, nb::object filters) {
             // Takes one dense vector and no sparse part. The keyword is query_vector here, but
             // dense_query in hybrid_search, so keyword calls cannot be moved over unchanged.
             return qd::Storage::search(self(s), query, top_k, filters);
           },
           "query_vector"_a, "top_k"_a = 10, "filters"_a.none() = nb::none())
      .def("sparse_search",
           [self](qd::Storage& s, nb::object query, nb::object top_k, nb::object filters) {
             return qd::Storage::sparse_search(self(s), query, top_k, filters);
           },
           "sparse_query"_a, "top_k"_a = 10, "filters"_a.none() = nb::none())
      .def("delete_by_file",
           [self](qd::Storage& s, nb::object file_path, nb::object repo_name) {
             // repo_name is optional, and None is passed on as it is. Where two repositories may
             // hold the same relative path, the caller should name the one it means.
             return qd::Storage::delete_by_file(self(s), file_path, repo_name);
           },
           "file_path"_a, "repo_name"_a.none() = nb::none(), "Delete all entities from a specific file.")
      .def("delete_by_ids",
           [self](qd::Storage& s, nb::object ids) { return qd::Storage::delete_by_ids(self(s), ids); },
           "point_ids"_a.none(), "Delete specific points by ID.")
      .def("delete_by_repo",
           [self](qd::Storage& s, nb::object repo) { return qd::Storage::delete_by_repo(self(s), repo); },
           "repo_name"_a.none(), "Delete all entities from a specific repository.")
      .def("update_file_path",
           [self](qd::Storage& s, nb::object old_path, nb::object new_path, nb::object repo_name) {
             // The old path comes first and the new one second. A single call updates at most
             // 10000 points, so a result of 10000 may mean that more are left, and a caller with a
             // very large file has to call again.
             return qd::Storage::update_file_path(self(s), old_path, new_path, repo_name);
           },
           "old_path"_a, "new_path"_a, "repo_name"_a.none() = nb::none(),
           "Update file path in payloads for all entities from a file.\n\n"
           "Used for rename handling - updates path metadata without re-embedding.\n"
           "Returns: Number of points updated (at most 10000 per call).")
      .def("scroll_all_points",
           [self](qd::Storage& s, nb::object repo_name, nb::object batch_size) {
             // The Python object is passed along with the C++ one, so the scan can keep the
             // storage alive while the caller is still going through the pages. The batch size of
             // 100 is a page size and not a limit on the total.
             return s.scroll_all_points(self(s), repo_name, batch_size);
           },
           "repo_name"_a.none() = nb::none(), "batch_size"_a = 100,
           "Yield the collection's points page by page, optionally of one repository.")
      .def("count_points",
           [self](qd::Storage& s, nb::object repo_name, nb::object batch_size) {
             // The default batch is 1000, ten times that of scroll_all_points. It is a matter of
             // how the work is split up, not of how much is counted.
             return qd::Storage::count_points(self(s), repo_name, batch_size);
           },
           "repo_name"_a.none() = nb::none(), "batch_size"_a = 1000)
      .def("count_points_by_repo",
           [self](qd::Storage& s, nb::object repo_name, nb::object batch_size) {
             // Has the arguments and defaults of count_points, but gives the numbers per
             // repository.
             return qd::Storage::count_points_by_repo(self(s), repo_name, batch_size);
           },
           "repo_name"_a.none() = nb::none(), "batch_size"_a = 1000)
      .def("get_stats", [self](qd::Storage& s) { return qd::Storage::get_stats(self(s)); });
}

}  // namespace

// The order of the steps follows what each one needs: the models are defined before they are
// re-exported, and the exception types are created and handed to C++ before the client and storage
// classes are bound. An exception in any of these steps makes the import of the module fail.
NB_MODULE(qdrant, m) {
  kestrune::py::configure_leak_report();
  nb::module_ models = m.def_submodule("models", "Qdrant request and reply models.");
  qd::models::define(models);
  // An extension module is not a package, so the import system has no path on which to look for a
  // submodule. With this entry, import kestrune.storage.qdrant.models and the from form find the
  // finished module in sys.modules. The key must match the full dotted name.
  nb::module_::import_("sys").attr("modules")["kestrune.storage.qdrant.models"] = models;
  // Copies references, not classes, so PointStruct from here and from models is one and the same
  // type and isinstance checks agree. A name in the list that define did not create raises
  // AttributeError and stops the import.
  for (const char* name : kReexported) m.attr(name) = models.attr(name);

  // The two types separate a server that answered from one that did not: a 404 reply falls under
  // UnexpectedResponse, a refused connection under ResponseHandlingException. Both derive directly
  // from Exception, so catching one does not catch the other.
  nb::object unexpected = kestrune::py::new_exception_type(
      m, "UnexpectedResponse", PyExc_Exception, "The Qdrant server answered with a status outside 2xx.");
  nb::object handling = kestrune::py::new_exception_type(
      m, "ResponseHandlingException", PyExc_Exception, "No usable reply from the Qdrant server.");
  // Gives the C++ code the two Python types to raise. Both parameters are plain objects, so
  // swapping them would compile and mix up the two kinds of failure.
  qd::set_error_types(unexpected, handling);

  // The logger is a module attribute, so Python code can reach or replace it under this name.
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.storage.qdrant");
  // Starts as None. It lives on the module, and get_qdrant and reset_qdrant both receive the
  // module as their argument.
  m.attr("_qdrant_storage") = nb::none();

  bind_client(m);
  bind_storage(m);

  // The accessors find their module at call time: a captured reference
  // would be a cycle the collector cannot see.
  auto self = [] { return nb::module_::import_("kestrune.storage.qdrant"); };
  // This self is a different helper from the one in bind_storage: it returns the module, not a
  // storage object. Once the module is loaded the import is only a lookup in sys.modules, so the
  // cost per call is small.
  m.def("get_qdrant", [self]() { return qd::get_qdrant(self()); }, "Get or create the Qdrant storage instance.");
  // Uses the same lookup as get_qdrant, so both work on the same module attributes.
  m.def("reset_qdrant", [self]() { return qd::reset_qdrant(self()); },
        "Reset the Qdrant storage singleton (for testing).");
}
