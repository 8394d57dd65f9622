// kestrune-vectordb (C++): a local server speaking the Qdrant REST subset the
// vector store and the client library use. See kUsage for the options.
//
// With --port 0 the bound port is printed as the first line on stdout. When
// KESTRUNE_VECTORDB_API_KEY is set, every route needs that key.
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
#include "engine.hpp"
#include "http_server.hpp"

namespace {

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
    "  --read-timeout S         headers must arrive, and a body may stall, at most S seconds (default 60)\n"
    "  --help                   show this text\n"
    "The API key, when wanted, comes from the environment variable KESTRUNE_VECTORDB_API_KEY.\n";

constexpr const char* kApiKeyEnv = "KESTRUNE_VECTORDB_API_KEY";

std::atomic<local_http::HttpServer*> g_server{nullptr};

void on_signal(int) {
  if (auto* s = g_server.load()) s->stop();
}

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "kestrune-vectordb: " << problem << "\n" << kUsage;
  std::exit(2);
}

long parse_number(const std::string& flag, const std::string& text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) usage("bad value for " + flag + ": " + text);
  return v;
}

std::chrono::milliseconds parse_seconds(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0.1 || v > 1e6) usage("bad value for " + flag + ": " + text);
  return std::chrono::milliseconds(static_cast<int64_t>(v * 1000));
}

struct Options {
  int port = 6333;
  std::string host = "127.0.0.1";
  std::string data_dir;
  int threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  long compact_mb = 256;
  vectordb::server::ApiOptions api;
  local_http::HttpLimits http;
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.http.max_body_bytes = o.api.max_body_bytes;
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
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (a == "--port") o.port = static_cast<int>(parse_number(a, next(), 0, 65535));
    else if (a == "--host" || a == "--bind") o.host = next();
    else if (a == "--data-dir") o.data_dir = next();
    else if (a == "--threads") o.threads = static_cast<int>(parse_number(a, next(), 1, 1024));
    else if (a == "--compact-after-mb") o.compact_mb = parse_number(a, next(), 1, 1 << 20);
    else if (a == "--max-body-mb")
      o.http.max_body_bytes = o.api.max_body_bytes = size_t(parse_number(a, next(), 1, 1 << 20)) << 20;
    else if (a == "--max-header-kb") o.http.max_header_bytes = size_t(parse_number(a, next(), 1, 1 << 20)) << 10;
    else if (a == "--max-json-depth") o.api.max_json_depth = static_cast<size_t>(parse_number(a, next(), 1, 10'000));
    else if (a == "--max-connections") o.http.max_connections = static_cast<size_t>(parse_number(a, next(), 1, 1 << 20));
    else if (a == "--idle-timeout") o.http.idle_timeout = parse_seconds(a, next());
    else if (a == "--read-timeout") o.http.read_timeout = parse_seconds(a, next());
    else usage("unknown argument " + a);
  }
  if (const char* key = std::getenv(kApiKeyEnv); key && *key) o.api.api_key = key;
  return o;
}

int serve(const Options& o) {
  vectordb::Engine engine;
  std::unique_ptr<vectordb::server::DataDir> store;
  if (!o.data_dir.empty())
    store = std::make_unique<vectordb::server::DataDir>(o.data_dir, engine, static_cast<uint64_t>(o.compact_mb) << 20);
  vectordb::server::Api api(engine, o.api);
  local_http::HttpServer server(
      [&api](local_http::HttpRequest& r) { return api.handle(r); },
      [&api](const local_http::HttpRequest& r) { return api.screen(r); },
      [](const local_http::HttpRequest&) { return false; },  // every route answers quickly
      local_http::HttpIdentity{"kestrune-vectordb", vectordb::server::transport_error},
      o.threads, o.http);
  int bound = server.listen(o.host, o.port);

  g_server.store(&server);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::printf("%d\n", bound);
  std::fflush(stdout);
  std::cerr << "kestrune-vectordb: listening on " << o.host << ":" << bound
            << (o.data_dir.empty() ? " (memory only)" : " (data in " + o.data_dir + ")")
            << (o.api.api_key ? ", API key required" : "") << "\n";
  server.run();
  g_server.store(nullptr);
  store.reset();  // final snapshot
  std::cerr << "kestrune-vectordb: stopped\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // Large blocks (request bodies, replies) go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return serve(options);
  } catch (const std::exception& e) {
    std::cerr << "kestrune-vectordb: " << e.what() << "\n";
    return 1;
  }
}
