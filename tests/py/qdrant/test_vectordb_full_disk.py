"""The local vector server on a disk that fills up: writes are refused while
it is full and accepted again once there is room, without a restart."""

from __future__ import annotations

import os
import subprocess
import sys
import time

import pytest

from fixtures_vectordb import http_json
from servers import start_local_server
from waiting import DEADLINE


@pytest.fixture
def small_disk(tmp_path):
    """An 8 MiB file system of its own (tmpfs; needs the right to mount)."""
    where = tmp_path / "disk"
    where.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(where)],
                                 capture_output=True, text=True)
    except OSError as e:
        pytest.skip(f"cannot mount a small tmpfs here: {e}")
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {mounted.stderr.strip()}")
    yield where
    subprocess.run(["umount", "-l", str(where)], check=True)


def files_open(pid: int, under) -> list[str]:
    """The files under `under` the process holds open (" (deleted)" after
    the name of one deleted meanwhile, whose space stays taken)."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith(str(under) + "/"):
            out.append(target)
    return sorted(out)


def test_writes_are_accepted_again_once_a_full_disk_has_room(small_disk):
    # Files the operator deletes later, to give room.
    fillers = [small_disk / "filler_1", small_disk / "filler_2"]
    fillers[0].write_bytes(b"\0" * (1 << 20))
    fillers[1].write_bytes(b"\0" * (9 << 19))
    exe = os.path.join(os.path.dirname(sys.executable), "kestrune-vectordb")
    server = start_local_server([exe, "--data-dir", str(small_disk / "data"), "--compact-after-mb", "1"])
    try:
        url = server.url + "/collections/c"
        assert http_json("PUT", url, {"vectors": {"size": 2, "distance": "Dot"}})[0] == 200
        ids = iter(range(1_000_000))

        def upsert(payload_bytes: int) -> int:
            body = {"points": [{"id": next(ids), "vector": [1.0, 2.0], "payload": {"t": "x" * payload_bytes}}]}
            return http_json("PUT", url + "/points?wait=true", body)[0]

        def fill() -> None:
            """Writes until the disk is full. Past the compaction threshold,
            writes also try to fold the journal into a snapshot, which
            fails for want of room: the journal then stays (journal.prev),
            and later tries fail to append the newer journal to it."""
            refused = 0
            for _ in range(2000):
                refused += upsert(64 << 10) != 200
                if refused == 30:
                    return
            pytest.fail("the disk never filled")

        fill()
        fillers[0].unlink()  # room for the journal to pass the threshold, not to be appended
        fill()
        fillers[1].unlink()
        statuses = [upsert(1000) for _ in range(300)]
        # A compaction started by the first of them may take the room for a
        # moment (the snapshot does not fit); none may keep it.
        assert statuses[100:] == [200] * 200
        # Once compactions are over, the server holds only the lock and the
        # journal open: no file deleted meanwhile keeps its space taken.
        at_rest = sorted(str(small_disk / "data" / name) for name in ("LOCK", "journal.jsonl"))
        give_up = time.monotonic() + DEADLINE
        while (held := files_open(server.process.pid, small_disk)) != at_rest and time.monotonic() < give_up:
            time.sleep(0.05)
        assert held == at_rest
    finally:
        server.stop()
