// /_api/explain and /_api/query: statements checked without running them,
// and the statement options shared with /_api/cursor.
#include <algorithm>
#include <limits>

#include "api.hpp"
#include "value.hpp"

namespace graphdb::server {

namespace {

// Returns a reference into body, so body must stay alive and its "query" member unchanged while
// the text is in use.
const std::string& query_text(const Json& body) {
  if (!body.is_object()) throw ArangoError(err::kBadParameter, 400, "expecting a JSON object as body");
  auto it = body.find("query");
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw ArangoError(err::kQueryEmpty, 400, "query is empty");
  return it->get_ref<const std::string&>();
}

// A non-negative number option; nullopt when absent or null.
std::optional<double> number_option(const Json& o, const char* name) {
  // Zero passes the check and is returned as a value; lowered then treats it like an absent
  // option.
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number() || it->get<double>() < 0)
    throw ArangoError(err::kBadParameter, 400, std::string("expecting a non-negative number for '") + name + "'");
  return it->get<double>();
}

// The server's value, lowered to what the client asked for (0: none).
template <class T>
T lowered(T server, std::optional<double> asked) {
  // With a server limit of 100, asking for 30 gives 30 and asking for 500 gives 100. With a server
  // limit of 0, meaning none, asking for 30 gives 30. An absent or zero request leaves the
  // server's value, so a client cannot lift a limit.
  if (!asked || *asked <= 0) return server;
  T want = static_cast<T>(std::min<double>(*asked, static_cast<double>(std::numeric_limits<T>::max())));
  return server > 0 ? std::min(server, want) : want;
}

// A plan of the shape ArangoDB reports: a singleton, one node per
// collection read, and the final node.
Json plan_json(const QueryInfo& info) {
  // The nodes form a chain in which each depends on the one before. For two collections the ids
  // are 1 (singleton), 2 and 3 (collections) and 4 (return), with dependencies [], [1], [2] and
  // [3]. id then stands at 5, so the total cost reported is 4.
  Json nodes = Json::array();
  int id = 1;
  // Each call uses up an id, so nodes must be made in the order in which they are chained.
  auto node = [&](const char* type) {
    Json n = {{"type", type}, {"dependencies", id > 1 ? Json::array({id - 1}) : Json::array()},
              {"id", id}, {"estimatedCost", id}, {"estimatedNrItems", 1}};
    ++id;
    return n;
  };
  nodes.push_back(node("SingletonNode"));
  Json collections = Json::array();
  for (const auto& c : info.collections) {
    Json n = node("EnumerateCollectionNode");
    n["collection"] = c;
    nodes.push_back(std::move(n));
    collections.push_back({{"name", c}, {"type", info.writes ? "write" : "read"}});
  }
  nodes.push_back(node("ReturnNode"));
  return {{"nodes", std::move(nodes)},
          {"rules", Json::array()},
          {"collections", std::move(collections)},
          {"variables", Json::array()},
          {"estimatedCost", id - 1},
          {"estimatedNrItems", 1},
          {"isModificationQuery", info.writes}};
}

}  // namespace

// Moves the value out of body instead of copying it, so it should be called once per body and
// "bindVars" not read afterwards. Absent or null gives an empty object.
Json bind_parameters(Json& body) {
  auto it = body.find("bindVars");
  if (it == body.end() || it->is_null()) return Json::object();
  if (!it->is_object())
    throw ArangoError(err::kQueryBindParametersInvalid, 400, "invalid structure of bind parameters");
  // Each value is measured on its own, so the enclosing bindVars object does not count as a level.
  for (const auto& v : *it)
    if (nesting_exceeds(v, max_nesting())) throw nesting_error();
  return std::move(*it);
}

QueryOptions Api::query_options(const Json& body) const {
  QueryOptions opts;
  // Set before the early return below, so a body without options still gets the server's runtime
  // limit.
  opts.max_runtime = limits_.max_runtime;
  opts.memory_limit = lowered(limits_.memory_limit, number_option(body, "memoryLimit"));
  auto it = body.find("options");
  if (it == body.end() || !it->is_object()) return opts;
  const Json& o = *it;
  // A flag that is not a boolean is ignored, whereas a bad number option throws.
  if (o.contains("failOnWarning") && o["failOnWarning"].is_boolean())
    opts.fail_on_warning = o["failOnWarning"].get<bool>();
  if (o.contains("fullCount") && o["fullCount"].is_boolean()) opts.full_count = o["fullCount"].get<bool>();
  opts.max_runtime = lowered(limits_.max_runtime, number_option(o, "maxRuntime"));
  return opts;
}

HttpResponse Api::explain(ApiRequest& req) {
  req.route = req.method() + " /_api/explain";
  if (req.segments.size() != 2) return not_found_path(req);
  if (req.method() != "POST") return method_not_allowed(req);
  Json body = req.json_body();
  const std::string& text = query_text(body);
  // Moves only "bindVars", so the reference `text` into the same body stays valid.
  Json bind = bind_parameters(body);
  QueryInfo info = engine_.prepare_query(req.database, text, bind);
  bool all_plans = body.contains("options") && body["options"].is_object() &&
                   body["options"].value("allPlans", false);
  Json reply = {{"warnings", Json::array()}, {"cacheable", !info.writes}};
  // One plan is built either way; allPlans only changes the reply from a "plan" object to a
  // "plans" array.
  if (all_plans) reply["plans"] = Json::array({plan_json(info)});
  else reply["plan"] = plan_json(info);
  return ok_response(200, std::move(reply));
}

HttpResponse Api::parse_query(ApiRequest& req) {
  req.route = req.method() + " /_api/query";
  if (req.segments.size() != 2) return not_found_path(req);
  if (req.method() != "POST") return method_not_allowed(req);
  Json body = req.json_body();
  // Gets the text alone, without database or bind values, so the reply lists the names of the bind
  // parameters and not their values.
  QueryInfo info = engine_.parse_query(query_text(body));
  return ok_response(200, {{"parsed", true},
                           {"collections", info.collections},
                           {"bindVars", info.bind_names},
                           {"ast", Json::array()}});
}

}  // namespace graphdb::server
