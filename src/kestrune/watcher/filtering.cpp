// Change filtering: the path decision (`should_watch`), the batch filter and,
// when a batch touches an ignore file, the reconciliation of the index with
// the new ignore rules. The batch filter also lets through the files that a
// fresh index records as skipped (no language), so that their records are
// the same under watch.
//
// The native core, the scan-configuration builder, the graph store accessor
// and the settings are imported by name at every call, so a module that is
// missing shows up as an import error where it is used.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/core/py/truth.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"
#include "kestrune/watcher/pending.hpp"

namespace kestrune::watcher {
namespace {

bool is_import_or_attribute_error(const nb::python_error& e) {
  return e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError);
}

nb::object import(const char* name) { return nb::module_::import_(name); }

nb::object build_scan_config(nb::handle repo_path) {
  return import("kestrune.pathsieve").attr("build_scan_config")(repo_path);
}

// The PathFilterRequest as JSON text.
std::string path_filter_request(nb::handle scan_config, nb::handle path_text, bool is_dir) {
  nb::dict request;
  request["scan_config"] = scan_config;
  request["path"] = path_text;
  request["is_dir"] = is_dir;
  return py::dumps(request);
}

bool native_accepts(nb::handle core, nb::handle scan_config, nb::handle path_text, bool is_dir) {
  return py::truthy(core.attr("should_index_path")(path_filter_request(scan_config, path_text, is_dir)));
}

bool is_ignore_file(nb::handle path) {
  std::string name = nb::cast<std::string>(path.attr("name"));
  return name == ".gitignore" || name == ".kestruneignore";
}

nb::object change_kind(const char* name) { return bound("Change").attr(name); }

// The candidates of the full scan that the index does not hold yet.
std::vector<std::string> newly_included(nb::handle core, nb::handle repo_name, nb::handle repo_path,
                                        nb::handle scan_config, const std::set<std::string>& indexed) {
  nb::dict request;
  request["repo"] = repo_name;
  request["repo_path"] = nb::str(repo_path);
  request["scan_config"] = scan_config;
  request["previous_root_hash"] = nb::none();
  request["previous_stat_cache"] = nb::none();
  request["previous_trie"] = nb::none();
  nb::object reply = import("json").attr("loads")(core.attr("detect_changes_from_repo")(py::dumps(request)));
  nb::object diff = reply.attr("get")("diff", nb::dict());
  nb::object added = diff.attr("get")("added", nb::list());
  std::set<std::string> candidates;
  for (nb::handle item : added) candidates.insert(nb::cast<std::string>(item));
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    if (!indexed.count(candidate)) out.push_back(candidate);
  }
  return out;
}

// Reconciliation after an ignore file changed: deletions for indexed files
// the new rules exclude, additions for files on disk that they now include.
void reconcile(nb::handle self, nb::list& result) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  import("json");
  nb::object core = import("kestrune_core_py");
  import("kestrune.pathsieve").attr("build_scan_config");
  import("kestrune.storage.arango").attr("get_arango");
  core.attr("invalidate_ignore_cache")(nb::str(w.repo_path));
  logger().info("Ignore cache invalidated due to ignore file change");
  std::vector<std::string> indexed = detail::known_files(w);
  nb::object scan_config = build_scan_config(w.repo_path);
  for (const std::string& stored : indexed) {
    nb::object joined = w.repo_path.attr("__truediv__")(stored);
    if (!native_accepts(core, scan_config, nb::str(joined), false)) {
      result.append(nb::make_tuple(change_kind("deleted"), joined));
      logger().info("Removing newly-ignored file from index: %s", stored);
    }
  }
  // Every file of the scan, whatever its language: a fresh index records the
  // ones it cannot cut as skipped, and so does the hand-over.
  std::set<std::string> indexed_set(indexed.begin(), indexed.end());
  for (const std::string& candidate : newly_included(core, w.repo_name, w.repo_path, scan_config, indexed_set)) {
    nb::object joined = w.repo_path.attr("__truediv__")(candidate);
    result.append(nb::make_tuple(change_kind("added"), joined));
    logger().info("Backfilling newly-unignored file: %s", candidate);
  }
}

