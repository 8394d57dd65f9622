// Commit documents and the two kinds of commit edge: commit_touches (commit
// to file vertex) and modified_in (code entity to commit).
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

#include <unordered_map>

namespace kestrune::arango::history {

namespace {

// The repo prefix lets one sha exist in two repos as two documents: repo "app" with sha "9f3"
// gives "app__9f3" before sanitizing, an empty repo gives "9f3". Edges and lookups here derive the
// key the same way, so a change to the format cuts them off from commits already stored.
std::string commit_key_of(const std::string& sha, const std::string& repo) {
  return C::sanitize_key(repo.empty() ? sha : repo + "__" + sha);
}

// The has() probe turns every 404 into nullopt, a missing collection included, whereas get() does
// so for one error number and raises for the rest.
std::optional<Json> read(driver::Collection& coll, const std::string& key) {
  if (!coll.has(key)) return std::nullopt;
  return coll.get(key);
}

// Existence test, then partial update or insert; a failure is logged.
void upsert_edge(driver::Collection& coll, const Json& doc, const char* what) {
  // Read ahead of the try because the handler needs the key for its log line.
  std::string key = doc["_key"].get<std::string>();
  try {
    if (coll.has(key)) {
      coll.update(doc);
    } else {
      coll.insert(doc);
    }
  } catch (...) {
    // Works on the exception in flight, so it has to run inside the handler. What is not an
    // ordinary error is rethrown from here and still reaches the caller.
    std::string err = caught_error_text();
    logger().debug("Failed to upsert %s edge %s: %s", what, key, err);
  }
}

// The file vertex add_commit_file_edge inserts when missing.
Json file_node(const std::string& file_key, const std::string& path, const std::string& repo_text,
               nb::handle repo) {
  // repo_text only decides whether the field exists; the stored value is the caller's own object
  // as JSON. An empty repo leaves the field out instead of storing null.
  Json node = {{"_key", file_key}, {"path", path}};
  if (!repo_text.empty()) node["repo"] = py::to_json(repo);
  return node;
}

// The key depends only on commit, path and repo, so adding the same pair again hits the same edge.
// The repo enters twice, once through ckey: repo "app", ckey "app__9f3" and path "a.py" give
// "app__app__9f3_a.py" before sanitizing.
Json commit_touches_edge(const std::string& ckey, const std::string& file_key,
                         const std::string& path, const std::string& repo_text, nb::handle repo) {
  Json edge = {{"_from", "commits/" + ckey}, {"_to", "files/" + file_key}, {"file_path", path}};
  if (!repo_text.empty()) edge["repo"] = py::to_json(repo);
  std::string raw = ckey + "_" + path;
  edge["_key"] = C::sanitize_key(repo_text.empty() ? raw : repo_text + "__" + raw);
  return edge;
}

// Runs from entity to commit, the opposite way to commit_touches. Entity "e1" and ckey "app__9f3"
// in repo "app" give the key "app__e1_app__9f3" before sanitizing.
Json modified_in_edge(const std::string& entity_key, const std::string& ckey,
                      const std::string& repo_text, nb::handle repo) {
  std::string raw = entity_key + "_" + ckey;
  Json edge = {{"_key", C::sanitize_key(repo_text.empty() ? raw : repo_text + "__" + raw)},
               {"_from", "code_entities/" + entity_key},
               {"_to", "commits/" + ckey},
               {"type", "modified_in"}};
  if (!repo_text.empty()) edge["repo"] = py::to_json(repo);
  return edge;
}

// upsert_commit's key and the map's "_key" set to it.
std::string keyed_commit(nb::handle commit) {
  if (!nb::isinstance<nb::dict>(commit)) throw nb::type_error("commit must be a dict");
  nb::dict map = nb::borrow<nb::dict>(commit);
  // "commit_sha" wins over "_key" when both are present. With neither, sha stays empty and the key
  // is built from the repo alone.
  std::string sha;
  if (map.contains("commit_sha")) {
    sha = text(map["commit_sha"]);
  } else if (map.contains("_key")) {
    sha = text(map["_key"]);
  }
  std::string repo = map.contains("repo") ? text_or_empty(map["repo"]) : std::string();
  std::string key = commit_key_of(sha, repo);
  // The borrowed dict is the caller's own object, so the caller sees the new "_key" too. Both
  // upserts convert the commit to JSON after this call; converting earlier would send a document
  // without the derived key.
  map["_key"] = py_str(key);
  return key;
}

}  // namespace

// Same derivation as the upserts, so a key can be computed without a database request.
std::string commit_key(nb::handle commit_sha, nb::handle repo) {
  return commit_key_of(text(commit_sha), text_or_empty(repo));
}

// An existing commit is patched, so stored fields that the new dict does not mention survive.
std::string upsert_commit(C& c, nb::handle commit) {
  driver::Collection commits = c.db()->collection("commits");
  std::string key = keyed_commit(commit);
  Json doc = py::to_json(commit);
  if (commits.has(key)) {
    commits.update(doc);
  } else {
    commits.insert(doc);
  }
  return key;
}

// The returned list has one key per input commit in input order, repeats included, even though the
// documents pass through one_per_key before they are sent. A non-dict raises before the statement
// runs, so nothing is written, but the dicts ahead of it already carry their "_key".
nb::list upsert_commits_batch(C& c, nb::handle commits, nb::handle keep_enrichment) {
  auto database = c.db();
  nb::list keys;
  Json docs = Json::array();
  for (nb::handle commit : commits) {
    keys.append(py_str(keyed_commit(commit)));
    docs.push_back(py::to_json(commit));
  }
  if (docs.empty()) return keys;
  database->aql(statements::kUpsertCommits,
                Json{{"docs", one_per_key(docs, false)}, {"keep_enrichment", truthy(keep_enrichment)}});
  return keys;
}

// Tries the repo-qualified key, then the bare sha key, and last a query on the commit_sha field,
// which runs only when repo is None.
nb::object get_commit(C& c, nb::handle commit_sha, nb::handle repo) {
  driver::Collection commits = c.db()->collection("commits");
  std::string sha = text(commit_sha);
  bool scoped = truthy(repo);
  if (scoped) {
    nb::object doc = coerce(read(commits, commit_key_of(sha, text(repo))));
    if (!doc.is_none()) return doc;
  }
  std::string bare = commit_key_of(sha, "");
  if (commits.has(bare)) {
    nb::object doc = coerce(commits.get(bare));
    if (doc.is_none()) return doc;
    // The bare key says nothing about the repo, so a scoped lookup accepts this document only if
    // its own "repo" field equals the one asked for. A document without that field does not match.
    if (scoped && !nb::borrow<nb::dict>(doc).attr("get")("repo").equal(repo)) return nb::none();
    return doc;
  }
  // An empty string is not None: it skips the scoped lookup above, yet stops here and does not
  // search across repos.
  if (!repo.is_none()) return nb::none();
  // There is no sort, so if several repos hold this sha, which of them comes back is unspecified.
  Json rows = c.aql("FOR c IN commits FILTER c.commit_sha == @sha LIMIT 1 RETURN c",
                    Json{{"sha", py::to_json(commit_sha)}});
  for (const auto& row : rows)
    if (row.is_object()) return py::from_json(row);
  return nb::none();
}

bool update_commit_summary(C& c, nb::handle commit_sha, nb::handle summary, nb::handle embedding,
                           nb::handle repo) {
  // The patch uses the key of the document found, which may be the bare one, so it is not
  // recomputed from sha and repo.
  nb::object found = get_commit(c, commit_sha, repo);
  if (found.is_none()) return false;
  nb::object key_value = found.attr("get")("_key");
  std::string key = key_value.is_none() ? std::string() : text(key_value);
  if (key.empty()) return false;
  // None means "leave as stored": the field stays out of the patch. No "_rev" is copied either, so
  // the update carries no revision precondition.
  Json patch = {{"_key", key}};
  if (!summary.is_none()) patch["summary"] = py::to_json(summary);
  if (!embedding.is_none()) patch["embedding"] = py::to_json(embedding);
  c.db()->collection("commits").update(patch);
  return true;
}

void add_commit_file_edge(C& c, nb::handle commit_sha, nb::handle file_path, nb::handle repo) {
  auto database = c.db();
  // Without the edge collection the call does nothing, and no file vertex is created.
  if (!database->has_collection("commit_touches")) return;
  driver::Collection edges = database->collection("commit_touches");
  driver::Collection files = database->collection("files");
  std::string repo_text = text_or_empty(repo);
  std::string path = text(file_path);
  std::string file_key = C::file_key(path, repo_text);
  // The vertex goes in before the edge that points to it. A failed insert is only logged and the
  // edge is still attempted.
  if (!files.has(file_key)) {
    try {
      files.insert(file_node(file_key, path, repo_text, repo));
    } catch (...) {
      std::string err = caught_error_text();
      logger().debug("Failed to insert file node %s: %s", file_key, err);
    }
  }
  std::string ckey = commit_key_of(text(commit_sha), repo_text);
  Json edge = commit_touches_edge(ckey, file_key, path, repo_text, repo);
  upsert_edge(edges, edge, "commit_touches");
}

void add_modified_in_edges(C& c, nb::handle file_path, nb::handle commit_sha, nb::handle repo) {
  auto database = c.db();
  if (!database->has_collection("modified_in")) return;
  driver::Collection edges = database->collection("modified_in");
  try {
    // A null @repo switches the second filter off, so entities of every repo with this file path
    // get an edge.
    Json rows = c.aql(
        "FOR e IN code_entities FILTER e.file == @file_path "
        "FILTER @repo == null OR e.repo == @repo RETURN e._key",
        Json{{"file_path", py::to_json(file_path)}, {"repo", py::to_json(repo)}});
    std::string repo_text = text_or_empty(repo);
    std::string ckey = commit_key_of(text(commit_sha), repo_text);
    for (const auto& row : rows) {
      // upsert_edge handles its own failures, so one bad edge does not stop the others; the outer
      // handler covers the query and the key building.
      upsert_edge(edges, modified_in_edge(json_text(row), ckey, repo_text, repo), "modified_in");
    }
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug("Failed to build modified_in edges for %s: %s", text(file_path), err);
  }
}

int64_t add_commit_edges_batch(C& c, nb::handle pairs, nb::handle repo) {
  auto database = c.db();
  std::string repo_text = text_or_empty(repo);
  Json files = Json::array(), touches = Json::array();
  // Paths in order of first appearance, each with the commit keys that changed it.
  std::vector<std::string> paths;
  std::unordered_map<std::string, std::vector<std::string>> commits_of;
  for (nb::handle pair : pairs) {
    // Accepts any iterable of two items as a pair, not just tuples. The result is a new reference,
    // hence steal.
    PyObject* t = PySequence_Tuple(pair.ptr());
    if (!t) throw nb::python_error();
    nb::tuple parts = nb::steal<nb::tuple>(t);
    if (parts.size() != 2) throw nb::value_error("expected (commit_sha, file_path) pairs");
    std::string path = text(parts[1]);
    std::string ckey = commit_key_of(text(parts[0]), repo_text);
    std::string file_key = C::file_key(path, repo_text);
    files.push_back(file_node(file_key, path, repo_text, repo));
    touches.push_back(commit_touches_edge(ckey, file_key, path, repo_text, repo));
    // Pairs (s1, a), (s2, b), (s3, a) give paths [a, b], with the keys of s1 and s3 under a. ckey
    // is moved away below, so the touches edge has to be built before that.
    auto [it, fresh] = commits_of.try_emplace(path);
    if (fresh) paths.push_back(path);
    it->second.push_back(std::move(ckey));
  }
  if (paths.empty()) return 0;
  int64_t written = 0;
  if (database->has_collection("commit_touches")) {
    // File vertices are written before the edges that refer to them. They do not count towards the
    // result, which adds up the rows returned by the two edge statements.
    database->aql(statements::kInsertFileNodes, batch_bind("files", std::move(files), true));
    written += static_cast<int64_t>(
        database->aql(statements::kUpsertCommitTouches, batch_bind("edges", std::move(touches), false)).size());
  }
  if (database->has_collection("modified_in")) {
    Json rows = database->aql(statements::kEntityKeysByFiles,
                              Json{{"files", paths}, {"repo", py::to_json(repo)}});
    std::unordered_map<std::string, std::vector<std::string>> entities_of;
    for (const auto& row : rows)
      if (row.is_array() && row.size() == 2 && row[0].is_string())
        entities_of[row[0].get<std::string>()].push_back(json_text(row[1]));
    Json edges = Json::array();
    // Each path contributes commits times entities: two commits and three entities make six edges.
    // A path without entities adds none.
    for (const auto& path : paths)
      for (const auto& ckey : commits_of[path])
        for (const auto& entity_key : entities_of[path])
          edges.push_back(modified_in_edge(entity_key, ckey, repo_text, repo));
    if (!edges.empty())
      written += static_cast<int64_t>(
          database->aql(statements::kUpsertModifiedIn, batch_bind("edges", std::move(edges), false)).size());
  }
  return written;
}

}  // namespace kestrune::arango::history
