"""The local Qdrant-compatible server for the session, a fresh collection per test."""

from __future__ import annotations

import itertools
import json
import os
import sys
import urllib.request

import pytest

from servers import start_local_server


def vectordb_command() -> list[str]:
    exe = os.path.join(os.path.dirname(sys.executable), "kestrune-vectordb")
    return [exe] if os.path.exists(exe) else [sys.executable, "-m", "kestrune._local.vectordb"]


def http_json(method: str, url: str, body=None, headers: dict | None = None):
    """One request; returns (status, decoded JSON body). A bytes body is sent as is."""
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, json.loads(resp.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class VectorDb:
    """One test's view of the server: its URL, its collection and its requests."""

    def __init__(self, url: str, collection: str) -> None:
        self.url = url
        self.collection = collection
        self._mark = len(self._log())

    def _log(self) -> list[dict]:
        return http_json("GET", self.url + "/_local/requests")[1]

    def requests(self) -> list[dict]:
        """Product requests received since the test began (or since `mark`)."""
        return self._log()[self._mark:]

    def routes(self) -> list[str]:
        return [f"{r['method']} {r['path']}" for r in self.requests()]

    def mark(self) -> None:
        self._mark = len(self._log())

    def call(self, method: str, path: str, body=None, headers: dict | None = None):
        return http_json(method, self.url + path, body, headers)


@pytest.fixture(scope="session")
def vectordb_server():
    server = start_local_server(vectordb_command())
    yield server
    server.stop()


_collection_ids = itertools.count(1)


@pytest.fixture
def vectordb(vectordb_server):
    # The request log is bounded; starting each test from an empty log keeps
    # `requests()` exact however long the session runs.
    http_json("POST", vectordb_server.url + "/_local/reset")
    db = VectorDb(vectordb_server.url, f"t{os.getpid()}_{next(_collection_ids)}")
    yield db
    http_json("DELETE", f"{db.url}/collections/{db.collection}")
