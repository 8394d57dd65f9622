/*
 * Turns client calls into REST requests and the replies into Python model objects. An operation in
 * client_ops builds its path and body from Python arguments, awaits send, and converts the
 * returned Json with models::from_wire or reads it directly. send and send_python offload the call
 * to the shared RestClient and translate its C++ exceptions into the Python types registered
 * through set_error_types, so registration should come before the first request. Options given as
 * None are left out of the request, which leaves their defaults to the server.
 */
#include "kestrune/storage/qdrant/client.hpp"

#include <nanobind/stl/string.h>

#include <utility>

#include "kestrune/core/aio/offload.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/json_read.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/wire.hpp"

namespace kestrune::qdrant {
namespace {

// Null until set_error_types runs; until then errors are raised as RuntimeError.
PyObject* g_unexpected_response = nullptr;
PyObject* g_response_handling = nullptr;

// Builds the exception by calling its type with the message. If the constructor itself fails, the
// error it raised is passed on instead.
[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
  nb::object exc = nb::steal(PyObject_CallOneArg(type ? type : PyExc_RuntimeError,
                                                 nb::str(message.c_str(), message.size()).ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

[[noreturn]] void raise_unexpected(const ResponseError& e) {
  PyObject* type = g_unexpected_response ? g_unexpected_response : PyExc_RuntimeError;
  nb::object exc = nb::steal(PyObject_CallOneArg(type, nb::str(e.what()).ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  // The attributes are set on the instance before it is raised, so handlers can read the status
  // and the raw body bytes rather than parse the message.
  exc.attr("status_code") = nb::int_(e.status());
  exc.attr("reason_phrase") = nb::str(e.reason().c_str());
  exc.attr("content") = nb::bytes(e.content().data(), e.content().size());
  PyErr_SetObject(type, exc.ptr());
  throw nb::python_error();
}

// Starts the query string with "?", so `path` must not have one yet: a timeout of 30 appends
// "?timeout=30", and None leaves the path unchanged.
std::string with_timeout(std::string path, const nb::object& timeout) {
  if (timeout.is_none()) return path;
  return path + "?timeout=" + nb::cast<std::string>(nb::str(timeout));
}

// The JSON of a points selector: ids (a list, or PointIdsList) or a filter
// (Filter, or FilterSelector).
Json selector_json(const nb::object& selector) {
  // Bare ids and a bare Filter need a wrapper, so [1, 2] becomes {"points": [1, 2]}. PointIdsList
  // and FilterSelector already serialize to an object with the right member and go out as they
  // are.
  if (PyList_Check(selector.ptr()) || PyTuple_Check(selector.ptr()))
    return Json{{"points", models::to_wire(selector)}};
  if (nb::isinstance(selector, models::type("PointIdsList")) ||
      nb::isinstance(selector, models::type("FilterSelector")))
    return models::to_wire(selector);
  if (nb::isinstance(selector, models::type("Filter"))) return Json{{"filter", models::to_wire(selector)}};
  throw nb::type_error("points selector must be a list of ids, PointIdsList, Filter or FilterSelector");
}

// A member of a request body that is sent only when given (not None).
struct Optional {
  const char* key;
  // A reference, not a copy: the entry must not outlive the with_members call it is written in.
  const nb::object& value;
};

// `body` with the given ones of `members` added, in their order.
Json with_members(Json body, std::initializer_list<Optional> members) {
  // The test is for None, not for truth, so False, 0 and an empty list are sent.
  for (const Optional& m : members)
    if (!m.value.is_none()) body[m.key] = models::to_wire(m.value);
  return body;
}

}  // namespace

Client::Client(std::string url, std::optional<std::string> api_key, std::optional<double> timeout)
    : rest_(std::make_shared<RestClient>(std::move(url), std::move(api_key), timeout.value_or(60.0))) {}

// Keeps the bare pointers without taking a reference.
void set_error_types(nb::handle unexpected_response, nb::handle response_handling) {
  // Borrowed: the module holds both types for as long as its code can run.
  g_unexpected_response = unexpected_response.ptr();
  g_response_handling = response_handling.ptr();
}

aio::Task<Json> send(std::shared_ptr<RestClient> rest, RestRequest req) {
  // The job gets the request by pointer: bodies of bulk writes are large.
  auto shared = std::make_shared<RestRequest>(std::move(req));
  // The request is moved out of the shared object, so the job can run just once; a retry at this
  // level would send an emptied request.
  auto work = [rest, shared] { return rest->call(std::move(*shared)); };
  try {
    // The try block encloses the await, so the Python exceptions are built here in the coroutine
    // and not inside the job. Exceptions of other types pass through unchanged.
    co_return co_await aio::offload(work);
  } catch (const ResponseError& e) {
    raise_unexpected(e);
  } catch (const TransportError& e) {
    raise_error(g_response_handling, e.what());
  }
}

// Like send, but fetches the reply as text and parses it straight into Python objects without a
// Json tree in between. It returns the "result" member, or None if the reply is not an object or
// has no such member.
aio::Task<nb::object> send_python(std::shared_ptr<RestClient> rest, RestRequest req) {
  auto shared = std::make_shared<RestRequest>(std::move(req));
  auto work = [rest, shared] { return rest->call_text(std::move(*shared)); };
  RestReply reply;
  try {
    reply = co_await aio::offload(work);
  } catch (const ResponseError& e) {
    raise_unexpected(e);
  } catch (const TransportError& e) {
    raise_error(g_response_handling, e.what());
  }
  nb::object doc = py::read_python(reply.body, py::Numbers::kWire);
  // A reply that arrived but is not JSON is reported with the response-handling type, like a
  // transport error.
  if (!doc.is_valid()) raise_error(g_response_handling, not_json_error(reply.status).what());
  if (!PyDict_Check(doc.ptr())) co_return nb::none();
  // The lookup gives a borrowed reference owned by `doc`; nb::borrow takes one of its own so that
  // the result survives the document.
  PyObject* result = PyDict_GetItemString(doc.ptr(), "result");
  co_return result ? nb::borrow(result) : nb::none();
}

// Starts with "?", so it must be appended to a path without a query string. With wait set and a
// WriteOrdering whose type has the value "strong", the result is "?wait=true&ordering=strong".
std::string write_params(bool wait, nb::handle ordering) {
  std::string out = wait ? "?wait=true" : "?wait=false";
  if (ordering.is_none()) return out;
  nb::object kind = nb::borrow(ordering);
  // Unwraps in two steps, first the WriteOrdering model to its type, then an enum member to its
  // value. Without the second step str() could yield the qualified name of the member. A plain
  // string passes through both steps unchanged.
  if (nb::isinstance(ordering, models::type("WriteOrdering"))) kind = nb::getattr(ordering, "type");
  if (kind.is_none()) return out;
  if (nb::hasattr(kind, "value")) kind = kind.attr("value");
  return out + "&ordering=" + nb::cast<std::string>(nb::str(kind));
}

namespace client_ops {

// The operations take their arguments by value, so the coroutine frame owns them across the await,
// whatever the caller does with its own.
aio::Task<nb::object> get_collections(Rest rest) {
  Json reply = co_await send(rest, {"GET", "/collections", std::nullopt});
  co_return models::from_wire("CollectionsResponse", reply);
}

aio::Task<nb::object> get_collection(Rest rest, std::string collection_name) {
  Json reply = co_await send(rest, {"GET", collection_path(collection_name), std::nullopt});
  co_return models::from_wire("CollectionInfo", reply);
}

aio::Task<bool> create_collection(Rest rest, std::string collection_name, nb::object vectors_config,
                                  nb::object sparse_vectors_config, nb::object hnsw_config,
                                  nb::object optimizers_config, nb::object wal_config,
                                  nb::object quantization_config, nb::object on_disk_payload,
                                  nb::object timeout) {
  Json body = with_members(Json::object(), {{"vectors", vectors_config},
                                            {"sparse_vectors", sparse_vectors_config},
                                            {"hnsw_config", hnsw_config},
                                            {"optimizers_config", optimizers_config},
                                            {"wal_config", wal_config},
                                            {"quantization_config", quantization_config},
                                            {"on_disk_payload", on_disk_payload}});
  Json reply = co_await send(rest, {"PUT", with_timeout(collection_path(collection_name), timeout), body});
  // True just for a JSON true in the reply; any other successful reply gives false, not an error.
  co_return reply.is_boolean() && reply.get<bool>();
}

aio::Task<bool> delete_collection(Rest rest, std::string collection_name, nb::object timeout) {
  Json reply = co_await send(rest, {"DELETE", with_timeout(collection_path(collection_name), timeout),
                                    std::nullopt});
  co_return reply.is_boolean() && reply.get<bool>();
}

aio::Task<nb::object> create_payload_index(Rest rest, std::string collection_name, std::string field_name,
                                           nb::object field_schema, bool wait, nb::object ordering) {
  // field_name is a required member and goes in directly, while field_schema is added only when
  // given.
  Json body = with_members({{"field_name", field_name}}, {{"field_schema", field_schema}});
  std::string path = collection_path(collection_name) + "/index" + write_params(wait, ordering);
  Json reply = co_await send(rest, {"PUT", std::move(path), std::move(body)});
  co_return models::from_wire("UpdateResult", reply);
}

aio::Task<nb::object> upsert(Rest rest, std::string collection_name, nb::object points, bool wait,
                             nb::object ordering, nb::object update_filter) {
  // The body is assembled as text by write_json because batches of points can be large, and a Json
  // tree would hold them a second time. The braces and commas added here must keep it valid:
  // {"points":[...],"update_filter":{...}}. It is finished before the request is handed over, so
  // the job needs no Python object.
  std::string body = "{\"points\":";
  write_json(body, points);
  if (!update_filter.is_none()) {
    body += ",\"update_filter\":";
    write_json(body, update_filter);
  }
  body += '}';
  std::string path = collection_path(collection_name) + "/points" + write_params(wait, ordering);
  RestRequest request("PUT", std::move(path), JsonText(std::move(body)));
  Json reply = co_await send(rest, std::move(request));
  co_return models::from_wire("UpdateResult", reply);
}

aio::Task<nb::object> delete_points(Rest rest, std::string collection_name, nb::object points_selector,
                                    bool wait, nb::object ordering) {
  // An unsupported selector raises TypeError here, before a request is sent, so a wrong argument
  // cannot lead to a deletion.
  Json body = selector_json(points_selector);
  std::string path = collection_path(collection_name) + "/points/delete" + write_params(wait, ordering);
  Json reply = co_await send(rest, {"POST", std::move(path), std::move(body)});
  co_return models::from_wire("UpdateResult", reply);
}

aio::Task<nb::object> set_payload(Rest rest, std::string collection_name, nb::object payload,
                                  nb::object points, nb::object key, bool wait, nb::object ordering) {
  Json body = {{"payload", models::to_wire(payload)}};
  Json selector = selector_json(points);
  // The selector's members are lifted to the top level beside "payload". For payload {"a": 1},
  // points [1, 2] and key "meta" the body holds "payload": {"a": 1}, "points": [1, 2] and "key":
  // "meta".
  for (auto it = selector.begin(); it != selector.end(); ++it) body[it.key()] = std::move(it.value());
  body = with_members(std::move(body), {{"key", key}});
  std::string path = collection_path(collection_name) + "/points/payload" + write_params(wait, ordering);
  Json reply = co_await send(rest, {"POST", std::move(path), std::move(body)});
  co_return models::from_wire("UpdateResult", reply);
}

aio::Task<nb::object> scroll(Rest rest, std::string collection_name, nb::object scroll_filter,
                             nb::object limit, nb::object offset, nb::object with_payload,
                             nb::object with_vectors) {
  // The argument with_vectors is sent as "with_vector", singular, here and in query_points.
  Json body = with_members(Json::object(), {{"filter", scroll_filter},
                                            {"limit", limit},
                                            {"offset", offset},
                                            {"with_payload", with_payload},
                                            {"with_vector", with_vectors}});
  Json reply = co_await send(rest, {"POST", collection_path(collection_name) + "/points/scroll", body});
  // Returns a pair of records and next offset. A reply without "points" gives an empty list.
  nb::list records;
  if (reply.is_object() && reply.contains("points"))
    for (const Json& p : reply["points"]) records.append(models::from_wire("Record", p));
  // The offset is converted generically, keeping the JSON type the server sent. Callers page by
  // passing it back as `offset` and must stop at None: None is left out of the request, so the
  // scroll would begin again at the first page.
  nb::object next = nb::none();
  if (reply.is_object() && reply.contains("next_page_offset")) next = py::from_json(reply["next_page_offset"]);
  co_return nb::make_tuple(records, next);
}

aio::Task<nb::object> count(Rest rest, std::string collection_name, nb::object count_filter, bool exact) {
  // exact is sent even when False, so the server's own default does not come into play.
  Json body = with_members({{"exact", exact}}, {{"filter", count_filter}});
  Json reply = co_await send(rest, {"POST", collection_path(collection_name) + "/points/count", body});
  co_return models::from_wire("CountResult", reply);
}

aio::Task<nb::object> query_points(Rest rest, std::string collection_name, nb::object query,
                                   nb::object using_, nb::object prefetch, nb::object query_filter,
                                   nb::object limit, nb::object offset, nb::object with_payload,
                                   nb::object with_vectors, nb::object score_threshold) {
  Json body = Json::object();
  if (!prefetch.is_none()) {
    Json p = models::to_wire(prefetch);
    // "prefetch" goes out as an array: a single object is wrapped into an array of one, and a list
    // stays as it is.
    body["prefetch"] = p.is_array() ? std::move(p) : Json::array({std::move(p)});
  }
  body = with_members(std::move(body), {{"query", query},
                                        {"using", using_},
                                        {"filter", query_filter},
                                        {"score_threshold", score_threshold},
                                        {"limit", limit},
                                        {"offset", offset},
                                        {"with_payload", with_payload},
                                        {"with_vector", with_vectors}});
  Json reply = co_await send(rest, {"POST", collection_path(collection_name) + "/points/query", body});
  co_return models::from_wire("QueryResponse", reply);
}

aio::Task<void> close(Rest rest) {
  // Runs directly in the coroutine without being offloaded. The client is shared, so this affects
  // all other holders of the same RestClient.
  rest->close();
  co_return;
}

}  // namespace client_ops

}  // namespace kestrune::qdrant
