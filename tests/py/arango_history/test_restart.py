"""Every acknowledged write of the history half is found again after the
server restarts on the same data directory."""

from __future__ import annotations

import signal

import pytest

from fixtures_graphdb import start_graphdb
from kestrune.storage.arango import ArangoClient


def connect(server, settings):
    settings.arango_url = server.url
    settings.arango_db = "history_restart"
    settings.arango_user = "root"
    settings.arango_password = ""
    client = ArangoClient()
    client.connect()
    return client


def write_everything(store):
    store.upsert_commit({"commit_sha": "c1", "repo": "demo", "message": "fix parser", "timestamp": "2025-01-01",
                         "changed_files": ["a.py"], "summary": None, "embedding": None})
    store.update_commit_summary(commit_sha="c1", summary="s", embedding=[0.5, 0.5], repo="demo")
    store.db.collection("code_entities").insert({"_key": "e1", "file": "a.py", "repo": "demo"})
    store.add_commit_file_edge("c1", "a.py", repo="demo")
    store.add_modified_in_edges("a.py", "c1", repo="demo")
    store.save_change_detection_state("demo", stat_cache={"a.py": [1, 2]}, trie={"t": 1},
                                      root_hash="r", scan_config_fingerprint="fp")
    store.upsert_file_baseline({"repo": "demo", "file": "a.py", "content_hash": "h"})
    assert store.upsert_file_baselines_batch([{"repo": "demo", "file": f"b{i}.py"} for i in range(50)]) == 50
    assert store.move_file_baseline("demo", "b0.py", "moved.py")
    assert store.cache_embeddings([{"_key": "h1", "model": "m", "dense": [1.0]}]) == 1
    store.save_indexing_checkpoint("demo", 2, ["a.py"], {"n": 1})
    store.upsert_repo_config("demo", path="/p", commit_limit=10)
    assert store.update_entity_path("a.py", "src/a.py", repo="demo") == 1


def check_everything(store):
    c = store.get_commit("c1", repo="demo")
    assert c["summary"] == "s" and c["embedding"] == [0.5, 0.5]
    assert [h["sha"] for h in store.search_commits_text("a.py", "parser", repo="demo")] == ["c1"]
    assert store._aql_list("FOR e IN commit_touches RETURN e._to") == ["files/demo__a_py"]
    assert store._aql_list("FOR e IN modified_in RETURN e._key") == ["demo__e1_demo__c1"]
    assert store.load_change_detection_state("demo") == {
        "stat_cache": {"a.py": [1, 2]}, "trie": {"t": 1}, "root_hash": "r", "scan_config_fingerprint": "fp"}
    assert store.get_file_baseline("demo", "a.py")["content_hash"] == "h"
    assert store.get_file_baseline("demo", "moved.py") is not None
    assert store.get_file_baseline("demo", "b0.py") is None
    assert store._aql_list("FOR b IN file_baselines COLLECT WITH COUNT INTO n RETURN n") == [51]
    assert store.get_cached_embeddings(["h1"])["h1"]["dense"] == [1.0]
    assert store.get_indexing_checkpoint("demo")["files_completed"] == ["a.py"]
    assert store.get_repo_config("demo")["commit_limit"] == 10
    assert store.get_entity_records_by_file("src/a.py", "demo")[0]["key"] == "e1"


@pytest.mark.parametrize("stop", ["terminate", "kill"])
def test_history_documents_survive_restart(tmp_path, settings, stop):
    server = start_graphdb("--data-dir", str(tmp_path))
    try:
        store = connect(server, settings)
        write_everything(store)
        store.close()
    finally:
        if stop == "kill":
            server.process.send_signal(signal.SIGKILL)
            server.process.wait()
        else:
            server.stop()
    server = start_graphdb("--data-dir", str(tmp_path))
    try:
        store = connect(server, settings)
        check_everything(store)
        # The cleared state is durable too.
        store.clear_all_index_data()
        store.close()
    finally:
        server.stop()
    server = start_graphdb("--data-dir", str(tmp_path))
    try:
        store = connect(server, settings)
        assert set(store.get_stats().values()) == {0}
        assert store._aql_list("FOR e IN modified_in RETURN 1") == []
        store.close()
    finally:
        server.stop()
