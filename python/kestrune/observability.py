"""Tracing: spans recorded in memory with OpenInference attribute keys.

The native modules open spans through the five functions below. Finished spans
are kept in a bounded in-memory list that tests (and a debugging operator) read
with ``finished_spans()``; nothing is exported anywhere.

The span context does not record errors by itself: a span is marked failed only
through ``record_span_error``, so callers decide which errors count (for example,
cancellation does not).
"""

from __future__ import annotations

import contextvars
import itertools
import json
import threading
import time
import traceback
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, Mapping

SPAN_KIND = "openinference.span.kind"
_MAX_FINISHED = 10_000

_ids = itertools.count(1)
_current: contextvars.ContextVar["Span | None"] = contextvars.ContextVar(
    "kestrune_current_span", default=None
)
_lock = threading.Lock()
_finished: deque["Span"] = deque(maxlen=_MAX_FINISHED)


@dataclass
class Span:
    name: str
    kind: str
    tracer_name: str
    attributes: dict[str, Any] = field(default_factory=dict)
    span_id: int = field(default_factory=lambda: next(_ids))
    parent_id: int | None = None
    status: str = "UNSET"  # "UNSET", "OK" or "ERROR"
    status_message: str | None = None
    events: list[dict[str, Any]] = field(default_factory=list)
    start_time: float = field(default_factory=time.time)
    end_time: float | None = None

    @property
    def ended(self) -> bool:
        return self.end_time is not None


class _SpanContext:
    """The synchronous context manager that ``start_span`` returns."""

    __slots__ = ("_span", "_token")

    def __init__(self, span: Span) -> None:
        self._span = span
        self._token: contextvars.Token | None = None

    def __enter__(self) -> Span:
        parent = _current.get()
        self._span.parent_id = parent.span_id if parent is not None else None
        self._token = _current.set(self._span)
        return self._span

    def __exit__(self, exc_type, exc, tb) -> bool:
        span = self._span
        span.end_time = time.time()
        if span.status == "UNSET" and exc is None:
            span.status = "OK"
        if self._token is not None:
            try:
                _current.reset(self._token)
            except ValueError:
                # Left in another context than it was entered in (a coroutine
                # resumed elsewhere): the span is still ended and kept.
                pass
        with _lock:
            _finished.append(span)
        return False  # never swallow an error


def start_span(
    name: str,
    *,
    kind: str,
    attributes: Mapping[str, Any] | None = None,
    tracer_name: str = "kestrune",
) -> _SpanContext:
    """A span named `name` of OpenInference kind `kind`, opened with `attributes`."""
    attrs: dict[str, Any] = {SPAN_KIND: kind}
    if attributes:
        attrs.update(attributes)
    return _SpanContext(Span(name=name, kind=kind, tracer_name=tracer_name, attributes=attrs))


def set_span_attributes(span: Span, attributes: Mapping[str, Any]) -> None:
    span.attributes.update(attributes)


def serialize_for_span(value: Any) -> str:
    """JSON text of `value`; what JSON cannot hold is written as its str()."""
    return json.dumps(value, default=str, ensure_ascii=False)


def record_span_error(span: Span, error: BaseException) -> None:
    """Marks the span failed and adds an OpenInference "exception" event."""
    span.status = "ERROR"
    span.status_message = f"{type(error).__name__}: {error}"
    span.events.append({
        "name": "exception",
        "attributes": {
            "exception.type": type(error).__qualname__,
            "exception.message": str(error),
            "exception.stacktrace": "".join(
                traceback.format_exception(type(error), error, error.__traceback__)
            ),
        },
    })


def attach_retrieval_documents(span: Span, documents: Iterable[Mapping[str, Any]]) -> None:
    """Records search hits as OpenInference retrieval documents."""
    for i, doc in enumerate(documents):
        prefix = f"retrieval.documents.{i}.document."
        if "id" in doc:
            span.attributes[prefix + "id"] = str(doc["id"])
        if "score" in doc:
            span.attributes[prefix + "score"] = doc["score"]
        if "text" in doc:
            span.attributes[prefix + "content"] = doc["text"]
        metadata = {k: v for k, v in doc.items() if k not in ("id", "score", "text")}
        if metadata:
            span.attributes[prefix + "metadata"] = serialize_for_span(metadata)


def current_span() -> Span | None:
    return _current.get()


def finished_spans(name: str | None = None) -> list[Span]:
    """Finished spans in the order they ended, optionally only those named `name`."""
    with _lock:
        spans = list(_finished)
    return [s for s in spans if name is None or s.name == name]


def clear_spans() -> None:
    with _lock:
        _finished.clear()


def iter_span_texts(span: Span) -> Iterator[str]:
    """Every text a span holds (name, attribute values, status, events), for audits."""
    yield span.name
    for key, value in span.attributes.items():
        yield f"{key}={value}"
    if span.status_message:
        yield span.status_message
    for event in span.events:
        yield json.dumps(event, default=str)