// A deletion of a path that the filter does not take (no language, or a
// directory), or a change to a symbolic link that it does not take (one
// that leads out of the tree): it goes on as a deletion when the index
// knows the path or files below it, as a fresh index holds nothing of
// either. Anything else (a non-code file never indexed) costs nothing.
bool gone_known(nb::handle self, nb::handle kind, nb::handle path, std::optional<std::vector<std::string>>& known) {
  if (!nb::cast<bool>(path.attr("is_symlink")())) {
    if (!nb::borrow(kind).equal(bound("Change").attr("deleted"))) return false;
    if (nb::cast<bool>(path.attr("exists")())) return false;
  }
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  nb::object rel_path;
  for (bool resolved : {false, true}) {
    nb::object root = resolved ? w.repo_path.attr("resolve")() : w.repo_path;
    nb::object p = resolved ? nb::borrow(path).attr("parent").attr("resolve")().attr("__truediv__")(path.attr("name"))
                            : nb::borrow(path);
    if (nb::cast<bool>(p.attr("is_relative_to")(root))) {
      rel_path = p.attr("relative_to")(root);
      break;
    }
  }
  if (!rel_path.is_valid()) return false;
  std::string rel = nb::cast<std::string>(rel_path.attr("as_posix")());
  if (!known) {
    try {
      known = detail::known_files(w);
    } catch (nb::python_error& e) {
      if (!py::is_ordinary_error(e)) throw;
      logger().debug("Could not list indexed files (non-fatal): %s", nb::borrow(e.value()));
      known.emplace();
      return true;  // the hand-over decides
    }
  }
  if (std::find(known->begin(), known->end(), rel) != known->end()) return true;
  return !indexed_below(*known, rel).empty();
}

}  // namespace

namespace detail {

bool has_language(nb::handle core, nb::handle path_text) {
  nb::object mappings = import("kestrune.config").attr("settings").attr("extra_language_mappings");
  nb::object language;
  if (py::truthy(mappings)) {
    std::string text = py::dumps(mappings);
    language = core.attr("language_for_path_with_mappings")(path_text, text);
  } else {
    language = core.attr("language_for_path")(path_text);
  }
  return !language.is_none();
}

bool skipped_by_index(nb::handle self, nb::handle path, nb::object& scan_config) {
  try {
    if (!nb::cast<bool>(path.attr("is_file")())) return false;
    nb::object core = import("kestrune_core_py");
    // A file with a language was refused by the path filter itself.
    if (has_language(core, nb::str(path))) return false;
    if (!scan_config.is_valid()) scan_config = build_scan_config(nb::cast<FileWatcher&>(self).repo_path);
    return native_accepts(core, scan_config, nb::str(path), false);
  } catch (nb::python_error& e) {
    if (!is_import_or_attribute_error(e)) throw;
    return false;
  }
}

std::vector<std::string> known_files(FileWatcher& w) {
  nb::object rows = w.pipeline.attr("known_files")();
  std::vector<std::string> out;
  for (nb::handle row : rows) {
    std::string text;
    if (PyUnicode_Check(row.ptr()) && utf8_path(row, text)) out.push_back(std::move(text));
  }
  return out;
}

bool utf8_path(nb::handle path, std::string& out) {
  nb::object text = nb::str(path);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data != nullptr) {
    out.assign(data, static_cast<size_t>(size));
    return true;
  }
  PyErr_Clear();
  nb::object raw = nb::module_::import_("os").attr("fsencode")(text);
  logger().warning("Skipping a path whose name is not valid UTF-8: %s", nb::repr(raw));
  return false;
}

}  // namespace detail

bool FileWatcher::should_watch(Self self, nb::handle path) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  try {
    import("json");
    nb::object core = import("kestrune_core_py");
    nb::object scan_config = build_scan_config(w.repo_path);
    bool is_dir = nb::cast<bool>(path.attr("is_dir")());
    if (!native_accepts(core, scan_config, nb::str(path), is_dir)) return false;
    if (!nb::cast<bool>(path.attr("is_file")()) && nb::cast<bool>(path.attr("exists")())) return true;
    return detail::has_language(core, nb::str(path));
  } catch (nb::python_error& e) {
    if (!is_import_or_attribute_error(e)) throw;
    logger().warning("Vantor extension unavailable \u2014 cannot filter path %s", path);
    return false;
  }
}

nb::list FileWatcher::filter_changes(Self self, nb::handle changes) {
  nb::list result;
  bool ignore_changed = false;
  std::optional<std::vector<std::string>> known;
  nb::object scan_config;
  for (nb::handle item : changes) {
    nb::object pair = nb::borrow(item);
    if (nb::len(pair) != 2) throw nb::value_error("a change must be a pair (kind, path)");
    nb::object kind = pair[0];
    nb::object path = bound("Path")(pair[1]);
    std::string text;
    if (!detail::utf8_path(path, text)) continue;
    if (is_ignore_file(path)) ignore_changed = true;
    if (nb::cast<bool>(self.attr("_should_watch")(path)) || detail::skipped_by_index(self, path, scan_config)) {
      result.append(nb::make_tuple(kind, path));
    } else if (gone_known(self, kind, path, known)) {
      result.append(nb::make_tuple(bound("Change").attr("deleted"), path));
    }
  }
  if (!ignore_changed) return result;
  try {
    reconcile(self, result);
  } catch (nb::python_error& e) {
    if (is_import_or_attribute_error(e)) return result;
    if (!py::is_ordinary_error(e)) throw;
    logger().log(py::Level::kDebug, py::exc_info(e), "Failed to reconcile after ignore file change");
  } catch (const std::exception& e) {
    logger().debug("Failed to reconcile after ignore file change: %s", std::string(e.what()));
  }
  return result;
}

}  // namespace kestrune::watcher
