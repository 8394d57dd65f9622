"""The embedded default: local servers in one state folder, for the `kestrune` command.

Each store the environment does not name (``KESTRUNE_ARANGO_URL``,
``KESTRUNE_QDRANT_URL``, ``KESTRUNE_REDIS_URL``) is served by a local server on
127.0.0.1 (``kestrune-graphdb``, ``kestrune-vectordb``, ``redis-server``)
with its data under the state folder (``KESTRUNE_HOME``, default
``$XDG_DATA_HOME/kestrune`` or ``~/.local/share/kestrune``), and embeds with the
local provider unless ``KESTRUNE_EMBEDDING_PROVIDER`` says otherwise (only when
no store at all is named: a real deployment keeps its configured provider).

Invariants:
- ``servers.json`` in the state folder (mode 0600) lists the servers this
  folder started (name -> pid, port, program, the process's start time and
  the server's key); a later invocation reuses every entry whose process is
  alive and whose port answers, and starts the others again. A process is
  the recorded one only when its pid, its start time (/proc/PID/stat) and its
  program all match: a pid the system gave to another process since is never
  taken for the server, nor signalled.
- Each server started here requires a random key (graph: the password of
  user root, vector: the API key, Redis: requirepass), which `apply` puts
  into the settings: a web page in a local browser can reach the loopback
  ports but not the key. Servers the settings name are left as configured.
- A list that cannot be read as one (wrong types, not a file) is damaged:
  commands that need the servers stop and say so before starting any, and
  `down` stops what the list still names and removes it (a directory in its
  place stays). A list that cannot be written starts no server either.
- Starting is serialized by an exclusive lock on ``servers.lock``, so two
  invocations never start two sets of servers on one folder.
- The servers keep running between invocations; ``kestrune down`` (`stop`)
  stops exactly the processes listed that are still the recorded ones, and
  removes the list.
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
# Local server name -> the program it runs.
_PROGRAMS = {"graphdb": "kestrune-graphdb", "vectordb": "kestrune-vectordb", "redis": "redis-server"}
# The graph server's one user; its password is the server's key.
_GRAPH_USER = "root"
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


class DamagedState(EmbeddedError):
    """servers.json cannot be read as a list of servers."""

    def __init__(self, message: str, reason: str) -> None:
        super().__init__(message)
        self.reason = reason


def _state_path(folder: str) -> str:
    return os.path.join(folder, _STATE)


def _valid_entry(name: str, entry) -> bool:
    return (isinstance(entry, dict) and type(entry.get("pid")) is int and entry["pid"] > 0
            and type(entry.get("port")) is int and 0 < entry["port"] < 65536
            and entry.get("program") == _PROGRAMS.get(name)
            and type(entry.get("started", 0)) is int and isinstance(entry.get("key", ""), str))


def _read_state(folder: str, salvage: bool = False) -> dict:
    """The recorded servers; {} when there is no list. A list that cannot be
    read raises DamagedState, unless `salvage`: then its readable entries."""
    path = _state_path(folder)
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    except OSError as e:
        if salvage:
            return {}
        reason = str(e.strerror or e)
        raise DamagedState(f"the list of running servers {path} cannot be read ({reason}): remove it "
                           f"once its servers are stopped", reason) from None
    try:
        state = json.loads(text)
    except ValueError:
        state = None
    if isinstance(state, dict):
        kept = {name: entry for name, entry in state.items() if _valid_entry(name, entry)}
        if salvage or len(kept) == len(state):
            return kept
    elif salvage:
        return {}
    reason = "not a list of servers" if not isinstance(state, dict) else "entries of the wrong form"
    raise DamagedState(f"the list of running servers {path} is damaged ({reason}): 'kestrune down' "
                       f"stops the servers it still names and removes it", reason)


def _write_state(folder: str, state: dict) -> None:
    """Replaces the list at once; readable by its owner only, as it holds the keys."""
    tmp = _state_path(folder) + ".tmp"
    with contextlib.suppress(FileNotFoundError):
        os.unlink(tmp)
    with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(json.dumps(state, indent=1))
    os.replace(tmp, _state_path(folder))


def _started(pid: int) -> int | None:
    """The start time of process `pid` (clock ticks after boot), None when none runs."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name, in parentheses, may hold anything: the fields
    # follow its last ')'. The start time is field 22 of the line.
    fields = stat[stat.rfind(b")") + 2:].split()
    try:
        return int(fields[19])
    except (IndexError, ValueError):
        return None


