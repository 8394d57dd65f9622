// Reading git through the native core: the commit list of a stage (with the
// one retry without a malformed cursor), a commit's diff summary, and the
// history of one file.
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/core/py/json_read.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/git/commit_processor.hpp"
#include "kestrune/git/commit_rules.hpp"
#include "kestrune/git/stage_support.hpp"

namespace kestrune::git {

namespace {

// How many leading characters of the cursor the log line shows.
constexpr Py_ssize_t kCursorShown = 8;

nb::module_ native_core() { return nb::module_::import_("kestrune_core_py"); }

// A value that is not text is simply no commit id. Text that cannot be encoded as UTF-8, such as a
// lone surrogate, raises instead.
bool is_commit_id(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) throw nb::python_error();
  return is_full_object_id(std::string_view(data, static_cast<size_t>(size)));
}

// json.loads of a native reply; malformed text is a ValueError.
nb::object parse_reply(nb::handle reply) {
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(reply.ptr(), &size);
  if (!data) throw nb::python_error();
  return py::loads(std::string_view(data, static_cast<size_t>(size)), py::Numbers::kWire);
}

// One native scan with `request`, as Python errors. A cursor that is not a
// full object id never reaches the native core: it is the ValueError the
// native core would raise for it.
nb::object scan(nb::handle core, nb::dict request) {
  try {
    // The check stands inside the try, so its ValueError leaves through the same handler as a
    // failure of the native call, and load_commits can treat both alike.
    if (request.contains("since_sha") && !is_commit_id(request["since_sha"])) {
      py::raise(PyExc_ValueError, "since_sha " + nb::cast<std::string>(nb::repr(request["since_sha"])) +
                                      " is not a full hexadecimal commit id");
    }
    std::string text = py::dumps(request);
    nb::object reply = core.attr("scan_commits")(text);
    return parse_reply(reply);
  } catch (...) {
    rethrow_as_python_error();
  }
}

// value[:stop], with Python's slicing rules.
nb::object head(nb::handle value, nb::handle stop) {
  // The null start and step mean None. A negative stop counts from the end, so -3 drops the last
  // three characters, and a stop of None keeps everything.
  nb::object slice = nb::steal(PySlice_New(nullptr, stop.ptr(), nullptr));
  if (!slice.is_valid()) throw nb::python_error();
  nb::object out = nb::steal(PyObject_GetItem(value.ptr(), slice.ptr()));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// Subclasses match too, so a FileNotFoundError counts as a git error. ValueError does not, and
// callers that want it must test for it themselves.
bool is_git_error(const nb::python_error& e) {
  return e.matches(PyExc_RuntimeError) || e.matches(PyExc_OSError);
}

// A file-history entry: sha, stripped message, author, UTC timestamp.
nb::dict history_entry(nb::handle entry) {
  nb::dict out;
  out["sha"] = item(entry, "sha");
  out["message"] = item(entry, "message").attr("strip")();
  out["author"] = item(entry, "author_name");
  out["timestamp"] = utc_iso(item(entry, "committed_date"));
  return out;
}

}  // namespace

nb::object CommitProcessor::load_commits(nb::handle limit, nb::handle since,
                                         nb::handle since_sha) const {
  // This stands before the try blocks on purpose: a missing capability is a RuntimeError, which
  // the handlers below would otherwise log as a git error and turn into an empty list.
  nb::module_::import_("kestrune.featuregate")
      .attr("require_capability")("commit_history", "commit processing");
  nb::module_ core = native_core();
  // None and empty text both mean that there is no cursor.
  const bool has_cursor = truthy(since_sha);
  nb::dict request;
  request["repo_path"] = nb::str(repo_path);
  request["limit"] = limit;
  if (has_cursor) request["since_sha"] = since_sha;
  // int() drops the fraction, so a timestamp of 1700000000.9 is sent as 1700000000.
  if (!since.is_none()) request["since_unix_ts"] = nb::int_(since.attr("timestamp")());

  nb::object reply;
  try {
    reply = scan(core, request);
  } catch (nb::python_error& e) {
    // A ValueError gets a second scan only when a cursor was sent. Without one, the same error
    // falls to the next branch and gives an empty list.
    if (has_cursor && e.matches(PyExc_ValueError)) {
      logger().warning("Malformed since_sha '%s', retrying without cursor: %s", since_sha,
                       py::exc_info(e));
      // Only the cursor goes; the retry keeps the limit and the time bound, so it can return
      // commits the caller has already seen.
      if (PyDict_DelItemString(request.ptr(), "since_sha") < 0) throw nb::python_error();
      try {
        reply = scan(core, request);
      } catch (nb::python_error& retry) {
        // The retry is the last attempt. Git errors and ValueErrors end as an empty list, anything
        // else leaves through the bare throw, which rethrows the retry's error and not the first
        // one.
        if (!is_git_error(retry) && !retry.matches(PyExc_ValueError)) throw;
        logger().error("Git error on retry: %s", py::exc_info(retry));
        return nb::list();
      }
    } else if (is_git_error(e) || e.matches(PyExc_ValueError)) {
      logger().error("Git error: %s", py::exc_info(e));
      return nb::list();
    } else {
      throw;
    }
  }

  // This check is outside the try, so a reply of the wrong shape reaches the caller as a TypeError
  // and is not mistaken for an empty history.
  if (!nb::isinstance<nb::dict>(reply)) throw nb::type_error("scan_commits reply is not a JSON object");
  nb::object commits = reply.attr("get")("commits", nb::list());
  if (has_cursor) {
    nb::object cursor = head(nb::str(since_sha), nb::int_(kCursorShown));
    logger().info("Incremental: %d new commits since %s", nb::len(commits), cursor);
  } else {
    logger().info("Found %d commits to process", nb::len(commits));
  }
  return commits;
}

// Whatever caught_ordinary_error returns from ends as empty text, so callers cannot tell a failed
// lookup from an empty diff.
nb::object CommitProcessor::get_commit_diff(nb::handle commit, nb::handle max_chars) const {
  try {
    nb::module_ core = native_core();
    nb::object sha = item(commit, "sha");
    if (!is_commit_id(sha)) throw nb::value_error("commit sha is not a full hexadecimal commit id");
    nb::object text = core.attr("commit_diff_stat")(nb::str(repo_path), sha);
    if (max_chars.is_none()) return text;
    return head(text, max_chars);
  } catch (...) {
    caught_ordinary_error();
  }
  return nb::str("");
}

nb::list CommitProcessor::get_file_history(nb::handle file_path, nb::handle limit) const {
  try {
    nb::module_ core = native_core();
    nb::dict request;
    request["repo_path"] = nb::str(repo_path);
    request["file_path"] = file_path;
    request["limit"] = limit;
    std::string text = py::dumps(request);
    nb::object entries = parse_reply(core.attr("file_history")(text));
    nb::list out;
    // Entries are converted inside the try, so an error in one of them discards the whole list and
    // no partial history is returned.
    for (nb::handle entry : entries) out.append(history_entry(entry));
    return out;
  } catch (...) {
    try {
      // Converting first gives the inner handler a Python error whose type it can test. Only git
      // errors become an empty list; a ValueError propagates, unlike in load_commits.
      rethrow_as_python_error();
    } catch (nb::python_error& e) {
      if (!is_git_error(e)) throw;
      logger().error("Git error getting history for %s: %s", file_path, py::exc_info(e));
    }
  }
  return nb::list();
}

}  // namespace kestrune::git
