"""The embedded servers as `kestrune` manages them: what `down` says, a
previous server still saving, a state folder or list of servers that cannot
be used, processes that only look like a recorded server, and the keys the
servers require."""

from __future__ import annotations

import base64
import json
import os
import signal
import socket
import stat
import urllib.error
import urllib.request
import subprocess
import sys
import time
from pathlib import Path

import pytest

from servers import free_port
from test_cli import KESTRUNE, kestrune, ok


def started(pid: int) -> int:
    """The start time of a process, as /proc/PID/stat gives it."""
    text = Path(f"/proc/{pid}/stat").read_bytes()
    return int(text[text.rfind(b")") + 2:].split()[19])


def gone(pid: int) -> bool:
    return not Path(f"/proc/{pid}").exists() or b"zombie" in Path(f"/proc/{pid}/status").read_bytes().lower()


def stop_pid(pid: int) -> None:
    """Stops a server this test started but no list names any more."""
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 120
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.05)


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
        state["graphdb"] = {"pid": stopping.pid, "port": free_port(), "program": "kestrune-graphdb",
                            "started": started(stopping.pid)}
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


@pytest.mark.parametrize("recorded", ["other start time", "no start time"])
def test_a_process_that_only_looks_like_a_recorded_server_is_left_alone(home_env, recorded):
    # The pid of a stopped server, given to another process whose command
    # line names the same program: neither reused nor signalled.
    ok(home_env, "status")
    home = Path(home_env["KESTRUNE_HOME"])
    state = json.loads((home / "servers.json").read_text())
    real = state["redis"]["pid"]
    decoy = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)", "redis-server"])
    try:
        entry = dict(state["redis"], pid=decoy.pid)
        if recorded == "no start time":  # a list written before start times were recorded
            del entry["started"]
        state["redis"] = entry
        (home / "servers.json").write_text(json.dumps(state))
        done = kestrune(home_env, "down")
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == "stopped graphdb, vectordb"
        assert decoy.poll() is None
    finally:
        decoy.kill()
        decoy.wait(60)
        stop_pid(real)


def test_a_damaged_list_of_servers_is_said_and_down_stops_what_it_names(home_env):
    ok(home_env, "status")
    home = Path(home_env["KESTRUNE_HOME"])
    state = json.loads((home / "servers.json").read_text())
    real = state["redis"]["pid"]
    try:
        damaged = dict(state, redis=dict(state["redis"], pid=[real]))
        (home / "servers.json").write_text(json.dumps(damaged))
        done = kestrune(home_env, "status")
        assert done.returncode == 2
        assert done.stderr == (f"kestrune: error: the list of running servers {home / 'servers.json'} is damaged "
                               f"(entries of the wrong form): 'kestrune down' stops the servers it still names "
                               f"and removes it\n")
        done = kestrune(home_env, "down")
        assert done.returncode == 0, done.stderr
        assert "is damaged (entries of the wrong form): stopping the servers it still names" in done.stderr
        assert done.stdout.splitlines()[-1] == "stopped graphdb, vectordb"
        assert gone(state["graphdb"]["pid"]) and gone(state["vectordb"]["pid"])
        assert not (home / "servers.json").exists()
    finally:
        stop_pid(real)


def test_a_list_of_servers_that_cannot_be_written_starts_none(tmp_path):
    environ = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    home = tmp_path / "home"
    (home / "servers.json").mkdir(parents=True)
    environ["KESTRUNE_HOME"] = str(home)
    done = kestrune(environ, "status")
    assert done.returncode == 2
    assert done.stderr.startswith(f"kestrune: error: the list of running servers {home / 'servers.json'} cannot "
                                  f"be read (Is a directory)"), done.stderr
    assert not (home / "logs").exists()  # no server was started
    assert ok(environ, "down").startswith("no server of ")


def test_the_servers_require_the_keys_kept_in_the_state_folder(home_env):
    status = ok(home_env, "status")
    home = Path(home_env["KESTRUNE_HOME"])
    assert stat.S_IMODE((home / "servers.json").stat().st_mode) == 0o600
    state = json.loads((home / "servers.json").read_text())
    keys = {name: entry["key"] for name, entry in state.items()}
    assert len(set(keys.values())) == 3 and all(len(k) >= 32 for k in keys.values())
    assert not any(k in status for k in keys.values()), status
    for name, entry in state.items():  # the key is on no command line
        assert keys[name].encode() not in Path(f"/proc/{entry['pid']}/cmdline").read_bytes()

    def http(port, path, headers):
        request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return reply.status
        except urllib.error.HTTPError as e:
            return e.code

    graph = state["graphdb"]["port"]
    basic = "Basic " + base64.b64encode(f"root:{keys['graphdb']}".encode()).decode()
    assert http(graph, "/_api/version", {}) == 401
    assert http(graph, "/_api/version", {"Authorization": basic}) == 200
    vector = state["vectordb"]["port"]
    assert http(vector, "/collections", {}) in (401, 403)
    assert http(vector, "/collections", {"api-key": keys["vectordb"]}) == 200

    def redis(*commands: bytes) -> bytes:
        with socket.create_connection(("127.0.0.1", state["redis"]["port"]), timeout=60) as s:
            s.sendall(b"".join(commands))
            reply = b""
            while reply.count(b"\r\n") < len(commands):
                reply += s.recv(4096)
            return reply

    assert redis(b"PING\r\n").startswith(b"-NOAUTH")
    assert redis(f"AUTH {keys['redis']}\r\n".encode(), b"PING\r\n") == b"+OK\r\n+PONG\r\n"
