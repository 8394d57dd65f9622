#include "kestrune/watcher/plan.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <set>
#include <string>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/watcher/module.hpp"
#include "kestrune/watcher/pending.hpp"

namespace kestrune::watcher {
namespace {

bool ask(nb::handle path, const char* question) { return nb::cast<bool>(path.attr(question)()); }

nb::object change(const char* name) { return bound("Change").attr(name); }

std::string text_of(nb::handle path) { return nb::cast<std::string>(nb::str(path)); }

class PlanBuilder {
 public:
  PlanBuilder(nb::handle self, FileWatcher& w, const std::vector<PlanItem>& changes) : self_(self), w_(w) {
    for (const PlanItem& c : changes) named_.insert(text_of(c.path));
  }

  void add(nb::object kind, nb::object path) { items_.push_back({std::move(kind), std::move(path)}); }

  // Whether the filter takes a file: to be indexed, or recorded as skipped.
  bool takes(nb::handle file) {
    return nb::cast<bool>(self_.attr("_should_watch")(file)) || detail::skipped_by_index(self_, file, scan_config_);
  }

  // The files below a directory that the filter takes, directories pruned by
  // the same filter; links to directories are not followed.
  void expand(nb::handle dir) {
    nb::object path_type = bound("Path");
    nb::object walk = nb::module_::import_("os").attr("walk")(dir);
    for (nb::handle entry : walk) {
      nb::object base = path_type(entry[0]);
      nb::list subdirs = nb::borrow<nb::list>(entry[1]);
      nb::list kept;
      std::string text;
      for (nb::handle name : subdirs) {
        nb::object sub = base.attr("__truediv__")(name);
        if (detail::utf8_path(sub, text) && nb::cast<bool>(self_.attr("_should_watch")(sub))) kept.append(name);
      }
      kept.sort();
      subdirs.attr("clear")();
      subdirs.attr("extend")(kept);
      nb::list files = nb::list(entry[2]);
      files.sort();
      for (nb::handle name : files) {
        nb::object file = base.attr("__truediv__")(name);
        if (!detail::utf8_path(file, text) || named_.count(text) || !expanded_.insert(text).second) continue;
        if (ask(file, "is_file") && takes(file)) add(change("added"), file);
      }
    }
  }

  // Removals of the indexed files below a path that is gone.
  void remove_below(nb::handle gone) {
    nb::object rel = relative(gone);
    if (rel.is_none()) return;
    for (const std::string& file : indexed_below(indexed(), nb::cast<std::string>(rel.attr("as_posix")()))) {
      add(change("deleted"), w_.repo_path.attr("__truediv__")(file));
    }
  }

  // Whether the index knows the path itself as a file.
  bool known_file(nb::handle path) {
    nb::object rel = relative(path);
    if (rel.is_none()) return false;
    const std::vector<std::string>& known = indexed();
    return std::find(known.begin(), known.end(), nb::cast<std::string>(rel.attr("as_posix")())) != known.end();
  }

  std::vector<PlanItem> take() { return std::move(items_); }

 private:
  // The path relative to the root, as given or after resolving the root and
  // the path's folder (never the path itself: it may be a link that loops);
  // None when it lies elsewhere.
  nb::object relative(nb::handle path) {
    if (nb::cast<bool>(path.attr("is_relative_to")(w_.repo_path))) return path.attr("relative_to")(w_.repo_path);
    try {
      nb::object root = w_.repo_path.attr("resolve")();
      nb::object located = path.attr("parent").attr("resolve")().attr("__truediv__")(path.attr("name"));
      if (nb::cast<bool>(located.attr("is_relative_to")(root))) return located.attr("relative_to")(root);
    } catch (nb::python_error& e) {
      if (!py::is_ordinary_error(e)) throw;
    }
    return nb::none();
  }

  // The files the index knows, read once per plan; none when the graph
  // store cannot answer (the change itself is still handed over).
  const std::vector<std::string>& indexed() {
    if (!indexed_loaded_) {
      indexed_loaded_ = true;
      try {
        indexed_ = detail::known_files(w_);
      } catch (nb::python_error& e) {
        if (!py::is_ordinary_error(e)) throw;
        logger().debug("Could not list indexed files (non-fatal): %s", nb::borrow(e.value()));
      }
    }
    return indexed_;
  }

  nb::handle self_;
  FileWatcher& w_;
  std::vector<PlanItem> items_;
  std::set<std::string> named_;     // the paths the changes name
  std::set<std::string> expanded_;  // the files expansions brought
  nb::object scan_config_;
  std::vector<std::string> indexed_;
  bool indexed_loaded_ = false;
};

}  // namespace

std::vector<PlanItem> plan_handover(nb::handle self, FileWatcher& w, const std::vector<PlanItem>& changes) {
  PlanBuilder plan(self, w, changes);
  nb::object added = change("added");
  nb::object deleted = change("deleted");
  for (const PlanItem& c : changes) {
    const nb::object& path = c.path;
    bool link = ask(path, "is_symlink");
    if (!link && ask(path, "is_dir")) {
      bool replaced_file = plan.known_file(path);
      if (replaced_file) plan.add(deleted, path);
      if (replaced_file || c.kind.equal(added)) plan.expand(path);
    } else if (ask(path, "is_file")) {
      if (!c.kind.equal(deleted)) {
        plan.add(c.kind, path);
      } else {
        plan.add(plan.takes(path) ? added : deleted, path);
      }
    } else {
      // Gone, or what a fresh index's scan passes over: a link that dangles,
      // loops or names a directory, a pipe, a socket, a device.
      plan.add(deleted, path);
      plan.remove_below(path);
    }
  }
  return plan.take();
}

}  // namespace kestrune::watcher
