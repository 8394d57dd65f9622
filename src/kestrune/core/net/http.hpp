// A small synchronous HTTP client over libcurl.
//
// Keep-alive: finished handles go back to a pool and keep their connections.
// TLS certificates are verified. The client is thread-safe; calls block, so
// coroutines run them inside aio::offload. Nothing here touches Python.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/core/api.hpp"

namespace kestrune::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout = 60.0;          // whole request, seconds; <= 0: none
  double connect_timeout = 10.0;  // seconds; <= 0: libcurl's default
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; last value wins

  // The header's value, or "" when absent. `name` is lower case.
  const std::string& header(const std::string& name) const;
};

// A request that got no HTTP response (refused, reset, timed out, TLS
// failure). The message never carries credentials.
class KESTRUNE_API HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, bool timed_out, bool connect_failed)
      : std::runtime_error(message), timed_out_(timed_out), connect_failed_(connect_failed) {}
  bool timed_out() const { return timed_out_; }
  bool connect_failed() const { return connect_failed_; }

 private:
  bool timed_out_;
  bool connect_failed_;
};

class KESTRUNE_API HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(const HttpRequest& req);

  // Drops pooled connections (they are re-established on the next request).
  void close();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Percent-encodes one URL path segment (everything but unreserved characters).
KESTRUNE_API std::string url_encode(std::string_view segment);

}  // namespace kestrune::net
