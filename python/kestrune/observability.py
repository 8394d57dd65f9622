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
import time
import traceback
from collections import deque
from json.encoder import c_make_encoder, encode_basestring
from typing import Any, Iterable, Iterator, Mapping

SPAN_KIND = "openinference.span.kind"
_DOCUMENT_FIELDS = ("id", "score", "text")
# Attribute keys of the first retrieval documents, built once (grows to the
# largest index seen, up to the bound).
_DOCUMENT_KEYS: list[tuple[str, str, str, str]] = []
_MAX_CACHED_DOCUMENT_KEYS = 1000
_MAX_FINISHED = 10_000

_ids = itertools.count(1)
_now = time.time
_current: contextvars.ContextVar["Span | None"] = contextvars.ContextVar(
    "kestrune_current_span", default=None
)
# Finished spans. Appending, clearing and copying a deque are each one step
# under the GIL (no Python code runs inside them), so threads share it as is.
_finished: deque["Span"] = deque(maxlen=_MAX_FINISHED)


_NOT_GIVEN: Any = object()  # a Span field left to its default


class Span:
    """One span: what it is, its attributes, its place in the tree and its outcome.

    The fields made per span when not given are a new ``attributes`` dict, the
    next ``span_id``, a new ``events`` list and ``start_time`` (now). Spans
    compare equal field by field and have no hash, like the records they are.
    """

    __slots__ = ("name", "kind", "tracer_name", "attributes", "span_id", "parent_id", "status",
                 "status_message", "events", "start_time", "end_time")

    def __init__(
        self,
        name: str,
        kind: str,
        tracer_name: str,
        attributes: dict[str, Any] = _NOT_GIVEN,
        span_id: int = _NOT_GIVEN,
        parent_id: int | None = None,
        status: str = "UNSET",  # "UNSET", "OK" or "ERROR"
        status_message: str | None = None,
        events: list[dict[str, Any]] = _NOT_GIVEN,
        start_time: float = _NOT_GIVEN,
        end_time: float | None = None,
    ) -> None:
        self.name = name
        self.kind = kind
        self.tracer_name = tracer_name
        self.attributes = {} if attributes is _NOT_GIVEN else attributes
        self.span_id = next(_ids) if span_id is _NOT_GIVEN else span_id
        self.parent_id = parent_id
        self.status = status
        self.status_message = status_message
        self.events = [] if events is _NOT_GIVEN else events
        self.start_time = _now() if start_time is _NOT_GIVEN else start_time
        self.end_time = end_time

    @property
    def ended(self) -> bool:
        return self.end_time is not None

    def _fields(self) -> tuple:
        return tuple(getattr(self, name) for name in Span.__slots__)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return self._fields() == other._fields()

    __hash__ = None  # mutable: never a dict key

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={value!r}" for name, value in zip(Span.__slots__, self._fields()))
        return f"{type(self).__qualname__}({fields})"


class _SpanContext:
    """The synchronous context manager that ``start_span`` returns (made
    there without an ``__init__`` call: it only holds the span, and the
    token of the context variable once entered)."""

    __slots__ = ("_span", "_token")

    def __enter__(self) -> Span:
        parent = _current.get()
        self._span.parent_id = parent.span_id if parent is not None else None
        self._token = _current.set(self._span)
        return self._span

    def __exit__(self, exc_type, exc, tb) -> bool:
        span = self._span
        span.end_time = _now()
        if span.status == "UNSET" and exc is None:
            span.status = "OK"
        if self._token is not None:
            try:
                _current.reset(self._token)
            except ValueError:
                # Left in another context than it was entered in (a coroutine
                # resumed elsewhere): the span is still ended and kept.
                pass
        _finished.append(span)
        return False  # never swallow an error


_new_context = object.__new__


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
    context = _new_context(_SpanContext)
    context._span = Span(name, kind, tracer_name, attrs)
    context._token = None
    return context


def set_span_attributes(span: Span, attributes: Mapping[str, Any]) -> None:
    span.attributes.update(attributes)


def _make_span_encoder():
    """The C encoder behind ``json.dumps(value, default=str, ensure_ascii=False)``,
    built once. It keeps no record of the containers it is inside (no
    circular check), so it holds no state between calls and may be shared by
    threads; a value it cannot write (a cycle among others) goes through
    json.dumps again, which raises what it always raised."""
    if c_make_encoder is None:
        return None
    return c_make_encoder(None, str, encode_basestring, None, ": ", ", ", False, False, True)


_span_encoder = _make_span_encoder()


def serialize_for_span(value: Any) -> str:
    """JSON text of `value`; what JSON cannot hold is written as its str()."""
    if _span_encoder is not None:
        try:
            return "".join(_span_encoder(value, 0))
        except Exception:
            pass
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


def _document_keys(i: int) -> tuple[str, str, str, str]:
    """The attribute keys of retrieval document `i`: id, score, content, metadata."""
    if i < len(_DOCUMENT_KEYS):
        return _DOCUMENT_KEYS[i]
    prefix = f"retrieval.documents.{i}.document."
    keys = (prefix + "id", prefix + "score", prefix + "content", prefix + "metadata")
    if i == len(_DOCUMENT_KEYS) and i < _MAX_CACHED_DOCUMENT_KEYS:
        _DOCUMENT_KEYS.append(keys)
    return keys


def _document_metadata(doc: Mapping[str, Any]) -> dict[str, Any]:
    """The document's entries other than id, score and text, in its order."""
    if type(doc) is dict:
        metadata = doc.copy()
        for name in _DOCUMENT_FIELDS:
            metadata.pop(name, None)
        return metadata
    return {k: v for k, v in doc.items() if k not in _DOCUMENT_FIELDS}


def attach_retrieval_documents(span: Span, documents: Iterable[Mapping[str, Any]]) -> None:
    """Records search hits as OpenInference retrieval documents."""
    attributes = span.attributes
    for i, doc in enumerate(documents):
        id_key, score_key, content_key, metadata_key = _document_keys(i)
        if "id" in doc:
            attributes[id_key] = str(doc["id"])
        if "score" in doc:
            attributes[score_key] = doc["score"]
        if "text" in doc:
            attributes[content_key] = doc["text"]
        metadata = _document_metadata(doc)
        if metadata:
            attributes[metadata_key] = serialize_for_span(metadata)


def current_span() -> Span | None:
    return _current.get()


def finished_spans(name: str | None = None) -> list[Span]:
    """Finished spans in the order they ended, optionally only those named `name`."""
    spans = list(_finished)
    return [s for s in spans if name is None or s.name == name]


def clear_spans() -> None:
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
