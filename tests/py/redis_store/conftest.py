"""Fixtures of the Redis suite: a connected RedisCache on a database of its own,
and an independent observer (the reference client) of the same database."""

from __future__ import annotations

import logging

import pytest
import redis as reference

import kestrune.storage.redis as kr


@pytest.fixture
def observer(redis_url):
    """A synchronous reference client on the test's database, to check the
    server's state independently of the client under test."""
    client = reference.Redis.from_url(redis_url, decode_responses=True)
    yield client
    client.close()


def command_calls(observer, name: str) -> int:
    """How often the server has run command `name` (INFO commandstats)."""
    stats = observer.info("commandstats").get(f"cmdstat_{name.lower()}")
    return stats["calls"] if stats else 0


@pytest.fixture
async def cache(settings, redis_url):
    settings.redis_url = redis_url
    instance = kr.RedisCache()
    await instance.connect()
    yield instance
    await instance.close()


@pytest.fixture
def redis_log(caplog):
    caplog.set_level(logging.DEBUG, logger="kestrune.storage.redis")
    return caplog


def messages(caplog, level=None):
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == "kestrune.storage.redis" and (level is None or r.levelno == level)
    ]


@pytest.fixture
def calls(observer):
    """calls("get"): how often the server has run that command so far."""
    return lambda name: command_calls(observer, name)


@pytest.fixture
def log_messages(redis_log):
    """log_messages(level=None): the module's log lines of this test."""
    return lambda level=None: messages(redis_log, level)
