"""A vector store on its own collection of the session's local Qdrant server."""

from __future__ import annotations

import sys
import types
import uuid

import pytest

DIM = 4


@pytest.fixture
def embedding_service(monkeypatch):
    """The dense embedding service the store asks for its vector size."""

    class Service:
        dimension = DIM

    try:
        import kestrune.embeddings as module
    except ImportError:
        module = types.ModuleType("kestrune.embeddings")
        monkeypatch.setitem(sys.modules, "kestrune.embeddings", module)
    monkeypatch.setattr(module, "get_embedding_service", lambda: Service(), raising=False)
    return Service


@pytest.fixture
def qsettings(settings, vectordb, embedding_service):
    settings.qdrant_url = vectordb.url
    settings.qdrant_collection = vectordb.collection
    settings.qdrant_api_key = None
    settings.qdrant_quantization_enabled = False
    return settings


@pytest.fixture(autouse=True)
def _fresh_singleton():
    from kestrune.storage import qdrant

    qdrant._qdrant_storage = None
    yield
    qdrant._qdrant_storage = None


@pytest.fixture
async def store(qsettings, vectordb):
    """A connected store whose collection was just created; the request log starts after it."""
    from kestrune.storage.qdrant import QdrantStorage

    s = QdrantStorage()
    await s.connect()
    vectordb.mark()
    yield s
    await s.close()


def entity(i, file="a.py", repo="r", **extra):
    return {"id": i, "file": file, "repo": repo, "text": f"text {i}", **extra}


def dense(i: int) -> list[float]:
    """A unit-ish vector whose direction depends on i."""
    return [1.0, float(i), 0.5, 0.0]


def sparse(*indices: int):
    from kestrune.storage.qdrant.models import SparseVector

    return SparseVector(indices=list(indices), values=[1.0] * len(indices))


async def put(store, entities, dense_vectors=None, sparse_vectors=None, **kw):
    """Upserts hybrid points; default vectors derive from each entity's id."""
    ids = [e["id"] if isinstance(e["id"], int) else n for n, e in enumerate(entities)]
    await store.upsert_hybrid(
        entities,
        dense_vectors or [dense(i) for i in ids],
        sparse_vectors or [sparse(i % 50) for i in ids],
        **kw,
    )


def uid() -> str:
    return str(uuid.uuid4())
