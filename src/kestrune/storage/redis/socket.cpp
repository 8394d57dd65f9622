/*
 * Turns a parsed URL into socket addresses, opens non-blocking sockets and encodes the first
 * commands of a connection. A caller takes the addresses from resolve(), passes one to
 * start_connect(), waits for writability if in_progress is set and then asks connect_outcome().
 * handshake_commands() supplies the bytes to send once connected.
 */
#include "kestrune/storage/redis/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kestrune/storage/redis/errors.hpp"
#include "kestrune/storage/redis/resp.hpp"

namespace kestrune::redis {

bool needs_lookup(const RedisUrl& url) {
  if (url.unix_socket) return false;
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, url.host.c_str(), &a4) != 1 &&
         inet_pton(AF_INET6, url.host.c_str(), &a6) != 1;
}

std::vector<Address> resolve(const RedisUrl& url) {
  std::vector<Address> out;
  if (url.unix_socket) {
    Address a;
    auto* sa = reinterpret_cast<sockaddr_un*>(&a.addr);
    // sun_path must also hold the closing NUL, so with the 108 bytes it has on Linux, a path of
    // 107 is the longest accepted.
    if (url.path.size() >= sizeof sa->sun_path) {
      throw ConnectionError("Unix socket path too long: " + url.path);
    }
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, url.path.c_str(), url.path.size() + 1);
    a.family = AF_UNIX;
    a.len = sizeof(sockaddr_un);
    out.push_back(a);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (!needs_lookup(url)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url.port);
  int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw ConnectionError("Error connecting to " + url.address() + ". " + ::gai_strerror(rc) + ".");
  }
  // Frees the list even when push_back throws; the addresses are copied out and outlive it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Address a;
    a.family = ai->ai_family;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  if (out.empty()) throw ConnectionError("Error connecting to " + url.address() + ". No address.");
  return out;
}

// On -1 only err is meaningful; otherwise the caller owns the returned descriptor.
int start_connect(const Address& address, bool& in_progress, int& err) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (address.family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  in_progress = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
    if (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN) {
      in_progress = true;
    } else {
      // Saved before close(), which may overwrite errno.
      err = errno;
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

int connect_outcome(int fd) {
  int so_error = 0;
  socklen_t len = sizeof so_error;
  // Reading SO_ERROR also clears it, so the result can be fetched once, and 0 means success only
  // after the socket became writable.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
  return so_error;
}

std::string handshake_commands(const RedisUrl& url, int& count) {
  std::string out;
  count = 0;
  if (!url.password.empty() || !url.username.empty()) {
    if (url.username.empty()) {
      append_command(out, {"AUTH", url.password});
    } else {
      append_command(out, {"AUTH", url.username, url.password});
    }
    ++count;
  }
  // SELECT follows AUTH because a server that demands a login refuses it before then. New
  // connections start in database 0, so that one needs no command.
  if (url.db != 0) {
    append_command(out, {"SELECT", std::to_string(url.db)});
    ++count;
  }
  return out;
}

}  // namespace kestrune::redis
