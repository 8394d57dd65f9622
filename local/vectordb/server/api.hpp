// The REST routes of the local vector server over the engine, the test API
// under /_local/, the API key and the body checks.
//
// Product replies use the envelope {"result", "status": "ok", "time"};
// errors {"status": {"error": "..."}, "time"} with the engine's status.
// Test API (outside the product's namespace):
//   GET  /_local/stats     {"requests": n, "by_route": {"PUT /collections/{c}": n, ...}}
//   GET  /_local/requests  the product requests received, oldest first:
//                          [{"method", "path", "query", "body", "status"}]
//   POST /_local/reset     clears the counters and the log
// With an API key configured every route (the test API too) needs it in the
// "api-key" header or as a bearer token; the key is checked on the headers,
// before a body is read. Bodies must be JSON nested at most `max_json_depth`
// deep, with finite numbers only.
#pragma once

#include <optional>
#include <string>

#include "engine.hpp"
#include "http_message.hpp"
#include "request_log.hpp"

namespace vectordb::server {

using local_http::HttpRequest;
using local_http::HttpResponse;

struct ApiOptions {
  std::optional<std::string> api_key;
  size_t max_body_bytes = size_t(32) << 20;  // Qdrant's own default request limit
  size_t max_json_depth = 128;               // the real server's parser limit
  bool verbose = false;                      // one line per product request on stderr
};

class Api {
 public:
  Api(Engine& engine, ApiOptions options) : engine_(engine), options_(std::move(options)) {}

  // Answers a whole request (screening it too); never throws.
  HttpResponse handle(HttpRequest& request);
  // Refuses on the headers alone: a missing or wrong key (401), a body
  // announced over the limit (413).
  std::optional<HttpResponse> screen(const HttpRequest& request) const;

 private:
  HttpResponse local_api(const HttpRequest& request);
  Json run(const std::string& name, const std::string& collection, const Json& body);

  Engine& engine_;
  ApiOptions options_;
  RequestLog log_;
};

// {"status": {"error": message}, "time": 0.0} with `status`.
HttpResponse error_response(int status, const std::string& message);
// The same for refusals of the HTTP layer (malformed or oversized requests).
HttpResponse transport_error(int status, std::string_view message);

}  // namespace vectordb::server
