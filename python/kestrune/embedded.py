"""The embedded default: local servers in one state folder, for the `kestrune` command.

Each store the environment does not name (``KESTRUNE_ARANGO_URL``,
``KESTRUNE_QDRANT_URL``, ``KESTRUNE_REDIS_URL``) is served by a local server on
127.0.0.1 (``kestrune-graphdb``, ``kestrune-vectordb``, ``redis-server``)
with its data under the state folder (``KESTRUNE_HOME``, default
``$XDG_DATA_HOME/kestrune`` or ``~/.local/share/kestrune``), and embeds with the
local provider unless ``KESTRUNE_EMBEDDING_PROVIDER`` says otherwise (only when
no store at all is named: a real deployment keeps its configured provider).

Invariants:
- ``servers.json`` in the state folder lists the servers this folder started
  (name -> pid, port, program); a later invocation reuses every entry whose
  process is alive and whose port answers, and starts the others again.
- Starting is serialized by an exclusive lock on ``servers.lock``, so two
  invocations never start two sets of servers on one folder.
- The servers keep running between invocations; ``kestrune down`` (`stop`)
  stops exactly the processes listed, after checking each pid still runs
  the recorded program, and removes the list.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import sys
import time

# socket, and what only starting or stopping a server needs (shutil, signal,
# subprocess), are imported where they are used: `kestrune search` starts
# loading its model before. Folders are plain strings: pathlib (with the URL
# and address modules it loads) costs every command milliseconds.

# Local server name -> the variable that names a real store instead.
STORE_VARIABLES = {"graphdb": "KESTRUNE_ARANGO_URL", "vectordb": "KESTRUNE_QDRANT_URL",
                   "redis": "KESTRUNE_REDIS_URL"}
_STATE = "servers.json"
_START_TIMEOUT = 60.0


class EmbeddedError(RuntimeError):
    """A local server could not be started."""


def home() -> str:
    explicit = os.environ.get("KESTRUNE_HOME")
    if explicit:
        return os.path.expanduser(explicit)
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "kestrune")


@contextlib.contextmanager
def _writing(folder: str):
    """Turns a failure to write the state folder into an error naming the setting."""
    try:
        yield
    except OSError as e:
        if os.environ.get("KESTRUNE_HOME"):
            setting = f"KESTRUNE_HOME={os.environ['KESTRUNE_HOME']}"
        else:
            setting = f"the state folder {folder} (set KESTRUNE_HOME to choose another)"
        raise EmbeddedError(f"{setting} cannot be used: {e.strerror or e}") from None


def wanted(environ=os.environ) -> list[str]:
    """The local servers needed: those whose store the environment does not name."""
    return [name for name, variable in STORE_VARIABLES.items() if not environ.get(variable)]


# -- the list of running servers ---------------------------------------------------


def _read_state(folder: str) -> dict:
    try:
        with open(os.path.join(folder, _STATE)) as f:
            return json.loads(f.read())
    except (OSError, ValueError):
        return {}


def _write_state(folder: str, state: dict) -> None:
    tmp = os.path.join(folder, _STATE + ".tmp")
    with open(tmp, "w") as f:
        f.write(json.dumps(state, indent=1))
    os.replace(tmp, os.path.join(folder, _STATE))


def _runs(pid: int, program: str) -> bool:
    """True when `pid` is alive and its command line names `program`."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
    except OSError:
        return False
    return program.encode() in cmdline


def _answers(port: int) -> bool:
    # A plain connect to the address: no name lookup (nor the codecs that
    # socket.create_connection loads for one) for a literal address.
    import socket

    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _alive(entry: dict) -> bool:
    return _runs(int(entry["pid"]), entry["program"]) and _answers(int(entry["port"]))


# -- starting ----------------------------------------------------------------------------


def _executable(name: str) -> str:
    beside = os.path.join(os.path.dirname(sys.executable), name)
    if os.path.exists(beside):
        return beside
    import shutil

    found = shutil.which(name)
    if not found:
        raise EmbeddedError(f"{name} is not installed")
    return found


def _free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _spawn(argv: list[str], folder: str, name: str) -> subprocess.Popen:
    import subprocess

    from kestrune import model_load

    env = {k: v for k, v in os.environ.items() if k not in model_load.PROCESS_ONLY_ENV}
    logs = os.path.join(folder, "logs")
    with _writing(folder):
        os.makedirs(logs, exist_ok=True)
        out, err = open(os.path.join(logs, f"{name}.out"), "wb"), open(os.path.join(logs, f"{name}.log"), "ab")
    with out, err:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                start_new_session=True, close_fds=True)


def _wait_until(check, proc: subprocess.Popen, name: str):
    deadline = time.monotonic() + _START_TIMEOUT
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        if proc.poll() is not None:
            raise EmbeddedError(f"{name} exited at start (code {proc.returncode}); see its log in {os.path.join(home(), 'logs')}")
        time.sleep(0.05)
    proc.terminate()
    raise EmbeddedError(f"{name} did not start within {_START_TIMEOUT:.0f}s")


def _printed_port(folder: str, name: str):
    """The port our servers print as the first line on stdout, once it is there."""
    def check():
        try:
            with open(os.path.join(folder, "logs", f"{name}.out")) as f:
                first = f.read().split("\n", 1)
        except OSError:
            return None
        if len(first) < 2 or not first[0].strip().isdigit():
            return None
        port = int(first[0])
        return port if _answers(port) else None
    return check


# A server's start is in two steps: spawning returns a function that waits
# until it answers, so that several servers load their data at the same time.


