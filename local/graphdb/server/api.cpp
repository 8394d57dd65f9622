/*
 * Routes HTTP requests to the handlers of the /_api/ areas and shapes their JSON replies. screen()
 * judges a request by its head alone and either refuses it or returns nullopt to let it go on;
 * handle() repeats the credential check, splits the path into database and segments, and calls
 * dispatch(). Handlers record a route name in the request and may throw, and handle() turns
 * exceptions into error replies before counting the request under that route. Setting the route
 * before the first check that can fail therefore decides where a failure is counted.
 */
#include "api.hpp"

#include "kestrune/core/json/ordered_parse.hpp"
#include "sliced_parse.hpp"
#include "value.hpp"

namespace graphdb::server {

namespace {

std::string decode_segment(std::string_view s) {
  std::optional<std::string> out = percent_decode_strict(s);
  if (!out) throw ArangoError(400, 400, "invalid URL: malformed percent-encoding");
  return std::move(*out);
}

// "/_db/x/_api/a/b" -> database "x", rest "/_api/a/b" (the name decoded).
void split_database(const std::string& path, std::string& db, std::string& rest) {
  // Without a /_db/ prefix the request goes to _system with its path unchanged.
  db = "_system";
  rest = path;
  if (path.rfind("/_db/", 0) != 0) return;
  size_t end = path.find('/', 5);
  // 5 is the length of "/_db/". In "/_db/x/_api/a" the next slash is at 6, so one character is
  // taken as the name; with no further slash the name runs to the end and the rest becomes "/".
  // The rest stays encoded, because split_segments() decodes it.
  db = decode_segment(std::string_view(path).substr(5, end == std::string::npos ? std::string::npos : end - 5));
  rest = end == std::string::npos ? "/" : path.substr(end);
}

// Splits first and decodes each piece afterwards, so an encoded slash (%2F) stays inside its
// segment. Repeated and trailing slashes add no empty segments: "//_api/a/" gives "_api" and "a".
std::vector<std::string> split_segments(std::string_view rest) {
  std::vector<std::string> out;
  while (!rest.empty()) {
    if (rest.front() == '/') {
      rest.remove_prefix(1);
      continue;
    }
    size_t slash = rest.find('/');
    out.push_back(decode_segment(rest.substr(0, slash)));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return out;
}

// The areas under /_api/ and the methods each one answers.
struct Area {
  std::string_view name;
  std::string_view methods;  // " GET POST ..." with a leading space per method
};
// screen() refuses by this table, while dispatch() picks the handler by its own comparisons. A new
// area or method must be entered in both, since a method left out here is turned down even if its
// handler would take it.
constexpr Area kAreas[] = {
    {"version", " GET"},
    {"database", " GET POST DELETE"},
    {"collection", " GET POST PUT DELETE"},
    {"index", " GET POST DELETE"},
    {"document", " GET HEAD POST PUT PATCH DELETE"},
    {"gharial", " GET POST PUT PATCH DELETE"},
    {"cursor", " POST PUT DELETE"},
    {"explain", " POST"},
    {"query", " POST"},
    {"import", " POST"},
};

const Area* find_area(std::string_view name) {
  for (const Area& a : kAreas)
    if (a.name == name) return &a;
  return nullptr;
}

bool area_takes(const Area& a, std::string_view method) {
  // A method is one non-empty token; then a match is never at the first
  // position (a space), so the character before it can be looked at.
  if (method.empty() || method.find(' ') != std::string_view::npos) return false;
  // A hit counts only as a whole word. Searching " GET" for "ET" finds it at 2, but the character
  // before is 'G', so the search goes on from the next position.
  std::string_view m = a.methods;
  for (size_t at = m.find(method); at != std::string_view::npos; at = m.find(method, at + 1))
    if (m[at - 1] == ' ' && (at + method.size() == m.size() || m[at + method.size()] == ' ')) return true;
  return false;
}

}  // namespace

// The message is put between quotes without escaping, so callers must pass text free of quotes,
// backslashes and control characters.
HttpResponse transport_error(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.body = "{\"code\":" + std::to_string(status) + ",\"error\":true,\"errorMessage\":\"" +
           std::string(message) + "\",\"errorNum\":" + std::to_string(status) + "}";
  return r;
}

// `envelope` is the number of levels allowed on top of max_nesting(), for the structure a request
// wraps around its values.
Json parse_request_json(std::string_view text, size_t envelope) {
  // Large bodies go to the sliced parser first. When it yields nothing, the ordinary parser below
  // runs over the same text and also decides which error is reported.
  if (text.size() >= kSlicedBody)
    if (std::optional<Json> body = parse_sliced(text, max_nesting() + envelope)) return std::move(*body);
  Json body;
  std::string error;
  if (!kestrune::json::parse_ordered(text, body, &error, max_nesting() + envelope)) {
    if (error == kestrune::json::kNestedTooDeeply) throw nesting_error();
    throw ArangoError(err::kCorruptedJson, 400, "VPackError error: Expecting a valid JSON body");
  }
  return body;
}

Json ApiRequest::json_body() const {
  // An empty body reads as null instead of an error, so handlers must check the type before using
  // members.
  if (http.body.empty()) return Json();
  return parse_request_json(http.body, 2);
}

HttpResponse json_response(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.body = dump_compact(body);
  return r;
}

// `body` must be an object or null: indexing by name turns null into an object but throws on other
// types. Existing "error" and "code" members are overwritten.
HttpResponse ok_response(int status, Json body) {
  body["error"] = false;
  body["code"] = status;
  return json_response(status, body);
}

HttpResponse error_response(int status, int error_num, const std::string& message) {
  Json body = {{"code", status}, {"error", true}, {"errorMessage", message}, {"errorNum", error_num}};
  return json_response(status, body);
}

HttpResponse error_response(const ArangoError& e) {
  return error_response(e.http_status(), e.code(), e.what());
}

HttpResponse not_found_path(const ApiRequest& req) {
  return error_response(404, 404, "unknown path '" + req.http.path + "'");
}

HttpResponse method_not_allowed(const ApiRequest&) {
  return error_response(405, 405, "method not supported");
}

void require_database(const Engine& engine, const std::string& db) {
  if (!engine.has_database(db)) throw ArangoError(err::kDatabaseNotFound, 404, "database not found");
}

Api::Api(Engine& engine, BasicAuth auth, QueryLimits limits)
    : engine_(engine), auth_(std::move(auth)), limits_(limits) {}

HttpResponse Api::unauthorized(const HttpRequest& http) {
  stats_.count(http.method + " (unauthorized)");
  HttpResponse r = error_response(401, err::kForbidden, "not authorized to execute this request");
  // Browsers answer this challenge with a login prompt; a client that sends the header avoids it.
  if (!http.header("x-omit-www-authenticate"))
    r.headers.emplace_back("Www-Authenticate", "Basic, realm=\"ArangoDB\"");
  return r;
}

// Returns a reply to refuse the request, or nullopt to let it continue. Refusals are counted here,
// while requests let through are left for handle() to count.
std::optional<HttpResponse> Api::screen(const HttpRequest& head) {
  if (head.method == "OPTIONS") return std::nullopt;
  if (!auth_.accepts(head.header("authorization"))) return unauthorized(head);
  // These paths belong to no area, so the table has nothing to say about them; handle() checks
  // their methods itself.
  if (head.path.rfind("/_local/", 0) == 0) return std::nullopt;
  try {
    std::string db, rest;
    split_database(head.path, db, rest);
    std::vector<std::string> s = split_segments(rest);
    if (s.size() < 2 || s[0] != "_api") return std::nullopt;  // answered as unknown, body unread anyway
    const Area* area = find_area(s[1]);
    if (!area) return std::nullopt;
    if (!area_takes(*area, head.method)) {
      stats_.count(head.method + " /_api/" + s[1]);
      return error_response(405, 405, "method not supported");
    }
  } catch (const ArangoError& e) {
    stats_.count(head.method + " (unknown)");
    return error_response(e);
  }
  return std::nullopt;
}

// Works on the raw path without decoding, so it neither throws nor builds strings. A route matches
// exactly or with one trailing slash: "/_api/cursor/" does, "/_api/cursor/7" does not. A path that
// ends after the database name leaves an empty view and matches nothing.
bool Api::runs_long(const HttpRequest& head) {
  if (head.method != "POST") return false;
  std::string_view path = head.path;
  if (path.rfind("/_db/", 0) == 0) {
    size_t slash = path.find('/', 5);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  for (std::string_view route : {"/_api/cursor", "/_api/explain", "/_api/import"})
    if (path == route || (path.size() == route.size() + 1 && path.substr(0, route.size()) == route && path.back() == '/'))
      return true;
  return false;
}

HttpResponse Api::handle(const HttpRequest& http) {
  // Answered before the credential check, as in screen(), and left out of the counts.
  if (http.method == "OPTIONS") {
    HttpResponse r;
    r.headers.emplace_back("Allow", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    return r;
  }
  if (!auth_.accepts(http.header("authorization"))) return unauthorized(http);

  // The request counter lives outside ArangoDB's namespace and does not
  // count itself, so that reading it never changes what it reports.
  if (http.path == "/_local/stats") {
    if (http.method == "GET") {
      HttpResponse r;
      r.body = stats_.to_json();
      return r;
    }
    return error_response(405, 405, "method not supported");
  }
  if (http.path == "/_local/stats/reset") {
    if (http.method != "POST") return error_response(405, 405, "method not supported");
    stats_.reset();
    return ok_response(200);
  }

  std::string db, rest;
  std::vector<std::string> segments;
  try {
    split_database(http.path, db, rest);
    segments = split_segments(rest);
  } catch (const ArangoError& e) {
    stats_.count(http.method + " (unknown)");
    return error_response(e);
  }
  ApiRequest req{http, db, std::move(segments), QueryParams(http.query), {}};
  HttpResponse resp;
  try {
    // Thrown inside the try block so that it gets the same error reply and counting as a handler's
    // failure.
    if (req.params.malformed) throw ArangoError(400, 400, "invalid URL: malformed percent-encoding");
    // The handlers below run from specific to general. Json::exception derives from
    // std::exception, so it has to be caught first for a wrongly typed value to give 400 and not
    // 500.
    resp = dispatch(req);
  } catch (const ArangoError& e) {
    resp = error_response(e);
  } catch (const Json::exception& e) {
    resp = error_response(400, err::kBadParameter, std::string("invalid value: ") + e.what());
  } catch (const std::exception& e) {
    resp = error_response(500, err::kInternal, e.what());
  }
  // The route is empty when the failure came before a handler set it, for example when dispatch()
  // finds no such database.
  stats_.count(req.route.empty() ? http.method + " (unknown)" : req.route);
  return resp;
}

HttpResponse Api::dispatch(ApiRequest& req) {
  const auto& s = req.segments;
  if (s.size() < 2 || s[0] != "_api") {
    req.route = req.method() + " (unknown)";
    return not_found_path(req);
  }
  const std::string& area = s[1];
  // These two areas skip the database check below because admin() makes it itself after setting
  // the route, which keeps a missing database counted under the proper name.
  if (area == "version" || area == "database") return admin(req);
  require_database(engine_, req.database);
  if (area == "collection") return collections(req);
  if (area == "index") return indexes(req);
  if (area == "document") return documents(req);
  if (area == "gharial") return graphs(req);
  if (area == "cursor") return cursors(req);
  if (area == "explain") return explain(req);
  if (area == "query") return parse_query(req);
  if (area == "import") return import(req);
  req.route = req.method() + " /_api/(unknown)";
  return not_found_path(req);
}

HttpResponse Api::admin(ApiRequest& req) {
  const auto& s = req.segments;
  const std::string& m = req.method();
  if (s[1] == "version") {
    req.route = m + " /_api/version";
    require_database(engine_, req.database);
    if (m != "GET") return method_not_allowed(req);
    return json_response(200, {{"server", "arango"}, {"version", "3.12.4"}, {"license", "community"}});
  }
  // /_api/database[/...]
  if (s.size() == 2) {
    req.route = m + " /_api/database";
    require_database(engine_, req.database);
    if (req.database != "_system")
      throw ArangoError(err::kUseSystemDatabase, 403, "operation only allowed in system database");
    if (m == "GET") return ok_response(200, {{"result", engine_.list_databases()}});
    if (m == "POST") {
      Json body = req.json_body();
      // The order matters: an empty body is null and stops at the first test, and the later ones
      // keep body["name"] from being applied to a non-object or adding a missing member.
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
        throw ArangoError(err::kDatabaseNameInvalid, 400, "database name invalid");
      engine_.create_database(body["name"].get<std::string>());
      return ok_response(201, {{"result", true}});
    }
    return method_not_allowed(req);
  }
  // The method is part of the condition, so DELETE on "user" or "current" falls through to the
  // next branch and is taken as a database name.
  if (s.size() == 3 && (s[2] == "user" || s[2] == "current") && m == "GET") {
    req.route = m + " /_api/database/" + s[2];
    require_database(engine_, req.database);
    if (s[2] == "user") return ok_response(200, {{"result", engine_.list_databases()}});
    Json cur = {{"name", req.database},
                {"id", req.database == "_system" ? "1" : req.database},
                {"path", "none"},
                {"isSystem", req.database == "_system"}};
    return ok_response(200, {{"result", cur}});
  }
  if (s.size() == 3 && m == "DELETE") {
    // The literal {name} groups the requests for all databases under one counter.
    req.route = m + " /_api/database/{name}";
    require_database(engine_, req.database);
    if (req.database != "_system")
      throw ArangoError(err::kUseSystemDatabase, 403, "operation only allowed in system database");
    engine_.drop_database(s[2]);
    return ok_response(200, {{"result", true}});
  }
  // Reached by other methods on a named database and by longer paths; both are answered as unknown
  // paths with 404, not 405.
  req.route = m + " /_api/database/{name}";
  return not_found_path(req);
}

}  // namespace graphdb::server
