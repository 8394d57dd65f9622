/*
 * The three store requests ask native_rest for a transport. With one, they build the REST call
 * themselves and await send; with null, they pack the same request as Python arguments for
 * call_client, which turns the reply back into JSON. Both forms must be kept in step when a
 * request changes. The coroutines take the store as an owned object, which keeps the Storage
 * reference inside them valid for as long as they run.
 */
#include "kestrune/storage/qdrant/gateway.hpp"

#include <string_view>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/qdrant/client.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/storage.hpp"

namespace kestrune::qdrant {
namespace {

// Containers go to the model converter because they may hold models at any depth.
Json wire(nb::handle value) {
  if (models::is_model(value) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
      PyDict_Check(value.ptr()))
    return models::to_wire(value);
  return py::to_json(value);
}

// Compares the type itself, not isinstance: a subclass may override a method, and going round it
// would skip that override.
bool exactly_native(nb::handle client) {
  return reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())) == nb::type<Client>().ptr();
}

}  // namespace

bool direct_path(const Storage& store) { return store.client_.is_none() || exactly_native(store.client_); }

std::shared_ptr<RestClient> native_rest(const Storage& store) {
  nb::object client = store.client();
  if (!exactly_native(client)) return nullptr;
  return nb::cast<Client&>(client).rest();
}

// The method is looked up on the object itself, so an override is what runs. `method` is compared
// after the await, so its text must outlive the coroutine; the callers here pass string literals.
aio::Task<Json> call_client(nb::object client, const char* method, nb::tuple args, nb::dict kwargs) {
  nb::object bound = client.attr(method);
  nb::object pending = nb::steal(PyObject_Call(bound.ptr(), args.ptr(), kwargs.ptr()));
  if (!pending.is_valid()) throw nb::python_error();
  nb::object reply = co_await aio::awaitable(pending);
  if (std::string_view(method) == "scroll") {
    // The client's (records, next page offset).
    nb::object records = reply[0];
    nb::object offset = reply[1];
    // ([Record(id=7)], 12) becomes {"points": [{"id": 7}], "next_page_offset": 12}; a None offset
    // leaves that key out.
    Json page = {{"points", records.is_none() ? Json::array() : wire(records)}};
    if (!offset.is_none()) page["next_page_offset"] = wire(offset);
    co_return page;
  }
  co_return wire(reply);
}

aio::Task<Json> list_collections(nb::object store) {
  Storage& s = nb::cast<Storage&>(store);
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (rest) co_return co_await send(rest, {"GET", "/collections", std::nullopt});
  co_return co_await call_client(s.client(), "get_collections", nb::tuple(), nb::dict());
}

aio::Task<Json> get_collection(nb::object store) {
  Storage& s = nb::cast<Storage&>(store);
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (rest) co_return co_await send(rest, {"GET", collection_path(s.collection()), std::nullopt});
  nb::tuple args = nb::make_tuple(s.collection_);
  co_return co_await call_client(s.client(), "get_collection", args, nb::dict());
}

aio::Task<Json> scroll(nb::object store, nb::object filter, nb::object limit, nb::object offset,
                       bool with_offset, nb::object with_payload, bool with_vectors) {
  Storage& s = nb::cast<Storage&>(store);
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (rest) {
    Json body = Json::object();
    if (!filter.is_none()) body["filter"] = models::to_wire(filter);
    body["limit"] = py::to_json(limit);
    if (!offset.is_none()) body["offset"] = py::to_json(offset);
    body["with_payload"] = models::to_wire(with_payload);
    body["with_vector"] = with_vectors;
    std::string path = collection_path(s.collection()) + "/points/scroll";
    co_return co_await send(rest, {"POST", std::move(path), std::move(body)});
  }
  nb::dict kwargs;
  kwargs["collection_name"] = s.collection_;
  kwargs["scroll_filter"] = filter;
  kwargs["limit"] = limit;
  // Tests the flag, not the value: a None offset is still passed when the flag is set.
  if (with_offset) kwargs["offset"] = offset;
  kwargs["with_payload"] = with_payload;
  kwargs["with_vectors"] = nb::bool_(with_vectors);
  co_return co_await call_client(s.client(), "scroll", nb::tuple(), kwargs);
}

// No conditions give a Filter whose `must` is an empty list, not None, so the key still appears on
// the wire.
nb::object must_match(const Conditions& conditions) {
  nb::list must;
  for (const auto& [key, value] : conditions) {
    nb::object match = models::make("MatchValue", {{"value", value}});
    nb::str name(key);
    must.append(models::make("FieldCondition", {{"key", name}, {"match", match}}));
  }
  return models::make("Filter", {{"must", must}});
}

}  // namespace kestrune::qdrant
