"""Several processes contend for one repository's IndexLock."""

from __future__ import annotations

import os
import subprocess
import sys

CONTENDERS = 5
ROUNDS = 40


def test_no_two_processes_hold_the_lock_and_tokens_grow(redis_url, tmp_path):
    log = tmp_path / "holders.log"
    go = tmp_path / "go"
    env = dict(
        os.environ,
        KESTRUNE_REDIS_URL=redis_url,
        KESTRUNE_LOCK_TTL="30",
        KESTRUNE_LOCK_WAIT_POLL_INTERVAL="0.002",
        KESTRUNE_LOCK_HEARTBEAT_INTERVAL="0.05",
        KESTRUNE_LOCK_ENFORCEMENT="strict",
    )
    script = os.path.join(os.path.dirname(__file__), "lock_contender.py")
    procs = [
        subprocess.Popen([sys.executable, script, str(log), str(ROUNDS), str(go)], env=env)
        for _ in range(CONTENDERS)
    ]
    go.touch()
    for p in procs:
        assert p.wait(timeout=120) == 0

    lines = [line.split() for line in log.read_text().splitlines()]
    assert len(lines) == 2 * CONTENDERS * ROUNDS
    holder = None
    last_token = 0
    for kind, token, pid in lines:
        token = int(token)
        if kind == "enter":
            assert holder is None, f"{pid} entered while {holder} held the lock"
            assert token > last_token, "tokens must strictly increase"
            holder, last_token = (pid, token), token
        else:
            assert holder == (pid, token), f"exit of {pid}/{token} while {holder} held it"
            holder = None
    assert holder is None
    assert len({pid for _, _, pid in lines}) == CONTENDERS
