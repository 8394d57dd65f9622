"""The local Qdrant-compatible server for the session, a fresh collection per
test, and a vector store connected to it."""

from __future__ import annotations

import itertools
import json
import os
import sys
import types
import urllib.request

import pytest

from servers import start_local_server


def local_mode_command() -> list[str]:
    """The server over the client library's local mode (the reference peer)."""
    return [sys.executable, "-m", "kestrune._local.vectordb_oracle"]


def vectordb_command() -> list[str]:
    """The server under test: the installed kestrune-vectordb, or with
    KESTRUNE_TEST_VECTORDB=local-mode the local-mode server."""
    exe = os.path.join(os.path.dirname(sys.executable), "kestrune-vectordb")
    if os.environ.get("KESTRUNE_TEST_VECTORDB") == "local-mode" or not os.path.exists(exe):
        return local_mode_command()
    return [exe]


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


# -- the vector store on the test's collection ------------------------------


@pytest.fixture
def embedding_service(monkeypatch):
    """The dense embedding service the store asks for its vector size."""

    class Service:
        dimension = 4

    try:
        import kestrune.embeddings as module
    except ImportError:
        module = types.ModuleType("kestrune.embeddings")
        monkeypatch.setitem(sys.modules, "kestrune.embeddings", module)
    monkeypatch.setattr(module, "get_embedding_service", lambda: Service(), raising=False)
    return Service


@pytest.fixture
def qsettings(settings, vectordb, embedding_service, fresh_qdrant_singleton):
    """Settings that point the vector store at this test's collection."""
    settings.qdrant_url = vectordb.url
    settings.qdrant_collection = vectordb.collection
    settings.qdrant_api_key = None
    settings.qdrant_quantization_enabled = False
    return settings


@pytest.fixture
def fresh_qdrant_singleton():
    from kestrune.storage import qdrant

    qdrant._qdrant_storage = None
    yield
    qdrant._qdrant_storage = None


@pytest.fixture
async def vector_store(qsettings, vectordb):
    """A connected store whose collection was just created; the request log starts after it."""
    from kestrune.storage.qdrant import QdrantStorage

    s = QdrantStorage()
    await s.connect()
    vectordb.mark()
    yield s
    await s.close()
