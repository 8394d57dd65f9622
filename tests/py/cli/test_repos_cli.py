"""`kestrune` managing repositories: status per repository, commit limits,
who holds a lock, one watch per repository, and forgetting a repository."""

from __future__ import annotations

import base64
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from fixtures_embedapi import start_embedapi
from test_cli import CALC, KESTRUNE, WORDS, env, git_repo, kestrune, ok  # noqa: F401 - fixture


def commit(root: Path, message: str) -> None:
    subprocess.run(["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@example.org", "commit",
                    "-q", "--allow-empty", "-m", message], check=True)


@pytest.fixture(scope="module")
def repo(env, tmp_path_factory):  # noqa: F811
    root = git_repo(tmp_path_factory.mktemp("r") / "kept", {"calc.py": CALC})
    ok(env, "index", str(root), "--repo", "kept")
    return root


def redis_command(env, *args: str) -> bytes:  # noqa: F811
    state = json.loads((Path(env["KESTRUNE_HOME"]) / "servers.json").read_text())
    frame = f"*{len(args)}\r\n" + "".join(f"${len(a.encode())}\r\n{a}\r\n" for a in args)
    with socket.create_connection(("127.0.0.1", state["redis"]["port"]), 10) as s:
        if state["redis"].get("key"):  # the embedded Redis's password
            s.sendall(f"AUTH {state['redis']['key']}\r\n".encode())
            assert s.recv(5) == b"+OK\r\n"
        s.sendall(frame.encode())
        return s.recv(4096)


def graph_rows(env, query: str, **bind_vars) -> list:  # noqa: F811
    """Rows of a statement run on the embedded graph server."""
    state = json.loads((Path(env["KESTRUNE_HOME"]) / "servers.json").read_text())
    req = urllib.request.Request(f"http://127.0.0.1:{state['graphdb']['port']}/_db/kestrune/_api/cursor",
                                 data=json.dumps({"query": query, "bindVars": bind_vars}).encode(), method="POST")
    key = state["graphdb"].get("key", "")  # the embedded graph server's password
    req.add_header("Authorization", "Basic " + base64.b64encode(f"root:{key}".encode()).decode())
    with urllib.request.urlopen(req, timeout=60) as reply:
        return json.loads(reply.read())["result"]


def test_status_shows_each_repository_with_its_path_and_last_index(env, repo):  # noqa: F811
    line = next(ln for ln in ok(env, "status").splitlines() if ln.startswith("repository kept:"))
    assert line.startswith(f"repository kept: {repo.resolve()}, 2 entities, 1 commits, files: 1 indexed"), line
    assert ", last indexed 20" in line, line


def test_commit_limit_is_said_and_can_be_raised(env, tmp_path):  # noqa: F811
    root = git_repo(tmp_path / "long", {"calc.py": CALC})
    for n in range(3):
        commit(root, f"change {n}")
    done = kestrune(env, "index", str(root), "--repo", "long", "--commits", "2")
    assert "commits: 2 ingested (the limit of one run; older ones: --commits N or --commits all)" in done.stderr
    refused = kestrune(env, "index", str(root), "--repo", "long", "--commits", "many")
    assert refused.returncode == 2 and "argument --commits: 'many' is not a whole number" in refused.stderr
    ok(env, "forget", "long")


@pytest.mark.parametrize("alive", [True, False])
def test_clearing_a_lock_shows_its_holder_and_a_live_one_needs_force(env, repo, alive):  # noqa: F811
    holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    if not alive:
        holder.kill()
        holder.wait()
    try:
        assert redis_command(env, "SET", "lock:index:kept", "owner-7", "EX", "300") == b"+OK\r\n"
        record = {"owner": "owner-7", "pid": holder.pid, "host": socket.gethostname(),
                  "command": "kestrune index /src/kept", "since": "2026-01-02T03:04:05+00:00"}
        assert redis_command(env, "SET", "lockholder:index:kept", json.dumps(record)) == b"+OK\r\n"
        who = f"pid {holder.pid} on {socket.gethostname()} (kestrune index /src/kept) since 2026-01-02T03:04:05+00:00"
        assert ok(env, "locks", "list").startswith(f"index:kept  {who}  ttl ")
        done = kestrune(env, "locks", "clear", "--repo", "kept")
        if alive:
            assert done.returncode == 2 and done.stdout == ""
            assert done.stderr == (f"kestrune: index:kept is held by {who}, which still runs; clearing it "
                                   "fails that run. Use --force to clear it anyway\n")
            done = kestrune(env, "locks", "clear", "--repo", "kept", "--force")
        assert done.returncode == 0, done.stderr
        assert done.stdout == "cleared index:kept\n"
        assert ok(env, "locks", "list").strip() == "no locks held"
    finally:
        holder.kill()
        holder.wait()


