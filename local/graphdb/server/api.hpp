// The ArangoDB HTTP API subset over the graph engine. `Api::handle` is the
// HttpServer handler: it authenticates, resolves the database prefix,
// counts the request per route and dispatches to the handlers of one area
// (admin, collections, documents, graphs, cursors).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth.hpp"
#include "cursor_store.hpp"
#include "database.hpp"
#include "http_message.hpp"
#include "request_stats.hpp"

namespace graphdb::server {

// One request after routing: the database it runs in and the path below
// `/_api/` split into percent-decoded segments.
struct ApiRequest {
  const HttpRequest& http;
  std::string database;               // "_system" without a /_db/ prefix
  std::vector<std::string> segments;  // "/_api/document/c/k" -> {"document","c","k"}
  QueryParams params;
  std::string route;                  // "GET /_api/document/{collection}/{key}", set by handlers

  const std::string& method() const { return http.method; }
  // The body parsed as JSON; throws ArangoError(600) when it is not JSON.
  Json json_body() const;
};

class Api {
 public:
  Api(Engine& engine, BasicAuth auth);

  HttpResponse handle(const HttpRequest& request);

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

  Engine& engine_;
  BasicAuth auth_;
  RequestStats stats_;
  CursorStore cursors_;
  std::mutex graphs_mu_;  // graph definitions change one request at a time
};

// Response helpers shared by the handler files.
HttpResponse json_response(int status, const Json& body);
// Management envelope: body plus "error":false and "code":status.
HttpResponse ok_response(int status, Json body = Json::object());
HttpResponse error_response(int status, int error_num, const std::string& message);
HttpResponse error_response(const ArangoError& e);
HttpResponse not_found_path(const ApiRequest& req);
HttpResponse method_not_allowed(const ApiRequest& req);

// Throws ArangoError(1228) unless the database exists.
void require_database(const Engine& engine, const std::string& db);

}  // namespace graphdb::server
