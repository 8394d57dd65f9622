"""The local graph server (kestrune-graphdb) for the test session.

`graphdb_server` is one memory-only server for the whole session; `graphdb`
gives each test a database of its own on it, with a small HTTP client whose
paths are relative to that database (`/_api/...`).
"""

from __future__ import annotations

import base64
import http.client
import itertools
import json
import os
import shutil
import sys
from dataclasses import dataclass

import pytest

from servers import Server, start_local_server


def graphdb_executable() -> str:
    here = os.path.join(os.path.dirname(sys.executable), "kestrune-graphdb")
    if os.path.exists(here):
        return here
    found = shutil.which("kestrune-graphdb")
    if not found:
        raise RuntimeError("kestrune-graphdb is not installed (pip install .)")
    return found


def status_kib(pid: int, field: str) -> int:
    """A memory figure of /proc/PID/status in KiB ("VmRSS", "VmHWM", ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def start_graphdb(*args: str, env: dict | None = None) -> Server:
    return start_local_server([graphdb_executable(), *args], env=env)


@dataclass
class Reply:
    status: int
    headers: dict
    body: object  # parsed JSON, or the raw text when not JSON, or None when empty


class HttpClient:
    """One keep-alive connection to the server; paths are absolute."""

    def __init__(self, port: int, auth: tuple[str, str] | None = None):
        self.port = port
        self.auth = auth
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def request(self, method: str, path: str, body=None, headers: dict | None = None,
                raw: bytes | None = None) -> Reply:
        hdrs = dict(headers or {})
        if self.auth and "Authorization" not in hdrs:
            token = base64.b64encode(f"{self.auth[0]}:{self.auth[1]}".encode()).decode()
            hdrs["Authorization"] = f"Basic {token}"
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        if data is not None:
            hdrs.setdefault("Content-Type", "application/json")
        self.conn.request(method, path, body=data, headers=hdrs)
        resp = self.conn.getresponse()
        text = resp.read().decode()
        parsed: object = None
        if text:
            try:
                parsed = json.loads(text)
            except ValueError:
                parsed = text
        return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, parsed)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def stats(self) -> dict:
        """The server's request counter: {"total": N, "routes": {"GET /_api/...": n}}."""
        return HttpClient.request(self, "GET", "/_local/stats").body

    def reset_stats(self) -> None:
        HttpClient.request(self, "POST", "/_local/stats/reset")

    def close(self) -> None:
        self.conn.close()


class DatabaseClient(HttpClient):
    """HttpClient whose `/_api/...` paths run in one database."""

    def __init__(self, port: int, name: str, auth=None):
        super().__init__(port, auth)
        self.name = name

    def request(self, method, path, body=None, headers=None, raw=None):
        if path.startswith("/_api/"):
            path = f"/_db/{self.name}{path}"
        return super().request(method, path, body, headers, raw)

    def query(self, aql: str, bind_vars: dict | None = None, **opts) -> list:
        """Runs a statement and reads every batch."""
        body = {"query": aql, **opts}
        if bind_vars is not None:
            body["bindVars"] = bind_vars
        r = self.request("POST", "/_api/cursor", body)
        assert r.status == 201, r.body
        rows = list(r.body["result"])
        while r.body["hasMore"]:
            r = self.request("POST", f"/_api/cursor/{r.body['id']}")
            assert r.status == 200, r.body
            rows.extend(r.body["result"])
        return rows


@pytest.fixture(scope="session")
def graphdb_server():
    server = start_graphdb()
    yield server
    server.stop()


_names = itertools.count(1)


@pytest.fixture
def graphdb(graphdb_server):
    """A fresh database on the session server, with a client bound to it."""
    name = f"test_{os.getpid()}_{next(_names)}"
    admin = HttpClient(graphdb_server.port)
    r = admin.request("POST", "/_api/database", {"name": name})
    assert r.status == 201, r.body
    admin.close()
    client = DatabaseClient(graphdb_server.port, name)
    yield client
    client.close()
