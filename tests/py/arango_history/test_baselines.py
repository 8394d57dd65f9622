"""Change-detection state and file-baseline documents."""

from __future__ import annotations

import logging

import pytest

from kestrune.storage.arango import ArangoClient
from history_fixtures import arango_settings, coll, requests_sent, store  # noqa: F401


def test_state_absent_until_first_save(store):
    assert not store.db.has_collection("change_detection_state")
    assert store.load_change_detection_state("demo") is None
    store.save_change_detection_state("demo")
    assert store.db.has_collection("change_detection_state")
    assert store.load_change_detection_state("demo") == {
        "stat_cache": None, "trie": None, "root_hash": "", "scan_config_fingerprint": ""}
    assert store.load_change_detection_state("other") is None


def test_state_round_trip_with_large_values(store):
    stat_cache = {f"src/pkg{i // 100}/file_{i}.py": {"mtime_ns": 1_700_000_000_000_000_000 + i,
                                                     "size": i * 17, "hash": f"{i:064x}"}
                  for i in range(20000)}
    trie = {"children": [{"name": f"d{i}", "hash": "ab" * 32, "children": [{"name": "x", "leaf": True}] * 20}
                         for i in range(2000)], "unicode": "naïve ✓ \u0000 end"}
    store.save_change_detection_state("my/repo", stat_cache=stat_cache, trie=trie, root_hash="r1",
                                      scan_config_fingerprint="fp1")
    loaded = store.load_change_detection_state("my/repo")
    assert list(loaded) == ["stat_cache", "trie", "root_hash", "scan_config_fingerprint"]
    assert loaded["stat_cache"] == stat_cache and loaded["trie"] == trie
    assert (loaded["root_hash"], loaded["scan_config_fingerprint"]) == ("r1", "fp1")
    doc = store.db.collection("change_detection_state").get("my_repo")
    assert doc["repo"] == "my/repo"
    # A save replaces the whole document.
    store.save_change_detection_state("my/repo", root_hash="r2")
    assert store.load_change_detection_state("my/repo") == {
        "stat_cache": None, "trie": None, "root_hash": "r2", "scan_config_fingerprint": ""}


def test_state_arguments_are_keyword_only(store):
    with pytest.raises(TypeError):
        store.save_change_detection_state("demo", {}, {})


def test_state_document_missing_fields_loads_defaults(store):
    store.save_change_detection_state("demo")
    coll = store.db.collection("change_detection_state")
    coll.replace({"_key": "demo", "repo": "demo"})
    assert store.load_change_detection_state("demo") == {
        "stat_cache": None, "trie": None, "root_hash": None, "scan_config_fingerprint": ""}


def test_state_on_unconnected_client(caplog, arango_settings):
    caplog.set_level(logging.DEBUG, logger="kestrune.storage.arango")
    client = ArangoClient()
    client.save_change_detection_state("demo", root_hash="x")
    assert client.load_change_detection_state("demo") is None
    [record] = [r for r in caplog.records if r.name == "kestrune.storage.arango"]
    assert record.getMessage() == "Failed to save change detection state for demo"
    assert record.levelno == logging.DEBUG and record.exc_info


def doc(file="src/app.py", repo="demo", **extra):
    return {"repo": repo, "file": file, "content_hash": "h", "line_count": 3, "language": "python",
            "content_zlib_b64": "eJw=", "indexed_at": "t0", **extra}


def test_baseline_key(store):
    assert store._file_baseline_key("demo", "src/app.py") == "demo__src_app_py"


def test_upsert_baseline_updates_in_place(store):
    first = doc(only_first=1)
    assert store.upsert_file_baseline(first) == "demo__src_app_py"
    assert "_key" not in first
    store.upsert_file_baseline(doc(content_hash="h2"))
    stored = store.get_file_baseline("demo", "src/app.py")
    assert stored["content_hash"] == "h2" and stored["only_first"] == 1
    assert store._aql_list("FOR b IN file_baselines RETURN 1") == [1]


@pytest.mark.parametrize("bad", [
    {"file": "a.py"}, {"repo": None, "file": "a.py"}, {"repo": "", "file": "a.py"},
    {"repo": "demo"}, {"repo": "demo", "file": ""},
])
def test_upsert_baseline_requires_repo_and_file(store, bad):
    with pytest.raises(ValueError, match="file baseline requires non-empty repo and file"):
        store.upsert_file_baseline(bad)
    assert store._aql_list("FOR b IN file_baselines RETURN 1") == []


def test_upsert_baseline_numeric_repo(store):
    assert store.upsert_file_baseline({"repo": 7, "file": "a.py"}) == "7__a_py"
    assert store.db.collection("file_baselines").get("7__a_py")["repo"] == 7


def test_upsert_baseline_unconnected():
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        ArangoClient().upsert_file_baseline({})


