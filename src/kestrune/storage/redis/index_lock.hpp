// IndexLock: the scoped repository lock ("index:" + repository name).
//
// Entry acquires through acquire_lock_with_token, so every holder gets a
// fencing token higher than any earlier holder's; one heartbeat task renews
// the lock while it is held; assert_held tells the guarded work whether the
// lock is still its own; leaving stops the heartbeat, then releases.
//
// States: Idle (no owner, not lost), Held (owner and token set, heartbeat
// running), Lost (no owner, lost flag set; never cleared). All fields are
// written between awaits on the one event loop.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "kestrune/core/aio/task.hpp"
#include "kestrune/core/api.hpp"

namespace kestrune::redis {

namespace nb = nanobind;

class KESTRUNE_API IndexLock {
 public:
  // Reads settings (lock_wait_timeout when wait_timeout is falsy,
  // lock_enforcement, lock_verify_interval_seconds); sends nothing.
  IndexLock(nb::object redis_cache, nb::object repo_name, nb::object wait, nb::object wait_timeout);

  using Self = nb::object;
  static aio::Task<nb::object> enter(Self self);
  static aio::Task<nb::object> exit(Self self, nb::object exc_type);
  static aio::Task<nb::object> wait_for_lock(Self self);
  static aio::Task<void> heartbeat_loop(Self self);
  static aio::Task<void> assert_held(Self self, bool force);
  // A token past `floor` for a held lock whose token is not: the stores
  // carry a token the counter has not passed (Redis lost its data), and
  // every write under the old token would be refused as stale. Only while
  // the lock is still this owner's is a new token minted, from the counter
  // raised to `floor` first; else the token stays as it is, for the stores
  // to refuse. Returns the lock's token afterwards.
  static aio::Task<nb::object> raise_token_past(Self self, nb::object floor);

  nb::object redis;
  nb::object repo_name;
  std::string lock_name;
  bool wait = false;
  nb::object wait_timeout;
  nb::object owner_id;       // None or text
  nb::object fencing_token;  // None or int
  nb::object heartbeat_task;
  bool lock_lost = false;
  double last_verified_monotonic = 0.0;
  std::string enforcement;
  int64_t verify_interval_seconds = 10;

 private:
  // Raises LockLostError under "strict"; logs the best-effort warning else.
  void report(const std::string& message) const;
  void mark_lost();
};

}  // namespace kestrune::redis
