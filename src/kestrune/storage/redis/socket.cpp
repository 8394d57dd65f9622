#include "kestrune/storage/redis/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/storage/redis/errors.hpp"
#include "kestrune/storage/redis/resp.hpp"

namespace kestrune::redis {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; false on deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string describe(const RedisUrl& url) { return url.address(); }

[[noreturn]] void fail_connect(const RedisUrl& url, int err) {
  throw ConnectionError("Error " + std::to_string(err) + " connecting to " + describe(url) + ". " +
                        std::strerror(err) + ".");
}

[[noreturn]] void fail_timeout(const RedisUrl& url, const char* stage) {
  throw TimeoutError(std::string("Timeout ") + stage + " " + describe(url) + ".");
}

// Non-blocking connect to one address, waiting until the deadline.
int connect_one(const RedisUrl& url, int family, const sockaddr* addr, socklen_t len,
                Clock::time_point deadline, int& err) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      err = errno;
      return -1;
    }
    if (!wait_for(fd.get(), POLLOUT, deadline)) fail_timeout(url, "connecting to");
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) {
      err = so_error;
      return -1;
    }
  }
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  return fd.release();
}

int connect_socket(const RedisUrl& url, Clock::time_point deadline) {
  int err = ECONNREFUSED;
  if (url.unix_socket) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (url.path.size() >= sizeof sa.sun_path) {
      throw ConnectionError("Unix socket path too long: " + url.path);
    }
    std::memcpy(sa.sun_path, url.path.c_str(), url.path.size() + 1);
    int fd = connect_one(url, AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, err);
    if (fd < 0) fail_connect(url, err);
    return fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url.port);
  int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw ConnectionError("Error connecting to " + describe(url) + ". " + ::gai_strerror(rc) + ".");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = connect_one(url, ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline, err);
    if (fd >= 0) return fd;
  }
  fail_connect(url, err);
}

void send_all(const RedisUrl& url, int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) fail_timeout(url, "writing to");
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      fail_connect(url, errno);
    }
  }
}

Reply read_reply(const RedisUrl& url, int fd, ReplyParser& parser, Clock::time_point deadline) {
  Reply reply;
  char buf[4096];
  while (!parser.next(reply)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      parser.feed(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      throw ConnectionError("Connection closed by server " + describe(url) + " during the handshake.");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) fail_timeout(url, "reading from");
    } else if (errno != EINTR) {
      fail_connect(url, errno);
    }
  }
  return reply;
}

}  // namespace

int open_connection(const RedisUrl& url) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(url.connect_timeout));
  Fd fd(connect_socket(url, deadline));

  std::string out;
  int expected = 0;
  if (!url.password.empty() || !url.username.empty()) {
    if (url.username.empty()) {
      append_command(out, {"AUTH", url.password});
    } else {
      append_command(out, {"AUTH", url.username, url.password});
    }
    ++expected;
  }
  if (url.db != 0) {
    append_command(out, {"SELECT", std::to_string(url.db)});
    ++expected;
  }
  if (expected == 0) return fd.release();

  send_all(url, fd.get(), out, deadline);
  ReplyParser parser;
  // Read every reply before judging, so that an AUTH failure is the one
  // reported even when SELECT then fails for want of authentication.
  std::vector<Reply> replies;
  for (int i = 0; i < expected; ++i) replies.push_back(read_reply(url, fd.get(), parser, deadline));
  for (const auto& reply : replies) {
    if (reply.is_error()) {
      throw ConnectionError("Redis handshake with " + describe(url) + " failed: " + reply.str);
    }
  }
  return fd.release();
}

}  // namespace kestrune::redis
