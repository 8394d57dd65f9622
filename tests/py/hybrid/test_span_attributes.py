"""The span of a search answered from the cache: its attributes equal, key
for key, value for value and in the same order, what the tracing module's
own functions record for the same hits; and a tracing function replaced on
either module is the one that runs."""

from __future__ import annotations

import contextlib
import contextvars
import json

import pytest

import kestrune.embeddings as embeddings
import kestrune.search.hybrid as hybrid
from kestrune import observability as obs
from kestrune.embeddings import EmbeddingAPIError
from kestrune.search.hybrid import HybridSearch

from .conftest import hybrid_spans

QUERY = "span attributes"
KEY = f"search:dense:{QUERY}_dense:top_k=1"  # what a dense search with top_k 1 reads

CONTROL = "".join(chr(c) for c in range(0x20)) + '"\\/\x7f'
DEEP = {"v": 1}
for _ in range(70):
    DEEP = {"d": [DEEP]}
TOO_DEEP = [1]  # past the writer's limit of 1,000 levels
for _ in range(1000):
    TOO_DEEP = [TOO_DEEP]

# name -> the cached JSON text (json.dumps of the hits unless given as text)
CACHED = {
    "plain": [{"id": "1", "score": 0.5, "text": "def f(): pass", "file": "a.py", "start_line": 1, "repo": "r1"},
              {"id": "2", "score": 0.25, "text": "x", "file": "b.py", "start_line": 7, "repo": "r1"}],
    "escapes and non-ASCII": [{"id": "é", "score": 1.0, "text": CONTROL, "name": CONTROL, "doc": "naïve 中文 😀",
                               "ключ": "значение", CONTROL: "key"}],
    "numbers": [{"id": 10, "score": -0.0, "a": 0, "b": -1, "c": 2**63 - 1, "d": -2**63, "e": 1e16, "f": 1e-05,
                 "g": 0.1, "h": 1.5e300, "i": 123456789.125, "j": -2.5e-300}],
    "non-finite floats": [{"id": 1.5, "score": float("nan"), "n": float("nan"), "p": float("inf"),
                           "m": float("-inf")}],
    "ints beyond 64 bits": [{"id": "1", "big": 2**64, "neg": -2**63 - 1}, {"id": 2**70, "score": 1}],
    "nested values": [{"id": "n", "list": [1, [2, []], {}, {"id": "inner", "text": "kept"}], "map": {"k": [None, True]},
                       "empty_list": [], "empty_map": {}}],
    "missing and odd fields": [{}, {"id": None}, {"score": True}, {"text": None, "other": False},
                               {"id": True, "score": None, "text": 3}, {"only": "metadata"}],
    "only own fields": [{"id": "1", "score": 0.5, "text": "t"}, {"id": "2"}],
    "deep nesting": [{"id": "deep", "value": DEEP}],
    "lone surrogate": '[{"id": "s", "name": "\\ud800 alone"}]',
    "surrogate in a key": '[{"id": "s", "\\udfff": 1}]',
    "texts of every short length, with a character to escape at each place": [
        {"id": str(n), "k" * n: "v" * n,
         **{f"at{i}": "v" * i + '"\\\n\x1f\x7f'[(n + i) % 5] + "v" * (n - i - 1) for i in range(n)}}
        for n in range(0, 26)],
    "many hits": [{"id": str(i), "score": 1.0 / (i + 1), "file": f"f{i}.py"} for i in range(1005)],
}


def comparable(attributes):
    """(key, type, repr) of each attribute in order, so that NaN equals NaN and
    True differs from 1."""
    return [(k, type(v), repr(v)) for k, v in attributes.items()]


def recorded_by_the_tracing_module(hits):
    """The closing attributes the tracing module's own functions record for
    a cache hit returning `hits`."""
    span = obs.Span(name="search.hybrid", kind="RETRIEVER", tracer_name="kestrune.search")
    obs.set_span_attributes(span, {"metadata.search.cache_hit": True,
                                   "output.value": obs.serialize_for_span({"results_count": len(hits)})})
    obs.attach_retrieval_documents(span, hits)
    return span.attributes


