"""The search pipeline against the real servers: which store query runs with
which filters and size, the cache key, the span, and the cache's effects."""

from __future__ import annotations

import asyncio
import copy
import json

import pytest

import kestrune.storage.qdrant as qdrant
from kestrune.search.hybrid import HybridSearch, hybrid_search
from kestrune.storage.redis import get_redis

from .conftest import cache_key, hybrid_spans, store_queries

QUERY = "parse config: yaml"
KEY_QUERY = "parse config%3A yaml"  # the key builder escapes ':'


def eq(key, value):
    return {"key": key, "match": {"value": value}}


def any_of(key, values):
    return {"key": key, "match": {"any": values}}


def must(*conditions):
    return {"must": list(conditions)}


def sent(body):
    """(store operation, filter, limit) of one point query as the server got it."""
    if "prefetch" in body:
        dense, *sparse = body["prefetch"]  # a name's query repeats the sparse one
        assert body["query"] == {"fusion": "rrf"} and "filter" not in body
        assert [p["using"] for p in body["prefetch"]] == ["dense"] + ["sparse"] * len(sparse) and sparse
        assert {p["limit"] for p in body["prefetch"]} == {3 * body["limit"]}
        assert all(p.get("filter") == dense.get("filter") for p in sparse)
        return "hybrid", dense.get("filter"), body["limit"]
    return body["using"], body.get("filter"), body["limit"]


PROFILE = eq("sparse_profile", "v1")

# rerank argument, rerank_enabled, query type, caller's filters ->
# store operation, filter sent, cache key (after "search:"), span's rerank value, fetch size
PIPELINE = [
    (None, False, "hybrid", None,
     "hybrid", must(PROFILE), f"hybrid:{KEY_QUERY}_hybrid:sparse_profile=v1:top_k=3", False, 3),
    (None, True, "hybrid", {"repo": "r1"},
     "hybrid", must(eq("repo", "r1"), PROFILE),
     f"hybrid:{KEY_QUERY}_hybrid_reranked:repo=r1:sparse_profile=v1:top_k=3", True, 7),
    (False, True, "dense", None,
     "dense", None, f"dense:{KEY_QUERY}_dense:top_k=3", False, 3),
    (True, False, "dense", {"language": ["python", "go"]},
     "dense", must(any_of("language", ["python", "go"])),
     f"dense:{KEY_QUERY}_dense_reranked:language=['python', 'go']:top_k=3", True, 7),
    # A caller's own "sparse_profile" keeps its place and takes the current version.
    (None, False, "sparse", {"sparse_profile": "v0", "repo": "r2"},
     "sparse", must(PROFILE, eq("repo", "r2")), f"sparse:{KEY_QUERY}_sparse:repo=r2:sparse_profile=v1:top_k=3",
     False, 3),
    (0, True, "keyword", {"repo": "r1"},
     "hybrid", must(eq("repo", "r1")), f"keyword:{KEY_QUERY}_keyword:repo=r1:top_k=3", 0, 3),
    (None, False, "Dense", None, "hybrid", None, f"Dense:{KEY_QUERY}_Dense:top_k=3", False, 3),
]


@pytest.mark.parametrize("rerank,setting,query_type,filters,operation,condition,key,span_rerank,fetch", PIPELINE)
async def test_request_shapes(corpus, env, vectordb, embedapi, observer, rerank, setting, query_type, filters,
                              operation, condition, key, span_rerank, fetch):
    env.rerank_enabled = setting
    env.rerank_top_k = 7
    given = copy.deepcopy(filters)
    hits = await hybrid_search(QUERY, 3, filters, rerank=rerank, query_type=query_type)

    (body,) = store_queries(vectordb)
    assert sent(body) == (operation, condition, fetch)
    assert body["with_payload"] is True
    assert len(embedapi.requests()) == (0 if operation == "sparse" else 1)
    assert filters == given  # the caller's map is never modified

    assert 0 < len(hits) <= 3
    assert all(("rerank_score" in h) == bool(span_rerank) for h in hits)
    key = cache_key(env, key)
    assert observer.keys("search:*") == [key]
    assert json.loads(observer.get(key)) == hits
    assert 0 < observer.ttl(key) <= env.cache_ttl

    (span,) = hybrid_spans()
    docs = {k: v for k, v in span.attributes.items() if k.startswith("retrieval.documents.")}
    rest = {k: v for k, v in span.attributes.items() if k not in docs}
    assert rest == {
        "openinference.span.kind": "RETRIEVER",
        "input.value": QUERY,
        "input.mime_type": "text/plain",
        "metadata.search.type": query_type,
        "metadata.search.top_k": 3,
        "metadata.search.use_cache": True,
        "metadata.search.rerank": span_rerank,
        "metadata.search.filters": json.dumps(given or {}, ensure_ascii=False),
        "metadata.search.cache_hit": False,
        "output.value": json.dumps({"results_count": len(hits)}),
    }
    assert [docs[f"retrieval.documents.{i}.document.id"] for i in range(len(hits))] == [h["id"] for h in hits]
    assert (span.name, span.kind, span.tracer_name, span.status) == ("search.hybrid", "RETRIEVER",
                                                                      "kestrune.search", "OK")


