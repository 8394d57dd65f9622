// Connection URLs: redis://[user[:password]@]host[:port][/db][?options] and
// unix://[user[:password]@]/path/to/socket[?db=N&options].
//
// Options (query parameters): db, socket_timeout and socket_connect_timeout
// (seconds), max_connections. rediss:// (TLS) is refused: this client has no
// TLS. Errors are std::invalid_argument whose text shows the URL with its
// password masked.
#pragma once

#include <string>
#include <string_view>

#include "kestrune/core/api.hpp"

namespace kestrune::redis {

struct KESTRUNE_API RedisUrl {
  bool unix_socket = false;
  std::string host = "localhost";  // TCP
  int port = 6379;                 // TCP
  std::string path;                // unix socket
  std::string username;
  std::string password;
  int db = 0;
  double connect_timeout = 10.0;  // seconds
  // Longest wait for a reply before the connection is given up; <= 0: none.
  double socket_timeout = 30.0;
  int max_connections = 4;

  // The URL with the password replaced by "***", for messages and reprs.
  std::string display() const;
  // host:port or the socket path, for messages.
  std::string address() const;
};

KESTRUNE_API RedisUrl parse_url(std::string_view url);

}  // namespace kestrune::redis
