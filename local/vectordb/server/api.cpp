/*
 * Turns one HTTP request into one JSON reply by matching it against a fixed route table and
 * calling the engine. Api::handle drives it: it screens the headers, diverts the test endpoints,
 * finds the route, reads the body, runs the operation and wraps the result or the error in the
 * reply envelope. Exceptions from the routing and engine steps become statuses there, so the
 * helpers below simply throw. Requests that get as far as routing are recorded in the log; those
 * refused by the screen or for their method, and the test endpoints, leave no entry.
 */
#include "api.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <vector>

#include "api_error.hpp"
#include "kestrune/core/json/ordered_parse.hpp"

namespace vectordb::server {

namespace {

using local_http::QueryParams;

// One row of the table. The pattern also serves as the statistics key, so requests for different
// collections share one counter.
struct Route {
  const char* method;
  const char* pattern;  // "{c}" stands for the collection name
  const char* name;
  // Makes handle check the `wait` and `ordering` query parameters. Creating and deleting a
  // collection leave it false, so those parameters go unchecked there.
  bool write;
};

// The first fit wins, but the order is free: no two rows with the same method can fit the same
// path. A new name also needs a branch in Api::run, or its requests end in a 500.
const Route kRoutes[] = {
    {"GET", "/", "version", false},
    {"GET", "/collections", "list_collections", false},
    {"GET", "/collections/{c}", "collection_info", false},
    {"GET", "/collections/{c}/exists", "collection_exists", false},
    {"PUT", "/collections/{c}", "create_collection", false},
    {"DELETE", "/collections/{c}", "delete_collection", false},
    {"PUT", "/collections/{c}/index", "create_index", true},
    {"PUT", "/collections/{c}/points", "upsert", true},
    {"POST", "/collections/{c}/points", "retrieve", false},
    {"POST", "/collections/{c}/points/delete", "delete_points", true},
    {"POST", "/collections/{c}/points/payload", "set_payload", true},
    {"PUT", "/collections/{c}/points/payload", "overwrite_payload", true},
    {"POST", "/collections/{c}/points/scroll", "scroll", false},
    {"POST", "/collections/{c}/points/count", "count", false},
    {"POST", "/collections/{c}/points/query", "query", false},
};

// The version the root reports: the Qdrant API level these routes follow.
constexpr const char* kApiVersion = "1.20.0";

// Empty segments vanish, so "/collections//a" gives "collections" and "a". The views point into
// `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(i, end - i));
    i = end;
  }
  return out;
}

// Whether `path` fits `pattern`; the raw "{c}" segment goes to `collection`.
bool matches(std::string_view pattern, std::string_view path, std::string& collection) {
  if (pattern == "/" || path == "/") return pattern == path;
  auto want = segments(pattern), have = segments(path);
  // The root was dealt with above, so equal counts here mean at least one segment, and path.back()
  // is never called on an empty path. A trailing slash is refused because segments() would hide
  // it.
  if (want.size() != have.size() || path.back() == '/') return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{c}") collection = std::string(have[i]);
    else if (want[i] != have[i]) return false;
  }
  return true;
}

