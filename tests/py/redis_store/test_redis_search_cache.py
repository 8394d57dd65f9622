"""The search-result cache: key table, round trips and invalidation boundaries."""

from __future__ import annotations

import pytest


KEY_TABLE = [
    (("parse_dense", "dense"), {"repo": "svc", "top_k": 10}, "search:dense:parse_dense:repo=svc:top_k=10"),
    (("q", "hybrid"), {}, "search:hybrid:q:"),
    (("q", "dense"), {"top_k": 10, "lang": None, "rr": True, "files": ["a", "b"], "w": 0.25},
     "search:dense:q:files=['a', 'b']:lang=None:rr=True:top_k=10:w=0.25"),
    # ':', '=' and '%' inside a part are percent-encoded so that parts never run together
    (("a:b=c%", "dense"), {"repo": "x:y"}, "search:dense:a%3Ab%3Dc%25:repo=x%3Ay"),
]


@pytest.mark.parametrize("args, params, key", KEY_TABLE)
def test_key_table(cache, args, params, key):
    assert cache._make_search_key(*args, **params) == key
    reordered = dict(reversed(list(params.items())))
    assert cache._make_search_key(*args, **reordered) == key


def test_different_searches_never_share_a_key(cache):
    assert cache._make_search_key("x:a=1", "dense", b=2) != cache._make_search_key("x", "dense", a=1, b=2)
    assert cache._make_search_key("q", "dense", a="1:b=2") != cache._make_search_key("q", "dense", a=1, b=2)


async def test_round_trip_and_misses(cache, observer, settings):
    hits = [{"id": "1", "score": 0.5, "file": "a.py"}, {"id": "2", "score": 0.25}]
    await cache.cache_search_results("q_dense", "dense", hits, repo="svc", top_k=10)
    assert await cache.get_search_results("q_dense", "dense", top_k=10, repo="svc") == hits
    key = "search:dense:q_dense:repo=svc:top_k=10"
    assert 0 < observer.ttl(key) <= settings.cache_ttl
    for query, params in [
        ("q_dense", {"top_k": 5, "repo": "svc"}),
        ("q_dense", {"top_k": 10, "repo": "other"}),
        ("q_dense_reranked", {"top_k": 10, "repo": "svc"}),
        ("q_dense", {"top_k": 10}),
    ]:
        assert await cache.get_search_results(query, "dense", **params) is None
    await cache.cache_search_results(query="e", search_type="dense", results=[])
    assert await cache.get_search_results(query="e", search_type="dense") == []


async def test_invalidation_by_repository(cache, observer, calls):
    removed = [
        "search:dense:q:repo=svc:top_k=10",
        "search:dense:q:top_k=10:repo=svc",
        "search:dense:q:subrepo=svc:top_k=10",  # nothing is required before the marker
        cache._make_search_key("repo=svcx", "dense", repo="svc"),  # the query cannot pose as the segment
    ]
    kept = [
        "search:dense:q:repo=svc2:top_k=10",
        "search:dense:q:repo=['svc']:top_k=10",
        "search:dense:q:repo=svc2:x=1:repo=svc",  # only the first occurrence is judged
        cache._make_search_key("repo=svc", "dense", repo="other"),
        "other:repo=svc",
    ]
    for key in removed + kept:
        observer.set(key, "[]")
    assert await cache.invalidate_search_cache("svc") == len(removed)
    assert sorted(observer.keys("*")) == sorted(kept)
    dels = calls("del")
    assert await cache.invalidate_search_cache("nothing-here") == 0
    assert calls("del") == dels
    assert await cache.invalidate_search_cache() == 4
    assert observer.keys("*") == ["other:repo=svc"]
    assert await cache.invalidate_search_cache() == 0
