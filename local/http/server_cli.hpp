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

// The options both servers take, with each server's defaults.
struct ServerOptions {
  int port = 0;
  std::string host = "127.0.0.1";
  std::string data_dir;  // empty: memory only
  int threads = 4;
  long compact_mb = 256;
  HttpLimits http;
};

// Reads the value of `flag` into `o` when it is one of the options above
// (--port, --host/--bind, --data-dir, --threads, --compact-after-mb,
// --max-body-mb, --max-header-kb, --max-connections, --idle-timeout,
// --read-timeout), or prints `usage_text` and exits 0 for --help/-h.
// False for any other flag.
bool take_server_option(CliArgs& args, const std::string& flag, ServerOptions& o, const char* usage_text);

// Process settings both servers want: large blocks go back to the system
// when freed, and writes to a closed socket or over a file size limit fail
// with an error (EPIPE, EFBIG) instead of a signal ending the process.
void prepare_server_process();

// SIGTERM and SIGINT stop `server` from now on; after the call with
// nullptr they are ignored (a server shutting down finishes its work).
void stop_on_signals(HttpServer* server);

// Prints the bound port as the first line on stdout, as callers with
// --port 0 read it.
void announce_port(int port);

}  // namespace local_http
