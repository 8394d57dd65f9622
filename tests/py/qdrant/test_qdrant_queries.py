"""Dense, sparse and fused hybrid queries."""

from __future__ import annotations

import logging

import pytest

from qdrant_points import dense, entity, put, sparse
from fixtures_vectordb import VectorDb


def rrf(*rankings: list[str], k: int = 2) -> dict[str, float]:
    """Reciprocal rank fusion with 0-based ranks, as the server computes it."""
    scores: dict[str, float] = {}
    for ranking in rankings:
        for rank, point_id in enumerate(ranking):
            scores[point_id] = scores.get(point_id, 0.0) + 1.0 / (k + rank)
    return scores


async def test_hybrid_search_fuses_prefetches_of_three_times_top_k(vector_store, vectordb: VectorDb):
    from kestrune.storage.qdrant.models import SparseVector

    # Dense similarity to the query ranks 4, 3, 5, 2, 6, 1, ...; the sparse
    # weights rank 5, 3, 9, 1, 7, 2, then 4: point 4 misses the sparse
    # candidates only because each prefetch stops at 3 x top_k = 6.
    weights = {5: 10, 3: 9, 9: 8, 1: 7, 7: 6, 2: 5, 4: 4, 6: 3, 8: 2, 10: 1}
    ids = range(1, 11)
    await put(vector_store, [entity(i) for i in ids],
              dense_vectors=[[1.0, 0.1 * i, 0.0, 0.0] for i in ids],
              sparse_vectors=[SparseVector(indices=[1], values=[float(weights[i])]) for i in ids])
    dense_q, sparse_q = [1.0, 0.35, 0.0, 0.0], sparse(1)
    vectordb.mark()
    hits = await vector_store.hybrid_search(dense_q, sparse_q, top_k=2)

    (request,) = vectordb.requests()
    body = request["body"]
    assert [(p["using"], p["limit"]) for p in body["prefetch"]] == [("dense", 6), ("sparse", 6)]
    assert body["query"] == {"fusion": "rrf"} and body["limit"] == 2 and body["with_payload"] is True
    assert "filter" not in body and all("filter" not in p for p in body["prefetch"])

    dense_rank = [h["id"] for h in await vector_store.search(dense_q, top_k=6)]
    sparse_rank = [h["id"] for h in await vector_store.sparse_search(sparse_q, top_k=6)]
    assert dense_rank == ["4", "3", "5", "2", "6", "1"]
    assert sparse_rank == ["5", "3", "9", "1", "7", "2"]
    assert [(h["id"], h["score"]) for h in hits] == [("5", pytest.approx(0.75)), ("3", pytest.approx(2 / 3))]
    assert rrf(dense_rank, sparse_rank)["4"] == 0.5  # what top_k 2 could see of point 4
    # With top_k 3 each prefetch keeps 9 candidates, and point 4 is the 7th sparse one.
    third = await vector_store.hybrid_search(dense_q, sparse_q, top_k=3)
    assert [(h["id"], h["score"]) for h in third][2] == ("4", pytest.approx(1 / 2 + 1 / 8))
    assert hits[0]["text"] == "text 5" and "vector" not in hits[0]


async def test_sparse_weight_counts_the_word_ranking_that_many_times(vector_store, vectordb: VectorDb):
    from kestrune.storage.qdrant.models import SparseVector

    # Point 1 is first by its words and second by meaning, point 2 the other
    # way round: counted alike they tie, so only a weight lets the words decide.
    await put(vector_store, [entity(1), entity(2)],
              dense_vectors=[dense(2), dense(1)],
              sparse_vectors=[SparseVector(indices=[1], values=[2.0]), SparseVector(indices=[1], values=[1.0])])
    dense_q, sparse_q = dense(1), sparse(1)
    plain = await vector_store.hybrid_search(dense_q, sparse_q, top_k=2, filters={"repo": "r"})
    assert plain[0]["score"] == pytest.approx(plain[1]["score"]) == pytest.approx(1 / 2 + 1 / 3)

    vectordb.mark()
    hits = await vector_store.hybrid_search(dense_q, sparse_q, top_k=2, filters={"repo": "r"}, sparse_weight=3)
    assert [(h["id"], h["score"]) for h in hits] == [("1", pytest.approx(1 / 3 + 3 / 2)),
                                                     ("2", pytest.approx(1 / 2 + 3 / 3))]
    body = vectordb.requests()[0]["body"]
    expected = {"must": [{"key": "repo", "match": {"value": "r"}}]}
    assert [(p["using"], p["limit"], p["filter"]) for p in body["prefetch"]] == \
        [("dense", 6, expected)] + [("sparse", 6, expected)] * 3
    assert body["prefetch"][1]["query"] == body["prefetch"][3]["query"] == {"indices": [1], "values": [1.0]}
    with pytest.raises(ValueError, match="at least 1"):
        await vector_store.hybrid_search(dense_q, sparse_q, sparse_weight=0)


