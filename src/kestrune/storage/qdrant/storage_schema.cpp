// QdrantStorage: construction, connection, the hybrid collection schema and
// its detection, and the process-wide accessor.
#include <nanobind/stl/string.h>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/settings.hpp"
#include "kestrune/storage/qdrant/client.hpp"
#include "kestrune/storage/qdrant/gateway.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/storage.hpp"
#include "kestrune/core/py/truth.hpp"

namespace kestrune::qdrant {
namespace {

// create_payload_indices makes one keyword index for each of these, in this order.
const char* const kIndexedFields[] = {"file", "repo", "language", "entity_type"};

// The text of an error caught while detecting the schema or reading stats.
std::string error_text(const nb::python_error& e) { return nb::cast<std::string>(nb::str(e.value())); }

bool lists_collection(const Json& reply, const std::string& name) {
  // A reply without "collections" throws here and does not count as "not listed", so a malformed
  // listing cannot lead ensure_collection to create anything.
  for (const Json& c : reply.at("collections"))
    if (c.at("name") == name) return true;
  return false;
}

// The keyword arguments of create_collection for the hybrid collection, as
// models. settings.qdrant_quantization_enabled is read after both vector maps.
nb::dict creation_arguments(const Storage& s) {
  // These arguments describe the same collection as the JSON body in ensure_collection. A change
  // to the vectors, quantization or threshold has to be made in both, or the schema would depend
  // on the kind of client.
  nb::dict vectors;
  vectors[kDenseVectorName] = models::make(
      "VectorParams", {{"size", s.dimension_}, {"distance", models::type("Distance").attr("COSINE")}});
  nb::dict sparse;
  sparse[kSparseVectorName] =
      models::make("SparseVectorParams", {{"modifier", models::type("Modifier").attr("IDF")}});
  // With quantization off, None is still passed under its keyword, whereas the JSON body leaves
  // the key out.
  nb::object quantization = nb::none();
  if (py::truthy(py::setting("qdrant_quantization_enabled"))) {
    nb::object scalar = models::make("ScalarQuantizationConfig",
                                     {{"type", models::type("ScalarType").attr("INT8")},
                                      {"quantile", nb::float_(0.99)},
                                      {"always_ram", nb::bool_(true)}});
    quantization = models::make("ScalarQuantization", {{"scalar", scalar}});
  }
  nb::dict kwargs;
  kwargs["collection_name"] = s.collection_;
  kwargs["vectors_config"] = vectors;
  kwargs["sparse_vectors_config"] = sparse;
  kwargs["quantization_config"] = quantization;
  kwargs["optimizers_config"] = models::make("OptimizersConfigDiff", {{"indexing_threshold", nb::int_(10000)}});
  return kwargs;
}

}  // namespace

// Built on the first call and never deleted, so its destructor does not run at process exit.
py::Logger& logger() {
  static py::Logger* log = new py::Logger("kestrune.storage.qdrant");
  return *log;
}

// Reads the settings and the vector size but opens no connection; until connect() has run,
// client() throws.
Storage::Storage() {
  collection_ = py::setting("qdrant_collection");
  // Bound here, not at module load: with the local provider this loads the model.
  nb::object service = nb::module_::import_("kestrune.embeddings").attr("get_embedding_service")();
  nb::object dimension = nb::steal(PyObject_GetAttrString(service.ptr(), "dimension"));
  if (!dimension.is_valid()) {
    // Only a service without the attribute falls back to the setting. An error of another kind
    // raised while reading "dimension" is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    // The error must be cleared before the setting is read, since Python code must not be called
    // with an exception pending.
    PyErr_Clear();
    dimension = py::setting("embedding_dimension");
  }
  dimension_ = dimension;
}

nb::object Storage::client() const {
  if (client_.is_none()) throw std::runtime_error("Qdrant client not connected. Call connect() first.");
  return client_;
}

// Throws when there is no client, and also when the client is not a Client. Code that must handle
// both kinds asks native_rest and tests for null.
std::shared_ptr<RestClient> Storage::rest() const { return nb::cast<Client&>(client()).rest(); }

std::string Storage::collection() const { return nb::cast<std::string>(collection_); }

aio::Task<void> Storage::connect(nb::object self) {
  Storage& s = nb::cast<Storage&>(self);
  nb::dict kwargs;
  kwargs["url"] = py::setting("qdrant_url");
  nb::object api_key = py::setting_or("qdrant_api_key", nb::none());
  // A falsy key, such as None or an empty text, is left out of the call altogether.
  if (py::truthy(api_key)) kwargs["api_key"] = api_key;
  nb::object client = nb::steal(PyObject_Call(nb::type<Client>().ptr(), nb::tuple().ptr(), kwargs.ptr()));
  if (!client.is_valid()) throw nb::python_error();
  // ensure_collection and its helpers reach the server through this field, so it must be set
  // before they run. It stays set if they fail.
  s.client_ = client;  // before the first suspension
  co_await ensure_collection(self);
}

aio::Task<void> Storage::close(nb::object self) {
  Storage& s = nb::cast<Storage&>(self);
  if (py::truthy(s.client_)) {
    // The local reference keeps the client alive while its close() is awaited, even if client_ is
    // replaced meanwhile.
    nb::object client = s.client_;
    co_await aio::awaitable(client.attr("close")());
  }
}

aio::Task<nb::object> Storage::detect_schema(nb::object self) {
  Storage& s = nb::cast<Storage&>(self);
  // Once an answer is stored, no request is made. It changes only when ensure_collection creates
  // the collection or recreate_collection_hybrid clears it.
  if (!s.schema_type_.is_none()) co_return s.schema_type_;
  std::string error;
  try {
    std::string name = s.collection();
    Json listing = co_await list_collections(self);
    if (!lists_collection(listing, name)) {
      // Unlike a failed detection, a listing without the name is a real answer, so this "missing"
      // is remembered.
      s.schema_type_ = nb::str("missing");
      co_return s.schema_type_;
    }
    Json info = co_await get_collection(self);
    const Json& params = info.at("config").at("params");
    auto sparse = params.find("sparse_vectors");
    // Only the presence of sparse vectors is tested, not their names: an absent, null or empty
    // "sparse_vectors" gives "dense_only", and one entry is enough for "hybrid".
    bool hybrid = sparse != params.end() && !sparse->is_null() && !sparse->empty();
    s.schema_type_ = nb::str(hybrid ? "hybrid" : "dense_only");
    co_return s.schema_type_;
  } catch (nb::python_error& e) {
    if (!py::is_ordinary_error(e)) throw;
    error = error_text(e);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // A failed detection answers "missing" but is not remembered: the next
  // call asks the server again instead of treating the collection as gone.
  logger().warning("Failed to detect schema: %s", error);
  co_return nb::str("missing");
}

aio::Task<void> Storage::ensure_collection(nb::object self) {
  Storage& s = nb::cast<Storage&>(self);
  std::string name = s.collection();
  Json listing = co_await list_collections(self);
  if (lists_collection(listing, name)) {
    // Called for its effect of filling schema_type_. An existing collection is left as it is, even
    // when it turns out to be dense only.
    co_await detect_schema(self);
    co_return;
  }
  logger().debug("Creating collection '%s' with hybrid vectors", name);
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (rest) {
    Json body = {
        {"vectors", {{kDenseVectorName, {{"size", py::to_json(s.dimension_)}, {"distance", "Cosine"}}}}},
        {"sparse_vectors", {{kSparseVectorName, {{"modifier", "idf"}}}}},
    };
    if (py::truthy(py::setting("qdrant_quantization_enabled")))
      body["quantization_config"] = {{"scalar", {{"type", "int8"}, {"quantile", 0.99}, {"always_ram", true}}}};
    body["optimizers_config"] = {{"indexing_threshold", 10000}};
    co_await send(rest, {"PUT", collection_path(name), std::move(body)});
  } else {
    nb::dict kwargs = creation_arguments(s);
    co_await call_client(s.client(), "create_collection", nb::tuple(), kwargs);
  }
  co_await create_payload_indices(self);
  // Set last, so a failed creation or index does not record "hybrid". It also replaces a "missing"
  // remembered from an earlier detection.
  s.schema_type_ = nb::str("hybrid");
}

// The requests go one after another, and the first failure ends the loop with the later fields not
// indexed.
aio::Task<void> Storage::create_payload_indices(nb::object self) {
  Storage& s = nb::cast<Storage&>(self);
  for (const char* field : kIndexedFields) {
    std::shared_ptr<RestClient> rest = native_rest(s);
    if (rest) {
      Json body = {{"field_name", field}, {"field_schema", "keyword"}};
      co_await send(rest, {"PUT", collection_path(s.collection()) + "/index" + write_params(true, nb::none()),
                           std::move(body)});
      continue;
    }
    nb::dict kwargs;
    kwargs["collection_name"] = s.collection_;
    kwargs["field_name"] = nb::str(field);
    kwargs["field_schema"] = models::type("PayloadSchemaType").attr("KEYWORD");
    co_await call_client(s.client(), "create_payload_index", nb::tuple(), kwargs);
  }
}

// Deletes the collection with its points and builds an empty one; nothing is copied over, so the
// caller has to write the points again.
aio::Task<void> Storage::recreate_collection_hybrid(nb::object self) {
  Storage& s = nb::cast<Storage&>(self);
  logger().warning("Recreating collection '%s' with hybrid schema", s.collection_);
  // A failed deletion is raised: re-creating on top of the old collection
  // would only re-detect it and report success on unchanged data.
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (rest) {
    co_await send(rest, {"DELETE", collection_path(s.collection()), std::nullopt});
  } else {
    nb::tuple args = nb::make_tuple(s.collection_);
    co_await call_client(s.client(), "delete_collection", args, nb::dict());
  }
  // The remembered type describes the deleted collection. If it were kept and the creation below
  // failed, detect_schema would go on reporting it.
  s.schema_type_ = nb::none();
  co_await ensure_collection(self);
}

// Returns the one store kept on the module, making and connecting it on first use. Concurrent
// callers share a single connection attempt: one connects while the others wait on its future and
// then start the loop again.
aio::Task<nb::object> get_qdrant(nb::object module) {
  for (;;) {
    nb::object store = module.attr("_qdrant_storage");
    if (store.is_none()) {
      store = nb::type<Storage>()();
      nb::cast<Storage&>(store).accessor_unconnected_ = true;
      // Stored before it is connected, so callers arriving during the connection find this
      // instance and do not make a second one.
      module.attr("_qdrant_storage") = store;
    }
    if (!nb::isinstance<Storage>(store)) co_return store;  // put there by hand: not ours to connect
    Storage& s = nb::cast<Storage&>(store);
    if (!s.accessor_unconnected_) co_return store;
    if (!s.accessor_pending_.is_none()) {
      // Another caller is connecting this instance: wait for it, then look again.
      nb::object waiting = s.accessor_pending_;
      // The future is shared, and awaiting it directly would let one cancelled waiter cancel it
      // for the others; shield prevents that.
      co_await aio::awaitable(nb::module_::import_("asyncio").attr("shield")(waiting));
      continue;
    }
    nb::object pending = nb::module_::import_("asyncio").attr("get_running_loop")().attr("create_future")();
    // Nothing is awaited between the check of accessor_pending_ and this line, so two callers on
    // one event loop cannot both start connecting.
    s.accessor_pending_ = pending;
    std::exception_ptr failure;
    try {
      co_await aio::awaitable(store.attr("connect")());
    } catch (...) {
      // The instance stays stored; the next call connects it again.
      failure = std::current_exception();
    }
    // Cleared on failure as well, and before the waiters wake. If A fails while B and C wait, B
    // finds no pending future and the flag still set, so it connects and C waits for B.
    s.accessor_pending_ = nb::none();
    // set_result raises on a future that is already done, for example a cancelled one. Waiters get
    // None even after a failure, and the error goes to the connecting caller alone.
    if (!nb::cast<bool>(pending.attr("done")())) pending.attr("set_result")(nb::none());
    if (failure) std::rethrow_exception(failure);
    s.accessor_unconnected_ = false;
    co_return store;
  }
}

aio::Task<void> reset_qdrant(nb::object module) {
  nb::object store = module.attr("_qdrant_storage");
  // If close() raises, the line below is not reached and the module keeps the store.
  if (!store.is_none()) co_await aio::awaitable(store.attr("close")());
  module.attr("_qdrant_storage") = nb::none();
}

}  // namespace kestrune::qdrant
