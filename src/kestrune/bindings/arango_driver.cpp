// The ArangoDB driver's handles as Python classes: ArangoDBClient,
// StandardDatabase, StandardCollection, Graph and AQL.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/driver/client.hpp"
#include "kestrune/storage/arango/driver/database.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace nb = nanobind;
namespace py = kestrune::py;
namespace ka = kestrune::arango;
namespace drv = kestrune::arango::driver;
using nb::arg;

namespace {

// A document argument of the driver's collection operations: a key, or a
// map carrying `_key` (or `_id`).
std::string key_arg(nb::handle doc, const std::string& collection) {
  // A string is taken as the key unchanged; a collection prefix is stripped only from `_id` below.
  if (nb::isinstance<nb::str>(doc)) return nb::cast<std::string>(doc);
  if (nb::isinstance<nb::dict>(doc)) {
    nb::dict d = nb::borrow<nb::dict>(doc);
    // `_key` wins when a map carries both fields, and `_id` is then not looked at.
    if (d.contains("_key")) return ka::text(d["_key"]);
    if (d.contains("_id")) {
      std::string id = ka::text(d["_id"]);
      // The prefix test includes the slash, so for collection "files" the id "files/abc" gives
      // "abc", while "files2/abc" does not match and falls through to the error.
      if (id.rfind(collection + "/", 0) == 0) return id.substr(collection.size() + 1);
    }
  }
  // Reached by values that are neither string nor map, by maps with neither field, and by an `_id`
  // that belongs to another collection.
  throw nb::type_error("document must be a key or a map with '_key'");
}

// Copies any Python iterable of strings. An item that is not a str makes the cast throw, so no
// partial list gets out.
std::vector<std::string> names(nb::handle list) {
  std::vector<std::string> out;
  for (nb::handle h : list) out.push_back(nb::cast<std::string>(h));
  return out;
}

// Shares ownership of the database, so an AQL object kept in Python still works after the database
// handle it came from is gone.
struct AqlHandle {
  std::shared_ptr<drv::Database> db;
};

}  // namespace

