"""--data-dir: every acknowledged write survives a restart, after SIGTERM and after SIGKILL."""

from __future__ import annotations

import http.client
import os
import signal
import threading
import time

import pytest

from fixtures_graphdb import DatabaseClient, HttpClient, graphdb_executable, start_graphdb
from servers import start_local_server


@pytest.fixture
def launch():
    """Starts servers for one test; every one of them is stopped afterwards."""
    started = []

    def start(*args):
        server = start_graphdb(*args)
        started.append(server)
        return server

    yield start
    for server in started:
        if server.process.poll() is None:
            server.process.kill()
            server.process.wait()


def stop(server, how: str) -> None:
    """A graceful stop ("sigterm"), which must succeed, or a kill ("sigkill")."""
    if how == "sigterm":
        server.stop()
        assert server.process.returncode == 0
    else:
        server.process.send_signal(signal.SIGKILL)
        server.process.wait()


def open_db(server, name="persist") -> DatabaseClient:
    return DatabaseClient(server.port, name)


def populate(server) -> dict:
    """Writes through every write path; returns what must be found again."""
    admin = HttpClient(server.port)
    assert admin.request("POST", "/_api/database", {"name": "persist"}).status == 201
    db = open_db(server)
    db.request("POST", "/_api/collection", {"name": "files"})
    db.request("POST", "/_api/collection", {"name": "gone"})
    db.request("DELETE", "/_api/collection/gone")
    r = db.request("POST", "/_api/index?collection=files",
                   {"type": "persistent", "fields": ["repo", "path"], "unique": True})
    assert r.status == 201
    r = db.request("POST", "/_api/gharial", {"name": "g", "edgeDefinitions": [
        {"collection": "contains", "from": ["files"], "to": ["files"]}]})
    assert r.status == 202
    for i in range(50):
        assert db.request("POST", "/_api/document/files", {"_key": f"f{i}", "repo": "r", "path": f"p{i}"}).status == 202
    db.request("PATCH", "/_api/document/files/f1", {"extra": {"x": 1}})
    db.request("DELETE", "/_api/document/files/f2")
    db.query("FOR i IN 100..149 UPSERT {_key: CONCAT('f', i)} INSERT {_key: CONCAT('f', i), repo: 'r', path: CONCAT('p', i)} "
             "UPDATE {} IN files")
    db.query("FOR f IN files FILTER f._key == 'f3' UPDATE f WITH {touched: true} IN files")
    db.request("POST", "/_api/document/contains", {"_key": "e1", "_from": "files/f0", "_to": "files/f1"})
    # One statement large enough that its journal record is written in slices.
    db.query("FOR i IN 1000..10999 INSERT {_key: CONCAT('f', i), repo: 'r', path: CONCAT('p', i), n: i} INTO files")
    expected = {f"f{i}" for i in range(50)} - {"f2"} | {f"f{i}" for i in range(100, 150)} | {
        f"f{i}" for i in range(1000, 11000)}
    db.close()
    admin.close()
    return {"keys": expected}


def verify(server, expected):
    db = open_db(server)
    keys = set(db.query("FOR f IN files RETURN f._key"))
    assert keys == expected["keys"]
    assert db.request("GET", "/_api/document/files/f1").body["extra"] == {"x": 1}
    assert db.request("GET", "/_api/document/files/f3").body["touched"] is True
    assert db.query("FOR f IN files FILTER f.n >= 1000 SORT f.n RETURN [f._key, f.n]") == [
        [f"f{i}", i] for i in range(1000, 11000)]
    assert db.request("GET", "/_api/document/contains/e1").body["_to"] == "files/f1"
    assert db.request("GET", "/_api/collection/gone").status == 404
    # The unique index came back and is enforced.
    r = db.request("POST", "/_api/document/files", {"repo": "r", "path": "p0"})
    assert (r.status, r.body["errorNum"]) == (409, 1210)
    g = db.request("GET", "/_api/gharial/g").body["graph"]
    assert g["edgeDefinitions"][0]["collection"] == "contains"
    db.close()


@pytest.mark.parametrize("how", ["sigterm", "sigkill"])
def test_acknowledged_writes_survive_a_restart(launch, tmp_path, how):
    server = launch("--data-dir", str(tmp_path))
    expected = populate(server)
    stop(server, how)
    if how == "sigterm":
        # A graceful stop leaves everything in the snapshot: the next start replays nothing.
        assert os.path.getsize(tmp_path / "journal.jsonl") == 0
        assert not os.path.exists(tmp_path / "journal.prev.jsonl")
    server = launch("--data-dir", str(tmp_path))
    try:
        verify(server, expected)
        # Killed again: this start loads what the previous one neither compacted nor changed.
        server.process.send_signal(signal.SIGKILL)
        server.process.wait()
        server = launch("--data-dir", str(tmp_path))
        verify(server, expected)
    finally:
        server.stop()


