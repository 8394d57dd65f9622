// QdrantStorage: page-by-page scans, counts and collection statistics.
//
// A scan has at most one request in flight and asks for the next page only
// when its consumer wants it. Pages follow the server's next-page offset.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/qdrant/gateway.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/storage.hpp"
#include "kestrune/core/py/truth.hpp"

namespace kestrune::qdrant {
namespace {

// max(1, n), compared as Python compares.
nb::object at_least_one(nb::handle n) {
  // PyObject_RichCompareBool gives -1 when the comparison itself raises, for example for None or a
  // text, and that Python error goes on to the caller.
  int above = PyObject_RichCompareBool(n.ptr(), nb::int_(1).ptr(), Py_GT);
  if (above < 0) throw nb::python_error();
  // A size of 0 or -5 becomes 1, while 500 is returned as the same object, with its type
  // unchanged.
  return above ? nb::borrow(n) : nb::int_(1);
}

// One page of a scan: everything about each point, or only its "repo".
aio::Task<Json> fetch_page(nb::object store, nb::object filter, nb::object limit, nb::object offset,
                           bool repo_only) {
  nb::object with_payload = nb::bool_(true);
  if (repo_only) {
    nb::list fields;
    fields.append(nb::str("repo"));
    with_payload = fields;
  }
  // Vectors follow repo_only too: a full page asks for them, a repo-only page leaves them out
  // along with the other payload fields.
  co_return co_await scroll(std::move(store), std::move(filter), std::move(limit), std::move(offset), true,
                            with_payload, !repo_only);
}

// Ends an `async for` over the pages. The exception must be set first, because python_error takes
// over the error that is pending when it is built.
[[noreturn]] void stop_async_iteration() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw nb::python_error();
}

// A reply without the key gives None, which the loops below read as "this was the last page".
nb::object next_offset(const Json& reply) {
  auto it = reply.find("next_page_offset");
  return it == reply.end() ? nb::none() : py::from_json(*it);
}

}  // namespace

PointPages::PointPages(nb::object store, nb::object filter, nb::object limit)
    : store_(std::move(store)), filter_(std::move(filter)), limit_(std::move(limit)) {}

aio::Task<nb::object> PointPages::next(nb::object self) {
  PointPages& p = nb::cast<PointPages&>(self);
  // An offset of None has two meanings: before the first reply it asks for the start of the
  // collection, afterwards it says nothing is left. started_ tells the two apart.
  if (p.done_ || (p.started_ && p.offset_.is_none())) {
    p.done_ = true;
    stop_async_iteration();
  }
  Json reply;
  try {
    reply = co_await fetch_page(p.store_, p.filter_, p.limit_, p.offset_, false);
  } catch (...) {
    p.done_ = true;  // a failed page ends the scan
    throw;
  }
  p.started_ = true;
  const Json& points = reply.at("points");
  // An empty page ends the scan whatever offset came with it, so the consumer is not handed an
  // empty list.
  if (points.empty()) {
    p.done_ = true;
    stop_async_iteration();
  }
  p.offset_ = next_offset(reply);
  nb::list page;
  for (const Json& point : points) page.append(models::from_wire("Record", point));
  co_return page;
}

// Sends nothing. It sets the flag that next() checks first, so the following call stops the
// iteration.
aio::Task<void> PointPages::aclose(nb::object self) {
  nb::cast<PointPages&>(self).done_ = true;
  co_return;
}

// No request goes out here; the first one is sent when the consumer first awaits next().
nb::object Storage::scroll_all_points(nb::object self, nb::object repo_name, nb::object batch_size) {
  return nb::cast(PointPages(std::move(self), repo_filter(repo_name), std::move(batch_size)));
}

