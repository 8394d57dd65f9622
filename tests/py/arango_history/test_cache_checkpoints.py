"""The embedding cache and indexing checkpoints."""

from __future__ import annotations

import re

import pytest

from kestrune.storage.arango import ArangoServerError
from history_fixtures import arango_settings, coll, requests_sent, store  # noqa: F401

ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")


def test_cache_round_trip(store, requests_sent):
    requests_sent()
    assert store.get_cached_embeddings([]) == {}
    assert store.cache_embeddings([]) == 0
    assert requests_sent() == 0
    assert store.cache_embeddings([
        {"_key": "h1", "model": "m1", "dense": [0.1, 0.2], "sparse": {"indices": [1], "values": [0.5]}},
        {"_key": "h2", "model": "m2", "dense": [1.0]},
        {"_key": "h3", "dense": [2.0]},
    ]) == 3
    found = store.get_cached_embeddings(["h1", "h1", "h2", "h3", "missing"], model="m1")
    assert list(found) == ["h1"]
    assert found["h1"]["sparse"] == {"indices": [1], "values": [0.5]} and "_rev" in found["h1"]
    assert set(store.get_cached_embeddings(["h1", "h2", "h3", "missing"])) == {"h1", "h2", "h3"}
    assert set(store.get_cached_embeddings(["h1", "h2"], model="")) == {"h1", "h2"}


def test_cache_update_keeps_fields_not_given(store):
    store.cache_embeddings([{"_key": "h", "model": "m", "dense": [1.0], "sparse": {"i": [1]}}])
    store.cache_embeddings([{"_key": "h", "model": "m", "dense": [2.0]}])
    entry = store.get_cached_embeddings(["h"])["h"]
    assert entry["dense"] == [2.0] and entry["sparse"] == {"i": [1]}


def test_cache_invalid_key_raises(store):
    with pytest.raises(ArangoServerError):
        store.cache_embeddings([{"_key": "bad key/with slash", "dense": []}])


def test_plain_checkpoint_shape_and_read_back(store):
    store.save_indexing_checkpoint("my/repo", 3, ["a.py", "b.py"], {})
    raw = store.db.collection("indexing_checkpoints").get("my_repo_checkpoint")
    body = {k: v for k, v in raw.items() if k not in ("_id", "_rev")}
    assert list(body) == ["_key", "repo", "stage", "stage_complete", "batch_index", "total_files",
                          "files_completed", "batch_files", "stage_completed_files", "created_at",
                          "updated_at", "generation_id", "_pipeline_state"]
    assert (body["stage"], body["stage_complete"], body["batch_index"], body["total_files"],
            body["files_completed"], body["batch_files"], body["stage_completed_files"],
            body["generation_id"]) == ("parse", False, 3, 2, 2, [], [], 0)
    assert body["created_at"] == body["updated_at"] and ISO.match(body["created_at"])
    assert body["_pipeline_state"] == {"completed_file_paths": ["a.py", "b.py"], "stats": {},
                                       "tree_hash": None, "head_sha": None}
    record = store.get_indexing_checkpoint("my/repo")
    assert "_pipeline_state" not in record
    assert record["files_completed"] == ["a.py", "b.py"] and record["stats"] == {}
    assert record["tree_hash"] is None and record["head_sha"] is None
    assert list(record["vantor_checkpoint"]) == [
        "repo", "stage", "stage_complete", "batch_index", "total_files", "files_completed",
        "batch_files", "stage_completed_files", "created_at", "updated_at", "generation_id"]
    assert record["vantor_checkpoint"]["files_completed"] == 2


def test_native_checkpoint(store):
    native = {"repo": "native-repo", "stage": "embed", "stage_complete": True, "batch_index": 99,
              "total_batches": 10, "updated_at": "old", "generation_id": 5, "version_stamp": {"v": 1},
              "correlation_id": "c", "_key": "ignored"}
    store.save_indexing_checkpoint("demo", 4, ["x"], {"n": 1}, "tree", "head", native, 7)
    raw = store.db.collection("indexing_checkpoints").get("demo_checkpoint")
    assert raw["repo"] == "native-repo" and raw["generation_id"] == 5
    assert raw["batch_index"] == 4 and raw["updated_at"] != "old" and "created_at" not in raw
    assert native["_key"] == "ignored"
    record = store.get_indexing_checkpoint("demo")
    assert record["vantor_checkpoint"]["total_batches"] == 10
    assert (record["files_completed"], record["stats"], record["tree_hash"], record["head_sha"]) == (
        ["x"], {"n": 1}, "tree", "head")


@pytest.mark.parametrize("generation_id, stored", [(7, 7), (None, "absent")])
def test_native_checkpoint_generation(store, generation_id, stored):
    store.save_indexing_checkpoint("demo", 1, [], {}, vantor_checkpoint={"stage": "parse"},
                                   generation_id=generation_id)
    raw = store.db.collection("indexing_checkpoints").get("demo_checkpoint")
    assert raw.get("generation_id", "absent") == stored
    assert raw["repo"] == "demo"


def test_saves_patch_earlier_ones(store):
    store.save_indexing_checkpoint("demo", 1, ["a"], {"x": 1, "y": 2},
                                   vantor_checkpoint={"stage": "embed", "total_batches": 4,
                                                      "version_stamp": {"a": 1}, "correlation_id": "c"})
    store.save_indexing_checkpoint("demo", 2, ["a", "b"], {"x": 3})
    record = store.get_indexing_checkpoint("demo")
    assert record["total_batches"] == 4 and record["correlation_id"] == "c"
    assert record["stats"] == {"x": 3, "y": 2}
    assert record["files_completed"] == ["a", "b"] and record["stage"] == "parse"


def test_read_variants(store, coll):
    c = coll("indexing_checkpoints")
    c.insert({"_key": "nostage_checkpoint", "files_completed": 3})
    c.insert({"_key": "own_checkpoint", "stage": "x", "vantor_checkpoint": {"mine": True},
              "_pipeline_state": {}})
    c.insert({"_key": "nulls_checkpoint", "stage": "x", "files_completed": 2, "_pipeline_state": None})
    r = store.get_indexing_checkpoint("nostage")
    assert "vantor_checkpoint" not in r and r["files_completed"] == 3 and "stats" not in r
    assert store.get_indexing_checkpoint("own")["vantor_checkpoint"] == {"mine": True}
    r = store.get_indexing_checkpoint("nulls")
    assert r["files_completed"] == 2 and "tree_hash" not in r and "_pipeline_state" not in r
    c.insert({"_key": "partial_checkpoint", "_pipeline_state": {"stats": {"k": 1}}})
    r = store.get_indexing_checkpoint("partial")
    assert r["files_completed"] == [] and r["stats"] == {"k": 1} and r["head_sha"] is None


def test_shared_key_delete_and_missing(store):
    store.save_indexing_checkpoint("a/b", 1, [], {})
    assert store.get_indexing_checkpoint("a.b")["repo"] == "a/b"
    assert store.delete_indexing_checkpoint("a.b") is None
    assert store.get_indexing_checkpoint("a/b") is None
    assert store.delete_indexing_checkpoint("a/b") is None


def test_bad_native_checkpoint_writes_nothing(store):
    with pytest.raises((TypeError, ValueError)):
        store.save_indexing_checkpoint("demo", 1, [], {}, vantor_checkpoint=5)
    assert store.get_indexing_checkpoint("demo") is None
