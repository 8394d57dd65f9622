// Change hand-over (one change to the pipeline, under the batch's lock when
// there is one) and the post-batch maintenance.
#include <nanobind/stl/string.h>

#include <string>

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
// error text when it lies outside the root (itself, or the file a symbolic
// link points to). Paths are resolved against the resolved root, so the
// relative text names the entry itself, not the target of a link.
struct Placement {
  nb::object rel;    // a relative path object, or None
  std::string refused;
};

Placement place(nb::handle repo_path, nb::handle file_path) {
  nb::object root = repo_path.attr("resolve")();
  nb::object located = file_path.attr("parent").attr("resolve")().attr("__truediv__")(file_path.attr("name"));
  Placement out{nb::none(), {}};
  if (!nb::cast<bool>(located.attr("is_relative_to")(root)) ||
      !nb::cast<bool>(file_path.attr("resolve")().attr("is_relative_to")(root))) {
    out.refused = "Path is outside the repository: " + nb::cast<std::string>(nb::str(file_path));
    return out;
  }
  out.rel = located.attr("relative_to")(root);
  return out;
}

nb::dict error_result(nb::handle file, const std::string& error) {
  nb::dict result;
  result["file"] = nb::str(file);
  result["status"] = "error";
  result["error"] = error;
  return result;
}

}  // namespace

aio::Task<nb::object> FileWatcher::handle_change(Self self, nb::object change_type, nb::object file_path,
                                                 nb::object lock) {
  FileWatcher& w = nb::cast<FileWatcher&>(self);
  nb::object change = bound("Change");
  std::string kind = nb::cast<std::string>(change_type.attr("name"));
  Placement placed = place(w.repo_path, file_path);
  if (placed.rel.is_none()) {
    logger().error("Error handling %s for %s: %s", kind, file_path, placed.refused);
    co_return error_result(file_path, placed.refused);
  }
  std::string rel = nb::cast<std::string>(nb::str(placed.rel));
  logger().info("Change detected: %s - %s", kind, rel);
  if (!lock.is_none()) {
    nb::object check = lock.attr("assert_held")();
    co_await aio::awaitable(check);
  }

  bool deleted = change_type.equal(change.attr("deleted"));
  bool indexed = change_type.equal(change.attr("added")) || change_type.equal(change.attr("modified"));
  if (!deleted && !indexed) {
    nb::dict skipped;
    skipped["file"] = rel;
    skipped["status"] = "skipped";
    co_return skipped;
  }
  std::exception_ptr failure;
  nb::object result;
  try {
    if (deleted) {
      nb::object call = w.pipeline.attr("remove_file")(rel, nb::arg("lock") = lock);
      result = co_await aio::awaitable(call);
      logger().info("Removed from index: %s", rel);
    } else {
      nb::object call =
          w.pipeline.attr("index_file")(file_path, nb::arg("repo_root") = w.repo_path, nb::arg("lock") = lock);
      result = co_await aio::awaitable(call);
      nb::object status = result.attr("get")("status", "indexed");
      nb::object chunks = result.attr("get")("chunks", 0);
      logger().info("%s: %s (%s chunks)", status, rel, chunks);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;
  if (is_lock_lost(failure) || !py::is_ordinary_error(failure)) std::rethrow_exception(failure);
  std::string message = detail::error_text(failure);
  logger().error("Error handling %s for %s: %s", kind, rel, message);
  nb::dict errored;
  errored["file"] = rel;
  errored["status"] = "error";
  errored["error"] = message;
  co_return errored;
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
