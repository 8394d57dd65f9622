// Command-line and process plumbing the local servers' main() share: the
// argument walker and the signals that stop a server.
#pragma once

#include <chrono>
#include <string>

#include "http_server.hpp"

namespace local_http {

// Walks "--flag value" and "--flag=value" arguments. Every problem goes to
// `usage`, which must not return (it prints the usage text and exits).
class CliArgs {
 public:
  using Usage = void (*)(const std::string& problem);

  CliArgs(int argc, char** argv, Usage usage) : argc_(argc), argv_(argv), usage_(usage) {}

  // The next flag (without its "=value"), or false after the last.
  bool next(std::string& flag);
  // The current flag's value.
  std::string value();
  // The current argument as given and all after it, space-separated.
  std::string rest() const;
  // The value as an integer in [lo, hi], or as seconds in [lo, hi].
  long number(long lo, long hi);
  double seconds(double lo, double hi);
  std::chrono::milliseconds millis(double lo, double hi) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds(lo, hi) * 1000));
  }

 private:
  int argc_;
  char** argv_;
  Usage usage_;
  int i_ = 0;
  std::string flag_, inline_value_;
  bool has_inline_ = false;
};

// SIGTERM and SIGINT stop `server` from now on; after the call with
// nullptr they are ignored (a server shutting down finishes its work).
void stop_on_signals(HttpServer* server);

// Prints the bound port as the first line on stdout, as callers with
// --port 0 read it.
void announce_port(int port);

}  // namespace local_http
