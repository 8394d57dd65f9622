"""Entities and vectors for the vector vector_store tests."""

from __future__ import annotations

import uuid

DIM = 4


def entity(i, file="a.py", repo="r", **extra):
    return {"id": i, "file": file, "repo": repo, "text": f"text {i}", **extra}


def dense(i: int) -> list[float]:
    """A unit-ish vector whose direction depends on i."""
    return [1.0, float(i), 0.5, 0.0]


def sparse(*indices: int):
    from kestrune.storage.qdrant.models import SparseVector

    return SparseVector(indices=list(indices), values=[1.0] * len(indices))


async def put(vector_store, entities, dense_vectors=None, sparse_vectors=None, **kw):
    """Upserts hybrid points; default vectors derive from each entity's id."""
    ids = [e["id"] if isinstance(e["id"], int) else n for n, e in enumerate(entities)]
    await vector_store.upsert_hybrid(
        entities,
        dense_vectors or [dense(i) for i in ids],
        sparse_vectors or [sparse(i % 50) for i in ids],
        **kw,
    )


def uid() -> str:
    return str(uuid.uuid4())
