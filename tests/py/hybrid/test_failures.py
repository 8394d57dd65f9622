"""What a search does when a neighbour fails: cache faults are logged and
skipped, everything else is recorded on the span and raised unchanged."""

from __future__ import annotations

import asyncio
import logging

import pytest

import kestrune.featuregate as featuregate
import kestrune.search.hybrid as hybrid
from kestrune.embeddings import EmbeddingAPIError
from kestrune.search.hybrid import HybridSearch, hybrid_search
from kestrune.storage.qdrant import UnexpectedResponse
from servers import free_port

from .conftest import DIM, PROFILE, hybrid_spans, store_queries, wait_for


def failed(span, error_type):
    assert span.status == "ERROR" and span.ended
    (event,) = span.events
    assert event["attributes"]["exception.type"] == error_type.__qualname__


async def test_unreachable_cache_is_skipped(corpus, env, log, caplog):
    caplog.set_level(logging.DEBUG, logger="kestrune.storage.redis")
    env.redis_url = f"redis://127.0.0.1:{free_port()}/0"
    hits = await hybrid_search("config", 2)
    assert len(hits) == 2
    lines = log(logging.DEBUG)
    assert [line.split(": ")[0] for line in lines] == ["Cache lookup failed", "Cache store failed"]
    assert all(len(line) > len("Cache lookup failed: ") for line in lines)
    assert [r.getMessage() for r in caplog.records if r.name == "kestrune.storage.redis"] == \
        ["Failed to connect to Redis, will retry on next call"] * 2
    assert hybrid_spans()[0].status == "OK"


@pytest.fixture
async def odd_point(store, vectordb):
    """A point whose payload has fields named like the cache calls' own arguments."""
    from kestrune.sparse import get_sparse_service

    vector = get_sparse_service().embed_single("reserved names")
    payload = {"query": "q", "search_type": "s", "top_k": 1, "results": "r", "sparse_profile": PROFILE,
               "text": "reserved names"}
    status, _ = vectordb.call("PUT", f"/collections/{vectordb.collection}/points?wait=true", {"points": [{
        "id": 1, "vector": {"dense": [0.5] * DIM, "sparse": {"indices": vector.indices, "values": vector.values}},
        "payload": payload}]})
    assert status == 200
    vectordb.mark()
    return payload


@pytest.mark.parametrize("name", ["top_k", "query", "search_type", "results"])
async def test_filter_named_like_a_cache_argument(odd_point, env, vectordb, observer, log, name):
    gets_before = observer.info("commandstats").get("cmdstat_get", {}).get("calls", 0)
    hits = await HybridSearch().search("reserved names", top_k=5, filters={name: odd_point[name]},
                                       query_type="sparse")
    assert [h["id"] for h in hits] == ["1"]
    (body,) = store_queries(vectordb)  # the vector query uses the filter
    assert {"key": name, "match": {"value": odd_point[name]}} in body["filter"]["must"]
    lines = log(logging.DEBUG)
    assert [line.split(": ")[0] for line in lines] == ["Cache lookup failed", "Cache store failed"]
    assert all(f"'{name}'" in line for line in lines)
    # Neither call reached the server, so no argument was taken over.
    assert observer.info("commandstats").get("cmdstat_get", {}).get("calls", 0) == gets_before
    assert observer.keys("*") == []


@pytest.fixture
async def dense_only(env, vectordb):
    """A collection with one unnamed dense vector and a few points."""
    status, _ = vectordb.call("PUT", f"/collections/{vectordb.collection}",
                              {"vectors": {"size": DIM, "distance": "Cosine"}})
    assert status == 200
    points = [{"id": i, "vector": [1.0, float(i)] + [0.0] * (DIM - 2), "payload": {"text": f"t{i}"}}
              for i in range(1, 4)]
    status, _ = vectordb.call("PUT", f"/collections/{vectordb.collection}/points?wait=true", {"points": points})
    assert status == 200
    store = await hybrid.get_qdrant()
    assert await store.detect_schema() == "dense_only"
    vectordb.mark()
    yield store
    await store.close()


