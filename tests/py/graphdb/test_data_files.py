"""Damaged data files: what cannot be loaded as it was acknowledged stops the start with a message naming
the file and the offset, and leaves the files as they are; only a journal's incomplete last line (a crash
mid-append) is dropped. Files written before records were numbered still load."""

from __future__ import annotations

import os
import signal
import subprocess
import zlib

import pytest

from fixtures_graphdb import DatabaseClient, HttpClient, graphdb_executable, start_graphdb


def refused_start(data) -> str:
    """Starts a server on `data` that must refuse to start; returns what it said."""
    proc = subprocess.Popen([graphdb_executable(), "--data-dir", str(data), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("the server started on damaged data")
    assert proc.returncode != 0 and not out.strip(), (out, err)
    return err


def lines(path) -> list[bytes]:
    with open(path, "rb") as f:
        return f.read().splitlines(keepends=True)


def write_lines(path, parts: list[bytes]) -> None:
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def killed_with_journal(data, keys: int = 5) -> list[str]:
    """A database "d" with collection "c": one snapshot (written at a graceful stop) holds the database
    and "s0"; then `keys` documents, one statement each, only in the journal (the server is killed)."""
    server = start_graphdb("--data-dir", str(data))
    HttpClient(server.port).request("POST", "/_api/database", {"name": "d"})
    db = DatabaseClient(server.port, "d")
    db.request("POST", "/_api/collection", {"name": "c"})
    assert db.request("POST", "/_api/document/c", {"_key": "s0"}).status == 202
    server.stop()
    assert server.process.returncode == 0
    server = start_graphdb("--data-dir", str(data))
    db = DatabaseClient(server.port, "d")
    written = [f"k{i}" for i in range(keys)]
    for key in written:
        assert db.request("POST", "/_api/document/c", {"_key": key, "v": "x" * 50}).status == 202
    server.process.send_signal(signal.SIGKILL)
    server.process.wait()
    return ["s0", *written]


def keys_after_start(data) -> set[str]:
    server = start_graphdb("--data-dir", str(data))
    try:
        return set(DatabaseClient(server.port, "d").query("FOR x IN c RETURN x._key"))
    finally:
        server.stop()


def offset_of(parts: list[bytes], line: int) -> int:
    return sum(len(p) for p in parts[:line])


def flip(part: bytes) -> bytes:
    at = len(part) // 2
    return part[:at] + bytes([part[at] ^ 0x10]) + part[at + 1:]


# Journal lines: 0 is its head (it continues after the three statements of the first run), 1.. the
# statements k0 .. k4, records 4 .. 8.
JOURNAL_DAMAGE = [
    ("the last complete record flipped", lambda ls: ls[:-1] + [flip(ls[-1])], -1,
     "its checksum does not match"),
    ("a middle record flipped", lambda ls: ls[:2] + [flip(ls[2])] + ls[3:], 2, "its checksum does not match"),
    ("a middle record deleted", lambda ls: ls[:2] + ls[3:], 2, "record 6 where record 5 belongs"),
    ("the first record deleted", lambda ls: ls[:1] + ls[2:], 1, "record 5 where record 4 belongs"),
    ("the head deleted", lambda ls: ls[1:], 0, "the journal's head is missing"),
]


@pytest.mark.parametrize("name,damage,line,what", JOURNAL_DAMAGE, ids=[c[0] for c in JOURNAL_DAMAGE])
def test_a_damaged_journal_stops_the_start_and_is_kept(tmp_path, name, damage, line, what):
    killed_with_journal(tmp_path)
    journal = tmp_path / "journal.jsonl"
    parts = lines(journal)
    assert len(parts) == 6
    damaged = damage(parts)
    write_lines(journal, damaged)
    at = offset_of(parts, line if line >= 0 else len(parts) + line)
    message = refused_start(tmp_path)
    assert f"{journal} is damaged at offset {at}: {what}" in message, message
    assert lines(journal) == damaged  # never cut


def test_only_an_incomplete_last_line_is_a_torn_tail(tmp_path):
    keys = killed_with_journal(tmp_path)
    journal = tmp_path / "journal.jsonl"
    parts = lines(journal)
    write_lines(journal, parts[:-1] + [parts[-1][:-20]])
    server = start_graphdb("--data-dir", str(tmp_path))
    assert set(DatabaseClient(server.port, "d").query("FOR x IN c RETURN x._key")) == set(keys[:-1])
    server.process.send_signal(signal.SIGKILL)
    server.process.wait()
    assert lines(journal) == parts[:-1]  # the incomplete line cut off, nothing else


@pytest.mark.parametrize("how", ["missing", "empty"])
def test_a_journal_without_its_snapshot_stops_the_start(tmp_path, how):
    killed_with_journal(tmp_path)
    snapshot = tmp_path / "snapshot.jsonl"
    if how == "missing":
        snapshot.unlink()
    else:
        snapshot.write_bytes(b"")
    message = refused_start(tmp_path)
    assert f"{tmp_path / 'journal.jsonl'} continues after record" in message, message
    assert "are missing" in message


def test_a_damaged_snapshot_stops_the_start_and_is_kept(tmp_path):
    killed_with_journal(tmp_path)
    snapshot = tmp_path / "snapshot.jsonl"
    parts = lines(snapshot)
    for damaged, line, what in [
        (parts[:-1] + [flip(parts[-1])], len(parts) - 1, "its checksum does not match"),
        (parts[:1] + parts[2:], 1, "record 2 where record 1 belongs"),
        (parts[:-1], len(parts) - 1, f"it ends after record {len(parts) - 2} of the {len(parts) - 1}"),
    ]:
        write_lines(snapshot, damaged)
        message = refused_start(tmp_path)
        assert f"{snapshot} is damaged at offset {offset_of(parts, line)}: {what}" in message, message
        assert lines(snapshot) == damaged


def framed(record: str) -> bytes:
    data = record.encode()
    return b"%08x " % zlib.crc32(data) + data + b"\n"


def test_data_written_before_records_were_numbered_loads(tmp_path):
    """Snapshot lines are bare mutations, journal lines bare arrays of them; records appended to such a
    journal are numbered, and it all loads again."""
    mutation = '{"op":"%s","db":"d","col":"%s","data":%s}'
    write_lines(tmp_path / "snapshot.jsonl", [
        framed(mutation % ("createDatabase", "", "null")),
        framed(mutation % ("createCollection", "c", '{"id":"200","type":2,"isSystem":false}')),
        framed(mutation % ("put", "c", '{"_key":"s0","_id":"c/s0","_rev":"_a"}')),
    ])
    write_lines(tmp_path / "journal.jsonl", [
        framed("[" + mutation % ("put", "c", '{"_key":"j0","_id":"c/j0","_rev":"_b"}') + "]"),
    ])
    server = start_graphdb("--data-dir", str(tmp_path))
    assert DatabaseClient(server.port, "d").request("POST", "/_api/document/c", {"_key": "new"}).status == 202
    server.process.send_signal(signal.SIGKILL)
    server.process.wait()
    assert keys_after_start(tmp_path) == {"s0", "j0", "new"}
    assert keys_after_start(tmp_path) == {"s0", "j0", "new"}  # from the snapshot of the graceful stop
    assert os.path.getsize(tmp_path / "journal.jsonl") == 0
