"""Query embedding and the direct dense-only and sparse-only searches."""

from __future__ import annotations

import copy

import pytest

from kestrune.embeddings import EmbeddingAPIError
from kestrune.search.hybrid import HybridSearch
from kestrune.sparse import SparseResult

from .conftest import DIM, PROFILE, hybrid_spans, put_points, store_queries, uid


def profile_condition(version=PROFILE):
    return {"key": "sparse_profile", "match": {"value": version}}


@pytest.fixture
def searcher(env):
    return HybridSearch()


# caller's filters -> the must-list sent, in order
SPARSE_FILTERS = [
    (None, [profile_condition()]),
    ({}, [profile_condition()]),
    ({"repo": "r1", "file": ["cfg.py", "main.go"]},
     [{"key": "repo", "match": {"value": "r1"}}, {"key": "file", "match": {"any": ["cfg.py", "main.go"]}},
      profile_condition()]),
    # The caller's own profile entry is replaced where it stands, never doubled.
    ({"sparse_profile": "v0", "repo": "r1"}, [profile_condition(), {"key": "repo", "match": {"value": "r1"}}]),
]


@pytest.mark.parametrize("filters,conditions", SPARSE_FILTERS)
async def test_sparse_only_filter_order(corpus, searcher, vectordb, filters, conditions):
    given = copy.deepcopy(filters)
    hits = await searcher.sparse_only_search("parse config flags", filters=filters)
    (body,) = store_queries(vectordb)
    assert body.pop("with_vector", False) is False  # vectors are not requested
    assert body == {"query": body["query"], "using": "sparse", "filter": {"must": conditions}, "limit": 10,
                    "with_payload": True}
    assert set(body["query"]) == {"indices", "values"}
    assert filters == given
    assert hits and all(h["sparse_profile"] == PROFILE for h in hits)
    assert hybrid_spans() == []  # no tracing, and no cache either


async def test_sparse_only_sends_the_query_vector_and_top_k(corpus, searcher, vectordb, env):
    hits = await searcher.sparse_only_search("parse config flags", top_k=3)
    (body,) = store_queries(vectordb)
    expected = searcher._sparse_service.embed_single("parse config flags")
    assert (body["query"]["indices"], body["query"]["values"]) == (expected.indices, expected.values)
    assert body["limit"] == 3 and len(hits) == 3
    assert [h["score"] for h in hits] == sorted((h["score"] for h in hits), reverse=True)
    env.sparse_profile_version = "v9"  # read at each call: no point has this profile
    assert await searcher.sparse_only_search("parse config flags") == []


async def test_point_ids_and_payload_fields(store, searcher, vectordb):
    # Integer and UUID ids come back as text in both paths.
    u = uid()
    await put_points(store, [
        {"id": 7, "text": "seven parse", "file": "s.py", "repo": "r"},
        {"id": u, "text": "uuid parse", "file": "u.py", "repo": "r"},
    ])
    sparse_hits = await searcher.sparse_only_search("parse")
    dense_hits = await searcher.semantic_only_search("seven parse")
    assert {h["id"] for h in sparse_hits} == {"7", u} == {h["id"] for h in dense_hits}
    assert dense_hits[0]["id"] == "7"
    assert all(isinstance(h["score"], float) for h in sparse_hits)

    # A payload "id" or "score" overrides the point's own in the direct sparse search.
    vector = searcher._sparse_service.embed_single("overridden")
    status, _ = vectordb.call("PUT", f"/collections/{vectordb.collection}/points?wait=true", {"points": [{
        "id": 8, "vector": {"dense": [1.0] * DIM, "sparse": {"indices": vector.indices, "values": vector.values}},
        "payload": {"id": "payload-id", "sparse_profile": PROFILE, "score": "payload-score", "text": "x"}}]})
    assert status == 200
    (hit,) = await searcher.sparse_only_search("overridden")
    assert hit == {"id": "payload-id", "score": "payload-score", "sparse_profile": PROFILE, "text": "x"}
    assert list(hit) == ["id", "score", "sparse_profile", "text"]


async def test_semantic_only_passes_filters_unchanged(corpus, searcher, vectordb, embedapi):
    hits = await searcher.semantic_only_search(corpus[0]["text"])
    assert hits[0]["id"] == "1" and len(hits) == len(corpus)
    hits = await searcher.semantic_only_search(corpus[0]["text"], 2, {"repo": "r2"})
    first, second = store_queries(vectordb)
    assert "filter" not in first and first["limit"] == 10 and first["using"] == "dense"
    assert second["filter"] == {"must": [{"key": "repo", "match": {"value": "r2"}}]} and second["limit"] == 2
    assert [h["repo"] for h in hits] == ["r2", "r2"]
    assert [r["json"]["input"] for r in embedapi.requests()] == [[corpus[0]["text"]]] * 2
    assert hybrid_spans() == []


async def test_embed_query_dense_then_sparse(searcher, embedapi, core):
    dense, sparse = await searcher._embed_query("parse config")
    assert len(dense) == DIM and isinstance(sparse, SparseResult)
    assert sparse == searcher._sparse_service.embed_single("parse config")
    (request,) = embedapi.requests()
    assert request["json"]["input"] == ["parse config"]
    assert core.names()[0] == "sparse_embed_single"


async def test_embed_query_failure_skips_the_sparse_side(searcher, embedapi, core):
    embedapi.faults({"status": 400})  # not retried
    with pytest.raises(EmbeddingAPIError):
        await searcher._embed_query("parse config")
    assert core.names() == []
