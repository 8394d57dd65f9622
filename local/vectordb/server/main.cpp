// kestrune-vectordb (C++): a local server speaking the Qdrant REST subset the
// vector store and the client library use. See kUsage for the options.
//
// With --port 0 the bound port is printed as the first line on stdout. When
// KESTRUNE_VECTORDB_API_KEY is set, every route needs that key.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "api.hpp"
#include "data_dir.hpp"
#include "engine.hpp"
#include "http_server.hpp"
#include "server_cli.hpp"

namespace {

// Turns the command line and the environment into one Options value, then runs an HTTP server over
// the vector engine until it is stopped. The transport half of Options goes to HttpServer and the
// other half to Api, with the body size limit kept equal in both. With a data directory, a DataDir
// built on the same engine lives beside the server and is closed after the server has stopped. Bad
// usage exits with status 2, a failure while serving with 1.
constexpr const char* kUsage =
    "usage: kestrune-vectordb [options]\n"
    "  --port N                 port to listen on; 0 picks a free one and prints it (default 6333)\n"
    "  --host ADDR              address to bind (default 127.0.0.1); --bind is the same\n"
    "  --data-dir DIR           keep the data in DIR (default: memory only)\n"
    "  --threads N              threads serving requests (default: cores, at least 4)\n"
    "  --compact-after-mb N     rewrite the journal as a snapshot after N MiB (default 256)\n"
    "  --max-body-mb N          largest request body (default 32)\n"
    "  --max-header-kb N        largest request header (default 64)\n"
    "  --max-json-depth N       deepest nesting of JSON arrays and objects in bodies (default 128)\n"
    "  --max-connections N      open connections at most (default 1024)\n"
    "  --idle-timeout S         close a kept-alive connection idle for S seconds (default 300)\n"
    "  --read-timeout S         a request (headers and body) must arrive within S seconds (default 60)\n"
    "  --verbose                log every request to stderr\n"
    "  --help                   show this text\n"
    "The API key, when wanted, comes from the environment variable KESTRUNE_VECTORDB_API_KEY.\n"
    "Bound to a loopback address, the server answers only requests addressed to localhost\n"
    "(Host: localhost, 127.x.x.x or [::1]) and none carrying another site's Origin.\n";

constexpr const char* kApiKeyEnv = "KESTRUNE_VECTORDB_API_KEY";

// It never returns, so it can serve as the error handler of CliArgs and also end the option chain
// in parse_options.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "kestrune-vectordb: " << problem << "\n" << kUsage;
  std::exit(2);
}

struct Options {
  local_http::ServerOptions server;
  vectordb::server::ApiOptions api;
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.server.port = 6333;
  // hardware_concurrency may return 0 when the count is unknown, and the floor covers that too: 0
  // or 2 gives 4 threads, 16 gives 16.
  o.server.threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  // The API's default seeds the transport limit here, and the final value is copied back after
  // parsing, so both layers enforce the same size with or without --max-body-mb.
  o.server.http.max_body_bytes = o.api.max_body_bytes;
  local_http::CliArgs args(argc, argv, usage);
  for (std::string a; args.next(a);) {
    if (local_http::take_server_option(args, a, o.server, kUsage)) continue;
    if (a == "--max-json-depth") o.api.max_json_depth = static_cast<size_t>(args.number(1, 10'000));
    else if (a == "--verbose") o.api.verbose = true;
    else usage("unrecognized arguments: " + args.rest());
  }
  o.api.max_body_bytes = o.server.http.max_body_bytes;
  // An empty variable counts as unset, so no key is required then.
  if (const char* key = std::getenv(kApiKeyEnv); key && *key) o.api.api_key = key;
  return o;
}

int serve(const Options& options) {
  const local_http::ServerOptions& o = options.server;
  // Locals die in reverse order: the server goes before the Api its handlers capture by reference,
  // and the engine outlives both.
  vectordb::Engine engine;
  std::unique_ptr<vectordb::server::DataDir> store;
  // Without a directory, store stays null and the later reset does nothing. The threshold is
  // widened before the shift from MiB to bytes: 256 becomes 268,435,456.
  if (!o.data_dir.empty())
    store = std::make_unique<vectordb::server::DataDir>(o.data_dir, engine, static_cast<uint64_t>(o.compact_mb) << 20);
  vectordb::server::Api api(engine, options.api);
  local_http::HttpServer server(
      [&api](local_http::HttpRequest& r) { return api.handle(r); },
      [&api](const local_http::HttpRequest& r) { return api.screen(r); },
      [](const local_http::HttpRequest&) { return false; },  // every route answers quickly
      local_http::HttpIdentity{"kestrune-vectordb", vectordb::server::transport_error},
      o.threads, o.http);
  int bound = server.listen(o.host, o.port);

  // Signals are hooked up before the port is announced, because a parent process may send one as
  // soon as it has read the port.
  local_http::stop_on_signals(&server);
  local_http::announce_port(bound);
  std::cerr << "kestrune-vectordb: listening on " << o.host << ":" << bound
            << (o.data_dir.empty() ? " (memory only)" : " (data in " + o.data_dir + ")")
            << (options.api.api_key ? ", API key required" : "") << "\n";
  server.run();
  // Unhooked while the server still exists, so that a late signal cannot reach a destroyed object.
  local_http::stop_on_signals(nullptr);
  store.reset();  // final snapshot
  std::cerr << "kestrune-vectordb: stopped\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  local_http::prepare_server_process();
  try {
    return serve(options);
  } catch (const std::exception& e) {
    std::cerr << "kestrune-vectordb: " << e.what() << "\n";
    return 1;
  }
}
