"""Commit search by file, by vector and by words, and coverage statistics."""

from __future__ import annotations

import pytest
from history_fixtures import arango_settings, requests_sent, store  # noqa: F401


def add(store, sha, ts, files, repo="demo", message="", summary=None, embedding=None, **extra):
    store.upsert_commit({"commit_sha": sha, "repo": repo, "message": message, "author": "au",
                         "timestamp": ts, "changed_files": files, "summary": summary,
                         "embedding": embedding, **extra})


def shas(rows):
    return [r["sha"] for r in rows]


def test_file_match_rule_and_order(store):
    add(store, "c1", "2025-01-01", ["main.go"])
    add(store, "c2", "2025-01-03", ["x/y/main.go", "other.go"])
    add(store, "c3", "2025-01-02", ["tools/main.go"])
    add(store, "c4", "2025-01-04", ["main.go.bak", "xmain.go"])
    add(store, "c5", "2025-01-05", ["main.go"], repo="other")
    assert shas(store.get_commits_for_file("main.go", repo="demo")) == ["c2", "c3", "c1"]
    rows = store.get_commits_for_file("cmd/main.go", 10, "demo")
    assert shas(rows) == ["c2", "c3", "c1"]
    assert rows[0] == {"sha": "c2", "message": "", "summary": None, "author": "au",
                       "timestamp": "2025-01-03", "matched_files": ["x/y/main.go"]}
    assert list(rows[0]) == ["sha", "message", "summary", "author", "timestamp", "matched_files"]
    assert shas(store.get_commits_for_file("main.go")) == ["c5", "c2", "c3", "c1"]
    assert shas(store.get_commits_for_file("main.go", limit=1, repo="demo")) == ["c2"]
    assert store.get_commits_for_file("", repo="demo") == []


def test_commit_without_a_file_list_touches_no_file(store):
    add(store, "ok", "2025-01-01", ["a.py"], embedding=[1.0])
    add(store, "none", "2025-01-02", None, embedding=[1.0])
    add(store, "text", "2025-01-03", "a.py", embedding=[1.0], message="fix a.py")
    store.db.collection("commits").insert({"_key": "missing", "commit_sha": "missing", "repo": "demo",
                                           "timestamp": "2025-01-04", "embedding": [1.0],
                                           "message": "fix"})
    assert shas(store.get_commits_for_file("a.py", repo="demo")) == ["ok"]
    assert shas(store.search_commits_text("a.py", "fix", repo="demo")) == []
    hits = store.search_commits_semantic(None, [1.0], repo="demo")
    assert sorted(shas(hits)) == ["missing", "none", "ok", "text"]
    assert {h["sha"]: h["matched_files"] for h in hits}["none"] == []
    assert store.get_commit_embedding_stats("demo", "a.py")["total_commits"] == 1


def test_semantic_search_scores_and_ranks(store):
    add(store, "old_best", "2025-01-01", ["a.py"], embedding=[1.0, 0.0])
    add(store, "new_best", "2025-01-02", ["a.py"], embedding=[2.0, 0.0])
    add(store, "ortho", "2025-01-03", ["a.py"], embedding=[0.0, 1.0])
    add(store, "empty", "2025-01-04", ["a.py"], embedding=[])
    add(store, "bad", "2025-01-05", ["a.py"], embedding=[1.0, "x"])
    add(store, "notlist", "2025-01-06", ["a.py"], embedding="abc")
    add(store, "strnum", "2025-01-07", ["a.py"], embedding=["1.0", 1])
    add(store, "noemb", "2025-01-08", ["a.py"])
    add(store, "elsewhere", "2025-01-09", ["b.py"], embedding=[1.0, 0.0])
    hits = store.search_commits_semantic("a.py", [1.0, 0.0], repo="demo")
    assert shas(hits) == ["new_best", "old_best", "strnum", "ortho"]
    assert hits[0]["semantic_score"] == pytest.approx(1.0)
    assert hits[2]["semantic_score"] == pytest.approx(2 ** -0.5)
    assert list(hits[0]) == ["sha", "message", "summary", "author", "timestamp", "matched_files",
                             "semantic_score"]
    assert "embedding" not in hits[0]
    assert shas(store.search_commits_semantic("a.py", [1.0, 0.0], 2, "demo")) == ["new_best", "old_best"]
    assert store.search_commits_semantic("a.py", [], repo="demo") == []
    assert store.search_commits_semantic("", [1.0, 0.0], repo="demo") == []


def test_semantic_search_scores_only_the_newest_candidates(store):
    docs = [{"commit_sha": f"s{i:03d}", "repo": "demo", "timestamp": f"2025-01-01T00:{i // 60:02d}:{i % 60:02d}",
             "changed_files": ["a.py"], "embedding": [1.0, i / 1000.0], "_key": f"demo__s{i:03d}"}
            for i in range(150)]
    store._aql_list("FOR d IN @docs INSERT d INTO commits RETURN 1", {"docs": docs})
    # The oldest commits point exactly along the query, but fall outside the window of 100.
    hits = store.search_commits_semantic(None, [1.0, 0.0], 3, "demo")
    assert shas(hits) == ["s050", "s051", "s052"]


