"""The native client: commands, pipelining, URLs, and failures of the server."""

from __future__ import annotations

import asyncio
import os
import signal
import tempfile
import time

import pytest

import kestrune.storage.redis as kr
from servers import start_redis
from waiting import DEADLINE


async def test_commands_as_the_cache_uses_them(redis_url, observer):
    client = kr.RedisClient(redis_url)
    assert await client.ping() is True
    assert await client.set("k", "v", ex=30) is True
    assert await client.get("k") == "v"
    assert 0 < await client.ttl("k") <= 30
    assert await client.set("k", "other", nx=True) is None
    assert await client.set("n", "é", nx=True) is True
    assert observer.get("n") == "é"
    assert await client.get("missing") is None
    assert await client.ttl("missing") == -2
    assert await client.exists("k", "n", "missing") == 2
    assert await client.eval("return {1, ARGV[1], redis.call('get', KEYS[1])}", 1, "k", "x") == [1, "x", "v"]
    assert await client.delete("k", "n", "missing") == 2
    for i in range(25):
        observer.set(f"scan:{i}", i)
    observer.set("other", 1)
    found = [key async for key in client.scan_iter(match="scan:*", count=3)]
    assert sorted(found) == sorted(f"scan:{i}" for i in range(25))
    with pytest.raises(kr.RedisResponseError, match="ERR"):
        await client.eval("return redis.call('nosuchcommand')", 0)
    assert await client.get("other") == "1"  # the connection survives an error reply
    await client.aclose()


async def test_arguments_are_encoded_like_the_python_client(redis_url, observer):
    client = kr.RedisClient(redis_url)
    await client.set("i", 42)
    await client.set("f", 0.25)
    await client.set("b", b"\xff\xfe")
    assert observer.mget("i", "f") == ["42", "0.25"]
    for bad in (None, True, [1]):
        with pytest.raises(TypeError, match="Invalid input of type"):
            await client.set("x", bad)
    with pytest.raises(UnicodeDecodeError):
        await client.get("b")
    assert await client.get("i") == "42"  # the failed decode did not desync the connection
    await client.aclose()


async def test_many_commands_in_flight_get_their_own_replies(redis_url, observer):
    client = kr.RedisClient(redis_url + "?max_connections=3")
    values = {f"key:{i}": "v" * (i % 50) + str(i) for i in range(600)}
    await asyncio.gather(*(client.set(k, v) for k, v in values.items()))
    keys = list(values)
    got = await asyncio.gather(*(client.get(k) for k in keys))
    assert got == [values[k] for k in keys]
    clients = [c for c in observer.client_list() if c.get("db") == str(observer.connection_pool.connection_kwargs["db"])]
    assert 1 <= len([c for c in clients if c["cmd"] != "client|list"]) <= 3
    await client.aclose()


SLOW_SCRIPT = """
local t0 = redis.call('TIME')
while true do
  local t = redis.call('TIME')
  if (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) > 150000 then break end
end
return 1
"""


async def test_a_cancelled_command_leaves_the_connection_in_step(redis_url, observer):
    client = kr.RedisClient(redis_url)
    observer.set("a", "A")
    slow = asyncio.create_task(client.eval(SLOW_SCRIPT, 0))
    get_a = asyncio.create_task(client.get("a"))
    await asyncio.sleep(0.05)
    slow.cancel()
    get_a.cancel()
    with pytest.raises(asyncio.CancelledError):
        await slow
    with pytest.raises(asyncio.CancelledError):
        await get_a
    observer.set("b", "B")
    assert await client.get("b") == "B"
    await client.aclose()


def test_one_client_serves_successive_event_loops(redis_url):
    client = kr.RedisClient(redis_url)
    assert asyncio.run(client.set("k", "1")) is True
    assert asyncio.run(client.get("k")) == "1"  # the first loop is closed by now
    asyncio.run(client.aclose())


@pytest.fixture
def secured_server():
    folder = tempfile.mkdtemp(prefix="kredis-")
    sock = os.path.join(folder, "redis.sock")
    server = start_redis(extra=["--requirepass", "s3cr3t-pw", "--unixsocket", sock])
    server.socket = sock
    yield server
    server.stop()


async def test_auth_select_and_unix_socket(secured_server):
    port = secured_server.port
    tcp = kr.RedisClient(f"redis://:s3cr3t-pw@127.0.0.1:{port}/3")
    await tcp.set("where", "db3")
    unix = kr.RedisClient(f"unix://:s3cr3t-pw@{secured_server.socket}?db=3")
    assert await unix.get("where") == "db3"
    default_db = kr.RedisClient(f"redis://default:s3cr3t-pw@localhost:{port}")
    assert await default_db.get("where") is None
    for c in (tcp, unix, default_db):
        await c.aclose()


async def test_the_password_never_shows(secured_server):
    url = f"redis://:wrong-pw@127.0.0.1:{secured_server.port}/1"
    client = kr.RedisClient(url)
    assert "wrong-pw" not in repr(client) and "***" in repr(client)
    with pytest.raises(kr.RedisConnectionError) as failure:
        await client.get("k")
    assert "WRONGPASS" in str(failure.value)
    assert "wrong-pw" not in str(failure.value)
    no_auth = kr.RedisClient(f"redis://127.0.0.1:{secured_server.port}/1")
    with pytest.raises(kr.RedisConnectionError, match="NOAUTH"):
        await no_auth.get("k")


@pytest.mark.parametrize(
    "url, says",
    [
        ("rediss://:pw-in-url@127.0.0.1:6380/0", "TLS"),
        ("redis://:pw-in-url@127.0.0.1:6379/notadb", "database number"),
        ("memcached://:pw-in-url@127.0.0.1", "unsupported scheme"),
        ("redis://:pw-in-url@127.0.0.1/0?retry=1", "unknown option"),
    ],
)
def test_bad_urls_are_refused_clearly(url, says):
    with pytest.raises(ValueError, match=says) as failure:
        kr.RedisClient(url)
    assert "pw-in-url" not in str(failure.value)


async def test_refused_connection_raises_at_once():
    from servers import free_port

    client = kr.RedisClient(f"redis://127.0.0.1:{free_port()}/0")
    started = time.monotonic()
    with pytest.raises(kr.RedisConnectionError, match="onnection refused"):
        await client.ping()
    assert isinstance(kr.RedisConnectionError("x"), ConnectionError)
    assert time.monotonic() - started < 10  # no retries, no back-off


async def test_restarted_server_is_reconnected_lazily():
    server = start_redis()
    try:
        client = kr.RedisClient(f"redis://127.0.0.1:{server.port}/0")
        await client.set("k", "1")
        server.stop()
        with pytest.raises(kr.RedisConnectionError):
            await client.get("k")
        server = start_redis(port=server.port)
        assert await client.get("k") is None  # a new server, an empty one
        assert await client.set("k", "2") is True
        await client.aclose()
    finally:
        server.stop()


async def test_a_stalled_server_times_out_instead_of_hanging():
    server = start_redis()
    try:
        client = kr.RedisClient(f"redis://127.0.0.1:{server.port}/0?socket_timeout=0.3")
        await client.ping()
        server.process.send_signal(signal.SIGSTOP)
        started = time.monotonic()
        with pytest.raises(kr.RedisTimeoutError, match="Timeout"):  # not wait_for's TimeoutError
            await asyncio.wait_for(client.get("k"), DEADLINE)
        assert time.monotonic() - started >= 0.3
        server.process.send_signal(signal.SIGCONT)
        assert await client.ping() is True
        await client.aclose()
    finally:
        server.process.send_signal(signal.SIGCONT)
        server.stop()