def _cmdline(pid: int) -> bytes | None:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return None


def _runs(entry: dict) -> bool:
    """True when the recorded server's process still runs: the same pid,
    started at the recorded time, running the recorded program. A list from
    before start times were recorded identifies it by the listening socket
    of its port instead."""
    pid = entry["pid"]
    started = entry.get("started")
    if started is not None and _started(pid) != started:
        return False
    cmdline = _cmdline(pid)
    if cmdline is None or entry["program"].encode() not in cmdline:
        return False
    return started is not None or _listens(pid, entry["port"])


def _listens(pid: int, port: int) -> bool:
    """True when process `pid` holds the socket listening on 127.0.0.1:`port`."""
    wanted = f":{port:04X}".encode()
    inodes = set()
    try:
        with open("/proc/net/tcp", "rb") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if len(fields) > 9 and fields[1].endswith(wanted) and fields[3] == b"0A":  # LISTEN
                    inodes.add(f"socket:[{fields[9].decode()}]")
        return bool(inodes) and any(os.readlink(f"/proc/{pid}/fd/{fd}") in inodes
                                    for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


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
    return _runs(entry) and _answers(entry["port"])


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


def _spawn(argv: list[str], folder: str, name: str, extra_env: dict | None = None) -> subprocess.Popen:
    import subprocess

    from kestrune import model_load

    env = {k: v for k, v in os.environ.items() if k not in model_load.PROCESS_ONLY_ENV}
    env.update(extra_env or {})
    logs = os.path.join(folder, "logs")
    with _writing(folder):
        os.makedirs(logs, exist_ok=True)
        out, err = open(os.path.join(logs, f"{name}.out"), "wb"), open(os.path.join(logs, f"{name}.log"), "ab")
    with out, err:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                start_new_session=True, close_fds=True)


def _new_key() -> str:
    import secrets

    return secrets.token_hex(24)  # hex: safe in a URL's userinfo as it is


def _entry(proc: subprocess.Popen, port: int, program: str, key: str) -> dict:
    started = _started(proc.pid)
    if started is None or proc.poll() is not None:
        raise EmbeddedError(f"{program} exited at start; see its log in {os.path.join(home(), 'logs')}")
    return {"pid": proc.pid, "port": port, "program": program, "started": started, "key": key}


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
    key = _new_key()
    argv = [_executable(program), "--host", "127.0.0.1", "--port", "0", "--data-dir", data]
    # The key goes in the server's environment, which only its owner can
    # read, never on its command line, which every local user can.
    if name == "graphdb":
        argv += ["--user", _GRAPH_USER, "--password-env", "KESTRUNE_GRAPHDB_PASSWORD"]
        secret = {"KESTRUNE_GRAPHDB_PASSWORD": key}
    else:
        secret = {"KESTRUNE_VECTORDB_API_KEY": key}
    proc = _spawn(argv, folder, name, secret)

    def ready() -> dict:
        port = _wait_until(_printed_port(folder, name), proc, program)
        return _entry(proc, port, program, key)
    return ready


def _start_redis(folder: str):
    data = os.path.join(folder, "redis")
    key = _new_key()
    config = os.path.join(folder, "redis.conf")
    with _writing(folder):
        os.makedirs(data, exist_ok=True)
        # The password in a file of the owner's, not on the command line.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(config)
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(f"requirepass {key}\n")
    port = _free_port()
    program = "redis-server"
    proc = _spawn([_executable(program), config, "--bind", "127.0.0.1", "--port", str(port), "--dir", data,
                   "--appendonly", "yes", "--save", "", "--protected-mode", "yes"], folder, "redis")

    def ready() -> dict:
        _wait_until(lambda: _answers(port), proc, program)
        return _entry(proc, port, program, key)
    return ready


_STARTERS = {
    "graphdb": lambda folder: _start_own(folder, "graphdb", "kestrune-graphdb"),
    "vectordb": lambda folder: _start_own(folder, "vectordb", "kestrune-vectordb"),
    "redis": _start_redis,
}


