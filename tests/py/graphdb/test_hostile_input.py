"""Hostile and heavy input against the server started from the built binary.

One server (with a data directory and tight limits) takes every case that asks
for `port`; it must answer right after each one, and at the end (the last test
of the file) its memory must be back near where it started and every document
stored before must read back unchanged. What only the engine decides (numbers,
statement depth, statement limits) is tested in tests/cpp/graphdb_engine.
"""

from __future__ import annotations

import fcntl
import json
import os
import socket
import subprocess
import termios
import threading
import time

import pytest

from fixtures_graphdb import DatabaseClient, HttpClient, graphdb_executable, start_graphdb, status_kib
from servers import Server, start_local_server, wait_for_port

DEADLINE = 60.0  # generous: the machine may be busy
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
READ_TIMEOUT = 2  # --read-timeout and --idle-timeout of the server under test
MAX_BODY_MB = 8
MAX_HEADER_KB = 16


def rss_kib(pid: int) -> int:
    return status_kib(pid, "VmRSS")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Conn:
    """A raw client connection that reads Content-Length framed replies."""

    def __init__(self, port: int, timeout: float = DEADLINE):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def send(self, data: bytes) -> None:
        """Sends what the server takes; it may refuse and close midway."""
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _more(self) -> bool:
        chunk = self.sock.recv(65536)
        self.buf += chunk
        return bool(chunk)

    def reply(self) -> tuple[int, dict, bytes]:
        while b"\r\n\r\n" not in self.buf:
            assert self._more(), f"connection closed before a reply (got {self.buf!r})"
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        self.buf = rest
        while len(self.buf) < length:
            assert self._more(), "connection closed inside a reply"
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), headers, body

    def closed_by_server(self) -> bool:
        """Waits until the server closes the connection (anything sent meanwhile is dropped)."""
        try:
            while self._more():
                self.buf = b""
        except ConnectionResetError:
            pass
        return True

    def close(self) -> None:
        self.sock.close()


def exchange(port: int, data: bytes, keep_open: bool = False, timeout: float = DEADLINE):
    """Sends `data`, reads one reply; with keep_open also returns the connection."""
    c = Conn(port, timeout)
    c.send(data)
    status, headers, body = c.reply()
    if not keep_open:
        c.close()
        return status, headers, body, None
    return status, headers, body, c


def post(path: str, body: bytes, extra: bytes = b"") -> bytes:
    return (b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n%s"
            b"Content-Length: %d\r\n\r\n%s" % (path.encode(), extra, len(body), body))


