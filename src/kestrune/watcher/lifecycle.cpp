// Construction, the background task (start, stop, its done-callback) and the
// foreground `watch_repository`.
#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"

namespace kestrune::watcher {

// Members initialise in declaration order, so `repo_name` must stay declared before `pipeline`,
// which reads the member because `name` has already been moved from.
FileWatcher::FileWatcher(nb::object path, nb::object name, nb::object debounce, nb::object ingest)
    : repo_path(bound("Path")(path)),
      repo_name(std::move(name)),
      debounce_ms(std::move(debounce)),
      pipeline(bound("IndexingPipeline")(repo_name)),
      task(nb::none()),
      ingest_commits(std::move(ingest)) {}

void FileWatcher::on_watch_done(Self self, nb::handle finished) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  // asyncio runs done-callbacks on a later loop pass, when a new start() may already have stored
  // its own task; the identity test keeps that newer handle.
  if (w.task.is(finished)) w.task = nb::none();
  // Must come before `exception()`, which raises on a cancelled task instead of returning.
  if (nb::cast<bool>(finished.attr("cancelled")())) return;
  nb::object error = finished.attr("exception")();
  if (!error.is_none()) logger().log(py::Level::kError, error, "Watcher task finished with error");
}

aio::Task<void> FileWatcher::start(Self self) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  if (!w.task.is_none()) {
    if (!nb::cast<bool>(w.task.attr("done")())) {
      logger().warning("Watcher already running");
      co_return;
    }
    // The old task is done but its callback has not yet cleared the handle.
    w.task = nb::none();
  }
  // Runs before the task exists, so an error raised here reaches the caller with `task` still
  // None.
  self.attr("_check_fingerprint_drift")();
  nb::object loop = bound("asyncio").attr("get_running_loop")();
  nb::object task = loop.attr("create_task")(self.attr("watch")());
  // The event loop keeps only weak references to tasks; this one keeps the watch alive.
  w.task = task;
  task.attr("add_done_callback")(self.attr("_on_watch_done"));
  logger().info("File watcher launching in background");
}

aio::Task<void> FileWatcher::stop(Self self) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  w.running = false;
  if (!w.task.is_none()) {
    // A separate reference, since `on_watch_done` can reset `w.task` during the await.
    nb::object awaited = w.task;
    if (!nb::cast<bool>(awaited.attr("done")())) awaited.attr("cancel")();
    try {
      co_await aio::awaitable(awaited);
    } catch (nb::python_error& e) {
      if (!py::is_cancellation(e) && !py::is_ordinary_error(e)) throw;
    }
    // A start() that ran while this stop waited owns the handle now.
    if (w.task.is(awaited)) w.task = nb::none();
  }
  logger().info("File watcher stopped");
}

aio::Task<void> FileWatcher::watch_repository(nb::object repo_path, nb::object repo_name, nb::object ingest_commits) {
  // No task is stored: errors and cancellation pass straight through the caller's await, not
  // through `on_watch_done`.
  nb::object watcher = bound("FileWatcher")(repo_path, repo_name, nb::arg("ingest_commits") = ingest_commits);
  nb::object running = watcher.attr("watch")();
  co_await aio::awaitable(running);
}

}  // namespace kestrune::watcher
