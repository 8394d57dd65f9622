// A small HTTP/1.1 server: one epoll thread watches the listening socket and
// every idle connection; a fixed pool of workers reads, parses and answers.
// A connection is owned by at most one worker at a time (EPOLLONESHOT), so
// pipelined requests on one connection are answered strictly in order.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "http_message.hpp"

namespace graphdb::server {

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer(Handler handler, int workers);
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
  Impl* impl_;
};

}  // namespace graphdb::server
