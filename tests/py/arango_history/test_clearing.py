"""Clearing one repository's index data, all of it, and dependency edges."""

from __future__ import annotations

import pytest
from history_fixtures import arango_settings, coll, requests_sent, store  # noqa: F401


def populate(store, coll, repo="demo"):
    """Entities, edges, vertices, commits and bookkeeping of one repository."""
    coll("code_entities").insert({"_key": f"{repo}_e1", "file": "a.py", "repo": repo})
    store._ensure_file_node("a.py", repo=repo)
    store.add_file_contains_edge("a.py", f"{repo}_e1", repo=repo)
    coll("symbol_nodes").insert({"_key": f"{repo}_s", "repo": repo})
    coll("relationships").insert({"_key": f"{repo}_r1", "_from": f"code_entities/{repo}_e1",
                                  "_to": f"symbol_nodes/{repo}_s", "repo": repo, "file": "a.py"})
    store.upsert_commit({"commit_sha": "c1", "repo": repo, "changed_files": ["a.py"]})
    store.add_commit_file_edge("c1", "a.py", repo=repo)
    store.add_modified_in_edges("a.py", "c1", repo=repo)
    store.upsert_file_baseline({"repo": repo, "file": "a.py"})
    store.save_change_detection_state(repo, root_hash="r")
    store.upsert_repo_config(repo, path="/p", last_commit_sha="c1", last_embedded_commit_sha="c1",
                             last_summarized_commit_sha="c1")
    store.save_indexing_checkpoint(repo, 1, ["a.py"], {})
    store.cache_embeddings([{"_key": f"{repo}hash", "model": "m"}])


def count(store, collection, repo=None):
    q = f"FOR d IN {collection} FILTER @repo == null OR d.repo == @repo COLLECT WITH COUNT INTO n RETURN n"
    return store._aql_list(q, {"repo": repo})[0]


def test_clear_repo_index_data(store, coll):
    populate(store, coll, "demo")
    populate(store, coll, "keep")
    coll("relationships").insert({"_key": "nullrepo_same_file", "_from": "x/1", "_to": "y/1", "file": "a.py"})
    coll("relationships").insert({"_key": "nullrepo_other_file", "_from": "x/1", "_to": "y/1", "file": "b.py"})
    result = store.clear_repo_index_data("demo")
    assert result == {"entities": 1, "relationships": 2, "symbol_nodes": 1, "commits": 1,
                      "file_baselines": 1, "change_detection_state": 1}
    assert list(result) == ["entities", "relationships", "symbol_nodes", "commits", "file_baselines",
                            "change_detection_state"]
    for collection in ("code_entities", "symbol_nodes", "commits", "file_baselines", "files",
                       "file_contains", "commit_touches", "modified_in", "relationships"):
        assert count(store, collection, "demo") == 0, collection
        assert count(store, collection, "keep") >= 1, collection
    assert coll("relationships").has("nullrepo_other_file")
    assert not coll("relationships").has("nullrepo_same_file")
    cfg = store.get_repo_config("demo")
    assert cfg["path"] == "/p"
    assert (cfg["last_commit_sha"], cfg["last_embedded_commit_sha"], cfg["last_summarized_commit_sha"]) == (
        None, None, None)
    assert store.get_repo_config("keep")["last_commit_sha"] == "c1"
    # The checkpoint and the embedding cache stay.
    assert store.get_indexing_checkpoint("demo") is not None
    assert store.get_cached_embeddings(["demohash"])


def test_clear_repo_keeping_commits(store, coll):
    populate(store, coll)
    result = store.clear_repo_index_data("demo", clear_commits=False)
    assert result["commits"] == 0
    assert count(store, "commits", "demo") == 1
    assert count(store, "commit_touches", "demo") == 0 and count(store, "modified_in", "demo") == 0
    assert store.get_repo_config("demo")["last_commit_sha"] == "c1"


def test_clear_empty_repo_and_missing_registry(store, coll):
    coll("file_contains").insert({"_key": "fc", "_from": "files/x", "_to": "code_entities/y", "repo": "ghost"})
    assert store.clear_repo_index_data("ghost") == {
        "entities": 0, "relationships": 0, "symbol_nodes": 0, "commits": 0, "file_baselines": 0}
    assert coll("file_contains").has("fc")  # no entity ids: the edge step is skipped
    assert not coll("repos").has("ghost")


def test_clear_repo_metadata_and_dependencies(store, graphdb):
    db = store.db
    db.create_collection("repo_metadata")
    db.create_collection("repo_dependencies", edge=True)
    db.create_collection("merkle_tree")
    db.collection("repo_metadata").insert({"_key": "a.b"})
    db.collection("repo_metadata").insert({"_key": "other"})
    deps = db.collection("repo_dependencies")
    deps.insert({"_key": "out", "_from": "repo_metadata/a.b", "_to": "repo_metadata/other"})
    deps.insert({"_key": "in", "_from": "repo_metadata/other", "_to": "repo_metadata/a.b"})
    deps.insert({"_key": "unrelated", "_from": "repo_metadata/other", "_to": "repo_metadata/x"})
    db.collection("merkle_tree").insert({"_key": "m", "repo": "a.b"})
    store.clear_repo_index_data("a.b", clear_repo_metadata=True)
    assert not db.collection("repo_metadata").has("a.b")
    assert store._aql_list("FOR d IN repo_dependencies RETURN d._key") == ["unrelated"]
    assert store._aql_list("FOR m IN merkle_tree RETURN 1") == []


