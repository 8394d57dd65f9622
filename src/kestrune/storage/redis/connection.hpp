// One connection to the server, driven by the event loop it belongs to.
//
// Non-blocking socket registered with the loop's add_reader/add_writer;
// commands are pipelined: each submit() appends the encoded command and a
// future, replies resolve the futures in order. Commands submitted during one
// loop iteration leave in one write. Everything here runs on the loop's
// thread with the GIL held.
//
// Invariants:
//   - pending_ holds one entry per command written or queued, in wire order;
//     handshake entries (AUTH, SELECT) carry no future and come first.
//   - Once broken, the socket is closed and unregistered, every pending
//     future has failed, and the connection is never used again.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/core/api.hpp"
#include "kestrune/storage/redis/resp.hpp"
#include "kestrune/storage/redis/socket.hpp"
#include "kestrune/storage/redis/url.hpp"

namespace kestrune::redis {

namespace nb = nanobind;

class KESTRUNE_API Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const RedisUrl& url, std::vector<Address> addresses, nb::object loop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins connecting; the handshake is queued ahead of any command.
  void start();

  // Queues one encoded command; returns the future of its reply (converted
  // to Python: text, int, None, list; an error reply fails the future).
  nb::object submit(std::string_view wire);

  bool broken() const { return state_ == State::kBroken; }
  // Why the connection broke; empty while it works.
  const std::string& failure() const { return failure_; }
  size_t load() const { return pending_.size(); }
  const nb::object& loop() const { return loop_; }

  // Fails what is pending with a connection error and closes the socket.
  void close(const std::string& reason);

 private:
  enum class State { kConnecting, kReady, kBroken };
  struct Pending {
    nb::object future;  // none for handshake commands
  };
  using Clock = std::chrono::steady_clock;

  void try_next_address();
  void on_connected();
  void on_readable();
  void on_writable();
  void on_watchdog(uint64_t generation);
  void schedule_flush();
  void flush();
  void deliver(Reply& reply);
  void arm_watchdog(double delay);
  void set_reading(bool on);
  void set_writing(bool on);
  // Breaks the connection: fails every pending future with `type(message)`.
  void fail(nb::handle type, const std::string& message);
  void close_socket();

  RedisUrl url_;
  std::vector<Address> addresses_;
  size_t next_address_ = 0;
  int last_errno_ = 0;
  nb::object loop_;
  State state_ = State::kConnecting;
  int fd_ = -1;
  bool reading_ = false;
  bool writing_ = false;
  bool flush_scheduled_ = false;
  bool watchdog_armed_ = false;
  uint64_t watchdog_generation_ = 0;  // only the latest armed callback counts
  std::chrono::steady_clock::time_point watchdog_due_;
  std::string failure_;
  std::string wbuf_;
  size_t wpos_ = 0;
  ReplyParser parser_;
  std::deque<Pending> pending_;
  Clock::time_point progress_;  // last reply, or when waiting began
  // Loop callbacks; each holds a weak reference back to this connection.
  nb::object read_cb_, write_cb_, flush_cb_, watchdog_cb_;
};

// Converts a reply as a client with decode_responses does: bulk and status
// texts decoded from UTF-8, integers, None for nil, lists. Error replies are
// returned as RedisResponseError instances (nested in arrays) or, at the top
// level, reported through `error`.
KESTRUNE_API nb::object reply_to_python(const Reply& reply);

}  // namespace kestrune::redis
