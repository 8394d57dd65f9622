"""A connected graph store on a database of its own, per test, and readings of
the server's request counter. Shared by the graph store and history suites,
which import what they use by name."""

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


def route_counts(graphdb_server) -> dict:
    """The server's per-route request counts (the counter does not count itself)."""
    from fixtures_graphdb import HttpClient

    admin = HttpClient(graphdb_server.port)
    try:
        return admin.stats()["routes"]
    finally:
        admin.close()
