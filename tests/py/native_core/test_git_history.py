"""Commit records, cursors, diff stats and file history through libgit2."""

from __future__ import annotations

import json
import os
import subprocess

import pytest

import kestrune_core_py as core

from .gitrepo import BASE_TS, GitRepo


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """main: add -> modify -> rename -> (feature branch | main edit) -> merge -> delete."""
    repo = GitRepo(tmp_path_factory.mktemp("hist") / "repo")
    c = {}
    repo.write("a.py", "print('a')\n")
    repo.write("b.py", "def b():\n    return 1\n")
    c["add"] = repo.commit("Add a and b\n\nWith a body.")
    repo.write("a.py", "print('a')\nprint('more')\n")
    c["modify"] = repo.commit("Modify a")
    repo.git("mv", "b.py", "lib_b.py")
    c["rename"] = repo.commit("Rename b")
    repo.git("checkout", "-q", "-b", "feature")
    repo.write("feature.py", "x = 1\n")
    c["feature"] = repo.commit("Feature work")
    repo.git("checkout", "-q", "main")
    repo.write("a.py", "print('a')\nprint('main')\n")
    c["main_edit"] = repo.commit("Main edit")
    repo.clock += 3600
    repo.git("merge", "-q", "--no-ff", "-m", "Merge feature", "feature")
    c["merge"] = repo.head()
    repo.git("rm", "-q", "a.py")
    c["delete"] = repo.commit("Delete a")
    return repo, c


def scan(repo, **req):
    return json.loads(core.scan_commits(json.dumps({"repo_path": str(repo.path), **req})))["commits"]


def test_full_scan_is_newest_first_with_complete_records(history):
    repo, c = history
    commits = scan(repo, limit=100)
    assert [x["sha"] for x in commits] == repo.git("log", "--format=%H").split()
    by_sha = {x["sha"]: x for x in commits}
    first = by_sha[c["add"]]
    assert list(first) == [
        "sha", "message", "author_name", "author_email", "committed_date", "parent_shas", "changed_files",
    ]
    assert first["message"] == "Add a and b\n\nWith a body.\n"
    assert (first["author_name"], first["author_email"]) == ("Ada Tester", "ada@example.org")
    assert first["committed_date"] == BASE_TS + 3600
    assert first["parent_shas"] == []
    assert sorted(first["changed_files"]) == ["a.py", "b.py"]
    assert sorted(by_sha[c["rename"]]["changed_files"]) == ["b.py", "lib_b.py"]
    assert by_sha[c["merge"]]["parent_shas"] == [c["main_edit"], c["feature"]]
    assert by_sha[c["merge"]]["changed_files"] == ["feature.py"]  # against the first parent
    assert by_sha[c["delete"]]["changed_files"] == ["a.py"]


@pytest.mark.parametrize(
    "req, expected",
    [
        ({"limit": 2}, ["delete", "merge"]),
        ({"limit": 100, "since_sha": "rename"}, ["delete", "merge", "main_edit", "feature"]),
        ({"limit": 2, "since_sha": "rename"}, ["delete", "merge"]),
        ({"limit": 100, "since_sha": "delete"}, []),
        ({"limit": 100, "since_unix_ts": BASE_TS + 3 * 3600}, ["delete", "merge", "main_edit", "feature"]),
        ({"limit": 100, "since_sha": "add", "since_unix_ts": BASE_TS + 5 * 3600}, ["delete", "merge"]),
        ({"limit": 0}, []),
    ],
)
def test_limits_and_cursors(history, req, expected):
    repo, c = history
    if "since_sha" in req:
        req = {**req, "since_sha": c[req["since_sha"]]}
    got = [x["sha"] for x in scan(repo, **req)]
    assert got == [c[name] for name in expected]


@pytest.mark.parametrize(
    "cursor",
    ["HEAD", "main", "abc123", "z" * 40, "../../etc/passwd", "-all", "0" * 40, "0" * 39 + "g"],
)
def test_malformed_or_unknown_cursor_is_a_value_error(history, cursor):
    repo, _ = history
    with pytest.raises(ValueError):
        scan(repo, limit=10, since_sha=cursor)


def test_unreadable_repository_and_empty_repository(tmp_path):
    with pytest.raises(RuntimeError):
        core.scan_commits(json.dumps({"repo_path": str(tmp_path / "missing"), "limit": 5}))
    with pytest.raises(ValueError):
        core.scan_commits("{not json")
    empty = GitRepo(tmp_path / "empty")
    assert scan(empty, limit=5) == []


def test_diff_stat(history):
    repo, c = history
    modify = core.commit_diff_stat(str(repo.path), c["modify"])
    assert "a.py | 1 +" in modify
    assert "1 file changed, 1 insertion(+)" in modify
    rename = core.commit_diff_stat(str(repo.path), c["rename"])
    assert "b.py => lib_b.py" in rename
    delete = core.commit_diff_stat(str(repo.path), c["delete"])
    assert "2 deletions(-)" in delete
    with pytest.raises(ValueError):
        core.commit_diff_stat(str(repo.path), "HEAD~1")
    with pytest.raises(ValueError):
        core.commit_diff_stat(str(repo.path), "f" * 40)


def history_of(repo, path, limit=10):
    req = {"repo_path": str(repo.path), "file_path": path, "limit": limit}
    return json.loads(core.file_history(json.dumps(req)))


