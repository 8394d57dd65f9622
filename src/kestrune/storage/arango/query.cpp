// The query routines through which the graph store's statements reach the
// server.
#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/client.hpp"

namespace kestrune::arango {

nb::list ArangoClient::aql_list(const std::string& query, nb::handle bind_vars) const {
  Json bind = bind_vars.is_none() ? Json() : py::to_json(bind_vars);
  return aql_python(query, bind);
}

nb::list ArangoClient::aql_dicts(const std::string& query, nb::handle bind_vars) const {
  Json bind = bind_vars.is_none() ? Json() : py::to_json(bind_vars);
  return only_dicts(aql_python(query, bind));
}

}  // namespace kestrune::arango