async def search_from_the_cache(observer, text):
    observer.set(KEY, text)
    hits = await HybridSearch().search(QUERY, top_k=1, query_type="dense")
    (span,) = hybrid_spans()
    return hits, span


@pytest.mark.parametrize("name", CACHED)
async def test_a_cache_hit_records_what_the_tracing_module_records(env, observer, name):
    cached = CACHED[name]
    text = cached if isinstance(cached, str) else json.dumps(cached)
    hits, span = await search_from_the_cache(observer, text)
    assert len(hits) == len(json.loads(text))
    opening = list(span.attributes)[:8]
    assert opening[-1] == "metadata.search.filters" and span.attributes[opening[-1]] == "{}"
    closing = {k: v for k, v in span.attributes.items() if k not in opening}
    assert comparable(closing) == comparable(recorded_by_the_tracing_module(hits))


async def test_document_values_are_the_hits_own_objects(env, observer):
    hits, span = await search_from_the_cache(observer, json.dumps(CACHED["plain"]))
    assert span.attributes["retrieval.documents.1.document.content"] is hits[1]["text"]
    assert span.attributes["retrieval.documents.1.document.score"] is hits[1]["score"]
    assert json.loads(span.attributes["retrieval.documents.1.document.metadata"]) == {
        "file": "b.py", "start_line": 7, "repo": "r1"}


async def test_a_changed_cache_entry_is_traced_as_it_now_reads(env, observer):
    # The metadata texts made for a reply are shared by the next searches
    # answered with the same text; a text that differs by one character
    # (same length) must be traced anew.
    first = json.dumps(CACHED["plain"])
    changed = first.replace('"b.py"', '"c.py"')
    assert len(changed) == len(first) and changed != first
    for text in (first, first, changed, first):
        hits, span = await search_from_the_cache(observer, text)
        assert json.loads(text) == hits
        closing = list(span.attributes.items())[8:]
        assert comparable(dict(closing)) == comparable(recorded_by_the_tracing_module(hits))
        assert span.attributes["retrieval.documents.1.document.content"] is hits[1]["text"]
        obs.clear_spans()


def tagging(real):
    return lambda value: "tagged " + real(value)


# where a tracing function is replaced -> which attributes show the replacement
REPLACED = [
    (obs, "serialize_for_span", tagging(obs.serialize_for_span),
     lambda a: a["retrieval.documents.0.document.metadata"].startswith("tagged {")
     and not a["output.value"].startswith("tagged")),
    (hybrid, "serialize_for_span", tagging(obs.serialize_for_span),
     lambda a: a["output.value"] == 'tagged {"results_count": 2}'
     and a["metadata.search.filters"] == "tagged {}"
     and not a["retrieval.documents.0.document.metadata"].startswith("tagged")),
    (hybrid, "set_span_attributes", lambda span, attributes: obs.set_span_attributes(span, {**attributes, "by": "x"}),
     lambda a: a["by"] == "x" and list(a).index("by") < list(a).index("retrieval.documents.0.document.id")),
    (hybrid, "attach_retrieval_documents", lambda span, hits: obs.set_span_attributes(span, {"hits": len(hits)}),
     lambda a: a["hits"] == 2 and not any(k.startswith("retrieval.") for k in a)),
]


@pytest.mark.parametrize("module,name,replacement,shows", REPLACED,
                         ids=[f"{m.__name__}.{n}" for m, n, _, _ in REPLACED])
async def test_a_replaced_tracing_function_is_the_one_called(env, observer, monkeypatch, module, name,
                                                             replacement, shows):
    monkeypatch.setattr(module, name, replacement)
    hits, span = await search_from_the_cache(observer, json.dumps(CACHED["plain"]))
    assert len(hits) == 2 and shows(span.attributes)
    assert span.attributes["metadata.search.cache_hit"] is True and span.status == "OK"


