"""IndexLock: entry, waiting, heartbeat, ownership checks, exit and faults."""

from __future__ import annotations

import asyncio
import logging
import re
import time
import types

import pytest

import kestrune.storage.redis as kr
from servers import start_redis
from waiting import DEADLINE, until

CONFLICT = (
    "Repository '{}' is already being indexed. Use --wait to wait for lock, "
    "or 'kestrune locks clear' to force."
)


@pytest.fixture
def fast(settings):
    settings.lock_ttl = 30
    settings.lock_heartbeat_interval = 60.0
    settings.lock_wait_poll_interval = 0.05
    settings.lock_wait_timeout = 5
    settings.lock_enforcement = "strict"
    settings.lock_verify_interval_seconds = 10
    return settings


class FakeTime:
    """Stands in for the module's `time`: a monotonic clock that moves only
    when told to, and the real wall clock."""

    def __init__(self):
        self.now = 1000.0

    def monotonic(self):
        return self.now

    def time(self):
        return time.time()


@pytest.mark.parametrize(
    "policy, expected, warned",
    [("strict", "strict", False), (" Best_Effort\n", "best_effort", False), (None, "strict", True),
     ("lenient", "strict", True), (Ellipsis, "strict", False)],
)
def test_enforcement_policy(cache, fast, policy, expected, warned, log_messages):
    if policy is Ellipsis:
        del fast.lock_enforcement
    else:
        fast.lock_enforcement = policy
    lock = kr.IndexLock(cache, "r")
    assert lock._enforcement == expected
    warnings = log_messages(logging.WARNING)
    assert bool(warnings) == warned
    if warned:
        shown = str(policy).strip().lower()
        assert warnings == [f"Unknown lock enforcement policy '{shown}'; defaulting to strict"]


@pytest.mark.parametrize("value, expected", [(Ellipsis, 10), (0, 1), (-4, 1), (2.9, 2), ("7", 7)])
def test_verify_interval(cache, fast, value, expected):
    if value is Ellipsis:
        del fast.lock_verify_interval_seconds
    else:
        fast.lock_verify_interval_seconds = value
    assert kr.IndexLock(cache, "r")._verify_interval_seconds == expected


def test_construction(cache, fast, observer):
    lock = kr.IndexLock(cache, "svc", wait=True, wait_timeout=0)
    assert (lock._lock_name, lock._wait_timeout, lock._wait) == ("index:svc", 5, True)
    assert kr.IndexLock(cache, "svc", wait_timeout=3)._wait_timeout == 3
    assert (lock.owner_id, lock.fencing_token, lock.lock_lost, lock._heartbeat_task) == (None, None, False, None)
    fast.lock_verify_interval_seconds = "soon"
    with pytest.raises(ValueError):
        kr.IndexLock(cache, "svc")
    fast.lock_verify_interval_seconds = 10
    del fast.lock_wait_timeout
    with pytest.raises(AttributeError):
        kr.IndexLock(cache, "svc")  # read even when not waiting
    assert issubclass(kr.LockLostError, kr.IndexingLockError)
    assert kr.IndexingLockError.__doc__ == "Raised when unable to acquire indexing lock."


async def test_entry_conflict_then_clean_use(cache, fast, observer):
    observer.set("lock:index:svc", "someone", ex=30)
    lock = kr.IndexLock(cache, "svc")
    with pytest.raises(kr.IndexingLockError) as refused:
        await lock.__aenter__()
    assert str(refused.value) == CONFLICT.format("svc")
    assert (lock.owner_id, lock.fencing_token, lock.lock_lost, lock._heartbeat_task) == (None, None, False, None)
    observer.delete("lock:index:svc")

    async with kr.IndexLock(cache, "svc") as held:
        assert held.fencing_token == 1
        assert observer.get("lock:index:svc") == held.owner_id
        assert isinstance(held._heartbeat_task, asyncio.Task)
        await held.assert_held(force=True)
    assert observer.exists("lock:index:svc") == 0
    assert held.owner_id is None and held.fencing_token is None and not held.lock_lost
    with pytest.raises(kr.LockLostError, match=re.escape("Lock 'index:svc' is not held")):
        await held.assert_held()


async def test_body_error_reaches_the_caller_after_release(cache, fast, observer):
    lock = kr.IndexLock(cache, "svc")
    with pytest.raises(ZeroDivisionError):
        async with lock:
            1 / 0
    assert observer.exists("lock:index:svc") == 0
    assert lock._heartbeat_task.done() and lock.owner_id is None


