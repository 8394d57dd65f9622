"""Fixtures of the baseline store tests: the process-wide graph store pointed at
a database of its own per test, a Snapvault on it, and the server's request count.

Imported by each test module by name (a conftest.py here would shadow the
graph store tests' own `conftest` module)."""

from __future__ import annotations

import logging

import pytest

import kestrune.storage.arango as arango_module
from arango_store_fixtures import arango_settings, store  # noqa: F401
from fixtures_graphdb import HttpClient
from kestrune.indexer.snapvault import Snapvault

LOGGER = "kestrune.indexer.snapvault"


@pytest.fixture
def graph_store(store, monkeypatch):
    """The connected per-test client, published as the process-wide one."""
    monkeypatch.setattr(arango_module, "_arango_client", store)
    return store


@pytest.fixture
def vault(graph_store):
    return Snapvault("demo")


@pytest.fixture
def stored(graph_store):
    """stored() -> every file_baselines document, by key, without system fields."""
    def read() -> dict:
        rows = graph_store.db.aql.execute("FOR b IN file_baselines RETURN b")
        return {r["_key"]: {k: v for k, v in r.items() if k not in ("_id", "_rev")} for r in rows}
    return read


@pytest.fixture
def requests_sent(graphdb_server):
    """requests_sent() -> the number of requests the server got since the last call
    (the counter leaves out its own reads)."""
    admin = HttpClient(graphdb_server.port)
    seen = [admin.stats()["total"]]

    def since_last() -> int:
        total = admin.stats()["total"]
        count, seen[0] = total - seen[0], total
        return count

    yield since_last
    admin.close()


@pytest.fixture
def debug_lines(caplog):
    """debug_lines() -> the (message template, args) the module logged so far."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def lines() -> list:
        return [(r.msg, r.args) for r in caplog.records if r.name == LOGGER]

    return lines
