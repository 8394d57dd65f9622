"""The native client in the client library's shape, and its models."""

from __future__ import annotations

import asyncio

import pytest

from fixtures_vectordb import VectorDb
from servers import free_port


@pytest.fixture
async def client(vectordb):
    from kestrune.storage.qdrant import AsyncQdrantClient

    c = AsyncQdrantClient(url=vectordb.url + "/")
    yield c
    await c.close()


def test_models_are_keyword_records_with_equality_and_repr():
    from kestrune.storage.qdrant import models as m

    cond = m.FieldCondition(key="repo", match=m.MatchValue(value="r"))
    assert cond == m.FieldCondition(key="repo", match=m.MatchValue(value="r"))
    assert cond != m.FieldCondition(key="repo", match=m.MatchAny(any=["r"]))
    assert m.Range(lt=1.0) != m.Range(gt=1.0) and m.PayloadField(key="k") != "k"
    assert repr(m.MatchValue(value="r")) == "MatchValue(value='r')"
    assert repr(m.FusionQuery(fusion=m.Fusion.RRF)) == "FusionQuery(fusion=<Fusion.RRF: 'rrf'>)"
    assert cond.range is None and cond.key == "repo"
    with pytest.raises(TypeError, match="'key' is required"):
        m.FieldCondition(match=m.MatchValue(value=1))
    with pytest.raises(TypeError, match="unexpected field 'colour'"):
        m.PayloadField(key="k", colour="red")
    with pytest.raises(TypeError):
        m.PayloadField("k")
    with pytest.raises(TypeError):
        hash(cond)
    assert (m.Distance.COSINE, m.Modifier.IDF, m.ScalarType.INT8, m.PayloadSchemaType.KEYWORD) == (
        "Cosine", "idf", "int8", "keyword")
    import kestrune.storage.qdrant as q
    from kestrune.storage.qdrant.models import Filter

    assert Filter is m.Filter and q.SparseVector is m.SparseVector


async def test_collection_requests_and_typed_replies(client, vectordb: VectorDb):
    from kestrune.storage.qdrant import models as m

    c = vectordb.collection
    created = await client.create_collection(
        collection_name=c,
        vectors_config={"dense": m.VectorParams(size=3, distance=m.Distance.COSINE)},
        sparse_vectors_config={"sparse": m.SparseVectorParams(modifier=m.Modifier.IDF)},
        quantization_config=m.ScalarQuantization(
            scalar=m.ScalarQuantizationConfig(type=m.ScalarType.INT8, quantile=0.99, always_ram=True)),
        optimizers_config=m.OptimizersConfigDiff(indexing_threshold=10000),
    )
    assert created is True
    assert vectordb.requests()[0]["body"] == {
        "vectors": {"dense": {"size": 3, "distance": "Cosine"}},
        "sparse_vectors": {"sparse": {"modifier": "idf"}},
        "optimizers_config": {"indexing_threshold": 10000},
        "quantization_config": {"scalar": {"type": "int8", "quantile": 0.99, "always_ram": True}},
    }
    result = await client.create_payload_index(c, "repo", m.PayloadSchemaType.KEYWORD)
    assert result.status == m.UpdateStatus.COMPLETED
    listing = await client.get_collections()
    assert m.CollectionDescription(name=c) in listing.collections

    info = await client.get_collection(c)
    assert info.status is m.CollectionStatus.GREEN and info.status.value == "green"
    assert info.points_count == 0
    assert info.config.params.vectors == {"dense": m.VectorParams(size=3, distance=m.Distance.COSINE)}
    assert info.config.params.sparse_vectors == {"sparse": m.SparseVectorParams(modifier=m.Modifier.IDF)}
    assert info.config.quantization_config.scalar.type is m.ScalarType.INT8
    assert await client.delete_collection(c) is True
    assert await client.delete_collection(c) is False