async def test_waiting_entry(cache, fast, observer, calls):
    first = kr.IndexLock(cache, "svc")
    await first.__aenter__()
    waiter = kr.IndexLock(cache, "svc", wait=True, wait_timeout=DEADLINE)
    evals = calls("eval")
    entering = asyncio.create_task(waiter.__aenter__())
    await until(lambda: calls("eval") >= evals + 2, "a second attempt of the waiter")
    assert not entering.done()
    await first.__aexit__(None, None, None)
    assert await asyncio.wait_for(entering, DEADLINE) is waiter
    assert waiter.fencing_token > 1
    await waiter.__aexit__(None, None, None)

    observer.set("lock:index:svc", "someone", ex=30)
    evals = calls("eval")
    with pytest.raises(kr.IndexingLockError, match="already being indexed"):
        await kr.IndexLock(cache, "svc", wait=True, wait_timeout=-1).__aenter__()
    assert calls("eval") == evals  # no attempt at all
    started = time.monotonic()
    with pytest.raises(kr.IndexingLockError, match="already being indexed"):
        entering = kr.IndexLock(cache, "svc", wait=True, wait_timeout=0.3).__aenter__()
        await asyncio.wait_for(entering, DEADLINE)
    assert time.monotonic() - started >= 0.3  # gave up once the wait timed out, not before


async def test_verification_throttle(cache, fast, observer, monkeypatch, calls):
    clock = FakeTime()
    monkeypatch.setattr(kr, "time", clock)
    fast.lock_verify_interval_seconds = 5
    async with kr.IndexLock(cache, "svc") as lock:
        gets = calls("get")
        await lock.assert_held()
        assert calls("get") == gets
        await lock.assert_held(True)
        assert calls("get") == gets + 1
        clock.now += 4.999
        await lock.assert_held()
        assert calls("get") == gets + 1
        clock.now += 0.001  # exactly the interval since the forced check
        await lock.assert_held()
        assert calls("get") == gets + 2
        assert lock._last_verified_monotonic == clock.now


@pytest.mark.parametrize("how", ["deleted", "stolen"])
async def test_loss_found_by_assert_held_under_strict(cache, fast, observer, how, calls, log_messages):
    fast.lock_heartbeat_interval = 0.2
    lock = kr.IndexLock(cache, "svc")
    await lock.__aenter__()
    owner = lock.owner_id
    observer.delete("lock:index:svc")
    if how == "stolen":
        observer.set("lock:index:svc", "thief", ex=30)
    with pytest.raises(kr.LockLostError) as lost:
        await lock.assert_held(force=True)
    assert str(lost.value) == f"Lock 'index:svc' is no longer owned by this process (owner token {owner})"
    assert (lock.owner_id, lock.fencing_token, lock.lock_lost) == (None, None, True)
    with pytest.raises(kr.LockLostError, match=re.escape("Lock 'index:svc' was lost")):
        await lock.assert_held(force=True)
    await until(lock._heartbeat_task.done, "the heartbeat to end")
    assert log_messages(logging.ERROR) == []  # the heartbeat ended without logging
    evals = calls("eval")
    await lock.__aexit__(None, None, None)
    assert calls("eval") == evals  # no release of a lost lock
    assert lock.lock_lost
    if how == "stolen":
        assert observer.get("lock:index:svc") == "thief"


async def test_loss_under_best_effort_only_warns(cache, fast, observer, log_messages):
    fast.lock_enforcement = "best_effort"
    async with kr.IndexLock(cache, "svc") as lock:
        owner = lock.owner_id
        observer.set("lock:index:svc", "thief", ex=30)
        await lock.assert_held(force=True)
        await lock.assert_held()
        assert lock.lock_lost and lock.owner_id is None
    assert log_messages(logging.WARNING) == [
        f"Lock 'index:svc' is no longer owned by this process (owner token {owner}); "
        "continuing due to best_effort enforcement",
        "Lock 'index:svc' was lost; continuing due to best_effort enforcement",
    ]
    assert observer.get("lock:index:svc") == "thief"


async def test_heartbeat_renews_then_reports_a_failed_renewal(cache, fast, observer, log_messages):
    fast.lock_heartbeat_interval = 0.15
    async with kr.IndexLock(cache, "svc") as lock:
        owner = lock.owner_id
        observer.expire("lock:index:svc", 10)
        await until(lambda: observer.ttl("lock:index:svc") > 10, "a renewal to lock_ttl")
        observer.delete("lock:index:svc")
        await until(lambda: lock.lock_lost, "the failed renewal")
        assert lock.owner_id is None and lock.fencing_token is None
        assert lock._heartbeat_task.done()
    assert log_messages(logging.ERROR) == [f"Lock 'index:svc' lost \u2014 extend failed for owner {owner}"]


