"""The index invariant, end to end: whatever happened before, a catch-up
`kestrune index` leaves the stores equal, by content, to a fresh index of the
final tree in an empty state folder.

The history runs the installed command on its embedded servers: same-named
files in several folders, an indexer killed mid-run, Redis restarted empty,
edits, renames of files and folders, a file overwritten with binary, files
created under `kestrune watch` and deleted after it stopped, and a run whose
vector server is gone while it removes files.
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import queue
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from index_fixtures import differences, held
from test_cli import KESTRUNE, git_repo

REPO = "prop"

FILES = {
    "a/util.py": "def alpha_one():\n    return beta_two()\n",
    "b/util.py": "def beta_two():\n    return 2\n",
    "util.py": "def gamma_three():\n    return alpha_one()\n",
    "pkg/models.py": "class Model:\n    def save(self):\n        return gamma_three()\n",
    "pkg/core.py": "import pkg.models\n\n\ndef run():\n    return Model().save()\n",
    "docs/readme.txt": "not code\n",
    "lib.py": "def helper():\n    return 1\n",
    "user.py": "from lib import helper\n\n\ndef use():\n    return helper()\n",
    **{f"gen/m{i:02}.py": f"def gen_{i}():\n    return {i}\n" for i in range(10)},
}


def environ(home: Path, **extra) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    return dict(env, KESTRUNE_HOME=str(home), **extra)


def run(env: dict, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([KESTRUNE, *args], env=env, capture_output=True, text=True, timeout=600)


def ok(env: dict, *args: str) -> str:
    done = run(env, *args)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stderr


def servers(home: Path) -> dict:
    return json.loads((home / "servers.json").read_text())


def kill(home: Path, name: str) -> None:
    pid = int(servers(home)[name]["pid"])
    os.kill(pid, signal.SIGKILL)
    while Path(f"/proc/{pid}").exists() and "zombie" not in Path(f"/proc/{pid}/status").read_text():
        time.sleep(0.05)


def http(port: int, method: str, path: str, body=None, key: str = ""):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    req.add_header("Content-Type", "application/json")
    # The embedded servers' keys: the graph server's password, the vector server's API key.
    req.add_header("Authorization", "Basic " + base64.b64encode(f"root:{key}".encode()).decode())
    if key:
        req.add_header("api-key", key)
    with urllib.request.urlopen(req, timeout=60) as resp:
        return json.loads(resp.read())


def aql(port: int, query: str, key: str = "") -> list:
    reply = http(port, "POST", "/_db/kestrune/_api/cursor", {"query": query, "bindVars": {"repo": REPO}}, key)
    rows = list(reply["result"])
    while reply.get("hasMore"):
        reply = http(port, "POST", f"/_db/kestrune/_api/cursor/{reply['id']}", None, key)
        rows.extend(reply["result"])
    return rows


def contents(home: Path, history: bool = True) -> dict:
    """What the three stores hold for the repository (`index_fixtures.held`)."""
    state = servers(home)
    graph, vectors = state["graphdb"]["port"], state["vectordb"]["port"]
    graph_key, vectors_key = state["graphdb"].get("key", ""), state["vectordb"].get("key", "")

    def query(statement: str) -> list:
        try:
            return aql(graph, statement, graph_key)
        except urllib.error.HTTPError as e:
            if e.code == 404:  # a collection no write created yet
                return []
            raise

    points, offset = [], None
    while True:
        body = {"limit": 1000, "with_payload": True, "with_vector": True,
                "filter": {"must": [{"key": "repo", "match": {"value": REPO}}]}}
        if offset is not None:
            body["offset"] = offset
        reply = http(vectors, "POST", "/collections/kestrune_code/points/scroll", body, vectors_key)["result"]
        points.extend(reply["points"])
        offset = reply.get("next_page_offset")
        if offset is None:
            break
    return held(query, points, history)


def assert_as_fresh(history_home: Path, fresh_home: Path, root: Path, history: bool = True,
                    caught_up: dict | None = None) -> dict:
    """The stores of `history_home` equal a fresh index of `root`'s tree; returns the fresh contents."""
    if not (fresh_home / "servers.json").exists():
        ok(environ(fresh_home), "index", str(root), "--repo", REPO)
    expected = contents(fresh_home, history)
    assert expected["entities"] and expected["points"] and expected["skipped"] and expected["relationships"]
    found = differences(caught_up if caught_up is not None else contents(history_home, history), expected)
    assert not found, "differs from a fresh index: " + json.dumps(found, indent=1)[:6000]
    keys = {json.loads(e)["_key"] for e in expected["entities"]}
    assert {json.loads(p)["id"] for p in expected["points"]} == keys
    return expected


@pytest.fixture
def homes(tmp_path):
    made = [tmp_path / "history-home", tmp_path / "fresh-home"]
    yield made
    for home in made:
        if home.exists():
            run(environ(home), "down")


