#include "kestrune/watcher/plan.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <set>
#include <string>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/watcher/module.hpp"

namespace kestrune::watcher {
namespace {

bool ask(nb::handle path, const char* question) { return nb::cast<bool>(path.attr(question)()); }

nb::object change(const char* name) { return bound("Change").attr(name); }

class PlanBuilder {
 public:
  PlanBuilder(nb::handle self, FileWatcher& w) : self_(self), w_(w) {}

  void add(nb::object kind, nb::object path) {
    std::string key = nb::cast<std::string>(nb::str(path));
    if (seen_.insert(key).second) items_.push_back({std::move(kind), std::move(path)});
  }

  // The accepted files below a new directory, directories pruned by the
  // same filter; links to directories are not followed.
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
        if (!detail::utf8_path(file, text)) continue;
        if (ask(file, "is_file") && nb::cast<bool>(self_.attr("_should_watch")(file))) add(change("added"), file);
      }
    }
  }

  // Removals of the indexed files below a path that is gone.
  void remove_below(nb::handle gone) {
    nb::object rel = relative(gone);
    if (rel.is_none()) return;
    std::string dir = nb::cast<std::string>(rel.attr("as_posix")());
    for (const std::string& file : indexed_below(indexed(), dir)) {
      add(change("deleted"), w_.repo_path.attr("__truediv__")(file));
    }
  }

  // Whether a path that is gone could have been an indexed file: it has a
  // language, or the index knows it (a file it skipped).
  bool maybe_indexed(nb::handle path) {
    nb::object rel = relative(path);
    if (!rel.is_none()) {
      const std::vector<std::string>& known = indexed();
      std::string text = nb::cast<std::string>(rel.attr("as_posix")());
      if (std::find(known.begin(), known.end(), text) != known.end()) return true;
    }
    return has_language(path);
  }

  bool has_language(nb::handle path) {
    try {
      return detail::has_language(nb::module_::import_("kestrune_core_py"), nb::str(path));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
      return true;
    }
  }

  std::vector<PlanItem> take() { return std::move(items_); }

 private:
  // The path relative to the root, as given or after resolving both; None
  // when it lies elsewhere.
  nb::object relative(nb::handle path) {
    for (bool resolved : {false, true}) {
      nb::object root = resolved ? w_.repo_path.attr("resolve")() : w_.repo_path;
      nb::object p = resolved ? nb::borrow(path).attr("resolve")() : nb::borrow(path);
      if (nb::cast<bool>(p.attr("is_relative_to")(root))) return p.attr("relative_to")(root);
    }
    return nb::none();
  }

  // The files the index knows, read once per plan; none when the graph
  // store cannot answer (the removal of the path itself still runs).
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
  std::set<std::string> seen_;
  std::vector<std::string> indexed_;
  bool indexed_loaded_ = false;
};

}  // namespace

std::vector<PlanItem> plan_handover(nb::handle self, FileWatcher& w) {
  PendingChanges pending = std::move(w.pending);
  w.pending.clear();
  PlanBuilder plan(self, w);
  nb::object path_type = bound("Path");
  for (const std::string& text : pending.paths()) {
    nb::object path = path_type(text);
    bool link = ask(path, "is_symlink");
    if (ask(path, "is_dir")) {
      // Only a directory that was added brings files of its own; a changed
      // one (its times or mode) brings nothing: its files report themselves.
      if (!link && pending.added(text)) plan.expand(path);
    } else if (link || ask(path, "exists")) {
      // A file that the ignore rules now exclude comes out of the index.
      bool watched = nb::cast<bool>(self.attr("_should_watch")(path));
      plan.add(change(watched ? (pending.added(text) ? "added" : "modified") : "deleted"), path);
    } else {
      if (plan.maybe_indexed(path)) plan.add(change("deleted"), path);
      plan.remove_below(path);
    }
  }
  return plan.take();
}

void keep_pending(FileWatcher& w, const std::vector<PlanItem>& items, std::size_t from) {
  for (std::size_t i = from; i < items.size(); ++i) {
    auto kind = static_cast<ChangeKind>(nb::cast<int>(nb::int_(items[i].kind)));
    w.pending.merge(kind, nb::cast<std::string>(nb::str(items[i].path)));
  }
}

}  // namespace kestrune::watcher
