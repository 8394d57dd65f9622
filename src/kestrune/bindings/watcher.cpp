// kestrune.watcher: the working-tree watcher that re-indexes changed files
// under the repository lock.
#include <nanobind/nanobind.h>

#include <vector>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"

namespace nb = nanobind;
namespace kw = kestrune::watcher;
using W = kw::FileWatcher;

namespace {

// Turns the borrowed `self` of a binding into an owned reference, which the static FileWatcher
// functions bound below take in place of a C++ `this`.
nb::object obj(nb::handle h) { return nb::borrow(h); }

// Garbage-collection support: the background task refers back to its watcher.
int watcher_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, so the collector has to be told of
  // that one too.
  Py_VISIT(Py_TYPE(self));
  // The collector can reach an instance whose constructor has not run yet; its W fields are not
  // objects at that point and must not be read.
  if (!nb::inst_ready(self)) return 0;
  W& w = *nb::inst_ptr<W>(self);
  for (nb::handle h : {w.repo_path, w.repo_name, w.debounce_ms, w.pipeline, w.task, w.ingest_commits}) {
    Py_VISIT(h.ptr());
  }
  return 0;
}

// Breaks cycles by dropping two of the six traversed fields. They become None, not null, so the
// `_task` and `_pipeline` getters still have an object to return.
int watcher_clear(PyObject* self) {
  W& w = *nb::inst_ptr<W>(self);
  w.task = nb::none();
  w.pipeline = nb::none();
  return 0;
}

PyType_Slot watcher_slots[] = {
    {Py_tp_traverse, (void*)watcher_traverse}, {Py_tp_clear, (void*)watcher_clear}, {0, nullptr}};

// Binds one object field as a readable and writable attribute. The member pointer is a template
// argument, so the two lambdas capture nothing; the setter moves the new object in without
// checking its type.
template <nb::object W::*Field>
void field(nb::class_<W>& cls, const char* name) {
  cls.def_prop_rw(name, [](const W& w) { return w.*Field; }, [](W& w, nb::object v) { w.*Field = std::move(v); });
}

}  // namespace

NB_MODULE(watcher, m) {
  kw::init_module(m);
  nb::class_<W> cls(m, "FileWatcher", "Watches a repository working tree and re-indexes changed files.",
                    nb::type_slots(watcher_slots));
  // The defaults become Python objects once, when this line runs at import. Of the four arguments,
  // `ingest_commits` alone is marked as accepting None.
  cls.def(nb::init<nb::object, nb::object, nb::object, nb::object>(), nb::arg("repo_path"),
          nb::arg("repo_name") = "default", nb::arg("debounce_ms") = kw::kDefaultDebounceMs,
          nb::arg("ingest_commits").none() = nb::none());
  cls.def("_load_commit_settings", [](nb::handle s) { W::load_commit_settings(obj(s)); });
  cls.def("_should_watch", [](nb::handle s, nb::handle path) { return W::should_watch(obj(s), path); },
          nb::arg("path").none());
  cls.def("_filter_changes", [](nb::handle s, nb::handle changes) { return W::filter_changes(obj(s), changes); },
          nb::arg("changes").none());
  cls.def("_handle_change", [](nb::handle s, nb::object kind, nb::object path, nb::object lock) {
    return W::handle_change(obj(s), std::move(kind), std::move(path), std::move(lock));
  }, nb::arg("change_type").none(), nb::arg("file_path").none(), nb::arg("lock").none() = nb::none());
  // Unlike in `_filter_changes`, `changes` has no `.none()` here, so None is refused with a
  // TypeError before handle_changes is called; `lock` may be None or left out.
  cls.def("_handle_changes", [](nb::handle s, nb::object changes, nb::object lock) {
    return W::handle_changes(obj(s), std::move(changes), std::move(lock));
  }, nb::arg("changes"), nb::arg("lock").none() = nb::none());
  cls.def("_post_batch_maintenance", [](nb::handle s, nb::object lock) {
    return W::post_batch_maintenance(obj(s), std::move(lock));
  }, nb::arg("lock").none() = nb::none());
  cls.def("watch", [](nb::handle s, nb::object callback) { return W::watch(obj(s), std::move(callback)); },
          nb::arg("callback").none() = nb::none());
  cls.def("_check_fingerprint_drift", [](nb::handle s) { W::check_fingerprint_drift(obj(s)); });
  cls.def("_on_watch_done", [](nb::handle s, nb::handle task) { W::on_watch_done(obj(s), task); },
          nb::arg("task"));
  cls.def("start", [](nb::handle s) { return W::start(obj(s)); });
  cls.def("stop", [](nb::handle s) { return W::stop(obj(s)); });
  cls.def_prop_ro("is_running", [](const W& w) { return w.running; });
  field<&W::repo_path>(cls, "_repo_path");
  field<&W::repo_name>(cls, "_repo_name");
  field<&W::debounce_ms>(cls, "_debounce_ms");
  field<&W::pipeline>(cls, "_pipeline");
  field<&W::task>(cls, "_task");
  field<&W::ingest_commits>(cls, "_ingest_commits");
  // The same flag as `is_running`, but writable: Python can flip it without going through start()
  // or stop().
  cls.def_prop_rw("_running", [](const W& w) { return w.running; }, [](W& w, bool v) { w.running = v; });

  m.def("watch_repository", &W::watch_repository, nb::arg("repo_path"), nb::arg("repo_name") = "default",
        nb::arg("ingest_commits").none() = nb::none(),
        "Watch a repository in the caller's coroutine until the loop ends.");
}