async def test_heartbeat_renewal_error(cache, fast, observer, log_messages):
    fast.lock_heartbeat_interval = 0.1
    async with kr.IndexLock(cache, "svc") as lock:
        owner = lock.owner_id
        fast.lock_ttl = "not-a-number"  # the renewal script fails on the server
        await until(lambda: lock.lock_lost, "the failed renewal")
    errors = log_messages(logging.ERROR)
    assert len(errors) == 2
    assert errors[0].startswith("Lock 'index:svc' heartbeat failed (Redis error): ")
    assert errors[1] == f"Lock 'index:svc' lost \u2014 extend failed for owner {owner}"


async def test_heartbeat_error_propagates_and_reentry_does_not_reuse_the_old_grant(cache, fast, observer):
    del fast.lock_heartbeat_interval  # the heartbeat task fails at once
    lock = kr.IndexLock(cache, "svc")
    await lock.__aenter__()
    stale_owner = lock.owner_id
    await asyncio.sleep(0)
    with pytest.raises(AttributeError):
        await lock.__aexit__(None, None, None)
    assert lock.owner_id == stale_owner  # not released: it runs out with its lifetime
    assert observer.get("lock:index:svc") == stale_owner
    fast.lock_heartbeat_interval = 60.0
    with pytest.raises(kr.IndexingLockError, match="already being indexed"):
        await lock.__aenter__()  # the key is still held: no grant, whatever was left over
    assert lock.owner_id is None and lock.fencing_token is None


async def test_exit_releases_and_stops_a_renewal_in_flight(cache, fast, observer):
    fast.lock_heartbeat_interval = 0.01
    lock = kr.IndexLock(cache, "svc")
    await lock.__aenter__()
    for _ in range(20):
        await asyncio.sleep(0.005)
    await lock.__aexit__(None, None, None)
    assert observer.exists("lock:index:svc") == 0
    assert lock._heartbeat_task.done()


async def test_cancellation_during_exit_is_not_swallowed(cache, fast, observer):
    async def guarded():
        async with kr.IndexLock(cache, "svc"):
            # The cancellation lands while the exit awaits the heartbeat.
            asyncio.get_running_loop().call_soon(task.cancel)

    task = asyncio.create_task(guarded())
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert observer.exists("lock:index:svc") == 0  # released all the same

    async def body_cancelled():
        async with kr.IndexLock(cache, "svc"):
            await asyncio.sleep(10)

    task2 = asyncio.create_task(body_cancelled())
    await until(lambda: observer.exists("lock:index:svc"), "the lock to be taken")
    task2.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task2
    assert observer.exists("lock:index:svc") == 0


async def test_server_killed_and_restarted_under_a_held_lock(settings, fast, log_messages):
    server = start_redis()
    try:
        settings.redis_url = f"redis://127.0.0.1:{server.port}/0?socket_timeout=2"
        cache = kr.RedisCache()
        await cache.connect()
        fast.lock_heartbeat_interval = 0.2

        # Killed: the renewal fails, the lock reports its loss.
        lock = kr.IndexLock(cache, "svc")
        await lock.__aenter__()
        server.process.kill()
        server.process.wait()
        await until(lambda: lock.lock_lost, "the failed renewal")
        with pytest.raises(kr.LockLostError, match="was lost"):
            await lock.assert_held(force=True)
        await asyncio.wait_for(lock.__aexit__(None, None, None), DEADLINE)
        errors = log_messages(logging.ERROR)
        assert errors[0].startswith("Lock 'index:svc' heartbeat failed (Redis error): ")
        assert errors[1].startswith("Lock 'index:svc' lost")

        # Killed and back (empty) before anyone asks: the check finds it gone.
        server = start_redis(port=server.port)
        fast.lock_heartbeat_interval = 60.0
        lock = kr.IndexLock(cache, "svc")
        await asyncio.wait_for(lock.__aenter__(), DEADLINE)
        owner = lock.owner_id
        server.process.kill()
        server.process.wait()
        server = start_redis(port=server.port)
        with pytest.raises(kr.LockLostError, match=re.escape(f"(owner token {owner})")):
            await asyncio.wait_for(lock.assert_held(force=True), DEADLINE)
        await asyncio.wait_for(lock.__aexit__(None, None, None), DEADLINE)

        # Down while checking: the error counts as "not owned".
        lock = kr.IndexLock(cache, "svc")
        await asyncio.wait_for(lock.__aenter__(), DEADLINE)
        server.stop()
        with pytest.raises(kr.LockLostError, match="no longer owned"):
            await asyncio.wait_for(lock.assert_held(force=True), DEADLINE)
        assert any(m.startswith("Lock 'index:svc' ownership check failed (Redis error): ")
                   for m in log_messages(logging.ERROR))
        await asyncio.wait_for(lock.__aexit__(None, None, None), DEADLINE)
        await cache.close()
    finally:
        server.stop()
