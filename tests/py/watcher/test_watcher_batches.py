"""The watch loop's batch outcomes on real file events with real servers."""

from __future__ import annotations

import asyncio
import logging
import shutil
import time

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, wait_until, write, index, index_env, repo_dir  # noqa: F401  (fixtures)
from watching import Watching, messages, watch_log

LOCK_KEY = f"lock:index:{REPO}"


def module_text(name: str, n: int = 1) -> str:
    return f"def {name}():\n    return {n}\n"


def move_in(root, tmp_path, names: list[str], folder: str = "pkg"):
    """Creates the files outside the tree and moves their folder in: one event."""
    staging = tmp_path / "staging" / folder
    for name in names:
        write(staging, f"{name}.py", module_text(name))
    shutil.move(str(staging), str(root / folder))


async def redis_get(key: str):
    from kestrune.storage.redis import get_redis

    return await (await get_redis()).client.get(key)


async def lock_released(timeout: float = 60.0) -> bool:
    """Waits until the batch has left the lock's scope (after its callbacks and maintenance)."""
    deadline = time.monotonic() + timeout
    while await redis_get(LOCK_KEY) is not None:
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.05)
    return True


async def test_locked_batch_indexes_changes_and_releases_the_lock(index, repo_dir, caplog):
    watch_log(caplog)
    async with Watching(repo_dir) as w:
        write(repo_dir, "src/one.py", module_text("one"))
        write(repo_dir, "src/two.py", module_text("two"))
        await w.wait_for("src/one.py")
        await w.wait_for("src/two.py")
        assert await lock_released()
        token = int(await redis_get(f"lock_token:index:{REPO}"))
    assert {p["payload"]["lock_token"] for p in index.points("src/one.py")} <= set(range(1, token + 1))
    assert {"src/one.py", "src/two.py", "probe.py"} <= index.files()
    assert "File watcher cancelled" in messages(caplog)
    assert messages(caplog)[-1] == "File watcher stopped"


async def test_redis_down_runs_the_batch_without_the_lock(index, repo_dir, settings, caplog):
    from servers import free_port

    watch_log(caplog)
    settings.redis_url = f"redis://127.0.0.1:{free_port()}/0"
    async with Watching(repo_dir) as w:
        write(repo_dir, "src/free.py", module_text("free"))
        await w.wait_for("src/free.py")
    assert any(m.startswith("Lock unavailable (") and m.endswith("processing without lock")
               for m in messages(caplog, logging.DEBUG))
    assert all("lock_token" not in p["payload"] for p in index.points("src/free.py"))


async def test_a_busy_lock_keeps_the_batch_until_the_lock_is_free(index, repo_dir, caplog, monkeypatch):
    import kestrune.storage.redis as redis_module
    from kestrune.storage.redis import IndexLock, get_redis

    watch_log(caplog)

    class FastClock:
        """Wall time that runs 10 s per reading, so the 30 s lock wait ends at once."""

        monotonic = staticmethod(time.monotonic)

        def __init__(self) -> None:
            self.now = time.time()

        def time(self) -> float:
            self.now += 10
            return self.now

    async with Watching(repo_dir) as w:
        holder = IndexLock(await get_redis(), REPO, wait=True, wait_timeout=60)  # the probe's batch may still hold it
        await holder.__aenter__()
        monkeypatch.setattr(redis_module, "time", FastClock())
        write(repo_dir, "src/late.py", module_text("late"))
        busy = f"Could not acquire lock for {REPO} \u2014 another index operation may be running. " \
               "Keeping the batch's changes and waiting for the lock again."
        await wait_until(lambda: busy in messages(caplog, logging.WARNING), what="busy warning")
        assert w.statuses("src/late.py") == []
        await holder.__aexit__(None, None, None)
        await w.wait_for("src/late.py")
        assert w.statuses("src/late.py") == ["indexed"]
    assert "src/late.py" in index.files()


async def test_a_lost_lock_abandons_the_batch_and_its_changes_are_handed_over_again(index, repo_dir, tmp_path,
                                                                                       caplog):
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import get_redis

    watch_log(caplog)
    calls: list[list[str]] = []

    class LosingPipeline(IndexingPipeline):
        async def index_files(self, paths, repo_root=None, lock=None):
            calls.append([p.name for p in paths])
            if "m3.py" in calls[-1] and sum("m3.py" in c for c in calls) == 1:
                # Another process takes over: the key goes, and the next check sees it.
                await (await get_redis()).client.delete(LOCK_KEY)
                await lock.assert_held(force=True)
            return await super().index_files(paths, repo_root=repo_root, lock=lock)

    w = Watching(repo_dir)
    w.watcher._pipeline = LosingPipeline(REPO)
    async with w:
        names = [f"m{i}" for i in range(1, 6)]
        move_in(repo_dir, tmp_path, names)
        for name in names:
            await w.wait_for(f"pkg/{name}.py")
    lost = [m for m in messages(caplog, logging.ERROR)
            if m.startswith(f"Lock lost while processing watcher batch for {REPO}; stopping the batch")]
    assert len(lost) == 1 and "its 5 changes not handed over yet are kept and handed over under a new lock" in lost[0]
    # One call for the folder's files in path order, raised, and made again.
    batch = [c for c in calls if c != ["probe.py"]]
    assert batch == [[f"m{i}.py" for i in range(1, 6)]] * 2
    assert [r["file"] for r in w.results if r["file"] != "probe.py"] == [f"pkg/m{i}.py" for i in range(1, 6)]
    assert {f"pkg/m{i}.py" for i in range(1, 6)} <= index.files()


