// File and symbol vertices, and the rule that turns one named end of a
// relationship into a vertex id.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango {

// Returns the vertex id derived from the key, whether or not the insert worked. If another writer
// adds the same key between the check and the insert, the insert fails, the error is logged and
// the returned id still points to a stored vertex.
std::string ArangoClient::ensure_file_node(const std::string& file_path, const std::string& repo) {
  driver::Collection files = db()->collection("files");
  std::string key = file_key(file_path, repo);
  if (!files.has(key)) {
    Json doc = file_node_doc(key, file_path, repo);
    try {
      files.insert(doc);
    } catch (...) {
      std::string err = caught_error_text();
      logger().debug("Failed to upsert file node %s: %s", key, err);
    }
  }
  return "files/" + key;
}

// The batch form of ensure_file_node. The result has one id per input pair in input order,
// duplicates included, so callers can match ids to nodes by position.
std::vector<std::string> ArangoClient::ensure_file_nodes(
    const std::vector<std::pair<std::string, std::string>>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  Json docs = Json::array();
  for (const auto& [path, repo] : nodes) {
    std::string key = file_key(path, repo);
    ids.push_back("files/" + key);
    docs.push_back(file_node_doc(key, path, repo));
  }
  // With no nodes there is nothing to send, and not even the database handle is requested.
  if (docs.empty()) return ids;
  auto database = db();
  // docs is moved into the bind value and cannot be reused after a failure, which is why the
  // fallback walks `nodes` again. Repeating nodes that were already stored does no harm, as
  // ensure_file_node checks for the key first.
  try {
    // The first node of a key is the one ensure_file_node would have stored.
    database->aql(statements::kInsertFileNodes, batch_bind("files", std::move(docs), true));
  } catch (...) {
    caught_error_text();  // cancellation and exit requests are thrown on
    // One by one: each insert that fails is logged as its own.
    for (const auto& [path, repo] : nodes) ensure_file_node(path, repo);
  }
  return ids;
}

nb::list ArangoClient::get_indexed_file_paths(nb::handle repo) {
  auto database = db();
  // Before the collection exists the answer is an empty list rather than a query error.
  if (!database->has_collection("files")) return nb::list();
  Json name = py::to_json(repo);
  // The key prefix can be built just for a non-empty text. None and "" take the scan, where f.repo
  // == @repo with a null bind also finds the vertices without a repo.
  if (name.is_string() && !name.get_ref<const std::string&>().empty()) {
    std::string prefix = file_key("", name.get<std::string>());
    return database->aql_python(statements::kFilePathsOfRepo, Json{{"repo", std::move(name)}, {"prefix", prefix}});
  }
  return database->aql_python(statements::kFilePathsByScan, Json{{"repo", std::move(name)}});
}

// The name is reduced to its base before the key is built, so names with the same base, repo and
// kind share one vertex. As with file nodes, a failed write is logged and the id is returned all
// the same.
std::string ArangoClient::ensure_symbol_node(const std::string& symbol_name,
                                             const std::string& repo, const std::string& kind) {
  std::string name = base_entity_name(symbol_name);
  std::string key = symbol_key(name, repo, kind);
  driver::Collection symbols = db()->collection("symbol_nodes");
  Json doc = {{"_key", key}, {"name", name}, {"kind", kind}};
  // An empty repo is left out instead of being stored as "", so updating an existing vertex does
  // not overwrite its repo field with an empty text.
  if (!repo.empty()) doc["repo"] = repo;
  try {
    if (symbols.has(key)) {
      symbols.update(doc);
    } else {
      symbols.insert(doc);
    }
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug("Failed to upsert symbol node %s: %s", key, err);
  }
  return "symbol_nodes/" + key;
}

// Returns the rows whose id is a string, so callers may read "id" without a check of their own. An
// empty base name gives an empty array without a query, and limits below 1 are raised to 1.
Json ArangoClient::entity_candidates(const std::string& entity_name,
                                     const std::optional<std::string>& repo,
                                     const std::optional<std::string>& file_path, int64_t limit) {
  std::string name = base_entity_name(entity_name);
  if (name.empty()) return Json::array();
  Json bind = {{"repo", nullable_text(repo)},
               {"name", name},
               {"file", nullable_text(file_path)},
               {"limit", limit > 1 ? limit : 1}};
  Json rows = aql(statements::kEntityCandidates, bind);
  Json out = Json::array();
  for (auto& row : rows)
    if (row.is_object() && row.contains("id") && row["id"].is_string()) out.push_back(std::move(row));
  return out;
}

// Looks in the hinted file first and takes the entity with the lowest start line there. Without a
// hit it looks at up to six candidates anywhere in the repository and accepts them if they all lie
// in one file. Three chunks in a.py thus resolve to the first of them, while one hit in a.py and
// one in b.py give no result.
std::optional<std::string> ArangoClient::resolve_entity_vertex(
    const std::string& entity_name, const std::optional<std::string>& repo,
    const std::optional<std::string>& file_hint) {
  if (entity_name.empty()) return std::nullopt;
  if (file_hint && !file_hint->empty()) {
    Json local = entity_candidates(entity_name, repo, file_hint, 1);
    if (!local.empty()) return local[0]["id"].get<std::string>();
  }
  Json candidates = entity_candidates(entity_name, repo, std::nullopt, 6);
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates[0]["id"].get<std::string>();
  std::string first_file = json_text(candidates[0].value("file", Json()));
  for (const auto& c : candidates)
    if (json_text(c.value("file", Json())) != first_file) return std::nullopt;  // ambiguous
  return candidates[0]["id"].get<std::string>();
}

// Tries in order an explicit vertex id, the file vertex for the source of an import, a known
// entity, and at last a symbol vertex. The call can write: the file and symbol steps create the
// vertex when it is missing.
Endpoint ArangoClient::resolve_relationship_endpoint(
    const std::string& endpoint, const std::string& entity_name, const std::string& rel_type,
    const std::optional<std::string>& repo, const std::optional<std::string>& file_path,
    const std::optional<std::string>& explicit_vertex_id) {
  if (explicit_vertex_id && !explicit_vertex_id->empty())
    return {*explicit_vertex_id, endpoint_kind(*explicit_vertex_id)};
  std::string repo_text = repo.value_or("");
  // The source of an import is a file even if an entity has the same name, so this step must come
  // before the entity lookup. entity_name stands in when no file path is given.
  if (rel_type == "imports" && endpoint == "from") {
    std::string source = file_path && !file_path->empty() ? *file_path : entity_name;
    if (!source.empty()) return {ensure_file_node(source, repo_text), "file"};
  }
  if (auto id = resolve_entity_vertex(entity_name, repo, file_path)) return {*id, "code_entity"};
  std::string kind = rel_type == "imports" ? "module" : "symbol";
  return {ensure_symbol_node(entity_name, repo_text, kind), "symbol"};
}

}  // namespace kestrune::arango
