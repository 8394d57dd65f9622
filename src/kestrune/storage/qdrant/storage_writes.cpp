// QdrantStorage: point writes (upserts, deletes and the path rename).
//
// Every point is built before anything is sent, so a bad entity or unequal
// lists fail without a request.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <vector>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/qdrant/client.hpp"
#include "kestrune/storage/qdrant/gateway.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/storage.hpp"
#include "kestrune/core/py/truth.hpp"
#include "kestrune/storage/qdrant/wire.hpp"

namespace kestrune::qdrant {
namespace {

// One request moves at most this many points.
constexpr int kRenameLimit = 10000;

// A point upsert is sent in bodies of about this size: a server refuses a body
// past its size limit (32 MiB by default), and a batch of dense code can pass it.
constexpr size_t kUpsertBodyLimit = 8u << 20;

nb::object item(nb::handle entity, const char* key) {
  nb::object v = nb::steal(PyObject_GetItem(entity.ptr(), nb::str(key).ptr()));
  if (!v.is_valid()) throw nb::python_error();
  return v;
}

// Walks several iterables in step, as zip(..., strict=True) does: one that
// runs out before the others raises ValueError.
class Lockstep {
 public:
  // Two or three sources (no initializer list: GCC 12 mishandles the arrays
  // behind them in coroutine frames).
  Lockstep(nb::handle a, nb::handle b, nb::handle c = nb::handle()) {
    for (nb::handle s : {a, b, c}) {
      if (!s.is_valid()) continue;
      nb::object it = nb::steal(PyObject_GetIter(s.ptr()));
      if (!it.is_valid()) throw nb::python_error();
      iters_.push_back(std::move(it));
    }
  }

  // Fills `row` with the next item of each; false once all have ended.
  bool next(std::vector<nb::object>& row) {
    row.clear();
    for (size_t i = 0; i < iters_.size(); ++i) {
      nb::object v = nb::steal(PyIter_Next(iters_[i].ptr()));
      if (!v.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        if (i > 0) strict_error(i, "shorter");
        for (size_t j = 1; j < iters_.size(); ++j) {
          nb::object extra = nb::steal(PyIter_Next(iters_[j].ptr()));
          if (extra.is_valid()) strict_error(j, "longer");
          if (PyErr_Occurred()) throw nb::python_error();
        }
        return false;
      }
      row.push_back(std::move(v));
    }
    return true;
  }

 private:
  // Python's own wording, e.g. "zip() argument 3 is shorter than arguments 1-2".
  [[noreturn]] static void strict_error(size_t i, const char* how) {
    std::string others = i == 1 ? "argument 1" : "arguments 1-" + std::to_string(i);
    std::string msg = "zip() argument " + std::to_string(i + 1) + " is " + how + " than " + others;
    throw nb::value_error(msg.c_str());
  }

  std::vector<nb::object> iters_;
};

Json match_condition(const char* key, nb::handle value) {
  return {{"key", key}, {"match", {{"value", py::to_json(value)}}}};
}

// The "file" condition, then the "repo" condition when a repository is named.
Json file_filter(nb::handle path, nb::handle repo_name) {
  Json must = Json::array({match_condition("file", path)});
  if (py::truthy(repo_name)) must.push_back(match_condition("repo", repo_name));
  return {{"must", std::move(must)}};
}

// The same conditions as models, for a client called through its methods.
nb::object file_filter_model(nb::handle path, nb::handle repo_name) {
  Conditions conditions{{"file", nb::borrow(path)}};
  if (py::truthy(repo_name)) conditions.emplace_back("repo", nb::borrow(repo_name));
  return must_match(conditions);
}

// The points of an upsert as PointStruct models, for a client called
// through its methods: with a sparse list, both named vectors; otherwise the
// dense vector, named "dense" when `named`, else the point's one vector.
nb::list point_models(const Storage& s, nb::handle entities, nb::handle dense, nb::handle sparse,
                      bool named) {
  nb::list points;
  Lockstep rows(entities, dense, sparse);
  std::vector<nb::object> row;
  while (rows.next(row)) {
    nb::object id = item(row[0], "id");
    nb::object vector = row[1];
    if (sparse.is_valid() || named) {
      nb::dict vectors;
      vectors[kDenseVectorName] = row[1];
      if (sparse.is_valid()) vectors[kSparseVectorName] = row[2];
      vector = vectors;
    }
    nb::object payload = s.build_payload(row[0]);
    points.append(models::make("PointStruct", {{"id", id}, {"vector", vector}, {"payload", payload}}));
  }
  return points;
}

nb::dict upsert_arguments(const Storage& s, nb::handle points) {
  nb::dict kwargs;
  kwargs["collection_name"] = s.collection_;
  kwargs["points"] = points;
  kwargs["wait"] = nb::bool_(true);
  return kwargs;
}

nb::dict delete_arguments(const Storage& s, nb::handle selector) {
  nb::dict kwargs;
  kwargs["collection_name"] = s.collection_;
  kwargs["points_selector"] = selector;
  return kwargs;
}

// Grows `body` once to about the size that all points will take, judged by
// the first one, instead of doubling it a dozen times on the way.
void reserve_like_first(std::string& body, nb::handle entities) {
  Py_ssize_t n = PyObject_Length(entities.ptr());
  if (n < 0) {
    PyErr_Clear();
    return;
  }
  size_t all = body.size() * static_cast<size_t>(n) + body.size() / 8 + 1024;
  body.reserve(std::min(all, kUpsertBodyLimit + 2 * body.size()));
}

// Appends one point: {"id": .., "vector": .., "payload": ..}. The vector is
// written by `write_vector`.
template <class F>
void write_point(std::string& out, const nb::object& id, F&& write_vector, const nb::object& payload) {
  out += "{\"id\":";
  write_json(out, id);
  out += ",\"vector\":";
  write_vector(out);
  out += ",\"payload\":";
  write_json(out, payload);
  out += '}';
}

// The points of one upsert, cut into request bodies of about
// kUpsertBodyLimit bytes each. Every body is written before the first is
// sent, so a bad entity still fails without a request.
class PointBodies {
 public:
  // `tail` closes every body after its points array (`]` + extra fields + `}`).
  explicit PointBodies(std::string tail) : tail_(std::move(tail)) {}