def test_writes_across_a_runtime_snapshot_survive_sigkill(launch, tmp_path):
    server = launch("--data-dir", str(tmp_path), "--compact-after-mb", "1")
    admin = HttpClient(server.port)
    admin.request("POST", "/_api/database", {"name": "persist"})
    db = open_db(server)
    db.request("POST", "/_api/collection", {"name": "blobs"})
    payload = "x" * 20_000
    for i in range(150):  # about 3 MB of journal: several snapshots on the way
        assert db.request("POST", "/_api/document/blobs", {"_key": f"b{i}", "data": payload, "i": i}).status == 202
        if i % 10 == 0:
            db.request("DELETE", f"/_api/document/blobs/b{i}")
    server.process.send_signal(signal.SIGKILL)
    server.process.wait()
    assert os.path.getsize(tmp_path / "journal.jsonl") < 3_000_000
    server = launch("--data-dir", str(tmp_path))
    try:
        db = open_db(server)
        keys = set(db.query("FOR b IN blobs RETURN b._key"))
        assert keys == {f"b{i}" for i in range(150) if i % 10}
    finally:
        server.stop()


def wait_for(condition, what: str, deadline: float = 60.0) -> None:
    give_up = time.monotonic() + deadline
    while not condition():
        assert time.monotonic() < give_up, f"still waiting after {deadline} s for {what}"
        time.sleep(0.02)


def compaction_idle(data) -> bool:
    """No compaction runs or is due: none has a journal set aside, and the journal is below 1 MiB."""
    return not (data / "journal.prev.jsonl").exists() and os.path.getsize(data / "journal.jsonl") < 1 << 20


def test_a_statement_committing_beside_readers_and_a_snapshot_survives_sigkill(launch, tmp_path):
    """A statement journals its writes while readers hold the database and applies them after; the
    snapshot its journal record asks for must hold them before that record's journal is deleted."""
    server = launch("--data-dir", str(tmp_path), "--compact-after-mb", "1")
    HttpClient(server.port).request("POST", "/_api/database", {"name": "persist"})
    db = open_db(server)
    db.request("POST", "/_api/collection", {"name": "c"})
    db.query("FOR i IN 1..60000 INSERT {_key: CONCAT('d', i), v: i} INTO c")
    big = "x" * 1_100_000  # past --compact-after-mb on its own
    for round_ in range(2):
        wait_for(lambda: compaction_idle(tmp_path), "the last compaction to end")
        snapshot_before = os.stat(tmp_path / "snapshot.jsonl").st_ino
        stop_reading, inserting = threading.Event(), threading.Event()
        reads = [0] * 4

        def read(slot: int) -> None:
            # Readers overlapping without end would keep the insert from ever applying its writes:
            # a bounded number of reads after it was sent.
            reader = open_db(server)
            left = 200
            while not stop_reading.is_set() and left > 0:
                assert reader.query("FOR x IN c FILTER x.v == -5 RETURN x") == []
                reads[slot] += 1
                left -= inserting.is_set()
            reader.close()

        readers = [threading.Thread(target=read, args=(i,)) for i in range(4)]
        for t in readers:
            t.start()
        try:
            wait_for(lambda: all(reads), "every reader to have read")
            inserting.set()
            r = db.request("POST", "/_api/cursor", {"query": "INSERT {_key: @k, s: @s} INTO c",
                                                   "bindVars": {"k": f"big{round_}", "s": big}})
            assert r.status == 201, r.body
            wait_for(lambda: os.stat(tmp_path / "snapshot.jsonl").st_ino != snapshot_before
                     and not (tmp_path / "journal.prev.jsonl").exists(), "the snapshot the insert asked for")
        finally:
            stop_reading.set()
            for t in readers:
                t.join()
        db.close()
        server.process.send_signal(signal.SIGKILL)
        server.process.wait()
        server = launch("--data-dir", str(tmp_path), "--compact-after-mb", "1")
        db = open_db(server)
        assert db.query("FOR k IN @keys RETURN DOCUMENT(c, k).s == @s",
                        {"keys": [f"big{i}" for i in range(round_ + 1)], "s": big}) == [True] * (round_ + 1)
    assert db.query("RETURN COUNT(c)") == [60002]
    server.stop()


