/*
 * Turns database, collection and graph operations into HTTP requests to the ArangoDB REST API. A
 * Database adds its name prefix and credentials and passes the request to the shared transport;
 * Collection and Graph build paths and go through that Database. Existence tests and document
 * reads use send() and judge the status themselves, while the other operations use call() and go
 * straight to the body. AQL queries come in two parallel forms, one yielding Json rows and one
 * Python lists, and both follow the server's cursor until no page is left.
 */
#include "kestrune/storage/arango/driver/database.hpp"

#include "kestrune/core/net/http.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/driver/errors.hpp"

namespace kestrune::arango::driver {

namespace {

std::string body_text(const Json* body) { return body ? py::dumps_wire(*body) : std::string(); }



}  // namespace

// The prefix is built from name_ because the name parameter has been moved from by then. Members
// initialize in declaration order, so the class has to declare name_ ahead of prefix_.
Database::Database(std::shared_ptr<Transport> transport, std::string name, Credentials auth)
    : transport_(std::move(transport)),
      name_(std::move(name)),
      prefix_("/_db/" + net::url_encode(name_)),
      auth_(std::move(auth)) {}

Reply Database::call(const char* method, const std::string& api, const Json* body) {
  std::string text = body_text(body);
  return transport_->call(method, prefix_ + api, text, auth_);
}

// For callers that treat some error statuses as an answer, such as 404 for "not there"; they must
// check the status and pass the rest to fail().
Reply Database::send(const char* method, const std::string& api, const Json* body) {
  std::string text = body_text(body);
  return transport_->send(method, prefix_ + api, text, auth_);
}

void Database::fail(const Reply& reply) const { throw_server_error(reply, auth_); }

// Asks the _system database whatever database this handle names, so the credentials have to be
// accepted there as well.
bool Database::has_database(const std::string& name) {
  std::string empty;
  Reply r = transport_->call("GET", "/_db/_system/_api/database", empty, auth_);
  const Json& list = r.body.is_object() ? r.body.value("result", Json::array()) : Json::array();
  for (const auto& n : list)
    if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
  return false;
}

void Database::create_database(const std::string& name) {
  Json body = {{"name", name}};
  std::string text = py::dumps_wire(body);
  transport_->call("POST", "/_db/_system/_api/database", text, auth_);
}

bool Database::has_collection(const std::string& name) {
  Reply r = send("GET", "/_api/collection/" + net::url_encode(name));
  if (r.status == 404) return false;
  // Only 404 means absent. Other errors raise, so a refused login is not mistaken for a missing
  // collection.
  if (r.status >= 400) fail(r);
  return true;
}

Json Database::create_collection(const std::string& name, bool edge) {
  Json body = {{"name", name}, {"type", edge ? 3 : 2}};
  return call("POST", "/_api/collection", &body).body;
}

Collection Database::collection(const std::string& name) const {
  // Needs a Database owned by a shared_ptr, as Client::db creates it; on any other,
  // shared_from_this throws. The const cast is there because the collection's requests use
  // non-const methods.
  return Collection(std::const_pointer_cast<Database>(shared_from_this()), name);
}

bool Database::has_graph(const std::string& name) {
  Reply r = send("GET", "/_api/gharial/" + net::url_encode(name));
  if (r.status == 404) return false;
  if (r.status >= 400) fail(r);
  return true;
}

Json Database::create_graph(const std::string& name, const Json& edge_definitions) {
  Json defs = Json::array();
  // Callers use the long field names and the server the short ones, so each definition is
  // translated first.
  for (const auto& d : edge_definitions) defs.push_back(edge_definition_to_server(d));
  Json body = {{"name", name}, {"edgeDefinitions", std::move(defs)}};
  return call("POST", "/_api/gharial", &body).body;
}

Graph Database::graph(const std::string& name) const {
  return Graph(std::const_pointer_cast<Database>(shared_from_this()), name);
}

namespace {

// {"query": ..., "bindVars": ...} written around the bind values' own text:
// a batch statement's documents are not copied into a request object.
std::string cursor_request(const std::string& query, const Json& bind_vars, size_t batch_size = 0) {
  // Dumping the query as a JSON string escapes its quotes and newlines. Null bind values and a
  // batch size of 0 are left out: "RETURN 1" alone becomes {"query":"RETURN 1"}.
  std::string text = "{\"query\":" + py::dumps_wire(Json(query));
  if (!bind_vars.is_null()) text += ",\"bindVars\":" + py::dumps_wire(bind_vars);
  if (batch_size > 0) text += ",\"batchSize\":" + std::to_string(batch_size);
  text += '}';
  return text;
}

}  // namespace

Json Database::aql(const std::string& query, const Json& bind_vars, size_t batch_size) {
  std::string text = cursor_request(query, bind_vars, batch_size);
  return aql_request(text);
}

Json Database::aql_request(std::string& request_json) {
  Reply r = transport_->call("POST", prefix_ + "/_api/cursor", request_json, auth_);
  Json rows = Json::array();
  for (;;) {
    if (!r.body.is_object()) break;
    auto result = r.body.find("result");
    if (result != r.body.end() && result->is_array()) {
      // The first page with rows is taken over whole, and later ones are appended row by row. Only
      // "result" is moved out, so "hasMore" and "id" can still be read from the same body below.
      if (rows.empty()) {
        rows = std::move(*result);
      } else {
        for (auto& row : *result) rows.push_back(std::move(row));
      }
    }
    auto more = r.body.find("hasMore");
    // Anything but a literal true ends the loop, a missing field included.
    if (more == r.body.end() || !more->is_boolean() || !more->get<bool>()) break;
    auto id = r.body.find("id");
    if (id == r.body.end()) break;
    // An id that is not a string is written as its JSON text, so a numeric 42 becomes "42" in the
    // path.
    std::string cursor = id->is_string() ? id->get<std::string>() : id->dump();
    r = call("POST", "/_api/cursor/" + net::url_encode(cursor));
  }
  return rows;
}

nanobind::list Database::aql_python(const std::string& query, const Json& bind_vars) {
  std::string text = cursor_request(query, bind_vars);
  return aql_request_python(text);
}

nanobind::list Database::aql_request_python(std::string& request_json) {
  namespace nb = nanobind;
  nb::object reply = transport_->call_python("POST", prefix_ + "/_api/cursor", request_json, auth_);
  nb::list rows;
  bool first = true;
  std::string empty;
  for (;;) {
    if (!PyDict_Check(reply.ptr())) break;
    // PyDict_GetItemString lends its reference: result and id stay valid only while reply holds
    // this page. The cursor text is therefore copied out before reply is replaced.
    PyObject* result = PyDict_GetItemString(reply.ptr(), "result");
    if (result && PyList_Check(result)) {
      if (first) {
        // Takes the first page's list itself, not a copy; later pages extend that same list, and
        // it outlives the reply it came from.
        rows = nb::borrow<nb::list>(result);
      } else if (PyList_SetSlice(rows.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, result) != 0) {
        throw nb::python_error();
      }
      first = false;
    }
    if (PyDict_GetItemString(reply.ptr(), "hasMore") != Py_True) break;
    PyObject* id = PyDict_GetItemString(reply.ptr(), "id");
    if (!id) break;
    std::string cursor;
    if (PyUnicode_Check(id)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(id, &size);
      if (!data) throw nb::python_error();
      cursor.assign(data, static_cast<size_t>(size));
    } else {
      cursor = py::dumps_wire(py::to_json(id));
    }
    reply = transport_->call_python("POST", prefix_ + "/_api/cursor/" + net::url_encode(cursor), empty, auth_);
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Collection

std::string Collection::document_path(const std::string& key) const {
  return "/_api/document/" + net::url_encode(name_) + "/" + encode_key(key);
}

bool Collection::has(const std::string& key) {
  Reply r = db_->send("HEAD", document_path(key));
  if (r.status == 404) return false;
  if (r.status >= 400) {
    // A HEAD reply has no body: ask again to raise the server's own error.
    Reply detail = db_->send("GET", document_path(key));
    // If the second request succeeds, for instance because the error was transient, the original
    // HEAD reply is reported instead.
    db_->fail(detail.status >= 400 ? detail : r);
  }
  return true;
}

std::optional<Json> Collection::get(const std::string& key) {
  Reply r = db_->send("GET", document_path(key));
  // Only this error number counts as "no such document". A 404 for another reason, such as a
  // missing collection, falls through and raises.
  if (r.status == 404 && r.body.is_object() && r.body.value("errorNum", 0) == 1202)
    return std::nullopt;
  if (r.status >= 400) db_->fail(r);
  return std::move(r.body);
}

Json Collection::insert(const Json& doc) {
  return db_->call("POST", "/_api/document/" + net::url_encode(name_), &doc).body;
}

// "_key" wins over "_id". For collection "files", the id "files/a" gives "a", while "files2/a" is
// refused, so a document of another collection cannot be written here by its id.
std::string Collection::key_of(const Json& doc) const {
  if (!doc.is_object()) throw std::invalid_argument("document must be a map");
  auto k = doc.find("_key");
  if (k != doc.end() && k->is_string()) return k->get<std::string>();
  auto id = doc.find("_id");
  if (id != doc.end() && id->is_string()) {
    const std::string& s = id->get_ref<const std::string&>();
    size_t slash = s.find('/');
    if (slash != std::string::npos && s.compare(0, slash, name_) == 0 && slash == name_.size())
      return s.substr(slash + 1);
  }
  throw std::invalid_argument("document must carry '_key' or an '_id' of collection " + name_);
}

Json Collection::write(const char* method, const Json& doc) {
  std::string path = document_path(key_of(doc));
  // A revision in the document is a precondition, as the server applies it
  // when told not to ignore revisions.
  auto rev = doc.find("_rev");
  // An empty or non-string "_rev" adds no precondition, and the write goes ahead whatever revision
  // is stored.
  if (rev != doc.end() && rev->is_string() && !rev->get_ref<const std::string&>().empty())
    path += "?ignoreRevs=false";
  return db_->call(method, path, &doc).body;
}

Json Collection::update(const Json& doc) { return write("PATCH", doc); }

Json Collection::replace(const Json& doc) { return write("PUT", doc); }

void Collection::remove(const std::string& key) { db_->call("DELETE", document_path(key)); }

int64_t Collection::count() {
  Reply r = db_->call("GET", "/_api/collection/" + net::url_encode(name_) + "/count");
  if (r.body.is_object()) {
    auto c = r.body.find("count");
    if (c != r.body.end() && c->is_number_integer()) return c->get<int64_t>();
  }
  // Throws instead of returning 0, which a caller could not tell from an empty collection.
  throw ConnectionError("collection count reply carries no count", false);
}

void Collection::truncate() {
  db_->call("PUT", "/_api/collection/" + net::url_encode(name_) + "/truncate");
}

Json Collection::add_index(const Json& description) {
  return db_->call("POST", "/_api/index?collection=" + net::url_encode(name_), &description).body;
}

// ---------------------------------------------------------------------------
// Graph

Json edge_definition_to_server(const Json& def) {
  if (!def.is_object()) throw std::invalid_argument("edge definition must be a map");
  return Json{{"collection", def.value("edge_collection", Json())},
              {"from", def.value("from_vertex_collections", Json::array())},
              {"to", def.value("to_vertex_collections", Json::array())}};
}

namespace {

Json server_definition(const EdgeDefinition& d) {
  return Json{{"collection", d.edge_collection},
              {"from", d.from_vertex_collections},
              {"to", d.to_vertex_collections}};
}

}  // namespace

// A reply without a "graph" object gives an empty map, so edge_definitions() then finds nothing
// and returns an empty list.
Json Graph::read() {
  Reply r = db_->call("GET", "/_api/gharial/" + net::url_encode(name_));
  if (r.body.is_object()) {
    auto g = r.body.find("graph");
    if (g != r.body.end() && g->is_object()) return *g;
  }
  return Json::object();
}

Json Graph::edge_definitions() {
  Json graph = read();
  Json out = Json::array();
  auto defs = graph.find("edgeDefinitions");
  if (defs == graph.end() || !defs->is_array()) return out;
  for (const auto& d : *defs) {
    if (!d.is_object()) continue;
    // Reverses edge_definition_to_server, so the result can be passed to create_graph as it is.
    out.push_back(Json{{"edge_collection", d.value("collection", Json())},
                       {"from_vertex_collections", d.value("from", Json::array())},
                       {"to_vertex_collections", d.value("to", Json::array())}});
  }
  return out;
}

// Fetches the graph anew on every call, so the answer reflects changes made through other handles.
bool Graph::has_edge_definition(const std::string& edge_collection) {
  for (const auto& d : edge_definitions())
    if (d["edge_collection"] == edge_collection) return true;
  return false;
}

void Graph::create_edge_definition(const EdgeDefinition& def) {
  Json body = server_definition(def);
  db_->call("POST", "/_api/gharial/" + net::url_encode(name_) + "/edge", &body);
}

// The path and the body take the collection name from the same def, so this changes the vertex
// collections of an existing definition and cannot rename it.
void Graph::replace_edge_definition(const EdgeDefinition& def) {
  Json body = server_definition(def);
  db_->call("PUT",
            "/_api/gharial/" + net::url_encode(name_) + "/edge/" +
                net::url_encode(def.edge_collection),
            &body);
}

}  // namespace kestrune::arango::driver
