// Change hand-over (one change, or a batch of them in one pipeline call per
// kind, under the batch's lock when there is one) and the post-batch
// maintenance. A change fails alone: a path outside the repository or one
// that cannot be resolved gets its own error result, and a file that cannot
// be read also loses what the index held of it, as in a fresh index.
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/watcher/file_watcher.hpp"
#include "kestrune/watcher/module.hpp"

namespace kestrune::watcher {
namespace detail {

std::string error_text(const std::exception_ptr& error) {
  return nb::cast<std::string>(nb::str(py::error_value(error)));
}

}  // namespace detail

namespace {

bool is_lock_lost(const std::exception_ptr& error) { return py::error_matches(error, bound("LockLostError")); }

// Where a changed path lies in the repository: its relative text, or an
// error text when it lies outside the root (itself, or for a file to read,
// the file a symbolic link points to) or cannot be resolved (a link that
// loops): that change alone fails. Paths are resolved against the resolved
// root (`root`: the repository path resolved once per hand-over), so the
// relative text names the entry itself, not the target of a link.
struct Placement {
  nb::object rel;      // a relative path object, or None
  std::string refused;
  std::string stray;   // refused, yet the entry itself lies in the tree: its relative text
};

Placement place(nb::handle root, nb::handle file_path, bool reads) {
  Placement out{nb::none(), {}, {}};
  nb::object entry;
  try {
    nb::object located = file_path.attr("parent").attr("resolve")().attr("__truediv__")(file_path.attr("name"));
    if (!nb::cast<bool>(located.attr("is_relative_to")(root))) {
      out.refused = "Path is outside the repository: " + nb::cast<std::string>(nb::str(file_path));
      return out;
    }
    entry = located.attr("relative_to")(root);
    if (reads && !nb::cast<bool>(file_path.attr("resolve")().attr("is_relative_to")(root))) {
      out.refused = "Path is outside the repository: " + nb::cast<std::string>(nb::str(file_path));
    } else {
      out.rel = entry;
    }
  } catch (nb::python_error& e) {
    if (!py::is_ordinary_error(e)) throw;
    out.refused = nb::cast<std::string>(nb::str(e.value()));
  }
  if (out.rel.is_none() && entry.is_valid()) out.stray = nb::cast<std::string>(nb::str(entry));
  return out;
}

nb::dict error_result(nb::handle file, const std::string& error) {
  nb::dict result;
  result["file"] = nb::str(file);
  result["status"] = "error";
  result["error"] = error;
  return result;
}

// The error result of a change, with its log line.
nb::dict failed(const std::string& kind, nb::handle file, const std::string& error) {
  logger().error("Error handling %s for %s: %s", kind, file, error);
  return error_result(file, error);
}

// One change that lies in the repository, as the hand-over sees it.
struct Placed {
  std::size_t at = 0;  // its place in the batch
  std::string kind;
  bool deleted = false;
  bool indexed = false;  // added or modified
  nb::object path;
  std::string rel;
};

// The pipeline's answer for a change, after its log line. A map is read for
// the status line, so an answer of another type raises here.
nb::object settled(const Placed& change, nb::object answer) {
  if (change.deleted) {
    logger().info("Removed from index: %s", change.rel);
    return answer;
  }
  nb::object status = answer.attr("get")("status", "indexed");
  nb::object chunks = answer.attr("get")("chunks", 0);
  logger().info("%s: %s (%s chunks)", status, change.rel, chunks);
  return answer;
}

// The ChangeResult of a pipeline call that ended with `failure`: the error
// result, unless the lock was lost or the call was cancelled (raised again).
nb::object settle_failure(const Placed& change, const std::exception_ptr& failure) {
  if (is_lock_lost(failure) || !py::is_ordinary_error(failure)) std::rethrow_exception(failure);
  return failed(change.kind, nb::str(change.rel.c_str()), detail::error_text(failure));
}

// Whether `error`, the failure to index `change`, was the failure to read
// its file: an OSError that names the file. A store's failure names no file
// and says nothing about the file's content.
bool unreadable(const Placed& change, nb::handle error) {
  if (!change.indexed || !PyObject_IsInstance(error.ptr(), PyExc_OSError)) return false;
  nb::object name = error.attr("filename");
  return !name.is_none() && nb::str(name).equal(nb::str(change.path));
}

// A fresh index holds nothing of a file it cannot read, nor of a link it
// must not follow: whatever an earlier version of these files (`rels`,
// repository-relative) left in the stores is removed. `why` ends the log line.
aio::Task<void> forget(FileWatcher& w, const std::vector<std::string>& rels, nb::object lock, const char* why) {
  if (rels.empty()) co_return;
  nb::list args;
  for (const std::string& rel : rels) args.append(nb::str(rel.c_str()));
  std::exception_ptr failure;
  try {
    nb::object call = w.pipeline.attr("remove_files")(args, nb::arg("lock") = lock);
    nb::object answers = co_await aio::awaitable(call);
    std::size_t k = 0;
    for (nb::handle answer : answers) {
      if (k < rels.size() && !PyExceptionInstance_Check(answer.ptr()))
        logger().info("Removed from index: %s (%s)", rels[k], why);
      ++k;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_lock_lost(failure) || !py::is_ordinary_error(failure)) std::rethrow_exception(failure);
  logger().warning("Could not remove the records of files the index cannot read: %s", detail::error_text(failure));
}

constexpr const char* kUnreadable = "the file cannot be read";
constexpr const char* kStray = "the link cannot be followed inside the repository";

// One change handed over on its own: `remove_file` or `index_file`.
aio::Task<nb::object> hand_one(FileWatcher& w, Placed change, nb::object lock) {
  std::exception_ptr failure;
  nb::object result;
  try {
    nb::object call = change.deleted ? w.pipeline.attr("remove_file")(change.rel, nb::arg("lock") = lock)
                                     : w.pipeline.attr("index_file")(change.path, nb::arg("repo_root") = w.repo_path,
                                                                     nb::arg("lock") = lock);
    result = settled(change, co_await aio::awaitable(call));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;
  result = settle_failure(change, failure);
  if (py::is_ordinary_error(failure) && unreadable(change, py::error_value(failure))) {
    std::vector<std::string> unread{change.rel};
    co_await forget(w, unread, lock, kUnreadable);
  }
  co_return result;
}

// Changes of one kind handed over in one call (`remove_files` or
// `index_files`), whose answer per file is its result or the error of that
// file alone. When the call itself fails, each change is handed over on its
// own, so that no file's fault becomes the others'.
aio::Task<void> hand_group(FileWatcher& w, const std::vector<Placed>& group, nb::list results, nb::object lock) {
  if (group.empty()) co_return;
  bool deleted = group.front().deleted;
  nb::list args;
  for (const Placed& change : group) args.append(deleted ? nb::object(nb::str(change.rel.c_str())) : change.path);
  std::exception_ptr failure;
  nb::list answers;
  try {
    nb::object call = deleted ? w.pipeline.attr("remove_files")(args, nb::arg("lock") = lock)
                              : w.pipeline.attr("index_files")(args, nb::arg("repo_root") = w.repo_path,
                                                               nb::arg("lock") = lock);
    answers = nb::list(co_await aio::awaitable(call));
    if (answers.size() != group.size()) throw std::runtime_error("the pipeline answered for another number of files");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_lock_lost(failure) || !py::is_ordinary_error(failure)) std::rethrow_exception(failure);
    logger().debug("Handing the batch over file by file (%s)", detail::error_text(failure));
    for (const Placed& change : group) results[change.at] = co_await hand_one(w, change, lock);
    co_return;
  }
  std::vector<std::string> unread;
  for (std::size_t k = 0; k < group.size(); ++k) {
    nb::object answer = answers[k];
    if (PyExceptionInstance_Check(answer.ptr()) && unreadable(group[k], answer)) unread.push_back(group[k].rel);
    try {
      if (PyExceptionInstance_Check(answer.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(answer.ptr())), answer.ptr());
        throw nb::python_error();
      }
      results[group[k].at] = settled(group[k], answer);
    } catch (...) {
      results[group[k].at] = settle_failure(group[k], std::current_exception());
    }
  }
  co_await forget(w, unread, lock, kUnreadable);
}

// Where a change lies: its Placed form, or the error result (with its log
// line) of a path outside the repository; for a file to index whose entry
// lies in the tree but whose link leads out of it or loops, `stray` gets
// the entry's relative text.
// `change` is the Change enumeration, `root` the resolved repository path.
nb::object place_change(nb::handle change, nb::handle root, nb::handle change_type, nb::handle file_path,
                        std::size_t at, Placed& out, std::string& stray) {
  std::string kind = nb::cast<std::string>(change_type.attr("name"));
  const bool indexed = change_type.equal(change.attr("added")) || change_type.equal(change.attr("modified"));
  Placement placed = place(root, file_path, indexed);
  if (placed.rel.is_none()) {
    stray = placed.stray;
    return failed(kind, file_path, placed.refused);
  }
  out = Placed{at, kind, change_type.equal(change.attr("deleted")), indexed, nb::borrow(file_path),
               nb::cast<std::string>(nb::str(placed.rel))};
  logger().info("Change detected: %s - %s", kind, out.rel);
  return nb::none();
}

nb::dict skipped_result(const std::string& rel) {
  nb::dict skipped;
  skipped["file"] = rel;
  skipped["status"] = "skipped";
  return skipped;
}

aio::Task<void> check_lock(nb::object lock) {
  if (lock.is_none()) co_return;
  nb::object check = lock.attr("assert_held")();
  co_await aio::awaitable(check);
}

}  // namespace

aio::Task<nb::object> FileWatcher::handle_change(Self self, nb::object change_type, nb::object file_path,
                                                 nb::object lock) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  Placed change;
  std::string stray;
  nb::object refused =
      place_change(bound("Change"), w.repo_path.attr("resolve")(), change_type, file_path, 0, change, stray);
  if (!refused.is_none()) {
    if (!stray.empty()) {
      co_await check_lock(lock);
      std::vector<std::string> strays{stray};
      co_await forget(w, strays, lock, kStray);
    }
    co_return refused;
  }
  co_await check_lock(lock);
  if (!change.deleted && !change.indexed) co_return skipped_result(change.rel);
  co_return co_await hand_one(w, std::move(change), lock);
}

