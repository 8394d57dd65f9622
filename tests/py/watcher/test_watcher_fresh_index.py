"""Changes under watch leave the index a fresh index of the tree would make:
entities, points and skip records alike."""

from __future__ import annotations

import logging
import os
import shutil
import subprocess

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, Index, write, index, index_env, repo_dir  # noqa: F401  (fixtures)
from watching import Watching, messages, watch_log

FRESH = "fresh"


def py(name: str, n: int = 1) -> str:
    return f"def {name}():\n    return {n}\n"


def skip_records(index: Index) -> list[tuple[str, str]]:
    return sorted((d["file"], d["reason"]) for d in index._query(
        "skipped_files", "FOR d IN skipped_files FILTER d.repo == @repo RETURN d", {"repo": index.repo}))


def held(index: Index) -> dict:
    return {"entities": index.snapshot(),
            "points": sorted((p["payload"]["file"], p["payload"]["name"]) for p in index.points()),
            "skipped": skip_records(index),
            "baselines": sorted((b["file"], b.get("content_hash")) for b in index._query(
                "file_baselines", "FOR b IN file_baselines FILTER b.repo == @repo RETURN b", {"repo": index.repo}))}


async def assert_as_fresh(index: Index, root, pipeline_type=None) -> None:
    from kestrune.indexer.pipeline import IndexingPipeline

    await (pipeline_type or IndexingPipeline)(FRESH).index_repository(root)
    assert held(index) == held(Index(index.graphdb, index.vectordb, FRESH))


def git(root, *args: str) -> None:
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "t",
           "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@t"}
    subprocess.run(["git", *args], cwd=root, env=env, check=True, capture_output=True)


def loop_and_a_file(root, tmp_path):
    os.symlink("loop2.py", root / "loop1.py")
    os.symlink("loop1.py", root / "loop2.py")
    write(root, "ok.py", py("ok"))


def file_becomes_folder(root, tmp_path):
    (root / "a.py").unlink()
    write(root, "a.py/inner.py", py("inner"))


def file_becomes_link_out(root, tmp_path):
    (root / "a.py").unlink()
    os.symlink(write(tmp_path, "outside/secret.py", py("secret")), root / "a.py")


def folder_becomes_file(root, tmp_path):
    shutil.rmtree(root / "d")
    write(root, "d", "now a file\n")


def new_folder_and_notes(root, tmp_path):
    staging = tmp_path / "staging" / "pkg"
    write(staging, "m.py", py("m"))
    write(staging, "README.txt", "read me\n")
    write(staging, "blob.py", "\0\1")
    shutil.move(str(staging), str(root / "pkg"))
    write(root, "notes.txt", "notes\n")


def unignore(root, tmp_path):
    write(root, ".gitignore", "# nothing ignored\n")


def checkout(root, tmp_path):
    git(root, "checkout", "-q", "feature")


def git_branches(root):
    write(root, "main.py", py("main"))
    write(root, "old.txt", "old\n")
    git(root, "init", "-q", "-b", "main")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "main")
    git(root, "checkout", "-q", "-b", "feature")
    (root / "old.txt").unlink()
    write(root, "lib/x.py", py("x"))
    write(root, "lib/notes.md.txt", "notes\n")
    write(root, "lib/data.bin", "\0\1\2")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "feature")
    git(root, "checkout", "-q", "main")


# (tree before, how it changes under watch, the results that show it handed over)
CASES = {
    "a symlink loop in a batch": ({"a.py": py("a")}, loop_and_a_file, [("ok.py", "indexed")]),
    "a file replaced by a folder": ({"a.py": py("a"), "b.py": py("b")}, file_becomes_folder,
                                    [("a.py", "removed"), ("a.py/inner.py", "indexed")]),
    "a file replaced by a link out of the tree": ({"a.py": py("a"), "b.py": py("b")}, file_becomes_link_out,
                                                  [("a.py", "removed")]),
    "a folder replaced by a file": ({"d/x.py": py("x")}, folder_becomes_file,
                                    [("d/x.py", "removed"), ("d", "skipped")]),
    "files without a language": ({"a.py": py("a")}, new_folder_and_notes,
                                 [("pkg/m.py", "indexed"), ("pkg/README.txt", "skipped"), ("pkg/blob.py", "skipped"),
                                  ("notes.txt", "skipped")]),
    "an un-ignore": ({".gitignore": "docs/\n", "docs/api.py": py("api"), "docs/guide.txt": "guide\n"}, unignore,
                     [("docs/api.py", "indexed"), ("docs/guide.txt", "skipped")]),
    "a checkout": (git_branches, checkout,
                   [("old.txt", "removed"), ("lib/x.py", "indexed"), ("lib/notes.md.txt", "skipped"),
                    ("lib/data.bin", "skipped")]),
}


@pytest.mark.parametrize("case", CASES)
async def test_changes_under_watch_end_as_a_fresh_index(index, repo_dir, tmp_path, caplog, case):
    from kestrune.indexer.pipeline import IndexingPipeline

    watch_log(caplog)
    tree, change, shown = CASES[case]
    if callable(tree):
        tree(repo_dir)
    else:
        for rel, text in tree.items():
            write(repo_dir, rel, text)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    async with Watching(repo_dir) as w:
        change(repo_dir, tmp_path)
        for file, status in shown:
            await w.wait_for(file, status)
    assert not [m for m in messages(caplog, logging.ERROR) if m.startswith("Error processing batch")]
    await assert_as_fresh(index, repo_dir)


async def test_a_link_that_loops_fails_alone_at_hand_over(index, repo_dir):
    from kestrune.watcher import Change, FileWatcher

    os.symlink("loop.py", repo_dir / "loop.py")
    ok = write(repo_dir, "ok.py", py("ok"))
    results = await FileWatcher(repo_dir, REPO)._handle_changes([(Change.added, repo_dir / "loop.py"),
                                                                 (Change.modified, ok)])
    assert [r["status"] for r in results] == ["error", "indexed"]
    assert "Symlink loop" in results[0]["error"]
    assert index.files() == {"ok.py"}


async def test_a_file_that_cannot_be_read_loses_its_records_as_in_a_fresh_index(index, repo_dir, caplog):
    from kestrune.indexer.pipeline import IndexingPipeline

    watch_log(caplog)
    unreadable: set[str] = set()

    class Reading(IndexingPipeline):
        def _prepare(self, path, rel_path):
            if rel_path in unreadable:  # what reading a file without read permission raises
                raise PermissionError(13, "Permission denied", str(path))
            return super()._prepare(path, rel_path)

    write(repo_dir, "secret.py", py("secret"))
    write(repo_dir, "other.py", py("other"))
    await Reading(REPO).index_repository(repo_dir)
    assert "secret.py" in index.files()
    w = Watching(repo_dir)
    w.watcher._pipeline = Reading(REPO)
    async with w:
        unreadable.add("secret.py")
        write(repo_dir, "secret.py", py("secret", 2))
        await w.wait_for("secret.py", "error")
    assert "Removed from index: secret.py (the file cannot be read)" in messages(caplog, logging.INFO)
    assert "secret.py" not in index.files()
    await assert_as_fresh(index, repo_dir, Reading)
