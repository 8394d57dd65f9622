"""The embedded servers as `kestrune` manages them: what `down` says, a
previous server still saving, and a state folder that cannot be used."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from servers import free_port
from test_cli import KESTRUNE, kestrune, ok


@pytest.fixture
def home_env(tmp_path):
    environ = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    environ["KESTRUNE_HOME"] = str(tmp_path / "home")
    yield environ
    subprocess.run([KESTRUNE, "down"], env=environ, capture_output=True, timeout=120)


def test_down_says_what_it_stops(home_env):
    ok(home_env, "status")
    state = json.loads((Path(home_env["KESTRUNE_HOME"]) / "servers.json").read_text())
    done = kestrune(home_env, "down")
    assert done.returncode == 0, done.stderr
    first, last = done.stdout.splitlines()
    assert first == "stopping " + ", ".join(f"{n} (pid {e['pid']})" for n, e in state.items()) + " ..."
    assert last == "stopped " + ", ".join(state)
    assert all(not Path(f"/proc/{e['pid']}").exists() or b"zombie" in Path(f"/proc/{e['pid']}/status").read_bytes().lower()
               for e in state.values())
    assert ok(home_env, "down").startswith("no server of ")


def test_a_previous_server_still_stopping_is_waited_for(home_env, tmp_path):
    ok(home_env, "status")
    home = Path(home_env["KESTRUNE_HOME"])
    state = json.loads((home / "servers.json").read_text())
    # A process that runs the program but no longer answers, as a server saving
    # its data after SIGTERM: it ends when the test says so.
    release = tmp_path / "release"
    code = f"import os, time\nwhile not os.path.exists({str(release)!r}): time.sleep(0.05)"
    stopping = subprocess.Popen([sys.executable, "-c", code, "kestrune-graphdb"])
    try:
        real = state["graphdb"]["pid"]
        os.kill(real, signal.SIGTERM)
        deadline = time.monotonic() + 120
        while Path(f"/proc/{real}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        state["graphdb"] = {"pid": stopping.pid, "port": free_port(), "program": "kestrune-graphdb"}
        (home / "servers.json").write_text(json.dumps(state))
        status = subprocess.Popen([KESTRUNE, "status"], env=home_env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        line = status.stderr.readline()
        assert line == f"kestrune: waiting for the previous graphdb (pid {stopping.pid}) to finish saving ...\n"
        release.touch()
        out, err = status.communicate(timeout=300)
        assert status.returncode == 0, err
        assert "(embedded)" in out
    finally:
        release.touch()
        stopping.wait(60)


def test_an_unusable_state_folder_names_the_setting(tmp_path):
    environ = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    (tmp_path / "file").write_text("")
    environ["KESTRUNE_HOME"] = str(tmp_path / "file")
    done = kestrune(environ, "status")
    assert done.returncode == 2
    assert done.stderr == f"kestrune: error: KESTRUNE_HOME={tmp_path / 'file'} cannot be used: File exists\n"


def test_servers_started_beside_one_that_fails_are_listed(home_env):
    # The servers start side by side; graph data that cannot be loaded fails
    # its server, and the others, started in the same run, are still listed so
    # that `down` stops them.
    home = Path(home_env["KESTRUNE_HOME"])
    (home / "graphdb").mkdir(parents=True)
    (home / "graphdb" / "snapshot.jsonl").write_text("damaged{\n")
    done = kestrune(home_env, "status")
    assert done.returncode == 2
    assert done.stderr.startswith("kestrune: error: kestrune-graphdb exited at start"), done.stderr
    state = json.loads((home / "servers.json").read_text())
    assert sorted(state) == ["redis", "vectordb"]
    stopped = kestrune(home_env, "down")
    assert stopped.stdout.splitlines()[-1] == "stopped vectordb, redis"
    assert not any(Path(f"/proc/{e['pid']}").exists() and
                   b"zombie" not in Path(f"/proc/{e['pid']}/status").read_bytes().lower() for e in state.values())


def test_servers_a_search_starts_do_not_inherit_its_blas_setting(home_env):
    # A search runs its BLAS on one thread (a setting it makes for itself);
    # the servers it starts on the way keep the environment they were given.
    home_env.pop("OPENBLAS_NUM_THREADS", None)
    done = kestrune(home_env, "search", "parse a configuration file")
    assert "the index is empty" in done.stderr, done.stderr
    state = json.loads((Path(home_env["KESTRUNE_HOME"]) / "servers.json").read_text())
    assert sorted(state) == ["graphdb", "redis", "vectordb"]
    for entry in state.values():
        environ = Path(f"/proc/{entry['pid']}/environ").read_bytes().split(b"\0")
        assert not [v for v in environ if v.startswith(b"OPENBLAS_NUM_THREADS=")], entry
