"""IndexingPipeline.index_repository: whole trees through change detection."""

from __future__ import annotations

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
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
    assert vectordb.requests() == []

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
