// Failures of the Redis client, as C++ exceptions.
//
// The binding maps each to a Python exception class of the module. Messages
// never carry the password of the connection URL.
#pragma once

#include <stdexcept>
#include <string>

#include "kestrune/core/api.hpp"

namespace kestrune::redis {

class KESTRUNE_API RedisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No usable connection: refused, reset, closed by the server, unreadable
// reply (protocol error), or the handshake (AUTH, SELECT) was refused.
class KESTRUNE_API ConnectionError : public RedisError {
 public:
  using RedisError::RedisError;
};

// The server did not answer within the configured time.
class KESTRUNE_API TimeoutError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

// The server answered a command with an error reply ("-ERR ...").
class KESTRUNE_API ResponseError : public RedisError {
 public:
  using RedisError::RedisError;
};

}  // namespace kestrune::redis
