"""Reranking: the capability gate, the native exchange on the default
executor, and how the reply orders, scores and cuts copies of the hits."""

from __future__ import annotations

import copy
import json
import logging
import threading

import pytest

import kestrune.featuregate as featuregate
from kestrune.search.hybrid import HybridSearch

CANDIDATES = [
    {"id": "a", "score": 0.3, "text": "render the html template"},
    {"id": "b", "score": 0.2, "text": "parse the yaml config file and parse flags"},
    {"id": "c", "score": 0.1, "text": "config"},
]


@pytest.fixture
def searcher(env):
    return HybridSearch()


def rerank_requests(core):
    return [(json.loads(c[1][0]), c[2]) for c in core.calls if c[0] == "rerank_scores"]


async def test_native_order_and_scores_on_copies(searcher, core, env):
    env.rerank_model = "lexical"
    given = copy.deepcopy(CANDIDATES)
    ranked = await searcher._rerank("parse config", CANDIDATES, 10)

    ((request, thread),) = rerank_requests(core)
    assert list(request) == ["query", "documents", "model"]
    assert request == {"query": "parse config", "documents": [c["text"] for c in CANDIDATES], "model": "lexical"}
    assert thread != threading.main_thread().name  # the loop's default executor
    reply = json.loads(__import__("kestrune_core_py").rerank_scores(json.dumps(request)))
    assert [h["id"] for h in ranked] == [CANDIDATES[s["index"]]["id"] for s in reply["scores"]]
    assert [h["rerank_score"] for h in ranked] == [s["score"] for s in reply["scores"]]
    assert ranked[0]["id"] == "b"
    for hit in ranked:  # the store's score stays beside the new one
        original = next(c for c in given if c["id"] == hit["id"])
        assert {k: v for k, v in hit.items() if k != "rerank_score"} == original
    assert CANDIDATES == given and all(h is not c for h in ranked for c in CANDIDATES)


# reply -> (id, rerank_score) pairs returned for top_k 10 and for top_k 1
REPLIES = [
    ({"scores": [{"index": 2, "score": 0.9}, {"index": 0, "score": 0.5}]}, [("c", 0.9), ("a", 0.5)]),
    # The reply's order wins over its scores; an index may repeat.
    ({"scores": [{"index": 1, "score": 0.1}, {"index": 0, "score": 0.7}, {"index": 1, "score": 3}]},
     [("b", 0.1), ("a", 0.7), ("b", 3)]),
    ({"scores": [], "model": "m"}, []),
    # Read as json.loads reads it: NaN and infinite scores are numbers, and
    # keep their places (nothing is sorted).
    ({"scores": [{"index": 1, "score": float("nan")}, {"index": 0, "score": float("-inf")},
                 {"index": 2, "score": float("inf")}]},
     [("b", float("nan")), ("a", float("-inf")), ("c", float("inf"))]),
]


@pytest.mark.parametrize("reply,expected", REPLIES)
@pytest.mark.parametrize("top_k", [10, 1, 0, -1])
async def test_reply_order_and_cut(searcher, core, reply, expected, top_k):
    core.replies["rerank_scores"] = json.dumps(reply)
    ranked = await searcher._rerank("q", CANDIDATES, top_k)
    # by repr, so that NaN equals NaN
    assert [(h["id"], repr(h["rerank_score"])) for h in ranked] == [(i, repr(s)) for i, s in expected[:top_k]]


async def test_rerank_settings_are_the_ones_the_module_binds(searcher, core, env, log, monkeypatch):
    import kestrune.search.hybrid as hybrid

    own = copy.copy(env)
    own.rerank_model = "another-model"
    monkeypatch.setattr(hybrid, "settings", own)
    await searcher._rerank("q", CANDIDATES, 1)
    assert rerank_requests(core)[0][0]["model"] == "another-model"
    assert log(logging.INFO) == ["Reranker loaded via Vantor fastembed: another-model"]


async def test_candidate_without_text_is_sent_empty(searcher, core):
    candidates = [{"id": "x", "score": 1.0}, {"id": "y", "score": 0.5, "text": "config"}]
    core.replies["rerank_scores"] = json.dumps({"scores": [{"index": 0, "score": 2.0}]})
    ranked = await searcher._rerank("config", candidates, 5)
    assert rerank_requests(core)[0][0]["documents"] == ["", "config"]
    assert ranked == [{"id": "x", "score": 1.0, "rerank_score": 2.0}]
    assert candidates[0] == {"id": "x", "score": 1.0}


