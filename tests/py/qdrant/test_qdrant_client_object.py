"""The store calls through the client object it holds: a subclass of
AsyncQdrantClient that overrides its methods, or another object offering
them, is what runs; replies are read the same way as on the direct path."""

from __future__ import annotations

import pytest

from qdrant_points import dense, entity, sparse
from fixtures_vectordb import VectorDb

METHODS = ("get_collections", "get_collection", "create_collection", "create_payload_index",
           "delete_collection", "upsert", "delete", "set_payload", "scroll", "query_points", "close")


def recording_subclass():
    from kestrune.storage.qdrant import AsyncQdrantClient

    class RecordingClient(AsyncQdrantClient):
        def __init__(self, url):
            super().__init__(url=url)
            self.calls = []

    def override(name):
        async def method(self, *args, **kwargs):
            self.calls.append((name, args, kwargs))
            return await getattr(AsyncQdrantClient, name)(self, *args, **kwargs)

        return method

    for name in METHODS:
        setattr(RecordingClient, name, override(name))
    return RecordingClient


class DelegatingClient:
    """Not an AsyncQdrantClient: forwards the coroutine methods to one."""

    def __init__(self, url):
        from kestrune.storage.qdrant import AsyncQdrantClient

        self.inner = AsyncQdrantClient(url=url)
        self.calls = []

    def __getattr__(self, name):
        method = getattr(self.inner, name)

        async def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return await method(*args, **kwargs)

        return call


@pytest.fixture(params=["subclass", "delegate"])
def client(request, qsettings, vectordb: VectorDb):
    cls = recording_subclass() if request.param == "subclass" else DelegatingClient
    return cls(vectordb.url)


def names(client) -> list[str]:
    out = [name for name, _, _ in client.calls]
    client.calls.clear()
    return out


async def test_every_request_goes_through_the_client_object(client, qsettings, vectordb: VectorDb):
    from kestrune.storage.qdrant import QdrantStorage, models

    store = QdrantStorage()
    store._client = client
    await store._ensure_collection()
    assert names(client) == ["get_collections", "create_collection"] + ["create_payload_index"] * 4
    info = vectordb.call("GET", f"/collections/{vectordb.collection}")[1]["result"]
    assert info["config"]["params"]["sparse_vectors"] == {"sparse": {"modifier": "idf"}}
    store._schema_type = None
    assert await store.detect_schema() == "hybrid"
    assert names(client) == ["get_collections", "get_collection"]

    entities = [entity(1, "a.py", "r1"), entity(2, "a.py", "r2"), entity(3, "b.py", "r1")]
    await store.upsert_hybrid(entities, [dense(i) for i in (1, 2, 3)], [sparse(i) for i in (1, 2, 3)],
                              update_filter=store.build_lock_update_filter(7))
    [(name, _, kwargs)] = client.calls
    assert name == "upsert" and kwargs["wait"] is True and kwargs["ordering"] is None
    assert isinstance(kwargs["points"][0], models.PointStruct)
    assert kwargs["update_filter"] == store.build_lock_update_filter(7)
    names(client)
    await store.upsert_entities([entity(4, "c.py", "r1")], [dense(4)])
    assert names(client) == ["upsert"]

    hits = await store.hybrid_search(dense(1), sparse(1), top_k=2)
    assert hits[0]["id"] == "1" and hits[0]["file"] == "a.py" and "score" in hits[0]
    assert [h["id"] for h in await store.search(dense(3), top_k=1, filters={"repo": "r1"})] == ["3"]
    assert [h["id"] for h in await store.sparse_search(sparse(2), top_k=1)] == ["2"]
    assert names(client) == ["query_points"] * 3
    await store.hybrid_search(dense(1), sparse(1), top_k=2, sparse_weight=2)
    [(_, _, kwargs)] = client.calls
    assert [p.using for p in kwargs["prefetch"]] == ["dense", "sparse", "sparse"]
    assert isinstance(kwargs["query"], models.FusionQuery)
    names(client)

    pages = [page async for page in store.scroll_all_points(batch_size=3)]
    assert sorted(r.id for page in pages for r in page) == [1, 2, 3, 4]
    assert await store.count_points(batch_size=2) == 4
    assert await store.count_points_by_repo() == {"r1": 3, "r2": 1}
    assert set(names(client)) == {"scroll"}

    assert await store.update_file_path("a.py", "z.py", "r1") == 1
    assert names(client) == ["scroll", "set_payload"]
    await store.delete_by_file("z.py", "r1")
    assert await store.delete_by_ids([2]) == 1
    await store.delete_by_repo("r1")
    assert names(client) == ["delete"] * 3
    assert await store.count_points() == 0
    assert names(client) == ["scroll"]

    stats = await store.get_stats()
    assert stats["points_count"] == 0 and stats["schema_type"] == "hybrid" and stats["status"] == "green"
    assert names(client) == ["get_collection"]
    await store.recreate_collection_hybrid()
    assert names(client)[:2] == ["delete_collection", "get_collections"]
    await store.close()
    assert names(client) == ["close"]
