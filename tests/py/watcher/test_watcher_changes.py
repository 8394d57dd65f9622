"""What the watcher makes of real file-system changes: ignore files, saves by
rename, directories, links out of the tree."""

from __future__ import annotations

import logging
import os
import shutil

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, write, index, index_env, repo_dir  # noqa: F401  (fixtures)
from watching import Watching, messages, watch_log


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
        assert w.statuses("app.py")[-1] == "indexed"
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
        assert not any(r["file"] in ("lib", "lib/deep", "lib/README.txt") for r in w.results)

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
    (repo_dir / "link.py").symlink_to(outside)
    watcher = FileWatcher(repo_dir, REPO)
    for path in (outside, repo_dir / "link.py"):
        result = await watcher._handle_change(Change.modified, path)
        assert result["status"] == "error" and "outside the repository" in result["error"]
    assert index.entities() == []
