/*
 * Takes a named Redis lock, renews it from a background task while the guarded body runs, and
 * gives it up at the end. enter stores the grant in owner_id and fencing_token, and the other
 * coroutines work from those fields: an owner of None tells them that there is nothing left to
 * renew, check or release. heartbeat_loop and assert_held can each find the lock gone, and both
 * record it through mark_lost. The enforcement policy and verify interval are fixed at
 * construction, while the heartbeat and poll intervals are read again on each round.
 */
#include "kestrune/storage/redis/index_lock.hpp"

#include <nanobind/stl/string.h>

#include "kestrune/core/aio/nb_task.hpp"
#include "kestrune/core/py/errors.hpp"
#include "kestrune/core/py/settings.hpp"
#include "kestrune/storage/redis/cache.hpp"
#include "kestrune/storage/redis/client.hpp"
#include "kestrune/storage/redis/keys.hpp"
#include "kestrune/storage/redis/module.hpp"
#include "kestrune/storage/redis/pyerrors.hpp"
#include "kestrune/storage/redis/scripts.hpp"

namespace kestrune::redis {
namespace {

std::string text_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// The four primitives the guard uses, called on its store. The store is
// reached through its own methods, so that a subclass's overrides (or any
// object offering these coroutine methods) are what runs; the exact native
// class takes the direct path, which skips a Python call per primitive.
bool native_store(nb::handle store) {
  return reinterpret_cast<PyObject*>(Py_TYPE(store.ptr())) == nb::type<RedisCache>().ptr();
}

nb::str py_text(const std::string& s) { return nb::str(s.data(), s.size()); }

// The None arguments make the native store choose a new owner id and the lock_ttl setting; the
// Python call leaves both out, so the store's own defaults apply. The result is None when the lock
// is taken.
aio::Task<nb::object> acquire(nb::object store, std::string name) {
  if (native_store(store))
    co_return co_await RedisCache::acquire_lock_with_token(store, name, nb::none(), nb::none());
  nb::object pending = store.attr("acquire_lock_with_token")(py_text(name));
  co_return co_await aio::awaitable(pending);
}

aio::Task<bool> extend(nb::object store, std::string name, std::string owner) {
  if (native_store(store)) co_return co_await RedisCache::extend_lock(store, name, owner, nb::none());
  nb::object pending = store.attr("extend_lock")(py_text(name), py_text(owner));
  nb::object renewed = co_await aio::awaitable(pending);
  // Goes by Python truthiness, so a store may return something other than a bool.
  co_return nb::bool_(renewed);
}

aio::Task<void> release(nb::object store, std::string name, std::string owner) {
  if (native_store(store)) {
    co_await RedisCache::release_lock(store, name, owner);
    co_return;
  }
  nb::object pending = store.attr("release_lock")(py_text(name), py_text(owner));
  co_await aio::awaitable(pending);
}

aio::Task<bool> owns(nb::object store, std::string name, nb::object owner) {
  if (native_store(store)) co_return co_await RedisCache::is_lock_owner(store, name, owner);
  nb::object pending = store.attr("is_lock_owner")(py_text(name), owner);
  nb::object owned = co_await aio::awaitable(pending);
  co_return nb::bool_(owned);
}

// The owner and token of a grant: a pair (or any sequence of at least two).
void take_grant(IndexLock& lock, const nb::object& grant) {
  // Leaves the owner as None, which enter reports as a lock that is taken.
  if (grant.is_none()) return;
  lock.owner_id = grant[0];
  lock.fencing_token = grant[1];
}

}  // namespace

// The lock name is built from the member repo_name, since the parameter has been moved from by
// then; this relies on repo_name being declared before lock_name. A repository "demo" gives
// "index:demo", which the native store keeps under "lock:index:demo".
IndexLock::IndexLock(nb::object redis_cache, nb::object repo, nb::object wait_flag,
                     nb::object timeout)
    : redis(std::move(redis_cache)),
      repo_name(std::move(repo)),
      lock_name(std::string(kIndexLockPrefix) + text_of(repo_name)),
      wait(nb::bool_(wait_flag)),
      owner_id(nb::none()),
      fencing_token(nb::none()),
      heartbeat_task(nb::none()) {
  // A timeout of 0 is falsy and so selects the setting as well; it does not mean a single attempt.
  wait_timeout = (!timeout.is_none() && nb::bool_(timeout)) ? timeout : py::setting("lock_wait_timeout");

  nb::object missing = nb::steal(PyUnicode_FromString("strict"));
  nb::object policy = py::setting_or("lock_enforcement", missing);
  // Case and outer spaces do not matter: " Best_Effort " is read as "best_effort".
  enforcement = nb::cast<std::string>(nb::str(policy).attr("strip")().attr("lower")());
  if (enforcement != "strict" && enforcement != "best_effort") {
    logger().warning("Unknown lock enforcement policy '%s'; defaulting to strict", enforcement);
    enforcement = "strict";
  }

  nb::object ten = nb::int_(10);
  nb::object interval = py::setting_or("lock_verify_interval_seconds", ten);
  int64_t seconds = nb::cast<int64_t>(nb::int_(interval));
  // At least one second: a setting of 0 or -5 becomes 1, while 2.9 is cut to 2.
  verify_interval_seconds = seconds > 1 ? seconds : 1;
}

void IndexLock::report(const std::string& message) const {
  if (enforcement == "strict") py::raise(error_types().lock_lost_error, message);
  logger().warning("%s; continuing due to best_effort enforcement", message);
}

// Without an owner, exit sends no release, and heartbeat_loop ends when it next wakes.
void IndexLock::mark_lost() {
  lock_lost = true;
  owner_id = nb::none();
  fencing_token = nb::none();
}

aio::Task<nb::object> IndexLock::enter(Self self) {
  IndexLock& lock = nb::cast<IndexLock&>(self);
  // Whatever an earlier use left behind (a release that failed) must not
  // pass for a grant of this entry.
  lock.owner_id = nb::none();
  lock.fencing_token = nb::none();
  nb::object grant;
  if (lock.wait) {
    grant = co_await wait_for_lock(self);
  } else {
    grant = co_await acquire(lock.redis, lock.lock_name);
  }
  take_grant(lock, grant);
  // An empty owner is refused like None, because exit could not release under it.
  if (lock.owner_id.is_none() || !nb::bool_(lock.owner_id)) {
    py::raise(error_types().indexing_lock_error,
              "Repository '" + text_of(lock.repo_name) +
                  "' is already being indexed. Use --wait to wait for lock, or 'kestrune locks "
                  "clear' to force.");
  }
  // The guard keeps the task because the asyncio loop holds only a weak reference to it. It starts
  // after the grant check, so a refused entry leaves no heartbeat behind.
  lock.heartbeat_task = running_loop().attr("create_task")(nb::cast(heartbeat_loop(self)));
  // The grant counts as the first check, so an unforced assert_held asks Redis nothing until the
  // verify interval has passed.
  lock.last_verified_monotonic = monotonic_now();
  co_return self;
}

// Tries, then sleeps, until the window has passed; None means it ran out. With a window of 5 and a
// poll interval of 2, attempts start at about 0, 2 and 4 seconds, and the wait ends near 6, so it
// can overrun by a poll interval.
aio::Task<nb::object> IndexLock::wait_for_lock(Self self) {
  IndexLock& lock = nb::cast<IndexLock&>(self);
  double window = nb::cast<double>(lock.wait_timeout);
  double start = wall_now();
  while (wall_now() - start < window) {
    nb::object grant = co_await acquire(lock.redis, lock.lock_name);
    if (!grant.is_none()) co_return grant;
    co_await aio::sleep(nb::cast<double>(py::setting("lock_wait_poll_interval")));
  }
  co_return nb::none();
}

aio::Task<void> IndexLock::heartbeat_loop(Self self) {
  // The task keeps its guard alive while it runs, and only then: the
  // reference dies with this local when the loop ends, so the finished task
  // that the guard keeps does not keep the guard.
  nb::object keep = std::move(self);
  IndexLock& lock = nb::cast<IndexLock&>(keep);
  for (;;) {
    // Sleeping comes first because the grant has just set the lifetime. The interval has to stay
    // below lock_ttl, or the key expires between renewals.
    co_await aio::sleep(nb::cast<double>(py::setting("lock_heartbeat_interval")));
    if (lock.owner_id.is_none()) co_return;
    // Copied before the await, since owner_id may be cleared while the renewal is under way and
    // the log line below needs it.
    std::string owner = nb::cast<std::string>(lock.owner_id);
    bool renewed = false;
    std::exception_ptr failure;
    try {
      renewed = co_await extend(lock.redis, lock.lock_name, owner);
    } catch (...) {
      failure = std::current_exception();
      // Errors that are not ordinary, such as the cancellation sent by exit, must end the task and
      // not count as a lost lock.
      if (!py::is_ordinary_error(failure)) throw;
    }
    if (failure) {
      logger().error("Lock '%s' heartbeat failed (Redis error): %s", lock.lock_name, py::error_value(failure));
    }
    // An error leaves renewed false, so one failed renewal gives the lock up just as a refusal
    // does. Nothing is raised here; the guarded work learns of it at its next assert_held.
    if (renewed) continue;
    logger().error("Lock '%s' lost \u2014 extend failed for owner %s", lock.lock_name, owner);
    lock.mark_lost();
    co_return;
  }
}

aio::Task<void> IndexLock::assert_held(Self self, bool force) {
  IndexLock& lock = nb::cast<IndexLock&>(self);
  if (lock.owner_id.is_none()) {
    lock.report("Lock '" + lock.lock_name + (lock.lock_lost ? "' was lost" : "' is not held"));
    co_return;
  }
  double now = monotonic_now();
  // With an interval of 10 and a last check at 100, a call at 109 returns at once and one at 110
  // asks Redis.
  if (!force && now - lock.last_verified_monotonic < static_cast<double>(lock.verify_interval_seconds)) {
    co_return;
  }
  // Kept here because mark_lost clears the field before the message is built.
  nb::object owner = lock.owner_id;
  bool owned = false;
  std::exception_ptr failure;
  try {
    owned = co_await owns(lock.redis, lock.lock_name, owner);
  } catch (...) {
    failure = std::current_exception();
    if (!py::is_ordinary_error(failure)) throw;
  }
  if (failure) {
    logger().error("Lock '%s' ownership check failed (Redis error): %s", lock.lock_name,
                   py::error_value(failure));
  }
  // Uses the time from before the request, so a slow reply does not lengthen the period that goes
  // unchecked.
  lock.last_verified_monotonic = now;
  if (owned) co_return;
  // A failed check also ends here, as ownership could not be shown. The state changes before
  // report, which leaves by exception under "strict".
  lock.mark_lost();
  lock.report("Lock '" + lock.lock_name + "' is no longer owned by this process (owner token " +
              text_of(owner) + ")");
}

aio::Task<nb::object> IndexLock::exit(Self self, nb::object exc_type) {
  IndexLock& lock = nb::cast<IndexLock&>(self);
  std::exception_ptr cancelled;
  if (!lock.heartbeat_task.is_none()) {
    nb::object task = lock.heartbeat_task;
    // The heartbeat is stopped and awaited before the release; otherwise it could try to renew a
    // deleted key and report a loss. If it has already ended by itself, the await returns normally
    // and cancelled stays empty.
    task.attr("cancel")();
    try {
      co_await aio::awaitable(task);
    } catch (nb::python_error& e) {
      if (!py::is_cancellation(e)) throw;
      cancelled = std::current_exception();
    }
  }
  // The heartbeat's own cancellation is expected; one aimed at the task
  // running this exit is not ours to swallow. It is raised again once the
  // lock has been released.
  bool reraise = false;
  if (cancelled) {
    static nb::handle current_task =
        nb::object(nb::module_::import_("asyncio").attr("current_task")).release();
    nb::object current = current_task();
    // cancelling() counts the cancel requests made to the running task itself, so it stays 0 when
    // only the heartbeat was cancelled.
    reraise = !current.is_none() && nb::cast<int64_t>(current.attr("cancelling")()) > 0;
  }
  // After a loss there is no owner, so no release is sent.
  if (!lock.owner_id.is_none() && nb::bool_(lock.owner_id)) {
    std::string owner = nb::cast<std::string>(lock.owner_id);
    co_await release(lock.redis, lock.lock_name, owner);
  }
  lock.owner_id = nb::none();
  lock.fencing_token = nb::none();
  if (reraise) {
    static nb::handle cancelled_error =
        nb::object(nb::module_::import_("asyncio").attr("CancelledError")).release();
    bool body_cancelled = !exc_type.is_none() &&
                          PyType_Check(exc_type.ptr()) &&
                          PyObject_IsSubclass(exc_type.ptr(), cancelled_error.ptr()) == 1;
    // A body that ended by that cancellation carries it on by itself.
    if (!body_cancelled) std::rethrow_exception(cancelled);
  }
  // None is falsy, so as an __aexit__ result it lets an exception of the body carry on.
  co_return nb::none();
}

aio::Task<nb::object> IndexLock::raise_token_past(Self self, nb::object floor) {
  IndexLock& lock = nb::cast<IndexLock&>(self);
  if (lock.owner_id.is_none() || lock.fencing_token.is_none())
    py::raise(error_types().lock_lost_error, "Lock '" + lock.lock_name + "' is not held");
  // A token of 8 against a floor of 7 is kept; a token of 7 is not past it and goes on to the
  // script.
  if (floor < lock.fencing_token) co_return lock.fencing_token;
  std::string lock_key = std::string(kLockPrefix) + lock.lock_name;
  std::string token_key = std::string(kTokenPrefix) + lock.lock_name;
  // The 2 is the number of keys; the owner and floor follow as arguments. The script checks the
  // owner on the server, so the lock cannot change hands between check and raise.
  nb::object call = lock.redis.attr("client").attr("eval")(RAISE_TOKEN_IF_OWNER_SCRIPT, 2, py_text(lock_key),
                                                           py_text(token_key), lock.owner_id, floor);
  nb::object token = co_await aio::awaitable(call);
  // Not this owner's any more: a newer holder took it, and the token stays
  // behind for the stores' fencing to refuse.
  if (!nb::bool_(token)) co_return lock.fencing_token;
  // Logged before the assignment, because the message names the old token.
  logger().warning(
      "Fencing token %s of lock '%s' is behind the token %s the stores hold (Redis lost its data?); "
      "the token counter was moved past it, new token %s",
      lock.fencing_token, lock.lock_name, floor, token);
  lock.fencing_token = token;
  co_return token;
}

}  // namespace kestrune::redis
