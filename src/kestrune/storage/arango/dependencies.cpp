// Dependency queries over the relationship edges' name labels, one or two
// hops deep.
#include <nanobind/stl/string.h>

#include <set>

#include "kestrune/core/json/text.hpp"
#include "kestrune/core/py/json.hpp"
#include "kestrune/storage/arango/client.hpp"
#include "kestrune/storage/arango/pyvalue.hpp"

namespace kestrune::arango {

namespace {

// Only the statement's shape depends on the arguments; name and repo travel as bind values.
// Direction must match exactly: any other value, lowercase "outbound" included, selects the
// two-way form.
std::string dependency_statement(nb::handle direction, bool with_repo) {
  std::string q = "FOR r IN relationships\n";
  if (with_repo) q += "FILTER r.repo == @repo\n";
  if (direction.equal(nb::str("OUTBOUND"))) {
    q += "FILTER r.from_name == @name\n"
         "RETURN { name: r.to_name, relationship: r.type, file: r.file, path_length: 1 }";
  } else if (direction.equal(nb::str("INBOUND"))) {
    q += "FILTER r.to_name == @name\n"
         "RETURN { name: r.from_name, relationship: r.type, file: r.file, path_length: 1 }";
  } else {
    // Separate FILTER lines combine with AND, so this OR cannot let rows of another repo through.
    // An edge from a name to itself is reported as outbound.
    q += "FILTER r.from_name == @name OR r.to_name == @name\n"
         "RETURN { name: r.from_name == @name ? r.to_name : r.from_name, relationship: r.type, "
         "file: r.file, direction: r.from_name == @name ? \"outbound\" : \"inbound\", "
         "path_length: 1 }";
  }
  return q;
}

void append_maps(Json& out, Json rows, int64_t path_length) {
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    // The statement already writes 1, so only second-hop rows need the value replaced.
    if (path_length != 1) row["path_length"] = path_length;
    out.push_back(std::move(row));
  }
}

}  // namespace

nb::list ArangoClient::find_dependencies(nb::handle entity_name, nb::handle depth,
                                         nb::handle direction, nb::handle repo) {
  try {
    bool with_repo = !repo.is_none();
    std::string statement = dependency_statement(direction, with_repo);
    auto bind_for = [&](Json name) {
      Json bind = {{"name", std::move(name)}};
      // Bound only when the statement mentions @repo, because the server rejects bind values that
      // a query does not use.
      if (with_repo) bind["repo"] = py::to_json(repo);
      return bind;
    };

    Json rows = Json::array();
    append_maps(rows, aql(statement, bind_for(py::to_json(entity_name))), 1);

    nb::object hops = depth.is_none() ? setting("graph_depth_limit") : nb::borrow(depth);
    // Two hops is the maximum: a depth of 5 behaves like 2. The second hop costs one query per
    // expanded row.
    if (hops >= nb::int_(2) && !rows.empty()) {
      // Python slicing: a negative limit counts from the end.
      int64_t limit = nb::cast<int64_t>(setting("graph_results_limit"));
      int64_t n = static_cast<int64_t>(rows.size());
      // With 10 rows, a limit of 4 expands 4, -3 expands the first 7, and -20 expands none.
      int64_t take = limit >= 0 ? std::min(limit, n) : std::max<int64_t>(0, n + limit);
      Json second = Json::array();
      for (int64_t i = 0; i < take; ++i)
        append_maps(second, aql(statement, bind_for(rows[i].value("name", Json()))), 2);
      for (auto& row : second) rows.push_back(std::move(row));
    }

    nb::list out;
    // The first row for a name wins, and first-hop rows come first, so a name reachable both ways
    // keeps path_length 1.
    std::set<std::string> seen;
    for (const auto& row : rows)
      if (seen.insert(json::dump(row.value("name", Json()))).second) out.append(py::from_json(row));
    return out;
  } catch (...) {
    caught_error_text();  // rethrows what is not an ordinary error
    // Rows gathered before the failure are dropped, not returned in part.
    return nb::list();
  }
}

}  // namespace kestrune::arango