def start_watch(env, root: Path, repo: str) -> subprocess.Popen:  # noqa: F811
    """A running `kestrune watch`, once it says it watches."""
    watch = subprocess.Popen([KESTRUNE, "watch", str(root), "--repo", repo], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    line = watch.stdout.readline()
    assert line == f"watching {root.resolve()} as {repo} (Ctrl-C stops)\n", (line, watch.stderr.read())
    return watch


def stop(watch: subprocess.Popen) -> None:
    watch.terminate()
    watch.communicate(timeout=120)


def test_one_watch_per_repository_and_other_repositories_side_by_side(env, repo, tmp_path):  # noqa: F811
    first = start_watch(env, repo, "kept")
    try:
        # Nothing in it to index: whatever its watch writes, no search sees it.
        side = start_watch(env, git_repo(tmp_path / "side", {"notes.txt": "plain text\n"}), "side")
        stop(side)
        second = kestrune(env, "watch", str(repo), "--repo", "kept")
        assert second.returncode == 2 and second.stdout == ""
        assert second.stderr.startswith(f"kestrune: error: kept is already watched by pid {first.pid} on "
                                        f"{socket.gethostname()} (kestrune watch {repo} --repo kept) since "), second
        assert second.stderr.endswith("; one watch per repository\n"), second.stderr
    finally:
        stop(first)
    stop(start_watch(env, repo, "kept"))  # the stopped watch let go of its repository


@contextlib.contextmanager
def recorded_holder(env, kind: str, host: str, alive: bool):  # noqa: F811
    """A lock of repository "kept" held by a recorded `kestrune KIND` run,
    of this machine or another, whose process runs or is gone; yields the
    holder's process and its record."""
    holder = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
    if not alive:
        holder.kill()
        holder.wait()
    try:
        record = {"owner": f"owner-{kind}", "pid": holder.pid, "command": f"kestrune {kind} /src/kept",
                  "host": socket.gethostname() if host == "here" else "elsewhere.example.org",
                  "since": "2026-01-02T03:04:05+00:00"}
        assert redis_command(env, "SET", f"lock:{kind}:kept", f"owner-{kind}", "EX", "300") == b"+OK\r\n"
        assert redis_command(env, "SET", f"lockholder:{kind}:kept", json.dumps(record)) == b"+OK\r\n"
        yield holder, record
    finally:
        redis_command(env, "DEL", f"lock:{kind}:kept", f"lockholder:{kind}:kept")
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("host, alive, refused", [
    ("here", True, True),
    ("here", False, False),  # killed before it could let go: the next watch takes over
    ("elsewhere", False, True),  # a watch on another machine that uses the same stores
])
def test_a_recorded_watch_refuses_another_while_it_may_run(env, repo, host, alive, refused):  # noqa: F811
    with recorded_holder(env, "watch", host, alive) as (holder, record):
        if refused:
            done = kestrune(env, "watch", str(repo), "--repo", "kept")
            assert done.returncode == 2
            assert done.stderr == (f"kestrune: error: kept is already watched by pid {holder.pid} on {record['host']} "
                                   "(kestrune watch /src/kept) since 2026-01-02T03:04:05+00:00; "
                                   "one watch per repository\n")
        else:
            stop(start_watch(env, repo, "kept"))


def test_forget_removes_a_repository_from_every_store(env, repo, tmp_path):  # noqa: F811
    root = git_repo(tmp_path / "gone", {"words.py": WORDS, "notes.txt": "not code\n"})
    ok(env, "index", str(root), "--repo", "gone")
    query = ["search", "turn a page title into a URL slug", "--json", "-k", "50"]
    # A search of every repository, cached.
    assert "gone" in {json.loads(line)["repo"] for line in ok(env, *query).splitlines()}
    assert graph_rows(env, "FOR d IN skipped_files FILTER d.repo == @repo RETURN d.file", repo="gone") == ["notes.txt"]
    assert ok(env, "forget", "gone") == "forgot gone (1 entities) in the graph, vector and cache stores\n"
    assert "repository gone:" not in ok(env, "status")
    assert {json.loads(line)["repo"] for line in ok(env, *query).splitlines()} == {"kept"}
    assert graph_rows(env, "FOR d IN skipped_files FILTER d.repo == @repo RETURN d.file", repo="gone") == []
    done = kestrune(env, "forget", "gone")
    assert done.returncode == 2 and "no repository named 'gone' is indexed" in done.stderr
    ok(env, "index", str(root), "--repo", "gone")  # and it can come back
    assert "repository gone:" in ok(env, "status")


def test_forgetting_every_repository_frees_the_index_for_a_model_of_another_size(env, tmp_path):  # noqa: F811
    own = dict(env, KESTRUNE_HOME=str(tmp_path / "home"))
    other_model = {"KESTRUNE_LOCAL_EMBEDDING_MODEL": "hash-256"}
    root = git_repo(tmp_path / "calc", {"calc.py": CALC})
    try:
        ok(own, "index", str(root), "--repo", "calc")
        refused = kestrune(own, "search", "parse a duration", extra_env=other_model)
        assert refused.returncode == 2 and "embedding model of another size" in refused.stderr, refused.stderr
        ok(own, "forget", "calc")
        done = kestrune(own, "index", str(root), "--repo", "calc", extra_env=other_model)
        assert done.returncode == 0, done.stderr
        found = kestrune(own, "search", "parse_duration", extra_env=other_model)
        assert found.returncode == 0 and "calc.py" in found.stdout, found.stderr
    finally:
        kestrune(own, "down")


def test_history_dates_are_the_authors_and_indexed_commits_can_be_searched(env, tmp_path):  # noqa: F811
    root = git_repo(tmp_path / "dated", {"calc.py": CALC})
    (root / "calc.py").write_text(CALC + "\n# tuned\n")
    subprocess.run(["git", "-C", str(root), "add", "."], check=True)
    subprocess.run(["git", "-C", str(root), "-c", "user.name=Asha", "-c", "user.email=a@example.org", "commit",
                    "-qm", "Fix the duration parser for hours"], check=True,
                   env={**env, "GIT_AUTHOR_DATE": "2021-03-04T05:06:07+05:30"})
    commit(root, "Unrelated tidy-up")
    ok(env, "index", str(root), "--repo", "dated")
    first = ok(env, "history", str(root / "calc.py")).splitlines()[0]
    assert "  2021-03-04T05:06:07+05:30  Asha  Fix the duration parser for hours" in first, first
    found = ok(env, "history", "--search", "duration parser", "--repo", "dated").splitlines()
    assert len(found) == 1 and found[0].endswith("  2021-03-04T05:06:07+05:30  Asha  Fix the duration parser for hours")
    assert not found[0].startswith("dated ")
    # Several repositories are indexed: a search of all names each commit's.
    everywhere = ok(env, "history", "--search", "duration parser").splitlines()
    assert len(everywhere) == 1 and everywhere[0].startswith("dated  "), everywhere
    assert everywhere[0].endswith("  2021-03-04T05:06:07+05:30  Asha  Fix the duration parser for hours")
    in_file = ok(env, "history", str(root / "calc.py"), "--search", "parser")
    assert "Fix the duration parser" in in_file and "tidy-up" not in in_file
    done = kestrune(env, "history", "--search", "xyzzyplugh", "--repo", "dated")
    assert done.returncode == 1 and "no indexed commits match 'xyzzyplugh'" in done.stderr
    done = kestrune(env, "history")
    assert done.returncode == 2 and "name a FILE or folder, or give --search TEXT" in done.stderr


def test_forget_is_refused_while_a_watch_runs(env, tmp_path):  # noqa: F811
    root = git_repo(tmp_path / "busy", {"calc.py": CALC})
    ok(env, "index", str(root), "--repo", "busy")
    watch = start_watch(env, root, "busy")
    try:
        done = kestrune(env, "forget", "busy")
        assert (done.returncode, done.stdout) == (2, "")
        assert done.stderr.startswith(f"kestrune: error: busy is being watched by pid {watch.pid} on "), done.stderr
        assert done.stderr.endswith("; stop that watch, then forget busy\n"), done.stderr
        assert "repository busy:" in ok(env, "status")
    finally:
        stop(watch)
    ok(env, "forget", "busy")


@pytest.mark.parametrize("command", ["index", "watch"])
def test_a_folder_of_an_indexed_name_needs_repo(env, tmp_path, command):  # noqa: F811
    name = f"twin{command}"
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first = git_repo(tmp_path / "a" / name, {"calc.py": CALC})
    second = git_repo(tmp_path / "b" / name, {"words.py": WORDS})
    ok(env, "index", str(first))
    done = kestrune(env, command, str(second))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (f"kestrune: error: a repository named '{name}' is already indexed from {first.resolve()}; "
                           f"name this one with --repo NAME, or use --repo {name} to replace that index with this "
                           "folder\n")
    assert f"repository {name}: {first.resolve()}, 2 entities" in ok(env, "status", "--repo", name)
    ok(env, "forget", name)


def test_status_names_the_commit_the_files_were_indexed_at(env, tmp_path):  # noqa: F811
    root = git_repo(tmp_path / "tagged", {"calc.py": CALC})

    def head() -> str:
        return subprocess.run(["git", "-C", str(root), "rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()

    subprocess.run(["git", "-C", str(root), "tag", "v1"], check=True)
    old = head()
    (root / "calc.py").write_text(CALC + "\n\ndef later():\n    return 2\n")
    subprocess.run(["git", "-C", str(root), "add", "."], check=True)
    commit(root, "later")
    ok(env, "index", str(root), "--repo", "tagged")
    assert f"at commit {head()[:10]}, " in ok(env, "status", "--repo", "tagged")
    subprocess.run(["git", "-C", str(root), "checkout", "-q", "v1"], check=True)
    ok(env, "index", str(root), "--repo", "tagged")
    assert f"at commit {old[:10]}, " in ok(env, "status", "--repo", "tagged")
    ok(env, "forget", "tagged")


@pytest.mark.parametrize("host, alive, taken_over", [
    ("here", False, True),  # killed: its process is gone
    ("here", True, False),
    ("elsewhere", False, False),  # cannot be told from here
])
def test_an_index_takes_over_the_lock_of_a_run_that_is_gone(env, repo, host, alive, taken_over):  # noqa: F811
    with recorded_holder(env, "index", host, alive) as (holder, record):
        token = int(redis_command(env, "GET", "lock_token:index:kept").split(b"\r\n")[1])
        done = kestrune(env, "index", str(repo), "--repo", "kept")
        who = f"pid {holder.pid} on {record['host']} (kestrune index /src/kept) since 2026-01-02T03:04:05+00:00"
        if taken_over:
            assert done.returncode == 0, done.stderr
            assert f"kestrune: taking over index:kept from {who}, which is gone\n" in done.stderr
            # A new grant: whatever the gone run still sends carries an older token.
            assert redis_command(env, "GET", "lock_token:index:kept") == f"${len(str(token + 1))}\r\n{token + 1}\r\n".encode()
        else:
            assert (done.returncode, done.stdout) == (2, "")
            assert done.stderr == (f"kestrune: error: Repository 'kept' is already being indexed by {who}. Use --wait "
                                   "to wait for it, or 'kestrune locks clear --force --repo kept' to clear its lock "
                                   "(that run then fails)\n")


def test_a_first_index_in_progress_is_shown(tmp_path):
    """A first index that waits for its embeddings (the embedding server is
    stopped) shows in `status`, and searches say how much they cover."""
    api = start_embedapi()
    own = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    own.update(KESTRUNE_HOME=str(tmp_path / "home"), KESTRUNE_EMBEDDING_PROVIDER="openai",
               KESTRUNE_EMBEDDING_API_BASE=api.server.url + "/v1", KESTRUNE_EMBEDDING_API_KEY="k",
               KESTRUNE_EMBEDDING_DIMENSION="64", KESTRUNE_INDEX_BATCH_FILES="1")
    root = git_repo(tmp_path / "slow", {"calc.py": CALC, "words.py": WORDS, "more.py": "def more():\n    return 1\n"})
    index = None
    try:
        ok(own, "status")
        os.kill(api.server.process.pid, signal.SIGSTOP)
        try:
            index = subprocess.Popen([KESTRUNE, "index", str(root)], env=own, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 300
            while "files_total" not in redis_command(own, "GET", "lockholder:index:slow").decode():
                assert index.poll() is None and time.monotonic() < deadline, index.communicate()
                time.sleep(0.05)
            status = ok(own, "status")
            assert f"repository slow: {root.resolve()}, 0 entities, 0 commits, files: 0 indexed, 0 skipped, " \
                   "first index in progress: 0 of 3 files, lock held by pid " in status, status
            done = kestrune(own, "search", "parse a duration", "--type", "sparse")
            assert done.stderr.startswith("kestrune: the first index of slow is in progress: results cover 0 of 3 "
                                          "files\n"), done.stderr
        finally:
            os.kill(api.server.process.pid, signal.SIGCONT)
        assert index.wait(300) == 0, index.communicate()
        assert ", last indexed 20" in ok(own, "status", "--repo", "slow")
    finally:
        if index is not None:
            index.kill()
        kestrune(own, "down")
        api.server.stop()


def test_a_shallow_clone_says_once_that_its_history_cannot_be_read(env, tmp_path):  # noqa: F811
    source = git_repo(tmp_path / "source", {"calc.py": CALC})
    commit(source, "second")
    root = tmp_path / "shallowed"
    subprocess.run(["git", "clone", "-q", "--depth", "1", f"file://{source}", str(root)], check=True)
    note = "commits: none read: this is a shallow clone, whose history cannot be read"
    for _ in range(2):
        done = kestrune(env, "index", str(root), "--repo", "shallowed")
        assert done.returncode == 0 and "ERROR" not in done.stderr, done.stderr
        assert done.stderr.count(note) == 1, done.stderr
    watch = start_watch(env, root, "shallowed")
    watch.terminate()
    _, err = watch.communicate(timeout=120)
    assert "ERROR" not in err, err
    assert err.count("is a shallow clone, whose commit history cannot be read: watching its files only") == 1, err
    ok(env, "forget", "shallowed")
