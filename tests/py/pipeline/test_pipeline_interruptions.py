"""Runs that stop part way (a store fails, the process dies, the lock is lost)
and watcher batches: what the stores hold ends equal to a fresh index."""

from __future__ import annotations

import socket
import uuid
from urllib.parse import urlparse

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, Index, index, index_env, repo_dir, write  # noqa: F401  (fixtures)

FRESH = "fresh"

TREE = {
    "a.py": "def alpha():\n    return 1\n",
    "b.py": "from a import alpha\n\n\ndef beta():\n    return alpha()\n",
    "c.py": "def gamma():\n    return beta()\n",
    "d.py": "def delta():\n    return alpha() + gamma()\n",
}
# The other checkout: alpha moves from line 1 to line 4, every file changes.
OTHER = {
    "a.py": "# moved\n\n\ndef alpha():\n    return 1\n",
    "b.py": TREE["b.py"] + "\n\ndef beta_two():\n    return 2\n",
    "c.py": TREE["c.py"].replace("beta()", "beta_two()"),
    "d.py": "def delta():\n    return 4\n",
}


def view(index: Index, repo: str) -> dict:
    """What the stores hold for `repo`, without what differs between two
    repositories indexed from the same tree (keys, times, tokens)."""
    q = index.graphdb.query
    points = index.points() if repo == index.repo else Index(index.graphdb, index.vectordb, repo).points()
    return {
        "entities": sorted((e["file"], e["name"], e["type"], e["start_line"], e["end_line"], e["text"])
                           for e in q("FOR e IN code_entities FILTER e.repo == @r RETURN e", {"r": repo})),
        "points": sorted((p["payload"]["file"], p["payload"]["name"], p["payload"]["start_line"],
                          p["payload"]["end_line"], p["payload"]["text"]) for p in points),
        "edges": sorted(q("FOR r IN relationships FILTER r.repo == @r "
                          "RETURN [r.file, r.type, r.from_name, r.to_name, r.from_kind, r.to_kind, "
                          "DOCUMENT(r._to).file]", {"r": repo})),
        "contains": sorted(q("FOR c IN file_contains FILTER c.repo == @r RETURN DOCUMENT(c._to).name", {"r": repo})),
        "baselines": sorted(q("FOR b IN file_baselines FILTER b.repo == @r RETURN [b.file, b.content_hash]",
                              {"r": repo})),
    }


def raw(index: Index) -> dict:
    """Everything the stores hold for the repository, ids and revisions included."""
    q = index.graphdb.query
    out = {name: sorted(q(f"FOR d IN {name} FILTER d.repo == @r RETURN d", {"r": REPO}), key=str)
           for name in ("code_entities", "relationships", "file_contains", "file_baselines", "files")}
    out["points"] = sorted(index.points(), key=lambda p: p["id"])
    return out


def unfinished(index: Index) -> list:
    return index.graphdb.query("FOR r IN repos FILTER r.name == @r RETURN r.unfinished_runs || []", {"r": REPO})


def put_tree(root, files: dict) -> None:
    for rel, text in files.items():
        write(root, rel, text)


async def index_fresh(repo_dir) -> None:
    from kestrune.indexer.pipeline import IndexingPipeline

    await IndexingPipeline(FRESH).index_repository(repo_dir)


class Broken(Exception):
    pass


def failing(stage: str):
    """A pipeline whose run fails at `stage`, as when a store goes away."""
    from kestrune.indexer.pipeline import IndexingPipeline

    class Vault:
        """A baseline store whose batch write stores nothing (it reports 0)."""

        def __init__(self, inner):
            self._inner = inner

        def __getattr__(self, name):
            return getattr(self._inner, name)

        def upsert_batch(self, items):
            return 0

    class Failing(IndexingPipeline):
        def _write_edges(self, arango, files):
            if stage == "edges":
                raise Broken(stage)
            return super()._write_edges(arango, files)

        async def _write_vectors(self, *args):
            if stage == "vectors":
                raise Broken(stage)
            return await super()._write_vectors(*args)

        def _snapvault(self):
            vault = super()._snapvault()
            return Vault(vault) if stage == "baselines" else vault

        def _write_relationships(self, files):
            if stage == "relationships":
                raise Broken(stage)
            return super()._write_relationships(files)

        def _relink_callers(self, *args, **kwargs):
            if stage == "callers":
                raise Broken(stage)
            return super()._relink_callers(*args, **kwargs)

    return Failing(REPO)


# The stage that fails; after "callers" every file is written, only the
# calls of other files to them are not linked again.
@pytest.mark.parametrize("stage", ["edges", "vectors", "baselines", "relationships", "callers"])
async def test_a_run_that_stops_part_way_is_repaired_by_the_next(index, repo_dir, stage):
    """Checkout, a run that fails at `stage`, the first checkout again: the
    catch-up finds what the stopped run changed, though the tree equals the
    state the last finished run saved."""
    from kestrune.indexer.pipeline import IndexingPipeline

    put_tree(repo_dir, TREE)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    put_tree(repo_dir, OTHER)
    with pytest.raises(Exception):
        await failing(stage).index_repository(repo_dir)
    put_tree(repo_dir, TREE)
    # A point the stopped run may have left of an entity that never landed.
    pipeline = IndexingPipeline(REPO)
    ghost = {"id": str(uuid.uuid4()), "name": "ghost", "file": "a.py", "repo": REPO, "text": "ghost"}
    await pipeline._write_vectors([ghost], *await pipeline._embed(["ghost"]), None, [])

    await pipeline.index_repository(repo_dir)
    await index_fresh(repo_dir)
    assert view(index, REPO) == view(index, FRESH)
    assert [e[2:4] for e in view(index, REPO)["entities"] if e[1] == "alpha"] == [("function", 1)]
    assert unfinished(index) == [[]]


