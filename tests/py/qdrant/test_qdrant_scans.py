"""Paged scans, counts by repository and collection statistics."""

from __future__ import annotations

import logging

import pytest

from qdrant_points import entity, put, sparse
from fixtures_vectordb import VectorDb
from servers import free_port


def scrolls(db: VectorDb) -> list[dict]:
    return [r["body"] for r in db.requests() if r["path"].endswith("/points/scroll")]


async def test_empty_collection(vector_store, vectordb: VectorDb):
    pages = [page async for page in vector_store.scroll_all_points()]
    assert pages == [] and len(vectordb.requests()) == 1
    assert await vector_store.count_points() == 0
    assert await vector_store.count_points_by_repo() == {}
    assert await vector_store.count_points_by_repo("r") == {"r": 0}


async def test_pages_follow_the_next_page_offset(vector_store, vectordb: VectorDb):
    await put(vector_store, [entity(i) for i in range(250)], sparse_vectors=[sparse(1)] * 250)
    vectordb.mark()
    scan = vector_store.scroll_all_points(batch_size=100)
    assert vectordb.requests() == []  # nothing is sent before the first page is asked for
    pages = [page async for page in scan]
    assert [len(p) for p in pages] == [100, 100, 50]
    assert [p[0].id for p in pages] == [0, 100, 200]
    record = pages[0][0]
    assert record.payload["file"] == "a.py" and set(record.vector) == {"dense", "sparse"}
    bodies = scrolls(vectordb)
    assert [b.get("offset") for b in bodies] == [None, 100, 200]
    assert all(b["limit"] == 100 and b["with_payload"] is True and b["with_vector"] is True for b in bodies)


async def test_a_consumer_that_stops_causes_no_further_request(vector_store, vectordb: VectorDb):
    await put(vector_store, [entity(i) for i in range(5)])
    vectordb.mark()
    async for page in vector_store.scroll_all_points(batch_size=2):
        assert len(page) == 2
        break
    assert len(scrolls(vectordb)) == 1


async def test_batch_sizes_below_one(vector_store, vectordb: VectorDb):
    from kestrune.storage.qdrant import UnexpectedResponse

    await put(vector_store, [entity(i) for i in range(3)])
    vectordb.mark()
    assert await vector_store.count_points(batch_size=0) == 3
    assert await vector_store.count_points(batch_size=-5) == 3
    assert await vector_store.count_points_by_repo(batch_size=0) == {"r": 3}
    assert {b["limit"] for b in scrolls(vectordb)} == {1}
    with pytest.raises(UnexpectedResponse):  # sent unchanged; the server refuses it
        async for _ in vector_store.scroll_all_points(batch_size=0):
            pass
    assert scrolls(vectordb)[-1]["limit"] == 0


async def test_counts_by_repository(vector_store, vectordb: VectorDb):
    c = vectordb.collection
    await put(vector_store, [entity(1, repo="a"), entity(2, repo="b"), entity(3, repo="a")])
    extra = [(4, {"file": "x.py"}), (5, {"file": "y.py", "repo": ""}), (6, None), (7, {"repo": 0})]
    vectordb.call("PUT", f"/collections/{c}/points?wait=true", {"points": [
        {"id": i, "vector": {"dense": [1.0, 0, 0, 0]}, **({"payload": p} if p is not None else {})}
        for i, p in extra]})
    vectordb.mark()
    counts = await vector_store.count_points_by_repo(batch_size=2)
    assert list(counts.items()) == [("a", 2), ("b", 1), ("__missing__", 4)]
    assert all(b["with_payload"] == ["repo"] and b["with_vector"] is False for b in scrolls(vectordb))
    assert await vector_store.count_points_by_repo("b") == {"b": 1}
    assert await vector_store.count_points_by_repo("") == counts  # "" is no filter and adds no entry
    assert await vector_store.count_points("a") == 2
    assert await vector_store.count_points(None, 2) == 7


async def test_stats(vector_store, vectordb: VectorDb):
    await put(vector_store, [entity(i) for i in range(12)])
    assert await vector_store.get_stats() == {
        "vectors_count": 12, "indexed_vectors_count": 0, "points_count": 12, "status": "green",
        "schema_type": "hybrid"}


async def test_stats_when_the_server_is_down(qsettings, caplog):
    from kestrune.storage.qdrant import AsyncQdrantClient, QdrantStorage

    s = QdrantStorage()
    failed = {"vectors_count": 0, "indexed_vectors_count": 0, "points_count": 0, "status": "unknown",
              "schema_type": "missing"}
    with caplog.at_level(logging.WARNING, logger="kestrune.storage.qdrant"):
        assert await s.get_stats() == failed
        s._client = AsyncQdrantClient(url=f"http://127.0.0.1:{free_port()}")
        assert await s.get_stats() == failed
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Failed to get stats: Qdrant client not connected. Call connect() first."
    assert len(messages) == 2 and messages[1].startswith("Failed to get stats: ")


async def test_a_failed_page_ends_the_scan(vector_store, vectordb: VectorDb):
    from kestrune.storage.qdrant import UnexpectedResponse

    await put(vector_store, [entity(i) for i in range(3)])
    scan = vector_store.scroll_all_points(batch_size=2)
    first = await scan.__anext__()
    assert len(first) == 2
    vectordb.call("DELETE", f"/collections/{vectordb.collection}")
    with pytest.raises(UnexpectedResponse):
        await scan.__anext__()
    with pytest.raises(StopAsyncIteration):
        await scan.__anext__()