@contextlib.contextmanager
def _locked(folder: str):
    with _writing(folder):
        os.makedirs(folder, mode=0o700, exist_ok=True)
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
    pid = entry["pid"]
    if not _runs(entry):
        return
    print(f"kestrune: waiting for the previous {name} (pid {pid}) to finish saving ...",
          file=sys.stderr, flush=True)
    deadline = time.monotonic() + _START_TIMEOUT
    while _runs(entry):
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
        if any(name not in state or not _alive(state[name]) for name in names):
            # Servers started must be listed, or nothing stops them: a list
            # that cannot be written stops the command before any starts.
            _check_writable(folder, state)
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


def _check_writable(folder: str, state: dict) -> None:
    try:
        _write_state(folder, state)
    except OSError as e:
        raise EmbeddedError(f"the list of running servers {_state_path(folder)} cannot be written "
                            f"({e.strerror or e}): no server is started") from None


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
    """Points the settings at the local servers `names` of `state`, with their keys."""
    if "graphdb" in names:
        entry = state["graphdb"]
        settings.arango_url = f"http://127.0.0.1:{entry['port']}"
        if entry.get("key"):
            settings.arango_user, settings.arango_password = _GRAPH_USER, entry["key"]
    if "vectordb" in names:
        entry = state["vectordb"]
        settings.qdrant_url = f"http://127.0.0.1:{entry['port']}"
        if entry.get("key"):
            settings.qdrant_api_key = entry["key"]
    if "redis" in names:
        entry = state["redis"]
        userinfo = f":{entry['key']}@" if entry.get("key") else ""
        settings.redis_url = f"redis://{userinfo}127.0.0.1:{entry['port']}/0"
    settings.embedding_provider = provider(settings, names)


def shown_url(url: str) -> str:
    """`url` with the password of its user part masked, for output."""
    scheme, sep, rest = url.partition("://")
    authority, slash, path = rest.partition("/")
    userinfo, at, host = authority.rpartition("@")
    if not sep or not at:
        return url
    user, colon, _ = userinfo.partition(":")
    return f"{scheme}://{user + ':***' if colon else '***'}@{host}{slash}{path}"


def running(folder: str | None = None) -> dict:
    """The recorded servers that still run (nothing is started)."""
    state = _read_state(folder or home())
    return {name: entry for name, entry in state.items() if _alive(entry)}


def stop(folder: str | None = None, timeout: float = 20.0, announce=None, damaged=None) -> list[str]:
    """Stops the servers the folder started, all at once; returns their names.

    `announce` is called with the running ones (name -> pid) before waiting.
    A damaged list is removed once the servers it still names are stopped;
    `damaged`, when given, is called first with the error that says so.
    """
    import signal

    folder = folder or home()
    path = _state_path(folder)
    if not os.path.lexists(path):
        return []
    with _locked(folder):
        try:
            state = _read_state(folder)
        except DamagedState as e:
            if damaged is not None:
                damaged(e)
            else:
                print(f"kestrune: the list of running servers {path} is damaged ({e.reason}): stopping "
                      f"the servers it still names", file=sys.stderr, flush=True)
            state = _read_state(folder, salvage=True)
        running = {name: entry for name, entry in state.items() if _runs(entry)}
        if announce and running:
            announce({name: entry["pid"] for name, entry in running.items()})
        for entry in running.values():
            with contextlib.suppress(ProcessLookupError):
                os.kill(entry["pid"], signal.SIGTERM)
        deadline = time.monotonic() + timeout
        waiting = dict(running)
        while waiting and time.monotonic() < deadline:
            for name, entry in list(waiting.items()):
                _reap(entry["pid"])
                if not _runs(entry):
                    del waiting[name]
            time.sleep(0.05)
        for entry in waiting.values():  # saving took too long: the journal has it all
            if _runs(entry):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(entry["pid"], signal.SIGKILL)
        _remove(path)
    return list(running)


def _remove(path: str) -> None:
    # A directory in the list's place is no list of ours to remove: it stays,
    # and the commands keep saying so.
    with contextlib.suppress(FileNotFoundError, IsADirectoryError):
        os.unlink(path)


def _reap(pid: int) -> None:
    """Collects a child of this process that has exited (a zombie still has /proc)."""
    with contextlib.suppress(ChildProcessError, OSError):
        os.waitpid(pid, os.WNOHANG)
