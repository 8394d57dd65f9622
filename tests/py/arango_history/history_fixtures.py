"""Fixtures of the history tests: a connected graph store on a database of its own, per test.

Imported by each test module (a conftest.py here would shadow the graph store
tests' own `conftest` module, which they import by name)."""

from __future__ import annotations

import pytest

from kestrune.storage.arango import ArangoClient


@pytest.fixture
def arango_settings(graphdb, graphdb_server, settings):
    settings.arango_url = graphdb_server.url
    settings.arango_db = graphdb.name
    settings.arango_user = "root"
    settings.arango_password = ""
    return settings


@pytest.fixture
def store(arango_settings):
    client = ArangoClient()
    client.connect()
    yield client
    client.close()


@pytest.fixture
def coll(store):
    """coll(name) -> the driver's collection handle."""
    return lambda name: store.db.collection(name)


def route_counts(server) -> dict:
    from fixtures_graphdb import HttpClient

    admin = HttpClient(server.port)
    try:
        return admin.stats()["routes"]
    finally:
        admin.close()


@pytest.fixture
def requests_sent(graphdb_server):
    """requests_sent() -> the number of requests the server got since the last call."""
    last = [sum(route_counts(graphdb_server).values())]

    def delta() -> int:
        now = sum(route_counts(graphdb_server).values())
        d, last[0] = now - last[0], now
        return d

    return delta
