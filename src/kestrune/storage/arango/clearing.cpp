// Clearing index data: one repository's, or every repository's.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango::history {

namespace {

// Removes index data from the graph store, either for one repository or across the whole database.
// The per-repository path first reads entity ids, file paths and commit ids, then uses them to
// remove edges, and after that the documents themselves; the order matters because the later steps
// destroy what the earlier ones match on. Most optional collections are probed before use, so a
// database that lacks them can still be cleared. The steps are separate statements, so an error
// that propagates leaves the earlier removals in place.
Json text_rows(const Json& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(json_text(row));
  return out;
}

// Empties a collection: truncation, or a removal statement when the
// truncation is refused.
void empty_collection(C& c, driver::Database& database, const std::string& name) {
  try {
    database.collection(name).truncate();
  } catch (...) {
    caught_error_text();
    // The name is pasted into the statement text, so it must be a plain collection name from this
    // code and not caller input. An error from this statement propagates.
    c.aql("FOR d IN " + name + " REMOVE d IN " + name, Json());
  }
}

// Whether `name` can be a document key at all: a key with "/", or the empty
// key (the key rule gives it for an empty name), names no document, so
// nothing needs asking.
bool can_be_key(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

}  // namespace

nb::dict clear_repo_index_data(C& c, nb::handle repo, nb::handle clear_commits,
                               nb::handle clear_repo_metadata) {
  auto database = c.db();
  Json by_repo = {{"repo", py::to_json(repo)}};
  int64_t entities = 0, relationships = 0, symbol_nodes = 0, commits = 0, file_baselines = 0;
  bool state_deleted = false;

  // These three reads must stay ahead of the removals: once the entities and commits are gone,
  // nothing else tells which edges and file vertices belonged to them.
  Json entity_ids =
      text_rows(c.aql("FOR e IN code_entities FILTER e.repo == @repo RETURN e._id", by_repo));
  Json repo_files = text_rows(
      c.aql("FOR e IN code_entities FILTER e.repo == @repo RETURN DISTINCT e.file", by_repo));
  Json commit_ids =
      text_rows(c.aql("FOR c IN commits FILTER c.repo == @repo RETURN c._id", by_repo));

  // An edge without a repository is matched by file: one with a null repo and file "src/a.cpp"
  // goes if this repository had an entity in that file. An edge that names another repository
  // stays, even for the same path.
  if (database->has_collection("relationships"))
    relationships = row_count(
        c,
        "FOR r IN relationships FILTER r.repo == @repo OR (r.repo == null AND r.file IN @repo_files) "
        "REMOVE r IN relationships RETURN 1",
        Json{{"repo", by_repo["repo"]}, {"repo_files", repo_files}});
  if (database->has_collection("file_contains") && !entity_ids.empty())
    database->aql(
        "FOR e IN file_contains FILTER e.repo == @repo OR e._to IN @entity_ids "
        "REMOVE e IN file_contains",
        Json{{"repo", by_repo["repo"]}, {"entity_ids", entity_ids}});
  // Either id list is enough reason to run this, since the edge links an entity (_from) to a
  // commit (_to).
  if (database->has_collection("modified_in") && (!entity_ids.empty() || !commit_ids.empty()))
    database->aql(
        "FOR e IN modified_in FILTER e.repo == @repo OR e._from IN @entity_ids OR e._to IN @commit_ids "
        "REMOVE e IN modified_in",
        Json{{"repo", by_repo["repo"]}, {"entity_ids", entity_ids}, {"commit_ids", commit_ids}});
  // This does not depend on clear_commits: the edges from commits to files go even when the
  // commits themselves are kept.
  if (database->has_collection("commit_touches") && !commit_ids.empty())
    database->aql(
        "FOR e IN commit_touches FILTER e.repo == @repo OR e._from IN @commit_ids "
        "REMOVE e IN commit_touches",
        Json{{"repo", by_repo["repo"]}, {"commit_ids", commit_ids}});

  entities = row_count(
      c, "FOR e IN code_entities FILTER e.repo == @repo REMOVE e IN code_entities RETURN 1", by_repo);

  // The sanitized key addresses repos and change_detection_state, while repo_metadata further down
  // is keyed by the raw name. The two are not interchangeable.
  std::string repo_key = C::sanitize_key(text(repo));
  if (truthy(clear_commits)) {
    commits = row_count(c, "FOR c IN commits FILTER c.repo == @repo REMOVE c IN commits RETURN 1",
                        by_repo);
    // The repository's record is kept and just its three commit markers are set to null, so that
    // they do not name commits removed by the statement above.
    if (can_be_key(repo_key) && database->collection("repos").has(repo_key))
      database->aql(
          "FOR r IN repos FILTER r._key == @repo_key UPDATE r WITH {last_commit_sha: null, "
          "last_embedded_commit_sha: null, last_summarized_commit_sha: null} IN repos",
          Json{{"repo_key", repo_key}});
  }

  // Runs after the edge removals because the sweep below keeps a vertex that still has an edge. A
  // vertex for "a.cpp" without a repository goes if its edges went above, and stays if another
  // repository's entity still hangs on it. Vertices that carry this repository's name go
  // regardless of edges.
  if (database->has_collection("files")) {
    database->aql("FOR f IN files FILTER f.repo == @repo REMOVE f IN files", by_repo);
    // The orphan sweep stays inside this repository: its vertices without a
    // repository name, for the paths its entities had. A vertex of another
    // repository without edges (an import-only file, a file moved by
    // update_entity_path) is still that repository's data.
    database->aql(
        "FOR f IN files FILTER f.repo == null AND f.path IN @repo_files "
        "LET has_contains = FIRST(FOR e IN file_contains FILTER e._from == f._id LIMIT 1 RETURN 1) "
        "LET has_touches = FIRST(FOR e IN commit_touches FILTER e._to == f._id LIMIT 1 RETURN 1) "
        "FILTER has_contains == null AND has_touches == null REMOVE f IN files",
        Json{{"repo_files", repo_files}});
  }
  if (database->has_collection("symbol_nodes"))
    symbol_nodes = row_count(
        c, "FOR s IN symbol_nodes FILTER s.repo == @repo REMOVE s IN symbol_nodes RETURN 1", by_repo);
  if (database->has_collection("merkle_tree")) {
    // A failure here is swallowed, so the remaining steps still run; the result has no count for
    // this collection.
    try {
      c.aql("FOR m IN merkle_tree FILTER m.repo == @repo REMOVE m IN merkle_tree RETURN 1", by_repo);
    } catch (...) {
      caught_error_text();
    }
  }
  if (database->has_collection("file_baselines")) file_baselines = clear_file_baselines(c, repo);
  if (database->has_collection("change_detection_state")) {
    driver::Collection states = database->collection("change_detection_state");
    // The existence check makes state_deleted mean that a document was really there.
    if (can_be_key(repo_key) && states.has(repo_key)) {
      states.remove(repo_key);
      state_deleted = true;
    }
  }
  if (truthy(clear_repo_metadata)) {
    std::string name = text(repo);
    // The metadata document's key is the name itself; a name that is no
    // valid document key (one with "/", the empty name) has no document.
    if (database->has_collection("repo_metadata") && can_be_key(name)) {
      driver::Collection metadata = database->collection("repo_metadata");
      if (metadata.has(name)) metadata.remove(name);
    }
    // Edges in both directions go, including those by which other repositories depend on this one.
    // The vertex id is built from the raw name, as the metadata key is.
    if (database->has_collection("repo_dependencies"))
      database->aql(
          "FOR d IN repo_dependencies FILTER d._from == CONCAT('repo_metadata/', @repo) "
          "OR d._to == CONCAT('repo_metadata/', @repo) REMOVE d IN repo_dependencies",
          by_repo);
  }

  nb::dict out;
  out["entities"] = entities;
  out["relationships"] = relationships;
  out["symbol_nodes"] = symbol_nodes;
  out["commits"] = commits;
  out["file_baselines"] = file_baselines;
  // The key is left out, not set to 0, when no state document was removed.
  if (state_deleted) out["change_detection_state"] = 1;
  return out;
}

nb::dict clear_all_index_data(C& c) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"code_entities", "entities"},
      {"relationships", "relationships"},
      {"symbol_nodes", "symbol_nodes"},
      {"files", "files"},
      {"commits", "commits"},
      {"embedding_cache", "embedding_cache"},
      {"file_baselines", "file_baselines"},
      {"indexing_checkpoints", "indexing_checkpoints"},
      {"change_detection_state", "change_detection_state"},
      {"repos", "repos"},
      {"repo_metadata", "repo_metadata"},
      {"repo_dependencies", "repo_dependencies"},
  };
  auto database = c.db();
  nb::dict out;
  // Every result key starts at 0, so callers find it even when its collection does not exist.
  for (const auto& [collection, key] : kTable) out[key] = 0;
  for (const auto& [collection, key] : kTable) {
    if (!database->has_collection(collection)) continue;
    int64_t count = 0;
    try {
      count = database->collection(collection).count();
    } catch (...) {
      caught_error_text();
      count = 0;
    }
    // The count is taken before emptying, so it reports how many documents the collection held.
    out[key] = count;
    if (count <= 0) continue;
    empty_collection(c, *database, collection);
  }
  // Edges left behind would attach to entities and vertices re-created
  // under the same keys, so the commit and containment edges go as well,
  // uncounted.
  for (const char* edges : {"file_contains", "modified_in", "commit_touches"})
    if (database->has_collection(edges)) empty_collection(c, *database, edges);
  // Unlike the collections above, this one has no fallback statement: a refused truncation is
  // ignored and nothing is reported.
  if (database->has_collection("merkle_tree")) {
    try {
      database->collection("merkle_tree").truncate();
    } catch (...) {
      caught_error_text();
    }
  }
  return out;
}

// Outgoing edges always match; incoming ones need include_incoming. For repository "a", the edge a
// to b goes in either case, and b to a goes just when the flag is true.
int64_t clear_repo_dependency_edges(C& c, nb::handle repo, nb::handle include_incoming) {
  auto database = c.db();
  if (!database->has_collection("repo_dependencies")) return 0;
  return row_count(c,
                   "FOR d IN repo_dependencies FILTER d._from == CONCAT('repo_metadata/', @repo) "
                   "OR (@include_incoming AND d._to == CONCAT('repo_metadata/', @repo)) "
                   "REMOVE d IN repo_dependencies RETURN 1",
                   Json{{"repo", py::to_json(repo)}, {"include_incoming", py::to_json(include_incoming)}});
}

}  // namespace kestrune::arango::history
