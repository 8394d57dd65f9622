// Schema bootstrap: collections, indexes and the named graph code_graph.
// Runs on every connect and only creates or replaces what is missing or
// different.
#include <algorithm>
#include <vector>

#include "kestrune/core/json/text.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango {

namespace {

struct CollectionSpec {
  const char* name;
  bool edge;
};

// Must hold every collection named by the index specs and edge definitions below, since
// ensure_collections creates collections from this table alone. The flag marks edge collections,
// whose documents carry _from and _to.
constexpr CollectionSpec kCollections[] = {
    {"code_entities", false}, {"symbol_nodes", false},         {"commits", false},
    {"files", false},         {"embedding_cache", false},      {"file_baselines", false},
    {"indexing_checkpoints", false}, {"repos", false},         {"relationships", true},
    {"modified_in", true},    {"file_contains", true},         {"commit_touches", true},
};

// The order of fields matters for a compound index: one on repo, kind, name also serves lookups by
// repo alone, but not by name alone.
struct IndexSpec {
  const char* collection;
  const char* type;
  std::vector<const char*> fields;
  bool unique;
};

// In creation order; a collection's indexes are consecutive.
const std::vector<IndexSpec>& index_specs() {
  // Built once, on first use. The unique entries act as constraints too: the same commit_sha may
  // occur in two repositories but only once within each, and file_baselines holds one document per
  // repo and file.
  static const std::vector<IndexSpec> specs = {
      {"code_entities", "hash", {"file"}, false},
      {"code_entities", "hash", {"name"}, false},
      {"code_entities", "hash", {"repo"}, false},
      {"commits", "hash", {"commit_sha"}, false},
      {"commits", "hash", {"repo", "commit_sha"}, true},
      {"commits", "hash", {"repo"}, false},
      {"symbol_nodes", "persistent", {"repo"}, false},
      {"symbol_nodes", "persistent", {"name"}, false},
      {"symbol_nodes", "persistent", {"repo", "kind", "name"}, false},
      {"relationships", "persistent", {"repo"}, false},
      {"relationships", "persistent", {"from_name"}, false},
      {"relationships", "persistent", {"to_name"}, false},
      {"relationships", "persistent", {"repo", "from_name"}, false},
      {"relationships", "persistent", {"repo", "to_name"}, false},
      {"relationships", "persistent", {"repo", "file"}, false},
      {"relationships", "persistent", {"_from", "repo", "type"}, false},
      {"relationships", "persistent", {"_to", "repo", "type"}, false},
      {"file_baselines", "persistent", {"repo"}, false},
      {"file_baselines", "persistent", {"repo", "file"}, true},
  };
  return specs;
}

const std::vector<driver::EdgeDefinition>& wanted_edge_definitions() {
  // Each entry gives the edge collection, then the collections its edges may start from, then
  // those they may end in: modified_in runs from code_entities to commits.
  static const std::vector<driver::EdgeDefinition> defs = {
      {"relationships",
       {"code_entities", "files", "symbol_nodes"},
       {"code_entities", "files", "symbol_nodes"}},
      {"modified_in", {"code_entities"}, {"commits"}},
      {"file_contains", {"files"}, {"code_entities"}},
      {"commit_touches", {"commits"}, {"files"}},
  };
  return defs;
}

// Sorting lets two lists be compared regardless of the order the server returns. Anything but an
// array gives an empty list, and a non-string element is kept as its JSON text, so it shows up as
// a difference.
std::vector<std::string> sorted_names(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& n : list) out.push_back(n.is_string() ? n.get<std::string>() : json::dump(n));
  std::sort(out.begin(), out.end());
  return out;
}

// Uses the same key names that ensure_graph reads back from the server's current definitions.
Json driver_form(const driver::EdgeDefinition& d) {
  return Json{{"edge_collection", d.edge_collection},
              {"from_vertex_collections", d.from_vertex_collections},
              {"to_vertex_collections", d.to_vertex_collections}};
}

}  // namespace

// Collections come first because an index needs its collection to exist. One that already exists
// is recognised by name and left as it is.
void ArangoClient::ensure_collections() {
  auto database = db();
  for (const auto& c : kCollections)
    if (!database->has_collection(c.name)) database->create_collection(c.name, c.edge);

  std::optional<driver::Collection> handle;
  for (const auto& spec : index_specs()) {
    // The handle is opened again only when the collection changes, which is why the specs are kept
    // grouped. Ungrouped specs would still work, with more handles opened.
    if (!handle || handle->name() != spec.collection) handle = db()->collection(spec.collection);
    Json fields = Json::array();
    for (const char* f : spec.fields) fields.push_back(f);
    Json index = {{"type", spec.type}, {"fields", std::move(fields)}, {"unique", spec.unique}};
    ensure_index(*handle, index);
  }
}

// An ordinary failure is only logged at debug level, so one refused index, such as a unique one
// over duplicate data, does not stop the others or the connect. Cancellation and exit requests
// still pass through.
void ArangoClient::ensure_index(driver::Collection& collection, const Json& index) {
  try {
    collection.add_index(index);
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug("Unable to ensure index on %s: %s", collection.name(), err);
  }
}

// A missing graph is created whole in one call; an existing one is compared definition by
// definition. Definitions outside the wanted list are left alone. Errors are not caught here and
// reach the caller.
void ArangoClient::ensure_graph() {
  const auto& wanted = wanted_edge_definitions();
  auto database = db();
  if (!database->has_graph("code_graph")) {
    Json defs = Json::array();
    for (const auto& d : wanted) defs.push_back(driver_form(d));
    database->create_graph("code_graph", defs);
    return;
  }
  driver::Graph graph = database->graph("code_graph");
  Json current = graph.edge_definitions();
  std::vector<std::pair<std::string, Json>> by_name;  // later entries replace earlier ones
  auto find = [&](const std::string& name) -> const Json* {
    // Searching from the back makes the latest entry for a name win.
    for (auto it = by_name.rbegin(); it != by_name.rend(); ++it)
      if (it->first == name) return &it->second;
    return nullptr;
  };
  if (current.is_array())
    for (const auto& d : current)
      if (d.is_object()) {
        auto ec = d.find("edge_collection");
        // An entry without a usable name is filed under "", which matches none of the wanted
        // definitions.
        std::string name = ec != d.end() && ec->is_string() ? ec->get<std::string>() : "";
        by_name.emplace_back(name, d);
      }

  for (const auto& def : wanted) {
    // Sorted copies serve the comparison; def itself goes to the server in its declared order.
    std::vector<std::string> want_from = def.from_vertex_collections;
    std::vector<std::string> want_to = def.to_vertex_collections;
    std::sort(want_from.begin(), want_from.end());
    std::sort(want_to.begin(), want_to.end());
    if (!graph.has_edge_definition(def.edge_collection)) {
      graph.create_edge_definition(def);
      continue;
    }
    const Json* have = find(def.edge_collection);
    Json empty = Json::object();
    // If the graph has the definition but the listing lacked it, the empty object yields empty
    // lists. These differ from the wanted ones, so the definition is replaced.
    if (!have) have = &empty;
    std::vector<std::string> have_from = sorted_names(have->value("from_vertex_collections", Json::array()));
    std::vector<std::string> have_to = sorted_names(have->value("to_vertex_collections", Json::array()));
    // If the server has just "files" as source where three collections are wanted, the whole
    // definition is replaced. Equal lists cause no write, which keeps repeated connects cheap.
    if (have_from != want_from || have_to != want_to) graph.replace_edge_definition(def);
  }
}

}  // namespace kestrune::arango
