"""Starting and stopping the watcher, its start-up steps and its settings."""

from __future__ import annotations

import asyncio
import logging

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, wait_until, write, index, index_env, repo_dir  # noqa: F401  (fixtures)
from watching import Watching, messages, watch_log


async def test_a_missing_repository_path_raises_before_anything(index_env, tmp_path, caplog):
    from kestrune.watcher import FileWatcher

    watch_log(caplog)
    watcher = FileWatcher(tmp_path / "nowhere", REPO)
    with pytest.raises(ValueError, match=f"^Repository path does not exist: {tmp_path / 'nowhere'}$"):
        await watcher.watch()
    assert messages(caplog) == [] and not watcher.is_running


async def test_start_stop_lifecycle(index, repo_dir, caplog):
    from kestrune.watcher import FileWatcher

    watch_log(caplog)
    watcher = FileWatcher(repo_dir, REPO, 150, ingest_commits=False)
    await watcher.stop()  # never started: only the flag and the line
    assert messages(caplog) == ["File watcher stopped"] and watcher._task is None

    await watcher.start()
    task = watcher._task
    assert task is not None and not watcher.is_running
    await watcher.start()
    assert watcher._task is task
    assert "Watcher already running" in messages(caplog, logging.WARNING)
    await wait_until(lambda: watcher.is_running, what="loop running")

    await watcher.stop()
    assert watcher._task is None and not watcher.is_running and task.done() and not task.cancelled()
    assert messages(caplog)[-3:] == ["File watcher cancelled", "File watcher stopped", "File watcher stopped"]


async def test_stop_right_after_start_cancels_the_task_quietly(index, repo_dir, caplog):
    from kestrune.watcher import FileWatcher

    watch_log(caplog)
    watcher = FileWatcher(repo_dir, REPO)
    await watcher.start()
    task = watcher._task
    await watcher.stop()
    assert task.cancelled() and watcher._task is None
    assert not [m for m in messages(caplog, logging.ERROR)]


async def test_a_failed_background_watch_is_logged_and_can_start_again(index_env, tmp_path, caplog):
    from kestrune.watcher import FileWatcher

    watch_log(caplog)
    watcher = FileWatcher(tmp_path / "missing", REPO)
    await watcher.start()
    first = watcher._task
    await asyncio.wait({first})
    await wait_until(lambda: watcher._task is None, what="done-callback")
    failed = [r for r in caplog.records if r.getMessage() == "Watcher task finished with error"]
    assert failed[0].levelno == logging.ERROR and isinstance(failed[0].exc_info[1], ValueError)
    await watcher.start()
    assert watcher._task is not None and watcher._task is not first
    await asyncio.wait({watcher._task})


async def test_an_old_task_callback_leaves_a_newer_task_alone(index_env, tmp_path):
    from kestrune.watcher import FileWatcher

    watcher = FileWatcher(tmp_path, REPO)

    async def nothing():
        return None

    old = asyncio.ensure_future(nothing())
    await old
    newer = asyncio.ensure_future(asyncio.sleep(0))
    watcher._task = newer
    watcher._on_watch_done(old)
    assert watcher._task is newer
    await newer


async def test_watch_repository_returns_when_its_caller_is_cancelled(index, repo_dir, caplog):
    from kestrune.watcher import watch_repository

    watch_log(caplog)
    task = asyncio.create_task(watch_repository(repo_dir, REPO, ingest_commits=False))
    await wait_until(lambda: "Starting file watcher for " + str(repo_dir) in messages(caplog), what="start")
    task.cancel()
    assert await task is None
    assert messages(caplog)[-2:] == ["File watcher cancelled", "File watcher stopped"]


