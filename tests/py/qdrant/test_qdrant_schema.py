"""Connection, the hybrid collection schema, its detection and the accessor."""

from __future__ import annotations

import asyncio
import logging

import pytest

from fixtures_vectordb import VectorDb
from servers import free_port

HYBRID = {
    "vectors": {"dense": {"size": 4, "distance": "Cosine"}},
    "sparse_vectors": {"sparse": {"modifier": "idf"}},
}


def bodies(db: VectorDb, suffix: str) -> list:
    return [r["body"] for r in db.requests() if r["path"].endswith(suffix)]


async def test_connect_creates_the_hybrid_collection(qsettings, vectordb: VectorDb):
    from kestrune.storage.qdrant import QdrantStorage

    s = QdrantStorage()
    assert (s._client, s._collection, s._dimension, s._schema_type) == (None, vectordb.collection, 4, None)
    await s.connect()
    c = f"/collections/{vectordb.collection}"
    assert vectordb.routes() == ["GET /collections", f"PUT {c}"] + [f"PUT {c}/index"] * 4
    create = vectordb.requests()[1]["body"]
    assert create == {**HYBRID, "optimizers_config": {"indexing_threshold": 10000}}
    assert [b["field_name"] for b in bodies(vectordb, "/index")] == ["file", "repo", "language", "entity_type"]
    assert all(b["field_schema"] == "keyword" for b in bodies(vectordb, "/index"))
    assert vectordb.requests()[2]["query"] == {"wait": "true"}
    assert s._schema_type == "hybrid"
    await s.close()


async def test_quantization_setting_is_read_at_creation(qsettings, vectordb: VectorDb):
    from kestrune.storage.qdrant import QdrantStorage

    qsettings.qdrant_quantization_enabled = 1
    await QdrantStorage().connect()
    create = vectordb.requests()[1]["body"]
    assert create["quantization_config"] == {"scalar": {"type": "int8", "quantile": 0.99, "always_ram": True}}
    info = vectordb.call("GET", f"/collections/{vectordb.collection}")[1]["result"]
    assert info["config"]["quantization_config"] == create["quantization_config"]


@pytest.mark.parametrize(
    "body, schema",
    [
        ({**HYBRID, "sparse_vectors": {"other_name": {}}}, "hybrid"),
        ({"vectors": {"size": 4, "distance": "Dot"}}, "dense_only"),
        ({"vectors": {"size": 9, "distance": "Cosine"}, "sparse_vectors": {}}, "dense_only"),
    ],
)
async def test_existing_collection_is_detected_and_left_unchanged(qsettings, vectordb: VectorDb, body, schema):
    from kestrune.storage.qdrant import QdrantStorage

    vectordb.call("PUT", f"/collections/{vectordb.collection}", body)
    vectordb.mark()
    s = QdrantStorage()
    await s.connect()
    c = f"/collections/{vectordb.collection}"
    assert vectordb.routes() == ["GET /collections", "GET /collections", f"GET {c}"]
    assert s._schema_type == schema
    # Answered from the cache afterwards.
    assert await s.detect_schema() == schema
    assert len(vectordb.requests()) == 3


async def test_detect_schema_of_a_missing_collection_is_cached(qsettings, vectordb: VectorDb):
    from kestrune.storage.qdrant import AsyncQdrantClient, QdrantStorage

    s = QdrantStorage()
    s._client = AsyncQdrantClient(url=vectordb.url)
    assert await s.detect_schema() == "missing"
    assert await s.detect_schema() == "missing"
    assert vectordb.routes() == ["GET /collections"]


async def test_failed_detection_answers_missing_without_remembering_it(qsettings, vectordb, caplog):
    from kestrune.storage.qdrant import AsyncQdrantClient, QdrantStorage

    s = QdrantStorage()
    with caplog.at_level(logging.WARNING, logger="kestrune.storage.qdrant"):
        assert await s.detect_schema() == "missing"
    assert [r.getMessage() for r in caplog.records] == [
        "Failed to detect schema: Qdrant client not connected. Call connect() first."
    ]
    assert s._schema_type is None
    # Once the client is there, the next call asks the server.
    vectordb.call("PUT", f"/collections/{vectordb.collection}", HYBRID)
    s._client = AsyncQdrantClient(url=vectordb.url)
    assert await s.detect_schema() == "hybrid"