def test_cosine_similarity(store):
    assert store._cosine_similarity([1, 0], [1, 0, 5]) == pytest.approx(1.0)
    assert store._cosine_similarity([0, 0], [1, 1]) == 0.0
    assert store._cosine_similarity([], [1]) == 0.0
    assert store._cosine_similarity([3, 4], [4, 3]) == pytest.approx(24 / 25)
    # Elements convert position by position, a's before b's.
    with pytest.raises(ValueError):
        store._cosine_similarity(["x"], [None])
    with pytest.raises(TypeError):
        store._cosine_similarity([1, "x"], [None, 2])
    assert store._cosine_similarity([1, 2], [1, 2, "tail"]) == pytest.approx(1.0)


def test_text_search(store):
    add(store, "t1", "2025-01-01", ["a.py"], message="Fix the parser")
    add(store, "t2", "2025-01-02", ["a.py"], message="add prefix support")
    add(store, "t3", "2025-01-03", ["a.py"], message="docs", summary="FIXED a crash")
    add(store, "t4", "2025-01-04", ["a.py"], message="unrelated")
    add(store, "t5", "2025-01-05", ["b.py"], message="fix elsewhere")
    assert shas(store.search_commits_text("a.py", "  Fix ", repo="demo")) == ["t3", "t2", "t1"]
    # "x" is too short to be a word: the whole text "fix x" is searched.
    assert shas(store.search_commits_text("a.py", "fix x", repo="demo")) == []
    assert shas(store.search_commits_text("a.py", "   ", repo="demo")) == ["t4", "t3", "t2", "t1"]


def test_multi_word_search_orders_by_hits_then_time(store):
    add(store, "w1", "2025-01-01", ["a.py"], message="parser crash fix")
    add(store, "w2", "2025-01-02", ["a.py"], message="crash")
    add(store, "w3", "2025-01-03", ["a.py"], message="nothing here")
    add(store, "w4", "2025-01-04", ["a.py"], message="other", summary="a parser change")
    # Three words need one hit.
    assert shas(store.search_commits_text("a.py", "parser crash fix", repo="demo")) == ["w1", "w4", "w2"]
    # Four words need two.
    assert shas(store.search_commits_text("a.py", "parser crash fix docs", repo="demo")) == ["w1"]


@pytest.mark.parametrize("embeddings, total, embedded, ratio", [
    ([], 0, 0, 0.0),
    ([[1.0], [2.0], [], None], 4, 3, 0.75),
    ([None, None], 2, 0, 0.0),
])
def test_embedding_coverage(store, embeddings, total, embedded, ratio):
    for i, emb in enumerate(embeddings):
        add(store, f"e{i}", f"2025-01-0{i + 1}", ["a.py"], embedding=emb)
    add(store, "x", "2025-01-09", ["a.py"], repo="other", embedding=[1.0])
    stats = store.get_commit_embedding_stats("demo")
    assert stats == {"total_commits": total, "embedded_commits": embedded, "coverage_ratio": ratio}
    assert list(stats) == ["total_commits", "embedded_commits", "coverage_ratio"]
    assert isinstance(stats["coverage_ratio"], float)


def test_embedding_coverage_by_file(store):
    add(store, "a", "2025-01-01", ["src/a.py"], embedding=[1.0])
    add(store, "b", "2025-01-02", ["b.py"])
    add(store, "c", "2025-01-03", ["a.py"])
    assert store.get_commit_embedding_stats("demo", "lib/a.py") == {
        "total_commits": 2, "embedded_commits": 1, "coverage_ratio": 0.5}
    assert store.get_commit_embedding_stats("demo", "")["total_commits"] == 0
    assert store.get_commit_embedding_stats(None) == {
        "total_commits": 0, "embedded_commits": 0, "coverage_ratio": 0.0}


def test_summary_coverage(store):
    for i, summary in enumerate(["s", "", None, "t", "u"]):
        add(store, f"s{i}", f"2025-01-0{i + 1}", ["a.py"], summary=summary)
    assert store.get_commit_summary_stats("demo") == {
        "total_commits": 5, "summarized_commits": 3, "coverage_ratio": 0.6}
    assert store.get_commit_summary_stats("nobody")["coverage_ratio"] == 0.0


def test_count_commits_with_embeddings(store, requests_sent):
    add(store, "a", "1", [], embedding=[1.0])
    add(store, "b", "2", [], embedding=[])
    add(store, "c", "3", [], embedding=None)
    add(store, "a", "1", [], repo="other", embedding=[1.0])
    assert store.count_commits_with_embeddings(repo="demo", commit_shas=[" a ", "a", "", "b", "c", "zz"]) == 1
    requests_sent()
    assert store.count_commits_with_embeddings(repo="demo", commit_shas=[]) == 0
    assert store.count_commits_with_embeddings(repo="demo", commit_shas=["  ", ""]) == 0
    assert requests_sent() == 0