@pytest.mark.parametrize(
    "stored, override, expected",
    [
        (None, None, (True, False, False, 500)),
        ({"ingest_commits": True, "summarize_commits": True}, False, (False, False, False, 500)),
        ({"ingest_commits": False}, None, (False, False, False, 500)),
        ({"ingest_commits": None}, None, (None, False, False, 500)),
        ({"embed_commits": "yes", "commit_limit": 50}, None, (True, False, True, 50)),
        ({"embed_commits": 0, "commit_limit": 0}, None, (True, False, False, 500)),
        ({"commit_limit": "70"}, None, (True, False, False, "70")),
    ],
)
def test_commit_settings_come_from_the_registry(index, tmp_path, stored, override, expected):
    from kestrune.storage.arango import get_arango
    from kestrune.watcher import FileWatcher

    if stored is not None:
        get_arango().upsert_repo_config(REPO, **{k: v for k, v in stored.items() if v is not None})
        if "ingest_commits" in stored and stored["ingest_commits"] is None:
            index.graphdb.query("FOR r IN repos UPDATE r WITH {ingest_commits: null} IN repos OPTIONS {keepNull: true}")
    watcher = FileWatcher(tmp_path, REPO, ingest_commits=override)
    watcher._load_commit_settings()
    p = watcher._pipeline
    assert (p._ingest_commits, p._summarize_commits, p._embed_commits, p._commit_limit) == expected


def test_commit_settings_default_when_the_graph_store_is_unreachable(index_env, tmp_path, settings):
    from servers import free_port

    from kestrune.watcher import FileWatcher

    settings.arango_url = f"http://127.0.0.1:{free_port()}"
    watcher = FileWatcher(tmp_path, REPO)
    watcher._load_commit_settings()
    p = watcher._pipeline
    assert (p._ingest_commits, p._summarize_commits, p._embed_commits, p._commit_limit) == (True, False, False, 500)


@pytest.mark.parametrize(
    "stored, warned",
    [
        (None, None),
        ("", None),
        ("same", None),
        ("0123456789abcdef-old-fingerprint", "0123456789abcdef"),
        ("short", "short"),
    ],
)
def test_fingerprint_drift_is_reported(index, tmp_path, caplog, stored, warned):
    import json

    import kestrune_core_py as core
    from kestrune.pathsieve import build_scan_config
    from kestrune.storage.arango import get_arango
    from kestrune.watcher import FileWatcher

    watch_log(caplog)
    current = core.scan_config_fingerprint(json.dumps(build_scan_config(tmp_path)))
    if stored is not None:
        get_arango().save_change_detection_state(
            REPO, scan_config_fingerprint=current if stored == "same" else stored)
    FileWatcher(tmp_path, REPO)._check_fingerprint_drift()
    warnings = messages(caplog, logging.WARNING)
    if warned is None:
        assert warnings == []
    else:
        assert warnings == [f"Scan config fingerprint changed since last index (stored={warned}, "
                            f"current={current[:16]}). Reconciliation will occur on next incremental index."]


class NoTruth(dict):
    def __bool__(self):
        raise ValueError("no truth value")


@pytest.mark.parametrize("state", [NoTruth(scan_config_fingerprint="f"), {"scan_config_fingerprint": NoTruth()}],
                         ids=["state", "fingerprint"])
def test_a_failing_truth_test_in_the_drift_check_is_a_failed_check(tmp_path, caplog, monkeypatch, state):
    import kestrune.watcher as watcher

    class Store:
        def load_change_detection_state(self, repo):
            return state

    watch_log(caplog)
    monkeypatch.setattr(watcher, "get_arango", lambda: Store())
    watcher.FileWatcher(tmp_path, REPO)._check_fingerprint_drift()
    assert messages(caplog) == ["Fingerprint check failed"]


async def test_language_mappings_are_installed_at_start(index, repo_dir, settings):
    settings.extra_language_mappings = {"*.kst": "python"}
    async with Watching(repo_dir) as w:
        write(repo_dir, "mod.kst", "def kst():\n    return 1\n")
        await w.wait_for("mod.kst")
    assert index.names("mod.kst") == ["kst"]


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
async def test_what_a_callback_returns_is_dropped_unrun(index, repo_dir):
    ran = []

    async def callback(result):
        ran.append(result)

    async with Watching(repo_dir, on_result=callback) as w:  # returns a coroutine per result
        pass
    assert ran == [] and w.statuses("probe.py")