aio::Task<nb::object> FileWatcher::handle_changes(Self self, nb::object changes, nb::object lock) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  nb::list batch(changes);
  nb::list results;
  std::vector<Placed> removals, indexings, others;
  std::vector<std::string> strays;
  nb::object change_enum, root;
  if (batch.size() > 0) {
    change_enum = bound("Change");
    root = w.repo_path.attr("resolve")();
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    nb::object item = batch[i];
    Placed change;
    std::string stray;
    nb::object refused = place_change(change_enum, root, item[0], item[1], i, change, stray);
    results.append(refused);
    if (!stray.empty()) strays.push_back(std::move(stray));
    if (!refused.is_none()) continue;
    if (change.deleted) {
      removals.push_back(std::move(change));
    } else {
      (change.indexed ? indexings : others).push_back(std::move(change));
    }
  }
  if (removals.empty() && indexings.empty() && others.empty() && strays.empty()) co_return results;
  co_await check_lock(lock);
  for (const Placed& change : others) results[change.at] = skipped_result(change.rel);
  co_await hand_group(w, removals, results, lock);
  co_await hand_group(w, indexings, results, lock);
  co_await forget(w, strays, lock, kStray);
  co_return results;
}

aio::Task<void> FileWatcher::post_batch_maintenance(Self self, nb::object lock) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  std::exception_ptr failure;
  try {
    if (!lock.is_none()) {
      nb::object check = lock.attr("assert_held")();
      co_await aio::awaitable(check);
    }
    nb::object call = w.pipeline.attr("_invalidate_cache")();
    co_await aio::awaitable(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_lock_lost(failure) || !py::is_ordinary_error(failure)) std::rethrow_exception(failure);
    logger().debug("Cache invalidation error (non-fatal): %s", detail::error_text(failure));
    failure = nullptr;
  }
  try {
    if (!lock.is_none()) {
      nb::object check = lock.attr("assert_held")();
      co_await aio::awaitable(check);
    }
    nb::object call = w.pipeline.attr("_process_commits")(w.repo_path);
    co_await aio::awaitable(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_lock_lost(failure) || !py::is_ordinary_error(failure)) std::rethrow_exception(failure);
    logger().warning("Commit processing error (non-fatal): %s", detail::error_text(failure));
  }
}

}  // namespace kestrune::watcher
