// /_api/gharial: named graphs. A graph is bookkeeping only (no traversal):
// its definition is a document in the database's system collection
// `_graphs`, as on ArangoDB, so it is persisted with every other document.
#include <algorithm>
#include <set>

#include "api.hpp"

namespace graphdb::server {

namespace {

constexpr const char* kGraphs = "_graphs";

ArangoError graph_not_found(const std::string& name) {
  return ArangoError(1924, 404, "graph '" + name + "' not found");
}

// A value that is not an array gives an empty list, and elements that are not strings are skipped
// without an error. Input that must be rejected has to be checked first, as edge_definition does.
std::vector<std::string> string_list(const Json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (const auto& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Order and repeats drop out here, so check_other_graphs sees ["a","b"] and ["b","a"] as the same
// list.
std::set<std::string> string_set(const Json& j) {
  auto v = string_list(j);
  return {v.begin(), v.end()};
}

// Checks and normalises an edge definition {"collection","from","to"}.
Json edge_definition(const Json& in) {
  // An empty array fails, so a definition that passes has at least one `from` and one `to`
  // collection.
  auto names = [](const Json& j) {
    if (!j.is_array() || j.empty()) return false;
    for (const auto& v : j)
      if (!v.is_string() || !is_valid_collection_name(v.get<std::string>(), false)) return false;
    return true;
  };
  // The order of the tests matters: presence and type are settled before the reads that rely on
  // them.
  if (!in.is_object() || !in.contains("collection") || !in["collection"].is_string() ||
      !is_valid_collection_name(in["collection"].get<std::string>(), false) ||
      !in.contains("from") || !names(in["from"]) || !in.contains("to") || !names(in["to"]))
    throw ArangoError(1923, 400, "edge definition is malformed");
  std::vector<std::string> from = string_list(in["from"]), to = string_list(in["to"]);
  // Duplicates within one list carry no meaning.
  auto dedup = [](std::vector<std::string> v) {
    // Keeps the first occurrence and the client's order: ["b","a","b"] becomes ["b","a"]. A set
    // would sort the names.
    std::vector<std::string> out;
    for (auto& s : v)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
  };
  // Builds a new object from three members, so anything else the client put into the definition is
  // not stored.
  return {{"collection", in["collection"]}, {"from", dedup(from)}, {"to", dedup(to)}};
}

// Vertex collections used by the edge definitions of a graph document.
std::set<std::string> used_vertices(const Json& graph) {
  std::set<std::string> out;
  for (const auto& d : graph["edgeDefinitions"]) {
    for (auto& v : string_list(d["from"])) out.insert(v);
    for (auto& v : string_list(d["to"])) out.insert(v);
  }
  return out;
}

// Moves vertex collections between the edge definitions and the orphans:
// a collection used by a definition is no orphan; one that was used before
// (`before`) and no longer is becomes one.
void settle_orphans(Json& graph, const std::set<std::string>& before) {
  // `before` has to be taken before the caller edits the definitions. Say a definition v1 to v2 is
  // replaced by v1 to v3 while v3 is an orphan: used is {v1,v3} and before is {v1,v2}. The first
  // loop drops v3, the second skips v1 and adds v2, so the orphans end as ["v2"]. With an empty
  // `before`, names can only leave the list.
  std::set<std::string> used = used_vertices(graph);
  std::vector<std::string> orphans;
  for (auto& o : string_list(graph["orphanCollections"]))
    if (!used.count(o) && std::find(orphans.begin(), orphans.end(), o) == orphans.end())
      orphans.push_back(o);
  for (const auto& b : before)
    if (!used.count(b) && std::find(orphans.begin(), orphans.end(), b) == orphans.end())
      orphans.push_back(b);
  graph["orphanCollections"] = orphans;
}

// The graph definitions of one database, and the collections they name.
class GraphCatalog {
 public:
  // db_ is a reference, not a copy, so the string passed in must outlive the catalog.
  GraphCatalog(Engine& engine, const std::string& db) : engine_(engine), db_(db) {}

  // The system collection is created by the first insert. Until then there are no graphs, and the
  // check keeps the query from naming a collection that does not exist.
  std::vector<Json> all() {
    std::vector<Json> out;
    if (!engine_.has_collection(db_, kGraphs)) return out;
    QueryResult r = engine_.query(db_, "FOR g IN @@c SORT g._key RETURN g", {{"@c", kGraphs}});
    for (auto& g : r.result) out.push_back(std::move(g));
    return out;
  }

  // The && keeps get from being called while the system collection does not exist yet.
  bool exists(const std::string& name) {
    return engine_.has_collection(db_, kGraphs) && engine_.get(db_, kGraphs, name);
  }

  // A missing system collection and a missing document both leave g empty, so both end as the same
  // 404. Callers can use the result without testing it.
  Json load(const std::string& name) {
    std::optional<Json> g;
    if (engine_.has_collection(db_, kGraphs)) g = engine_.get(db_, kGraphs, name);
    if (!g) throw graph_not_found(name);
    return *g;
  }

  void insert(const Json& graph) {
    if (!engine_.has_collection(db_, kGraphs))
      engine_.create_collection(db_, kGraphs, CollectionType::kDocument, /*is_system=*/true);
    try {
      engine_.insert(db_, kGraphs, graph);
    } catch (const ArangoError& e) {
      // A key collision is reported with the same 1925 that create_graph gives after its own
      // exists check. Other errors pass through unchanged.
      if (e.code() == err::kUniqueConstraint) throw ArangoError(1925, 409, "graph already exists");
      throw;
    }
  }

  // Replaces the whole stored document, so the caller passes a complete graph, normally one
  // obtained from load or all with changes applied. The document is read back so that the reply
  // shows what is stored, not the caller's edited copy.
  Json save(const Json& graph) {
    std::string key = graph["_key"].get<std::string>();
    // Works on a copy because _id and _rev are removed before the replace; the caller's object
    // keeps them.
    Json doc = graph;
    doc.erase("_id");
    doc.erase("_rev");
    engine_.replace(db_, kGraphs, key, doc);
    return load(key);
  }

  void remove(const std::string& name) { engine_.remove(db_, kGraphs, name); }

  void ensure_collection(const std::string& name, CollectionType type) {
    if (engine_.has_collection(db_, name)) return;
    try {
      engine_.create_collection(db_, name, type);
    } catch (const ArangoError& e) {
      if (e.code() != err::kDuplicateName) throw;  // created concurrently: fine
    }
  }

  // Expects a definition that has been through edge_definition, since the collection name is read
  // without a type check.
  void ensure_collections(const Json& def) {
    ensure_collection(def["collection"].get<std::string>(), CollectionType::kEdge);
    for (auto& v : string_list(def["from"])) ensure_collection(v, CollectionType::kDocument);
    for (auto& v : string_list(def["to"])) ensure_collection(v, CollectionType::kDocument);
  }

  // A collection that is already gone is no error, so a graph can be dropped after one of its
  // collections was deleted separately.
  void drop_collection(const std::string& name) {
    if (engine_.has_collection(db_, name)) engine_.drop_collection(db_, name);
  }

  // An edge collection may serve several graphs only with the same from/to.
  void check_other_graphs(const std::string& self, const Json& def) {
    // If another graph has edge collection e from [a] to [b], a definition of e from [a] to [c] is
    // refused with 409, while [a] to [b] is accepted. The graph called `self` is skipped, so
    // callers look for repeats within it themselves.
    for (const auto& g : all()) {
      if (g["_key"] == self) continue;
      for (const auto& d : g["edgeDefinitions"])
        if (d["collection"] == def["collection"] &&
            (string_set(d["from"]) != string_set(def["from"]) || string_set(d["to"]) != string_set(def["to"])))
          throw ArangoError(1921, 409, "edge collection already used in edge def: " +
                                           def["collection"].get<std::string>());
    }
  }

 private:
  Engine& engine_;
  const std::string& db_;
};

// Every collection a graph names: vertices, orphans, edges.
std::set<std::string> named_collections(const Json& graph) {
  std::set<std::string> out = used_vertices(graph);
  for (auto& o : string_list(graph["orphanCollections"])) out.insert(o);
  for (const auto& d : graph["edgeDefinitions"]) out.insert(d["collection"].get<std::string>());
  return out;
}

// POST /_api/gharial
HttpResponse create_graph(ApiRequest& req, GraphCatalog& graphs, int write_status) {
  // The name, definitions and orphans are all checked before the first collection is created, so a
  // rejected body leaves nothing behind. The graph document is written last, when the collections
  // it names exist.
  Json body = req.json_body();
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
      !is_valid_key(body["name"].get<std::string>()))
    throw ArangoError(err::kIllegalName, 400, "invalid graph name");
  std::string name = body["name"].get<std::string>();
  if (graphs.exists(name)) throw ArangoError(1925, 409, "graph already exists");
  Json defs = Json::array();
  std::set<std::string> seen;
  if (body.contains("edgeDefinitions") && !body["edgeDefinitions"].is_null()) {
    if (!body["edgeDefinitions"].is_array()) throw ArangoError(1923, 400, "edge definition is malformed");
    for (const auto& d : body["edgeDefinitions"]) {
      Json def = edge_definition(d);
      // insert(...).second is false when the edge collection came up earlier in the same body; a
      // graph has one definition per edge collection.
      if (!seen.insert(def["collection"].get<std::string>()).second)
        throw ArangoError(1920, 400, "multi use of edge collection in edge def");
      defs.push_back(def);
    }
    // Runs only after the whole list has parsed, so a malformed or repeated definition is reported
    // ahead of a conflict with another graph.
    for (const auto& def : defs) graphs.check_other_graphs(name, def);
  }
  std::vector<std::string> orphans;
  if (body.contains("orphanCollections")) {
    for (const auto& o : body["orphanCollections"]) {
      if (!o.is_string() || !is_valid_collection_name(o.get<std::string>(), false))
        throw ArangoError(err::kIllegalName, 400, "illegal orphan collection name");
      orphans.push_back(o.get<std::string>());
    }
  }
  for (const auto& d : defs) graphs.ensure_collections(d);
  for (const auto& o : orphans) graphs.ensure_collection(o, CollectionType::kDocument);
  // The members from numberOfShards on are constants; nothing in the request body changes them.
  Json graph = {{"_key", name},
                {"name", name},
                {"edgeDefinitions", defs},
                {"orphanCollections", orphans},
                {"numberOfShards", 1},
                {"replicationFactor", 1},
                {"minReplicationFactor", 1},
                {"writeConcern", 1},
                {"isSmart", false},
                {"isDisjoint", false},
                {"isSatellite", false}};
  // A new graph has no earlier vertices, hence the empty set. The call still cleans the client's
  // list: orphans ["a","b","b"] with a definition that uses a become ["b"].
  settle_orphans(graph, {});
  graphs.insert(graph);
  return ok_response(write_status, {{"graph", graphs.load(name)}});
}

// DELETE /_api/gharial/{graph}: with dropCollections, the collections no
// other graph names go too.
HttpResponse drop_graph(ApiRequest& req, GraphCatalog& graphs, const std::string& name, int write_status) {
  // Loaded before the removal because the definitions are needed afterwards, and because load
  // turns an unknown name into a 404.
  Json graph = graphs.load(name);
  graphs.remove(name);
  if (req.params.flag("dropCollections", false)) {
    // This works because the graph's own document is already removed: were it still in all(), its
    // names would clear the whole set. If this graph names {a,b,e} and another one names {a}, b
    // and e are dropped and a stays.
    std::set<std::string> mine = named_collections(graph);
    for (const auto& g : graphs.all())
      for (const auto& c : named_collections(g)) mine.erase(c);
    for (const auto& c : mine) graphs.drop_collection(c);
  }
  return ok_response(write_status, {{"removed", true}});
}

// /_api/gharial/{graph}/vertex
HttpResponse vertex_collections(ApiRequest& req, GraphCatalog& graphs, const std::string& name, int write_status) {
  const std::string& m = req.method();
  // An unknown graph gives 404 before the method is looked at, so an unsupported method gets its
  // own error only on an existing graph.
  Json graph = graphs.load(name);
  std::set<std::string> all = used_vertices(graph);
  for (auto& o : string_list(graph["orphanCollections"])) all.insert(o);
  if (m == "GET") return ok_response(200, {{"collections", std::vector<std::string>(all.begin(), all.end())}});
  if (m != "POST") return method_not_allowed(req);
  // A vertex collection added on its own is an orphan.
  Json body = req.json_body();
  if (!body.is_object() || !body.contains("collection") || !body["collection"].is_string() ||
      !is_valid_collection_name(body["collection"].get<std::string>(), false))
    throw ArangoError(err::kIllegalName, 400, "illegal vertex collection name");
  std::string col = body["collection"].get<std::string>();
  if (all.count(col)) throw ArangoError(1938, 400, "collection already used in edge def or orphans");
  graphs.ensure_collection(col, CollectionType::kDocument);
  // No settle_orphans is needed: col was just found to be in neither the definitions nor the
  // orphans.
  graph["orphanCollections"].push_back(col);
  return ok_response(write_status, {{"graph", graphs.save(graph)}});
}

// /_api/gharial/{graph}/edge
HttpResponse edge_definitions(ApiRequest& req, GraphCatalog& graphs, const std::string& name, int write_status) {
  const std::string& m = req.method();
  Json graph = graphs.load(name);
  if (m == "GET") {
    std::set<std::string> cols;
    for (const auto& d : graph["edgeDefinitions"]) cols.insert(d["collection"].get<std::string>());
    return ok_response(200, {{"collections", std::vector<std::string>(cols.begin(), cols.end())}});
  }
  if (m != "POST") return method_not_allowed(req);
  Json def = edge_definition(req.json_body());
  for (const auto& d : graph["edgeDefinitions"])
    if (d["collection"] == def["collection"]) throw ArangoError(1920, 400, "multi use of edge collection in edge def");
  // Both conflict checks come before ensure_collections, so a refused definition creates no
  // collections.
  graphs.check_other_graphs(name, def);
  graphs.ensure_collections(def);
  graph["edgeDefinitions"].push_back(def);
  // Adding a definition frees no vertex collection, so `before` is empty. The call matters for the
  // opposite case: an orphan that the new definition uses leaves the orphan list.
  settle_orphans(graph, {});
  return ok_response(write_status, {{"graph", graphs.save(graph)}});
}

// PUT /_api/gharial/{graph}/edge/{collection}: the definition changes in
// every graph that uses the edge collection.
Json replace_edge_definition(ApiRequest& req, GraphCatalog& graphs, const std::string& name,
                             const std::string& edge) {
  Json def = edge_definition(req.json_body());
  // The body must name the same edge collection as the path, so a PUT changes the from and to
  // lists but cannot rename the collection.
  if (def["collection"] != edge) throw ArangoError(1923, 400, "edge definition is malformed");
  graphs.ensure_collections(def);
  Json result;
  // g is a copy, edited and then saved. check_other_graphs is not called here, because every graph
  // that uses the edge collection receives the same definition and they stay in agreement.
  for (Json g : graphs.all()) {
    bool uses = false;
    // Must be read before the loop below overwrites the definition, or settle_orphans could not
    // tell which vertex collections were released.
    std::set<std::string> before = used_vertices(g);
    for (auto& d : g["edgeDefinitions"])
      if (d["collection"] == edge) {
        d = def;
        uses = true;
      }
    if (!uses) continue;
    settle_orphans(g, before);
    Json saved = graphs.save(g);
    // The reply shows only the graph from the path, though others may have been saved too.
    // edge_definition_of has checked that this graph uses the edge collection before calling.
    if (g["_key"] == name) result = saved;
  }
  return result;
}

// /_api/gharial/{graph}/edge/{collection}
HttpResponse edge_definition_of(ApiRequest& req, GraphCatalog& graphs, const std::string& name,
                                const std::string& edge, int write_status) {
  const std::string& m = req.method();
  Json graph = graphs.load(name);
  bool present = false;
  for (const auto& d : graph["edgeDefinitions"]) present = present || d["collection"] == edge;
  if (!present) throw ArangoError(1930, 404, "edge collection not used in graph");
  if (m == "PUT") return ok_response(write_status, {{"graph", replace_edge_definition(req, graphs, name, edge)}});
  if (m != "DELETE") return method_not_allowed(req);
  // Taken before the definitions are filtered. If the only definition, person to city, is deleted,
  // before is {city,person} and nothing is used any more, so both become orphans and stay part of
  // the graph.
  std::set<std::string> before = used_vertices(graph);
  Json defs = Json::array();
  for (const auto& d : graph["edgeDefinitions"])
    if (d["collection"] != edge) defs.push_back(d);
  graph["edgeDefinitions"] = defs;
  settle_orphans(graph, before);
  Json saved = graphs.save(graph);
  if (req.params.flag("dropCollections", false)) graphs.drop_collection(edge);
  return ok_response(write_status, {{"graph", saved}});
}

}  // namespace

HttpResponse Api::graphs(ApiRequest& req) {
  const auto& s = req.segments;
  const std::string& m = req.method();
  // Here waitForSync only picks the status of successful writes: 201 when set, otherwise 202.
  // Reads answer 200.
  int write_status = req.params.flag("waitForSync", false) ? 201 : 202;
  // Held until the handler returns, so that check-then-write sequences such as exists and insert,
  // or load and save, do not interleave with another graph request. Without it, two requests
  // adding definitions to one graph could overwrite each other.
  std::lock_guard lk(graphs_mu_);
  GraphCatalog graphs(engine_, req.database);

  if (s.size() == 2) {
    req.route = m + " /_api/gharial";
    if (m == "GET") return ok_response(200, {{"graphs", graphs.all()}});
    if (m != "POST") return method_not_allowed(req);
    return create_graph(req, graphs, write_status);
  }
  const std::string& name = s[2];
  if (s.size() == 3) {
    req.route = m + " /_api/gharial/{graph}";
    if (m == "GET") return ok_response(200, {{"graph", graphs.load(name)}});
    if (m == "DELETE") return drop_graph(req, graphs, name, write_status);
    return method_not_allowed(req);
  }
  const std::string& kind = s[3];
  // A longer path under vertex fails this test and then the one for edge below, so it ends as an
  // unknown path.
  if (kind == "vertex" && s.size() == 4) {
    req.route = m + " /_api/gharial/{graph}/vertex";
    return vertex_collections(req, graphs, name, write_status);
  }
  if (kind != "edge") {
    req.route = m + " /_api/gharial/{graph}/(unknown)";
    return not_found_path(req);
  }
  if (s.size() == 4) {
    req.route = m + " /_api/gharial/{graph}/edge";
    return edge_definitions(req, graphs, name, write_status);
  }
  if (s.size() == 5) {
    req.route = m + " /_api/gharial/{graph}/edge/{collection}";
    return edge_definition_of(req, graphs, name, s[4], write_status);
  }
  req.route = m + " /_api/gharial/{graph}/edge/(unknown)";
  return not_found_path(req);
}

}  // namespace graphdb::server
