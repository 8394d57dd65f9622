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

std::vector<std::string> string_list(const Json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (const auto& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::set<std::string> string_set(const Json& j) {
  auto v = string_list(j);
  return {v.begin(), v.end()};
}

// Checks and normalises an edge definition {"collection","from","to"}.
Json edge_definition(const Json& in) {
  auto names = [](const Json& j) {
    if (!j.is_array() || j.empty()) return false;
    for (const auto& v : j)
      if (!v.is_string() || !is_valid_collection_name(v.get<std::string>(), false)) return false;
    return true;
  };
  if (!in.is_object() || !in.contains("collection") || !in["collection"].is_string() ||
      !is_valid_collection_name(in["collection"].get<std::string>(), false) ||
      !in.contains("from") || !names(in["from"]) || !in.contains("to") || !names(in["to"]))
    throw ArangoError(1923, 400, "edge definition is malformed");
  std::vector<std::string> from = string_list(in["from"]), to = string_list(in["to"]);
  // Duplicates within one list carry no meaning.
  auto dedup = [](std::vector<std::string> v) {
    std::vector<std::string> out;
    for (auto& s : v)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
  };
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

}  // namespace

HttpResponse Api::graphs(ApiRequest& req) {
  const auto& s = req.segments;
  const std::string& m = req.method();
  const std::string& db = req.database;
  int write_status = req.params.flag("waitForSync", false) ? 201 : 202;
  std::lock_guard lk(graphs_mu_);

  auto all_graphs = [&]() {
    std::vector<Json> out;
    if (!engine_.has_collection(db, kGraphs)) return out;
    QueryResult r = engine_.query(db, "FOR g IN @@c SORT g._key RETURN g", {{"@c", kGraphs}});
    for (auto& g : r.result) out.push_back(std::move(g));
    return out;
  };
  auto load = [&](const std::string& name) {
    std::optional<Json> g;
    if (engine_.has_collection(db, kGraphs)) g = engine_.get(db, kGraphs, name);
    if (!g) throw graph_not_found(name);
    return *g;
  };
  auto ensure_collection = [&](const std::string& name, CollectionType type) {
    if (!engine_.has_collection(db, name)) {
      try {
        engine_.create_collection(db, name, type);
      } catch (const ArangoError& e) {
        if (e.code() != err::kDuplicateName) throw;  // created concurrently: fine
      }
    }
  };
  auto ensure_collections = [&](const Json& def) {
    ensure_collection(def["collection"].get<std::string>(), CollectionType::kEdge);
    for (auto& v : string_list(def["from"])) ensure_collection(v, CollectionType::kDocument);
    for (auto& v : string_list(def["to"])) ensure_collection(v, CollectionType::kDocument);
  };
  // An edge collection may serve several graphs only with the same from/to.
  auto check_other_graphs = [&](const std::string& self, const Json& def) {
    for (const auto& g : all_graphs()) {
      if (g["_key"] == self) continue;
      for (const auto& d : g["edgeDefinitions"])
        if (d["collection"] == def["collection"] &&
            (string_set(d["from"]) != string_set(def["from"]) || string_set(d["to"]) != string_set(def["to"])))
          throw ArangoError(1921, 409, "edge collection already used in edge def: " +
                                           def["collection"].get<std::string>());
    }
  };
  auto save = [&](const Json& graph) {
    std::string key = graph["_key"].get<std::string>();
    Json doc = graph;
    doc.erase("_id");
    doc.erase("_rev");
    engine_.replace(db, kGraphs, key, doc);
    return load(key);
  };

  if (s.size() == 2) {
    req.route = m + " /_api/gharial";
    if (m == "GET") return ok_response(200, {{"graphs", all_graphs()}});
    if (m != "POST") return method_not_allowed(req);
    Json body = req.json_body();
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        !is_valid_key(body["name"].get<std::string>()))
      throw ArangoError(err::kIllegalName, 400, "invalid graph name");
    std::string name = body["name"].get<std::string>();
    if (engine_.has_collection(db, kGraphs) && engine_.get(db, kGraphs, name))
      throw ArangoError(1925, 409, "graph already exists");
    Json defs = Json::array();
    std::set<std::string> seen;
    if (body.contains("edgeDefinitions") && !body["edgeDefinitions"].is_null()) {
      if (!body["edgeDefinitions"].is_array()) throw ArangoError(1923, 400, "edge definition is malformed");
      for (const auto& d : body["edgeDefinitions"]) {
        Json def = edge_definition(d);
        if (!seen.insert(def["collection"].get<std::string>()).second)
          throw ArangoError(1920, 400, "multi use of edge collection in edge def");
        defs.push_back(def);
      }
      for (const auto& def : defs) check_other_graphs(name, def);
    }
    std::vector<std::string> orphans;
    if (body.contains("orphanCollections")) {
      for (const auto& o : body["orphanCollections"]) {
        if (!o.is_string() || !is_valid_collection_name(o.get<std::string>(), false))
          throw ArangoError(err::kIllegalName, 400, "illegal orphan collection name");
        orphans.push_back(o.get<std::string>());
      }
    }
    for (const auto& d : defs) ensure_collections(d);
    for (const auto& o : orphans) ensure_collection(o, CollectionType::kDocument);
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
    settle_orphans(graph, {});
    if (!engine_.has_collection(db, kGraphs))
      engine_.create_collection(db, kGraphs, CollectionType::kDocument, /*is_system=*/true);
    try {
      engine_.insert(db, kGraphs, graph);
    } catch (const ArangoError& e) {
      if (e.code() == err::kUniqueConstraint) throw ArangoError(1925, 409, "graph already exists");
      throw;
    }
    return ok_response(write_status, {{"graph", load(name)}});
  }

  const std::string& name = s[2];
  if (s.size() == 3) {
    req.route = m + " /_api/gharial/{graph}";
    if (m == "GET") return ok_response(200, {{"graph", load(name)}});
    if (m == "DELETE") {
      Json graph = load(name);
      engine_.remove(db, kGraphs, name);
      if (req.params.flag("dropCollections", false)) {
        std::set<std::string> mine = used_vertices(graph);
        for (auto& o : string_list(graph["orphanCollections"])) mine.insert(o);
        for (const auto& d : graph["edgeDefinitions"]) mine.insert(d["collection"].get<std::string>());
        for (const auto& g : all_graphs()) {
          for (auto& v : used_vertices(g)) mine.erase(v);
          for (auto& o : string_list(g["orphanCollections"])) mine.erase(o);
          for (const auto& d : g["edgeDefinitions"]) mine.erase(d["collection"].get<std::string>());
        }
        for (const auto& c : mine)
          if (engine_.has_collection(db, c)) engine_.drop_collection(db, c);
      }
      return ok_response(write_status, {{"removed", true}});
    }
    return method_not_allowed(req);
  }

  const std::string& kind = s[3];
  if (kind == "vertex" && s.size() == 4) {
    req.route = m + " /_api/gharial/{graph}/vertex";
    Json graph = load(name);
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
    ensure_collection(col, CollectionType::kDocument);
    graph["orphanCollections"].push_back(col);
    return ok_response(write_status, {{"graph", save(graph)}});
  }
  if (kind != "edge") {
    req.route = m + " /_api/gharial/{graph}/(unknown)";
    return not_found_path(req);
  }
  if (s.size() == 4) {
    req.route = m + " /_api/gharial/{graph}/edge";
    Json graph = load(name);
    if (m == "GET") {
      std::set<std::string> cols;
      for (const auto& d : graph["edgeDefinitions"]) cols.insert(d["collection"].get<std::string>());
      return ok_response(200, {{"collections", std::vector<std::string>(cols.begin(), cols.end())}});
    }
    if (m != "POST") return method_not_allowed(req);
    Json def = edge_definition(req.json_body());
    for (const auto& d : graph["edgeDefinitions"])
      if (d["collection"] == def["collection"])
        throw ArangoError(1920, 400, "multi use of edge collection in edge def");
    check_other_graphs(name, def);
    ensure_collections(def);
    graph["edgeDefinitions"].push_back(def);
    settle_orphans(graph, {});
    return ok_response(write_status, {{"graph", save(graph)}});
  }
  if (s.size() == 5) {
    req.route = m + " /_api/gharial/{graph}/edge/{collection}";
    const std::string& edge = s[4];
    Json graph = load(name);
    bool present = false;
    for (const auto& d : graph["edgeDefinitions"]) present = present || d["collection"] == edge;
    if (!present) throw ArangoError(1930, 404, "edge collection not used in graph");
    if (m == "PUT") {
      Json def = edge_definition(req.json_body());
      if (def["collection"] != edge) throw ArangoError(1923, 400, "edge definition is malformed");
      ensure_collections(def);
      // The definition changes in every graph that uses the edge collection.
      Json result;
      for (Json g : all_graphs()) {
        bool uses = false;
        std::set<std::string> before = used_vertices(g);
        for (auto& d : g["edgeDefinitions"])
          if (d["collection"] == edge) {
            d = def;
            uses = true;
          }
        if (!uses) continue;
        settle_orphans(g, before);
        Json saved = save(g);
        if (g["_key"] == name) result = saved;
      }
      return ok_response(write_status, {{"graph", result}});
    }
    if (m == "DELETE") {
      std::set<std::string> before = used_vertices(graph);
      Json defs = Json::array();
      for (const auto& d : graph["edgeDefinitions"])
        if (d["collection"] != edge) defs.push_back(d);
      graph["edgeDefinitions"] = defs;
      settle_orphans(graph, before);
      Json saved = save(graph);
      if (req.params.flag("dropCollections", false) && engine_.has_collection(db, edge))
        engine_.drop_collection(db, edge);
      return ok_response(write_status, {{"graph", saved}});
    }
    return method_not_allowed(req);
  }
  req.route = m + " /_api/gharial/{graph}/edge/(unknown)";
  return not_found_path(req);
}

}  // namespace graphdb::server