async def test_spans_of_another_kind_get_the_calls(env, observer, monkeypatch):
    # start_span replaced by one whose spans are not the tracing module's own:
    # the other tracing calls still receive them.
    received = []

    class OtherSpan:
        def __init__(self):
            self.attributes = {}

    class Context:
        def __enter__(self):
            return span

        def __exit__(self, *exc):
            return False

    span = OtherSpan()
    monkeypatch.setattr(hybrid, "start_span", lambda *a, **k: Context())
    monkeypatch.setattr(hybrid, "set_span_attributes", lambda s, a: received.append(("set", s, dict(a))))
    monkeypatch.setattr(hybrid, "attach_retrieval_documents", lambda s, h: received.append(("attach", s, h)))
    observer.set(KEY, json.dumps(CACHED["plain"]))
    hits = await HybridSearch().search(QUERY, top_k=1, query_type="dense")
    assert [r[0] for r in received] == ["set", "attach"] and all(r[1] is span for r in received)
    assert received[0][2] == {"metadata.search.cache_hit": True, "output.value": '{"results_count": 2}'}
    assert received[1][2] is hits


class Text(str):
    pass


class Record(dict):
    pass


class Named:
    def __str__(self):
        return "named"


# value -> whether the search writes it itself (else it asks the tracing module)
VALUES = [
    ({"repo": "r1", "lang": ["py", "go"], "n": (1, 2.5, None, True, False)}, True),
    ({}, True),
    ({"repo": "r1", "file": "src/a.py", "sparse_profile": "v1"}, True),
    ({"q": 'say "hi"', "path": "a\\b", "tab": "\t"}, True),
    ({"name": "naïve", "id": "1"}, True),
    ({"k" * 40: "v" * 40, "": ""}, True),
    ("naïve\n\"quoted\" 😀", True),
    ([float("nan"), float("inf"), -0.0, 1e16, 1e-05, 2**63 - 1], True),
    ({"nested": {"deeper": [{}]}}, True),
    ({"text": Text("a str subclass")}, False),
    (Record(repo="r1"), False),
    ({1: "an int key"}, False),
    ({"object": Named()}, False),
    ({"set": {1}}, False),
    ({"big": 2**64}, False),
    ("\ud800", False),
    (DEEP, True),
    (TOO_DEEP, False),
]


@pytest.mark.parametrize("value,written_here", VALUES)
def test_span_json_is_serialize_for_span_for_plain_values(value, written_here):
    from kestrune import _testing

    text = _testing.span_json(value)
    assert (text is not None) == written_here
    if written_here:
        assert text == obs.serialize_for_span(value)


# documents -> whether the search writes their attributes itself
DOCUMENTS = [
    (CACHED["plain"], True),
    (CACHED["missing and odd fields"], True),
    ([], True),
    (tuple(CACHED["plain"]), False),
    ([{"id": "1"}, Record(id="2")], False),
    ([{"id": Named()}], False),
    ([{"id": 2**64}], False),
    ([{"id": "1", 2: "an int key"}], False),
    ([{"id": "1"}, {"id": "2", "object": Named()}], False),
]


@pytest.mark.parametrize("documents,written_here", DOCUMENTS)
def test_retrieval_documents_are_written_here_only_when_plain(documents, written_here):
    from kestrune import _testing

    attributes = _testing.span_documents(documents)
    assert (attributes is not None) == written_here
    if written_here:
        span = obs.Span(name="s", kind="RETRIEVER", tracer_name="t")
        obs.attach_retrieval_documents(span, documents)
        assert comparable(attributes) == comparable(span.attributes)


@pytest.mark.parametrize("name", [n for n in CACHED if n not in ("lone surrogate", "surrogate in a key",
                                                                   "ints beyond 64 bits")])
def test_documents_read_again_from_the_same_text_get_the_same_attributes(name):
    from kestrune import _testing

    text = json.dumps(CACHED[name])
    attributes = [_testing.span_documents(json.loads(text), text) for _ in range(2)]
    documents = json.loads(text)  # equal documents, none of their objects seen before
    again = _testing.span_documents(documents, text)
    assert comparable(again) == comparable(attributes[0]) == comparable(attributes[1])
    span = obs.Span(name="s", kind="RETRIEVER", tracer_name="t")
    obs.attach_retrieval_documents(span, documents)
    assert comparable(again) == comparable(span.attributes)
    for i, doc in enumerate(documents):
        for field, attribute in (("score", "score"), ("text", "content")):
            if field in doc:
                assert again[f"retrieval.documents.{i}.document.{attribute}"] is doc[field]


