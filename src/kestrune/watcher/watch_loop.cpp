// The watch loop: batches from the watch library, the repository lock per
// batch, the hand-over and the batch error policy.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

// The helpers' coroutine frames are instantiated here, inside the core
// library, whose symbols are visible by default; frames that hold Python
// objects then draw GCC's "greater visibility than the type of its field"
// note. Frames are never exported, so the note says nothing here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#include "kestrune/core/aio/helpers.hpp"
#pragma GCC diagnostic pop
#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/core/py/truth.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"
#include "kestrune/watcher/plan.hpp"

namespace kestrune::watcher {
// Hidden: the coroutine frames here hold Python objects (see core/api.hpp).
namespace KESTRUNE_LOCAL loop {

// How one attempt at a batch ended.
enum class Outcome {
  kDone,      // handed over, or ended by an error: nothing to retry
  kLockBusy,  // not acquired within the lock wait: retry at once (the wait was the pause)
  kLockLost,  // lost in the middle: retry after a poll interval
};

bool matches(const std::exception_ptr& error, const char* type_name) {
  return py::error_matches(error, bound(type_name));
}

void report(nb::handle callback, nb::handle result) {
  if (!callback.is_none()) callback(result);  // what it returns is dropped, never awaited
}

// Whether the watcher's `_handle_change` is a subclass's own: it is then
// given every change, one by one; otherwise the changes go over in slices.
bool own_handle_change(nb::handle self) {
  nb::object method = self.attr("_handle_change");
  nb::object base = nb::type<FileWatcher>().attr("_handle_change");
  return !(nb::hasattr(method, "__func__") && method.attr("__func__").is(base));
}

// Hands over `items` from `done` on; `done` follows the progress so that the
// caller knows what is left when an error leaves (the change, or the slice,
// whose call raised is left with the rest). Each result reaches the callback
// right after the call that made it, before the next change is handed over.
aio::Task<void> hand_over(nb::object self, nb::object callback, nb::object lock,
                          const std::vector<PlanItem>& items, std::size_t& done) {
  if (own_handle_change(self)) {
    for (; done < items.size();) {
      const PlanItem& item = items[done];
      nb::object call = lock.is_none() ? self.attr("_handle_change")(item.kind, item.path)
                                       : self.attr("_handle_change")(item.kind, item.path, nb::arg("lock") = lock);
      nb::object result = co_await aio::awaitable(call);
      ++done;
      report(callback, result);
    }
    co_return;
  }
  while (done < items.size()) {
    // A slice ends before a path it already holds: the second change of a
    // file is handed over after the first, as one by one.
    std::size_t end = done;
    std::set<std::string> paths;
    nb::list changes;
    while (end < items.size() && end - done < kHandoverSlice &&
           paths.insert(nb::cast<std::string>(nb::str(items[end].path))).second) {
      changes.append(nb::make_tuple(items[end].kind, items[end].path));
      ++end;
    }
    nb::object call = lock.is_none() ? self.attr("_handle_changes")(changes)
                                     : self.attr("_handle_changes")(changes, nb::arg("lock") = lock);
    nb::object results = co_await aio::awaitable(call);
    done = end;
    for (nb::handle result : results) report(callback, result);
  }
}

aio::Task<void> forced_check(nb::object lock) {
  nb::object check = lock.attr("assert_held")(nb::arg("force") = true);
  co_await aio::awaitable(check);
}

// The repository's IndexLock on the Redis client of the moment, to be
// entered; it waits up to the batch's lock wait for the lock.
aio::Task<nb::object> repository_lock(FileWatcher& w) {
  nb::object connecting = bound("get_redis")();
  nb::object redis = co_await aio::awaitable(connecting);
  co_return bound("IndexLock")(redis, w.repo_name, nb::arg("wait") = true, nb::arg("wait_timeout") = kLockWaitSeconds);
}

// The batch without the lock (Redis or the lock itself unusable). Its
// errors are not the batch's: they end the watch.
aio::Task<void> run_unlocked(nb::object self, nb::object callback, const std::vector<PlanItem>& changes) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  std::vector<PlanItem> items = plan_handover(self, w, changes);
  std::size_t done = 0;
  co_await hand_over(self, callback, nb::none(), items, done);
  nb::object maintenance = self.attr("_post_batch_maintenance")();
  co_await aio::awaitable(maintenance);
}

// One attempt at a batch's changes under the repository lock. When the lock
// is busy or lost, `changes` is left holding what is to be tried again.
aio::Task<Outcome> run_batch(nb::object self, nb::object callback, std::vector<PlanItem>& changes) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  bool lock_acquired = false;
  bool planned = false;
  std::vector<PlanItem> items;
  std::size_t done = 0;
  std::exception_ptr failure;
  try {
    nb::object guard = co_await repository_lock(w);
    auto body = [&](nb::object lock) -> aio::Task<void> {
      lock_acquired = true;
      co_await forced_check(lock);
      items = plan_handover(self, w, changes);
      planned = true;
      co_await hand_over(self, callback, lock, items, done);
      co_await forced_check(lock);
      nb::object maintenance = self.attr("_post_batch_maintenance")(nb::arg("lock") = lock);
      co_await aio::awaitable(maintenance);
    };
    co_await aio::async_with(guard, body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return Outcome::kDone;
  if (!py::is_ordinary_error(failure)) std::rethrow_exception(failure);

  if (matches(failure, "LockLostError")) {
    if (planned) changes.assign(items.begin() + static_cast<std::ptrdiff_t>(done), items.end());
    logger().error(
        "Lock lost while processing watcher batch for %s; stopping the batch to prevent concurrent writes, "
        "its %d changes not handed over yet are kept and handed over under a new lock: %s",
        w.repo_name, changes.size(), py::error_value(failure));
    co_return changes.empty() ? Outcome::kDone : Outcome::kLockLost;
  }
  if (matches(failure, "IndexingLockError")) {
    logger().warning("Could not acquire lock for %s \u2014 another index operation may be running. "
                     "Keeping the batch's changes and waiting for the lock again.",
                     w.repo_name);
    co_return Outcome::kLockBusy;
  }
  if (lock_acquired) {
    logger().error("Error processing batch: %s", detail::error_text(failure));
    co_return Outcome::kDone;
  }
  logger().debug("Lock unavailable (%s), processing without lock", detail::error_text(failure));
  co_await run_unlocked(self, callback, changes);
  co_return Outcome::kDone;
}

// One batch from the watch library; false ends the loop.
aio::Task<bool> on_batch(nb::object self, nb::object callback, nb::object changes) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  if (!w.running) co_return false;
  nb::object filtered = self.attr("_filter_changes")(changes);
  std::vector<PlanItem> todo;
  for (nb::handle item : filtered) {
    nb::object kind = item[0];
    nb::object path = item[1];
    // A directory whose times or mode changed hands nothing over: the lock,
    // Redis and the maintenance are not worth an empty batch.
    if (kind.equal(bound("Change").attr("modified")) && nb::cast<bool>(path.attr("is_dir")()) &&
        !nb::cast<bool>(path.attr("is_symlink")()))
      continue;
    todo.push_back({std::move(kind), std::move(path)});
  }
  while (!todo.empty()) {
    if (!w.running) co_return false;
    Outcome outcome = co_await run_batch(self, callback, todo);
    if (outcome == Outcome::kDone) break;
    if (outcome == Outcome::kLockLost) {
      nb::object pause = nb::module_::import_("kestrune.config").attr("settings").attr("lock_wait_poll_interval");
      co_await aio::sleep(nb::cast<double>(pause));
    }
  }
  co_return true;
}

// The path named by the watch library's failure to decode a file name (its
// bytes escaped), or "" for any other error. The library drops the whole
// batch that held the name and ends its stream.
std::string undecodable_path(const std::exception_ptr& failure) {
  if (!py::is_ordinary_error(failure)) return {};
  nb::object error = py::error_value(failure);
  std::vector<nb::object> pending{error};
  while (!pending.empty()) {
    nb::object e = pending.back();
    pending.pop_back();
    if (nb::hasattr(e, "exceptions")) {
      for (nb::handle inner : e.attr("exceptions")) pending.push_back(nb::borrow(inner));
      continue;
    }
    std::string type = nb::cast<std::string>(e.type().attr("__name__"));
    std::string text = nb::cast<std::string>(nb::str(e));
    const std::string marker = "Unable to decode path ";
    const std::string tail = " to string";
    if (type == "WatchfilesRustInternalError" && text.rfind(marker, 0) == 0 && text.size() > marker.size() + tail.size() &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
      return text.substr(marker.size(), text.size() - marker.size() - tail.size());
  }
  return {};
}

// The bytes of a path as the watch library shows it: a quoted debug form
// whose bytes outside UTF-8 read "\xFF". Other escapes are taken as they
// come, which at worst misses the path (then it is taken for a file).
nb::bytes shown_path_bytes(const std::string& shown) {
  std::string text = shown;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == 'x' && i + 3 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
        i += 3;
        continue;
      }
      if (next == '\\' || next == '"' || next == '\'') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return nb::bytes(out.data(), out.size());
}

// After the watch library dropped a batch, the tree is caught up with the
// index as `kestrune index` would, under the repository lock: the changes
// reported with the undecodable name are not lost.
aio::Task<void> catch_up(nb::object self) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  std::exception_ptr failure;
  try {
    nb::object guard = co_await repository_lock(w);
    auto body = [&](nb::object lock) -> aio::Task<void> {
      nb::object run = w.pipeline.attr("index_repository")(w.repo_path, nb::arg("lock") = lock);
      co_await aio::awaitable(run);
      nb::object maintenance = self.attr("_post_batch_maintenance")(nb::arg("lock") = lock);
      co_await aio::awaitable(maintenance);
    };
    co_await aio::async_with(guard, body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!py::is_ordinary_error(failure)) std::rethrow_exception(failure);
  logger().error("Catching up after a dropped batch failed; run 'kestrune index': %s", detail::error_text(failure));
}

// Start steps after the path check: language mappings, commit settings, then
// the batches of the directory watch.
aio::Task<void> run_loop(nb::object self, nb::object callback) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  nb::object settings = nb::module_::import_("kestrune.config").attr("settings");
  nb::object mappings = settings.attr("extra_language_mappings");
  if (py::truthy(mappings)) {
    nb::module_::import_("kestrune.featuregate")
        .attr("require_capability")("custom_language_mappings", "extra_language_mappings config");
    std::string text = py::dumps(settings.attr("extra_language_mappings"));
    nb::module_::import_("kestrune_core_py").attr("set_custom_lang_mappings")(text);
  }
  self.attr("_load_commit_settings")();
  auto body = [&self, &callback](nb::object changes) -> aio::Task<bool> {
    co_return co_await on_batch(self, callback, std::move(changes));
  };
  while (true) {
    nb::object stream = bound("awatch")(w.repo_path, nb::arg("debounce") = w.debounce_ms,
                                        nb::arg("recursive") = true, nb::arg("step") = kWatchStepMs);
    std::exception_ptr failure;
    try {
      co_await aio::async_for(stream, body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    std::string skipped = undecodable_path(failure);
    if (skipped.empty()) std::rethrow_exception(failure);
    // The library cannot even start on a tree holding such a folder: a new
    // watch would fail at once, forever. Said plainly, once, and the watch ends.
    if (nb::cast<bool>(nb::module_::import_("os.path").attr("isdir")(shown_path_bytes(skipped)))) {
      throw nb::value_error(("Cannot watch " + nb::cast<std::string>(nb::str(w.repo_path)) + ": the folder " + skipped +
                             " has a name that is not valid UTF-8; rename it, then watch again")
                                .c_str());
    }
    logger().warning("Skipping a path whose name is not valid UTF-8: %s", skipped);
    co_await catch_up(self);
  }
}

}  // namespace loop

using namespace loop;

aio::Task<void> FileWatcher::watch(Self self, nb::object callback) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  if (!nb::cast<bool>(w.repo_path.attr("exists")())) {
    throw nb::value_error(("Repository path does not exist: " + nb::cast<std::string>(nb::str(w.repo_path))).c_str());
  }
  logger().info("Starting file watcher for %s", w.repo_path);
  w.running = true;
  std::exception_ptr failure;
  try {
    co_await run_loop(self, callback);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && py::is_cancellation(failure)) {
    logger().info("File watcher cancelled");
    failure = nullptr;
  } else if (failure && py::is_ordinary_error(failure)) {
    logger().error("File watcher error: %s", detail::error_text(failure));
  }
  w.running = false;
  logger().info("File watcher stopped");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrune::watcher