async def test_points_round_trip(client, vectordb: VectorDb):
    from kestrune.storage.qdrant import models as m

    c = vectordb.collection
    await client.create_collection(
        c, vectors_config={"dense": m.VectorParams(size=2, distance=m.Distance.DOT)},
        sparse_vectors_config={"sparse": m.SparseVectorParams()})
    points = [m.PointStruct(id=i, vector={"dense": [1.0, float(i)], "sparse": m.SparseVector(indices=[i], values=[1.0])},
                            payload={"repo": "a" if i < 3 else "b", "n": i}) for i in range(1, 5)]
    await client.upsert(c, points, update_filter=None)
    reply = await client.query_points(
        c, prefetch=[m.Prefetch(query=[1.0, 0.0], using="dense", limit=4),
                     m.Prefetch(query=m.SparseVector(indices=[4], values=[1.0]), using="sparse", limit=4)],
        query=m.FusionQuery(fusion=m.Fusion.RRF), limit=2,
        query_filter=m.Filter(must=[m.FieldCondition(key="repo", match=m.MatchValue(value="b"))]))
    assert [type(p).__name__ for p in reply.points] == ["ScoredPoint", "ScoredPoint"]
    assert {p.id for p in reply.points} == {3, 4} and reply.points[0].payload["repo"] == "b"

    by_repo = m.Filter(must=[m.FieldCondition(key="repo", match=m.MatchValue(value="a"))])
    assert (await client.count(c)).count == 4
    counted = await client.count(c, count_filter=by_repo, exact=True)
    assert type(counted).__name__ == "CountResult" and counted.count == 2
    assert vectordb.requests()[-1]["body"] == {"exact": True,
                                               "filter": {"must": [{"key": "repo", "match": {"value": "a"}}]}}

    records, offset = await client.scroll(c, limit=3, with_vectors=True)
    assert [r.id for r in records] == [1, 2, 3] and offset == 4
    assert records[0].vector == {"dense": [1.0, 1.0], "sparse": m.SparseVector(indices=[1], values=[1.0])}

    await client.set_payload(c, {"repo": "z"}, points=[1])
    await client.set_payload(c, {"tag": "t"}, points=m.Filter(must=[m.FieldCondition(key="repo", match=m.MatchValue(value="b"))]))
    await client.delete(c, points_selector=m.PointIdsList(points=[2]))
    await client.delete(c, m.FilterSelector(filter=m.Filter(must=[m.FieldCondition(key="n", match=m.MatchAny(any=[4]))])))
    records, offset = await client.scroll(c, with_payload=["repo", "tag"])
    assert [(r.id, r.payload) for r in records] == [(1, {"repo": "z"}), (3, {"repo": "b", "tag": "t"})]
    assert offset is None and records[0].vector is None


async def test_errors(client, vectordb: VectorDb):
    from kestrune.storage.qdrant import AsyncQdrantClient, ResponseHandlingException, UnexpectedResponse

    with pytest.raises(UnexpectedResponse) as err:
        await client.get_collection(vectordb.collection)
    assert err.value.status_code == 404 and err.value.reason_phrase == "Not Found"
    assert f"Collection `{vectordb.collection}` doesn't exist!" in err.value.content.decode()
    assert str(err.value).startswith("Unexpected Response: 404 (Not Found)")

    down = AsyncQdrantClient(url=f"http://127.0.0.1:{free_port()}", api_key="secret-key-1")
    with pytest.raises(ResponseHandlingException) as err:
        await down.get_collections()
    assert "secret-key-1" not in str(err.value)
    with pytest.raises(ValueError):  # NaN is no JSON: refused before sending
        await client.query_points(vectordb.collection, query=[float("nan")])


async def test_operations_are_coroutines_that_run_concurrently(client, vectordb: VectorDb):
    coro = client.get_collections()
    assert asyncio.iscoroutine(coro)
    coro.close()
    replies = await asyncio.gather(*(client.get_collections() for _ in range(20)))
    assert len(replies) == 20 and vectordb.routes().count("GET /collections") == 20


async def test_a_cancelled_request_leaves_the_client_usable(client, vectordb: VectorDb):
    from kestrune.storage.qdrant import models as m

    await client.create_collection(vectordb.collection, vectors_config=m.VectorParams(size=2, distance=m.Distance.DOT))
    await client.upsert(vectordb.collection, [m.PointStruct(id=i, vector=[1.0, i]) for i in range(1, 200)])
    task = asyncio.ensure_future(client.query_points(vectordb.collection, query=[1.0, 1.0], limit=5))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    reply = await asyncio.wait_for(client.query_points(vectordb.collection, query=[0.0, 1.0], limit=2), 30)
    assert [p.id for p in reply.points] == [199, 198]
