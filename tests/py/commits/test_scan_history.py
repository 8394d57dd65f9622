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


def test_a_repeated_scan_answers_what_a_new_walk_would(tmp_path):
    """The native core answers a repeated request from its last walk; whatever
    changes what a walk would return (new commits, a moved or detached HEAD, other
    bounds, another repository) must show."""
    repo = GitRepo(tmp_path / "memo")

    def scan(**req):
        text = kestrune_core_py.scan_commits(json.dumps({"repo_path": str(repo.path), "limit": 10, **req}))
        return [c["sha"] for c in json.loads(text)["commits"]]

    repo.write("a.txt", "1\n")
    first = repo.commit("first")
    assert scan() == scan() == [first]
    repo.write("a.txt", "2\n")
    second = repo.commit("second")
    assert scan() == [second, first]
    assert scan(limit=1) == [second]
    assert scan(since_sha=first) == [second]
    assert scan(since_unix_ts=repo.clock - 1) == [second]
    repo.git("checkout", "-q", first)
    assert scan() == [first]
    repo.git("checkout", "-q", "main")
    assert scan() == [second, first]
    other = GitRepo(tmp_path / "other")
    other.write("b.txt", "x\n")
    lone = other.commit("elsewhere")
    assert json.loads(kestrune_core_py.scan_commits(json.dumps({"repo_path": str(other.path), "limit": 10})))[
        "commits"][0]["sha"] == lone
    with pytest.raises(ValueError):
        scan(since_sha="0" * 40)  # cursors are still checked