def test_batch_upsert(store, requests_sent):
    requests_sent()
    assert store.upsert_file_baselines_batch([]) == 0
    assert store.upsert_file_baselines_batch(None) == 0
    assert store.upsert_file_baselines_batch([{"file": "a"}, {"repo": "demo", "file": ""}]) == 0
    assert requests_sent() == 0
    store.upsert_file_baseline(doc("b.py", kept="yes"))
    batch = [doc("a.py"), doc("b.py", content_hash="new"), {"repo": "demo"}, doc("c.py")]
    assert store.upsert_file_baselines_batch(batch) == 3
    assert "_key" not in batch[0]
    b = store.get_file_baseline("demo", "b.py")
    assert b["content_hash"] == "new" and b["kept"] == "yes"
    assert sorted(store._aql_list("FOR b IN file_baselines RETURN b._key")) == [
        "demo__a_py", "demo__b_py", "demo__c_py"]


def test_batch_upsert_with_repeated_file_keeps_last(store):
    assert store.upsert_file_baselines_batch([doc("a.py", content_hash="1"), doc("a.py", content_hash="2")]) == 2
    assert store.get_file_baseline("demo", "a.py")["content_hash"] == "2"


def test_batch_upsert_failure_is_logged(caplog, arango_settings):
    caplog.set_level(logging.DEBUG, logger="kestrune.storage.arango")
    assert ArangoClient().upsert_file_baselines_batch([doc()]) == 0
    assert any(r.getMessage().startswith("Failed to batch upsert file baselines: ") for r in caplog.records)


def test_get_baseline_fallback_and_key_collision(store, coll):
    coll("file_baselines").insert({"_key": "legacy", "repo": "demo", "file": "old/x.py", "v": 1})
    assert store.get_file_baseline("demo", "old/x.py")["v"] == 1
    # a-b.py and a_b.py share one key; the stored one is not handed out for the other.
    store.upsert_file_baseline(doc("a_b.py", v=2))
    assert store._file_baseline_key("demo", "a.b.py") == "demo__a_b_py"
    assert store.get_file_baseline("demo", "a.b.py") is None
    assert store.get_file_baseline("demo", "a_b.py")["v"] == 2
    assert store.get_file_baseline("other", "a_b.py") is None


def test_delete_baseline(store, coll):
    store.upsert_file_baseline(doc("a.py"))
    coll("file_baselines").insert({"_key": "legacy", "repo": "demo", "file": "old.py"})
    assert store.delete_file_baseline("demo", "a.py") == 1
    assert store.delete_file_baseline("demo", "old.py") == 1
    assert store.delete_file_baseline("demo", "nothing.py") == 0
    assert store._aql_list("FOR b IN file_baselines RETURN 1") == []


def test_move_baseline(store):
    assert store.move_file_baseline("demo", "missing.py", "x.py") is False
    store.upsert_file_baseline(doc("old.py", indexed_at="t-old"))
    assert store.move_file_baseline("demo", "old.py", "new/dir.py") is True
    moved = store.get_file_baseline("demo", "new/dir.py")
    assert moved["_key"] == "demo__new_dir_py" and moved["file"] == "new/dir.py"
    assert moved["indexed_at"] == "t-old" and moved["content_zlib_b64"] == "eJw="
    assert store.get_file_baseline("demo", "old.py") is None
    assert store._aql_list("FOR b IN file_baselines RETURN b._key") == ["demo__new_dir_py"]


@pytest.mark.parametrize("old, new", [("a.py", "a.py"), ("a-b.py", "a_b.py")])
def test_move_baseline_onto_its_own_key_keeps_the_document(store, old, new):
    store.upsert_file_baseline(doc(old, content_hash="keep"))
    assert store.move_file_baseline("demo", old, new) is True
    moved = store.get_file_baseline("demo", new)
    assert moved is not None and moved["content_hash"] == "keep" and moved["file"] == new


def test_move_baseline_write_failure_keeps_old(store, coll):
    store.upsert_file_baseline(doc("old.py"))
    # Another document already holds (demo, new.py) under another key: the
    # unique index refuses the moved copy.
    coll("file_baselines").insert({"_key": "blocker", "repo": "demo", "file": "new.py"})
    assert store.move_file_baseline("demo", "old.py", "new.py") is False
    assert store.get_file_baseline("demo", "old.py") is not None


def test_clear_baselines(store):
    for f in ("a", "b"):
        store.upsert_file_baseline(doc(f))
    store.upsert_file_baseline(doc("a", repo="other"))
    assert store.clear_file_baselines("demo") == 2
    assert store._aql_list("FOR b IN file_baselines RETURN b.repo") == ["other"]


@pytest.mark.parametrize(
    "stored, asked",
    [
        (("demo", "a_b.py"), ("demo", "a.b.py")),  # paths the key rule maps to one key
        (("demo", "a+b.py"), ("demo", "a_b.py")),
        (("a.b", "x.py"), ("a_b", "x.py")),  # repositories that do the same
    ],
)
def test_delete_baseline_leaves_another_file_under_the_same_key(store, stored, asked):
    store.upsert_file_baseline({"repo": stored[0], "file": stored[1], "content_hash": "kept"})
    assert store._file_baseline_key(*stored) == store._file_baseline_key(*asked)
    assert store.delete_file_baseline(*asked) == 0
    assert store.get_file_baseline(*stored)["content_hash"] == "kept"
    assert store.delete_file_baseline(*stored) == 1
    assert store._aql_list("FOR b IN file_baselines RETURN 1") == []
