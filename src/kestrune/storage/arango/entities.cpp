// Code-entity reads and the removal of one file's entities with their edges
// and file vertex.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango {

namespace {

// The separator goes in front of each part but the first, so {"a", "b"} gives "a AND b" and a
// single part comes back bare. Parts are not wrapped, so a part containing OR must bring its own
// parentheses.
std::string join_and(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " AND ";
    out += parts[i];
  }
  return out;
}

// The repository argument as the "@repo == null OR x.repo == @repo" filter
// binds it: None stays null, anything else goes as passed.
Json repo_bind(nb::handle repo) { return py::to_json(repo); }

}  // namespace

nb::object ArangoClient::get_entity(const std::string& entity_id) {
  driver::Collection entities = db()->collection("code_entities");
  // An unknown key ends here as None. The result of get is tested again below because has and get
  // are separate calls, and the document can disappear between them.
  if (!entities.has(entity_id)) return nb::none();
  std::optional<Json> doc = entities.get(entity_id);
  if (!doc || !doc->is_object()) return nb::none();
  return py::from_json(*doc);
}

nb::list ArangoClient::get_entity_by_name(nb::handle name, nb::handle file, nb::handle repo) {
  // With @name "foo" this matches "foo" and "foo[1]" but not "foobar": a longer name must go on
  // with "[" and end in "]".
  std::vector<std::string> filters = {
      "(e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) AND RIGHT(e.name, 1) == ']'))"};
  Json bind = {{"name", py::to_json(name)}};
  // A falsy file or repo, such as None or "", adds no condition and so searches across all values.
  // Filter and binding are added together because ArangoDB rejects a bind variable that the query
  // does not use.
  if (truthy(file)) {
    filters.push_back("e.file == @file");
    bind["file"] = py::to_json(file);
  }
  if (truthy(repo)) {
    filters.push_back("e.repo == @repo");
    bind["repo"] = py::to_json(repo);
  }
  std::string q = "FOR e IN code_entities FILTER " + join_and(filters) +
                  " SORT e.start_line ASC RETURN e";
  return only_dicts(aql_python(q, bind));
}

bool ArangoClient::entity_exists(nb::handle name, nb::handle repo) {
  std::vector<std::string> filters = {
      "(e.name == @name OR STARTS_WITH(e.name, CONCAT(@name, '[')))"};
  Json bind = {{"name", py::to_json(name)}};
  if (truthy(repo)) {
    filters.push_back("e.repo == @repo");
    bind["repo"] = py::to_json(repo);
  }
  std::string q = "FOR e IN code_entities FILTER " + join_and(filters) + " LIMIT 1 RETURN 1";
  return !aql(q, bind).empty();
}

bool ArangoClient::file_exists_in_entities(const std::string& file_path, nb::handle repo) {
  size_t slash = file_path.rfind('/');
  // "src/a.cpp" gives "a.cpp"; a path without a slash is its own file name.
  std::string filename = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  Json bind = {{"file_path", file_path}, {"filename", filename}};
  // One flag picks both the statement and the binding, which keeps the two in step.
  bool by_repo = truthy(repo);
  if (by_repo) bind["repo"] = py::to_json(repo);
  return !aql(statements::file_in_entities(by_repo), bind).empty();
}

nb::set ArangoClient::get_entity_base_names_by_file(nb::handle file_path, nb::handle repo) {
  Json bind = {{"file", py::to_json(file_path)}, {"repo", repo_bind(repo)}};
  Json rows = aql(statements::kEntityNamesByFile, bind);
  nb::set out;
  for (const auto& row : rows) {
    // get_ref below needs a string value, so rows of other types are skipped first.
    if (!row.is_string()) continue;
    std::string base = base_entity_name(row.get_ref<const std::string&>());
    if (!base.empty()) out.add(py_str(base));
  }
  return out;
}

// The keys are read before anything is removed, because the edge clean-up needs the ids of
// entities that the last statement deletes. The result counts those entities only, not edges or
// the file vertex.
int64_t ArangoClient::delete_entities_by_file(const std::string& file_path, nb::handle repo) {
  Json file_repo = {{"file", file_path}, {"repo", repo_bind(repo)}};
  Json keys = aql(
      "FOR entity IN code_entities FILTER entity.file == @file "
      "FILTER @repo == null OR entity.repo == @repo RETURN entity._key",
      file_repo);
  // Edges refer to documents by full id, so key "abc" becomes "code_entities/abc" for the
  // comparisons with _from and _to.
  Json entity_ids = Json::array();
  for (const auto& k : keys)
    entity_ids.push_back("code_entities/" + text(py::from_json(k)));

  auto database = db();
  // Matched by the edge's own file field, not by entity id, so this needs no list of keys.
  database->aql(
      "FOR rel IN relationships FILTER rel.file == @file "
      "FILTER @repo == null OR rel.repo == @repo REMOVE rel IN relationships",
      file_repo);

  std::string repo_text = text_or_empty(repo);
  // A statement naming a collection that does not exist fails, hence the test before each optional
  // one.
  if (database->has_collection("file_contains"))
    database->aql(
        "FOR edge IN file_contains FILTER edge._to IN @entity_ids OR edge._from == @file_vertex_id "
        "REMOVE edge IN file_contains",
        Json{{"entity_ids", entity_ids}, {"file_vertex_id", file_vertex_id(file_path, repo_text)}});
  if (database->has_collection("modified_in"))
    database->aql("FOR edge IN modified_in FILTER edge._from IN @entity_ids REMOVE edge IN modified_in",
                  Json{{"entity_ids", entity_ids}});
  if (database->has_collection("files")) {
    driver::Collection files = database->collection("files");
    std::string key = file_key(file_path, repo_text);
    if (files.has(key)) files.remove(key);
  }
  Json removed = aql(
      "FOR entity IN code_entities FILTER entity.file == @file "
      "FILTER @repo == null OR entity.repo == @repo REMOVE entity IN code_entities RETURN OLD",
      file_repo);
  // RETURN OLD yields one row per removed entity, so the row count is the number deleted.
  return static_cast<int64_t>(removed.size());
}

}  // namespace kestrune::arango
