// FileWatcher: follows one repository working tree and hands every change to
// the indexing pipeline under the repository lock.
//
// Fields are set by the constructor and read by the methods; the watch loop
// alone writes `running` (true while its loop runs), `stop` clears it, and
// `start`/`stop`/`on_watch_done` own `task`. Everything runs on the one event
// loop with the GIL held; no field is touched from another thread.
//
// Methods call each other through the Python object (`self.attr(...)`), so a
// subclass that overrides one is honoured.
//
// Batch life (watch_loop.cpp): a filtered batch keeps its order, its
// duplicates and its change kinds; at hand-over, under the lock, the plan
// (plan.hpp) corrects what no longer matches the disk. A subclass's
// `_handle_change` gets the changes one by one; otherwise they go in slices
// of at most kHandoverSlice changes, each in one `_handle_changes` call. A
// batch whose lock is busy or lost keeps what it did not hand over and tries
// again; Redis being unusable runs it without the lock, where an error ends
// the watch; any other error ends the batch.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <vector>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"

namespace kestrune::watcher {

namespace nb = nanobind;

class KESTRUNE_API FileWatcher {
 public:
  // Builds the pipeline (IndexingPipeline(repo_name)); no I/O, no checks.
  FileWatcher(nb::object repo_path, nb::object repo_name, nb::object debounce_ms, nb::object ingest_commits);

  using Self = nb::object;

  // commit_settings.cpp: the repository's commit settings onto the pipeline.
  static void load_commit_settings(Self self);

  // filtering.cpp: the path decision and the batch filter with ignore reconciliation.
  static bool should_watch(Self self, nb::handle path);
  static nb::list filter_changes(Self self, nb::handle changes);

  // handover.cpp
  static aio::Task<nb::object> handle_change(Self self, nb::object change_type, nb::object file_path,
                                             nb::object lock);
  // The changes of a batch, pairs (kind, path), handed over in one pipeline
  // call per kind (removals first); the ChangeResults in the batch's order.
  static aio::Task<nb::object> handle_changes(Self self, nb::object changes, nb::object lock);
  static aio::Task<void> post_batch_maintenance(Self self, nb::object lock);

  // watch_loop.cpp
  static aio::Task<void> watch(Self self, nb::object callback);

  // drift.cpp
  static void check_fingerprint_drift(Self self);

  // lifecycle.cpp
  static void on_watch_done(Self self, nb::handle task);
  static aio::Task<void> start(Self self);
  static aio::Task<void> stop(Self self);

  // The module coroutine `watch_repository`: a new watcher in the caller's
  // coroutine until its loop ends.
  static aio::Task<void> watch_repository(nb::object repo_path, nb::object repo_name, nb::object ingest_commits);

  nb::object repo_path;
  nb::object repo_name;
  nb::object debounce_ms;
  nb::object pipeline;
  bool running = false;
  nb::object task;
  nb::object ingest_commits;
};


// Shared by the watcher's files.
namespace detail {

// The language check of a path text (extra mappings from settings when set).
bool has_language(nb::handle core, nb::handle path_text);

// Whether `path`, which `_should_watch` refused, is a file that a fresh
// index holds as skipped (recorded with its reason): a regular file that the
// path filter takes but whose language is unknown. `scan_config` is built on
// first use and kept by the caller for its batch.
bool skipped_by_index(nb::handle self, nb::handle path, nb::object& scan_config);

// The repository-relative paths of every file the index knows, skipped
// files included (the pipeline's `known_files`).
std::vector<std::string> known_files(FileWatcher& w);

// The text of `path` as UTF-8; false, with one warning naming the path (its
// bytes escaped), when the name is not valid UTF-8.
bool utf8_path(nb::handle path, std::string& out);

// The text of an error caught in a coroutine, for a log line.
std::string error_text(const std::exception_ptr& error);

}  // namespace detail

}  // namespace kestrune::watcher