async def test_client_property_and_close(qsettings, vectordb):
    from kestrune.storage.qdrant import QdrantStorage, ResponseHandlingException

    s = QdrantStorage()
    with pytest.raises(RuntimeError, match=r"^Qdrant client not connected\. Call connect\(\) first\.$"):
        s.client
    await s.close()  # nothing to close
    await s.connect()
    client = s.client
    await s.close()
    assert s.client is client and s._schema_type == "hybrid"
    with pytest.raises(ResponseHandlingException, match="closed"):
        await client.get_collections()
    await s.connect()  # a new client
    assert s.client is not client
    assert await s.count_points() == 0


async def test_get_qdrant_connects_once_and_reset_drops_it(qsettings, vectordb: VectorDb):
    from kestrune.storage import qdrant

    first, second = await asyncio.gather(qdrant.get_qdrant(), qdrant.get_qdrant())
    assert first is second is qdrant._qdrant_storage
    assert vectordb.routes().count("GET /collections") == 1
    assert await qdrant.get_qdrant() is first
    await qdrant.reset_qdrant()
    assert qdrant._qdrant_storage is None
    await qdrant.reset_qdrant()  # nothing to reset
    fresh = await qdrant.get_qdrant()
    assert fresh is not first and fresh._schema_type == "hybrid"


async def test_get_qdrant_after_a_failed_connect_connects_again(qsettings, vectordb: VectorDb):
    from kestrune.storage import qdrant

    qsettings.qdrant_url = f"http://127.0.0.1:{free_port()}"
    with pytest.raises(qdrant.ResponseHandlingException):
        await qdrant.get_qdrant()
    stored = qdrant._qdrant_storage
    assert stored is not None
    qsettings.qdrant_url = vectordb.url
    assert await qdrant.get_qdrant() is stored
    assert stored._schema_type == "hybrid"
    assert vectordb.routes()[0] == "GET /collections"


async def test_get_qdrant_returns_a_store_it_did_not_build_as_it_is(vector_store, vectordb: VectorDb):
    from kestrune.storage import qdrant

    client = vector_store.client
    qdrant._qdrant_storage = vector_store
    assert await qdrant.get_qdrant() is vector_store
    assert vector_store.client is client and vectordb.requests() == []


async def test_get_qdrant_stores_nothing_when_construction_fails(qsettings):
    from kestrune.storage import qdrant

    del qsettings.qdrant_collection
    with pytest.raises(AttributeError):
        await qdrant.get_qdrant()
    assert qdrant._qdrant_storage is None


async def test_recreate_deletes_the_points_and_builds_the_hybrid_schema(vector_store, vectordb: VectorDb, caplog):
    from qdrant_points import entity, put

    await put(vector_store, [entity(1), entity(2)])
    with caplog.at_level(logging.WARNING, logger="kestrune.storage.qdrant"):
        await vector_store.recreate_collection_hybrid()
    assert caplog.records[0].getMessage() == f"Recreating collection '{vectordb.collection}' with hybrid schema"
    assert vector_store._schema_type == "hybrid"
    assert await vector_store.count_points() == 0
    assert sum(r.endswith("/index") for r in vectordb.routes()) == 4


async def test_recreate_raises_when_the_deletion_fails(qsettings):
    from kestrune.storage.qdrant import AsyncQdrantClient, QdrantStorage, ResponseHandlingException

    s = QdrantStorage()
    with pytest.raises(RuntimeError, match="not connected"):
        await s.recreate_collection_hybrid()
    qsettings.qdrant_url = f"http://127.0.0.1:{free_port()}"
    s = QdrantStorage()
    s._schema_type = "dense_only"
    s._client = AsyncQdrantClient(url=qsettings.qdrant_url)
    with pytest.raises(ResponseHandlingException):
        await s.recreate_collection_hybrid()
    assert s._schema_type == "dense_only"


async def test_api_key_setting_is_sent_as_header(qsettings):
    from fixtures_vectordb import vectordb_command
    from kestrune.storage import qdrant
    from servers import start_local_server

    server = start_local_server(vectordb_command(), env={"KESTRUNE_VECTORDB_API_KEY": "k-123"})
    try:
        qsettings.qdrant_url = server.url
        with pytest.raises(qdrant.UnexpectedResponse) as err:
            await qdrant.QdrantStorage().connect()
        assert err.value.status_code == 401
        assert "k-123" not in str(err.value)
        qsettings.qdrant_api_key = "k-123"
        s = qdrant.QdrantStorage()
        await s.connect()
        assert s._schema_type == "hybrid"
    finally:
        server.stop()
