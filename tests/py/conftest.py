"""Session-wide servers and per-test isolation."""

from __future__ import annotations

import itertools
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
# The tests run the native core's model inference in this process, as the
# command does in its own: its OpenMP team waits without spinning (the
# command sets this for itself, kestrune.start), before the core is loaded.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

from servers import start_redis  # noqa: E402

pytest_plugins: list[str] = [
    "fixtures_embedapi",
    "fixtures_graphdb",
    "fixtures_vectordb",
]


@pytest.fixture(scope="session")
def redis_server():
    server = start_redis()
    yield server
    server.stop()


_redis_db = itertools.count(1)


@pytest.fixture
def redis_url(redis_server):
    """A redis:// URL naming a database of its own, flushed before the test."""
    import socket

    db = next(_redis_db) % 64 or 1
    with socket.create_connection(("127.0.0.1", redis_server.port)) as s:
        s.sendall(f"*2\r\n$6\r\nSELECT\r\n${len(str(db))}\r\n{db}\r\n*1\r\n$7\r\nFLUSHDB\r\n".encode())
        reply = b""
        while reply.count(b"\r\n") < 2:
            reply += s.recv(64)
        assert reply == b"+OK\r\n+OK\r\n", reply
    return f"redis://127.0.0.1:{redis_server.port}/{db}"


@pytest.fixture
def settings(monkeypatch):
    """The host settings object; attributes set through it are restored afterwards."""
    from kestrune.config import settings as s

    class Patch:
        def __setattr__(self, name, value):
            monkeypatch.setattr(s, name, value, raising=False)

        def __delattr__(self, name):
            monkeypatch.delattr(s, name, raising=False)

        def __getattr__(self, name):
            return getattr(s, name)

    return Patch()