async def test_dense_only_collection(dense_only, vectordb, observer, caplog):
    caplog.set_level(logging.DEBUG, logger="kestrune.storage.qdrant")
    assert await hybrid_search("t1", 2, query_type="sparse") == []
    assert "Sparse search requires hybrid schema - falling back to empty results" in caplog.messages
    assert observer.keys("*") == []
    hits = await hybrid_search("t1", 2, query_type="dense")
    assert len(hits) == 2 and "using" not in store_queries(vectordb)[-1]
    with pytest.raises(UnexpectedResponse) as raised:
        await hybrid_search("t1", 2)
    spans = hybrid_spans()
    assert [s.status for s in spans] == ["OK", "OK", "ERROR"]
    failed(spans[-1], UnexpectedResponse)
    assert spans[-1].events[0]["attributes"]["exception.message"] == str(raised.value)


async def test_embedding_failure_is_recorded(corpus, env, embedapi):
    embedapi.faults({"status": 400})  # not retried
    with pytest.raises(EmbeddingAPIError):
        await hybrid_search("config", 2, query_type="dense")
    failed(hybrid_spans()[0], EmbeddingAPIError)


async def test_missing_rerank_capability(corpus, env, monkeypatch, observer):
    monkeypatch.setattr(featuregate, "_cached_capabilities", {"commit_history"})
    # Nothing to rerank: no gate and no error.
    assert await hybrid_search("config", 2, {"repo": "none"}, rerank=True) == []
    with pytest.raises(RuntimeError, match="'local_rerank' required for reranking"):
        await hybrid_search("config", 2, rerank=True)
    empty, error = hybrid_spans()
    assert empty.status == "OK"
    failed(error, RuntimeError)
    assert observer.keys("*") == []


@pytest.mark.parametrize("reply,error", [
    ('{"ranking": []}', KeyError),
    ('{"scores": [{"index": 99, "score": 1}]}', IndexError),
    ('{"scores": [{"index": -1, "score": 1}]}', IndexError),
])
async def test_malformed_rerank_reply_is_recorded(corpus, env, core, observer, reply, error):
    core.replies["rerank_scores"] = reply
    with pytest.raises(error):
        await hybrid_search("config", 2, rerank=True)
    failed(hybrid_spans()[0], error)
    assert observer.keys("*") == []


async def test_cancellation_closes_the_span_unrecorded(corpus, env, embedapi):
    embedapi.faults({"delay": 60})
    task = asyncio.create_task(hybrid_search("config", 2))
    await wait_for(lambda: embedapi.stats()["requests"] >= 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (span,) = hybrid_spans()
    assert span.ended and span.status != "ERROR" and span.events == []


async def test_tracing_error_on_a_cache_hit_falls_back_to_the_store(corpus, env, vectordb, monkeypatch, log):
    first = await hybrid_search("config", 2)
    real = hybrid.set_span_attributes

    def refuse_hits(span, attributes):
        if attributes.get("metadata.search.cache_hit"):
            raise LookupError("tracing backend refused")
        real(span, attributes)

    monkeypatch.setattr(hybrid, "set_span_attributes", refuse_hits)
    vectordb.mark()
    assert await hybrid_search("config", 2) == first
    assert len(store_queries(vectordb)) == 1
    assert log(logging.DEBUG) == ["Cache lookup failed: tracing backend refused"]
    assert hybrid_spans()[-1].attributes["metadata.search.cache_hit"] is False


async def test_error_before_the_span_is_not_recorded(env, monkeypatch, spans):
    def broken_start(*args, **kwargs):
        raise RuntimeError("no tracer")

    recorded = []
    monkeypatch.setattr(hybrid, "start_span", broken_start)
    monkeypatch.setattr(hybrid, "record_span_error", lambda span, error: recorded.append(error))
    with pytest.raises(RuntimeError, match="no tracer"):
        await hybrid_search("config")
    assert recorded == [] and hybrid_spans() == []
