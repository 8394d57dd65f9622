// kestrune-graphdb: a local server speaking the ArangoDB HTTP API subset the
// graph store uses.
//
//   kestrune-graphdb [--port N] [--bind ADDR] [--data-dir DIR]
//                    [--user NAME [--password TEXT | --password-env VAR]]
//                    [--threads N] [--compact-after-mb N]
//
// With --port 0 the bound port is printed as the first line on stdout.
// Authentication is on only when a user is configured; the password comes
// from --password or from the environment variable named by --password-env
// (default KESTRUNE_GRAPHDB_PASSWORD). There is no built-in password.
#include <atomic>
#include <chrono>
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

namespace {

std::atomic<graphdb::server::HttpServer*> g_server{nullptr};

void on_signal(int) {
  if (auto* s = g_server.load()) s->stop();
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "kestrune-graphdb: " << problem << "\n"
            << "usage: kestrune-graphdb [--port N] [--bind ADDR] [--data-dir DIR]\n"
            << "         [--user NAME [--password TEXT | --password-env VAR]]\n"
            << "         [--threads N] [--compact-after-mb N]\n";
  std::exit(2);
}

long parse_number(const std::string& flag, const std::string& text, long lo, long hi) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < lo || v > hi) usage("bad value for " + flag + ": " + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8529;
  std::string bind = "127.0.0.1";
  std::string data_dir;
  std::optional<std::string> user, password;
  std::string password_env = "KESTRUNE_GRAPHDB_PASSWORD";
  int threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  long compact_mb = 256;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    size_t eq = a.find('=');
    bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto next = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--port") port = static_cast<int>(parse_number(a, next(), 0, 65535));
    else if (a == "--bind") bind = next();
    else if (a == "--data-dir") data_dir = next();
    else if (a == "--user") user = next();
    else if (a == "--password") password = next();
    else if (a == "--password-env") password_env = next();
    else if (a == "--threads") threads = static_cast<int>(parse_number(a, next(), 1, 1024));
    else if (a == "--compact-after-mb") compact_mb = parse_number(a, next(), 1, 1 << 20);
    else if (a == "--help" || a == "-h") usage("help");
    else usage("unknown argument " + a);
  }

  graphdb::server::BasicAuth auth;
  if (!password) {
    if (const char* env = std::getenv(password_env.c_str()); env && *env) password = env;
  }
  if (password && !user) usage("a password needs --user");
  if (user) {
    if (!password || password->empty())
      usage("--user needs a password (--password or the variable " + password_env + ")");
    auth = graphdb::server::BasicAuth(*user, *password);
  }

  std::signal(SIGPIPE, SIG_IGN);
  try {
    graphdb::Engine engine;
    std::unique_ptr<graphdb::server::DataDir> store;
    if (!data_dir.empty())
      store = std::make_unique<graphdb::server::DataDir>(data_dir, engine,
                                                         static_cast<uint64_t>(compact_mb) << 20);
    graphdb::server::Api api(engine, auth);
    graphdb::server::HttpServer server(
        [&api](const graphdb::server::HttpRequest& r) { return api.handle(r); }, threads);
    int bound = server.listen(bind, port);

    g_server.store(&server);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::printf("%d\n", bound);
    std::fflush(stdout);
    std::cerr << "kestrune-graphdb: listening on " << bind << ":" << bound
              << (data_dir.empty() ? " (memory only)" : " (data in " + data_dir + ")")
              << (auth.enabled() ? ", authentication on" : "") << "\n";

    std::thread janitor([&] {
      // Expired cursors are dropped even when nobody asks for them again.
      while (g_server.load()) {
        for (int i = 0; i < 50 && g_server.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        api.expire_cursors();
      }
    });
    server.run();
    g_server.store(nullptr);
    janitor.join();
    store.reset();  // final snapshot
    std::cerr << "kestrune-graphdb: stopped\n";
  } catch (const std::exception& e) {
    std::cerr << "kestrune-graphdb: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
