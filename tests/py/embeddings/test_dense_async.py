"""The coroutine forms of EmbeddingService: same requests, spans and errors."""

from __future__ import annotations

import asyncio
import json
import time

import pytest

from kestrune._local.embedapi.server import vector_for
from waiting import LoopTurns, until

TEXTS = ["alpha", "beta", "gamma", "delta", "epsilon"]


async def test_batches_in_order_with_one_span(dense, embedapi, spans, debug_lines):
    service = dense(embedding_batch_size=2)
    coro = service.encode_async(TEXTS, task="retrieval.document")
    assert asyncio.iscoroutine(coro)
    assert await coro == [vector_for(t, 8) for t in TEXTS]
    assert embedapi.inputs() == [TEXTS[:2], TEXTS[2:4], TEXTS[4:]]
    assert {r["json"]["task_type"] for r in embedapi.requests()} == {"RETRIEVAL_DOCUMENT"}
    assert debug_lines() == ["Embedded batch 1/3", "Embedded batch 2/3", "Embedded batch 3/3"]
    (span,) = spans.finished_spans()
    assert (span.name, span.status) == ("embeddings.encode_async", "OK")
    assert span.attributes["metadata.embedding.text_count"] == 5
    assert json.loads(span.attributes["output.value"]) == {"vectors_count": 5, "vector_dimension": 8}


async def test_single_text_defaults_to_the_query_task(dense, embedapi):
    service = dense()
    assert await service.encode_single_async("q") == vector_for("q", 8)
    assert service.encode_single("q") == vector_for("q", 8)
    assert [r["json"]["task_type"] for r in embedapi.requests()] == [
        "RETRIEVAL_QUERY", "RETRIEVAL_DOCUMENT"]


@pytest.mark.parametrize("texts", [[], None])
async def test_nothing_to_embed(dense, embedapi, spans, texts):
    assert await dense().encode_async(texts) == []
    assert await dense().encode_async(texts, task=None) == []
    assert embedapi.stats()["embeddings"] == 0 and spans.finished_spans() == []


async def test_failure_in_second_batch(dense, embedapi, spans):
    service = dense(embedding_batch_size=2)
    embedapi.faults({}, {"body": "no-embedding"})
    with pytest.raises(KeyError):
        await service.encode_async(TEXTS)
    (span,) = spans.finished_spans()
    assert span.status == "ERROR" and "output.value" not in span.attributes
    embedapi.faults({"body": "no-items"})
    with pytest.raises(IndexError):
        await service.encode_single_async("x")


async def test_retries_wait_on_the_loop(dense, embedapi):
    service = dense(embedding_max_retries=2)
    embedapi.faults({"status": 429, "retry_after": 0.3}, {"status": 503, "retry_after": 0.3})
    started = time.monotonic()
    async with LoopTurns(0.01) as turns:
        assert await service.encode_async(["a"]) == [vector_for("a", 8)]
    assert time.monotonic() - started >= 0.6
    assert turns.count >= 20  # the loop kept running while the call waited
    assert embedapi.stats()["embeddings"] == 3


async def test_gives_up_and_times_out(dense, embedapi):
    from kestrune.embeddings import EmbeddingAPIError, EmbeddingTimeoutError

    embedapi.faults(*[{"status": 500, "retry_after": 0}] * 3)
    with pytest.raises(EmbeddingAPIError, match="after 1 retry"):
        await dense(embedding_max_retries=1).encode_async(["a"])
    embedapi.reset()
    embedapi.faults({"delay": 1.0})
    with pytest.raises(EmbeddingTimeoutError):
        await dense(embedding_timeout=0.2, embedding_max_retries=0).encode_async(["a"])


async def test_cancellation_ends_the_span_without_recording_it(dense, embedapi, spans):
    service = dense()
    embedapi.faults({"delay": 5.0})
    task = asyncio.create_task(service.encode_async(["a"]))
    await until(lambda: embedapi.stats()["embeddings"] == 1, "the request to arrive")
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    (span,) = spans.finished_spans()
    assert span.ended and span.status != "ERROR" and span.events == []


async def test_concurrent_calls_keep_their_own_spans(dense, embedapi, spans):
    service = dense(embedding_batch_size=1)
    groups = [[f"g{g}-{i}" for i in range(3)] for g in range(4)]
    results = await asyncio.gather(*(service.encode_async(g) for g in groups))
    assert results == [[vector_for(t, 8) for t in g] for g in groups]
    finished = spans.finished_spans("embeddings.encode_async")
    assert len(finished) == 4 and all(s.status == "OK" for s in finished)
    assert embedapi.stats()["embeddings"] == 12