// Registers the driver's types on the module. Where a C++ call gives nothing useful back, the
// lambda returns True or a fresh handle, so Python learns of a failure through an exception and
// never through a False result.
void bind_arango_driver(nb::module_& m) {
  nb::class_<drv::Client>(m, "ArangoDBClient", "ArangoDB driver client over HTTP.")
      .def("__init__",
           [](drv::Client* self, nb::handle hosts, double request_timeout) {
             // A single string must be recognised first: iterating over it as a list would yield
             // one host per character.
             std::vector<std::string> list =
                 nb::isinstance<nb::str>(hosts) ? drv::split_hosts(nb::cast<std::string>(hosts))
                                                : names(hosts);
             // nanobind hands __init__ raw storage, so the object is built in place. The host list
             // is complete by then, and a bad item throws before construction starts.
             new (self) drv::Client(std::move(list), request_timeout);
           },
           arg("hosts") = "http://127.0.0.1:8529", arg("request_timeout") = 60.0)
      .def_prop_ro("hosts", &drv::Client::hosts)
      .def("db", &drv::Client::db, arg("name") = "_system", arg("username") = "root",
           arg("password") = "")
      .def("close", &drv::Client::close);

  nb::class_<drv::Database>(m, "StandardDatabase", "Handle of one ArangoDB database.")
      .def_prop_ro("name", &drv::Database::name)
      .def("has_database", &drv::Database::has_database, arg("name"))
      .def("create_database",
           [](drv::Database& d, const std::string& name) {
             d.create_database(name);
             return true;
           },
           arg("name"))
      .def("has_collection", &drv::Database::has_collection, arg("name"))
      .def("create_collection",
           [](drv::Database& d, const std::string& name, bool edge) {
             // Two steps: create the collection, then open a handle to it by name. If creation
             // throws, no handle is returned.
             d.create_collection(name, edge);
             return d.collection(name);
           },
           arg("name"), arg("edge") = false)
      .def("collection", &drv::Database::collection, arg("name"))
      .def("has_graph", &drv::Database::has_graph, arg("name"))
      .def("create_graph",
           [](drv::Database& d, const std::string& name, nb::handle defs) {
             // None becomes an empty array, so a graph can be created without edge definitions and
             // given them later through create_edge_definition.
             d.create_graph(name, defs.is_none() ? drv::Json::array() : py::to_json(defs));
             return d.graph(name);
           },
           arg("name"), arg("edge_definitions").none() = nb::none())
      .def("graph", &drv::Database::graph, arg("name"))
      .def_prop_ro("aql", [](std::shared_ptr<drv::Database> d) { return AqlHandle{std::move(d)}; });

  nb::class_<AqlHandle>(m, "AQL", "AQL execution in one database.")
      .def("execute",
           [](AqlHandle& a, const std::string& query, nb::handle bind_vars) {
             // Missing bind variables are passed as a default-constructed Json, not as an empty
             // object; an empty dict from Python is converted like any other value.
             return a.db->aql_python(query, bind_vars.is_none() ? drv::Json() : py::to_json(bind_vars));
           },
           arg("query"), arg("bind_vars").none() = nb::none(),
           "Runs one statement and returns every row of its cursor as a list.");

  // has, get and delete reduce their argument to a key through key_arg. insert, update and replace
  // convert the whole document to JSON instead, so a bare key string is not turned into a lookup
  // there.
  nb::class_<drv::Collection>(m, "StandardCollection", "Handle of one collection.")
      .def_prop_ro("name", &drv::Collection::name)
      .def("has", [](drv::Collection& c, nb::handle doc) { return c.has(key_arg(doc, c.name())); },
           arg("document"))
      .def("get",
           [](drv::Collection& c, nb::handle doc) -> nb::object {
             // An empty result becomes None, so a document that is not found can be told apart
             // without catching an exception.
             auto found = c.get(key_arg(doc, c.name()));
             return found ? py::from_json(*found) : nb::none();
           },
           arg("document"))
      .def("insert", [](drv::Collection& c, nb::handle doc) { return py::from_json(c.insert(py::to_json(doc))); },
           arg("document"))
      .def("update", [](drv::Collection& c, nb::handle doc) { return py::from_json(c.update(py::to_json(doc))); },
           arg("document"))
      .def("replace", [](drv::Collection& c, nb::handle doc) { return py::from_json(c.replace(py::to_json(doc))); },
           arg("document"))
      .def("delete",
           [](drv::Collection& c, nb::handle doc) {
             c.remove(key_arg(doc, c.name()));
             return true;
           },
           arg("document"))
      .def("count", &drv::Collection::count)
      .def("truncate",
           [](drv::Collection& c) {
             c.truncate();
             return true;
           })
      .def("add_index", [](drv::Collection& c, nb::handle index) { return py::from_json(c.add_index(py::to_json(index))); },
           arg("data"));

  nb::class_<drv::Graph>(m, "Graph", "Handle of one named graph.")
      .def_prop_ro("name", &drv::Graph::name)
      .def("edge_definitions", [](drv::Graph& g) { return py::from_json(g.edge_definitions()); })
      .def("has_edge_definition", &drv::Graph::has_edge_definition, arg("name"))
      .def("create_edge_definition",
           [](drv::Graph& g, const std::string& edge, nb::handle from, nb::handle to) {
             // The braces fill the definition by position: edge collection, from collections, to
             // collections. The last two have the same type, so the compiler would not notice them
             // swapped; the replace method below relies on the same order.
             g.create_edge_definition({edge, names(from), names(to)});
           },
           arg("edge_collection"), arg("from_vertex_collections"), arg("to_vertex_collections"))
      .def("replace_edge_definition",
           [](drv::Graph& g, const std::string& edge, nb::handle from, nb::handle to) {
             g.replace_edge_definition({edge, names(from), names(to)});
           },
           arg("edge_collection"), arg("from_vertex_collections"), arg("to_vertex_collections"));
}
