"""EmbeddingService against the local embeddings server: batching, task types, spans."""

from __future__ import annotations

import json

import pytest

from kestrune._local.embedapi.server import vector_for

TEXTS = ["alpha", "beta", "gamma", "delta", "epsilon"]


def expected(texts, dimension=8):
    return [vector_for(t, dimension) for t in texts]


@pytest.mark.parametrize(
    "batch_size, count, batches, lines",
    [
        (2, 5, [["alpha", "beta"], ["gamma", "delta"], ["epsilon"]],
         ["Embedded batch 1/3", "Embedded batch 2/3", "Embedded batch 3/3"]),
        (2, 2, [["alpha", "beta"]], []),
        (2, 3, [["alpha", "beta"], ["gamma"]], ["Embedded batch 1/2", "Embedded batch 2/2"]),
        (32, 5, [TEXTS], []),
        (1, 2, [["alpha"], ["beta"]], ["Embedded batch 1/2", "Embedded batch 2/2"]),
    ],
)
def test_batches_go_out_in_order(dense, embedapi, debug_lines, batch_size, count, batches, lines):
    service = dense(embedding_batch_size=batch_size)
    vectors = service.encode(TEXTS[:count])
    assert vectors == expected(TEXTS[:count])
    assert embedapi.inputs() == batches
    assert debug_lines() == lines


@pytest.mark.parametrize("texts", [[], None, ()])
def test_nothing_to_embed_sends_nothing(dense, embedapi, spans, texts):
    assert dense().encode(texts) == []
    assert dense().encode(texts, task=None) == []  # the task is not looked at
    assert embedapi.stats()["embeddings"] == 0
    assert spans.finished_spans() == []


@pytest.mark.parametrize(
    "task, sent",
    [
        ("retrieval.passage", "RETRIEVAL_DOCUMENT"),
        ("retrieval.query", "RETRIEVAL_QUERY"),
        ("retrieval.document", "RETRIEVAL_DOCUMENT"),
        ("code_retrieval.query", "CODE_RETRIEVAL_QUERY"),
        ("Retrieval.query", "RETRIEVAL.QUERY"),  # not in the map: upper-cased whole
        ("clustering", "CLUSTERING"),
    ],
)
def test_task_names_map_to_provider_task_types(dense, embedapi, spans, task, sent):
    dense().encode(["x"], task=task)
    (request,) = embedapi.requests()
    assert request["json"]["task_type"] == sent
    (span,) = spans.finished_spans()
    assert span.attributes["metadata.embedding.task"] == task


def test_single_text_default_task_and_request_shape(dense, embedapi):
    service = dense(embedding_model="openai/text-embedding-3-small", embedding_dimension=12)
    assert service.encode_single("one text") == vector_for("one text", 12)
    (request,) = embedapi.requests()
    assert request["path"] == "/v1/embeddings"
    assert request["json"] == {
        "model": "text-embedding-3-small",  # provider prefix not sent
        "input": ["one text"],
        "dimensions": 12,
        "encoding_format": "float",
        "task_type": "RETRIEVAL_DOCUMENT",
    }


def test_span_records_call_not_texts(dense, spans):
    first = "f" * 150 + "g" * 350
    service = dense(embedding_batch_size=1, embedding_model="m-1")
    service.encode([first, "SECOND-TEXT"], task="retrieval.query")
    (span,) = spans.finished_spans()
    assert (span.name, span.kind, span.tracer_name, span.status) == (
        "embeddings.encode", "EMBEDDING", "kestrune.embeddings", "OK")
    attrs = dict(span.attributes)
    assert json.loads(attrs.pop("input.value")) == {
        "task": "retrieval.query", "text_preview": first[:200]}
    assert json.loads(attrs.pop("output.value")) == {"vectors_count": 2, "vector_dimension": 8}
    assert attrs == {
        "openinference.span.kind": "EMBEDDING",
        "embedding.model_name": "m-1",
        "metadata.embedding.task": "retrieval.query",
        "metadata.embedding.text_count": 2,
    }
    assert not any("SECOND-TEXT" in text for text in spans.iter_span_texts(span))


