"""IndexingPipeline.index_repository: whole trees through change detection."""

from __future__ import annotations

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from fixtures_vectordb import http_json
from index_fixtures import REPO, write, index, index_env, repo_dir  # noqa: F401  (fixtures)


def tree(root) -> None:
    write(root, "a.py", "def a():\n    return b()\n")
    write(root, "pkg/b.py", "def b():\n    return 1\n")
    write(root, "pkg/c.go", "package pkg\n\nfunc C() int { return 2 }\n")
    write(root, "notes.txt", "not code\n")
    write(root, "ignored/d.py", "def d():\n    return 4\n")
    write(root, ".gitignore", "ignored/\n")


async def test_first_run_indexes_the_tree_and_saves_the_state(index, repo_dir, settings):
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.arango import get_arango

    settings.index_batch_files = 2
    tree(repo_dir)
    seen = []
    stats = await IndexingPipeline(REPO).index_repository(repo_dir, progress=lambda d, t: seen.append((d, t)))
    assert index.files() == {"a.py", "pkg/b.py", "pkg/c.go"}
    assert stats["indexed"] == 3 and stats["deleted"] == 0 and stats["chunks"] == 3
    assert seen[-1][0] == seen[-1][1] and [d for d, _ in seen] == sorted(d for d, _ in seen)
    state = get_arango().load_change_detection_state(REPO)
    assert state["root_hash"] and state["scan_config_fingerprint"]
    # Cross-file calls resolve once every file of the run is stored.
    kinds = index.graphdb.query("FOR r IN relationships FILTER r.from_name == 'a' RETURN r.to_kind")
    assert kinds == ["code_entity"]


async def test_catch_up_run_indexes_only_what_changed(index, repo_dir, vectordb):
    from kestrune.indexer.pipeline import IndexingPipeline

    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)

    vectordb.mark()
    again = await pipeline.index_repository(repo_dir)
    assert (again["added"], again["modified"], again["deleted"], again["indexed"]) == (0, 0, 0, 0)
    # Only the count that compares the vector store with the graph.
    assert vectordb.routes() == [f"POST /collections/{vectordb.collection}/points/count"]

    write(repo_dir, "pkg/b.py", "def b():\n    return 10\n\n\ndef b2():\n    return 11\n")
    (repo_dir / "pkg/c.go").unlink()
    write(repo_dir, "new.py", "def new():\n    return 0\n")
    third = await pipeline.index_repository(repo_dir)
    assert (third["added"], third["modified"], third["deleted"]) == (1, 1, 1)
    assert index.files() == {"a.py", "pkg/b.py", "new.py"}
    assert index.names("pkg/b.py") == ["b", "b2"]
    assert index.points("pkg/c.go") == []


