// The Qdrant REST transport: one JSON request, one parsed reply.
//
// Nothing here touches Python: calls block and run inside aio::offload. The
// client is thread-safe (the HTTP client pools its connections) and may be
// shared by any number of requests in flight.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrune/core/api.hpp"
#include "kestrune/core/net/http.hpp"

namespace kestrune::qdrant {

using Json = nlohmann::ordered_json;

// The server answered with a status outside 2xx.
class KESTRUNE_API ResponseError : public std::runtime_error {
 public:
  ResponseError(long status, std::string reason, std::string content);
  long status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& content() const { return content_; }

 private:
  long status_;
  std::string reason_;
  std::string content_;
};

// A 2xx reply as it came.
struct RestReply {
  long status = 0;
  std::string body;
};

// No usable reply: the request failed in transport, the reply was not JSON,
// or the client was closed. The message never carries the API key.
class KESTRUNE_API TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error for a 2xx reply whose body is not JSON.
KESTRUNE_API TransportError not_json_error(long status);

// A request body that is already JSON text.
struct JsonText {
  explicit JsonText(std::string t) : text(std::move(t)) {}
  std::string text;
};

// Not an aggregate on purpose: GCC 12 destroys aggregate temporaries made
// inside a co_await expression twice, and requests are built in place there.
struct RestRequest {
  // A JSON body is serialised here, on the calling thread; NaN and
  // infinities raise ValueError before anything is sent.
  RestRequest(const char* m, std::string p, const std::optional<Json>& b = std::nullopt);
  RestRequest(const char* m, std::string p, JsonText b)
      : method(m), path(std::move(p)), body(std::move(b.text)) {}

  const char* method;
  std::string path;                 // starting with '/', query string included
  std::optional<std::string> body;  // JSON text
};

class KESTRUNE_API RestClient {
 public:
  // `url` is the server's base URL; a trailing '/' is ignored. `timeout` is
  // the whole-request limit in seconds.
  RestClient(std::string url, std::optional<std::string> api_key, double timeout);

  // Sends the request and returns the reply's "result" member (null when the
  // reply has none). Throws ResponseError or TransportError. The request is
  // taken by value: its body moves into the transfer without a copy.
  Json call(RestRequest req);

  // The same with the whole 2xx reply left as text, for readers that build
  // their values straight from it.
  RestReply call_text(RestRequest req);

  // Drops pooled connections; every later call throws TransportError.
  void close();
  bool closed() const { return closed_; }

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  double timeout_;
  std::atomic<bool> closed_{false};
  net::HttpClient http_;
};

// "/collections/<name>" with the name percent-encoded.
KESTRUNE_API std::string collection_path(const std::string& name);

}  // namespace kestrune::qdrant
