// The asynchronous Redis client: a small pool of pipelined connections per
// event loop, opened lazily and replaced when they break.
//
// A client is not bound to one loop: each command goes to a connection of the
// loop that runs it (connections of closed loops are dropped). Commands are
// coroutines; their replies arrive as Python values (texts decoded from UTF-8).
#pragma once

#include <nanobind/nanobind.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"
#include "kestrune/storage/redis/connection.hpp"
#include "kestrune/storage/redis/url.hpp"

namespace kestrune::redis {

namespace nb = nanobind;

class KESTRUNE_API Client {
 public:
  // Parses the URL (std::invalid_argument, shown as ValueError, on a bad one).
  explicit Client(std::string_view url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and awaits its reply. Connection failures raise
  // RedisConnectionError, error replies RedisResponseError.
  aio::Task<nb::object> command(std::vector<std::string> args);

  // Closes every connection; pending commands fail. The client stays usable:
  // the next command connects again.
  void close();

  const RedisUrl& url() const { return url_; }
  std::string repr() const;

 private:
  // A connection of `loop` to queue on, opening one when every connection is
  // busy and the pool has room.
  std::shared_ptr<Connection> pick(nb::handle loop);
  void prune();

  RedisUrl url_;
  std::vector<Address> addresses_;
  bool resolved_ = false;
  std::vector<std::shared_ptr<Connection>> connections_;
};

// Converts one command argument as the Python client does: str (UTF-8),
// bytes, int and float; anything else raises TypeError.
KESTRUNE_API std::string encode_arg(nb::handle value);

// asyncio.get_running_loop(); RuntimeError outside a running loop.
KESTRUNE_API nb::object running_loop();

// An async iterator over SCAN with MATCH (and COUNT), yielding keys page by
// page until the server's cursor returns to 0.
class KESTRUNE_API ScanIterator {
 public:
  ScanIterator(nb::object client, nb::object match, nb::object count)
      : client_(std::move(client)), match_(std::move(match)), count_(std::move(count)) {}

  // The next key; raises StopAsyncIteration at the end.
  static aio::Task<nb::object> next(nb::object self);

 private:
  nb::object client_;
  nb::object match_;
  nb::object count_;
  std::string cursor_ = "0";
  bool done_ = false;
  std::deque<nb::object> keys_;
};

}  // namespace kestrune::redis