@pytest.mark.parametrize(
    "path, limit, expected",
    [
        ("a.py", 10, ["delete", "main_edit", "modify", "add"]),  # the merge kept main's version
        ("a.py", 2, ["delete", "main_edit"]),
        ("lib_b.py", 10, ["rename", "add"]),  # followed back through the rename
        ("./lib_b.py", 10, ["rename", "add"]),
        ("feature.py", 10, ["feature"]),
        ("never.py", 10, []),
    ],
)
def test_file_history(history, path, limit, expected):
    repo, c = history
    entries = history_of(repo, path, limit)
    assert [e["sha"] for e in entries] == [c[name] for name in expected]
    for e in entries:
        assert {"sha", "message", "author_name", "committed_date"} <= set(e)
    if path.endswith("lib_b.py"):
        assert [e["path"] for e in entries] == ["lib_b.py", "b.py"]


@pytest.mark.parametrize("path", ["../outside.py", "/etc/passwd", "sub/../../x.py", "", "."])
def test_history_path_must_stay_inside(history, path):
    repo, _ = history
    with pytest.raises(ValueError):
        history_of(repo, path)


@pytest.fixture(scope="module")
def tangled(tmp_path_factory):
    """Branches merged back and forth, several commits within one second, one
    committed with a clock behind its parent's."""
    repo = GitRepo(tmp_path_factory.mktemp("tangled") / "repo")
    repo.write("shared.py", "0\n")
    repo.commit("root")
    for round_ in range(3):
        repo.git("checkout", "-q", "-b", f"side{round_}")
        for k in range(2):
            repo.write(f"side{round_}.py", f"{k}\n")
            repo.write("shared.py", f"side {round_} {k}\n")
            repo.git("add", "-A")
            repo.git("commit", "-q", "-m", f"side {round_}.{k}")  # same second as the last
        repo.git("checkout", "-q", "main")
        repo.write(f"main{round_}.py", "x\n")
        repo.commit(f"main {round_}")
        repo.git("merge", "-q", "--no-ff", "-X", "theirs", "-m", f"merge {round_}", f"side{round_}")
    repo.clock -= 7200
    repo.write("shared.py", "late clock\n")
    repo.commit("clock behind its parent")
    return repo


@pytest.mark.parametrize("limit", [1, 2, 5, 9, 100])
def test_limited_scans_list_what_git_log_lists(tangled, limit):
    got = [x["sha"] for x in scan(tangled, limit=limit)]
    assert got == tangled.git("log", f"-n{limit}", "--format=%H").split()


def blob_at(repo, sha, path):
    out = repo.git("ls-tree", sha, "--", path)
    return out.split()[2] if out else None


@pytest.mark.parametrize("path, limit", [("shared.py", 3), ("shared.py", 100), ("side1.py", 100), ("main2.py", 5)])
def test_file_history_walks_in_git_log_order(tangled, path, limit):
    """The commits whose version of the file differs from every parent's, in the
    order of `git log` (a merge that kept one side's version did not change it)."""
    changed = []
    for line in tangled.git("log", "--format=%H %P").splitlines():
        sha, *parents = line.split()
        mine = blob_at(tangled, sha, path)
        if all(mine != blob_at(tangled, p, path) for p in parents) and (parents or mine):
            changed.append(sha)
    got = [e["sha"] for e in history_of(tangled, path, limit)]
    assert got == changed[:limit]


def test_author_dates_are_written_as_git_writes_them(tmp_path):
    # Each commit's author date in the author's own zone: east, west, with
    # minutes, across a day and year boundary, and far past 2038.
    repo = GitRepo(tmp_path / "dated")
    dates = ["2021-03-04T05:06:07+05:30", "2020-12-31T22:30:00-03:30", "1999-12-31T23:59:59+14:00",
             "2004-02-29T00:00:00-12:00", "2090-01-01T00:00:00+00:00"]
    shas = []
    for i, date in enumerate(dates):
        repo.write("f.txt", f"{i}\n")
        repo.git("add", "f.txt")
        repo.git("-c", "user.name=A", "-c", "user.email=a@example.org", "commit", "-qm", f"c{i}",
                 f"--date={date}")
        shas.append(repo.head())
    git = dict(line.split(" ", 1) for line in
               repo.git("show", "-s", "--format=%H %ad", "--date=iso-strict", *shas).splitlines())
    asked = {"repo_path": str(repo.path), "shas": [*shas, "f" * 40, "not-a-sha"]}
    got = json.loads(core.author_dates(json.dumps(asked)))
    assert got == git == dict(zip(shas, dates))


def test_repository_root_is_the_one_git_finds(tmp_path):
    outer = GitRepo(tmp_path / "outer")
    outer.write("pkg/deep/x.py", "x = 1\n")
    outer.commit("x")
    outer.git("worktree", "add", "-q", str(tmp_path / "linked"))
    GitRepo(tmp_path / "outer" / "vendor" / "inner")  # a repository inside another's tree
    (tmp_path / "plain").mkdir()
    folders = ["outer", "outer/pkg/deep", "linked", "outer/vendor/inner", "outer/vendor", "plain",
               "outer/.git", "outer/.git/refs"]
    for rel in folders:
        folder = tmp_path / rel
        git = subprocess.run(["git", "-C", str(folder), "rev-parse", "--show-toplevel"], capture_output=True,
                             text=True, env={**os.environ, "GIT_CEILING_DIRECTORIES": str(tmp_path)})
        expected = git.stdout.strip() if git.returncode == 0 else None
        try:
            got = core.repository_root(str(folder))
        except RuntimeError:
            got = None
        assert got == expected, rel
