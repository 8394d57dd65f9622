"""Starting real servers for the test session.

Every server binds to 127.0.0.1 on a port it picks itself. Servers of our own
(``kestrune-graphdb`` and friends) take ``--port 0`` and print the port they
got as the first line on stdout; ``redis-server`` gets a port found free here.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, timeout: float = 15.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
            return
        time.sleep(0.02)
    raise TimeoutError(f"nothing listens on 127.0.0.1:{port}")


@dataclass
class Server:
    """A child process serving on 127.0.0.1:port."""

    argv: list[str]
    port: int
    process: subprocess.Popen
    env: dict = field(default_factory=dict)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def stop(self, timeout: float = 10.0) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_local_server(argv: list[str], env: dict | None = None, timeout: float = 30.0) -> Server:
    """Starts one of our servers with --port 0 and reads the port it printed."""
    full_env = dict(os.environ, **(env or {}))
    proc = subprocess.Popen(
        [*argv, "--port", "0"], stdout=subprocess.PIPE, stderr=None, env=full_env, text=True
    )
    deadline = time.monotonic() + timeout
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        proc.kill()
        raise RuntimeError(f"{argv[0]} did not print its port (got {line!r})")
    port = int(line)
    wait_for_port(port, max(0.1, deadline - time.monotonic()))
    return Server(argv, port, proc)


def start_redis(port: int | None = None, extra: list[str] | None = None) -> Server:
    exe = shutil.which("redis-server") or "/usr/bin/redis-server"
    port = port or free_port()
    argv = [
        exe, "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
        "--databases", "64", *(extra or []),
    ]
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port)
    return Server(argv, port, proc)