def test_clear_repo_dependency_edges(store, requests_sent):
    assert store.clear_repo_dependency_edges("a") == 0
    db = store.db
    db.create_collection("repo_dependencies", edge=True)
    deps = db.collection("repo_dependencies")
    deps.insert({"_key": "out", "_from": "repo_metadata/a", "_to": "repo_metadata/b"})
    deps.insert({"_key": "in", "_from": "repo_metadata/b", "_to": "repo_metadata/a"})
    assert store.clear_repo_dependency_edges("a", include_incoming=False) == 1
    assert store._aql_list("FOR d IN repo_dependencies RETURN d._key") == ["in"]
    assert store.clear_repo_dependency_edges("a") == 1


def test_clear_all_index_data(store, coll):
    populate(store, coll, "demo")
    populate(store, coll, "keep")
    store.db.create_collection("merkle_tree")
    store.db.collection("merkle_tree").insert({"repo": "demo"})
    store.db.create_collection("repo_metadata")
    result = store.clear_all_index_data()
    assert list(result) == ["entities", "relationships", "symbol_nodes", "files", "commits",
                            "embedding_cache", "file_baselines", "indexing_checkpoints",
                            "change_detection_state", "repos", "repo_metadata", "repo_dependencies"]
    assert result == {"entities": 2, "relationships": 2, "symbol_nodes": 2, "files": 2, "commits": 2,
                      "embedding_cache": 2, "file_baselines": 2, "indexing_checkpoints": 2,
                      "change_detection_state": 2, "repos": 2, "repo_metadata": 0,
                      "repo_dependencies": 0}
    for collection in ("code_entities", "relationships", "symbol_nodes", "files", "commits",
                       "embedding_cache", "file_baselines", "indexing_checkpoints",
                       "change_detection_state", "repos", "merkle_tree",
                       "file_contains", "modified_in", "commit_touches"):
        assert count(store, collection) == 0, collection
    assert not store.db.has_collection("repo_dependencies")
    # The schema stays.
    assert store.db.has_graph("code_graph")


def test_clear_all_on_empty_store(store):
    assert set(store.clear_all_index_data().values()) == {0}


def test_clearing_unconnected_raises():
    from kestrune.storage.arango import ArangoClient

    for call in (lambda c: c.clear_repo_index_data("x"), lambda c: c.clear_all_index_data(),
                 lambda c: c.clear_repo_dependency_edges("x")):
        with pytest.raises(RuntimeError, match="ArangoDB not connected"):
            call(ArangoClient())


def test_clearing_sweeps_only_the_cleared_repositorys_vertices(store, coll):
    populate(store, coll, "demo")
    populate(store, coll, "keep")
    # Vertices of "keep" without any edge: an import-only file, and the new
    # vertex of a file moved by update_entity_path.
    store._ensure_file_node("pkg/__init__.py", repo="keep")
    store.add_relationship("pkg/__init__.py", "pkg.util", "imports",
                           {"repo": "keep", "file": "pkg/__init__.py", "line": 1})
    coll("code_entities").insert({"_key": "keep_moved", "file": "old.py", "repo": "keep"})
    store._ensure_file_node("old.py", repo="keep")
    store.update_entity_path("old.py", "new.py", repo="keep")
    # Vertices without a repository name: one for a path of "demo" (its
    # orphan), one for a path no entity of "demo" has.
    coll("files").insert({"_key": "a_py", "path": "a.py"})
    coll("files").insert({"_key": "other_py", "path": "other.py"})

    store.clear_repo_index_data("demo")
    assert sorted(store.get_indexed_file_paths("keep")) == ["a.py", "new.py", "pkg/__init__.py"]
    assert store.get_indexed_file_paths("demo") == []
    # The import edge of "keep" still ends at an existing vertex.
    [import_from] = store._aql_list(
        "FOR r IN relationships FILTER r.repo == 'keep' AND r.type == 'imports' RETURN r._from")
    assert coll("files").has(import_from.split("/", 1)[1])
    assert not coll("files").has("a_py")
    assert coll("files").has("other_py")


@pytest.mark.parametrize("name", ["my/repo", "a/b/c", ""])
def test_clear_repo_metadata_of_a_name_no_key_can_hold(store, coll, name):
    coll("code_entities").insert({"_key": "e_named", "file": "x.py", "repo": name})
    store.save_change_detection_state(name, root_hash="r")
    store.save_change_detection_state("other", root_hash="r")
    db = store.db
    db.create_collection("repo_metadata")
    db.create_collection("repo_dependencies", edge=True)
    db.collection("repo_metadata").insert({"_key": "other"})
    db.collection("repo_dependencies").insert(
        {"_key": "unrelated", "_from": "repo_metadata/other", "_to": "repo_metadata/other"})
    result = store.clear_repo_index_data(name, clear_repo_metadata=True)
    assert result["entities"] == 1
    assert count(store, "code_entities", name) == 0
    assert store.load_change_detection_state("other") is not None
    assert db.collection("repo_metadata").has("other")
    assert store._aql_list("FOR d IN repo_dependencies RETURN d._key") == ["unrelated"]
