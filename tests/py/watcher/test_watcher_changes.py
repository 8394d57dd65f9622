"""What the watcher makes of real file-system changes: ignore files, saves by
rename, directories, links out of the tree."""

from __future__ import annotations

import logging
import os
import shutil

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, wait_until, write, index, index_env, repo_dir  # noqa: F401  (fixtures)
from watching import Watching, counting_watches, messages, watch_log


def py(name: str, n: int = 1) -> str:
    return f"def {name}():\n    return {n}\n"


async def indexed_tree(root, files: dict[str, str]):
    from kestrune.indexer.pipeline import IndexingPipeline

    for rel, text in files.items():
        write(root, rel, text)
    await IndexingPipeline(REPO).index_repository(root)


async def test_ignore_file_changes_reconcile_the_index_both_ways(index, repo_dir, caplog):
    watch_log(caplog)
    await indexed_tree(repo_dir, {"keep.py": py("keep"), "gen/out.py": py("out"), "gen/more.py": py("more")})
    async with Watching(repo_dir) as w:
        write(repo_dir, ".gitignore", "gen/\n")
        await w.wait_for("gen/out.py", "removed")
        await w.wait_for("gen/more.py", "removed")
        assert index.files() == {"keep.py", "probe.py"}
        assert "Removing newly-ignored file from index: gen/out.py" in messages(caplog, logging.INFO)

        write(repo_dir, ".gitignore", "# nothing ignored\n")
        await w.wait_for("gen/out.py")
        await w.wait_for("gen/more.py")
        assert index.files() == {"keep.py", "probe.py", "gen/out.py", "gen/more.py"}
        assert "Backfilling newly-unignored file: gen/more.py" in messages(caplog, logging.INFO)


async def test_a_save_by_rename_leaves_the_file_indexed(index, repo_dir):
    await indexed_tree(repo_dir, {"app.py": py("old")})
    async with Watching(repo_dir) as w:
        # Editors write a temporary file and rename it over the original; some
        # delete the original first.
        write(repo_dir, "app.py.tmp", py("renamed"))
        os.replace(repo_dir / "app.py.tmp", repo_dir / "app.py")
        await w.wait_for("app.py")
        os.remove(repo_dir / "app.py")
        write(repo_dir, "app.py", py("recreated"))
        await w.wait_for("app.py", count=2)
        # Both reports of the save are handed over, each as what the disk holds.
        assert w.statuses("app.py")[-1] in ("indexed", "unchanged")
        assert index.names("app.py") == ["recreated"]
    assert [p["payload"]["name"] for p in index.points("app.py")] == ["recreated"]


async def test_directories_are_expanded_when_added_and_emptied_when_deleted(index, repo_dir, tmp_path):
    staging = tmp_path / "staging" / "lib"
    write(staging, "a.py", py("a"))
    write(staging, "deep/b.py", py("b"))
    write(staging, "README.txt", "no language\n")
    async with Watching(repo_dir) as w:
        shutil.move(str(staging), str(repo_dir / "lib"))
        await w.wait_for("lib/a.py")
        await w.wait_for("lib/deep/b.py")
        assert not any(r["file"] in ("lib", "lib/deep") for r in w.results)
        await w.wait_for("lib/README.txt", "skipped")  # recorded as a fresh index records it

        shutil.move(str(repo_dir / "lib"), str(tmp_path / "gone"))
        await w.wait_for("lib/a.py", "removed")
        await w.wait_for("lib/deep/b.py", "removed")
    assert index.files() == {"probe.py"}


async def test_a_link_out_of_the_tree_is_never_indexed(index, repo_dir, tmp_path):
    outside = write(tmp_path, "outside/secret.py", py("secret"))
    async with Watching(repo_dir) as w:
        (repo_dir / "link.py").symlink_to(outside)
        write(repo_dir, "after.py", py("after"))
        await w.wait_for("after.py")
        # Refused either by the filter or at hand-over, never handed to the pipeline.
        assert set(w.statuses(str(repo_dir / "link.py")) + w.statuses("link.py")) <= {"error"}
    assert "link.py" not in index.files()
    assert index.points("link.py") == []


