"""RedisCache: connection, the JSON cache, key-pattern maintenance, get_redis."""

from __future__ import annotations

import asyncio
import json
import re
import logging

import pytest

import kestrune.storage.redis as kr
from servers import free_port, start_redis
from waiting import until

NOT_CONNECTED = re.escape("Redis not connected. Call connect() first.")


@pytest.mark.parametrize(
    "stored, expected",
    [(None, None), ("", None), ("0", 0), ("null", None), ("false", False), ('{"a": [1, 2.5]}', {"a": [1, 2.5]})],
)
async def test_get_decodes_what_is_stored(cache, observer, stored, expected):
    if stored is not None:
        observer.set("k", stored)
    assert await cache.get("k") == expected


async def test_set_writes_json_text_with_its_lifetime(cache, observer, settings):
    value = {"b": 1, "a": ["é", 1.0, None, True], "n": float("nan")}
    await cache.set("k", value)
    assert observer.get("k") == json.dumps(value)
    assert observer.ttl("k") == cache._ttl == settings.cache_ttl
    await cache.set("zero", 1, ttl=0)
    assert observer.ttl("zero") == settings.cache_ttl
    await cache.set("short", 1, ttl=30)
    assert 0 < observer.ttl("short") <= 30
    with pytest.raises(TypeError):
        await cache.set("bad", object())
    assert observer.exists("bad") == 0
    await cache.delete("k")
    await cache.delete("k")  # a missing key is no error
    assert observer.exists("k") == 0


async def test_unconnected_instance_refuses_before_anything_else(settings):
    fresh = kr.RedisCache()
    with pytest.raises(RuntimeError, match=NOT_CONNECTED):
        fresh.client
    with pytest.raises(RuntimeError, match=NOT_CONNECTED):
        await fresh.set("k", object())  # not even the encoder runs
    for call in (fresh.get("k"), fresh.delete_pattern("*"), fresh.acquire_lock_with_token("x")):
        with pytest.raises(RuntimeError, match=NOT_CONNECTED):
            await call
    await fresh.close()  # closing what never connected does nothing


async def test_close_keeps_the_client_and_connect_replaces_it(cache, observer, settings):
    def connections():
        return len(observer.client_list())

    first = cache.client
    await cache.close()
    assert cache.client is first
    assert await first.get("nothing") is None  # a closed client connects again when used
    before = connections()
    await cache.connect()
    assert cache.client is not first
    await cache.set("k", 1)
    assert observer.get("k") == "1"
    # The replaced client's connection is closed.
    await until(lambda: connections() == before, "the old connection to close")


async def test_connect_failure_keeps_the_new_client(settings):
    settings.redis_url = f"redis://127.0.0.1:{free_port()}/0"
    instance = kr.RedisCache()
    with pytest.raises(kr.RedisConnectionError):
        await instance.connect()
    assert instance.client is not None


async def test_delete_and_count_patterns(cache, observer, calls):
    for key in ("a:1", "a:2", "a:3", "b:1"):
        observer.set(key, 1)
    assert await cache.count_pattern("a:*") == 3
    assert await cache.count_pattern("zzz*") == 0
    observer.mset({f"many:{i}": i for i in range(250)})  # many SCAN pages
    assert await cache.count_pattern("many:*") == 250
    assert await cache.delete_pattern("many:*") == 250
    dels = calls("del")
    assert await cache.delete_pattern("zzz*") == 0
    assert calls("del") == dels  # nothing matched, no DEL sent
    assert await cache.delete_pattern("a:*") == 3
    assert sorted(observer.keys("*")) == ["b:1"]


async def test_invalidate_file_deletes_only_that_exact_path(cache, observer):
    path = "src/[a]*?.py"
    doomed = [f"x:{path}:1", f"file:{path}"]
    kept = ["x:src/ba_q.py:1", "file:src/[a]*?.pyc", "x:src/a.py:1", "file:src/a.py"]
    for key in doomed + kept:
        observer.set(key, 1)
    await cache.invalidate_file(path)
    assert sorted(observer.keys("*")) == sorted(kept)


async def test_wipe_order_and_report(cache, observer):
    keys = [
        "search:dense:q:", "kestrune:search:x", "lock:index:r", "kestrune:lock:x",
        "index_lock:r", "kestrune:index_lock:r", "lock_token:index:r", "kestrune:lock_token:r",
    ]
    for key in keys:
        observer.set(key, 1)
    observer.set("search:two", 1)
    observer.set("unrelated", 1)
    report = await cache.clear_all_runtime_state()
    assert list(report) == [
        "search:*", "kestrune:search:*", "lock:*", "kestrune:lock:*", "index_lock:*",
        "kestrune:index_lock:*", "lock_token:*", "kestrune:lock_token:*", "total_deleted",
    ]
    assert report["search:*"] == 2 and report["total_deleted"] == 9
    assert all(report[p] == 1 for p in list(report)[1:8])
    assert observer.keys("*") == ["unrelated"]
    empty = await cache.clear_all_runtime_state()
    assert set(empty.values()) == {0}


async def test_get_redis_retries_until_the_server_answers(settings, monkeypatch, log_messages):
    monkeypatch.setattr(kr, "_redis_cache", None)
    port = free_port()
    settings.redis_url = f"redis://127.0.0.1:{port}/0"
    for _ in range(2):
        with pytest.raises(kr.RedisConnectionError):
            await kr.get_redis()
    assert kr._redis_cache is None
    assert log_messages(logging.WARNING) == ["Failed to connect to Redis, will retry on next call"] * 2
    server = start_redis(port=port)
    try:
        first = await kr.get_redis()
        assert kr._redis_cache is first
        server.stop()  # a published instance is returned without any request
        assert await kr.get_redis() is first
    finally:
        server.stop()


async def test_get_redis_lets_a_cancellation_through_without_the_warning(settings, monkeypatch, log_messages):
    monkeypatch.setattr(kr, "_redis_cache", None)
    server = start_redis(extra=["--requirepass", "pw"])
    server.process.send_signal(19)  # SIGSTOP: the connect hangs
    try:
        settings.redis_url = f"redis://:pw@127.0.0.1:{server.port}/0"
        task = asyncio.create_task(kr.get_redis())
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log_messages(logging.WARNING) == []
        assert kr._redis_cache is None
    finally:
        server.process.send_signal(18)
        server.stop()


async def test_resolve_redis_result_takes_values_and_awaitables():
    assert await kr._resolve_redis_result(5) == 5
    assert await kr._resolve_redis_result(None) is None
    assert await kr._resolve_redis_result(asyncio.sleep(0, "later")) == "later"
