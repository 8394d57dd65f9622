// The ArangoDB HTTP API subset over the graph engine. `Api::handle` is the
// HttpServer handler: it authenticates, resolves the database prefix,
// counts the request per route and dispatches to the handlers of one area
// (admin, collections, documents, graphs, cursors).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "cursor_store.hpp"
#include "database.hpp"
#include "http_message.hpp"
#include "reaper.hpp"
#include "request_stats.hpp"

namespace graphdb::server {

// The shared HTTP layer's types, as this server names them.
using local_http::HeaderList;
using local_http::HttpRequest;
using local_http::HttpResponse;
using local_http::percent_decode;
using local_http::percent_decode_strict;
using local_http::QueryParams;
using local_http::reason_phrase;

// The ArangoDB error envelope for transport-level refusals (errorNum equals
// the status, as ArangoDB's own HTTP error numbers do).
HttpResponse transport_error(int status, std::string_view message);


// Server-wide defaults and ceilings for statements; 0 means none. A client
// may ask for less (maxRuntime, memoryLimit), never for more.
struct QueryLimits {
  double max_runtime = 0;     // seconds
  uint64_t memory_limit = 0;  // bytes
};

// One request after routing: the database it runs in and the path below
// `/_api/` split into percent-decoded segments.
struct ApiRequest {
  const HttpRequest& http;
  std::string database;               // "_system" without a /_db/ prefix
  std::vector<std::string> segments;  // "/_api/document/c/k" -> {"document","c","k"}
  QueryParams params;
  std::string route;                  // "GET /_api/document/{collection}/{key}", set by handlers

  const std::string& method() const { return http.method; }
  // The body parsed as JSON; throws ArangoError(600) when it is not JSON
  // or nests deeper than the limit (plus two levels of request envelope:
  // the documents of a batch, the bind parameters of a statement).
  Json json_body() const;
};

class Api {
 public:
  Api(Engine& engine, BasicAuth auth, QueryLimits limits = {});

  HttpResponse handle(const HttpRequest& request);

  // Looks at a request before its body is read and answers the ones that
  // would be refused whatever the body (credentials, unknown areas,
  // methods an area never takes), so that their bodies are never buffered.
  std::optional<HttpResponse> screen(const HttpRequest& head);

  // Requests that may run long: statements, explain, import.
  static bool runs_long(const HttpRequest& head);

  // Drops cursors whose lifetime ended (called periodically).
  void expire_cursors() { cursors_.expire(); }

 private:
  HttpResponse dispatch(ApiRequest& req);

  HttpResponse admin(ApiRequest& req);        // /_api/version, /_api/database
  HttpResponse collections(ApiRequest& req);  // /_api/collection
  HttpResponse indexes(ApiRequest& req);      // /_api/index
  HttpResponse documents(ApiRequest& req);    // /_api/document
  HttpResponse many(ApiRequest& req, const std::string& collection);  // batches of keys/documents
  HttpResponse graphs(ApiRequest& req);       // /_api/gharial
  HttpResponse cursors(ApiRequest& req);      // /_api/cursor
  HttpResponse explain(ApiRequest& req);      // /_api/explain
  HttpResponse parse_query(ApiRequest& req);  // /_api/query
  HttpResponse import(ApiRequest& req);       // /_api/import
  QueryOptions query_options(const Json& body) const;
  HttpResponse unauthorized(const HttpRequest& http);

  Engine& engine_;
  BasicAuth auth_;
  QueryLimits limits_;
  RequestStats stats_;
  CursorStore cursors_;
  std::mutex graphs_mu_;  // graph definitions change one request at a time
  Reaper reaper_;         // frees large statements' bind parameters
};

// Response helpers shared by the handler files.
HttpResponse json_response(int status, const Json& body);
// Management envelope: body plus "error":false and "code":status.
HttpResponse ok_response(int status, Json body = Json::object());
HttpResponse error_response(int status, int error_num, const std::string& message);
HttpResponse error_response(const ArangoError& e);
HttpResponse not_found_path(const ApiRequest& req);
HttpResponse method_not_allowed(const ApiRequest& req);

// "bindVars" of a statement body: an object (empty when absent), each value
// within the nesting limit; 1550 or 600 otherwise.
Json bind_parameters(Json& body);

// Parses JSON text of a request, with the nesting limit plus `envelope`
// levels; throws ArangoError(600).
Json parse_request_json(std::string_view text, size_t envelope);

// Throws ArangoError(1228) unless the database exists.
void require_database(const Engine& engine, const std::string& db);

}  // namespace graphdb::server