// Invalid UTF-8 in a string, such as one echoed from the request path, is replaced instead of
// making dump throw. That matters because handle builds its last reply outside its try block.
HttpResponse json_reply(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

// An empty body gives a null value and not an error, which lets GET and DELETE requests come
// without one.
Json parse_body(const std::string& raw, size_t depth) {
  if (raw.empty()) return Json();
  Json body;
  std::string error;
  if (!kestrune::json::parse_ordered(raw, body, &error, depth)) {
    if (error == kestrune::json::kNestedTooDeeply) format_error("recursion limit exceeded");
    format_error(error);
  }
  return body;
}

// Absent parameters pass. The values are only validated here, not handed on to the engine.
void check_write_params(const QueryParams& params) {
  if (const std::string* ordering = params.get("ordering"))
    if (*ordering != "weak" && *ordering != "medium" && *ordering != "strong")
      throw ApiError(400, "Format error in query string: unknown ordering `" + *ordering + "`");
  if (const std::string* wait = params.get("wait"))
    if (*wait != "true" && *wait != "false")
      throw ApiError(400, "Format error in query string: invalid wait `" + *wait + "`");
}

// The loop runs over the whole configured key whatever was given, reading 0 past the end of a
// shorter one. A longer key that merely starts with the right one still fails, as the size
// difference has already set `diff` to 1.
bool key_matches(const std::string& given, const std::string& key) {
  // Time independent of where the first difference lies.
  unsigned diff = given.size() != key.size();
  for (size_t i = 0; i < key.size(); ++i)
    diff |= static_cast<unsigned char>(key[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  return diff == 0;
}

}  // namespace

HttpResponse error_response(int status, const std::string& message) {
  return json_reply(status, Json{{"status", Json{{"error", message}}}, {"time", 0.0}});
}

HttpResponse transport_error(int status, std::string_view message) {
  const char* kind = status == 413 ? "Payload too large: " : status >= 500 ? "Service internal error: " : "Bad request: ";
  return error_response(status, kind + std::string(message));
}

std::optional<HttpResponse> Api::screen(const HttpRequest& request) const {
  if (options_.api_key) {
    const std::string* given = request.header("api-key");
    // Declared outside the branch because `given` may point to it until the comparison. It stays
    // empty when no usable header came, and is then compared like a key that was sent.
    std::string bearer;
    if (!given) {
      const std::string* auth = request.header("authorization");
      if (auth && auth->rfind("Bearer ", 0) == 0) bearer = auth->substr(7);
      given = &bearer;
    }
    if (!key_matches(*given, *options_.api_key)) return error_response(401, "Unauthorized: Invalid API key or JWT");
  }
  if (const std::string* length = request.header("content-length")) {
    // Beast has checked that it is a plain decimal number.
    if (length->size() > 18 || std::stoull(*length) > options_.max_body_bytes)
      return error_response(413, "Payload too large: " + *length + " bytes, the limit is " +
                                     std::to_string(options_.max_body_bytes));
  }
  return std::nullopt;
}

HttpResponse Api::local_api(const HttpRequest& request) {
  if (request.method == "GET" && request.path == "/_local/stats") return json_reply(200, log_.stats());
  if (request.method == "GET" && request.path == "/_local/requests") return json_reply(200, log_.entries());
  if (request.method == "POST" && request.path == "/_local/reset") {
    log_.reset();
    return json_reply(200, Json{{"ok", true}});
  }
  return json_reply(404, Json{{"error", "no such test endpoint: " + request.method + " " + request.path}});
}

// Expects a name from the route table. "version" and "upsert" have no branch, since handle answers
// them itself.
Json Api::run(const std::string& name, const std::string& c, const Json& body) {
  if (name == "list_collections") return engine_.list_collections();
  if (name == "collection_info") return engine_.collection_info(c);
  if (name == "collection_exists") return engine_.collection_exists(c);
  if (name == "create_collection") return engine_.create_collection(c, body);
  if (name == "delete_collection") return engine_.delete_collection(c);
  if (name == "create_index") return engine_.create_index(c, body);
  if (name == "retrieve") return engine_.retrieve(c, body);
  if (name == "delete_points") return engine_.delete_points(c, body);
  if (name == "set_payload") return engine_.set_payload(c, body, false);
  if (name == "overwrite_payload") return engine_.set_payload(c, body, true);
  if (name == "scroll") return engine_.scroll(c, body);
  if (name == "count") return engine_.count(c, body);
  if (name == "query") return engine_.query(c, body);
  throw std::logic_error("no handler for route " + name);
}

HttpResponse Api::handle(HttpRequest& request) {
  auto started = std::chrono::steady_clock::now();
  // The HTTP layer may read small bodies without screening them first.
  if (auto refused = screen(request)) return std::move(*refused);
  if (request.path.rfind("/_local/", 0) == 0) return local_api(request);
  // The statistics are keyed by method: only the few HTTP knows are kept.
  static const char* const kMethods[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "PATCH", "OPTIONS"};
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return request.method == m; }))
    return error_response(405, "Method not allowed");
  QueryParams params(request.query);
  Json query_log = Json::object();
  // A parameter given twice is logged with its later value.
  for (const auto& [k, v] : params.items) query_log[k] = v;
  // Stands until a route is found, so all unknown paths of a method share one counter, "GET ?" for
  // instance, and cannot swell the statistics. HEAD, PATCH and OPTIONS have no routes and end here
  // too, with a 404.
  std::string route = request.method + " ?";
  Json body;
  // Decides whether the log keeps the body text. It stays false when parsing fails, but is already
  // true when the engine later refuses a well-formed body.
  bool body_parsed = false;
  int status = 200;
  Json reply;
  bool bare = false;
  try {
    const Route* found = nullptr;
    std::string raw_collection;
    for (const Route& r : kRoutes)
      if (request.method == r.method && matches(r.pattern, request.path, raw_collection)) {
        found = &r;
        break;
      }
    if (!found) throw ApiError(404, "Not found: " + request.method + " " + request.path);
    route = request.method + " " + found->pattern;
    // Decoded only after matching, so an encoded slash stays within its segment:
    // "/collections/a%2Fb" has two segments and names the collection "a/b".
    std::string collection = local_http::percent_decode(raw_collection);
    std::string_view name = found->name;
    if (name == "upsert") {
      // Points are read from the text itself, without a JSON value between.
      check_write_params(params);
      try {
        reply = Json{{"result", engine_.upsert_text(collection, request.body, options_.max_json_depth)},
                     {"status", "ok"}};
        body_parsed = true;
      } catch (const ApiError& e) {
        body_parsed = e.status() != 400;  // the text was read whole
        throw;
      }
    } else {
      body = parse_body(request.body, options_.max_json_depth);
      body_parsed = true;
      // Unlike upsert, the other writes get here after parsing, so a malformed body is reported
      // ahead of a bad parameter.
      if (found->write) check_write_params(params);
      if (name == "version") {
        bare = true;
        reply = Json{{"title", "qdrant - vector search engine (kestrune-vectordb)"}, {"version", kApiVersion}};
      } else {
        reply = Json{{"result", run(found->name, collection, body)}, {"status", "ok"}};
      }
    }
  } catch (const ApiError& e) {
    status = e.status();
    reply = Json{{"status", Json{{"error", e.what()}}}};
  } catch (const std::exception& e) {
    status = 500;
    reply = Json{{"status", Json{{"error", std::string("Service internal error: ") + e.what()}}}};
  }
  // Covers errors as well, since both handlers replace `reply` whole. Only a successful version
  // reply goes without the time.
  if (!bare) reply["time"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Json entry = Json::object();
  entry["method"] = request.method;
  entry["path"] = request.path;
  entry["query"] = std::move(query_log);
  entry["status"] = status;
  if (options_.verbose) {
    std::string line = "vectordb: " + request.method + " " + request.path + " " + std::to_string(status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // The body is moved into the log, not copied, so the caller must not rely on request.body after
  // handle returns.
  log_.record(std::move(entry), body_parsed ? std::move(request.body) : std::string(), route);
  return json_reply(status, reply);
}

}  // namespace vectordb::server
