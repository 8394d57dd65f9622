// What the three commit stages share: the module's neighbours, its logger,
// the error guard of one commit, the batch-size rule and the loaded list.
// Internal to src/kestrune/git; every function needs the GIL.
#pragma once

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/py/log.hpp"
#include "kestrune/core/py/truth.hpp"
#include "kestrune/git/commit_processor.hpp"
#include "kestrune/git/commit_rules.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <initializer_list>

namespace kestrune::git {

namespace nb = nanobind;
using py::truthy;

// The module kestrune.git.commits (its attributes are looked up per call so
// that a patched neighbour is the one used).
nb::handle commits_module();
py::Logger& logger();

// The C++ processor behind a Python CommitProcessor (or subclass).
CommitProcessor& processor_of(nb::handle self);

// operator.index(batch_size), or ValueError when it is below 1.
int64_t checked_batch_size(nb::handle batch_size);

// Inside a catch block: the caught error as a Python exception object when
// it is an ordinary error; cancellation and exit requests are thrown on.
nb::object caught_ordinary_error();

// map[key], raising KeyError like Python. (Used instead of nanobind's item
// accessors, whose conversion inside a call cannot raise.)
nb::object item(nb::handle map, const char* key);

// The "list with at least one element" test.
bool non_empty_list(nb::handle value);

// datetime.fromtimestamp(seconds, timezone.utc).isoformat(): whole seconds
// end "+00:00", a fraction adds six digits of microseconds; a value that is
// not a number of seconds in a date-time's range raises.
nb::object utc_iso(nb::handle seconds);

// Inside a catch block: rethrows the caught error as nb::python_error (C++
// exceptions translated as nanobind would), so callers can classify it.
[[noreturn]] void rethrow_as_python_error();

// get_arango() as the module binds it.
nb::object graph_store();

// One stage's start, in the stages' order: the batch size checked, the
// commits loaded through self._load_commits (by name), the "sha" of each in
// loaded order (KeyError for a commit without one, before anything is
// processed), then the graph store.
struct KESTRUNE_LOCAL Stage {
  int64_t batch = 0;
  nb::list commits;
  nb::list shas;
  nb::object arango;
  nb::object repo;  // the processor's _repo_name

  int64_t size() const { return static_cast<int64_t>(nb::len(commits)); }
  // The newest loaded sha, or None.
  nb::object latest() const { return size() ? nb::object(shas[0]) : nb::none(); }
};
Stage start_stage(nb::handle self, nb::handle limit, nb::handle since, nb::handle since_sha,
                  nb::handle batch_size);

// A stage's statistics (CommitStageStats), in their order: `counts` (name,
// value), "errors", `latest_key` set to the newest loaded sha, and
// "commit_shas" (every loaded sha).
struct StageCount {
  const char* name;
  int64_t value;
};
nb::dict stage_stats(const Stage& stage, std::initializer_list<StageCount> counts, nb::handle errors,
                     const char* latest_key);

// One commit's work in a stage: step(commit, sha).
using CommitStep = std::function<aio::Task<nb::object>(nb::object, nb::object)>;

// Walks the stage's commits in slices of `batch`: one guarded `step(commit,
// sha)` per commit, in order. An ordinary error of a step is logged at
// warning with `error_line` (sha, error) and counted; cancellation and exit
// requests pass through. After each slice, `progress_line` (done, total) is
// logged at info. Returns the number of errors (a Python int).
KESTRUNE_LOCAL aio::Task<nb::object> walk_commits(const Stage& stage, const char* error_line,
                                                  const char* progress_line, CommitStep step);

// One slice's work: step(start, end) over the commits [start, end); returns
// the number of commits that failed (each already logged).
using SliceStep = std::function<aio::Task<int64_t>(int64_t, int64_t)>;

// walk_commits with the slice as the unit of work: `progress_line` after
// each slice; returns the summed error counts (a Python int).
KESTRUNE_LOCAL aio::Task<nb::object> walk_slices(const Stage& stage, const char* progress_line,
                                                 SliceStep step);

// Inside a catch block of one commit's work: an ordinary error is logged at
// warning with `error_line` (sha, error); cancellation and exit requests
// are thrown on.
void log_commit_error(const char* error_line, nb::handle sha);

}  // namespace kestrune::git
