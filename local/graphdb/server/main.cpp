// kestrune-graphdb: a local server speaking the ArangoDB HTTP API subset the
// graph store uses. See kUsage for the options.
//
// With --port 0 the bound port is printed as the first line on stdout.
// Authentication is on only when a user is configured; the password comes
// from --password or from the environment variable named by --password-env
// (default KESTRUNE_GRAPHDB_PASSWORD). There is no built-in password.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api.hpp"
#include "data_dir.hpp"
#include "database.hpp"
#include "http_server.hpp"
#include "memory_account.hpp"
#include "server_cli.hpp"
#include "stack_thread.hpp"
#include "value.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kestrune-graphdb [options]\n"
    "  --port N                 port to listen on; 0 picks a free one and prints it (default 8529)\n"
    "  --host ADDR              address to bind (default 127.0.0.1); --bind is the same\n"
    "  --data-dir DIR           keep the data in DIR (default: memory only)\n"
    "  --user NAME              require HTTP Basic authentication as NAME\n"
    "  --password TEXT          the password of --user\n"
    "  --password-env VAR       read the password from VAR (default KESTRUNE_GRAPHDB_PASSWORD)\n"
    "  --threads N              event loops, and threads for statements (default: cores, at least 4)\n"
    "  --compact-after-mb N     rewrite the journal as a snapshot after N MiB (default 256)\n"
    "  --max-body-mb N          largest request body (default 512)\n"
    "  --max-header-kb N        largest request header (default 64)\n"
    "  --max-nesting N          deepest nesting of JSON arrays and objects in bodies,\n"
    "                           bind parameters and stored documents (default and most 10000)\n"
    "  --max-connections N      open connections at most (default 1024)\n"
    "  --idle-timeout S         close a kept-alive connection idle for S seconds (default 300)\n"
    "  --read-timeout S         headers must arrive, and a body may stall, at most S seconds (default 60)\n"
    "  --query-max-runtime S    kill statements running longer (default 300; 0: no limit)\n"
    "  --query-memory-mb N      fail statements growing the heap by more (default 4096; 0: no limit)\n"
    "  --query-memory-total-mb N  fail statements when all running ones together would grow\n"
    "                           the heap by more (default: --query-memory-mb; 0: no limit)\n"
    "  --help                   show this text\n";

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "kestrune-graphdb: " << problem << "\n" << kUsage;
  std::exit(2);
}

struct Options {
  local_http::ServerOptions server;
  std::optional<std::string> user, password;
  std::string password_env = "KESTRUNE_GRAPHDB_PASSWORD";
  size_t max_nesting = graphdb::kDefaultMaxNesting;
  graphdb::server::QueryLimits query{300, uint64_t(4096) << 20};
  std::optional<uint64_t> memory_total;
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.server.port = 8529;
  o.server.threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  local_http::CliArgs args(argc, argv, usage);
  for (std::string a; args.next(a);) {
    if (local_http::take_server_option(args, a, o.server, kUsage)) continue;
    if (a == "--user") o.user = args.value();
    else if (a == "--password") o.password = args.value();
    else if (a == "--password-env") o.password_env = args.value();
    else if (a == "--max-nesting") o.max_nesting = static_cast<size_t>(args.number(1, graphdb::kMaxStoredNesting));
    else if (a == "--query-max-runtime") o.query.max_runtime = args.seconds(0, 1e9);
    else if (a == "--query-memory-mb") o.query.memory_limit = uint64_t(args.number(0, 1 << 30)) << 20;
    else if (a == "--query-memory-total-mb") o.memory_total = uint64_t(args.number(0, 1 << 30)) << 20;
    else usage("unknown argument " + a);
  }
  return o;
}

graphdb::server::BasicAuth make_auth(Options& o) {
  if (!o.password) {
    if (const char* env = std::getenv(o.password_env.c_str()); env && *env) o.password = env;
  }
  if (o.password && !o.user) usage("a password needs --user");
  if (!o.user) return {};
  if (!o.password || o.password->empty())
    usage("--user needs a password (--password or the variable " + o.password_env + ")");
  return graphdb::server::BasicAuth(*o.user, *o.password);
}

int serve(const Options& options, graphdb::server::BasicAuth auth) {
  const local_http::ServerOptions& o = options.server;
  graphdb::Engine engine;
  std::unique_ptr<graphdb::server::DataDir> store;
  if (!o.data_dir.empty())
    store = std::make_unique<graphdb::server::DataDir>(o.data_dir, engine,
                                                       static_cast<uint64_t>(o.compact_mb) << 20);
  graphdb::server::Api api(engine, auth, options.query);
  local_http::HttpServer server(
      [&api](local_http::HttpRequest& r) { return api.handle(r); },
      [&api](const local_http::HttpRequest& r) { return api.screen(r); },
      [](const local_http::HttpRequest& r) { return graphdb::server::Api::runs_long(r); },
      local_http::HttpIdentity{"kestrune-graphdb", graphdb::server::transport_error}, o.threads, o.http);
  int bound = server.listen(o.host, o.port);

  local_http::stop_on_signals(&server);
  local_http::announce_port(bound);
  std::cerr << "kestrune-graphdb: listening on " << o.host << ":" << bound
            << (o.data_dir.empty() ? " (memory only)" : " (data in " + o.data_dir + ")")
            << (auth.enabled() ? ", authentication on" : "") << "\n";

  std::atomic<bool> serving{true};
  std::thread janitor([&] {
    // Expired cursors are dropped even when nobody asks for them again, and
    // memory freed by large requests goes back to the system.
    while (serving.load()) {
      for (int i = 0; i < 50 && serving.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      api.expire_cursors();
      malloc_trim(0);
    }
  });
  server.run();
  local_http::stop_on_signals(nullptr);
  serving.store(false);
  janitor.join();
  store.reset();  // final snapshot
  std::cerr << "kestrune-graphdb: stopped\n";
  return 0;
}

}  // namespace

#ifdef GRAPHDB_JEMALLOC
// jemalloc's options: a background thread hands pages freed by large
// statements back to the system within a second, also while no request
// comes (as malloc_trim does for glibc's allocator below).
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  graphdb::server::BasicAuth auth = make_auth(options);
  graphdb::set_max_nesting(options.max_nesting);
  graphdb::set_global_heap_limit(options.memory_total.value_or(options.query.memory_limit));
  local_http::prepare_server_process();
  int rc = 1;
  // Loading and the final snapshot handle documents as deep as the nesting
  // limit: they run on a thread with the servers' stack too.
  {
    local_http::StackThread main_thread([&] {
      try {
        rc = serve(options, std::move(auth));
      } catch (const std::exception& e) {
        std::cerr << "kestrune-graphdb: " << e.what() << "\n";
        rc = 1;
      }
    });
  }  // joined
  return rc;
}