  // The body to append the next point to (its separator already written).
  std::string& next_point() {
    if (bodies_.empty() || bodies_.back().size() >= kUpsertBodyLimit) {
      if (!bodies_.empty()) bodies_.back() += tail_;
      bodies_.emplace_back("{\"points\":[");
    } else if (bodies_.back().back() != '[') {
      bodies_.back() += ',';
    }
    return bodies_.back();
  }

  std::vector<std::string> finish() && {
    if (!bodies_.empty()) bodies_.back() += tail_;
    return std::move(bodies_);
  }

 private:
  std::string tail_;
  std::vector<std::string> bodies_;
};

// Sends the bodies in order: a failure stops before the next one, and the
// caller records nothing as written unless all were.
aio::Task<void> send_bodies(std::shared_ptr<RestClient> rest, std::string path,
                            std::vector<std::string> bodies) {
  for (std::string& body : bodies) {
    RestRequest request("PUT", path, JsonText(std::move(body)));
    co_await send(rest, std::move(request));
  }
}

}  // namespace

aio::Task<void> Storage::upsert_hybrid(nb::object self, nb::object entities, nb::object dense_vectors,
                                       nb::object sparse_vectors, nb::object update_filter,
                                       nb::object ordering) {
  Storage& s = nb::cast<Storage&>(self);
  if (!py::truthy(entities)) co_return;
  if (!direct_path(s)) {
    nb::list points = point_models(s, entities, dense_vectors, sparse_vectors, true);
    nb::dict kwargs = upsert_arguments(s, points);
    kwargs["update_filter"] = update_filter;
    kwargs["ordering"] = ordering;
    co_await call_client(s.client(), "upsert", nb::tuple(), kwargs);
    co_return;
  }
  // The bodies are written as the points are built: a bulk write is mostly floats.
  std::string tail = "]";
  if (!update_filter.is_none()) {
    tail += ",\"update_filter\":";
    write_json(tail, update_filter);
  }
  tail += '}';
  PointBodies bodies(std::move(tail));
  Lockstep rows(entities, dense_vectors, sparse_vectors);
  std::vector<nb::object> row;
  for (size_t n = 0; rows.next(row); ++n) {
    std::string& body = bodies.next_point();
    if (n == 1) reserve_like_first(body, entities);
    nb::object id = item(row[0], "id");
    write_point(body, id, [&](std::string& out) {
      out += "{\"dense\":";
      write_json(out, row[1]);
      out += ",\"sparse\":";
      write_json(out, row[2]);
      out += '}';
    }, s.build_payload(row[0]));
  }
  std::string path = collection_path(s.collection()) + "/points" + write_params(true, ordering);
  co_await send_bodies(s.rest(), std::move(path), std::move(bodies).finish());
}

aio::Task<void> Storage::upsert_entities(nb::object self, nb::object entities, nb::object embeddings) {
  Storage& s = nb::cast<Storage&>(self);
  // An empty batch is no write: the server refuses an upsert without points.
  if (!py::truthy(entities)) co_return;
  nb::object schema = co_await detect_schema(self);
  bool hybrid = nb::cast<std::string>(schema) == "hybrid";
  if (!direct_path(s)) {
    nb::list points = point_models(s, entities, embeddings, nb::handle(), hybrid);
    nb::dict kwargs = upsert_arguments(s, points);
    co_await call_client(s.client(), "upsert", nb::tuple(), kwargs);
    co_return;
  }
  PointBodies bodies("]}");
  Lockstep rows(entities, embeddings);
  std::vector<nb::object> row;
  while (rows.next(row)) {
    std::string& body = bodies.next_point();
    nb::object id = item(row[0], "id");
    write_point(body, id, [&](std::string& out) {
      if (hybrid) out += "{\"dense\":";
      write_json(out, row[1]);
      if (hybrid) out += '}';
    }, s.build_payload(row[0]));
  }
  std::string path = collection_path(s.collection()) + "/points" + write_params(true, nb::none());
  co_await send_bodies(s.rest(), std::move(path), std::move(bodies).finish());
}

aio::Task<void> Storage::delete_by_file(nb::object self, nb::object file_path, nb::object repo_name) {
  Storage& s = nb::cast<Storage&>(self);
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (!rest) {
    nb::object selector = models::make("FilterSelector", {{"filter", file_filter_model(file_path, repo_name)}});
    nb::dict kwargs = delete_arguments(s, selector);
    co_await call_client(s.client(), "delete", nb::tuple(), kwargs);
    co_return;
  }
  Json body = {{"filter", file_filter(file_path, repo_name)}};
  std::string path = collection_path(s.collection()) + "/points/delete" + write_params(true, nb::none());
  co_await send(rest, {"POST", std::move(path), std::move(body)});
}

aio::Task<nb::object> Storage::delete_by_ids(nb::object self, nb::object point_ids) {
  Storage& s = nb::cast<Storage&>(self);
  if (point_ids.is_none() || !py::truthy(point_ids)) co_return nb::int_(0);
  if (!direct_path(s)) {
    // As on the direct path: integer ids stay integers, others become text.
    nb::list texts;
    nb::object it = nb::steal(PyObject_GetIter(point_ids.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (nb::object id = nb::steal(PyIter_Next(it.ptr())))
      texts.append(PyLong_CheckExact(id.ptr()) ? id : nb::object(nb::str(id)));
    if (PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t given = PyObject_Length(point_ids.ptr());
    if (given < 0) throw nb::python_error();
    nb::object selector = models::make("PointIdsList", {{"points", texts}});
    nb::dict kwargs = delete_arguments(s, selector);
    co_await call_client(s.client(), "delete", nb::tuple(), kwargs);
    co_return nb::int_(given);
  }
  Json ids = Json::array();
  nb::object it = nb::steal(PyObject_GetIter(point_ids.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  while (nb::object id = nb::steal(PyIter_Next(it.ptr()))) {
    // Texts (UUIDs) go as they are. Integer ids stay integers: the server
    // reads a numeric text as a malformed UUID, not as the integer id.
    if (PyLong_CheckExact(id.ptr()))
      ids.push_back(py::to_json(id));
    else
      ids.push_back(nb::cast<std::string>(nb::str(id)));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  Py_ssize_t count = PyObject_Length(point_ids.ptr());
  if (count < 0) throw nb::python_error();
  std::shared_ptr<RestClient> rest = s.rest();
  std::string path = collection_path(s.collection()) + "/points/delete" + write_params(true, nb::none());
  Json body = {{"points", std::move(ids)}};
  co_await send(rest, {"POST", std::move(path), std::move(body)});
  co_return nb::int_(count);
}

aio::Task<void> Storage::delete_by_repo(nb::object self, nb::object repo_name) {
  Storage& s = nb::cast<Storage&>(self);
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (!rest) {
    nb::object filter = must_match({{"repo", repo_name}});
    nb::object selector = models::make("FilterSelector", {{"filter", filter}});
    nb::dict kwargs = delete_arguments(s, selector);
    co_await call_client(s.client(), "delete", nb::tuple(), kwargs);
    co_return;
  }
  Json body = {{"filter", {{"must", Json::array({match_condition("repo", repo_name)})}}}};
  std::string path = collection_path(s.collection()) + "/points/delete" + write_params(true, nb::none());
  co_await send(rest, {"POST", std::move(path), std::move(body)});
}

aio::Task<nb::object> Storage::update_file_path(nb::object self, nb::object old_path, nb::object new_path,
                                                nb::object repo_name) {
  Storage& s = nb::cast<Storage&>(self);
  nb::object filter = file_filter_model(old_path, repo_name);
  Json reply = co_await scroll(self, filter, nb::int_(kRenameLimit), nb::none(), false, nb::bool_(true), false);
  Json ids = Json::array();
  for (const Json& p : reply.at("points")) ids.push_back(p.at("id"));
  if (ids.empty()) co_return nb::int_(0);
  size_t moved = ids.size();
  std::shared_ptr<RestClient> rest = native_rest(s);
  if (!rest) {
    nb::dict payload;
    payload["file"] = new_path;
    nb::dict kwargs;
    kwargs["collection_name"] = s.collection_;
    kwargs["payload"] = payload;
    kwargs["points"] = py::from_json(ids);
    co_await call_client(s.client(), "set_payload", nb::tuple(), kwargs);
    co_return nb::int_(moved);
  }
  std::string name = s.collection();
  Json body = {{"payload", {{"file", py::to_json(new_path)}}}, {"points", std::move(ids)}};
  co_await send(rest, {"POST", collection_path(name) + "/points/payload" + write_params(true, nb::none()),
                       std::move(body)});
  co_return nb::int_(moved);
}

}  // namespace kestrune::qdrant