def get(port: int, path: str) -> bytes:
    status, _, body, _ = exchange(port, b"GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path.encode())
    assert status == 200, body[:200]
    return body


def nested(depth: int) -> str:
    return "[" * depth + "]" * depth


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    data_dir = tmp_path_factory.mktemp("hostile")
    server = start_graphdb(
        "--data-dir", str(data_dir), "--threads", "4",
        "--max-body-mb", str(MAX_BODY_MB), "--max-header-kb", str(MAX_HEADER_KB),
        "--read-timeout", str(READ_TIMEOUT), "--idle-timeout", str(READ_TIMEOUT),
        "--max-connections", "64", "--query-max-runtime", "600",
    )
    try:
        yield from _filled(server)
    finally:
        server.stop()


def _filled(server):
    admin = HttpClient(server.port)
    assert admin.request("POST", "/_api/database", {"name": "hostile"}).status == 201
    db = DatabaseClient(server.port, "hostile")
    assert db.request("POST", "/_api/collection", {"name": "docs"}).status == 200
    stored = [{"_key": f"k{i}", "i": i, "text": "ü€𝄞" * (i % 7), "list": list(range(i % 13))}
              for i in range(300)]
    for doc in stored:
        r = db.request("POST", "/_api/document/docs", doc)
        assert r.status == 202, r.body
    # At the limit: 10,000 levels (too deep for Python's json, so sent and read as text).
    r = db.request("POST", "/_api/document/docs", raw=DEEP_DOC)
    assert r.status == 202, r.body
    assert DEEP_X.encode() in get(server.port, DOCS + "/deep")
    assert "deep" in db.query("FOR d IN docs RETURN d._key")
    baseline = rss_kib(server.process.pid)
    yield server, db, stored, baseline
    admin.close()
    db.close()


@pytest.fixture
def port(hostile):
    server = hostile[0]
    yield server.port
    # The server answers right after every case.
    status, _, _, _ = exchange(server.port, b"GET /_api/version HTTP/1.1\r\n\r\n")
    assert status == 200


def chunked(body: bytes, piece: int = 7) -> bytes:
    out = b""
    for i in range(0, len(body), piece):
        part = body[i:i + piece]
        out += b"%x\r\n%s\r\n" % (len(part), part)
    return out + b"0\r\n\r\n"


DEEP_X = '"x":' + nested(9_999)
DEEP_DOC = ('{"_key":"deep",' + DEEP_X + "}").encode()
CURSOR = "/_db/hostile/_api/cursor"
DOCS = "/_db/hostile/_api/document/docs"
RETURN_1 = json.dumps({"query": "RETURN 1"}).encode()


def test_conflicting_content_length(port):
    status, _, _, s = exchange(port, b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                                     b"Content-Length: 50\r\n\r\n%s" % (CURSOR.encode(), RETURN_1),
                               keep_open=True)
    assert status == 400
    assert s.closed_by_server()


def test_content_length_and_chunked(port):
    status, _, _, s = exchange(port, b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n%s" % (CURSOR.encode(), chunked(RETURN_1)),
                               keep_open=True)
    assert status == 400
    assert s.closed_by_server()


def test_announced_body_too_large(port):
    # Refused from the headers alone: nothing of the body is sent or waited for.
    status, _, body, s = exchange(port, b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000000\r\n\r\n"
                                  % CURSOR.encode(), keep_open=True)
    assert status == 413 and json.loads(body)["error"] is True
    assert s.closed_by_server()


def test_chunked_body_too_large(port):
    s = Conn(port)
    s.send(b"POST %s HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" % CURSOR.encode())
    piece = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
    for _ in range(MAX_BODY_MB + 2):
        s.send(piece)
    status, _, _ = s.reply()
    assert status == 413
    s.close()


def test_big_body_to_a_refused_route(port):
    # A POST to a route that takes no body is answered before the body is read.
    status, _, body, s = exchange(port, b"POST /_api/version HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"
                                  % (200 << 20), keep_open=True)
    assert status == 405 and json.loads(body)["errorNum"] == 405
    assert s.closed_by_server()


def test_chunked_body(port):
    status, _, body, _ = exchange(port, b"POST %s HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n%s"
                                  % (CURSOR.encode(), chunked(RETURN_1)))
    assert status == 201 and json.loads(body)["result"] == [1]


def test_pipelined_requests(port):
    queries = [json.dumps({"query": f"RETURN {i}"}).encode() for i in range(20)]
    s = Conn(port)
    s.send(b"".join(post(CURSOR, q) for q in queries))
    results = []
    for _ in queries:
        status, _, body = s.reply()
        assert status == 201
        results.append(json.loads(body)["result"][0])
    s.close()
    assert results == list(range(20))


def test_header_too_large(port):
    status, _, _, s = exchange(port, b"GET /_api/version HTTP/1.1\r\nX-Big: %s\r\n\r\n"
                               % (b"a" * (MAX_HEADER_KB << 10)), keep_open=True)
    assert status == 431
    assert s.closed_by_server()


def test_huge_header_count(port):
    headers = b"".join(b"X-%d: 1\r\n" % i for i in range(100_000))
    s = Conn(port)
    s.send(b"GET /_api/version HTTP/1.1\r\n" + headers + b"\r\n")
    status, _, _ = s.reply()
    assert status == 431
    s.close()


def test_many_headers_within_the_limit(port):
    headers = b"".join(b"X-%d: 1\r\n" % i for i in range(1_000))
    status, _, body, _ = exchange(port, b"GET /_api/version HTTP/1.1\r\n" + headers + b"\r\n")
    assert status == 200 and json.loads(body)["server"] == "arango"


def test_malformed_request_line(port):
    status, _, _, s = exchange(port, b"GARBAGE\r\n\r\n", keep_open=True)
    assert status == 400
    assert s.closed_by_server()


def test_malformed_percent_escape(port):
    status, _, body, _ = exchange(port, b"GET %s/%%zz HTTP/1.1\r\nHost: localhost\r\n\r\n" % DOCS.encode())
    assert status == 400 and json.loads(body)["error"] is True
    status, _, _, _ = exchange(port, b"GET %s/k1?returnNew=%%zz HTTP/1.1\r\nHost: localhost\r\n\r\n" % DOCS.encode())
    assert status == 400


def test_invalid_utf8_body(port):
    status, _, body, _ = exchange(port, post(DOCS, b'{"_key":"u1","x":"\xff\xfe"}'))
    assert status == 400 and json.loads(body)["errorNum"] == 600


def test_invalid_utf8_key(port):
    status, _, body, _ = exchange(port, b"GET %s/%%FF%%FE HTTP/1.1\r\nHost: localhost\r\n\r\n" % DOCS.encode())
    assert 400 <= status < 500 and json.loads(body)["error"] is True


def test_invalid_utf8_in_query_text(port):
    body = b'{"query":"RETURN \'\xc3\x28\'"}'
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert status == 400 and json.loads(reply)["errorNum"] == 600


def test_deep_document(port):
    doc = b'{"x":' + nested(100_000).encode() + b"}"
    status, _, body, _ = exchange(port, post(DOCS, doc))
    assert status == 400 and json.loads(body)["errorNum"] == 600


def test_deep_bind_parameter(port):
    body = b'{"query":"RETURN @v","bindVars":{"v":' + nested(100_000).encode() + b"}}"
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert status == 400 and json.loads(reply)["errorNum"] == 600


def test_values_nested_through_variables(port):
    # Each LET nests the previous value deeper; the token limit bounds the total.
    lets = ["LET v0 = " + nested(300)]
    for i in range(1, 35):
        lets.append(f"LET v{i} = " + "[" * 300 + f"v{i - 1}" + "]" * 300)
    text = " ".join(lets) + " RETURN [LENGTH(v34), v34]"
    # Each level copies the value below it: seconds of work, minutes under sanitizers.
    status, _, reply, _ = exchange(port, post(CURSOR, json.dumps({"query": text}).encode()), timeout=10 * DEADLINE)
    assert status == 201 and reply.startswith(b'{"result":[[1,' + b"[" * 10_500 + b"]" * 10_500)


def test_collection_type_out_of_range(port):
    body = json.dumps({"name": "wrapped", "type": 2**32 + 2}).encode()
    status, _, reply, _ = exchange(port, post("/_db/hostile/_api/collection", body))
    assert status == 400 and json.loads(reply)["errorNum"] == 10


@pytest.mark.parametrize("field, value", [
    ("ttl", -1), ("ttl", "x"), ("batchSize", 0), ("memoryLimit", -5),
])
def test_bad_cursor_options(port, field, value):
    status, _, reply, _ = exchange(port, post(CURSOR, json.dumps({"query": "RETURN 1", field: value}).encode()))
    assert status == 400 and json.loads(reply)["errorNum"] == 10


def test_bad_max_runtime(port):
    body = json.dumps({"query": "RETURN 1", "options": {"maxRuntime": -1}}).encode()
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert status == 400 and json.loads(reply)["errorNum"] == 10


def test_slow_headers_are_cut_off(port):
    s = Conn(port)
    s.send(b"GET /_api/version HTTP/1.1\r\nX-Slow: ")  # and never the rest
    assert s.closed_by_server()


def test_stalled_body_is_cut_off(port):
    s = Conn(port)
    s.send(b"POST %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{" % CURSOR.encode())
    assert s.closed_by_server()


def test_idle_connection_is_closed(port):
    s = Conn(port)
    assert s.closed_by_server()


def test_http10_closes(port):
    status, headers, _, s = exchange(port, b"GET /_api/version HTTP/1.0\r\n\r\n", keep_open=True)
    assert status == 200 and headers["connection"].lower() == "close"
    assert s.closed_by_server()


def test_more_connections_than_allowed(port):
    # 64 are allowed; the rest wait in the backlog until some close.
    socks = [socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) for _ in range(100)]
    for s in socks[:50]:
        s.close()
    status, _, _, _ = exchange(port, b"GET /_api/version HTTP/1.1\r\n\r\n")
    assert status == 200
    for s in socks[50:]:
        s.close()


