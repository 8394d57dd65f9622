// Sockets for the client: address lookup, non-blocking connect and the
// handshake commands. No Python here; the connection drives these from the
// event loop.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "kestrune/core/api.hpp"
#include "kestrune/storage/redis/url.hpp"

namespace kestrune::redis {

struct Address {
  int family = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Whether resolve() may block (a host name that needs a DNS lookup).
KESTRUNE_API bool needs_lookup(const RedisUrl& url);

// The addresses to try, in order. Throws ConnectionError when the name does
// not resolve. Blocks for a DNS lookup; see needs_lookup.
KESTRUNE_API std::vector<Address> resolve(const RedisUrl& url);

// Starts a non-blocking connect. Returns the socket with `in_progress` telling
// whether the loop must wait for writability, or -1 with `err` set.
KESTRUNE_API int start_connect(const Address& address, bool& in_progress, int& err);

// The outcome of a connect that was in progress: 0 or an errno value.
KESTRUNE_API int connect_outcome(int fd);

// AUTH and SELECT as the URL asks for them, encoded; `count` commands.
KESTRUNE_API std::string handshake_commands(const RedisUrl& url, int& count);

}  // namespace kestrune::redis
