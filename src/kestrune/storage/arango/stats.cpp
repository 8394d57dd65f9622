// Counts and diagnostics over entities and relationship edges, the
// import-edge backfill, and collection sizes.
#include <nanobind/stl/string.h>

#include <map>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango::history {

namespace {

// Absolute as stored: "/" first, or a drive letter, ":" and a slash or
// backslash. Leading blanks are not stripped here.
std::string absolute_test(const std::string& var) {
  // The backslashes are unescaped in three stages: eight in this literal are four in the AQL text,
  // two in the regex and one matched character. So "/src/a.py" and "C:/src/a.py" pass, as does
  // "C:" followed by a backslash, while "src/a.py" and "C:a.py" do not.
  return "REGEX_TEST(" + var + ", '^(/|[A-Za-z]:[/\\\\\\\\])')";
}

// A query fragment that expects the loop variable `r` and keeps the edges whose metadata is
// missing, unknown or at odds with the edge. An edge of type "imports" from files/... to
// symbol_nodes/... passes as valid with kinds "file" and "symbol" and status
// "imports:file_to_symbol"; any other status makes it invalid. Null and empty text count as
// missing. The two mismatch tests apply once both kinds are valid, so the 'invalid/' prefix by
// itself never decides the result.
const char* kInvalidMetadata =
    "LET has_from_kind = HAS(r, 'from_kind') AND r.from_kind != null AND TO_STRING(r.from_kind) != '' "
    "LET has_to_kind = HAS(r, 'to_kind') AND r.to_kind != null AND TO_STRING(r.to_kind) != '' "
    "LET has_status = HAS(r, 'resolution_status') AND r.resolution_status != null "
    "AND TO_STRING(r.resolution_status) != '' "
    "LET from_kind = has_from_kind ? TO_STRING(r.from_kind) : '' "
    "LET to_kind = has_to_kind ? TO_STRING(r.to_kind) : '' "
    "LET status = has_status ? TO_STRING(r.resolution_status) : '' "
    "LET valid_from_kind = from_kind IN ['code_entity', 'symbol', 'file'] "
    "LET valid_to_kind = to_kind IN ['code_entity', 'symbol', 'file'] "
    "LET from_prefix = CONCAT(from_kind == 'code_entity' ? 'code_entities' : "
    "(from_kind == 'symbol' ? 'symbol_nodes' : (from_kind == 'file' ? 'files' : 'invalid')), '/') "
    "LET to_prefix = CONCAT(to_kind == 'code_entity' ? 'code_entities' : "
    "(to_kind == 'symbol' ? 'symbol_nodes' : (to_kind == 'file' ? 'files' : 'invalid')), '/') "
    "LET endpoint_kind_mismatch = has_from_kind AND has_to_kind AND valid_from_kind AND valid_to_kind "
    "AND (NOT STARTS_WITH(TO_STRING(r._from), from_prefix) OR NOT STARTS_WITH(TO_STRING(r._to), to_prefix)) "
    "LET expected_status = CONCAT(TO_STRING(r.type), ':', from_kind, '_to_', to_kind) "
    "LET status_mismatch = has_status AND has_from_kind AND has_to_kind AND valid_from_kind "
    "AND valid_to_kind AND status != expected_status "
    "LET invalid = NOT has_from_kind OR NOT has_to_kind OR NOT has_status OR NOT valid_from_kind "
    "OR NOT valid_to_kind OR endpoint_kind_mismatch OR status_mismatch "
    "FILTER invalid ";

// The loop, repository filter and selection of one counting family; the
// loop variable is `v`.
std::string selection_head(const std::string& selection) {
  // Each head leaves `v` bound and ends in a blank, because callers append their COLLECT directly.
  // Each one also uses @repo: the callers bind it for every selection, and the server rejects a
  // bind value that the query text does not mention.
  if (selection == "entities")
    return "FOR v IN code_entities FILTER @repo == null OR v.repo == @repo ";
  // A null from_name is turned into '' first, which fails the path test, so such an edge is not
  // counted.
  if (selection == "absolute_imports")
    return "FOR v IN relationships FILTER v.type == 'imports' FILTER @repo == null OR v.repo == @repo "
           "LET from_name = v.from_name == null ? '' : TO_STRING(v.from_name) "
           "LET is_absolute = " + absolute_test("from_name") + " FILTER is_absolute ";
  // DOCUMENT gives null for an id that does not exist. An edge that has lost both ends is still
  // one row and counts once.
  if (selection == "dangling")
    return "FOR v IN relationships FILTER @repo == null OR v.repo == @repo "
           "LET dangling = DOCUMENT(v._from) == null OR DOCUMENT(v._to) == null FILTER dangling ";
  // The metadata fragment is written over `r`, so this loop uses that name and aliases it to `v`
  // afterwards for the shared tail.
  if (selection == "invalid_metadata")
    return "FOR r IN relationships FILTER @repo == null OR r.repo == @repo " +
           std::string(kInvalidMetadata) + "LET v = r ";
  // An unknown name stops here, before a query is sent; the selection text picks a branch and is
  // never pasted into the AQL.
  throw std::invalid_argument("unknown count selection " + selection);
}

}  // namespace

