// QdrantStorage: the point payload, query filters and the lock-token write
// filter. Pure builders: no settings, no server, no logging.
#include <nanobind/stl/string.h>

#include "kestrune/storage/qdrant/gateway.hpp"
#include "kestrune/storage/qdrant/models.hpp"
#include "kestrune/storage/qdrant/storage.hpp"
#include "kestrune/core/py/truth.hpp"

namespace kestrune::qdrant {
namespace {

// entity.get(key, fallback), as a dict or any mapping answers it.
nb::object get(nb::handle entity, const char* key, nb::handle fallback) {
  if (PyDict_CheckExact(entity.ptr())) {
    PyObject* v = PyDict_GetItemString(entity.ptr(), key);
    return nb::borrow(v ? v : fallback.ptr());
  }
  return entity.attr("get")(key, fallback);
}

// entity[key]: a missing key raises the mapping's KeyError.
nb::object item(nb::handle entity, const char* key) {
  nb::object v = nb::steal(PyObject_GetItem(entity.ptr(), nb::str(key).ptr()));
  if (!v.is_valid()) throw nb::python_error();
  return v;
}

nb::object payload_field(const char* key) { return models::make("PayloadField", {{"key", nb::str(key)}}); }

}  // namespace

nb::object Storage::build_payload(nb::handle entity) const {
  nb::dict payload;
  nb::str empty("");
  payload["name"] = get(entity, "name", empty);
  payload["entity_type"] = get(entity, "type", nb::str("chunk"));
  payload["file"] = item(entity, "file");
  payload["start_line"] = get(entity, "start_line", nb::int_(0));
  payload["end_line"] = get(entity, "end_line", nb::int_(0));
  payload["text"] = get(entity, "text", empty);
  payload["language"] = get(entity, "language", nb::str("unknown"));
  payload["repo"] = get(entity, "repo", nb::str("default"));
  payload["indexed_at"] = get(entity, "indexed_at", empty);

  nb::object token = get(entity, "lock_token", nb::none());
  if (!token.is_none()) payload["lock_token"] = token;  // a token of 0 is kept
  nb::object owner = get(entity, "lock_owner_id", nb::none());
  if (py::truthy(owner)) payload["lock_owner_id"] = owner;
  nb::object profile = get(entity, "sparse_profile", nb::none());
  if (py::truthy(profile)) payload["sparse_profile"] = profile;
  if (py::truthy(get(entity, "sparse_truncated", nb::none()))) {
    payload["sparse_truncated"] = nb::bool_(true);
    payload["sparse_original_chars"] = get(entity, "sparse_original_chars", nb::none());
    payload["sparse_used_chars"] = get(entity, "sparse_used_chars", nb::none());
  }
  return payload;
}

nb::object Storage::build_filter(nb::handle filters) const {
  if (filters.is_none() || !py::truthy(filters)) return nb::none();
  nb::list must;
  nb::object items = nb::steal(PyMapping_Items(filters.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (nb::handle entry : items) {
    nb::handle key = PyTuple_GET_ITEM(entry.ptr(), 0);
    nb::handle value = PyTuple_GET_ITEM(entry.ptr(), 1);
    // Only a list means "any of"; a tuple or a set is matched as one value.
    nb::object match = PyList_Check(value.ptr()) ? models::make("MatchAny", {{"any", value}})
                                                 : models::make("MatchValue", {{"value", value}});
    must.append(models::make("FieldCondition", {{"key", key}, {"match", match}}));
  }
  return models::make("Filter", {{"must", must}});
}

nb::object Storage::build_lock_update_filter(nb::handle lock_token) const {
  if (lock_token.is_none()) return nb::none();
  nb::object bound = nb::steal(PyNumber_Float(lock_token.ptr()));
  if (!bound.is_valid()) throw nb::python_error();
  // A stored point is replaced only when it has no token, a null token, or
  // a strictly lower one.
  nb::list should;
  should.append(models::make("IsEmptyCondition", {{"is_empty", payload_field("lock_token")}}));
  should.append(models::make("IsNullCondition", {{"is_null", payload_field("lock_token")}}));
  should.append(models::make("FieldCondition", {{"key", nb::str("lock_token")},
                                                {"range", models::make("Range", {{"lt", bound}})}}));
  return models::make("Filter", {{"should", should}});
}

nb::object repo_filter(nb::handle repo_name) {
  if (!py::truthy(repo_name)) return nb::none();
  return must_match({{"repo", nb::borrow(repo_name)}});
}

}  // namespace kestrune::qdrant
