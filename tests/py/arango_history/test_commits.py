"""Commit documents, their keys, lookups and the two kinds of commit edge."""

from __future__ import annotations

import logging

import pytest

from kestrune.storage.arango import ArangoServerError
from history_fixtures import arango_settings, coll, store  # noqa: F401


def commit(sha, repo="demo", **fields):
    return {"commit_sha": sha, "repo": repo, "message": f"msg {sha}", "author": "a",
            "author_email": "a@x", "timestamp": "2025-01-01T00:00:00", "changed_files": [],
            "summary": None, "embedding": None, **fields}


@pytest.mark.parametrize("sha, repo, key", [
    ("abc", None, "abc"),
    ("abc", "", "abc"),
    ("abc", "r/x", "r_x__abc"),
    ("a.b c", "demo", "demo__a_b_c"),
    ("_lead", None, "e_lead"),
])
def test_commit_key_forms(store, sha, repo, key):
    assert store._commit_key(sha, repo) == key


def test_upsert_sets_key_on_callers_map_and_patches(store, coll):
    payload = commit("abc", extra="kept")
    assert store.upsert_commit(payload) == "demo__abc"
    assert payload["_key"] == "demo__abc"
    store.update_commit_summary(commit_sha="abc", summary="s", embedding=[1.0], repo="demo")
    again = {"commit_sha": "abc", "repo": "demo", "summary": None, "embedding": None}
    store.upsert_commit(again)
    doc = coll("commits").get("demo__abc")
    assert doc["summary"] is None and doc["embedding"] is None
    assert doc["extra"] == "kept" and doc["message"] == "msg abc"


def test_upsert_without_sha_uses_key_and_false_repo_counts_as_empty(store, coll):
    assert store.upsert_commit({"_key": "k1", "message": "m"}) == "k1"
    assert store.upsert_commit({"commit_sha": "s2", "repo": 0}) == "s2"
    assert coll("commits").get("s2")["repo"] == 0


def test_scoped_upsert_conflicts_with_bare_key_document(store):
    store.db.collection("commits").insert({"_key": "abc", "commit_sha": "abc", "repo": "demo"})
    with pytest.raises(ArangoServerError):
        store.upsert_commit(commit("abc"))


def test_get_commit_lookup_order(store, coll):
    coll("commits").insert({"_key": "bare", "commit_sha": "bare", "repo": "demo", "m": 1})
    coll("commits").insert({"_key": "other", "commit_sha": "other", "repo": "elsewhere"})
    coll("commits").insert({"_key": "norepo", "commit_sha": "norepo"})
    store.upsert_commit(commit("scoped", repo="r2"))
    # Bare key hit, repository matches / differs / absent.
    assert store.get_commit("bare", repo="demo")["m"] == 1
    assert store.get_commit("other", repo="demo") is None
    assert store.get_commit("norepo", repo="demo") is None
    # Scoped key, and the scan only without a repository.
    assert store.get_commit("scoped", repo="r2")["_key"] == "r2__scoped"
    assert store.get_commit("scoped")["_key"] == "r2__scoped"
    assert store.get_commit("scoped", repo="r3") is None
    assert store.get_commit("scoped", repo="") is None
    assert store.get_commit("missing") is None


def test_update_commit_summary(store, coll):
    store.upsert_commit(commit("c1", summary="old", embedding=[0.5]))
    assert store.update_commit_summary(commit_sha="c1", summary=None, embedding=[1.0, 2.0], repo="demo")
    doc = coll("commits").get("demo__c1")
    assert doc["summary"] == "old" and doc["embedding"] == [1.0, 2.0]
    assert store.update_commit_summary(commit_sha="c1", summary="", embedding=None, repo="demo")
    assert coll("commits").get("demo__c1")["summary"] == ""
    assert store.update_commit_summary(commit_sha="c1", repo="demo") is True
    assert store.update_commit_summary(commit_sha="nope", summary="x", repo="demo") is False


def test_commit_file_edge_is_idempotent_and_creates_file_vertex(store, coll):
    for _ in range(2):
        store.add_commit_file_edge("abc", "src/a b.py", repo="demo")
    files = store._aql_dicts("FOR f IN files RETURN f")
    edges = store._aql_dicts("FOR e IN commit_touches RETURN e")
    assert [(f["_key"], f["path"], f["repo"]) for f in files] == [("demo__src_a_b_py", "src/a b.py", "demo")]
    assert len(edges) == 1
    e = edges[0]
    assert e["_key"] == "demo__demo__abc_src_a_b_py"
    assert (e["_from"], e["_to"], e["file_path"], e["repo"]) == (
        "commits/demo__abc", "files/demo__src_a_b_py", "src/a b.py", "demo")


def test_commit_file_edge_without_repo(store):
    store.add_commit_file_edge("abc", "a.py")
    e = store._aql_dicts("FOR e IN commit_touches RETURN e")[0]
    assert e["_key"] == "abc_a_py" and "repo" not in e and e["_to"] == "files/a_py"
    assert "repo" not in store._aql_dicts("FOR f IN files RETURN f")[0]


def test_missing_commit_touches_collection_writes_nothing(store, graphdb):
    assert graphdb.request("DELETE", "/_api/gharial/code_graph").status in (200, 202)
    assert graphdb.request("DELETE", "/_api/collection/commit_touches").status == 200
    store.add_commit_file_edge("abc", "a.py", repo="demo")
    assert store._aql_list("FOR f IN files RETURN 1") == []


def test_modified_in_edges(store, coll, caplog):
    for key, file, repo in [("e1", "a.py", "demo"), ("e2", "a.py", "demo"), ("e3", "a.py", "other"),
                            ("e4", "dir/a.py", "demo")]:
        coll("code_entities").insert({"_key": key, "file": file, "repo": repo})
    caplog.set_level(logging.DEBUG, logger="kestrune.storage.arango")
    store.add_modified_in_edges("a.py", "abc", repo="demo")
    store.add_modified_in_edges("a.py", "abc", repo="demo")
    edges = sorted(store._aql_dicts("FOR e IN modified_in RETURN e"), key=lambda e: e["_key"])
    assert [(e["_key"], e["_from"], e["_to"], e["type"], e["repo"]) for e in edges] == [
        ("demo__e1_demo__abc", "code_entities/e1", "commits/demo__abc", "modified_in", "demo"),
        ("demo__e2_demo__abc", "code_entities/e2", "commits/demo__abc", "modified_in", "demo"),
    ]
    # Without a repository every repository's entities of the exact path get edges.
    store.add_modified_in_edges("a.py", "zzz")
    bare = store._aql_dicts("FOR e IN modified_in FILTER e._to == 'commits/zzz' RETURN e")
    assert sorted(e["_key"] for e in bare) == ["e1_zzz", "e2_zzz", "e3_zzz"]
    assert all("repo" not in e for e in bare)
    store.add_modified_in_edges("none.py", "abc", repo="demo")
    assert not [r for r in caplog.records if r.getMessage().startswith("Failed")]
