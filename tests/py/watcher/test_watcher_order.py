"""What reaches `_handle_change` and the callback, in which order, and the
lock checks around them."""

from __future__ import annotations

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, wait_until, write, index, index_env, repo_dir  # noqa: F401  (fixtures)
from watching import Watching


def py(name: str, n: int = 1) -> str:
    return f"def {name}():\n    return {n}\n"


def recording_watcher(events: list, own_handle_change: bool, scripted=None):
    """A FileWatcher subclass that records hand-overs and maintenance; with
    `scripted`, a batch naming go.txt is filtered into that list."""
    from kestrune.watcher import FileWatcher

    class Recording(FileWatcher):
        probe_seen = False  # later reports of the probe file are left out of the batches recorded

        def _filter_changes(self, changes):
            if scripted is not None and any(str(path).endswith("go.txt") for _, path in changes):
                return scripted()
            filtered = super()._filter_changes(changes)
            if self.probe_seen:
                filtered = [(kind, path) for kind, path in filtered if path.name != "probe.py"]
            return filtered

        async def _post_batch_maintenance(self, lock=None):
            events.append(("maintenance",))
            await super()._post_batch_maintenance(lock=lock)

    if not own_handle_change:
        return Recording

    class OwnHandleChange(Recording):
        async def _handle_change(self, change_type, file_path, lock=None):
            events.append(("handle", change_type.name, file_path.relative_to(self._repo_path).as_posix()))
            return await super()._handle_change(change_type, file_path, lock=lock)

    return OwnHandleChange


def one_batch(events: list, first: tuple) -> list:
    """The events of the batch whose hand-overs include `first`, from its first
    forced lock check to its maintenance (batches never overlap)."""
    at = events.index(first)
    start = max(i for i in range(at) if events[i] == ("check", "forced"))
    end = events.index(("maintenance",), at)
    return events[start:end + 1]


async def test_a_subclass_handle_change_is_called_per_change_between_the_lock_checks_and_callbacks(
        index, repo_dir, tmp_path, monkeypatch):
    import shutil

    import kestrune.watcher as watcher_module
    from kestrune.storage.redis import IndexLock

    from kestrune.indexer.pipeline import IndexingPipeline

    events: list[tuple] = []
    in_pipeline = []

    class RecordingLock(IndexLock):
        async def assert_held(self, force=False):
            if not in_pipeline:  # the pipeline's own checks are its business
                events.append(("check", "forced" if force else "cached"))
            await super().assert_held(force=force)

    class RecordingPipeline(IndexingPipeline):
        async def index_files(self, paths, repo_root=None, lock=None):
            events.append(("index", [p.name for p in paths]))
            in_pipeline.append(True)
            try:
                return await super().index_files(paths, repo_root=repo_root, lock=lock)
            finally:
                in_pipeline.pop()

    monkeypatch.setattr(watcher_module, "IndexLock", RecordingLock)
    cls = recording_watcher(events, own_handle_change=True)
    w = Watching(repo_dir, cls(repo_dir, REPO, 150, ingest_commits=False),
                 on_result=lambda r: events.append(("callback", r["file"], r["status"])))
    w.watcher._pipeline = RecordingPipeline(REPO)
    async with w:
        w.watcher.probe_seen = True
        staging = tmp_path / "staging" / "pkg"
        write(staging, "a.py", py("a"))
        write(staging, "b.py", py("b"))
        shutil.move(str(staging), str(repo_dir / "pkg"))
        last = ("callback", "pkg/b.py", "indexed")
        await wait_until(lambda: last in events and ("maintenance",) in events[events.index(last):],
                         what="the batch's maintenance")
    assert one_batch(events, ("handle", "added", "pkg/a.py")) == [
        ("check", "forced"),
        ("handle", "added", "pkg/a.py"), ("check", "cached"), ("index", ["a.py"]), ("callback", "pkg/a.py", "indexed"),
        ("handle", "added", "pkg/b.py"), ("check", "cached"), ("index", ["b.py"]), ("callback", "pkg/b.py", "indexed"),
        ("check", "forced"),
        ("maintenance",)]


@pytest.mark.parametrize("own_handle_change", [True, False], ids=["subclass, one by one", "batched"])
async def test_the_filtered_list_is_handed_over_in_its_order_with_duplicates_and_kinds(index, repo_dir,
                                                                                       own_handle_change):
    """Kept apart from the list's own kinds: a kind the disk no longer bears out,
    and a directory, which is never handed over itself."""
    from kestrune.watcher import Change

    for name in ("a", "b", "back"):
        write(repo_dir, f"{name}.py", py(name))
    write(repo_dir, "lib/x.py", py("x"))
    events: list[tuple] = []

    def scripted():
        return [(Change.modified, repo_dir / "b.py"), (Change.added, repo_dir / "a.py"),
                (Change.modified, repo_dir / "b.py"),
                (Change.added, repo_dir / "gone.py"),    # gone since: removed
                (Change.deleted, repo_dir / "back.py"),  # made anew since: indexed
                (Change.added, repo_dir / "lib")]        # its files instead

    cls = recording_watcher(events, own_handle_change, scripted)
    w = Watching(repo_dir, cls(repo_dir, REPO, 150, ingest_commits=False))
    async with w:
        w.watcher.probe_seen = True
        write(repo_dir, "go.txt", "go\n")
        await w.wait_for("lib/x.py")
    handed = [(r["file"], r["status"]) for r in w.results if r["file"] != "probe.py"]
    assert handed == [("b.py", "indexed"), ("a.py", "indexed"), ("b.py", "unchanged"), ("gone.py", "removed"),
                      ("back.py", "indexed"), ("lib/x.py", "indexed")]
    if own_handle_change:
        assert [e for e in events if e[0] == "handle" and e[2] != "probe.py"] == [
            ("handle", "modified", "b.py"), ("handle", "added", "a.py"), ("handle", "modified", "b.py"),
            ("handle", "deleted", "gone.py"), ("handle", "added", "back.py"), ("handle", "added", "lib/x.py")]
