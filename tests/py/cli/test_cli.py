"""The installed `kestrune` command, end to end, on its embedded local servers.

Every test drives the command as a subprocess with a state folder of this
module; the servers the command starts there are stopped by `kestrune down`
when the module is done.
"""

from __future__ import annotations

import json
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from servers import free_port

KESTRUNE = str(Path(sys.executable).parent / "kestrune")

CALC = '''def parse_duration(text):
    """Convert a human duration such as 5m or 2h into seconds."""
    unit = text[-1]
    return int(text[:-1]) * {"s": 1, "m": 60, "h": 3600}[unit]


def greet(name):
    """Say hello to a person by name."""
    return "hello " + name
'''

WORDS = '''def slugify(title):
    """Turn a page title into a lowercase URL slug joined by dashes."""
    return "-".join(title.lower().split())
'''

VOWELS = '''def count_vowels(word):
    """Count the vowels appearing in a single word."""
    return sum(ch in "aeiou" for ch in word.lower())
'''


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    """The environment of every call: a state folder of its own, no store configured."""
    home = tmp_path_factory.mktemp("kestrune-home")
    environ = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    environ["KESTRUNE_HOME"] = str(home)
    yield environ
    done = subprocess.run([KESTRUNE, "down"], env=environ, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert not (home / "servers.json").exists()


def kestrune(env, *args, extra_env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([KESTRUNE, *args], env=dict(env, **(extra_env or {})), capture_output=True,
                          text=True, timeout=600)


def ok(env, *args) -> str:
    done = kestrune(env, *args)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stdout


def git_repo(root: Path, files: dict[str, str]) -> Path:
    root.mkdir()
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    for argv in (["init", "-q"], ["add", "."],
                 ["-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qm", "first version"]):
        subprocess.run(["git", "-C", str(root), *argv], check=True, capture_output=True)
    return root


def hits(env, query: str, repo: str) -> list[dict]:
    return [json.loads(line) for line in ok(env, "search", query, "--repo", repo, "--json").splitlines()]


@pytest.fixture(scope="module")
def indexed(env, tmp_path_factory):
    """A generated repository indexed as "gen"."""
    root = git_repo(tmp_path_factory.mktemp("gen") / "repo", {"calc.py": CALC, "text/words.py": WORDS})
    ok(env, "index", str(root), "--repo", "gen")
    return root


def test_index_search_change_and_search_again(env, tmp_path):
    root = git_repo(tmp_path / "flow", {"calc.py": CALC, "text/words.py": WORDS})
    first = kestrune(env, "index", str(root), "--repo", "flow")
    assert first.returncode == 0 and "files: 2 indexed, 0 unchanged" in first.stderr, first.stderr
    assert "commits: 1 ingested" in first.stderr, first.stderr
    lines = ok(env, "search", "convert a human duration into seconds", "--repo", "flow").splitlines()
    assert lines[0].startswith("calc.py:1-4  parse_duration  "), lines
    assert [h["name"] for h in hits(env, "turn a page title into a URL slug", "flow")][0] == "slugify"

    (root / "text/words.py").write_text(VOWELS)
    again = kestrune(env, "index", str(root), "--repo", "flow")
    assert again.returncode == 0, again.stderr
    assert "files: 1 indexed, 1 unchanged" in again.stderr, again.stderr
    assert "files: 0 indexed, 2 unchanged" in kestrune(env, "index", str(root), "--repo", "flow").stderr
    found = hits(env, "count the vowels appearing in a word", "flow")
    assert (found[0]["name"], found[0]["file"]) == ("count_vowels", "text/words.py")
    assert "slugify" not in {h["name"] for h in hits(env, "turn a page title into a URL slug", "flow")}


def test_same_named_files_skipped_files_and_deletions_stay_exact(env, tmp_path):
    root = git_repo(tmp_path / "same", {"a/util.py": "def alpha_one():\n    return 1\n",
                                        "b/util.py": "def beta_two():\n    return 2\n",
                                        "notes.txt": "not code\n", "gone.py": "def gone_soon():\n    return 0\n"})
    (root / "blob.py").write_bytes(b"\0\1\2")
    done = kestrune(env, "index", str(root), "--repo", "same", extra_env={"KESTRUNE_INDEX_BATCH_FILES": "1"})
    assert done.returncode == 0, done.stderr
    for name, file in (("alpha_one", "a/util.py"), ("beta_two", "b/util.py")):
        assert (hits(env, name, "same")[0]["name"], hits(env, name, "same")[0]["file"]) == (name, file)
    status = ok(env, "status", "--repo", "same")
    assert "files: 3 indexed, 2 skipped (binary 1, no_language 1)" in status, status

    (root / "a/util.py").write_bytes(b"\0binary now")
    (root / "gone.py").unlink()
    again = kestrune(env, "index", str(root), "--repo", "same")
    assert "1 removed, 1 skipped" in again.stderr, again.stderr
    names = {h["name"] for h in hits(env, "alpha_one beta_two gone_soon", "same")}
    assert "alpha_one" not in names and "gone_soon" not in names and "beta_two" in names
    assert "files: 1 indexed, 3 skipped (binary 2, no_language 1)" in ok(env, "status", "--repo", "same")


def test_status_history_and_locks(env, indexed):
    status = ok(env, "status", "--repo", "gen")
    assert f"repository gen: {indexed.resolve()}, 3 entities, 1 commits" in status and "lock free" in status
    assert "(embedded)" in status and "embeddings local" in status
    assert "first version" in ok(env, "history", str(indexed / "calc.py"), "--repo", "gen")
    assert ok(env, "locks", "list").strip() == "no locks held"

    hold_lock(env, "gen", "someone-else")
    assert ok(env, "locks", "list", "--repo", "gen").startswith("index:gen  owner someone-else  ttl ")
    assert "lock held by owner someone-else" in ok(env, "status", "--repo", "gen")
    refused = kestrune(env, "index", str(indexed), "--repo", "gen")
    assert_one_error_line(refused, "Repository 'gen' is already being indexed by owner someone-else. Use --wait to "
                                   "wait for it, or 'kestrune locks clear --force --repo gen' to clear its lock")
    assert ok(env, "locks", "clear", "--repo", "gen").strip() == "cleared index:gen"
    ok(env, "index", str(indexed), "--repo", "gen")


def test_history_starts_no_server(tmp_path):
    """History is read from git: a state folder without servers stays without them,
    and stores named at ports where nothing listens are never asked."""
    root = git_repo(tmp_path / "plain", {"calc.py": CALC})
    home = tmp_path / "home"
    environ = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    environ.update(KESTRUNE_HOME=str(home), KESTRUNE_ARANGO_URL=f"http://127.0.0.1:{free_port()}")
    assert "first version" in ok(environ, "history", str(root / "calc.py"))
    assert not (home / "servers.json").exists()


def hold_lock(env, repo: str, owner: str) -> None:
    """Takes the repository's lock as another indexer would, on the embedded Redis."""
    state = json.loads((Path(env["KESTRUNE_HOME"]) / "servers.json").read_text())
    with socket.create_connection(("127.0.0.1", state["redis"]["port"]), 10) as s:
        if state["redis"].get("key"):  # the embedded Redis's password
            s.sendall(f"AUTH {state['redis']['key']}\r\n".encode())
            assert s.recv(5) == b"+OK\r\n"
        s.sendall(f"SET lock:index:{repo} {owner} EX 300\r\n".encode())
        assert s.recv(16) == b"+OK\r\n"


def assert_one_error_line(done: subprocess.CompletedProcess, expected: str) -> None:
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("kestrune: error: "), done.stderr
    assert expected in lines[0], lines[0]


# command (after the subcommand name; {repo} is the indexed repository), extra
# environment ({port}: a port where nothing listens), expected words.
ERRORS = [
    (["index", "{plain}"], {}, "is not a git repository"),
    (["search", "anything", "--repo", "never-indexed"], {}, "no repository named 'never-indexed' is indexed"),
    # Errors are told by their kind: this one only mentions connecting.
    (["search", "anything", "--lang", "connectors"], {},
     "kestrune: error: --lang connectors: no indexed file is in that language"),
    # A search needs no graph server until it finds nothing and asks whether the index is empty.
    (["search", "anything", "--repo", "never-indexed"],
     {"KESTRUNE_ARANGO_URL": "http://127.0.0.1:{port}", "KESTRUNE_EMBEDDING_PROVIDER": "local"},
     "a server does not answer"),
    (["search", "anything"], {"KESTRUNE_QDRANT_URL": "http://127.0.0.1:{port}", "KESTRUNE_EMBEDDING_PROVIDER": "local"},
     "a server does not answer"),
    (["index", "{repo}"], {"KESTRUNE_REDIS_URL": "redis://127.0.0.1:{port}/0"}, "a server does not answer"),
]


@pytest.mark.parametrize("argv,extra,expected", ERRORS)
def test_errors_are_one_line(env, indexed, tmp_path, argv, extra, expected):
    port = free_port()
    names = {"plain": str(tmp_path), "repo": str(indexed)}
    done = kestrune(env, *[a.format(**names) for a in argv],
                    extra_env={k: v.format(port=port) for k, v in extra.items()})
    assert_one_error_line(done, expected)


def test_rows_are_none_only_where_the_database_or_collection_is_missing(graphdb_server, graphdb, settings,
                                                                         monkeypatch):
    from kestrune import cli
    from kestrune.storage.arango import ArangoServerError

    settings.arango_url = f"http://127.0.0.1:{graphdb_server.port}"
    monkeypatch.setattr(cli, "_reader", None)
    settings.arango_db = graphdb.name
    assert cli._rows("FOR d IN never_made RETURN d", {}) == []
    # An error whose text holds "not found" or 1203 is still an error.
    for statement in ("RETURN ) 'not found'", "RETURN ) 1203"):  # (syntax errors that quote the text)
        with pytest.raises(ArangoServerError):
            cli._rows(statement, {})
    monkeypatch.setattr(cli, "_reader", None)
    settings.arango_db = graphdb.name + "_never_made"
    assert cli._rows("FOR d IN never_made RETURN d", {}) == []


def on_terminal(env, *argv: str, extra_env: dict | None = None, stream: str = "stdout") -> tuple[int, bytes]:
    """Runs the command with `stream` on a terminal; its exit code and what the terminal got."""
    controller, terminal = pty.openpty()
    try:
        other = {"stdout": "stderr", "stderr": "stdout"}[stream]
        done = subprocess.run([KESTRUNE, *argv], env=dict(env, **(extra_env or {})), timeout=600,
                              **{stream: terminal, other: subprocess.PIPE})
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # EIO: the terminal's other side is closed and drained
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
    return done.returncode, shown


def test_index_progress_moves_with_the_chunks_embedded(env, tmp_path):
    functions = "".join(f"def step_{i}(value):\n    return value + {i}\n\n\n" for i in range(20))
    root = git_repo(tmp_path / "long", {"steps.py": functions})
    code, shown = on_terminal(env, "index", str(root), "--repo", "long", stream="stderr",
                              extra_env={"KESTRUNE_EMBEDDING_BATCH_SIZE": "1"})
    assert code == 0, shown
    # Eight chunks at a time (a few of the service's batches), before the one file is written.
    moves = re.findall(rb"files \[\.{30}\] 0/1, (\d+) chunks embedded", shown)
    assert [int(n) for n in moves] == [8, 16, 20], shown
    assert re.search(rb"files \[#{30}\] 1/1, 20 chunks embedded", shown), shown


def connected(pid: int, port: int) -> bool:
    """Whether the process holds an open TCP connection to 127.0.0.1:`port`."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[2] == f"0100007F:{port:04X}" and fields[3] == "01" and fields[9] in inodes:
            return True
    return False


@pytest.mark.parametrize("server", ["graphdb", "vectordb"])
def test_ctrl_c_ends_index_while_a_store_stalls(tmp_path, server):
    home = tmp_path / "home"
    own = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    # Long store time-outs: a run that waits for the stalled store does not end by itself.
    own.update(KESTRUNE_HOME=str(home), KESTRUNE_ARANGO_TIMEOUT="600", KESTRUNE_QDRANT_TIMEOUT="600")
    root = git_repo(tmp_path / "stalled", {"calc.py": CALC})
    try:
        ok(own, "status")
        stalled = json.loads((home / "servers.json").read_text())[server]
        os.kill(stalled["pid"], signal.SIGSTOP)
        try:
            index = subprocess.Popen([KESTRUNE, "index", str(root)], env=own, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
            deadline = time.monotonic() + 300
            while not connected(index.pid, stalled["port"]):  # it waits for the store's answer
                assert index.poll() is None and time.monotonic() < deadline, index.communicate()
                time.sleep(0.05)
            index.send_signal(signal.SIGINT)
            try:
                _, err = index.communicate(timeout=30)
            finally:
                index.kill()
        finally:
            os.kill(stalled["pid"], signal.SIGCONT)
        assert index.returncode == 130, err
        # The next run takes over the lock the interrupted one may have left.
        again = kestrune(own, "index", str(root))
        assert again.returncode == 0, again.stderr
    finally:
        kestrune(own, "down")