async def test_a_run_that_did_not_finish_is_swept_though_nothing_changed_since(index, repo_dir):
    """Its files all written, a run stops before it ends: the next run, with
    nothing to index, still removes the points the stopped run may have
    left (here, one of an entity that never landed)."""
    from kestrune.indexer.pipeline import IndexingPipeline

    put_tree(repo_dir, TREE)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    put_tree(repo_dir, OTHER)
    with pytest.raises(Broken):
        await failing("callers").index_repository(repo_dir)
    pipeline = IndexingPipeline(REPO)
    ghost = {"id": str(uuid.uuid4()), "name": "ghost", "file": "a.py", "repo": REPO, "text": "ghost"}
    await pipeline._write_vectors([ghost], *await pipeline._embed(["ghost"]), None, [])

    stats = await pipeline.index_repository(repo_dir)
    assert stats["indexed"] == 0
    await index_fresh(repo_dir)
    assert view(index, REPO) == view(index, FRESH)
    assert unfinished(index) == [[]]


async def test_watcher_batches_keep_the_calls_of_unchanged_files(index, repo_dir):
    """The definition goes and comes back while its caller, changed once,
    is handed over again unchanged: the call is linked again."""
    from kestrune.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(REPO)
    lib = write(repo_dir, "lib.py", "def helper():\n    return 1\n")
    user = write(repo_dir, "user.py", "def main():\n    return helper()\n")
    await pipeline.index_files([lib, user], repo_root=repo_dir)
    lib.unlink()
    user.write_text(user.read_text() + "# t\n")
    await pipeline.remove_files(["lib.py"])
    await pipeline.index_files([user], repo_root=repo_dir)
    write(repo_dir, "lib.py", "def helper():\n    return 1\n")
    results = await pipeline.index_files([lib, user], repo_root=repo_dir)
    assert [r["status"] for r in results] == ["indexed", "unchanged"]

    await index_fresh(repo_dir)
    assert view(index, REPO) == view(index, FRESH)
    assert ["user.py", "calls", "main", "helper", "code_entity", "code_entity", "lib.py"] in view(index, REPO)["edges"]


def take_lock_over(redis_url: str) -> None:
    """Another holder has the repository's lock now (this one's expired, or was cleared)."""
    url = urlparse(redis_url)

    def command(*args: str) -> bytes:
        return (f"*{len(args)}\r\n" + "".join(f"${len(a)}\r\n{a}\r\n" for a in args)).encode()

    with socket.create_connection((url.hostname, url.port)) as s:
        s.sendall(command("SELECT", url.path.strip("/") or "0") + command("SET", f"lock:index:{REPO}", "another"))
        reply = b""
        while reply.count(b"\r\n") < 2:
            reply += s.recv(64)
        assert reply == b"+OK\r\n+OK\r\n", reply


# Where the lock is lost: within the first group of files (after its entity
# write; after its edges), after the first group, after the last group; in a
# whole-tree run and in a watcher's batch.
@pytest.mark.parametrize("lost", ["entities", "edges", "first group", "last group"])
@pytest.mark.parametrize("run", ["index_repository", "index_files"])
async def test_a_writer_that_lost_its_lock_writes_nothing_more(index, repo_dir, settings, redis_url, lost, run):
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import IndexLock, get_redis

    settings.index_batch_files = 2
    at_loss: list[dict] = []

    def lose() -> None:
        if not at_loss:
            take_lock_over(redis_url)
            at_loss.append(raw(index))

    class Losing(IndexingPipeline):
        groups = 0

        def _replace_graph_records(self, *args):
            vanished = super()._replace_graph_records(*args)
            if lost == "entities":
                lose()
            return vanished

        def _write_edges(self, *args):
            super()._write_edges(*args)
            if lost == "edges":
                lose()

        async def _write_files(self, files, lock):
            results = await super()._write_files(files, lock)
            Losing.groups += 1
            if (lost, Losing.groups) in (("first group", 1), ("last group", 2)):
                lose()
            return results

    put_tree(repo_dir, TREE)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    put_tree(repo_dir, OTHER)
    redis = await get_redis()
    stale = IndexLock(redis, REPO)
    await stale.__aenter__()
    with pytest.raises(Exception):
        if run == "index_repository":
            await Losing(REPO).index_repository(repo_dir, lock=stale)
        else:
            await Losing(REPO).index_files([repo_dir / rel for rel in sorted(OTHER)], repo_root=repo_dir, lock=stale)
    assert at_loss, "the lock was not lost"
    assert raw(index) == at_loss[0]
    await stale.__aexit__(None, None, None)

    # The next holder finds the stopped run and repairs what it left.
    await redis.client.delete(f"lock:index:{REPO}")
    async with IndexLock(redis, REPO) as lock:
        await IndexingPipeline(REPO).index_repository(repo_dir, lock=lock)
    await index_fresh(repo_dir)
    assert view(index, REPO) == view(index, FRESH)
    assert unfinished(index) == [[]]


async def test_a_file_written_twice_under_one_grant_keeps_its_last_content(index, repo_dir):
    """A watcher batch hands one path over twice and the file changed in
    between (a checkout back while the batch ran): both writes carry the
    batch's one token, and the second lands in both stores."""
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import IndexLock, get_redis

    put_tree(repo_dir, TREE)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    pipeline = IndexingPipeline(REPO)
    async with IndexLock(await get_redis(), REPO) as lock:
        for files in (OTHER, TREE):
            put_tree(repo_dir, {"a.py": files["a.py"]})
            await pipeline.index_files([repo_dir / "a.py"], repo_root=repo_dir, lock=lock)
    await index_fresh(repo_dir)
    assert view(index, REPO) == view(index, FRESH)