@pytest.mark.parametrize("query,sparse_prefetches", [
    ("parse_config", 3), ("  ParseFlags\n", 3), ("Cache.keeps", 3), ("parse_config()", 3),
    ("parse config", 1), ("parse_config file", 1), ("parse-config", 1),
])
async def test_a_name_counts_its_word_ranking_three_times(corpus, env, vectordb, query, sparse_prefetches):
    hits = await hybrid_search(query, 3)
    (body,) = store_queries(vectordb)
    assert [p["using"] for p in body["prefetch"]] == ["dense"] + ["sparse"] * sparse_prefetches
    assert len({json.dumps(p, sort_keys=True) for p in body["prefetch"][1:]}) == 1
    assert body["query"] == {"fusion": "rrf"} and 0 < len(hits) <= 3
    if query == "parse_config":  # first by its words and by meaning alike
        assert hits[0]["text"].startswith("def parse_config")


async def test_hybrid_query_finds_the_matching_text_first(corpus, env):
    for query_type in ("hybrid", "dense", "sparse"):
        hits = await HybridSearch().search(corpus[3]["text"], top_k=2, query_type=query_type, use_cache=False)
        assert hits[0]["id"] == "4" and hits[0]["text"] == corpus[3]["text"], query_type
        assert {"id", "score", "file", "repo", "language", "sparse_profile"} <= hits[0].keys()


async def test_cache_hit_short_circuits_everything(corpus, env, vectordb, embedapi, core, observer, spans):
    env.rerank_enabled = True
    first = await hybrid_search("config file", 2)
    assert core.names().count("rerank_scores") == 1 and len(store_queries(vectordb)) == 1
    vectordb.mark()
    embedapi.reset()
    core.calls.clear()

    again = await hybrid_search("config file", 2)
    assert again == first
    assert store_queries(vectordb) == [] and embedapi.requests() == []
    assert core.names() == []  # neither sparse embedding nor reranking
    hit_span = hybrid_spans()[-1]
    assert hit_span.attributes["metadata.search.cache_hit"] is True
    assert hit_span.attributes["output.value"] == json.dumps({"results_count": len(first)})
    assert hit_span.attributes["retrieval.documents.0.document.id"] == first[0]["id"]


async def test_cached_list_is_returned_as_stored(corpus, env, vectordb):
    # Whatever the cache holds for the key comes back unchanged: no cut to
    # top_k and no reranking, although this search asks for both.
    stored = [{"id": str(i), "score": 1.0 / i, "text": f"t{i}"} for i in range(1, 5)]
    cache = await get_redis()
    await cache.cache_search_results("anything_dense_reranked", "dense", stored, top_k=1,
                                     collection=env.qdrant_collection, database=env.qdrant_url)
    hits = await HybridSearch().search("anything", top_k=1, query_type="dense", rerank=True)
    assert hits == stored
    assert store_queries(vectordb) == []


async def test_empty_result_is_not_cached(corpus, env, observer):
    hits = await hybrid_search("config", 5, {"repo": "no-such-repo"})
    assert hits == []
    assert observer.keys("*") == []
    (span,) = hybrid_spans()
    assert span.attributes["output.value"] == json.dumps({"results_count": 0})
    assert span.attributes["metadata.search.cache_hit"] is False


async def test_without_cache_no_cache_command_is_sent(corpus, env, observer):
    before = observer.info("commandstats")
    hits = await HybridSearch().search("config", top_k=2, use_cache=False)
    assert len(hits) == 2
    after = observer.info("commandstats")
    assert {k: v["calls"] for k, v in after.items() if k in ("cmdstat_get", "cmdstat_set")} == \
        {k: v["calls"] for k, v in before.items() if k in ("cmdstat_get", "cmdstat_set")}
    assert observer.keys("*") == []
    (span,) = hybrid_spans()
    assert span.attributes["metadata.search.use_cache"] is False
    assert span.attributes["metadata.search.cache_hit"] is False


async def test_profile_version_and_fetch_settings_in_the_key(corpus, env, observer):
    await hybrid_search("config", 2, query_type="sparse")
    env.rerank_top_k = 1  # not part of the key
    await hybrid_search("config", 2, query_type="sparse")
    assert len(observer.keys("*")) == 1
    env.sparse_profile_version = "v2"  # a new profile gives a new key (and no hits)
    assert await hybrid_search("config", 2, query_type="sparse") == []
    await hybrid_search("config", 2, query_type="dense")
    assert sorted(observer.keys("*")) == [cache_key(env, "dense:config_dense:top_k=2"),
                                          cache_key(env, "sparse:config_sparse:sparse_profile=v1:top_k=2")]


@pytest.mark.parametrize("rerank_top_k,returned", [(50, 4), (2, 2)])
async def test_rerank_fetch_size_bounds_the_result(corpus, env, vectordb, rerank_top_k, returned):
    env.rerank_top_k = rerank_top_k
    hits = await HybridSearch().search("config", top_k=4, rerank=True, use_cache=False)
    assert len(hits) == returned
    assert sent(store_queries(vectordb)[0])[2] == rerank_top_k


async def test_one_instance_serves_concurrent_searches(corpus, env, vectordb):
    searcher = HybridSearch()
    queries = [c["text"] for c in corpus]
    results = await asyncio.gather(*(searcher.search(q, top_k=1, query_type="dense", rerank=True) for q in queries))
    assert [r[0]["id"] for r in results] == [str(c["id"]) for c in corpus]
    assert searcher.reranker == "vantor"
    assert len(hybrid_spans()) == len(corpus)


async def test_another_collection_is_never_answered_from_this_ones_cache(corpus, env, vectordb, monkeypatch):
    first = await hybrid_search("config", 2)
    assert first
    # The same query against another (empty) collection of the same store.
    monkeypatch.setattr(qdrant, "_qdrant_storage", None)
    env.qdrant_collection = vectordb.collection + "_other"
    other = await qdrant.get_qdrant()
    try:
        assert await hybrid_search("config", 2) == []
    finally:
        await other.close()
    assert len(store_queries(vectordb)) == 2