def index_until(env: dict, root: Path, written: int) -> subprocess.Popen:
    """Starts an index of one file per batch; returns it once `written` batches are written."""
    proc = subprocess.Popen([KESTRUNE, "index", str(root), "--repo", REPO],
                            env=dict(env, KESTRUNE_INDEX_BATCH_FILES="1"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if line.startswith(f"files {written}/"):
            return proc
    proc.wait()
    pytest.fail("the index run ended before it was interrupted")


def index_killed_mid_run(env: dict, root: Path, written: int = 4) -> None:
    """Kills an index run once some batches are written."""
    proc = index_until(env, root, written)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    proc.stderr.close()


def index_killed_or_finished(env: dict, root: Path, written: int) -> None:
    """An index run killed once `written` batches are written, or finished when it has fewer."""
    proc = subprocess.Popen([KESTRUNE, "index", str(root), "--repo", REPO],
                            env=dict(env, KESTRUNE_INDEX_BATCH_FILES="1"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if line.startswith(f"files {written}/"):
            proc.send_signal(signal.SIGKILL)
            break
    if proc.wait() != 0:
        ok(env, "locks", "clear", "--repo", REPO)  # the lock of a killed holder
    proc.stderr.close()


def watch_then_stop(env: dict, root: Path, *steps) -> None:
    """Runs `kestrune watch`; once a probe file shows that the directory watch
    reports changes, applies each step, then writes the probe again until the
    watch reports it, twice: batches are handed over in order, so by then
    every change before them was. The lines each step returned must have been
    reported by then. Stops the watch with Ctrl-C (or kills it, and clears
    the lock it may hold, when it does not end in time)."""
    # A runner in the background hands its children Ctrl-C ignored; the watch gets it back.
    proc = subprocess.Popen([KESTRUNE, "watch", str(root), "--repo", REPO], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    lines: queue.Queue = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(tuple(line.split()[:2])) for line in proc.stdout],
                              daemon=True)
    reader.start()
    reported: set = set()
    probes = iter(range(10**6))

    def probe() -> None:
        for _ in range(120):
            wanted = ("indexed", "probe.py")
            (root / "probe.py").write_text(f"def probe():\n    return {next(probes)}\n")
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=0.5)
                except queue.Empty:
                    assert proc.poll() is None, "kestrune watch ended"
                    continue
                reported.add(line)
                if line == wanted:
                    return
        pytest.fail("the watch never reported the probe")

    try:
        probe()
        for step in steps:
            wanted = step()
            # The second probe's batch comes after the one that held the
            # first: every line of that one is reported by then.
            probe()
            probe()
            assert wanted <= reported, wanted - reported
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            ok(env, "locks", "clear", "--repo", REPO)
        reader.join(timeout=10)
        proc.stdout.close()


def test_a_catch_up_index_equals_a_fresh_index(tmp_path, homes):
    history, fresh = homes
    env = environ(history)
    root = git_repo(tmp_path / REPO, FILES)

    # Killed mid-run; then Redis loses its data (the lock and the token counter with it).
    index_killed_mid_run(env, root)
    kill(history, "redis")
    shutil.rmtree(history / "redis")
    ok(env, "index", str(root), "--repo", REPO)

    # Edits, renames of a file and a folder, a file overwritten with binary.
    (root / "a/util.py").write_text("def alpha_renamed():\n    return 1\n")
    (root / "pkg/models.py").rename(root / "pkg/entities.py")
    (root / "b").rename(root / "c")
    (root / "util.py").write_bytes(b"\0\1\2binary now")
    ok(env, "index", str(root), "--repo", REPO)

    # Files made under the watcher, deleted after it stopped.
    def under_watch():
        (root / "w").mkdir()
        (root / "w/new.py").write_text("def watched_new():\n    return 1\n")
        (root / "gen/m01.py").write_text("def gen_edited():\n    return 1\n")
        return {("indexed", "w/new.py"), ("indexed", "gen/m01.py")}

    watch_then_stop(env, root, under_watch)
    (root / "probe.py").unlink()
    (root / "w/new.py").unlink()
    (root / "gen/m02.py").unlink()
    (root / "c/util.py").write_text("def beta_two():\n    return 22\n")

    # The vector server is gone while the run removes files: it stops at the
    # first removal and writes nothing more.
    vectors = servers(history)["vectordb"]["port"]
    kill(history, "vectordb")
    gone = run(dict(env, KESTRUNE_QDRANT_URL=f"http://127.0.0.1:{vectors}", KESTRUNE_EMBEDDING_PROVIDER="local"),
               "index", str(root), "--repo", REPO)
    assert gone.returncode == 2, gone.stderr

    # The catch-up run equals a fresh index of the same tree.
    ok(env, "index", str(root), "--repo", REPO)
    expected = assert_as_fresh(history, fresh, root)
    assert expected["modified_in"] and expected["commits"] and expected["symbol_nodes"]


# -- branch switches, paused writers, lost data folders, the watcher's edges ---------------

def git(root: Path, *args: str) -> str:
    return subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True, text=True).stdout


def two_branches(root: Path) -> tuple[str, str]:
    """FILES committed on the first branch; "other" moves alpha_one down,
    edits most generated files, removes one, adds one and turns one file
    into a folder. Returns both branch names; the first is checked out."""
    git_repo(root, FILES)
    first = git(root, "rev-parse", "--abbrev-ref", "HEAD").strip()
    git(root, "checkout", "-q", "-b", "other")
    (root / "a/util.py").write_text("# moved down\n\n\ndef alpha_one():\n    return beta_two()\n")
    for i in range(2, 9):
        (root / f"gen/m{i:02}.py").write_text(f"def gen_{i}_other():\n    return gen_{i - 1}()\n")
    (root / "gen/m09.py").unlink()
    (root / "gen/m03.py").unlink()
    (root / "gen/m03.py").mkdir()
    (root / "gen/m03.py/inner.py").write_text("def inner():\n    return alpha_one()\n")
    (root / "other.py").write_text("import pkg.core\n\n\ndef other():\n    return run()\n")
    git(root, "add", "-A")
    git(root, "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qm", "other version")
    git(root, "checkout", "-q", first)
    return first, "other"


def test_branch_switches_between_killed_runs(tmp_path, homes):
    history, fresh = homes
    env = environ(history)
    root = tmp_path / REPO
    first, other = two_branches(root)
    ok(env, "index", str(root), "--repo", REPO)
    for branch in (other, first, other):
        git(root, "checkout", "-q", branch)
        index_killed_or_finished(env, root, written=3)
    git(root, "checkout", "-q", first)
    ok(env, "index", str(root), "--repo", REPO)
    assert_as_fresh(history, fresh, root, history=False)


def test_a_paused_writer_whose_lock_expired_while_another_run_finished(tmp_path, homes):
    history, fresh = homes
    # A lock that lives three seconds without a beat of its holder.
    env = environ(history, KESTRUNE_LOCK_TTL="3", KESTRUNE_LOCK_HEARTBEAT_INTERVAL="0.5")
    root = tmp_path / REPO
    first, other = two_branches(root)
    ok(env, "index", str(root), "--repo", REPO)
    git(root, "checkout", "-q", other)
    paused = index_until(env, root, written=2)
    paused.send_signal(signal.SIGSTOP)
    try:
        git(root, "checkout", "-q", first)
        ok(env, "index", str(root), "--repo", REPO, "--wait")
    finally:
        paused.send_signal(signal.SIGCONT)
        paused.communicate(timeout=600)
    ok(env, "index", str(root), "--repo", REPO)
    assert_as_fresh(history, fresh, root, history=False)


@pytest.mark.parametrize("store", ["vectordb", "graphdb", "redis"])
def test_a_store_that_lost_its_data_folder_is_refilled(tmp_path, homes, store):
    """Each server killed and its data folder removed; the next `index` of an
    unchanged tree writes back what it held, and says so."""
    history, fresh = homes
    env = environ(history)
    root = git_repo(tmp_path / REPO, FILES)
    ok(env, "index", str(root), "--repo", REPO)
    kill(history, store)
    shutil.rmtree(history / store)
    said = ok(env, "index", str(root), "--repo", REPO)
    if store == "vectordb":
        assert "repaired:" in said and "vector points missing" in said, said
    elif store == "graphdb":
        assert f"files: {len(FILES) - 1} indexed" in said, said  # docs/readme.txt is skipped
    assert_as_fresh(history, fresh, root)


def test_checkouts_under_watch(tmp_path, homes):
    history, fresh = homes
    env = environ(history)
    root = tmp_path / REPO
    first, other = two_branches(root)
    ok(env, "index", str(root), "--repo", REPO)

    def checkouts():
        git(root, "checkout", "-q", other)
        time.sleep(0.8)  # a second checkout before the watch has handed the first over, or after: equal either way
        git(root, "checkout", "-q", first)
        return set()

    # A callee removed while its caller changes, then both back.
    def callee_gone():
        (root / "lib.py").unlink()
        with (root / "user.py").open("a") as f:
            f.write("# t\n")
        return set()

    def callee_back():
        git(root, "checkout", "--", "lib.py")
        os.utime(root / "user.py")
        return set()

    watch_then_stop(env, root, checkouts, callee_gone, callee_back)
    ok(env, "index", str(root), "--repo", REPO)
    assert_as_fresh(history, fresh, root, history=False)


def test_symlink_loops_and_a_file_replaced_by_a_folder_under_watch(tmp_path, homes):
    """The settled watch, and the catch-up after it, equal a fresh index."""
    history, fresh = homes
    env = environ(history)
    root = git_repo(tmp_path / REPO, FILES)
    ok(env, "index", str(root), "--repo", REPO)

    def changes():
        (root / "loop_a.py").symlink_to("loop_b.py")
        (root / "loop_b.py").symlink_to("loop_a.py")
        (root / "pkg/self").symlink_to(".")
        (root / "gen/m04.py").write_text("def gen_four_edited():\n    return 4\n")
        (root / "gen/m03.py").unlink()
        (root / "gen/m03.py").mkdir()
        (root / "gen/m03.py/inner.py").write_text("def inner():\n    return 3\n")
        return set()

    watch_then_stop(env, root, changes)
    assert_as_fresh(history, fresh, root)
    ok(env, "index", str(root), "--repo", REPO)
    assert_as_fresh(history, fresh, root)