aio::Task<nb::object> Storage::count_points(nb::object self, nb::object repo_name, nb::object batch_size) {
  // The same pages as scroll_all_points, payloads and vectors included.
  nb::object filter = repo_filter(repo_name);
  nb::object limit = at_least_one(batch_size);
  nb::object offset = nb::none();
  size_t total = 0;
  for (;;) {
    Json reply = co_await fetch_page(self, filter, limit, offset, false);
    const Json& points = reply.at("points");
    if (points.empty()) break;
    // With a limit of 100 and 250 matching points, the pages add 100, 100 and 50, and the third
    // reply has no next offset, which ends the loop.
    total += points.size();
    offset = next_offset(reply);
    if (offset.is_none()) break;
  }
  co_return nb::int_(total);
}

aio::Task<nb::object> Storage::count_points_by_repo(nb::object self, nb::object repo_name,
                                                    nb::object batch_size) {
  nb::dict counts;
  // A named repository starts at zero, so it is in the result even when no point matches.
  if (py::truthy(repo_name)) counts[repo_name] = nb::int_(0);
  nb::object filter = repo_filter(repo_name);
  nb::object limit = at_least_one(batch_size);
  nb::object offset = nb::none();
  nb::str missing("__missing__");
  for (;;) {
    Json reply = co_await fetch_page(self, filter, limit, offset, true);
    const Json& points = reply.at("points");
    if (points.empty()) break;
    for (const Json& point : points) {
      // Stays None when the point has no payload, a payload that is not an object, or no "repo" in
      // it.
      nb::object repo = nb::none();
      auto payload = point.find("payload");
      if (payload != point.end() && payload->is_object()) {
        auto value = payload->find("repo");
        if (value != payload->end()) repo = py::from_json(*value);
      }
      // Falsy values, the empty text among them, are counted under "__missing__". Others become
      // text, so a repo stored as 7 is counted under "7".
      nb::object key = py::truthy(repo) ? nb::object(nb::str(repo)) : nb::object(missing);
      // The result is a borrowed reference. Null without a pending error means the key is new, and
      // its count starts at 1.
      PyObject* seen = PyDict_GetItemWithError(counts.ptr(), key.ptr());
      if (!seen && PyErr_Occurred()) throw nb::python_error();
      counts[key] = nb::int_(seen ? nb::cast<long long>(nb::handle(seen)) + 1 : 1);
    }
    offset = next_offset(reply);
    if (offset.is_none()) break;
  }
  co_return counts;
}

aio::Task<nb::object> Storage::get_stats(nb::object self) {
  std::string error;
  try {
    Json info = co_await get_collection(self);
    // detect_schema answers "missing" on an ordinary failure of its own instead of raising, so
    // real counts can stand beside that schema type.
    nb::object schema = co_await detect_schema(self);
    const Json& status = info.at("status");
    // Caught by the std::exception handler below, so an odd status gives the fallback result and
    // not an error.
    if (!status.is_string()) throw std::runtime_error("collection status is not a text");
    nb::object points = py::from_json(info.at("points_count"));
    nb::dict stats;
    // The collection's own vector count is not read: it is the point count.
    stats["vectors_count"] = points;
    stats["indexed_vectors_count"] = py::from_json(info.at("indexed_vectors_count"));
    stats["points_count"] = points;
    stats["status"] = py::from_json(status);
    stats["schema_type"] = schema;
    co_return stats;
  } catch (nb::python_error& e) {
    if (!py::is_ordinary_error(e)) throw;
    error = nb::cast<std::string>(nb::str(e.value()));
  } catch (const std::exception& e) {
    error = e.what();
  }
  logger().warning("Failed to get stats: %s", error);
  // The fallback has the same five keys as a successful result, so callers can read either without
  // checking. The status "unknown" marks the failure.
  nb::dict failed;
  failed["vectors_count"] = 0;
  failed["indexed_vectors_count"] = 0;
  failed["points_count"] = 0;
  failed["status"] = "unknown";
  failed["schema_type"] = "missing";
  co_return failed;
}

}  // namespace kestrune::qdrant