def through_python(module, monkeypatch):
    """Makes `module` open its spans through a Python call of the tracing
    module's own start_span (so they are not opened natively)."""
    monkeypatch.setattr(module, "start_span", lambda *args, **kwargs: obs.start_span(*args, **kwargs))


async def searched(observer, embedapi, outer, fail):
    """The spans a search leaves, in the order they ended, and whether the
    current span was restored; the search is answered from the cache, or
    fails at the embedding API when `fail`, and runs inside a span when `outer`."""
    if fail:
        embedapi.faults({"status": 400})  # not retried
    else:
        observer.set(KEY, json.dumps(CACHED["plain"]))
    obs.clear_spans()
    with obs.start_span("outer", kind="CHAIN") if outer else contextlib.nullcontext():
        inside = obs.current_span()
        try:
            await HybridSearch().search(QUERY, top_k=1, query_type="dense")
        except EmbeddingAPIError:
            assert fail
        restored = obs.current_span() is inside
    return obs.finished_spans(), restored and obs.current_span() is None


def fields(span, ids):
    """The span's fields, with ids as their places in `ids`, times as whether
    the span ended after it started, and events by exception type."""
    return {**{name: getattr(span, name) for name in obs.Span.__slots__ if name not in ("start_time", "end_time")},
            "span_id": ids.index(span.span_id),
            "parent_id": None if span.parent_id is None else ids.index(span.parent_id),
            "events": [e["attributes"]["exception.type"] for e in span.events],
            "timed": span.start_time <= span.end_time}


@pytest.mark.parametrize("outer", [False, True], ids=["alone", "nested"])
@pytest.mark.parametrize("fail", [False, True], ids=["cache-hit", "failing"])
async def test_a_span_opened_natively_is_the_one_the_tracing_module_opens(env, observer, embedapi, monkeypatch,
                                                                          outer, fail):
    native, native_restored = await searched(observer, embedapi, outer, fail)
    for module in (hybrid, embeddings):
        through_python(module, monkeypatch)
    python, python_restored = await searched(observer, embedapi, outer, fail)
    assert native_restored and python_restored
    native_ids, python_ids = sorted(s.span_id for s in native), sorted(s.span_id for s in python)
    assert python_ids[0] > native_ids[-1]  # one sequence of ids
    assert [fields(s, native_ids) for s in native] == [fields(s, python_ids) for s in python]
    names = ["embeddings.encode_async"] * fail + ["search.hybrid"] + ["outer"] * outer
    assert [s.name for s in native] == names and all(s.ended for s in native)
    assert native[fail].status == ("ERROR" if fail else "OK")
    assert list(native[fail].attributes)[0] == "openinference.span.kind"


class FirstStepElsewhere:
    """Awaits `coro`, running its first step in the context `first` and the
    rest in the awaiting task's own."""

    def __init__(self, coro, first):
        self.coro, self.first = coro, first

    def __await__(self):
        step = lambda value: self.coro.send(value)  # noqa: E731
        sent = None
        while True:
            try:
                if self.first is not None:
                    yielded = self.first.run(step, sent)
                    self.first = None
                else:
                    yielded = step(sent)
            except StopIteration as stop:
                return stop.value
            sent = yield yielded


async def test_a_span_left_in_another_context_is_still_ended_and_kept(env, observer):
    # Opened in one context, left in another, where the context variable's
    # token does not belong: the span still ends and is kept, and neither
    # context is changed.
    observer.set(KEY, json.dumps(CACHED["plain"]))
    elsewhere = contextvars.copy_context()
    hits = await FirstStepElsewhere(HybridSearch().search(QUERY, top_k=1, query_type="dense"), elsewhere)
    (span,) = hybrid_spans()
    assert len(hits) == 2 and span.ended and span.status == "OK"
    assert obs.current_span() is None and elsewhere.run(obs.current_span) is span