async def test_filters_restrict_both_prefetches_only(vector_store, vectordb: VectorDb):
    await put(vector_store, [entity(i, repo="r" if i % 2 else "s") for i in range(1, 7)])
    vectordb.mark()
    hits = await vector_store.hybrid_search(dense(1), sparse(1, 2, 3, 4, 5), top_k=5, filters={"repo": "r"})
    body = vectordb.requests()[0]["body"]
    expected = {"must": [{"key": "repo", "match": {"value": "r"}}]}
    assert [p["filter"] for p in body["prefetch"]] == [expected, expected]
    assert "filter" not in body
    assert {h["repo"] for h in hits} == {"r"} and len(hits) == 3


async def test_dense_and_sparse_queries(vector_store, vectordb: VectorDb):
    await put(vector_store, [entity(1, language="py"), entity(2, language="go"), entity(3, language="py")],
              sparse_vectors=[sparse(1), sparse(1, 2), sparse(3)])
    vectordb.mark()
    hits = await vector_store.search(dense(3), top_k=2, filters={"language": ["py"]})
    assert [h["id"] for h in hits] == ["3", "1"]
    hits = await vector_store.sparse_search(sparse(1), filters={"language": "py"})
    assert [h["id"] for h in hits] == ["1"]
    dense_req, sparse_req = (r["body"] for r in vectordb.requests())
    assert dense_req["using"] == "dense" and dense_req["limit"] == 2
    assert dense_req["filter"] == {"must": [{"key": "language", "match": {"any": ["py"]}}]}
    assert sparse_req["using"] == "sparse" and sparse_req["limit"] == 10
    assert sparse_req["query"] == {"indices": [1], "values": [1.0]}


async def test_hits_carry_text_ids_and_the_payload(vector_store, vectordb: VectorDb):
    c = vectordb.collection
    vectordb.call("PUT", f"/collections/{c}/points?wait=true", {"points": [
        {"id": 7, "vector": {"dense": dense(1), "sparse": {"indices": [1], "values": [1.0]}}},
        {"id": "6f1c3e2a-9b7d-4c1e-8a2b-3d4e5f6a7b8c", "vector": {"dense": dense(2)},
         "payload": {"file": "a.py", "nested": {"k": [1, 2]}}},
    ]})
    hits = await vector_store.search(dense(1), top_k=5)
    assert hits[0] == {"id": "7", "score": pytest.approx(1.0)}
    assert hits[1]["id"] == "6f1c3e2a-9b7d-4c1e-8a2b-3d4e5f6a7b8c"
    assert list(hits[1]) == ["id", "score", "file", "nested"] and hits[1]["nested"] == {"k": [1, 2]}
    assert await vector_store.sparse_search(sparse(40)) == []  # no overlap: an empty reply


@pytest.mark.parametrize("layout", ["dense_only", "missing"])
async def test_sparse_search_needs_the_hybrid_schema(qsettings, vectordb: VectorDb, caplog, layout):
    from kestrune.storage.qdrant import AsyncQdrantClient, QdrantStorage

    if layout == "dense_only":
        vectordb.call("PUT", f"/collections/{vectordb.collection}", {"vectors": {"size": 4, "distance": "Cosine"}})
    s = QdrantStorage()
    s._client = AsyncQdrantClient(url=vectordb.url)
    assert await s.detect_schema() == layout
    vectordb.mark()
    with caplog.at_level(logging.WARNING, logger="kestrune.storage.qdrant"):
        assert await s.sparse_search(sparse(1), filters={"repo": "r"}) == []
    assert [r.getMessage() for r in caplog.records] == [
        "Sparse search requires hybrid schema - falling back to empty results"]
    assert vectordb.requests() == []
    if layout == "dense_only":
        from kestrune.storage.qdrant import UnexpectedResponse

        with pytest.raises(UnexpectedResponse) as err:  # no schema check: the server refuses the names
            await s.hybrid_search(dense(1), sparse(1))
        assert err.value.status_code == 400
        await s.search(dense(1))
        assert "using" not in vectordb.requests()[-1]["body"]


async def test_queries_without_a_client(embedding_service, caplog):
    from kestrune.storage.qdrant import QdrantStorage

    s = QdrantStorage()
    with pytest.raises(RuntimeError, match="Call connect"):
        await s.hybrid_search(dense(1), sparse(1))
    with caplog.at_level(logging.WARNING, logger="kestrune.storage.qdrant"):
        with pytest.raises(RuntimeError, match="Call connect"):
            await s.search(dense(1))
        assert await s.sparse_search(sparse(1)) == []
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        "Failed to detect schema", "Failed to detect schema",
        "Sparse search requires hybrid schema - falling back to empty results"]
