/*
 * Workers turn bytes from non-blocking sockets into requests, pass them to the handler and write
 * the replies back. listen() must come before run(), because it creates the listening socket, the
 * epoll set and the eventfd that run() waits on. From there a readable connection travels from
 * epoll into the ready queue, to a worker in serve(), and then back into epoll or to close_conn().
 * stop() only signals the eventfd; run() then drains the queue, joins the workers and closes the
 * connections still idle.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace graphdb::server {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The limit is inclusive: a Content-Length of exactly 2147483648 is accepted, one more is refused.
constexpr size_t kMaxBodyBytes = size_t(1) << 31;  // 2 GiB
// Applies to each wait for a writable socket, not to the whole reply: a peer that keeps taking
// some bytes restarts it.
constexpr int kWriteTimeoutMs = 60 * 1000;

struct Connection {
  int fd = -1;
  // Bytes received but not yet consumed. They outlive a serve() call, so a request may arrive in
  // pieces, and several pipelined requests may sit here together.
  std::string in;
  bool continue_sent = false;  // "100 Continue" already sent for the pending request
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Compares whole comma-separated items. Only value is lowercased, so token must be given in lower
// case. For "Keep-Alive, Upgrade" the first item ends at the comma at index 10 and matches
// "keep-alive".
bool contains_token(std::string_view value, std::string_view token) {
  std::string v = lower(value);
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    if (comma == std::string::npos) comma = v.size();
    if (trim(std::string_view(v).substr(pos, comma - pos)) == token) return true;
    pos = comma + 1;
  }
  return false;
}

// Writes everything or returns false (peer gone, timeout).
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w > 0) {
      data += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, kWriteTimeoutMs);
      // Zero means the wait timed out. A poll interrupted by a signal is no failure: the loop
      // tries send() again.
      if (r <= 0 && !(r < 0 && errno == EINTR)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string serialize(const HttpResponse& resp, bool head, bool keep_alive) {
  std::string out;
  out.reserve(resp.body.size() + 256);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  out += reason_phrase(resp.status);
  out += "\r\n";
  // These statuses carry no body, so the content headers are left out as well. A HEAD reply
  // differs: it keeps the Content-Length of the body that it omits.
  bool bodiless = resp.status == 204 || resp.status == 304 || resp.status < 200;
  if (!bodiless) {
    out += "Content-Type: " + resp.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  }
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += keep_alive ? "Connection: Keep-Alive\r\n" : "Connection: Close\r\n";
  out += "Server: kestrune-graphdb\r\n\r\n";
  if (!head && !bodiless) out += resp.body;
  return out;
}

// The message goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
HttpResponse plain_error(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.body = "{\"error\":true,\"code\":" + std::to_string(status) +
           ",\"errorNum\":" + std::to_string(status) + ",\"errorMessage\":\"" +
           std::string(message) + "\"}";
  return r;
}

}  // namespace

struct HttpServer::Impl {
  Handler handler;
  int nworkers;
  int listen_fd = -1;
  int epoll_fd = -1;
  int stop_fd = -1;
  std::atomic<bool> stopping{false};

  // Guards ready, conns and busy. The stopping flag is atomic because serve() reads it without
  // this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Connection*> ready;
  std::unordered_map<int, Connection*> conns;
  // Workers currently holding a connection, from taking it off ready until it is rearmed or
  // closed.
  int busy = 0;

  // Outcome of serving what a connection has buffered.
  enum class After { kRearm, kClose };

  // Reads until the socket has nothing more, then answers each complete request in the buffer.
  // kRearm means that the peer may still send more; kClose leaves the closing to worker().
  After serve(Connection& c) {
    bool eof = false;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        if (c.in.size() > kMaxHeaderBytes + kMaxBodyBytes) return After::kClose;
        continue;
      }
      if (n == 0) {
        // The peer may have closed only its sending side, so requests already buffered are still
        // answered before the connection is closed.
        eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return After::kClose;
    }
    for (;;) {
      size_t head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (c.in.size() > kMaxHeaderBytes) {
          send_response(c.fd, plain_error(431, "request header too large"), false, false);
          return After::kClose;
        }
        break;
      }
      HttpRequest req;
      bool keep_alive = true;
      size_t content_length = 0;
      bool expect_continue = false;
      // This view and those cut from it point into c.in and are valid only until the erase below;
      // whatever the handler needs is copied into req.
      std::string_view head(c.in.data(), head_end);
      size_t line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      {
        // Cuts at the first and the last space. In "GET /a?x=1 HTTP/1.1" these are at 3 and 10,
        // giving the target "/a?x=1", the path "/a" and the query "x=1". With a single space both
        // searches find the same index, and the line is refused.
        size_t s1 = request_line.find(' ');
        size_t s2 = request_line.rfind(' ');
        if (s1 == std::string_view::npos || s2 == s1) {
          send_response(c.fd, plain_error(400, "malformed request line"), false, false);
          return After::kClose;
        }
        req.method = std::string(request_line.substr(0, s1));
        std::string_view target = request_line.substr(s1 + 1, s2 - s1 - 1);
        std::string_view version = request_line.substr(s2 + 1);
        // HTTP/1.0 closes by default, though a Connection header read below can turn keep-alive on
        // again.
        if (version == "HTTP/1.0") keep_alive = false;
        size_t q = target.find('?');
        req.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
      }
      bool bad_length = false, chunked = false;
      std::string_view rest = line_end == std::string_view::npos ? std::string_view()
                                                                  : head.substr(line_end + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        if (name == "content-length") {
          char* endp = nullptr;
          // strtoull sets errno on overflow but never clears it, so an old value would make a good
          // length look bad. The check of endp refuses trailing text such as "12a".
          errno = 0;
          unsigned long long v = std::strtoull(value.c_str(), &endp, 10);
          if (value.empty() || *endp != '\0' || errno != 0 || v > kMaxBodyBytes) bad_length = true;
          content_length = static_cast<size_t>(v);
        } else if (name == "connection") {
          if (contains_token(value, "close")) keep_alive = false;
          if (contains_token(value, "keep-alive")) keep_alive = true;
        } else if (name == "expect") {
          expect_continue = contains_token(value, "100-continue");
        } else if (name == "transfer-encoding") {
          if (!contains_token(value, "identity")) chunked = true;
        }
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      // Chunked bodies are not decoded, so the end of this request cannot be found in the buffer
      // and the connection cannot be reused.
      if (chunked) {
        send_response(c.fd, plain_error(411, "a Content-Length is required"), false, false);
        return After::kClose;
      }
      if (bad_length) {
        send_response(c.fd, plain_error(413, "bad or too large Content-Length"), false, false);
        return After::kClose;
      }
      // With the header ending at 40 and a body of 10 bytes, total is 40 + 4 + 10 = 54; bytes from
      // 54 on belong to the next request.
      size_t total = head_end + 4 + content_length;
      if (c.in.size() < total) {
        if (eof) return After::kClose;
        // The header is parsed again each time more of the body arrives, so the flag in the
        // connection keeps the interim reply from being sent twice.
        if (expect_continue && !c.continue_sent) {
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!write_all(c.fd, kContinue, sizeof kContinue - 1)) return After::kClose;
          c.continue_sent = true;
        }
        break;
      }
      req.body = c.in.substr(head_end + 4, content_length);
      c.in.erase(0, total);
      c.continue_sent = false;
      // During shutdown the reply announces the close, and the connection does not go back to
      // waiting.
      if (stopping.load()) keep_alive = false;

      HttpResponse resp;
      try {
        resp = handler(req);
      } catch (const std::exception& e) {
        // The client gets a fixed text, not that of the exception, and the connection stays
        // usable.
        resp = plain_error(500, "internal error");
      }
      if (!send_response(c.fd, resp, req.method == "HEAD", keep_alive)) return After::kClose;
      // Ending the sending side lets the peer see the end of the reply. Later pipelined requests
      // still in the buffer are dropped.
      if (!keep_alive) {
        ::shutdown(c.fd, SHUT_WR);
        return After::kClose;
      }
    }
    return eof ? After::kClose : After::kRearm;
  }

  bool send_response(int fd, const HttpResponse& resp, bool head, bool keep_alive) {
    std::string out = serialize(resp, head, keep_alive);
    return write_all(fd, out.data(), out.size());
  }

  void close_conn(Connection* c) {
    {
      std::lock_guard lk(mu);
      // Must precede close(): the kernel may give the same descriptor number to a new connection
      // at once, and a later erase would remove that one's entry.
      conns.erase(c->fd);
    }
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    delete c;
  }

  void worker() {
    for (;;) {
      Connection* c;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !ready.empty() || stopping.load(); });
        // Even when stopping, a worker leaves only once the queue is empty, so connections already
        // queued are still served.
        if (ready.empty()) return;
        c = ready.front();
        ready.pop_front();
        // Raised under the same lock as the pop, so run() cannot see an empty queue and no busy
        // worker while a connection is in hand.
        ++busy;
      }
      After after = serve(*c);
      if (after == After::kClose) {
        close_conn(c);
      } else {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
        ev.data.ptr = c;
        // Rearming reports data that arrived after the last recv() too. Once it succeeds another
        // worker may own c, even delete it, so c must not be touched afterwards.
        if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) != 0) close_conn(c);
      }
      {
        std::lock_guard lk(mu);
        --busy;
      }
      // Wakes all, because run() waits on the same condition variable as the workers and a single
      // wakeup could go to a worker instead.
      cv.notify_all();
    }
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or a transient failure (EMFILE...): retry on the next event
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Connection;
      c->fd = fd;
      {
        std::lock_guard lk(mu);
        conns[fd] = c;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
      ev.data.ptr = c;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) close_conn(c);
    }
  }
};

HttpServer::HttpServer(Handler handler, int workers) : impl_(new Impl) {
  impl_->handler = std::move(handler);
  // Zero or a negative count becomes one worker; with none, nothing would take connections off the
  // queue.
  impl_->nworkers = std::max(1, workers);
}

HttpServer::~HttpServer() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->epoll_fd >= 0) ::close(impl_->epoll_fd);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
  delete impl_;
}

int HttpServer::listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw std::runtime_error("cannot resolve bind address " + host + ": " + gai_strerror(rc));
  int fd = -1;
  std::string last_error;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 512) == 0) break;
    // Saved before close(), which may overwrite errno.
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) throw std::runtime_error("cannot listen on " + host + ":" + service + ": " + last_error);
  // Asks the socket for its port, since with port 0 the system has chosen one.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  impl_->listen_fd = fd;
  impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->epoll_fd < 0 || impl_->stop_fd < 0) throw std::runtime_error("epoll setup failed");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The addresses of the two fields serve as tags: run() compares them with the event's pointer,
  // and anything else is a Connection.
  ev.data.ptr = &impl_->listen_fd;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  ev.data.ptr = &impl_->stop_fd;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->stop_fd, &ev);
  return bound;
}

void HttpServer::run() {
  Impl& im = *impl_;
  std::vector<std::thread> workers;
  for (int i = 0; i < im.nworkers; ++i) workers.emplace_back([&] { im.worker(); });
  epoll_event events[128];
  while (!im.stopping.load()) {
    int n = ::epoll_wait(im.epoll_fd, events, 128, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* p = events[i].data.ptr;
      if (p == &im.listen_fd) {
        im.accept_all();
      } else if (p == &im.stop_fd) {
        // The rest of this batch is still handled before the loop ends, so connections reported
        // along with the stop get queued.
        im.stopping.store(true);
      } else {
        {
          std::lock_guard lk(im.mu);
          im.ready.push_back(static_cast<Connection*>(p));
        }
        im.cv.notify_one();
      }
    }
  }
  // Stop accepting; let workers finish what they hold, then close idle ones.
  ::close(im.listen_fd);
  // Keeps the destructor from closing the same descriptor number again.
  im.listen_fd = -1;
  {
    std::unique_lock lk(im.mu);
    im.cv.wait(lk, [&] { return im.busy == 0 && im.ready.empty(); });
  }
  im.cv.notify_all();
  for (auto& t : workers) t.join();
  std::vector<Connection*> left;
  {
    std::lock_guard lk(im.mu);
    // With the workers joined, what remains in conns are the connections that were waiting in
    // epoll, and nothing else uses them.
    for (auto& [fd, c] : im.conns) left.push_back(c);
    im.conns.clear();
  }
  for (Connection* c : left) {
    ::close(c->fd);
    delete c;
  }
}

void HttpServer::stop() {
  if (impl_->stop_fd >= 0) {
    // An eventfd takes exactly eight bytes. The counter is never read back, so a stop() between
    // listen() and run() still ends run(); before listen() it does nothing.
    uint64_t one = 1;
    ssize_t ignored = ::write(impl_->stop_fd, &one, sizeof one);
    (void)ignored;
  }
}

}  // namespace graphdb::server
