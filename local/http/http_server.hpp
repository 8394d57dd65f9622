// The HTTP/1.1 layer of the local servers, on Boost.Beast and Asio.
//
// Beast parses requests (Content-Length and chunked bodies, pipelining,
// keep-alive); this layer applies the limits, hands whole requests to the
// handler and writes the replies. Connections are spread over `threads`
// event loops of one thread each, which also answer short requests; requests
// that may run long (RunsLong, or bodies over 64 KiB) go to a pool of as
// many threads, so that they never hold up the other connections of a loop.
// A connection has one request in work at a time, so pipelined requests are
// answered strictly in order. Threads get a large stack: JSON values reach
// the nesting limit of the API, and reading, comparing and writing them
// recurses once per level.
//
// Limits and what a client sees when it crosses one (the connection is
// closed after each of these replies):
//   a method other than GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS
//                           405, before the handler or the screen sees it
//   bound to a loopback address, a request whose Host is not a loopback
//   name or whose Origin is not a loopback page (loopback_names.hpp)
//                           403
//   header bytes (trailer bytes, for chunked bodies), or a header or
//   trailer field of 64 KiB or more
//                           431
//   body bytes              413 (at once when Content-Length announces it)
//   a Transfer-Encoding other than chunked
//                           501
//   conflicting or malformed Content-Length / Transfer-Encoding, or any
//   other malformed request 400
//   a request (headers and body) not complete within `read_timeout` of its
//   first byte (for the first request of a connection: of the accept)
//                           connection closed
//   no request for `idle_timeout` on a kept-alive connection: closed
//   `max_connections` open  no more are accepted until one closes
// When accept fails for want of descriptors or memory, accepting pauses
// with a growing delay instead of retrying at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_message.hpp"

namespace local_http {

struct HttpLimits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = size_t(512) << 20;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  size_t max_connections = 1024;
};

// What the layer says in replies of its own.
struct HttpIdentity {
  std::string server_name;  // the Server header
  // The reply to a request the layer refuses (malformed, over a limit) or
  // whose handler threw, in the protocol's own error envelope.
  std::function<HttpResponse(int status, std::string_view message)> error;
};

class HttpServer {
 public:
  // Answers a whole request. Called on a pool thread; may block.
  using Handler = std::function<HttpResponse(HttpRequest&)>;
  // Sees a request with a large (over 64 KiB) or chunked body before the
  // body is read (body empty). A reply returned here is sent instead of
  // reading the body, and the connection closes: requests that are refused
  // anyway (authentication, unknown routes) never make the server buffer
  // their bodies.
  using Screen = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  // True for requests that may take long (statements); those run on the pool.
  using RunsLong = std::function<bool(const HttpRequest&)>;

  HttpServer(Handler handler, Screen screen, RunsLong runs_long, HttpIdentity identity, int threads,
             HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the bound port.
  // Throws std::runtime_error.
  int listen(const std::string& host, int port);

  // Serves until stop(); returns after in-flight requests were answered and
  // every connection was closed.
  void run();

  // Async-signal-safe.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serialises a reply; `head` leaves the body out, `keep_alive` picks the
// Connection header.
std::string serialize_response(const HttpResponse& resp, bool head, bool keep_alive,
                               std::string_view server_name);

}  // namespace local_http
