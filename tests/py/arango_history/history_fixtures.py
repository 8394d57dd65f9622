"""Fixtures of the history tests: a connected graph store on a database of its own, per test.

Imported by each test module (a conftest.py here would shadow the graph store
tests' own `conftest` module, which they import by name)."""

from __future__ import annotations

import pytest

from arango_store_fixtures import arango_settings, route_counts, store  # noqa: F401


@pytest.fixture
def coll(store):
    """coll(name) -> the driver's collection handle."""
    return lambda name: store.db.collection(name)


@pytest.fixture
def requests_sent(graphdb_server):
    """requests_sent() -> the number of requests the server got since the last call."""
    last = [sum(route_counts(graphdb_server).values())]

    def delta() -> int:
        now = sum(route_counts(graphdb_server).values())
        d, last[0] = now - last[0], now
        return d

    return delta