async def test_a_batch_is_handed_over_in_one_call_and_a_bad_file_fails_alone(index, repo_dir, tmp_path, caplog):
    from kestrune.indexer.pipeline import IndexingPipeline

    watch_log(caplog)
    calls: list[list[str]] = []

    class UnreadablePipeline(IndexingPipeline):
        async def index_files(self, paths, repo_root=None, lock=None):
            calls.append([p.name for p in paths])
            return await super().index_files(paths, repo_root=repo_root, lock=lock)

        def _prepare(self, path, rel_path):
            if path.name == "bad.py":  # as reading a file without read permission fails
                raise PermissionError(13, "Permission denied", str(path))
            return super()._prepare(path, rel_path)

    w = Watching(repo_dir)
    w.watcher._pipeline = UnreadablePipeline(REPO)
    async with w:
        move_in(repo_dir, tmp_path, ["a", "b", "bad", "c"])
        for name in ("a", "b", "c"):
            await w.wait_for(f"pkg/{name}.py")
        await w.wait_for("pkg/bad.py", "error")
    assert [c for c in calls if c != ["probe.py"]] == [["a.py", "b.py", "bad.py", "c.py"]]
    [bad] = [r for r in w.results if r["file"] == "pkg/bad.py"]
    assert list(bad) == ["file", "status", "error"] and bad["error"].startswith("[Errno 13] Permission denied")
    assert f"Error handling added for pkg/bad.py: {bad['error']}" in messages(caplog, logging.ERROR)
    assert "indexed: pkg/a.py (1 chunks)" in messages(caplog, logging.INFO)
    assert {"pkg/a.py", "pkg/b.py", "pkg/c.py"} <= index.files()
    assert "pkg/bad.py" not in index.files()


async def test_a_raising_callback_under_the_lock_ends_its_batch_not_the_watcher(index, repo_dir, caplog):
    watch_log(caplog)

    def explode(result):
        if result.get("file") == "src/bad.py":
            raise RuntimeError("callback failed")

    async with Watching(repo_dir, on_result=explode) as w:
        write(repo_dir, "src/bad.py", module_text("bad"))
        await wait_until(lambda: "Error processing batch: callback failed" in messages(caplog, logging.ERROR),
                         what="batch error")
        write(repo_dir, "src/good.py", module_text("good"))
        await w.wait_for("src/good.py")
        assert not w.task.done()
        assert await lock_released()


async def test_a_raising_callback_without_the_lock_ends_the_watch(index, repo_dir, settings, caplog):
    from servers import free_port

    watch_log(caplog)
    settings.redis_url = f"redis://127.0.0.1:{free_port()}/0"

    def explode(result):
        if result.get("file") == "src/bad.py":
            raise RuntimeError("callback failed")

    w = Watching(repo_dir, on_result=explode)
    with pytest.raises(RuntimeError, match="^callback failed$"):
        async with w:
            write(repo_dir, "src/bad.py", module_text("bad"))
            await asyncio.wait({w.task}, timeout=60)  # the watch's end is awaited on leaving
    assert w.statuses("src/bad.py") == ["indexed"]
    assert messages(caplog, logging.ERROR)[-1] == "File watcher error: callback failed"
    assert messages(caplog)[-1] == "File watcher stopped"
    assert not w.watcher.is_running


async def test_cancellation_under_the_lock_releases_it_and_ends_normally(index, repo_dir, caplog):
    from kestrune.indexer.pipeline import IndexingPipeline

    watch_log(caplog)
    entered = asyncio.Event()

    class BlockingPipeline(IndexingPipeline):
        async def index_files(self, paths, repo_root=None, lock=None):
            if any(p.name == "slow.py" for p in paths):
                entered.set()
                await asyncio.Event().wait()
            return await super().index_files(paths, repo_root=repo_root, lock=lock)

    w = Watching(repo_dir)
    w.watcher._pipeline = BlockingPipeline(REPO)
    async with w:
        write(repo_dir, "slow.py", module_text("slow"))
        await asyncio.wait_for(entered.wait(), 60)
        assert await redis_get(LOCK_KEY) is not None
        w.task.cancel()
        assert await w.task is None
    assert await redis_get(LOCK_KEY) is None
    assert not w.watcher.is_running
    assert messages(caplog, logging.INFO)[-2:] == ["File watcher cancelled", "File watcher stopped"]


async def test_post_batch_maintenance_ingests_new_commits(index, repo_dir):
    import os
    import subprocess

    from kestrune.watcher import FileWatcher

    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "t",
           "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t"}
    write(repo_dir, "app.py", module_text("app"))
    for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "first"]):
        subprocess.run(["git", *args], cwd=repo_dir, env=env, check=True)
    # No registry document and no override: commit ingestion is on.
    async with Watching(repo_dir, FileWatcher(repo_dir, REPO, 150)):
        await wait_until(lambda: index.count("commits", repo=REPO) == 1, what="ingested commit")