def _start_own(folder: str, name: str, program: str):
    data = os.path.join(folder, name)
    with _writing(folder):
        os.makedirs(data, exist_ok=True)
    proc = _spawn([_executable(program), "--host", "127.0.0.1", "--port", "0", "--data-dir", data],
                  folder, name)

    def ready() -> dict:
        port = _wait_until(_printed_port(folder, name), proc, program)
        return {"pid": proc.pid, "port": port, "program": program}
    return ready


def _start_redis(folder: str):
    data = os.path.join(folder, "redis")
    with _writing(folder):
        os.makedirs(data, exist_ok=True)
    port = _free_port()
    program = "redis-server"
    proc = _spawn([_executable(program), "--bind", "127.0.0.1", "--port", str(port), "--dir", data,
                   "--appendonly", "yes", "--save", "", "--protected-mode", "yes"], folder, "redis")

    def ready() -> dict:
        _wait_until(lambda: _answers(port), proc, program)
        return {"pid": proc.pid, "port": port, "program": program}
    return ready


_STARTERS = {
    "graphdb": lambda folder: _start_own(folder, "graphdb", "kestrune-graphdb"),
    "vectordb": lambda folder: _start_own(folder, "vectordb", "kestrune-vectordb"),
    "redis": _start_redis,
}


@contextlib.contextmanager
def _locked(folder: str):
    with _writing(folder):
        os.makedirs(folder, exist_ok=True)
        handle = open(os.path.join(folder, "servers.lock"), "w")
    with handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def _wait_for_exit(name: str, entry: dict) -> None:
    """Waits for a recorded server that runs but no longer answers: it is
    stopping (saving its data), and a new one could not open the data yet."""
    pid, program = int(entry["pid"]), entry["program"]
    if not _runs(pid, program):
        return
    print(f"kestrune: waiting for the previous {name} (pid {pid}) to finish saving ...",
          file=sys.stderr, flush=True)
    deadline = time.monotonic() + _START_TIMEOUT
    while _runs(pid, program):
        if time.monotonic() > deadline:
            raise EmbeddedError(f"the previous {name} (pid {pid}) neither answers nor exits; "
                                f"stop it or see its log in {os.path.join(home(), 'logs')}")
        _reap(pid)
        time.sleep(0.05)


def ensure_running(names: list[str], folder: str | None = None, meanwhile=None) -> dict:
    """Starts those of `names` that do not run; returns the list (name -> pid, port, program).
    `meanwhile`, when given, is called once the servers to start are spawned,
    before waiting for them to load their data."""
    folder = folder or home()
    with _locked(folder):
        state = _read_state(folder)
        starting = {}
        try:
            for name in names:
                entry = state.get(name)
                if entry is None or not _alive(entry):
                    if entry is not None:
                        _wait_for_exit(name, entry)
                    starting[name] = _STARTERS[name](folder)
            if meanwhile is not None:
                meanwhile()
        finally:
            # All were spawned before any is waited for: their start-up
            # (loading the data) overlaps. Each one spawned is waited for and
            # recorded, also when another failed, so that none runs unlisted.
            failure = _record(folder, state, starting)
        if failure is not None:
            raise failure
        return state


def _record(folder: str, state: dict, starting: dict) -> EmbeddedError | None:
    """Waits for the servers being started and lists those that answer; the first failure."""
    failure = None
    for name, ready in starting.items():
        try:
            state[name] = ready()
        except EmbeddedError as e:
            failure = failure or e
            continue
        with _writing(folder):
            _write_state(folder, state)
    return failure


def provider(settings, names: list[str]) -> str:
    """The embedding provider once the local servers `names` are applied: the
    local model when every store is local and the environment names no provider."""
    if len(names) == len(STORE_VARIABLES) and not os.environ.get("KESTRUNE_EMBEDDING_PROVIDER"):
        return "local"
    return settings.embedding_provider


def apply(settings, state: dict, names: list[str]) -> None:
    """Points the settings at the local servers `names` of `state`."""
    if "graphdb" in names:
        settings.arango_url = f"http://127.0.0.1:{state['graphdb']['port']}"
    if "vectordb" in names:
        settings.qdrant_url = f"http://127.0.0.1:{state['vectordb']['port']}"
    if "redis" in names:
        settings.redis_url = f"redis://127.0.0.1:{state['redis']['port']}/0"
    settings.embedding_provider = provider(settings, names)


def running(folder: str | None = None) -> dict:
    """The recorded servers that still run (nothing is started)."""
    state = _read_state(folder or home())
    return {name: entry for name, entry in state.items() if _alive(entry)}


def stop(folder: str | None = None, timeout: float = 20.0, announce=None) -> list[str]:
    """Stops the servers the folder started, all at once; returns their names.

    `announce` is called with the running ones (name -> pid) before waiting.
    """
    import signal

    folder = folder or home()
    if not os.path.exists(os.path.join(folder, _STATE)):
        return []
    with _locked(folder):
        state = _read_state(folder)
        running = {name: entry for name, entry in state.items()
                   if _runs(int(entry["pid"]), entry["program"])}
        if announce and running:
            announce({name: int(entry["pid"]) for name, entry in running.items()})
        for entry in running.values():
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(entry["pid"]), signal.SIGTERM)
        deadline = time.monotonic() + timeout
        waiting = dict(running)
        while waiting and time.monotonic() < deadline:
            for name, entry in list(waiting.items()):
                _reap(int(entry["pid"]))
                if not _runs(int(entry["pid"]), entry["program"]):
                    del waiting[name]
            time.sleep(0.05)
        for entry in waiting.values():  # saving took too long: the journal has it all
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(entry["pid"]), signal.SIGKILL)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(folder, _STATE))
    return list(running)


def _reap(pid: int) -> None:
    """Collects a child of this process that has exited (a zombie still has /proc)."""
    with contextlib.suppress(ChildProcessError, OSError):
        os.waitpid(pid, os.WNOHANG)
