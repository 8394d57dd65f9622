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


@pytest.mark.parametrize("given, expected", [
    ({}, {"attributes": {}, "parent_id": None, "status": "UNSET", "status_message": None, "events": [],
          "end_time": None}),
    ({"attributes": {"a": 1}, "span_id": 7, "parent_id": 3, "status": "OK", "status_message": "m",
      "events": [{"name": "e"}], "start_time": 1.5, "end_time": 2.5},
     {"attributes": {"a": 1}, "span_id": 7, "parent_id": 3, "status": "OK", "status_message": "m",
      "events": [{"name": "e"}], "start_time": 1.5, "end_time": 2.5}),
    ({"attributes": None, "events": None, "span_id": None, "start_time": 0.0},
     {"attributes": None, "events": None, "span_id": None, "start_time": 0.0}),
])
def test_span_fields_defaults_equality_and_repr(given, expected):
    a = obs.Span("n", "KIND", "t", **given)
    b = obs.Span(name="n", kind="KIND", tracer_name="t", **given)
    for field, value in expected.items():
        assert getattr(a, field) == value
    assert a.ended == (a.end_time is not None)
    if "span_id" not in given:  # ids and start times are made per span
        assert b.span_id > a.span_id and isinstance(a.start_time, float)
        assert a.attributes is not b.attributes and a.events is not b.events
        assert a != b
        b.span_id, b.start_time = a.span_id, a.start_time
    assert a == b and a != "n"
    with pytest.raises(TypeError):
        hash(a)
    assert repr(a).startswith("Span(name='n', kind='KIND', tracer_name='t', attributes=")
    assert repr(a).endswith(f"start_time={a.start_time!r}, end_time={a.end_time!r})")
    with pytest.raises(AttributeError):
        a.other = 1


async def test_spans_of_concurrent_tasks_take_their_parent_from_their_own_context():
    import asyncio

    both_open = asyncio.Event()
    opened = []

    async def child(name):
        with obs.start_span(name, kind="CHAIN") as span:
            opened.append(span)
            if len(opened) == 2:
                both_open.set()
            await both_open.wait()  # both children are open at the same time
            assert obs.current_span() is span
            with obs.start_span(name + ".inner", kind="CHAIN") as inner:
                assert inner.parent_id == span.span_id
        return span

    with obs.start_span("outer", kind="CHAIN") as outer:
        a, b = await asyncio.gather(child("a"), child("b"))
        assert obs.current_span() is outer
    assert obs.current_span() is None
    assert a.parent_id == b.parent_id == outer.span_id and outer.parent_id is None
    assert [s.name for s in obs.finished_spans()][-1] == "outer"
    assert {s.name for s in obs.finished_spans()} == {"a", "b", "a.inner", "b.inner", "outer"}
    assert all(s.ended and s.status == "OK" for s in obs.finished_spans())