async def test_existing_rerank_score_is_replaced_in_the_copy(searcher, core):
    candidates = [{"id": "x", "rerank_score": -1, "text": "t"}]
    core.replies["rerank_scores"] = json.dumps({"scores": [{"index": 0, "score": 0.25}]})
    assert await searcher._rerank("t", candidates, 1) == [{"id": "x", "rerank_score": 0.25, "text": "t"}]
    assert candidates[0]["rerank_score"] == -1


@pytest.mark.parametrize("reply,error", [
    ("not json", ValueError),
    (json.dumps({"ranking": []}), KeyError),
    (json.dumps({"scores": [{"score": 1.0}]}), KeyError),
    (json.dumps({"scores": [{"index": 0}]}), KeyError),
    (json.dumps({"scores": [{"index": 3, "score": 1.0}]}), IndexError),
    # Never a position counted from the end, nor a number that is no integer.
    (json.dumps({"scores": [{"index": -1, "score": 1.0}]}), IndexError),
    (json.dumps({"scores": [{"index": 1.0, "score": 1.0}]}), IndexError),
    (json.dumps({"scores": [{"index": "1", "score": 1.0}]}), IndexError),
    (json.dumps({"scores": [{"index": True, "score": 1.0}]}), IndexError),
    # A fault after good items still yields no partial result.
    (json.dumps({"scores": [{"index": 0, "score": 1.0}, {"index": 9, "score": 0.5}]}), IndexError),
])
async def test_malformed_replies_raise(searcher, core, reply, error):
    core.replies["rerank_scores"] = reply
    with pytest.raises(error) as raised:
        await searcher._rerank("q", CANDIDATES, 10)
    if error is KeyError:  # names the missing key, as a lookup would
        assert raised.value.args[0] in ("scores", "index", "score")


async def test_native_failure_passes_through(searcher, core):
    with pytest.raises(ValueError, match="rerank"):  # the native core refuses a non-text document
        await searcher._rerank("q", [{"id": "x", "text": 5}], 1)


@pytest.fixture
def gate_calls(monkeypatch):
    """Counts require_capability calls (the real gate still decides)."""
    calls = []
    real = featuregate.require_capability

    def counted(name, context):
        calls.append((name, context))
        return real(name, context)

    monkeypatch.setattr(featuregate, "require_capability", counted)
    return calls


async def test_reranker_gate_passes_once_per_instance(searcher, gate_calls, log, env):
    env.rerank_model = "lexical"
    assert searcher._reranker is None
    assert searcher.reranker == "vantor" and searcher.reranker == "vantor"
    assert gate_calls == [("local_rerank", "reranking")]
    assert log(logging.INFO) == ["Reranker loaded via Vantor fastembed: lexical"]
    assert HybridSearch().reranker == "vantor"
    assert len(gate_calls) == 2


@pytest.fixture
def no_rerank_capability(monkeypatch):
    monkeypatch.setattr(featuregate, "_cached_capabilities", {"commit_history", "local_dense"})


async def test_missing_capability(searcher, no_rerank_capability, core, gate_calls):
    # No candidates: no gate, no native call.
    assert await searcher._rerank("q", [], 3) == []
    assert gate_calls == [] and core.calls == []
    with pytest.raises(RuntimeError, match="'local_rerank' required for reranking"):
        await searcher._rerank("q", CANDIDATES, 3)
    with pytest.raises(RuntimeError):
        searcher.reranker
    assert searcher._reranker is None  # a failed gate is tried again next time
    assert len(gate_calls) == 2 and core.names() == []


async def test_gate_per_instance_in_searches(corpus, env, gate_calls, log):
    # hybrid_search builds a new instance per call, so every reranked search
    # passes the gate (and logs) again; one kept instance does so once.
    from kestrune.search.hybrid import hybrid_search

    for query in ("parse config", "config file"):
        assert (await hybrid_search(query, 2, rerank=True))[0]["rerank_score"] is not None
    searcher = HybridSearch()
    for query in ("render template", "tokenize source"):
        await searcher.search(query, top_k=2, rerank=True)
    assert gate_calls == [("local_rerank", "reranking")] * 3
    assert log(logging.INFO) == ["Reranker loaded via Vantor fastembed: lexical"] * 3
