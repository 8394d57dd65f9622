"""IndexLock calls its store's own lock methods (a subclass's overrides, or any
object offering them), and the lock scripts as the class exposes them."""

from __future__ import annotations

import asyncio

import pytest

import kestrune.storage.redis as kr

PRIMITIVES = ("acquire_lock_with_token", "extend_lock", "release_lock", "is_lock_owner")


@pytest.fixture
def lock_settings(settings):
    # No renewal during a test unless it asks for one; quick polls while waiting.
    settings.lock_heartbeat_interval = 60.0
    settings.lock_wait_poll_interval = 0.05
    return settings


class RecordingCache(kr.RedisCache):
    """A RedisCache whose lock primitives note each call, then do their work."""

    def __init__(self):
        super().__init__()
        self.calls = []

    async def acquire_lock_with_token(self, lock_name, ttl_seconds=None, owner_id=None):
        self.calls.append(("acquire_lock_with_token", lock_name))
        return await super().acquire_lock_with_token(lock_name, ttl_seconds, owner_id)

    async def extend_lock(self, lock_name, owner_id, ttl_seconds=None):
        self.calls.append(("extend_lock", lock_name))
        return await super().extend_lock(lock_name, owner_id, ttl_seconds)

    async def release_lock(self, lock_name, owner_id):
        self.calls.append(("release_lock", lock_name))
        return await super().release_lock(lock_name, owner_id)

    async def is_lock_owner(self, lock_name, owner_id):
        self.calls.append(("is_lock_owner", lock_name))
        return await super().is_lock_owner(lock_name, owner_id)


class DelegatingStore:
    """Not a RedisCache at all: an object offering the four coroutines."""

    def __init__(self, cache):
        self.cache = cache
        self.calls = []

    def __getattr__(self, name):
        method = getattr(self.cache, name)

        async def call(*args):
            self.calls.append((name, args[0]))
            return await method(*args)

        return call


@pytest.fixture(params=["subclass", "delegate"])
async def store(request, settings, redis_url):
    settings.redis_url = redis_url
    inner = RecordingCache() if request.param == "subclass" else kr.RedisCache()
    await inner.connect()
    yield inner if request.param == "subclass" else DelegatingStore(inner)
    await inner.close()


async def test_the_lock_goes_through_the_stores_methods(store, lock_settings, observer):
    lock = kr.IndexLock(store, "demo")
    async with lock:
        assert observer.get("lock:index:demo") == lock.owner_id
        assert lock.fencing_token == 1
        await lock.assert_held(force=True)
    assert observer.get("lock:index:demo") is None
    assert [name for name, _ in store.calls] == ["acquire_lock_with_token", "is_lock_owner", "release_lock"]
    assert {lock_name for _, lock_name in store.calls} == {"index:demo"}


async def test_the_heartbeat_and_waiting_go_through_the_stores_methods(store, lock_settings, observer):
    observer.set("lock:index:busy", "someone", ex=30)
    waiting = kr.IndexLock(store, "busy", wait=True, wait_timeout=0.2)
    with pytest.raises(kr.IndexingLockError):
        await waiting.__aenter__()
    # However many attempts the window allowed, each went through the store.
    assert ("acquire_lock_with_token", "index:busy") in store.calls

    lock = kr.IndexLock(store, "beat")
    await lock.__aenter__()
    try:
        store.calls.clear()
        # A second heartbeat with a short interval: its first renewal is
        # awaited as an event, with a generous deadline.
        lock_settings.lock_heartbeat_interval = 0.01
        task = asyncio.ensure_future(lock._heartbeat_loop())

        async def renewed():
            while ("extend_lock", "index:beat") not in store.calls:
                await asyncio.sleep(0.01)

        await asyncio.wait_for(renewed(), timeout=30)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not lock.lock_lost
    finally:
        await lock.__aexit__(None, None, None)


# script -> (KEYS, ARGV, what the server holds first) -> (reply, what it holds after);
# "k" is the lock key, "t" its token counter, each value (text, has a TTL)
SCRIPT_CASES = [
    ("ACQUIRE_WITH_TOKEN_SCRIPT", (["k", "t"], ["me", 30], {}), ([1, 1], {"k": ("me", True), "t": ("1", False)})),
    ("ACQUIRE_WITH_TOKEN_SCRIPT", (["k", "t"], ["me", 30], {"t": "41"}),
     ([1, 42], {"k": ("me", True), "t": ("42", False)})),
    ("ACQUIRE_WITH_TOKEN_SCRIPT", (["k", "t"], ["me", 30], {"k": "other", "t": "7"}),
     ([0, 0], {"k": ("other", False), "t": ("7", False)})),
    ("EXTEND_IF_OWNER_SCRIPT", (["k"], ["me", 30], {"k": "me"}), (1, {"k": ("me", True)})),
    ("EXTEND_IF_OWNER_SCRIPT", (["k"], ["me", 30], {"k": "other"}), (0, {"k": ("other", False)})),
    ("EXTEND_IF_OWNER_SCRIPT", (["k"], ["me", 30], {}), (0, {})),
    ("RELEASE_IF_OWNER_SCRIPT", (["k"], ["me"], {"k": "me"}), (1, {})),
    ("RELEASE_IF_OWNER_SCRIPT", (["k"], ["me"], {"k": "other"}), (0, {"k": ("other", False)})),
]


@pytest.mark.parametrize("name, given, expected", SCRIPT_CASES)
def test_lock_scripts_act_on_the_owner_alone(observer, name, given, expected):
    # The scripts are constants of the class (and so of every instance); run
    # on the server, each changes the lock only for its owner.
    script = getattr(kr.RedisCache, name)
    assert getattr(kr.RedisCache(), name) == script
    keys, argv, before = given
    keys = [f"script-test:{k}" for k in keys]
    for key in observer.keys("script-test:*"):
        observer.delete(key)
    for key, value in before.items():
        observer.set(f"script-test:{key}", value)
    reply = observer.eval(script, len(keys), *keys, *argv)
    after = {k.removeprefix("script-test:"): (observer.get(k), observer.ttl(k) > 0)
             for k in observer.keys("script-test:*")}
    assert (reply, after) == expected
