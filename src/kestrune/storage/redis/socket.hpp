// Opening a connection: socket, connect with a deadline, and the handshake
// (AUTH, SELECT). Blocking; runs on the I/O thread pool, never on the loop.
#pragma once

#include "kestrune/core/api.hpp"
#include "kestrune/storage/redis/url.hpp"

namespace kestrune::redis {

// Connects to the server `url` names and authenticates and selects its
// database, all within url.connect_timeout. Returns the socket, switched to
// non-blocking mode, owned by the caller. Throws ConnectionError or
// TimeoutError; messages name the address, never the password.
KESTRUNE_API int open_connection(const RedisUrl& url);

}  // namespace kestrune::redis