// Counts the rows of one selection by appending an aggregate to its head. A null repo makes the
// filter true for all rows, so the count then spans all repositories.
int64_t count_selection(C& c, const std::string& selection, nb::handle repo) {
  Json rows = c.aql(selection_head(selection) + "COLLECT WITH COUNT INTO total RETURN total",
                    Json{{"repo", py::to_json(repo)}});
  if (rows.empty()) return 0;
  nb::object first = py::from_json(rows[0]);
  return truthy(first) ? to_int(first) : 0;
}

// Groups the rows of one selection by repository. Null, absent and empty repo values fall into the
// one bucket "__missing__", so the bucket counts add up to what count_selection returns for the
// same arguments over unchanged data. With a non-null repo the filter leaves at most one bucket,
// and with no matching rows the dict is empty.
nb::dict counts_by_repo(C& c, const std::string& selection, nb::handle repo) {
  Json rows = c.aql(selection_head(selection) +
                        "LET repo_bucket = (v.repo == null OR TO_STRING(v.repo) == '') ? "
                        "'__missing__' : TO_STRING(v.repo) "
                        "COLLECT repo_name = repo_bucket WITH COUNT INTO total "
                        "SORT repo_name RETURN {repo: repo_name, count: total}",
                    Json{{"repo", py::to_json(repo)}});
  // Python dicts keep insertion order, so the SORT in the query also fixes the order of the keys
  // seen by the caller.
  nb::dict out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    nb::object r = py::from_json(row);
    nb::object name = r.attr("get")("repo");
    nb::object count = r.attr("get")("count");
    out[truthy(name) ? py_str(text(name)) : nb::str("__missing__")] =
        truthy(count) ? to_int(count) : 0;
  }
  return out;
}

