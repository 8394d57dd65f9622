// What the commit stages share (see stage_support.hpp).
#include "kestrune/git/stage_support.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/embeddings/errors.hpp"

namespace kestrune::git {

nb::handle commits_module() {
  // The first call imports the module and later calls reuse the pointer. The released reference is
  // never given back, so no destructor touches a Python object at process exit. If the import
  // throws, the static stays unset and the next call tries again.
  static PyObject* module = [] {
    return nb::module_::import_("kestrune.git.commits").release().ptr();  // lives in sys.modules
  }();
  return module;
}

py::Logger& logger() {
  static py::Logger log("kestrune.git.commits");
  return log;
}

CommitProcessor& processor_of(nb::handle self) { return nb::cast<CommitProcessor&>(self); }

int64_t checked_batch_size(nb::handle batch_size) {
  // Takes an int or an object with __index__; a float or a string raises TypeError here.
  nb::object index = nb::steal(PyNumber_Index(batch_size.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a possible value and the error marker, so only a pending Python error tells them
  // apart. A plain -1 goes on to the ValueError below.
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  // A size too large for 64 bits becomes INT64_MAX, which makes the whole list one slice: in
  // slices_task the start goes from 0 to INT64_MAX without overflow and the loop ends.
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0 || value < 1) {
    py::raise(PyExc_ValueError,
              "batch_size must be at least 1, got " + nb::cast<std::string>(nb::str(index)));
  }
  return value;
}

nb::object caught_ordinary_error() {
  try {
    rethrow_as_python_error();
  } catch (nb::python_error& e) {
    // The bare throw passes on the nb::python_error caught here, not the C++ exception it may have
    // been translated from.
    if (!py::is_ordinary_error(e)) throw;
    return py::exc_info(e);
  }
}

nb::object item(nb::handle map, const char* key) {
  nb::object k = nb::str(key);
  nb::object value = nb::steal(PyObject_GetItem(map.ptr(), k.ptr()));
  if (!value.is_valid()) throw nb::python_error();
  return value;
}

bool non_empty_list(nb::handle value) {
  return nb::isinstance<nb::list>(value) && nb::len(value) > 0;
}

nb::dict stage_stats(const Stage& stage, std::initializer_list<StageCount> counts, nb::handle errors,
                     const char* latest_key) {
  nb::dict stats;
  for (const StageCount& count : counts) stats[count.name] = count.value;
  stats["errors"] = errors;
  stats[latest_key] = stage.latest();
  // The dict holds the stage's own list, not a copy.
  stats["commit_shas"] = stage.shas;
  return stats;
}

Stage start_stage(nb::handle self, nb::handle limit, nb::handle since, nb::handle since_sha,
                  nb::handle batch_size) {
  Stage stage;
  stage.batch = checked_batch_size(batch_size);
  nb::object loaded = self.attr("_load_commits")(nb::arg("limit") = limit, nb::arg("since") = since,
                                                 nb::arg("since_sha") = since_sha);
  stage.commits = nb::list(loaded);
  // Keeps shas[i] the sha of commits[i]; guarded_slice reads both lists by the same index.
  for (nb::handle commit : stage.commits) stage.shas.append(item(commit, "sha"));
  stage.arango = graph_store();
  stage.repo = processor_of(self).repo_name;
  return stage;
}

void log_commit_error(const char* error_line, nb::handle sha) {
  nb::object error = caught_ordinary_error();
  logger().warning(error_line, sha, error);
}

namespace {

// The bodies of walk_slices and walk_commits: coroutines of internal
// linkage, as every coroutine frame here (GCC gives the frame of an
// external one default visibility over fields of nanobind's hidden types).
aio::Task<nb::object> slices_task(const Stage& stage, const char* progress_line, SliceStep step) {
  int64_t errors = 0;
  const int64_t total = stage.size();
  // Ten commits with a batch of 4 give slices starting at 0, 4 and 8. An empty list runs no step,
  // logs no progress and returns 0.
  for (int64_t start = 0; start < total; start += stage.batch) {
    const int64_t end = batch_progress(start, stage.batch, total);
    // Slices run strictly one after another. An exception that leaves a step ends the walk, and
    // the error count so far is lost with it.
    errors += co_await step(start, end);
    logger().info(progress_line, end, total);
  }
  co_return nb::int_(errors);
}

aio::Task<int64_t> guarded_slice(const Stage& stage, const char* error_line, const CommitStep& step,
                                 int64_t start, int64_t end) {
  int64_t errors = 0;
  for (int64_t i = start; i < end; ++i) {
    nb::object commit = stage.commits[i];
    nb::object sha = stage.shas[i];
    try {
      co_await step(commit, sha);
    } catch (...) {
      // Throws again for cancellation and exit requests, so those skip the count and leave the
      // slice at once.
      log_commit_error(error_line, sha);
      ++errors;
    }
  }
  co_return errors;
}

}  // namespace

aio::Task<nb::object> walk_slices(const Stage& stage, const char* progress_line, SliceStep step) {
  return slices_task(stage, progress_line, std::move(step));
}

aio::Task<nb::object> walk_commits(const Stage& stage, const char* error_line,
                                   const char* progress_line, CommitStep step) {
  // The closure owns the step, but refers to the stage and keeps only the pointer of error_line.
  // Both must outlive the returned task.
  return slices_task(stage, progress_line,
                     [&stage, error_line, step = std::move(step)](int64_t start, int64_t end) {
                       // guarded_slice takes the step by reference; that holds because slices_task
                       // keeps the closure in its frame while it awaits the slice.
                       return guarded_slice(stage, error_line, step, start, end);
                     });
}

nb::object utc_iso(nb::handle seconds) {
  nb::module_ dt = nb::module_::import_("datetime");
  nb::object utc = dt.attr("timezone").attr("utc");
  // Without the utc argument fromtimestamp would give local time with no offset. 1.5 becomes
  // "1970-01-01T00:00:01.500000+00:00".
  return dt.attr("datetime").attr("fromtimestamp")(seconds, utc).attr("isoformat")();
}

void rethrow_as_python_error() { embeddings::rethrow_as_python(); }

nb::object graph_store() { return commits_module().attr("get_arango")(); }

}  // namespace kestrune::git