async def test_hand_over_refuses_a_path_outside_the_root(index, repo_dir, tmp_path):
    from kestrune.watcher import Change, FileWatcher

    outside = write(tmp_path, "outside/secret.py", py("secret"))
    await indexed_tree(repo_dir, {"link.py": py("was_a_file")})
    (repo_dir / "link.py").unlink()
    (repo_dir / "link.py").symlink_to(outside)
    watcher = FileWatcher(repo_dir, REPO)
    for path in (outside, repo_dir / "link.py"):
        result = await watcher._handle_change(Change.modified, path)
        assert result["status"] == "error" and "outside the repository" in result["error"]
    # What the entry held before it became a link out of the tree is gone, as in a fresh index.
    assert index.entities() == []


@pytest.mark.parametrize("batch_call_fails", [False, True], ids=["batched", "batch call fails"])
async def test_a_batch_goes_to_the_pipeline_in_one_call_per_kind(index, repo_dir, tmp_path, caplog,
                                                                 batch_call_fails):
    """Removals first, then additions; results in batch order. A batched call that fails as a
    whole is made again file by file."""
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.watcher import Change, FileWatcher

    watch_log(caplog)
    await indexed_tree(repo_dir, {"old1.py": py("old1"), "old2.py": py("old2")})
    for rel in ("old1.py", "old2.py"):
        (repo_dir / rel).unlink()
    new = [write(repo_dir, f"new{i}.py", py(f"new{i}")) for i in range(3)]
    outside = write(tmp_path, "outside/secret.py", py("secret"))
    calls: list[tuple[str, list[str]]] = []

    class Recording(IndexingPipeline):
        async def index_files(self, paths, repo_root=None, lock=None):
            calls.append(("index", [p.name for p in paths]))
            if batch_call_fails and len(paths) > 1:
                raise RuntimeError("store refuses requests over one file")
            return await super().index_files(paths, repo_root=repo_root, lock=lock)

        async def remove_files(self, rel_paths, lock=None):
            calls.append(("remove", list(rel_paths)))
            return await super().remove_files(rel_paths, lock=lock)

    watcher = FileWatcher(repo_dir, REPO)
    watcher._pipeline = Recording(REPO)
    results = await watcher._handle_changes([
        (Change.deleted, repo_dir / "old1.py"), (Change.added, new[0]), (Change.modified, outside),
        (Change.modified, new[1]), (Change.deleted, repo_dir / "old2.py"), (Change.added, new[2])])

    names = ["new0.py", "new1.py", "new2.py"]
    assert calls == [("remove", ["old1.py", "old2.py"]), ("index", names)] + (
        [("index", [n]) for n in names] if batch_call_fails else [])
    assert [r["status"] for r in results] == ["removed", "indexed", "error", "indexed", "removed", "indexed"]
    assert results[2] == {"file": str(outside), "status": "error",
                          "error": f"Path is outside the repository: {outside}"}
    logged = messages(caplog, logging.INFO)
    for line in ("Change detected: deleted - old1.py", "Removed from index: old2.py",
                 "Change detected: modified - new1.py", "indexed: new2.py (1 chunks)"):
        assert line in logged
    assert f"Error handling modified for {outside}: {results[2]['error']}" in messages(caplog, logging.ERROR)
    assert index.files() == set(names)


async def test_ignore_reconciliation_hands_over_only_what_the_rules_move(index, repo_dir):
    """Files the index knows but holds no entities of (binary, empty) are not handed over again."""
    from kestrune.watcher import Change, FileWatcher

    await indexed_tree(repo_dir, {"keep.py": py("keep"), "empty.py": "", "gen/out.py": py("out"),
                                  "gen/blob.py": "\0\1", "later/new.py": py("new")})
    write(repo_dir, ".gitignore", "later/\n")
    watcher = FileWatcher(repo_dir, REPO)
    # The first run indexed later/new.py; now it is ignored, gen/ stays in. The
    # ignore file itself is a file without a language, recorded as skipped.
    gitignore = (Change.modified, repo_dir / ".gitignore")
    filtered = watcher._filter_changes({(Change.modified, str(repo_dir / ".gitignore"))})
    assert filtered == [gitignore, (Change.deleted, repo_dir / "later/new.py"), (Change.added, repo_dir / ".gitignore")]
    await watcher._handle_change(Change.deleted, repo_dir / "later/new.py")
    await watcher._handle_change(Change.added, repo_dir / ".gitignore")
    write(repo_dir, ".gitignore", "gen/\n")
    filtered = watcher._filter_changes({(Change.modified, str(repo_dir / ".gitignore"))})
    assert filtered[0] == gitignore
    assert sorted(filtered[1:]) == sorted([(Change.deleted, repo_dir / "gen/out.py"),
                                           (Change.deleted, repo_dir / "gen/blob.py"),
                                           (Change.added, repo_dir / "later/new.py")])


