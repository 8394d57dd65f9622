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
import urllib.request
from pathlib import Path

import pytest

from test_cli import KESTRUNE, git_repo

REPO = "prop"

FILES = {
    "a/util.py": "def alpha_one():\n    return beta_two()\n",
    "b/util.py": "def beta_two():\n    return 2\n",
    "util.py": "def gamma_three():\n    return alpha_one()\n",
    "pkg/models.py": "class Model:\n    def save(self):\n        return gamma_three()\n",
    "pkg/core.py": "import pkg.models\n\n\ndef run():\n    return Model().save()\n",
    "docs/readme.txt": "not code\n",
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


def http(port: int, method: str, path: str, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    req.add_header("Content-Type", "application/json")
    req.add_header("Authorization", "Basic " + base64.b64encode(b"root:").decode())
    with urllib.request.urlopen(req, timeout=60) as resp:
        return json.loads(resp.read())


def aql(port: int, query: str) -> list:
    reply = http(port, "POST", "/_db/kestrune/_api/cursor", {"query": query, "bindVars": {"repo": REPO}})
    rows = list(reply["result"])
    while reply.get("hasMore"):
        reply = http(port, "POST", f"/_db/kestrune/_api/cursor/{reply['id']}")
        rows.extend(reply["result"])
    return rows


# Fields that say when or under which lock a record was written, not what it holds.
VOLATILE = {"_id", "_rev", "indexed_at", "updated_at", "created_at", "lock_token", "lock_owner_id",
            "lock_fenced_at", "stored_at"}


def plain(doc: dict) -> str:
    return json.dumps({k: v for k, v in doc.items() if k not in VOLATILE}, sort_keys=True)


def contents(home: Path) -> dict:
    """What the three stores hold for the repository, as sorted texts."""
    state = servers(home)
    graph, vectors = state["graphdb"]["port"], state["vectordb"]["port"]
    out = {}
    for name, query in {
        "entities": "FOR d IN code_entities FILTER d.repo == @repo RETURN d",
        "baselines": "FOR d IN file_baselines FILTER d.repo == @repo RETURN d",
        "skipped": "FOR d IN skipped_files FILTER d.repo == @repo RETURN d",
        "files": "FOR d IN files FILTER d.repo == @repo RETURN d",
        "relationships": "FOR d IN relationships FILTER d.repo == @repo RETURN d",
        "file_contains": "FOR d IN file_contains FILTER d.repo == @repo RETURN d",
        # By what the edge joins: an entity that vanished reads as nulls.
        "modified_in": "FOR d IN modified_in FILTER d.repo == @repo LET e = DOCUMENT(d._from) "
                       "LET c = DOCUMENT(d._to) RETURN {file: e.file, name: e.name, start_line: e.start_line, "
                       "end_line: e.end_line, commit: c.commit_sha}",
    }.items():
        out[name] = sorted(plain(d) for d in aql(graph, query))
    points, offset = [], None
    while True:
        body = {"limit": 1000, "with_payload": True, "with_vector": True,
                "filter": {"must": [{"key": "repo", "match": {"value": REPO}}]}}
        if offset is not None:
            body["offset"] = offset
        reply = http(vectors, "POST", "/collections/kestrune_code/points/scroll", body)["result"]
        points.extend(reply["points"])
        offset = reply.get("next_page_offset")
        if offset is None:
            break
    out["points"] = sorted(json.dumps({"id": p["id"], "payload": json.loads(plain(p["payload"]))}, sort_keys=True)
                           for p in points)
    # Vectors of one text agree to rounding: a batch's composition changes the last bits.
    out["vectors"] = {p["id"]: p["vector"] for p in points}
    return out


def same_vectors(left: dict, right: dict) -> bool:
    if left.keys() != right.keys():
        return False
    for key, vector in left.items():
        other = right[key]
        if vector["dense"] != pytest.approx(other["dense"], abs=1e-5):
            return False
        if {k: v for k, v in vector.items() if k != "dense"} != {k: v for k, v in other.items() if k != "dense"}:
            return False
    return True


@pytest.fixture
def homes(tmp_path):
    made = [tmp_path / "history-home", tmp_path / "fresh-home"]
    yield made
    for home in made:
        if home.exists():
            run(environ(home), "down")


def index_killed_mid_run(env: dict, root: Path) -> None:
    """Starts an index of one file per batch and kills it once some batches are written."""
    proc = subprocess.Popen([KESTRUNE, "index", str(root), "--repo", REPO],
                            env=dict(env, KESTRUNE_INDEX_BATCH_FILES="1"), stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stderr:
            if line.startswith("files 4/"):
                break
        else:
            pytest.fail("the index run ended before it was killed")
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait()
        proc.stderr.close()


def watch_then_stop(env: dict, root: Path, changes) -> None:
    """Runs `kestrune watch`; once a probe file shows that the directory watch
    reports changes, applies `changes`, waits for each file's line, stops it
    with Ctrl-C (or kills it, and clears the lock it may hold, when it does
    not end in time)."""
    # A runner in the background hands its children Ctrl-C ignored; the watch gets it back.
    proc = subprocess.Popen([KESTRUNE, "watch", str(root), "--repo", REPO], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    lines: queue.Queue = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line.split()[:2]) for line in proc.stdout], daemon=True)
    reader.start()

    def seen(wanted: set, timeout: float) -> set:
        deadline = time.monotonic() + timeout
        while wanted and time.monotonic() < deadline:
            try:
                wanted.discard(tuple(lines.get(timeout=0.5)))
            except queue.Empty:
                assert proc.poll() is None, "kestrune watch ended"
        return wanted

    try:
        for n in range(120):
            (root / "probe.py").write_text(f"def probe():\n    return {n}\n")
            if not seen({("indexed", "probe.py")}, 2):
                break
        else:
            pytest.fail("the watch never reported the probe")
        assert not seen(changes(), 120)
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

    # The catch-up run, and a fresh index of the same tree.
    ok(env, "index", str(root), "--repo", REPO)
    ok(environ(fresh), "index", str(root), "--repo", REPO)

    caught_up, expected = contents(history), contents(fresh)
    assert expected["entities"] and expected["points"] and expected["skipped"] and expected["modified_in"]
    for part in expected:
        if part != "vectors":
            assert caught_up[part] == expected[part], part
    assert same_vectors(caught_up["vectors"], expected["vectors"])
    keys = {json.loads(e)["_key"] for e in expected["entities"]}
    assert {json.loads(p)["id"] for p in caught_up["points"]} == keys
