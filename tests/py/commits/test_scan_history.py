"""The native scan's changed files against git's own first-parent diffs, on a
history that exercises the tree walk: nested directories, names that sort
around "/", a file replaced by a directory and back, mode and type changes,
renames, deletions, a root commit and a merge."""

from __future__ import annotations

import json
import os

import pytest

import kestrune_core_py

from native_core.gitrepo import GitRepo


def git_changed_files(repo: GitRepo) -> dict[str, list[str]]:
    """sha -> paths that git lists for the commit against its first parent."""
    out = repo.git("log", "--diff-merges=first-parent", "--no-renames", "--name-only", "--format=@%H")
    result: dict[str, list[str]] = {}
    current = None
    for line in out.splitlines():
        if line.startswith("@"):
            current = line[1:]
            result[current] = []
        elif line.strip():
            result[current].append(line)
    return result


@pytest.fixture(scope="module")
def tricky(tmp_path_factory):
    repo = GitRepo(tmp_path_factory.mktemp("scan") / "tricky")
    for name in ["a.b", "a-b", "a/b", "a/c/d.txt", "a0", "ab/x", "z", "deep/1/2/3/4.txt"]:
        repo.write(name, name + "\n")
    repo.commit("root")
    repo.write("a/c/d.txt", "changed\n")
    repo.write("a.b", "changed\n")
    repo.commit("edit around a/")
    os.chmod(repo.path / "z", 0o755)
    repo.commit("mode only")
    (repo.path / "z").unlink()
    (repo.path / "z").symlink_to("a.b")
    repo.commit("file becomes a symlink")
    (repo.path / "a0").unlink()
    repo.write("a0/inner.txt", "now a directory\n")
    repo.commit("file becomes a directory")
    repo.git("rm", "-q", "-r", "a0")
    repo.write("a0", "a file again\n")
    repo.commit("directory becomes a file")
    repo.git("mv", "deep", "shallow")
    repo.commit("rename a directory")
    repo.git("checkout", "-q", "-b", "side")
    repo.write("side/new.txt", "side\n")
    repo.write("a/b", "side edit\n")
    repo.commit("side work")
    repo.git("checkout", "-q", "main")
    repo.write("main.txt", "main\n")
    repo.commit("main work")
    repo.clock += 3600
    repo.git("merge", "-q", "--no-ff", "-m", "merge side", "side")
    repo.git("rm", "-q", "-r", "a")
    repo.commit("delete a directory")
    repo.commit("empty commit")
    return repo


def test_changed_files_match_git_first_parent_diffs(tricky):
    reply = json.loads(kestrune_core_py.scan_commits(json.dumps({"repo_path": str(tricky.path), "limit": 100})))
    commits = reply["commits"]
    expected = git_changed_files(tricky)
    assert [c["sha"] for c in commits] == list(expected)
    for commit in commits:
        assert commit["changed_files"] == expected[commit["sha"]], commit["message"]
    assert any("a0/inner.txt" in c["changed_files"] for c in commits)
    assert commits[-1]["changed_files"] == sorted(commits[-1]["changed_files"])


def test_scan_records_keep_their_shape(tricky):
    reply = json.loads(kestrune_core_py.scan_commits(json.dumps({"repo_path": str(tricky.path), "limit": 2})))
    assert [list(c) for c in reply["commits"]] == [
        ["sha", "message", "author_name", "author_email", "committed_date", "parent_shas", "changed_files"]
    ] * 2
