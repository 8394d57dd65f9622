"""The in-memory tracing module that the native modules report spans to."""

from __future__ import annotations

import json

import pytest

from kestrune import observability as obs


@pytest.fixture(autouse=True)
def clean():
    obs.clear_spans()
    yield
    obs.clear_spans()


def test_span_lifecycle_nesting_and_errors():
    with obs.start_span("outer", kind="CHAIN", attributes={"input.value": "q"},
                        tracer_name="t") as outer:
        with pytest.raises(ValueError):
            with obs.start_span("inner", kind="EMBEDDING") as inner:
                assert obs.current_span() is inner
                try:
                    raise ValueError("boom")
                except ValueError as e:
                    obs.record_span_error(inner, e)
                    raise
        obs.set_span_attributes(outer, {"output.value": obs.serialize_for_span({"n": 1})})
    assert obs.current_span() is None
    inner_done, outer_done = obs.finished_spans()
    assert inner_done.parent_id == outer.span_id and outer_done.parent_id is None
    assert (inner_done.status, outer_done.status) == ("ERROR", "OK")
    (event,) = inner_done.events
    assert event["attributes"]["exception.type"] == "ValueError"
    assert "boom" in event["attributes"]["exception.stacktrace"]
    assert outer_done.attributes == {
        "openinference.span.kind": "CHAIN", "input.value": "q", "output.value": '{"n": 1}'}
    assert obs.finished_spans("inner") == [inner_done]


def test_an_error_not_recorded_leaves_status_unset():
    with pytest.raises(KeyboardInterrupt):
        with obs.start_span("s", kind="RETRIEVER"):
            raise KeyboardInterrupt
    (span,) = obs.finished_spans()
    assert span.ended and span.status == "UNSET" and span.events == []


def test_retrieval_documents_and_serialization():
    with obs.start_span("search.hybrid", kind="RETRIEVER") as span:
        obs.attach_retrieval_documents(span, [
            {"id": 7, "score": 0.5, "text": "def f(): pass", "file_path": "a.py"},
            {"id": "x", "score": 0.25},
        ])
    attrs = obs.finished_spans()[0].attributes
    assert attrs["retrieval.documents.0.document.id"] == "7"
    assert attrs["retrieval.documents.0.document.content"] == "def f(): pass"
    assert json.loads(attrs["retrieval.documents.0.document.metadata"]) == {"file_path": "a.py"}
    assert attrs["retrieval.documents.1.document.score"] == 0.25
    assert "retrieval.documents.1.document.metadata" not in attrs
    assert obs.serialize_for_span({"p": obs}).startswith('{"p": "<module')
