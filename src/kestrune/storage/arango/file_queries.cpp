// Per-file entity reads, targeted deletions of entities and relationship
// edges, and the move of a file's entities, edges and vertex to a new path.
#include <nanobind/stl/string.h>

#include <unordered_set>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango::history {

namespace {

// Written for the loop variable e. It is the filter that needs the @file_path and @filename
// bindings, so both readers below supply them.
const char* kFileMatch = statements::kEntityInFile;

// "a/b.py" gives "b.py", and a path without a slash is returned whole.
std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join_and(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : "") + parts[i];
  return out;
}

// Looked up in the Python module on every call, so the list has a single home there and a changed
// value applies to the next query.
Json non_code_types() {
  return py::to_json(nb::module_::import_("kestrune.storage.arango").attr("NON_CODE_TYPES"));
}

}  // namespace

// Builds the query from filters that depend on the arguments. Only fixed text is joined into the
// query; caller values go in as bind variables, each added in the same branch as the text that
// uses it.
nb::list get_entities_by_file(C& c, nb::handle file_path, nb::handle repo, nb::handle entity_types,
                              nb::handle limit, nb::handle offset, nb::handle include_text,
                              nb::handle max_text_length) {
  std::string path = text(file_path);
  Json bind = {{"file_path", path},
               {"filename", base_name(path)},
               {"limit", py::to_json(limit)},
               {"offset", py::to_json(offset)}};
  std::vector<std::string> filters = {kFileMatch};
  // A given type list replaces the default exclusion, so naming a non-code type returns it. None
  // or an empty list falls back to leaving out the non-code types.
  if (truthy(entity_types)) {
    filters.push_back("e.type IN @entity_types");
    bind["entity_types"] = py::to_json(entity_types);
  } else {
    filters.push_back("e.type NOT IN @exclude_types");
    bind["exclude_types"] = non_code_types();
  }
  if (truthy(repo)) {
    filters.push_back("e.repo == @repo");
    bind["repo"] = py::to_json(repo);
  }
  std::string fields =
      "name: e.name, type: e.type, start_line: e.start_line, end_line: e.end_line, "
      "file: e.file, repo: e.repo, language: e.language";
  if (truthy(include_text)) {
    // Bound only when the text field is requested, since ArangoDB rejects a bind variable that the
    // query does not mention.
    bind["max_text_length"] = py::to_json(max_text_length);
    fields += ", text: LEFT(e.text, @max_text_length)";
  }
  // Offset comes before the limit in AQL: offset 20 with limit 10 skips the first 20 rows by start
  // line and returns up to 10 more.
  std::string q = "FOR e IN code_entities FILTER " + join_and(filters) +
                  " SORT e.start_line ASC LIMIT @offset, @limit RETURN {" + fields + "}";
  return only_dicts(c.aql_python(q, bind));
}

// Unlike get_entities_by_file, the rows carry _id and _key, the non-code types are always left
// out, and there is no offset.
nb::list get_entity_records_by_file(C& c, nb::handle file_path, nb::handle repo,
                                    nb::handle limit) {
  std::string path = text(file_path);
  Json bind = {{"file_path", path},
               {"filename", base_name(path)},
               {"limit", py::to_json(limit)},
               {"exclude_types", non_code_types()}};
  std::vector<std::string> filters = {kFileMatch, "e.type NOT IN @exclude_types"};
  if (truthy(repo)) {
    filters.push_back("e.repo == @repo");
    bind["repo"] = py::to_json(repo);
  }
  std::string q = "FOR e IN code_entities FILTER " + join_and(filters) +
                  " SORT e.start_line ASC LIMIT @limit RETURN {id: e._id, key: e._key, "
                  "name: e.name, type: e.type, start_line: e.start_line, end_line: e.end_line, "
                  "file: e.file, repo: e.repo, language: e.language}";
  return only_dicts(c.aql_python(q, bind));
}

// Accepts full ids and bare keys alike. Edges that touch the entities go first and the entities
// last; the result counts removed entities, not edges.
int64_t delete_entities_by_ids(C& c, nb::handle entity_ids) {
  if (!truthy(entity_ids)) return 0;
  Json keys = Json::array();
  std::unordered_set<std::string> seen;
  for (nb::handle item : entity_ids) {
    std::string raw(strip_text(text(item)));
    if (raw.empty()) continue;
    // Whatever stands before the first slash is dropped, so " code_entities/abc " and "abc" both
    // become "abc", and the second is skipped as a duplicate.
    size_t slash = raw.find('/');
    std::string key = slash == std::string::npos ? raw : raw.substr(slash + 1);
    if (key.empty() || !seen.insert(key).second) continue;
    keys.push_back(key);
  }
  if (keys.empty()) return 0;
  Json ids = Json::array();
  // The edge statements compare _from and _to with full ids, while the last statement compares
  // _key, so both forms are needed.
  for (const auto& k : keys) ids.push_back("code_entities/" + k.get<std::string>());

  auto database = c.db();
  Json by_ids = {{"entity_ids", ids}};
  if (database->has_collection("relationships"))
    database->aql(
        "FOR r IN relationships FILTER r._from IN @entity_ids OR r._to IN @entity_ids "
        "REMOVE r IN relationships",
        by_ids);
  if (database->has_collection("file_contains"))
    database->aql("FOR e IN file_contains FILTER e._to IN @entity_ids REMOVE e IN file_contains",
                  by_ids);
  if (database->has_collection("modified_in"))
    database->aql("FOR e IN modified_in FILTER e._from IN @entity_ids REMOVE e IN modified_in",
                  by_ids);
  // RETURN 1 gives one small row per removed entity for row_count to count.
  return row_count(c, "FOR e IN code_entities FILTER e._key IN @keys REMOVE e IN code_entities RETURN 1",
                   Json{{"keys", keys}});
}