def test_after_the_cases_the_server_is_whole(hostile):
    """Runs after every case above (file order): answers, memory back, documents intact."""
    server, _, stored, baseline = hostile
    assert server.process.poll() is None
    db = DatabaseClient(server.port, "hostile")  # the fixture's connection timed out idle
    for doc in stored:
        r = db.request("GET", f"/_api/document/docs/{doc['_key']}")
        assert r.status == 200, r.body
        assert {k: v for k, v in r.body.items() if not k.startswith("_")} == \
            {k: v for k, v in doc.items() if not k.startswith("_")}
    assert DEEP_X.encode() in get(server.port, DOCS + "/deep")
    rows = db.query("FOR d IN docs COLLECT WITH COUNT INTO n RETURN n")
    assert rows == [len(stored) + 1]
    db.close()
    if SANITIZED:
        return  # the address sanitizer holds freed memory in quarantine
    deadline = time.monotonic() + DEADLINE
    while rss_kib(server.process.pid) > 2 * baseline and time.monotonic() < deadline:
        time.sleep(0.5)
    assert rss_kib(server.process.pid) <= 2 * baseline, (rss_kib(server.process.pid), baseline)


def test_accept_backs_off_when_out_of_descriptors():
    """With 64 descriptors and 100 idle clients the server neither spins nor stops for good."""
    server = start_local_server(["prlimit", "--nofile=64:64", graphdb_executable(), "--threads", "2"])
    try:
        idle = [socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE) for _ in range(100)]
        # Connections beyond the descriptors wait in the backlog while accept fails.
        before, started = cpu_seconds(server.process.pid), time.monotonic()
        time.sleep(3)
        spent = cpu_seconds(server.process.pid) - before
        assert spent < 0.5 * (time.monotonic() - started), spent
        for s in idle:
            s.close()
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                status, _, _, _ = exchange(server.port, b"GET /_api/version HTTP/1.1\r\n\r\n")
                break
            except (OSError, AssertionError):
                assert time.monotonic() < deadline, "server did not recover"
                time.sleep(0.2)
        assert status == 200
    finally:
        server.stop()


