// The embedding cache (vectors by content hash) and the per-repository
// indexing checkpoint.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango::history {

namespace {

// Serves two stores: embedding documents looked up by their _key, and one checkpoint document per
// repository. Saving, reading and deleting a checkpoint derive its key through checkpoint_key, so
// a change there makes saved checkpoints unreachable. Saving nests the caller's file list, stats
// and hashes under _pipeline_state, and reading lifts them back to the top level; the two
// functions must change together.
const char* kCheckpoints = "indexing_checkpoints";

// The native checkpoint's field names, in the order a record lists them.
const char* const kCheckpointFields[] = {
    "repo",         "stage",         "stage_complete",        "batch_index", "total_batches",
    "total_files",  "files_completed", "batch_files",         "stage_completed_files",
    "created_at",   "updated_at",    "version_stamp",         "generation_id", "correlation_id"};

// The suffix goes on before the key rule runs, so the rule gets a non-empty name even for an empty
// repository name.
std::string checkpoint_key(nb::handle repo) { return C::sanitize_key(text(repo) + "_checkpoint"); }

// datetime.now(timezone.utc).isoformat()
nb::object utc_now_iso() {
  nb::module_ dt = nb::module_::import_("datetime");
  return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")();
}

bool is_checkpoint_field(const std::string& name) {
  for (const char* f : kCheckpointFields)
    if (name == f) return true;
  return false;
}

}  // namespace

// Maps each found _key to its whole document. A hash without a stored entry is simply absent from
// the result, so callers detect misses by lookup.
nb::dict get_cached_embeddings(C& c, nb::handle content_hashes, nb::handle model) {
  nb::dict out;
  if (!truthy(content_hashes)) return out;
  Json rows;
  // A model that is None, empty or not a string drops the model filter, and entries of whatever
  // model come back.
  if (nb::isinstance<nb::str>(model) && truthy(model)) {
    rows = c.aql("FOR doc IN embedding_cache FILTER doc._key IN @keys AND doc.model == @model RETURN doc",
                 Json{{"keys", py::to_json(content_hashes)}, {"model", py::to_json(model)}});
  } else {
    rows = c.aql("FOR doc IN embedding_cache FILTER doc._key IN @keys RETURN doc",
                 Json{{"keys", py::to_json(content_hashes)}});
  }
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    nb::object doc = py::from_json(row);
    out[doc.attr("get")("_key")] = doc;
  }
  return out;
}

// RETURN 1 yields a row for an inserted and for an updated entry alike, so the count covers both.
// UPDATE merges: attributes that the stored document has and the entry lacks stay. A _key should
// occur once per call, since an UPSERT does not see its own statement's earlier writes.
int64_t cache_embeddings(C& c, nb::handle entries) {
  if (!truthy(entries)) return 0;
  return row_count(c,
                   "FOR doc IN @entries UPSERT { _key: doc._key } INSERT doc UPDATE doc "
                   "IN embedding_cache RETURN 1",
                   Json{{"entries", py::to_json(entries)}});
}

void save_indexing_checkpoint(C& c, nb::handle repo, nb::handle batch_index,
                              nb::handle files_completed, nb::handle stats, nb::handle tree_hash,
                              nb::handle head_sha, nb::handle vantor_checkpoint,
                              nb::handle generation_id) {
  driver::Collection checkpoints = c.db()->collection(kCheckpoints);
  std::string key = checkpoint_key(repo);
  nb::object now = utc_now_iso();
  nb::dict state;
  state["completed_file_paths"] = files_completed;
  state["stats"] = stats;
  state["tree_hash"] = tree_hash;
  state["head_sha"] = head_sha;

  nb::dict doc;
  if (!vantor_checkpoint.is_none() && truthy(vantor_checkpoint)) {
    // Calling the dict type makes a new dict, so the keys set below do not show up in the caller's
    // checkpoint.
    doc = nb::borrow<nb::dict>(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(vantor_checkpoint));
    doc["_key"] = py_str(key);
    // The checkpoint's own repo and generation_id win over the arguments, while batch_index and
    // updated_at are overwritten on each save.
    if (!doc.contains("repo")) doc["repo"] = repo;
    doc["batch_index"] = batch_index;
    doc["updated_at"] = now;
    doc["_pipeline_state"] = state;
    if (!generation_id.is_none() && !doc.contains("generation_id"))
      doc["generation_id"] = generation_id;
  } else {
    // Without a native checkpoint the counts come from the path list: three paths give total_files
    // 3 and files_completed 3. An object without a length leaves a Python error set, which the
    // throw passes on.
    Py_ssize_t n = PyObject_Length(files_completed.ptr());
    if (n < 0) throw nb::python_error();
    doc["_key"] = py_str(key);
    doc["repo"] = repo;
    doc["stage"] = "parse";
    doc["stage_complete"] = false;
    doc["batch_index"] = batch_index;
    doc["total_files"] = n;
    doc["files_completed"] = n;
    doc["batch_files"] = nb::list();
    doc["stage_completed_files"] = nb::list();
    doc["created_at"] = now;
    doc["updated_at"] = now;
    doc["generation_id"] = generation_id.is_none() ? nb::object(nb::int_(0)) : nb::borrow(generation_id);
    doc["_pipeline_state"] = state;
  }
  Json body = py::to_json(doc);
  if (checkpoints.has(key)) {
    checkpoints.update(body);
  } else {
    checkpoints.insert(body);
  }
}

nb::object get_indexing_checkpoint(C& c, nb::handle repo) {
  std::string key = checkpoint_key(repo);
  driver::Collection checkpoints = c.db()->collection(kCheckpoints);
  if (!checkpoints.has(key)) return nb::none();
  nb::object found = coerce(checkpoints.get(key));
  if (found.is_none()) return found;
  nb::dict doc = nb::borrow<nb::dict>(found);
  nb::object state = doc.attr("pop")("_pipeline_state", nb::none());
  // A flat document gets its native fields gathered into a nested dict. This has to precede the
  // block below, which replaces files_completed: a stored count of 3 stays 3 in the nested dict,
  // while the top level gets the list of paths.
  if (doc.contains("stage") && !doc.contains("vantor_checkpoint")) {
    nb::dict native;
    for (auto [k, v] : doc)
      if (nb::isinstance<nb::str>(k) && is_checkpoint_field(nb::cast<std::string>(k))) native[k] = v;
    doc["vantor_checkpoint"] = native;
  }
  if (nb::isinstance<nb::dict>(state) && truthy(state)) {
    nb::object get = state.attr("get");
    nb::object paths = get("completed_file_paths", nb::none());
    nb::dict st = nb::borrow<nb::dict>(state);
    // An absent path list reads as an empty list, but a stored null stays None. The three fields
    // after it become None when absent.
    doc["files_completed"] = st.contains("completed_file_paths") ? paths : nb::object(nb::list());
    doc["stats"] = get("stats");
    doc["tree_hash"] = get("tree_hash");
    doc["head_sha"] = get("head_sha");
  }
  return doc;
}

void delete_indexing_checkpoint(C& c, nb::handle repo) {
  std::string key = checkpoint_key(repo);
  driver::Collection checkpoints = c.db()->collection(kCheckpoints);
  // Deleting a checkpoint that does not exist does nothing.
  if (checkpoints.has(key)) checkpoints.remove(key);
}

}  // namespace kestrune::arango::history
