// Code-entity writes: the unchecked single upsert and the fenced batch that
// rejects writers whose repository lock has been superseded.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/core/json/text.hpp"
#include "kestrune/core/py/json_write.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/errors.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"
#include "kestrune/storage/arango/statements.hpp"

namespace kestrune::arango {

namespace {

// The entity key: str(id) when the map has "id" at all, else str(_key),
// else "".
std::string entity_key(nb::handle entity) {
  if (PyMapping_HasKeyString(entity.ptr(), "id")) return text(entity["id"]);
  if (PyMapping_HasKeyString(entity.ptr(), "_key")) return text(entity["_key"]);
  return std::string();
}

// Bind variables: compact UTF-8, floats in their shortest form.
constexpr py::JsonWriteOptions kBindVars{.floats = py::JsonWriteOptions::Floats::kShortest};

}  // namespace

std::string ArangoClient::upsert_entity(nb::handle entity) {
  driver::Collection entities = db()->collection("code_entities");
  std::string key = entity_key(entity);
  entity["_key"] = py_str(key);
  Json doc = py::to_json(entity);
  if (entities.has(key)) {
    entities.update(doc);
  } else {
    entities.insert(doc);
  }
  return key;
}

int64_t ArangoClient::upsert_entities_with_fencing(nb::handle repo, nb::handle entities,
                                                   nb::handle lock_token,
                                                   nb::handle lock_owner_id) {
  if (lock_token < nb::int_(0)) throw nb::value_error("lock_token must be non-negative");
  if (nb::len(entities) == 0) return 0;

  // The entities are written straight into the request body: a batch is
  // large, and this is the path every indexed entity takes. The buffer is
  // kept per thread so that its pages are reused from batch to batch.
  thread_local std::string bind;
  py::JsonWriter writer(bind, kBindVars);
  bind.assign("{\"query\":");
  json::append_utf8_string(bind, statements::kFencedUpsert);
  bind += ",\"bindVars\":{\"entities\":[";
  size_t count = 0;
  for (nb::handle entity : entities) {
    std::string key = entity_key(entity);
    if (key.empty()) throw nb::value_error("entity must include 'id' or '_key'");
    // A lock on one repository must not write another's entities.
    if (PyMapping_HasKeyString(entity.ptr(), "repo") && !entity["repo"].equal(repo))
      throw nb::value_error(("entity '" + key + "' belongs to repo '" + text(entity["repo"]) +
                             "', not to the fenced repo '" + text(repo) + "'")
                                .c_str());
    if (count++) bind += ',';
    if (!PyDict_Check(entity.ptr())) throw nb::type_error("entity must be a dict");
    writer.dict_with_member(entity.ptr(), "_key", key);
  }
  std::string repo_key = sanitize_key(text(repo));
  bind += "],\"repo\":";
  writer.value(repo.ptr());
  bind += ",\"repo_key\":";
  json::append_utf8_string(bind, repo_key);
  bind += ",\"lock_token\":";
  writer.value(lock_token.ptr());
  bind += ",\"lock_owner_id\":";
  writer.value(lock_owner_id.ptr());
  bind += "}}";
  Json rows = db()->aql_request(bind);

  const Json* decision = nullptr;
  for (const auto& row : rows)
    if (row.is_object()) {
      decision = &row;
      break;
    }
  if (!decision) throw std::runtime_error("Fencing upsert query returned no decision row");

  if (decision->value("name_conflict", false) == true)
    throw nb::value_error(("repos document '" + repo_key + "' belongs to repo '" +
                           text(py::from_json(decision->value("current_name", Json()))) +
                           "', not to '" + text(repo) + "'")
                              .c_str());
  auto accepted = decision->find("accepted");
  if (accepted == decision->end() || *accepted != true)
    raise_stale_fence_token(repo, lock_token, py::from_json(decision->value("current_token", Json())),
                            lock_owner_id,
                            py::from_json(decision->value("current_owner_id", Json())));
  auto written = decision->find("written");
  if (written == decision->end()) return static_cast<int64_t>(count);
  return to_int(py::from_json(*written));
}

}  // namespace kestrune::arango
