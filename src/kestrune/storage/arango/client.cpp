// Connection life cycle of ArangoClient.
#include "kestrune/storage/arango/client.hpp"

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango {

// Opens the connection from the module's Python settings and gives the other store code its
// database handle, plus small helpers that shape documents for batch writes. connect() must run
// first: db() throws until it has set the handle, and both query methods go through db().
py::Logger& logger() {
  static py::Logger log("kestrune.storage.arango");
  return log;
}

namespace {

nb::object module_settings() {
  return nb::module_::import_("kestrune.storage.arango").attr("settings");
}

}  // namespace

nb::object setting(const char* name) { return module_settings().attr(name); }

// The fallback covers a missing attribute only. An attribute that is set to None comes back as
// None, which is why timeout_setting tests for it separately.
nb::object setting_or(const char* name, nb::handle fallback) {
  nb::object s = module_settings();
  if (PyObject_HasAttrString(s.ptr(), name)) return s.attr(name);
  return nb::borrow(fallback);
}

namespace {

// The setting may be one string, which is split into hosts, or an iterable with one host per
// element.
std::vector<std::string> hosts_setting() {
  nb::object hosts = setting("arango_url");
  if (nb::isinstance<nb::str>(hosts)) return driver::split_hosts(text(hosts));
  std::vector<std::string> out;
  for (nb::handle h : hosts) out.push_back(text(h));
  return out;
}

double timeout_setting() {
  nb::object t = setting_or("arango_timeout", nb::none());
  if (!t.is_valid() || t.is_none()) return 60.0;
  return nb::cast<double>(t);
}

std::shared_ptr<driver::Database> open_db(const driver::Client& client, const std::string& name) {
  return client.db(name, text_or_blank(setting("arango_user")),
                   text_or_blank(setting("arango_password")));
}

}  // namespace

void ArangoClient::connect() {
  // Stored at once: a failure below leaves the new client in place.
  client_ = std::make_shared<driver::Client>(hosts_setting(), timeout_setting());
  // ArangoDB lists and creates databases from _system, so the target is created there before it is
  // opened. db_ is set ahead of the ensure calls so that db() already works within them.
  std::shared_ptr<driver::Database> system = open_db(*client_, "_system");
  if (!system->has_database(text(setting("arango_db"))))
    system->create_database(text(setting("arango_db")));
  db_ = open_db(*client_, text(setting("arango_db")));
  ensure_collections();
  ensure_graph();
}

// Neither pointer is reset, so db() still returns its handle after closing; a later connect()
// replaces both.
void ArangoClient::close() {
  if (client_) client_->close();
}

std::shared_ptr<driver::Database> ArangoClient::db() const {
  if (!db_) throw std::runtime_error("ArangoDB not connected. Call connect() first.");
  return db_;
}

Json ArangoClient::aql(const std::string& query, const Json& bind_vars, size_t batch_size) const {
  return db()->aql(query, bind_vars, batch_size);
}

nb::list ArangoClient::aql_python(const std::string& query, const Json& bind_vars) const {
  return db()->aql_python(query, bind_vars);
}

nb::list only_dicts(nb::list rows) {
  nb::list out;
  for (nb::handle row : rows)
    if (PyDict_Check(row.ptr())) out.append(row);
  return out;
}

Json nullable_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

std::string endpoint_kind(const std::string& vertex_id) {
  // "files/ab" gives "files". Without a slash, find returns npos and the whole string is taken as
  // the collection.
  std::string collection = vertex_id.substr(0, vertex_id.find('/'));
  if (collection == "code_entities") return "code_entity";
  if (collection == "files") return "file";
  if (collection == "symbol_nodes") return "symbol";
  return "custom";
}

Json one_per_key(Json docs, bool keep_first) {
  // The views point into the strings of docs, so docs must not change while pick is being filled.
  // Each document needs a string "_key", or the access throws. For keys a, b, a the kept indexes
  // are 0 and 1 with keep_first, otherwise 1 and 2, giving the order b, a.
  std::unordered_map<std::string_view, size_t> pick;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto [it, fresh] = pick.emplace(docs[i].at("_key").get_ref<const std::string&>(), i);
    if (!fresh && !keep_first) it->second = i;
  }
  if (pick.size() == docs.size()) return docs;
  std::vector<bool> keep(docs.size());
  for (const auto& [key, i] : pick) keep[i] = true;
  Json kept = Json::array();
  for (size_t i = 0; i < docs.size(); ++i)
    if (keep[i]) kept.push_back(std::move(docs[i]));
  return kept;
}

Json file_node_doc(const std::string& key, const std::string& path, const std::string& repo) {
  Json doc = {{"_key", key}, {"path", path}};
  // Without a repository the attribute is left out, and AQL then reads it as null, which the
  // orphan sweep in clearing tests for.
  if (!repo.empty()) doc["repo"] = repo;
  return doc;
}

Json batch_bind(const char* name, Json docs, bool keep_first) {
  Json bind = Json::object();
  bind[name] = one_per_key(std::move(docs), keep_first);
  return bind;
}

}  // namespace kestrune::arango