@pytest.mark.parametrize(
    "fault, error",
    [
        ({"body": "no-embedding"}, KeyError),
        ({"body": "not-json"}, "EmbeddingAPIError"),
        ({"body": "no-data"}, "EmbeddingAPIError"),
        ({"status": 400}, "EmbeddingAPIError"),
    ],
)
def test_failed_batch_is_recorded_and_drops_earlier_vectors(dense, embedapi, spans, fault, error):
    import kestrune.embeddings as emb

    error = getattr(emb, error) if isinstance(error, str) else error
    service = dense(embedding_batch_size=2)
    embedapi.faults({}, fault)  # the second batch fails
    with pytest.raises(error):
        service.encode(TEXTS)
    assert embedapi.stats()["embeddings"] == 2  # not retried, third batch never sent
    (span,) = spans.finished_spans()
    assert span.status == "ERROR" and span.ended
    assert [e["name"] for e in span.events] == ["exception"]
    assert "output.value" not in span.attributes


@pytest.mark.parametrize("batch_size", [0, -1])
def test_unusable_batch_size_fails_inside_the_span(dense, embedapi, spans, batch_size):
    service = dense(embedding_batch_size=batch_size)
    with pytest.raises(ValueError, match="embedding_batch_size"):
        service.encode(["a"])
    assert embedapi.stats()["embeddings"] == 0
    (span,) = spans.finished_spans()
    assert span.status == "ERROR"


def test_errors_before_the_span_open_none(dense, embedapi, spans):
    service = dense()
    for task in (7, None):
        with pytest.raises(AttributeError):
            service.encode(["a"], task=task)  # no upper-cased form
    with pytest.raises(TypeError):
        service.encode([7])  # no preview of the first text
    assert spans.finished_spans() == []
    assert embedapi.stats()["embeddings"] == 0


def test_reply_without_items(dense, embedapi, spans):
    service = dense()
    embedapi.faults({"body": "no-items"})
    assert service.encode(["a"]) == []
    assert json.loads(spans.finished_spans()[0].attributes["output.value"])["vectors_count"] == 0
    embedapi.faults({"body": "no-items"})
    with pytest.raises(IndexError):
        service.encode_single("a")


def test_settings_are_read_once(dense, embedapi, settings):
    service = dense(embedding_batch_size=2, embedding_dimension=8)
    settings.embedding_batch_size = 1
    settings.embedding_dimension = 99
    assert service.dimension == 8
    assert embedapi.stats()["embeddings"] == 0  # dimension asks nothing
    service.encode(TEXTS[:2])
    assert embedapi.inputs() == [TEXTS[:2]]
    assert [service._model, service._batch_size, service._timeout] == [
        "text-embedding-3-small", 2, 10.0]


def test_missing_setting_fails_construction(embedapi, settings):
    from kestrune.embeddings import EmbeddingService

    del settings.embedding_timeout
    with pytest.raises(AttributeError):
        EmbeddingService()


def test_task_type_dropped_for_endpoint_that_refuses_it(settings, spans):
    from fixtures_embedapi import start_embedapi
    from kestrune.embeddings import EmbeddingService

    strict = start_embedapi("--reject-task-type")
    try:
        settings.embedding_api_base = strict.base_url
        settings.embedding_dimension = 4
        service = EmbeddingService()
        assert service.encode(["a"]) == [vector_for("a", 4)]
        assert service.encode(["b"]) == [vector_for("b", 4)]
        sent = [("task_type" in r["json"]) for r in strict.requests()]
        assert sent == [True, False, False]  # refused once, then never sent again
        assert all(s.status == "OK" for s in spans.finished_spans())
    finally:
        strict.server.stop()
