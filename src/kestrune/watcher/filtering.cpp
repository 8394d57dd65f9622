// Change filtering: the path decision (`should_watch`), the batch filter and,
// when a batch touches an ignore file, the reconciliation of the index with
// the new ignore rules.
//
// The native core, the scan-configuration builder, the graph store accessor
// and the settings are imported by name at every call, so a module that is
// missing shows up as an import error where it is used.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <set>
#include <string>
#include <vector>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/core/py/truth.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"

namespace kestrune::watcher {
namespace {

// Lists the distinct files of the repository's code entities.
constexpr const char* kIndexedFilesQuery =
    "FOR e IN code_entities FILTER e.repo == @repo COLLECT file = e.file RETURN file";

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
  std::vector<std::string> indexed = detail::indexed_entity_files(w.repo_name);
  nb::object scan_config = build_scan_config(w.repo_path);
  for (const std::string& stored : indexed) {
    nb::object joined = w.repo_path.attr("__truediv__")(stored);
    if (!native_accepts(core, scan_config, nb::str(joined), false)) {
      result.append(nb::make_tuple(change_kind("deleted"), joined));
      logger().info("Removing newly-ignored file from index: %s", stored);
    }
  }
  std::set<std::string> indexed_set(indexed.begin(), indexed.end());
  for (const std::string& candidate : newly_included(core, w.repo_name, w.repo_path, scan_config, indexed_set)) {
    nb::object joined = w.repo_path.attr("__truediv__")(candidate);
    if (!detail::has_language(core, nb::str(joined))) continue;
    result.append(nb::make_tuple(change_kind("added"), joined));
    logger().info("Backfilling newly-unignored file: %s", candidate);
  }
}

// A deletion of a path that is gone and that the filter would take as a
// directory: it may have held indexed files, which the hand-over removes.
bool gone_directory(nb::handle self, nb::handle kind, nb::handle path) {
  if (!nb::borrow(kind).equal(bound("Change").attr("deleted"))) return false;
  if (nb::cast<bool>(path.attr("exists")())) return false;
  try {
    nb::object core = import("kestrune_core_py");
    nb::object repo_path = nb::cast<FileWatcher&>(self).repo_path;
    return native_accepts(core, build_scan_config(repo_path), nb::str(path), true);
  } catch (nb::python_error& e) {
    if (!is_import_or_attribute_error(e)) throw;
    return false;
  }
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

std::vector<std::string> indexed_entity_files(nb::handle repo_name) {
  nb::object arango = import("kestrune.storage.arango").attr("get_arango")();
  nb::dict bind_vars;
  bind_vars["repo"] = repo_name;
  nb::object rows = arango.attr("_aql_list")(kIndexedFilesQuery, nb::arg("bind_vars") = bind_vars);
  std::vector<std::string> out;
  for (nb::handle row : rows) {
    if (PyUnicode_Check(row.ptr())) out.push_back(nb::cast<std::string>(row));
  }
  return out;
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
  for (nb::handle item : changes) {
    nb::object pair = nb::borrow(item);
    if (nb::len(pair) != 2) throw nb::value_error("a change must be a pair (kind, path)");
    nb::object kind = pair[0];
    nb::object path = bound("Path")(pair[1]);
    if (is_ignore_file(path)) ignore_changed = true;
    if (nb::cast<bool>(self.attr("_should_watch")(path)) || gone_directory(self, kind, path)) {
      result.append(nb::make_tuple(kind, path));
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