def test_torn_journal_tail_is_dropped_and_second_server_refused(launch, tmp_path):
    server = launch("--data-dir", str(tmp_path))
    try:
        HttpClient(server.port).request("POST", "/_api/database", {"name": "persist"})
        db = open_db(server)
        db.request("POST", "/_api/collection", {"name": "c"})
        db.request("POST", "/_api/document/c", {"_key": "kept"})
        # The directory is locked while in use.
        with pytest.raises(RuntimeError):
            launch("--data-dir", str(tmp_path))
    finally:
        server.process.send_signal(signal.SIGKILL)
        server.process.wait()
    with open(tmp_path / "journal.jsonl", "ab") as f:
        f.write(b'0badc0de [{"op":"put","db":"persist"')  # a crash mid-append
    server = launch("--data-dir", str(tmp_path))
    try:
        db = open_db(server)
        assert db.request("GET", "/_api/document/c/kept").status == 200
        assert db.request("POST", "/_api/document/c", {"_key": "after"}).status == 202
    finally:
        server.stop()
    server = launch("--data-dir", str(tmp_path))
    try:
        assert set(open_db(server).query("FOR d IN c RETURN d._key")) == {"kept", "after"}
    finally:
        server.stop()


def nested_doc(key: str, depth: int) -> bytes:
    """A document nesting `depth` levels in all (too deep for Python's json: built and compared as text)."""
    return ('{"_key":"%s","x":%s}' % (key, "[" * (depth - 1) + "]" * (depth - 1))).encode()


@pytest.mark.parametrize("how", ["sigterm", "sigkill"])
def test_documents_at_the_nesting_limit_load_again(launch, tmp_path, how):
    """What was acknowledged loads again, from the journal or the snapshot, whatever the new run's limit.
    About 3 MB of documents between them (keys d1001..d3999 sort between d10000 and d999) make the
    snapshot load read them in separate pieces, on separate threads."""
    server = launch("--data-dir", str(tmp_path))
    HttpClient(server.port).request("POST", "/_api/database", {"name": "persist"})
    db = open_db(server)
    db.request("POST", "/_api/collection", {"name": "deep"})
    filler = [{"_key": f"d{i}", "pad": "x" * 1000} for i in range(1001, 4000)]
    assert db.request("POST", "/_api/document/deep", filler).status == 202
    for key, depth in (("d999", 999), ("d1000", 1000), ("d10000", 10_000)):
        assert db.request("POST", "/_api/document/deep", raw=nested_doc(key, depth)).status == 202
    r = db.request("POST", "/_api/document/deep", raw=nested_doc("over", 10_001))
    assert (r.status, r.body["errorNum"]) == (400, 600)
    stop(server, how)
    for args in (("--max-nesting", "50"), ()):
        server = launch("--data-dir", str(tmp_path), *args)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        for key, depth in (("d999", 999), ("d1000", 1000), ("d10000", 10_000)):
            conn.request("GET", f"/_db/persist/_api/document/deep/{key}")
            reply = conn.getresponse()
            assert reply.status == 200
            assert ('"x":' + "[" * (depth - 1) + "]" * (depth - 1) + "}").encode() in reply.read()
        conn.close()
        assert open_db(server).query("RETURN COUNT(deep)") == [2999 + 3]
        server.stop()
        assert server.process.returncode == 0


def test_a_file_size_limit_fails_writes_but_never_the_server(launch, tmp_path):
    """Under `ulimit -f` smaller than the data: start-up and reads work, a write that cannot be stored is
    an error reply with nothing applied, and the directory loads in full afterwards."""
    server = launch("--data-dir", str(tmp_path))
    HttpClient(server.port).request("POST", "/_api/database", {"name": "persist"})
    db = open_db(server)
    db.request("POST", "/_api/collection", {"name": "blobs"})
    payload = "x" * 10_000
    for i in range(100):  # about 1 MB of journal
        assert db.request("POST", "/_api/document/blobs", {"_key": f"b{i}", "data": payload}).status == 202
    server.process.send_signal(signal.SIGKILL)  # nothing compacted: all of it in the journal
    server.process.wait()
    limited = ["prlimit", "--fsize=500000:500000", graphdb_executable(), "--data-dir", str(tmp_path)]
    server = start_local_server(limited)
    try:
        db = open_db(server)
        assert db.request("GET", "/_api/document/blobs/b99").body["data"] == payload
        r = db.request("POST", "/_api/document/blobs", {"_key": "refused", "data": payload})
        assert r.status == 500 and r.body["error"] is True
        r = db.request("POST", "/_api/cursor", {"query": "FOR i IN 1..3 INSERT {_key: CONCAT('q', i)} INTO blobs"})
        assert r.status == 500
        assert db.request("GET", "/_api/document/blobs/refused").status == 404
        assert db.request("GET", "/_api/document/blobs/q1").status == 404
        assert db.query("FOR b IN blobs COLLECT WITH COUNT INTO n RETURN n") == [100]
        server.stop()  # its final snapshot fails too: the journal keeps everything
        assert server.process.returncode == 0
    finally:
        if server.process.poll() is None:
            server.process.kill()
            server.process.wait()
    server = launch("--data-dir", str(tmp_path))
    db = open_db(server)
    assert db.query("FOR b IN blobs SORT b._key RETURN b._key") == sorted(f"b{i}" for i in range(100))
    assert db.request("POST", "/_api/document/blobs", {"_key": "after"}).status == 202
    server.stop()
