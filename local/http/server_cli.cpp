/*
 * Turns command-line arguments into ServerOptions and ties process signals to a running server.
 * CliArgs::next yields a flag, and take_server_option pulls its value through the same CliArgs,
 * which moves the shared position; on false the value is still unread. The signal handler reaches
 * the server through one atomic pointer.
 */
#include "server_cli.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace local_http {

bool CliArgs::next(std::string& flag) {
  if (++i_ >= argc_) return false;
  flag_ = argv_[i_];
  size_t eq = flag_.find('=');
  // Only arguments starting with "--" are split, at the first '=': "--host=a=b" gives "--host" and
  // "a=b".
  has_inline_ = flag_.rfind("--", 0) == 0 && eq != std::string::npos;
  if (has_inline_) {
    inline_value_ = flag_.substr(eq + 1);
    flag_.resize(eq);
  }
  flag = flag_;
  return true;
}

// A separate value consumes the next argument, so call this once per flag.
std::string CliArgs::value() {
  if (has_inline_) return inline_value_;
  if (i_ + 1 >= argc_) usage_("missing value for " + flag_);
  return argv_[++i_];
}

std::string CliArgs::rest() const {
  std::string out;
  for (int i = i_; i < argc_; ++i) {
    if (!out.empty()) out += ' ';
    out += argv_[i];
  }
  return out;
}

long CliArgs::number(long lo, long hi) {
  std::string text = value();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // *end catches trailing text such as "80x"; errno catches numbers too big for a long, which
  // strtol clamps.
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) usage_("bad value for " + flag_ + ": " + text);
  return v;
}

double CliArgs::seconds(double lo, double hi) {
  std::string text = value();
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod accepts "nan", which would pass both range comparisons.
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
    usage_("bad value for " + flag_ + ": " + text);
  return v;
}

bool take_server_option(CliArgs& args, const std::string& a, ServerOptions& o, const char* usage_text) {
  if (a == "--help" || a == "-h") {
    std::fputs(usage_text, stdout);
    std::exit(0);
  }
  if (a == "--port") o.port = static_cast<int>(args.number(0, 65535));
  else if (a == "--host" || a == "--bind") o.host = args.value();
  else if (a == "--data-dir") o.data_dir = args.value();
  else if (a == "--threads") o.threads = static_cast<int>(args.number(1, 1024));
  else if (a == "--compact-after-mb") o.compact_mb = args.number(1, 1 << 20);
  else if (a == "--max-body-mb") o.http.max_body_bytes = size_t(args.number(1, 1 << 20)) << 20;
  else if (a == "--max-header-kb") o.http.max_header_bytes = size_t(args.number(1, 1 << 20)) << 10;
  else if (a == "--max-connections") o.http.max_connections = static_cast<size_t>(args.number(1, 1 << 20));
  else if (a == "--idle-timeout") o.http.idle_timeout = args.millis(0.1, 1e6);
  else if (a == "--read-timeout") o.http.read_timeout = args.millis(0.1, 1e6);
  else return false;
  return true;
}

void prepare_server_process() {
  // Setting the threshold also stops glibc from raising it by itself as mapped blocks are freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

std::atomic<HttpServer*> g_stoppable{nullptr};

void on_signal(int) {
  if (auto* s = g_stoppable.load()) s->stop();  // stop() is async-signal-safe
}

}  // namespace

// The pointer is stored before the handlers are installed, so the first signal finds it. Call this
// with nullptr before destroying the server.
void stop_on_signals(HttpServer* server) {
  g_stoppable.store(server);
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // with no server, a signal does nothing
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void announce_port(int port) {
  std::printf("%d\n", port);
  // Into a pipe stdout is fully buffered, so without the flush a waiting caller would not see the
  // port.
  std::fflush(stdout);
}

}  // namespace local_http
