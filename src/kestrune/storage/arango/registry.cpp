// The repository registry (one `repos` document per repository) and the
// process-wide client.
#include <nanobind/stl/string.h>

#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/history.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango::history {

namespace {

const char* const kRegistryFields[] = {
    "path",           "ingest_commits",         "summarize_commits",
    "embed_commits",  "commit_limit",           "last_commit_sha",
    "last_embedded_commit_sha", "last_summarized_commit_sha", "indexed_at",
    "version_stamp",  "generations"};

}  // namespace

nb::object get_repo_config(C& c, nb::handle repo) {
  driver::Collection repos = c.db()->collection("repos");
  std::string key = C::sanitize_key(text(repo));
  if (!repos.has(key)) return nb::none();
  return coerce(repos.get(key));
}

nb::dict upsert_repo_config(C& c, nb::handle repo, nb::handle fields) {
  driver::Collection repos = c.db()->collection("repos");
  std::string key = C::sanitize_key(text(repo));
  nb::object existing = repos.has(key) ? coerce(repos.get(key)) : nb::none();
  nb::dict config;
  if (!existing.is_none()) {
    config = nb::borrow<nb::dict>(existing);
  } else {
    config["_key"] = py_str(key);
    config["name"] = repo;
  }
  size_t i = 0;
  for (nb::handle value : fields) {
    if (!value.is_none()) config[kRegistryFields[i]] = value;
    ++i;
  }
  // The update carries the `_rev` that was read: a fenced write in between
  // makes the server refuse it rather than have older fencing fields
  // written back.
  Json body = py::to_json(config);
  if (repos.has(key)) {
    repos.update(body);
  } else {
    repos.insert(body);
  }
  return config;
}

nb::list list_repos(C& c) {
  try {
    return only_dicts(c.aql_python("FOR r IN repos RETURN r", Json()));
  } catch (...) {
    caught_error_text();
    return nb::list();
  }
}

bool delete_repo_config(C& c, nb::handle repo) {
  driver::Collection repos = c.db()->collection("repos");
  std::string key = C::sanitize_key(text(repo));
  if (!repos.has(key)) return false;
  repos.remove(key);
  return true;
}

nb::object get_arango(nb::module_ module) {
  // Published before connect, so a caller arriving during the first connect
  // gets the same instance. An instance whose connect failed is marked in
  // `_arango_connect_failed`, and the next call connects it again.
  nb::object current = module.attr("_arango_client");
  if (current.is_none()) {
    current = module.attr("ArangoClient")();
    module.attr("_arango_client") = current;
  } else if (!current.is(module.attr("_arango_connect_failed"))) {
    return current;
  }
  try {
    current.attr("connect")();
  } catch (...) {
    module.attr("_arango_connect_failed") = current;
    throw;
  }
  module.attr("_arango_connect_failed") = nb::none();
  return current;
}

}  // namespace kestrune::arango::history
