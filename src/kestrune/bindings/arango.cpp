// kestrune.storage.arango: the graph store (the driver handles are bound in arango_driver.cpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/leaks.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/driver/client.hpp"
#include "kestrune/storage/arango/driver/database.hpp"
#include "kestrune/storage/arango/errors.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace nb = nanobind;
namespace py = kestrune::py;
namespace ka = kestrune::arango;
namespace drv = kestrune::arango::driver;
using nb::arg;

// Builds the Python module around ArangoClient, the graph store client. The module entry registers
// the driver's classes, sets the module attributes and errors, then has bind_client pass a single
// class object through the bind functions, each of which adds one group of methods to it. Some
// methods point straight at C++ members; others are lambdas that first turn Python values into
// text or JSON. Those lambdas choose between several text helpers, and the choice decides how a
// missing argument reaches the client.
void bind_arango_driver(nb::module_& m);  // arango_driver.cpp
// Declared at global scope because inside the unnamed namespace it would name a different,
// internal function, and the link would fail.
void bind_history(nb::module_& m);  // arango_history.cpp

namespace {

// Turns an optional Python vertex id into an optional string. A value that ka::truthy rejects
// becomes no id at all; anything else must be a Python str, since the cast throws for other types.
std::optional<std::string> vertex_id_arg(nb::handle v) {
  if (!ka::truthy(v)) return std::nullopt;
  return nb::cast<std::string>(v);
}

using Client = nb::class_<ka::ArangoClient>;
using C = ka::ArangoClient;

// Connection, schema and the query routines.
void bind_connection(Client& cls) {
  // Nothing here connects on its own: Python calls connect and close itself. The public and the
  // underscored properties read different accessors, so db and _db are not interchangeable.
  cls
    // Connection and schema.
    .def("connect", &C::connect)
    .def("close", &C::close)
    .def_prop_ro("db", &C::db)
    .def_prop_ro("_client", &C::client_handle)
    .def_prop_ro("_db", &C::db_handle)
    .def("_ensure_collections", &C::ensure_collections)
    .def("_ensure_graph", &C::ensure_graph)
    .def("_ensure_index",
         [](C& c, drv::Collection& collection, nb::handle index) {
           // The collection arrives as a reference to a driver handle, so the caller must pass a
           // StandardCollection, while the index may be any Python value that to_json accepts.
           c.ensure_index(collection, py::to_json(index));
         },
         arg("collection"), arg("index"))
    // Query routines.
    .def("_coerce_doc",
         [](C&, nb::handle value) -> nb::object {
           // Hands back the same dict object, not a copy, so changes made through the result show
           // in the argument. Any other value, a list or a string for instance, gives None instead
           // of an error.
           return nb::isinstance<nb::dict>(value) ? nb::borrow(value) : nb::none();
         },
         arg("value").none())
    .def("_aql_list", &C::aql_list, arg("aql"), arg("bind_vars").none() = nb::none())
    .def("_aql_dicts", &C::aql_dicts, arg("aql"), arg("bind_vars").none() = nb::none());
}

// Document keys, vertex ids and the naming rules behind them.
void bind_keys(Client& cls) {
  // The lambdas take a client they do not use: the key rules are static in C++, but Python calls
  // them as methods of an instance. In these signatures `.none()` is what lets a caller pass None
  // for an argument.
  cls
    // Keys and names.
    .def("_sanitize_key", [](C&, const std::string& key) { return C::sanitize_key(key); }, arg("key"))
    .def("_file_key",
         [](C&, nb::handle path, nb::handle repo) { return C::file_key(ka::text(path), ka::text_or_empty(repo)); },
         arg("file_path"), arg("repo").none() = nb::none())
    .def("_file_vertex_id",
         [](C&, nb::handle path, nb::handle repo) {
           // Path and repo are converted exactly as in _ensure_file_node, so both methods hand the
           // client the same text for the same arguments. Change the conversions together, or ids
           // computed here may stop matching the nodes created there.
           return C::file_vertex_id(ka::text(path), ka::text_or_empty(repo));
         },
         arg("file_path"), arg("repo").none() = nb::none())
    .def("_symbol_key",
         [](C&, nb::handle name, nb::handle repo, const std::string& kind) {
           // Here the name goes through text_or_blank and the repo through text_or_empty, the same
           // pair that _ensure_symbol_node uses. The kind is a plain string and falls back to
           // "symbol" when left out.
           return C::symbol_key(ka::text_or_blank(name), ka::text_or_empty(repo), kind);
         },
         arg("symbol_name"), arg("repo").none() = nb::none(), arg("kind") = "symbol")
    .def("_relationship_edge_key",
         [](C&, nb::handle repo, nb::handle file_path, nb::handle line, const std::string& from,
            const std::string& type, const std::string& to) {
           // The arguments are keyword-only because several are plain strings in a row, where
           // swapped from and to values would pass unnoticed. Repo, file path and line have no
           // defaults: the caller must name them, even to pass None for the first two.
           return C::relationship_edge_key(ka::text_or_empty(repo), ka::text_or_empty(file_path),
                                           ka::text(line), from, type, to);
         },
         nb::kw_only(), arg("repo").none(), arg("file_path").none(), arg("line"),
         arg("from_entity"), arg("rel_type"), arg("to_entity"))
    .def("_base_entity_name",
         [](C&, nb::handle name) { return C::base_entity_name(ka::text_or_blank(name)); },
         arg("entity_name").none())
    .def("_is_absolute_filesystem_path",
         [](C&, nb::handle value) { return C::is_absolute_filesystem_path(ka::text_or_blank(value)); },
         arg("value").none())
    .def("_canonical_relationship_from_entity",
         [](C&, nb::handle from, nb::handle type, nb::handle file) -> nb::object {
           // An import starts at the file that holds it, not at the named entity. With from
           // "parse" and file "src/a.py", type "imports" gives "src/a.py" and type "calls" gives
           // "parse"; an import without a file also keeps "parse". The comparison is Python
           // equality, so a type of None simply does not match.
           if (type.equal(nb::str("imports")) && ka::truthy(file)) return nb::borrow(file);
           return nb::borrow(from);
         },
         nb::kw_only(), arg("from_entity").none(), arg("rel_type").none(), arg("file_path").none())
    .def("_relationship_resolution_status",
         [](C&, nb::handle from_kind, nb::handle to_kind, nb::handle type) {
           // Each of the three may be None but none may be left out; all pass through the same
           // text conversion before the static rule decides.
           return C::relationship_resolution_status(ka::text(from_kind), ka::text(to_kind), ka::text(type));
         },
         arg("from_kind").none(), arg("to_kind").none(), arg("rel_type").none());
}

// Entity writes and reads, vertices and endpoint resolution.
void bind_entities(Client& cls) {
  // The fenced batch write has no defaults for its lock token and owner, so a caller has to state
  // them, if only as None.
  cls
    // Entity writes.
    .def("upsert_entity", &C::upsert_entity, arg("entity"))
    .def("upsert_entities_with_fencing", &C::upsert_entities_with_fencing, arg("repo").none(),
         arg("entities"), arg("lock_token").none(), arg("lock_owner_id").none())
    // Entity reads and per-file deletion.
    .def("get_entity", &C::get_entity, arg("entity_id"))
    .def("get_entity_by_name", &C::get_entity_by_name, arg("name").none(),
         arg("file").none() = nb::none(), arg("repo").none() = nb::none())
    .def("entity_exists", &C::entity_exists, arg("name").none(), arg("repo").none() = nb::none())
    .def("file_exists_in_entities", &C::file_exists_in_entities, arg("file_path"),
         arg("repo").none() = nb::none())
    .def("get_entity_base_names_by_file", &C::get_entity_base_names_by_file,
         arg("file_path").none(), arg("repo").none() = nb::none())
    .def("delete_entities_by_file", &C::delete_entities_by_file, arg("file_path"),
         arg("repo").none() = nb::none())
    // Vertices and endpoint resolution.
    .def("_ensure_file_node",
         [](C& c, nb::handle path, nb::handle repo) {
           return c.ensure_file_node(ka::text(path), ka::text_or_empty(repo));
         },
         arg("file_path"), arg("repo").none() = nb::none())
    .def("_ensure_file_nodes",
         [](C& c, nb::handle paths, nb::handle repo) {
           // The repo is converted once and paired with each path: paths "a.py" and "b.py" in repo
           // "r" become ("a.py", "r") and ("b.py", "r"). An empty iterable still makes the call,
           // with an empty list.
           std::string repo_text = ka::text_or_empty(repo);
           std::vector<std::pair<std::string, std::string>> nodes;
           for (nb::handle path : paths) nodes.emplace_back(ka::text(path), repo_text);
           return c.ensure_file_nodes(nodes);
         },
         arg("file_paths"), arg("repo").none() = nb::none())
    .def("get_indexed_file_paths", &C::get_indexed_file_paths, arg("repo").none())
    .def("_ensure_symbol_node",
         [](C& c, nb::handle name, nb::handle repo, const std::string& kind) {
           return c.ensure_symbol_node(ka::text_or_blank(name), ka::text_or_empty(repo), kind);
         },
         arg("symbol_name").none(), arg("repo").none() = nb::none(), arg("kind") = "symbol")
    .def("_entity_candidates",
         [](C& c, nb::handle name, nb::handle repo, nb::handle file, int64_t limit) {
           // Lookups use text_or_null for repo and file where the key methods use text_or_empty
           // for the repo, so swapping the helpers would change what the client receives for a
           // missing filter. The JSON result is turned into Python objects before it is returned.
           return py::from_json(c.entity_candidates(ka::text_or_blank(name), ka::text_or_null(repo),
                                                    ka::text_or_null(file), limit));
         },
         arg("entity_name").none(), arg("repo").none() = nb::none(),
         arg("file_path").none() = nb::none(), arg("limit") = 10)
    .def("_resolve_entity_vertex",
         [](C& c, nb::handle name, nb::handle repo, nb::handle hint) {
           return c.resolve_entity_vertex(ka::text_or_blank(name), ka::text_or_null(repo),
                                          ka::text_or_null(hint));
         },
         arg("entity_name").none(), arg("repo").none() = nb::none(),
         arg("file_hint").none() = nb::none())
    .def("_resolve_relationship_endpoint",
         [](C& c, const std::string& endpoint, nb::handle name, const std::string& type,
            nb::handle repo, nb::handle file, nb::handle explicit_id) {
           // The explicit id takes the path through vertex_id_arg, so None reaches the client as
           // an absent id and not as text. Repo and file must be named by the caller, though both
           // may be None.
           return c.resolve_relationship_endpoint(endpoint, ka::text_or_blank(name), type,
                                                  ka::text_or_null(repo), ka::text_or_null(file),
                                                  vertex_id_arg(explicit_id));
         },
         nb::kw_only(), arg("endpoint"), arg("entity_name").none(), arg("rel_type"),
         arg("repo").none(), arg("file_path").none(),
         arg("explicit_vertex_id").none() = nb::none());
}

// Relationship and file-contains edges, dependency queries and endpoint repair.
void bind_edges(Client& cls) {
  // All of these bind client members directly, so any conversion of the Python arguments happens
  // inside those members. Defaults written here exist only for Python callers; the limits differ,
  // 50000 for endpoint repair and 10000 for orphan cleanup.
  cls
    // Relationship and file-contains edges.
    .def("add_relationship", &C::add_relationship, arg("from_entity").none(),
         arg("to_entity").none(), arg("rel_type"), arg("metadata").none() = nb::none(),
         arg("from_vertex_id").none() = nb::none(), arg("to_vertex_id").none() = nb::none())
    .def("add_relationships_batch", &C::add_relationships_batch, arg("relationships").none(),
         arg("repo").none() = nb::none())
    .def("add_file_contains_edge", &C::add_file_contains_edge, arg("file_path"),
         arg("entity_id"), arg("repo").none() = nb::none())
    .def("add_file_contains_edges_batch", &C::add_file_contains_edges_batch, arg("edges").none())
    // Dependency queries.
    .def("find_dependencies", &C::find_dependencies, arg("entity_name").none(),
         arg("depth").none() = nb::none(), arg("direction").none() = "ANY",
         arg("repo").none() = nb::none())
    // Endpoint repair.
    .def("reconcile_relationship_endpoints", &C::reconcile_relationship_endpoints,
         arg("repo").none() = nb::none(), arg("limit") = 50000)
    .def("reconcile_relationship_endpoints_scoped", &C::reconcile_relationship_endpoints_scoped,
         nb::kw_only(), arg("repo").none(), arg("changed_files").none() = nb::none(),
         arg("impacted_names").none() = nb::none(), arg("include_dangling").none() = true,
         arg("limit") = 50000)
    .def("cleanup_orphan_symbol_nodes", &C::cleanup_orphan_symbol_nodes,
         arg("repo").none() = nb::none(), arg("limit") = 10000);
}

void bind_client(nb::module_& m) {
  // The one class object is passed by reference to every bind function below; constructing a
  // second one for the same C++ type would be a second registration, not an extension of the
  // first.
  Client cls(m, "ArangoClient", "ArangoDB client for graph and document operations.");
  cls.def(nb::init<>());
  bind_connection(cls);
  bind_keys(cls);
  bind_entities(cls);
  bind_edges(cls);
}

}  // namespace

NB_MODULE(arango, m) {
  kestrune::py::configure_leak_report();
  // The driver's classes have to be registered before client methods that take or return their
  // handles are called, as _ensure_index does with a collection.
  bind_arango_driver(m);
  // The attribute is read once, at import. If kestrune.config later binds its settings name to
  // another object, this module keeps the old one; a failing import there makes this import fail
  // too.
  m.attr("settings") = nb::module_::import_("kestrune.config").attr("settings");
  m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("kestrune.storage.arango");
  nb::list non_code;
  for (const char* t : {"file", "run_instruction", "from_instruction", "copy_instruction",
                        "expose_instruction", "workdir_instruction"})
    non_code.append(t);
  // Exposed as an ordinary Python list, so it keeps the order above and callers can modify it.
  m.attr("NON_CODE_TYPES") = non_code;
  ka::define_errors(m);
  bind_client(m);
  // get_arango and _arango_client come with the history half.
  bind_history(m);
}
