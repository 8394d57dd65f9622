// Change-detection state (one document per repository, replaced whole on
// every save) and file baselines (one document per repository and file).
//
// The baseline key passes through the key rule, so two paths can share a
// key; a document is only handed out for the repository and file it was
// stored for.
#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango::history {

namespace {

const char* kState = "change_detection_state";
const char* kBaselines = "file_baselines";

// The text of a document's `repo` or `file` as the key is built from it:
// a missing or false value counts as empty.
std::string field_text(nb::handle doc, const char* name) {
  return text_or_empty(doc.attr("get")(name));
}

std::string key_of(const std::string& repo, const std::string& file) {
  return C::sanitize_key(repo + "__" + file);
}

// Whether a stored baseline is the one of this repository and file: another
// path that the key rule maps to the same key is another file.
bool belongs_to(nb::handle doc, nb::handle repo, nb::handle file_path) {
  return field_text(doc, "repo") == text(repo) && field_text(doc, "file") == text(file_path);
}

nb::object baseline_by_query(C& c, nb::handle repo, nb::handle file_path) {
  Json rows = c.aql(
      "FOR b IN file_baselines FILTER b.repo == @repo AND b.file == @file LIMIT 1 RETURN b",
      Json{{"repo", py::to_json(repo)}, {"file", py::to_json(file_path)}});
  for (const auto& row : rows)
    if (row.is_object()) return py::from_json(row);
  return nb::none();
}

}  // namespace

void save_change_detection_state(C& c, nb::handle repo, nb::handle stat_cache, nb::handle trie,
                                 nb::handle root_hash, nb::handle scan_config_fingerprint) {
  try {
    auto database = c.db();
    if (!database->has_collection(kState)) database->create_collection(kState, false);
    driver::Collection states = database->collection(kState);
    std::string key = C::sanitize_key(text(repo));
    Json doc = {{"_key", key},
                {"repo", py::to_json(repo)},
                {"stat_cache", py::to_json(stat_cache)},
                {"trie", py::to_json(trie)},
                {"root_hash", py::to_json(root_hash)},
                {"scan_config_fingerprint", py::to_json(scan_config_fingerprint)}};
    if (states.has(key)) {
      states.replace(doc);
    } else {
      states.insert(doc);
    }
  } catch (...) {
    nb::object exc = caught_exception();
    logger().log(py::Level::kDebug, exc, "Failed to save change detection state for %s",
                 nb::borrow(repo));
  }
}

nb::object load_change_detection_state(C& c, nb::handle repo) {
  try {
    auto database = c.db();
    if (!database->has_collection(kState)) return nb::none();
    nb::object doc = coerce(database->collection(kState).get(C::sanitize_key(text(repo))));
    if (doc.is_none()) return nb::none();
    nb::object get = doc.attr("get");
    nb::dict out;
    out["stat_cache"] = get("stat_cache");
    out["trie"] = get("trie");
    out["root_hash"] = get("root_hash");
    out["scan_config_fingerprint"] = get("scan_config_fingerprint", "");
    return out;
  } catch (...) {
    caught_error_text();
    return nb::none();
  }
}

std::string file_baseline_key(nb::handle repo, nb::handle file_path) {
  return key_of(text(repo), text(file_path));
}

std::string upsert_file_baseline(C& c, nb::handle document) {
  driver::Collection baselines = c.db()->collection(kBaselines);
  std::string repo = field_text(document, "repo");
  std::string file = field_text(document, "file");
  if (repo.empty() || file.empty())
    throw nb::value_error("file baseline requires non-empty repo and file");
  std::string key = key_of(repo, file);
  Json doc = py::to_json(document);
  doc["_key"] = key;
  if (baselines.has(key)) {
    baselines.update(doc);
  } else {
    baselines.insert(doc);
  }
  return key;
}

int64_t upsert_file_baselines_batch(C& c, nb::handle documents) {
  if (documents.is_none() || !truthy(documents)) return 0;
  std::vector<std::pair<nb::object, std::string>> valid;
  for (nb::handle item : documents) {
    std::string repo = field_text(item, "repo");
    std::string file = field_text(item, "file");
    if (repo.empty() || file.empty()) continue;
    valid.emplace_back(nb::borrow(item), key_of(repo, file));
  }
  if (valid.empty()) return 0;
  try {
    // Conversion is part of the write: a value JSON cannot hold fails the
    // batch as the statement would.
    Json batch = Json::array();
    for (const auto& [item, key] : valid) {
      Json doc = py::to_json(item);
      doc["_key"] = key;
      batch.push_back(std::move(doc));
    }
    return row_count(c, statements::kUpsertFileBaselines, Json{{"documents", std::move(batch)}});
  } catch (...) {
    std::string err = caught_error_text();
    logger().debug("Failed to batch upsert file baselines: %s", err);
    return 0;
  }
}

nb::object get_file_baseline(C& c, nb::handle repo, nb::handle file_path) {
  std::string key = file_baseline_key(repo, file_path);
  driver::Collection baselines = c.db()->collection(kBaselines);
  try {
    nb::object doc = coerce(baselines.get(key));
    if (!doc.is_none() && belongs_to(doc, repo, file_path)) return doc;
  } catch (...) {
    caught_error_text();
  }
  return baseline_by_query(c, repo, file_path);
}

int64_t delete_file_baseline(C& c, nb::handle repo, nb::handle file_path) {
  std::string key = file_baseline_key(repo, file_path);
  driver::Collection baselines = c.db()->collection(kBaselines);
  try {
    nb::object doc = coerce(baselines.get(key));
    if (!doc.is_none() && belongs_to(doc, repo, file_path)) {
      baselines.remove(key);
      return 1;
    }
  } catch (...) {
    caught_error_text();
  }
  return row_count(c,
                   "FOR b IN file_baselines FILTER b.repo == @repo AND b.file == @file "
                   "REMOVE b IN file_baselines RETURN 1",
                   Json{{"repo", py::to_json(repo)}, {"file", py::to_json(file_path)}});
}

bool move_file_baseline(C& c, nb::handle repo, nb::handle old_path, nb::handle new_path) {
  nb::object found = get_file_baseline(c, repo, old_path);
  if (found.is_none()) return false;
  nb::dict doc = nb::borrow<nb::dict>(found);
  std::string found_key = field_text(doc, "_key");
  for (const char* system : {"_id", "_rev"})
    if (PyDict_DelItemString(doc.ptr(), system) < 0) PyErr_Clear();
  std::string new_key = file_baseline_key(repo, new_path);
  doc["_key"] = py_str(new_key);
  doc["repo"] = repo;
  doc["file"] = new_path;
  driver::Collection baselines = c.db()->collection(kBaselines);
  try {
    Json body = py::to_json(doc);
    if (baselines.has(new_key)) {
      baselines.update(body);
    } else {
      baselines.insert(body);
    }
  } catch (...) {
    caught_error_text();
    return false;
  }
  // When both paths share one key the write above was an update in place:
  // removing "the old one" would remove the moved document itself.
  if (found_key == new_key) return true;
  if (file_baseline_key(repo, old_path) == new_key) {
    baselines.remove(found_key);
    return true;
  }
  delete_file_baseline(c, repo, old_path);
  return true;
}

int64_t clear_file_baselines(C& c, nb::handle repo) {
  return row_count(c,
                   "FOR b IN file_baselines FILTER b.repo == @repo REMOVE b IN file_baselines "
                   "RETURN 1",
                   Json{{"repo", py::to_json(repo)}});
}

}  // namespace kestrune::arango::history