namespace {

// The {start, end} maps of (start, end) pairs: start raised to 1, end to start.
Json line_ranges_json(nb::handle line_ranges) {
  Json ranges = Json::array();
  for (nb::handle item : line_ranges) {
    // Takes any iterable, so a list [3, 7] works like a tuple. The call returns a new reference,
    // which steal takes over; null means a Python error is already set.
    PyObject* t = PySequence_Tuple(item.ptr());
    if (!t) throw nb::python_error();
    nb::tuple pair = nb::steal<nb::tuple>(t);
    // The length checks raise the same ValueError messages as unpacking a pair in Python.
    if (pair.size() < 2)
      throw nb::value_error(("not enough values to unpack (expected 2, got " +
                             std::to_string(pair.size()) + ")").c_str());
    if (pair.size() > 2) throw nb::value_error("too many values to unpack (expected 2)");
    // The end is held against the start already raised: (0, 5) becomes 1 to 5, (10, 3) becomes 10
    // to 10, and (-4, -2) becomes 1 to 1.
    int64_t start = std::max<int64_t>(1, to_int(pair[0]));
    int64_t end = std::max<int64_t>(start, to_int(pair[1]));
    ranges.push_back(Json{{"start", start}, {"end", end}});
  }
  return ranges;
}

}  // namespace

int64_t delete_relationships_by_file_and_line_ranges(C& c, nb::handle file_path,
                                                     nb::handle line_ranges, nb::handle repo) {
  Json ranges = line_ranges_json(line_ranges);
  // No ranges means nothing to delete, not the whole file.
  if (ranges.empty()) return 0;
  return row_count(c, statements::kRemoveRelationshipsOfFiles,
                   Json{{"files", Json::array({py::to_json(file_path)})},
                        {"repo", py::to_json(repo)},
                        {"ranges", std::move(ranges)}});
}

int64_t delete_relationships_by_files_and_line_ranges(C& c, nb::handle file_paths,
                                                      nb::handle line_ranges, nb::handle repo) {
  // Converted before the test for emptiness, so a malformed range raises even when there are no
  // files.
  Json ranges = line_ranges_json(line_ranges);
  Json files = Json::array();
  std::unordered_set<std::string> seen;
  for (nb::handle item : file_paths) {
    std::string path = text(item);
    // insert copies the path into the set, which leaves the original intact to be moved into the
    // array.
    if (seen.insert(path).second) files.push_back(std::move(path));
  }
  if (ranges.empty() || files.empty()) return 0;
  return row_count(c, statements::kRemoveRelationshipsOfFiles,
                   Json{{"files", std::move(files)}, {"repo", py::to_json(repo)}, {"ranges", std::move(ranges)}});
}

// Rewrites the file field of entities and relationships, then replaces the file vertex, then
// points edges at the new vertex. The result is the number of entities moved; edges are not
// counted.
int64_t update_entity_path(C& c, nb::handle old_path, nb::handle new_path, nb::handle repo) {
  try {
    Json paths = {{"old_path", py::to_json(old_path)},
                  {"new_path", py::to_json(new_path)},
                  {"repo", py::to_json(repo)}};
    int64_t moved = row_count(
        c,
        "FOR e IN code_entities FILTER e.file == @old_path FILTER @repo == null OR e.repo == @repo "
        "UPDATE e WITH {file: @new_path} IN code_entities RETURN NEW",
        paths);
    auto database = c.db();
    database->aql(
        "FOR r IN relationships FILTER r.file == @old_path FILTER @repo == null OR r.repo == @repo "
        "UPDATE r WITH {file: @new_path} IN relationships",
        paths);
    std::string repo_text = text_or_empty(repo);
    std::string new_text = text(new_path);
    // The keys are derived from path and repository together, so both must use the same repository
    // text or the old vertex would not be found.
    std::string old_key = C::file_key(text(old_path), repo_text);
    std::string new_key = C::file_key(new_text, repo_text);
    driver::Collection files = database->collection("files");
    if (files.has(old_key)) files.remove(old_key);
    // A vertex already stored under the new path is kept as it is.
    if (!files.has(new_key)) {
      Json node = {{"_key", new_key}, {"path", py::to_json(new_path)}};
      // A vertex without a repository has no repo field at all, rather than a null one.
      if (!repo_text.empty()) node["repo"] = py::to_json(repo);
      try {
        files.insert(node);
      } catch (...) {
        caught_error_text();  // a vertex written meanwhile is as good as ours
      }
    }
    // Edges name their ends by full id and do not follow a vertex to a new key, so each end is
    // rewritten by its own statement. An edge with the old file at both ends is changed by both.
    Json ids = {{"old_file_id", "files/" + old_key},
                {"new_file_id", "files/" + new_key},
                {"repo", py::to_json(repo)}};
    database->aql(
        "FOR r IN relationships FILTER r._from == @old_file_id "
        "FILTER @repo == null OR r.repo == @repo UPDATE r WITH {_from: @new_file_id} IN relationships",
        ids);
    database->aql(
        "FOR r IN relationships FILTER r._to == @old_file_id "
        "FILTER @repo == null OR r.repo == @repo UPDATE r WITH {_to: @new_file_id} IN relationships",
        ids);
    return moved;
  } catch (...) {
    // A failure caught here gives 0, the same result as when no entity has the old path.
    caught_error_text();
    return 0;
  }
}

}  // namespace kestrune::arango::history