// Replaces import edges that name their source by an absolute path with edges that start from the
// relative path in `file`. The new edge is stored and confirmed before the old one is removed, so
// a failure in between leaves the old edge in place. One call handles at most `limit` candidates.
nb::dict backfill_import_relationship_sources(C& c, nb::handle repo, nb::handle limit) {
  // Zero and negative limits are raised to 1, so a call looks at one candidate at least.
  int64_t lim = to_int(limit);
  if (lim < 1) lim = 1;
  // An edge qualifies when from_name is absolute and `file` is present and relative: from_name
  // "/work/src/a.py" with file "src/a.py" is taken, but the same from_name with file
  // "/work/src/a.py" is not, as it offers no relative path to use.
  Json candidates = c.aql(
      "FOR r IN relationships FILTER r.type == 'imports' FILTER @repo == null OR r.repo == @repo "
      "LET from_name = r.from_name == null ? '' : TO_STRING(r.from_name) "
      "LET file_path = r.file == null ? '' : TO_STRING(r.file) "
      "LET from_is_abs = " + absolute_test("from_name") + " "
      "LET file_is_abs = " + absolute_test("file_path") + " "
      "FILTER from_is_abs AND file_path != '' AND NOT file_is_abs "
      "LIMIT @limit "
      "RETURN {key: r._key, repo: r.repo, file: file_path, line: r.line, to_name: r.to_name}",
      Json{{"repo", py::to_json(repo)}, {"limit", lim}});

  // The counters can overlap: an edge that was rewritten but whose old copy could not be removed
  // is counted under both rewritten and errors.
  int64_t rewritten = 0, deleted = 0, skipped = 0, errors = 0;
  if (!candidates.empty()) {
    driver::Collection relationships = c.db()->collection("relationships");
    for (const auto& row_json : candidates) {
      nb::object row = py::from_json(row_json);
      nb::object get = row.attr("get");
      std::string old_key(strip_text(text_or_empty(get("key"))));
      std::string file_path(strip_text(text_or_empty(get("file"))));
      std::string to_name(strip_text(text_or_empty(get("to_name"))));
      nb::object repo_value = get("repo");
      std::string rel_repo = repo_value.is_none() ? std::string() : text_or_empty(repo_value);
      // A missing line becomes 0. The same number goes into the key and into the metadata below,
      // so both describe the same edge.
      nb::object line_value = get("line");
      int64_t line = truthy(line_value) ? to_int(line_value) : 0;
      // The path is tested again because the query did not strip it: a value with leading blanks
      // passes there as relative and may prove absolute once stripped.
      if (old_key.empty() || file_path.empty() || to_name.empty() ||
          C::is_absolute_filesystem_path(file_path)) {
        ++skipped;
        continue;
      }
      // This must be the key under which add_relationship stores the edge, since the presence
      // check below looks for it. Both are therefore built from the same stripped repo, file, line
      // and target name.
      std::string canonical = C::relationship_edge_key(rel_repo, file_path, std::to_string(line),
                                                       file_path, "imports", to_name);
      // When the keys are equal the edge must be skipped: writing it would update the edge in
      // place, and removing old_key would then delete that very edge.
      if (canonical == old_key) {
        ++skipped;
        continue;
      }
      try {
        nb::dict meta;
        meta["repo"] = py_str(rel_repo);
        meta["file"] = py_str(file_path);
        meta["line"] = line;
        c.add_relationship(py_str(file_path), py_str(to_name), nb::str("imports"), meta, nb::none(),
                           nb::none());
        // add_relationship logs a failed store and returns; only an edge
        // that is really there replaces the old one.
        if (!relationships.has(canonical))
          throw std::runtime_error("canonical edge " + canonical + " was not stored");
        ++rewritten;
        // The old edge may already be gone, so `deleted` counts the removals made here and can be
        // lower than `rewritten`.
        if (relationships.has(old_key)) {
          relationships.remove(old_key);
          ++deleted;
        }
      } catch (...) {
        // The failure of one edge is counted and logged, and the loop goes on with the next
        // candidate.
        std::string err = caught_error_text();
        ++errors;
        logger().debug("Failed to backfill import relationship edge %s: %s", old_key, err);
      }
    }
  }
  nb::dict out;
  out["candidates"] = static_cast<int64_t>(candidates.size());
  out["rewritten"] = rewritten;
  out["deleted_old_keys"] = deleted;
  out["skipped"] = skipped;
  out["errors"] = errors;
  return out;
}

// Counts edges per file and confidence, judged from the stored kinds: a symbol at either end gives
// "unresolved", code entities at both ends give "high", and the rest, such as file to code_entity
// or an edge without kinds, gives "medium". Unlike the counts above, the repo filter has no null
// escape, so a null repo matches just the edges whose repo is null.
nb::list get_relationship_confidence_by_file(C& c, nb::handle repo, nb::handle file_paths) {
  // Stays JSON null when file_paths is None or empty, and the query then takes all files; an empty
  // list does not mean "no files". Otherwise sorted() turns the given iterable, a set for example,
  // into a list.
  Json files;
  if (!file_paths.is_none() && truthy(file_paths)) {
    nb::object sorted = nb::module_::import_("builtins").attr("sorted")(file_paths);
    files = py::to_json(sorted);
  }
  return only_dicts(c.aql_python(
      "FOR r IN relationships FILTER r.repo == @repo FILTER @files == null OR r.file IN @files "
      "LET fk = TO_STRING(r.from_kind) LET tk = TO_STRING(r.to_kind) "
      "LET confidence = (fk == 'symbol' OR tk == 'symbol') ? 'unresolved' : "
      "((fk == 'code_entity' AND tk == 'code_entity') ? 'high' : 'medium') "
      "COLLECT file = r.file, conf = confidence WITH COUNT INTO cnt "
      "RETURN {file: file, confidence: conf, count: cnt}",
      Json{{"repo", py::to_json(repo)}, {"files", files}}));
}

nb::dict get_stats(C& c) {
  auto database = c.db();
  nb::dict out;
  // Pairs of result key and collection name. The sizes cover whole collections, not one
  // repository.
  static const std::pair<const char*, const char*> kSizes[] = {
      {"entities", "code_entities"}, {"symbol_nodes", "symbol_nodes"}, {"commits", "commits"},
      {"relationships", "relationships"}, {"repos", "repos"}};
  for (const auto& [key, collection] : kSizes) out[key] = database->collection(collection).count();
  return out;
}

}  // namespace kestrune::arango::history
