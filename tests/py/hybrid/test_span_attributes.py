"""The span of a search answered from the cache: its attributes equal, key
for key, value for value and in the same order, what the tracing module's
own functions record for the same hits (the retrieval documents are written
natively while those functions are bound); and a tracing function replaced
on either module is the one that runs."""

from __future__ import annotations

import contextlib
import contextvars
import json

import pytest

import kestrune.search.hybrid as hybrid
from kestrune import observability as obs
from kestrune.embeddings import EmbeddingAPIError
from kestrune.search.hybrid import HybridSearch

from .conftest import cache_key, hybrid_spans

QUERY = "span attributes"
KEY = f"dense:{QUERY}_dense:top_k=1"  # what a dense search with top_k 1 reads (cache_key adds its source)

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
    observer.set(cache_key(hybrid.settings, KEY), text)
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
    # An entry rewritten with a text of the same length, one character
    # apart, is traced as it now reads.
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
    observer.set(cache_key(hybrid.settings, KEY), json.dumps(CACHED["plain"]))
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


# a metadata value -> whether the documents holding it are written natively
# (else the tracing module writes them)
VALUES = [
    ({"repo": "r1", "lang": ["py", "go"], "n": (1, 2.5, None, True, False)}, True),
    ({}, True),
    ({"q": 'say "hi"', "path": "a\\b", "tab": "\t"}, True),
    ({"k" * 40: "v" * 40, "": ""}, True),
    ("naïve\n\"quoted\" 😀", True),
    ([float("nan"), float("inf"), -0.0, 1e16, 1e-05, 2**63 - 1], True),
    ({"nested": {"deeper": [{}]}}, True),
    (DEEP, True),
    (Text("a str subclass"), False),
    (Record(repo="r1"), False),
    ({1: "an int key"}, False),
    (Named(), False),
    ({1}, False),
    (2**64, False),
    ("\ud800", False),
    (TOO_DEEP, False),
]

# documents -> whether they are written natively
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
    ([{"id": "1", Text("text"): "a str subclass key"}], False),
] + [([{"id": "1", "score": 0.5, "value": value}], native) for value, native in VALUES]


@pytest.mark.parametrize("documents,written_here", DOCUMENTS)
def test_retrieval_documents_are_written_natively_only_when_plain(documents, written_here):
    from kestrune import _testing

    attributes = _testing.span_documents(documents)
    assert (attributes is not None) == written_here
    if written_here:
        span = obs.Span(name="s", kind="RETRIEVER", tracer_name="t")
        obs.attach_retrieval_documents(span, documents)
        assert comparable(attributes) == comparable(span.attributes)


async def searched(observer, embedapi, outer, fail):
    """The spans a search leaves, in the order they ended, and whether the
    current span was restored; the search is answered from the cache, or
    fails at the embedding API when `fail`, and runs inside a span when `outer`."""
    if fail:
        embedapi.faults({"status": 400})  # not retried
    else:
        observer.set(cache_key(hybrid.settings, KEY), json.dumps(CACHED["plain"]))
    obs.clear_spans()
    with obs.start_span("outer", kind="CHAIN") if outer else contextlib.nullcontext():
        inside = obs.current_span()
        try:
            await HybridSearch().search(QUERY, top_k=1, query_type="dense")
        except EmbeddingAPIError:
            assert fail
        restored = obs.current_span() is inside
    return obs.finished_spans(), restored and obs.current_span() is None


@pytest.mark.parametrize("outer", [False, True], ids=["alone", "nested"])
@pytest.mark.parametrize("fail", [False, True], ids=["cache-hit", "failing"])
async def test_search_spans_nest_end_and_restore_the_current_span(env, observer, embedapi, outer, fail):
    spans, restored = await searched(observer, embedapi, outer, fail)
    assert restored
    names = ["embeddings.encode_async"] * fail + ["search.hybrid"] + ["outer"] * outer
    assert [s.name for s in spans] == names and all(s.ended for s in spans)
    search = spans[fail]
    assert search.status == ("ERROR" if fail else "OK")
    assert [e["attributes"]["exception.type"] for e in search.events] == ["EmbeddingAPIError"] * fail
    assert list(search.attributes)[0] == "openinference.span.kind"
    assert search.parent_id == (spans[-1].span_id if outer else None)
    if fail:
        assert spans[0].parent_id == search.span_id and spans[0].status == "ERROR"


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
    observer.set(cache_key(hybrid.settings, KEY), json.dumps(CACHED["plain"]))
    elsewhere = contextvars.copy_context()
    hits = await FirstStepElsewhere(HybridSearch().search(QUERY, top_k=1, query_type="dense"), elsewhere)
    (span,) = hybrid_spans()
    assert len(hits) == 2 and span.ended and span.status == "OK"
    assert obs.current_span() is None and elsewhere.run(obs.current_span) is span