async def test_deletions_pass_the_filter_only_when_the_index_may_hold_them(index, repo_dir):
    from kestrune.watcher import Change, FileWatcher

    await indexed_tree(repo_dir, {"src/a.py": py("a"), "docs/blob.py": "\0\1", "notes.txt": "text\n",
                                  "docs/readme.txt": "text\n"})
    (repo_dir / "unknown.txt").write_text("created after the run\n")
    (repo_dir / "empty_dir").mkdir()
    watcher = FileWatcher(repo_dir, REPO)
    for rel in ("src/a.py", "docs/blob.py", "notes.txt", "unknown.txt", "docs/readme.txt"):
        (repo_dir / rel).unlink()
    (repo_dir / "empty_dir").rmdir()
    cases = {
        "src/a.py": True,          # code
        "docs/blob.py": True,      # code (skipped as binary)
        "notes.txt": True,         # no language, but the index knows it
        "unknown.txt": False,      # no language, never indexed: no lock, no maintenance
        "empty_dir": False,        # a directory that held nothing of the index
        "docs": True,              # a directory that held known files
    }
    shutil.rmtree(repo_dir / "docs")
    for rel, passes in cases.items():
        path = repo_dir / rel
        assert watcher._filter_changes({(Change.deleted, str(path))}) == ([(Change.deleted, path)] if passes else []), rel


async def test_directory_metadata_changes_hand_nothing_over(index, repo_dir):
    await indexed_tree(repo_dir, {"src/a.py": py("a"), "src/deep/b.py": py("b")})
    async with Watching(repo_dir) as w:
        os.utime(repo_dir / "src")
        os.chmod(repo_dir / "src", 0o755)
        os.chmod(repo_dir / "src" / "deep", 0o700)
        write(repo_dir, "marker.py", py("marker"))
        await w.wait_for("marker.py")
        assert {r["file"] for r in w.results} <= {"probe.py", "marker.py"}


async def test_a_file_name_that_is_not_utf8_is_skipped_with_a_warning(index, repo_dir, caplog):
    watch_log(caplog)
    async with Watching(repo_dir) as w:
        with counting_watches() as rewatched:
            with open(os.path.join(os.fsencode(repo_dir), b"caf\xe9.py"), "wb") as f:
                f.write(b"def bad():\n    return 1\n")
            write(repo_dir, "after.py", py("after"))
            # The watch library drops the batch that held the name; the watcher
            # catches the tree up, so the other changes still arrive, and then
            # watches again.
            await wait_until(lambda: "after.py" in index.files(), what="after.py indexed")
            await wait_until(lambda: rewatched, what="the new directory watch")
        write(repo_dir, "later.py", py("later"))
        await w.wait_for("later.py")
    warned = [m for m in messages(caplog, logging.WARNING) if "not valid UTF-8" in m]
    assert warned and all("caf\\xE9.py" in m for m in warned)
    assert {"after.py", "later.py"} <= index.files()


async def test_a_folder_name_that_is_not_utf8_ends_the_watch_with_a_clear_error(index, repo_dir):
    """The watch library cannot start on such a tree; retrying would spin."""
    from kestrune.watcher import FileWatcher

    os.mkdir(os.path.join(os.fsencode(repo_dir), b"dir\xff"))
    with pytest.raises(ValueError, match=r"the folder .*dir\\xFF.* is not valid UTF-8; rename it"):
        await FileWatcher(repo_dir, REPO, 100, ingest_commits=False).watch()