async def test_a_repository_run_under_a_lock_writes_its_token(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import IndexLock, get_redis

    tree(repo_dir)
    async with IndexLock(await get_redis(), REPO) as lock:
        await IndexingPipeline(REPO).index_repository(repo_dir, lock=lock)
        token = lock.fencing_token
    assert {p["payload"]["lock_token"] for p in index.points()} == {token}
    assert index.graphdb.query("FOR r IN repos RETURN r.last_lock_token") == [token]


async def test_a_catch_up_run_removes_what_the_state_never_saw(index, repo_dir, settings):
    """Files the watcher indexed, or that a run skipped, and that went away while nothing watched."""
    from kestrune.indexer.pipeline import IndexingPipeline

    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    # As the watcher does: single files, unknown to the change-detection state.
    for rel, text in (("watched.py", "def watched():\n    return 1\n"), ("pkg/empty.py", "")):
        await pipeline.index_file(write(repo_dir, rel, text), repo_root=repo_dir)
    (repo_dir / "bin.py").write_bytes(b"\x00\x01")
    await pipeline.index_file(repo_dir / "bin.py", repo_root=repo_dir)
    for rel in ("watched.py", "pkg/empty.py", "bin.py", "a.py"):
        (repo_dir / rel).unlink()
    stats = await pipeline.index_repository(repo_dir)
    assert stats["deleted"] == 4
    assert index.files() == {"pkg/b.py", "pkg/c.go"}
    assert {p["payload"]["file"] for p in index.points()} == {"pkg/b.py", "pkg/c.go"}
    assert index.baseline("watched.py") is None and index.baseline("pkg/empty.py") is None
    assert pipeline.known_files() == [".gitignore", "notes.txt", "pkg/b.py", "pkg/c.go"]


async def test_files_a_run_skipped_are_counted_by_reason(index, repo_dir, settings):
    from kestrune.indexer.pipeline import IndexingPipeline

    settings.index_max_file_kb = 1
    tree(repo_dir)
    (repo_dir / "blob.py").write_bytes(b"\x00" * 10)
    write(repo_dir, "big.py", "x = 1\n" * 400)
    pipeline = IndexingPipeline(REPO)
    stats = await pipeline.index_repository(repo_dir)
    assert stats["skipped"] == 4
    assert pipeline.file_counts() == {"indexed": 3, "skipped": {"binary": 1, "no_language": 2, "too_large": 1}}
    # A raised size limit lets big.py in; a file too large for a baseline is indexed all the same.
    settings.index_max_file_kb, settings.ast_delta_baseline_max_file_kb = 1024, 1
    write(repo_dir, "wide.py", "def wide():\n    return '" + "x" * 2000 + "'\n")
    await pipeline.index_repository(repo_dir)
    assert index.baseline("wide.py") is None and pipeline.file_counts()["indexed"] == 5
    # A second run hands none of them over again.
    again = await pipeline.index_repository(repo_dir)
    assert (again["skipped"], again["indexed"]) == (0, 0)


async def test_a_vector_server_lost_mid_removal_leaves_nothing_behind(index, repo_dir, settings, tmp_path,
                                                                      monkeypatch):
    """The next run finds what the interrupted one removed from neither store."""
    import signal

    import kestrune.storage.qdrant as qdrant_module
    from fixtures_vectordb import vectordb_command
    from kestrune.indexer.pipeline import IndexingPipeline
    from servers import start_local_server

    argv = [*vectordb_command(), "--data-dir", str(tmp_path / "vectors")]
    server = start_local_server(argv)
    try:
        settings.qdrant_url = server.url
        index.vectordb = type(index.vectordb)(server.url, index.vectordb.collection)
        tree(repo_dir)
        pipeline = IndexingPipeline(REPO)
        await pipeline.index_repository(repo_dir)
        write(repo_dir, "pkg/b.py", "def b_renamed():\n    return 1\n")
        server.process.send_signal(signal.SIGKILL)
        server.process.wait()
        with pytest.raises(Exception):
            await pipeline.index_repository(repo_dir)
        server = start_local_server([*argv[:-2], "--data-dir", str(tmp_path / "vectors")])
        settings.qdrant_url = server.url
        index.vectordb = type(index.vectordb)(server.url, index.vectordb.collection)
        monkeypatch.setattr(qdrant_module, "_qdrant_storage", None)
        stats = await pipeline.index_repository(repo_dir)
        assert stats["indexed"] == 1
        keys = {e["_key"] for e in index.entities()}
        assert {p["id"] for p in index.points()} == keys
        assert index.names("pkg/b.py") == ["b_renamed"]
    finally:
        server.stop()


async def test_points_without_entities_are_swept_by_a_run_with_changes(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    # As an earlier version left them: entities gone, points kept; and an
    # entity whose point went missing.
    [b] = index.entities("pkg/b.py")
    [a] = index.entities("a.py")
    index.graphdb.query("FOR e IN code_entities FILTER e._key == @k REMOVE e IN code_entities", {"k": b["_key"]})
    await (await pipeline._qdrant()).delete_by_ids([a["_key"]])
    write(repo_dir, "new.py", "def new():\n    return 0\n")
    await pipeline.index_repository(repo_dir)
    assert {p["id"] for p in index.points()} == {e["_key"] for e in index.entities()}
    assert {p["payload"]["file"] for p in index.points()} >= {"a.py", "new.py"}


async def test_a_new_sparse_profile_embeds_unchanged_files_again(index, repo_dir, settings, vectordb):
    """Queries search only the current profile's vectors: after a profile
    change a catch-up run must not leave the tree under the old one."""
    import kestrune.sparse as sparse
    from kestrune.indexer.pipeline import IndexingPipeline

    tree(repo_dir)
    settings.sparse_profile_version = "old"
    await IndexingPipeline(REPO).index_repository(repo_dir)
    assert {p["payload"]["sparse_profile"] for p in index.points()} == {"old"}

    settings.sparse_profile_version = "new"
    sparse.reset_sparse_service()
    stats = await IndexingPipeline(REPO).index_repository(repo_dir)
    assert stats["indexed"] == 3
    points = index.points()
    assert {p["payload"]["file"] for p in points} == {"a.py", "pkg/b.py", "pkg/c.go"}
    assert {p["payload"]["sparse_profile"] for p in points} == {"new"}

    vectordb.mark()
    again = await IndexingPipeline(REPO).index_repository(repo_dir)
    assert again["indexed"] == 0 and vectordb.routes() == [f"POST /collections/{vectordb.collection}/points/count"]


FIND_TABLE = {
    "cache.py": ("def find_table(cache, number, size):\n    key = encode(number)\n    handle = cache.lookup(key)\n"
                 "    if handle is None:\n        name = table_file_name(number)\n"
                 "        handle = cache.insert(key, Table.open(open(name, 'rb'), size))\n    return handle\n\n\n"
                 "def get(cache, number, size, key):\n    return find_table(cache, number, size).get(key)\n"),
    "table.py": "class Table:\n    def close(self):\n        self.file = None\n\n\ndef table():\n    return Table()\n",
    "test_cache.py": ("def test_find_table():\n    assert find_table(c, 1, 2)\n"
                      "    assert find_table(c, 1, 2) is find_table(c, 1, 2)\n"),
}
# A test named exactly after what it tests, naming it again and again.
STRTOD = {
    "src/strtod.cc": ("double Strtod(Vector<const char> buffer, int exponent) {\n  char copy[kMaxDigits];\n"
                      "  Vector<const char> trimmed;\n  int exponent_trimmed;\n"
                      "  TrimAndCut(buffer, exponent, copy, kMaxDigits, &trimmed, &exponent_trimmed);\n"
                      "  return StrtodTrimmed(trimmed, exponent_trimmed);\n}\n"),
    "test/test-strtod.cc": ("TEST(Strtod) {\n  CHECK_EQ(1.0, Strtod(StringToVector(\"1\"), 0));\n"
                            "  CHECK_EQ(2.0, Strtod(StringToVector(\"2\"), 0));\n}\n"),
}


@pytest.mark.parametrize("files, query, defined_in", [
    (FIND_TABLE, "find_table", ("cache.py", "find_table")),
    (FIND_TABLE, "findTable", ("cache.py", "find_table")),
    (FIND_TABLE, "where does find_table open the file", ("cache.py", "find_table")),
    (STRTOD, "Strtod", ("src/strtod.cc", "Strtod")),
])
async def test_a_name_finds_its_definition_before_its_callers_tests_and_one_liners(index, repo_dir, files, query,
                                                                                   defined_in):
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.search.hybrid import hybrid_search

    for rel, text in files.items():
        write(repo_dir, rel, text)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    hits = await hybrid_search(query, 5, {"repo": REPO}, rerank=False, query_type="sparse")
    assert [(h["file"], h["name"]) for h in hits][0] == defined_in, hits


async def test_a_weighting_changed_under_the_same_profile_name_embeds_the_files_again(index, repo_dir, settings,
                                                                                     vectordb):
    """A custom profile keeps its name while the native core's weighting
    under it changes: the catch-up must compare the weighting, not the name
    alone. An index written before the weighting was recorded has the name only."""
    import kestrune.sparse as sparse
    from kestrune.indexer.pipeline import IndexingPipeline

    tree(repo_dir)
    settings.sparse_profile_version = "mine"
    sparse.reset_sparse_service()
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    pipeline._record_generations({"sparse_vectors": {"profile": "mine"}})

    stats = await IndexingPipeline(REPO).index_repository(repo_dir)
    assert stats["indexed"] == 3
    assert {p["payload"]["sparse_profile"] for p in index.points()} == {"mine"}
    vectordb.mark()
    again = await IndexingPipeline(REPO).index_repository(repo_dir)
    # Nothing is embedded again: the one request counts the points.
    assert again["indexed"] == 0 and vectordb.routes() == [f"POST /collections/{vectordb.collection}/points/count"]


async def test_a_new_dense_model_embeds_unchanged_files_again(index, repo_dir, settings, vectordb, monkeypatch):
    """Vectors of two models of one dimension are accepted side by side but
    are not comparable: a catch-up run after a model change embeds the tree again."""
    import kestrune.embeddings as embeddings
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.arango import get_arango

    def dense() -> dict[str, list[float]]:
        status, body = http_json("POST", f"{vectordb.url}/collections/{vectordb.collection}/points/scroll",
                                 {"limit": 100, "with_vector": True})
        assert status == 200, body
        return {p["id"]: p["vector"]["dense"] for p in body["result"]["points"]}

    tree(repo_dir)
    await IndexingPipeline(REPO).index_repository(repo_dir)  # the packaged model: 384 dimensions
    first = dense()

    # An index from before models were recorded keeps its vectors.
    get_arango().upsert_repo_config(REPO, generations=[])
    assert (await IndexingPipeline(REPO).index_repository(repo_dir))["indexed"] == 0

    settings.local_embedding_model = "hash-384"
    monkeypatch.setattr(embeddings, "_embedding_service", None)
    stats = await IndexingPipeline(REPO).index_repository(repo_dir)
    assert stats["indexed"] == 3
    second = dense()
    assert second.keys() == first.keys() and all(second[k] != first[k] for k in first)
    assert (await IndexingPipeline(REPO).index_repository(repo_dir))["indexed"] == 0


@pytest.mark.parametrize("setting, before, after", [
    ("index_max_file_kb", 1, 1024),  # a file skipped as too large comes in
    ("chunk_max_lines", 150, 50),  # a long function is cut into more parts
])
async def test_a_change_of_cutting_settings_cuts_the_tree_again(index, repo_dir, settings, setting, before, after):
    from kestrune.indexer.pipeline import IndexingPipeline

    def entities(repo: str) -> list:
        return sorted(index.graphdb.query("FOR e IN code_entities FILTER e.repo == @repo "
                                          "RETURN [e.file, e.name, e.start_line, e.end_line]", {"repo": repo}))

    tree(repo_dir)
    write(repo_dir, "big.py", "def big():\n" + "    x = 1\n" * 200)
    setattr(settings, setting, before)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    first = entities(REPO)

    setattr(settings, setting, after)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    await IndexingPipeline("fresh").index_repository(repo_dir)
    assert entities(REPO) == entities("fresh") != first


async def test_generation_records_read_alike_however_they_were_updated(index, repo_dir):
    """A repository record caught up one artifact at a time equals the one a
    fresh index writes: its generation records stand in artifact order."""
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.arango import get_arango

    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    fresh = get_arango().get_repo_config(REPO)["generations"]
    for artifact in ("sparse_vectors", "dense_vectors"):
        pipeline._record_generations({artifact: next(g for g in fresh if g["artifact"] == artifact)})
    assert get_arango().get_repo_config(REPO)["generations"] == fresh
