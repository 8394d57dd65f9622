"""Retries, time-outs and the API key, against the local embeddings server."""

from __future__ import annotations

import json
import logging
import time

import pytest

from fixtures_embedapi import TEST_API_KEY, guarded_embedapi
from kestrune._local.embedapi.server import vector_for


def rate_limited(retry_after=0.01):
    return {"status": 429, "retry_after": retry_after}


def test_succeeds_after_two_rate_limits(dense, embedapi, spans):
    service = dense(embedding_max_retries=2)
    embedapi.faults(rate_limited(), rate_limited())
    assert service.encode(["a"]) == [vector_for("a", 8)]
    assert embedapi.stats()["embeddings"] == 3
    assert spans.finished_spans()[0].status == "OK"


@pytest.mark.parametrize(
    "fault, status",
    [(rate_limited(), 429), ({"status": 500}, 500), ({"status": 503, "retry_after": 0}, 503)],
)
def test_gives_up_after_max_retries(dense, embedapi, spans, fault, status):
    from kestrune.embeddings import EmbeddingAPIError

    service = dense(embedding_max_retries=2)
    embedapi.faults(*[fault] * 5)
    started = time.monotonic()
    with pytest.raises(EmbeddingAPIError, match=r"after 2 retries") as info:
        service.encode(["a"])
    assert info.value.status_code == status
    assert embedapi.stats()["embeddings"] == 3  # one attempt and two retries
    (span,) = spans.finished_spans()
    assert span.status == "ERROR"
    if status == 500:  # no Retry-After: exponential back-off, 0.5 s then 1 s, less jitter
        assert time.monotonic() - started >= 0.375 + 0.75


@pytest.mark.parametrize(
    "fault", [{"status": 400}, {"status": 401}, {"status": 404},
              {"status": 429, "retry_after": 0, "code": "insufficient_quota"}],
)
def test_client_errors_are_not_retried(dense, embedapi, fault):
    from kestrune.embeddings import EmbeddingAPIError

    embedapi.faults(fault, fault)
    with pytest.raises(EmbeddingAPIError):
        dense().encode(["a"])
    assert embedapi.stats()["embeddings"] == 1


def test_retry_after_is_honoured(dense, embedapi):
    embedapi.faults(rate_limited(0.4))
    started = time.monotonic()
    dense(embedding_max_retries=1).encode(["a"])
    assert time.monotonic() - started >= 0.4


def test_each_attempt_has_the_timeout(dense, embedapi, spans):
    from kestrune.embeddings import EmbeddingAPIError, EmbeddingTimeoutError

    embedapi.faults({"delay": 5.0}, {"delay": 5.0})
    service = dense(embedding_timeout=0.2, embedding_max_retries=0)
    started = time.monotonic()
    with pytest.raises(EmbeddingTimeoutError) as info:
        service.encode(["a"])
    assert time.monotonic() - started < 5.0  # gave up before the reply came
    assert isinstance(info.value, TimeoutError) and isinstance(info.value, EmbeddingAPIError)
    assert spans.finished_spans()[0].status == "ERROR"

    embedapi.reset()
    embedapi.faults({"delay": 1.0})  # the retry gets a prompt reply
    assert dense(embedding_timeout=0.2, embedding_max_retries=1).encode(["b"]) == [
        vector_for("b", 8)]
    assert embedapi.stats()["embeddings"] == 2


def test_unreachable_server_is_retried_then_reported(dense, settings):
    from kestrune.embeddings import EmbeddingAPIError
    from servers import free_port

    settings.embedding_api_base = f"http://127.0.0.1:{free_port()}/v1"
    with pytest.raises(EmbeddingAPIError, match="after 1 retry") as info:
        dense(embedding_max_retries=1).encode(["a"])
    assert info.value.status_code is None


def test_api_key_travels_only_in_the_header(dense, embedapi):
    with guarded_embedapi(TEST_API_KEY) as api:  # any other key is refused
        assert dense(embedding_api_base=api.base_url).encode(["a"]) == [vector_for("a", 8)]
        (request,) = api.requests()
    assert request["headers"]["authorization"] == "[redacted]"
    assert TEST_API_KEY not in json.dumps(request)


def test_api_key_and_base_fall_back_to_the_environment(dense, embedapi, settings, monkeypatch):
    with guarded_embedapi("sk-from-env") as api:
        monkeypatch.setenv("OPENAI_API_KEY", "sk-from-env")
        monkeypatch.setenv("OPENAI_API_BASE", api.base_url)
        settings.embedding_api_key = None
        settings.embedding_api_base = None
        assert dense().encode(["a"]) == [vector_for("a", 8)]
        assert api.stats()["embeddings"] == 1


def test_api_key_never_reaches_logs_spans_or_errors(settings, spans, caplog):
    from kestrune.embeddings import EmbeddingAPIError, EmbeddingService

    caplog.set_level(logging.DEBUG)
    right, wrong = "sk-the-right-key-0c7e", "sk-wrong-key-4f9a2b"
    errors = []
    with guarded_embedapi(right) as guarded:
        settings.embedding_api_base = guarded.base_url
        settings.embedding_max_retries = 2
        server_error = {"status": 500, "retry_after": 0}
        for key, faults, status in [(right, [rate_limited(), server_error, server_error], 500),
                                    (wrong, [], 401)]:  # the 401 echoes the key it got
            settings.embedding_api_key = key
            guarded.faults(*faults)
            with pytest.raises(EmbeddingAPIError) as info:
                EmbeddingService().encode(["a"])
            assert info.value.status_code == status
            errors.append(info.value)
        assert guarded.stats()["embeddings"] == 3
        logged = json.dumps(guarded.requests())

    texts = [logged] + [text for e in errors for text in (str(e), repr(e))]
    texts += [r.getMessage() for r in caplog.records]
    texts += [t for s in spans.finished_spans() for t in spans.iter_span_texts(s)]
    assert any("Incorrect API key provided" in t for t in texts)
    assert not [t for t in texts if right in t or wrong in t]