def test_help_and_host_flag():
    out = subprocess.run([graphdb_executable(), "--help"], capture_output=True, text=True, timeout=DEADLINE)
    assert out.returncode == 0
    for flag in ("--host", "--max-body-mb", "--max-nesting", "--query-max-runtime", "--idle-timeout"):
        assert flag in out.stdout
    for flag in ("--host", "--bind"):
        server = start_graphdb(flag, "127.0.0.1")
        try:
            assert HttpClient(server.port).request("GET", "/_api/version").status == 200
        finally:
            server.stop()
    bad = subprocess.run([graphdb_executable(), "--max-nesting", "0"], capture_output=True, text=True,
                         timeout=DEADLINE)
    assert bad.returncode == 2 and "usage" in bad.stderr


def journal_held_in_a_pipe(data_dir) -> tuple[Server, int]:
    """Restarts on `data_dir` with its journal replaced by a pipe: every statement that writes then
    stops in its commit as soon as the pipe is full, until the test drains it. Returns the server
    and the pipe's reading end."""
    journal = data_dir / "journal.jsonl"
    journal.unlink()
    os.mkfifo(journal)
    drain = os.open(journal, os.O_RDONLY | os.O_NONBLOCK)
    # The start-up read of the journal waits on this writer; closing it ends that read.
    hold = os.open(journal, os.O_RDWR)
    argv = [graphdb_executable(), "--threads", "2", "--data-dir", str(data_dir), "--port", "0"]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + DEADLINE
    while not any(os.path.realpath(f"/proc/{proc.pid}/fd/{fd}") == str(journal)
                  for fd in os.listdir(f"/proc/{proc.pid}/fd")):
        assert time.monotonic() < deadline and proc.poll() is None, "the server never opened its journal"
        time.sleep(0.01)
    os.close(hold)
    port = int(proc.stdout.readline())
    wait_for_port(port)
    return Server(argv, port, proc), drain


def pipe_bytes(fd: int) -> int:
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def test_a_long_statement_does_not_hold_up_other_connections(tmp_path):
    """While a write statement is held in its commit, the other connections are served, and reads
    see the collection without the statement's writes."""
    server = start_graphdb("--data-dir", str(tmp_path))
    db = DatabaseClient(server.port, "_system")
    db.request("POST", "/_api/collection", {"name": "c"})
    assert db.request("POST", "/_api/document/c", {"_key": "before"}).status == 202
    db.close()
    server.stop()
    server, drain = journal_held_in_a_pipe(tmp_path)
    try:
        slow = Conn(server.port)
        writes = "FOR i IN 1..3000 INSERT {_key: CONCAT('w', i), pad: CONCAT('abcdefghijklmnopqrstuvwxyz', i)} INTO c"
        slow.send(post("/_api/cursor", json.dumps({"query": writes}).encode()))
        deadline = time.monotonic() + DEADLINE
        while pipe_bytes(drain) < 65536:  # full: the statement waits in its commit
            assert time.monotonic() < deadline, "the statement never reached its commit"
            time.sleep(0.01)
        quick = DatabaseClient(server.port, "_system")
        assert quick.request("GET", "/_api/version").status == 200
        assert quick.request("GET", "/_api/document/c/before").status == 200
        assert quick.request("GET", "/_api/document/c/w1").status == 404
        assert quick.query("FOR d IN c COLLECT WITH COUNT INTO n RETURN n") == [1]
        os.set_blocking(drain, True)
        threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(drain, 1 << 16), b"")],
                         daemon=True).start()
        # A pipe cannot be synced: the statement fails at the end of its commit and leaves nothing.
        status, _, body = slow.reply()
        assert status == 500 and json.loads(body)["error"] is True
        assert quick.query("FOR d IN c COLLECT WITH COUNT INTO n RETURN n") == [1]
        quick.close()
    finally:
        server.stop()
        os.close(drain)
