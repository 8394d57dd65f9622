"""Hostile and heavy input against the server started from the built binary.

One server (with a data directory and tight limits) takes the whole table of
cases; afterwards it must still answer, its memory must be back near where it
started, and every document stored before the table must read back unchanged.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import time

import pytest

from fixtures_graphdb import DatabaseClient, HttpClient, graphdb_executable, start_graphdb
from servers import start_local_server

DEADLINE = 60.0  # generous: the machine may be busy
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
READ_TIMEOUT = 2  # --read-timeout and --idle-timeout of the server under test
MAX_BODY_MB = 8
MAX_HEADER_KB = 16


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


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
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n%s"
            b"Content-Length: %d\r\n\r\n%s" % (path.encode(), extra, len(body), body))


def get(port: int, path: str) -> bytes:
    status, _, body, _ = exchange(port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path.encode())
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


def case_conflicting_content_length(port):
    status, _, _, s = exchange(port, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                     b"Content-Length: 50\r\n\r\n%s" % (CURSOR.encode(), RETURN_1),
                               keep_open=True)
    assert status == 400
    assert s.closed_by_server()


def case_content_length_and_chunked(port):
    status, _, _, s = exchange(port, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                     b"Transfer-Encoding: chunked\r\n\r\n%s" % (CURSOR.encode(), chunked(RETURN_1)),
                               keep_open=True)
    assert status == 400
    assert s.closed_by_server()


def case_announced_body_too_large(port):
    # Refused from the headers alone: nothing of the body is sent or waited for.
    status, _, body, s = exchange(port, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000000\r\n\r\n"
                                  % CURSOR.encode(), keep_open=True)
    assert status == 413 and json.loads(body)["error"] is True
    assert s.closed_by_server()


def case_chunked_body_too_large(port):
    s = Conn(port)
    s.send(b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" % CURSOR.encode())
    piece = b"%x\r\n%s\r\n" % (1 << 20, b" " * (1 << 20))
    for _ in range(MAX_BODY_MB + 2):
        s.send(piece)
    status, _, _ = s.reply()
    assert status == 413
    s.close()


def case_big_body_to_a_refused_route(port):
    # A POST to a route that takes no body is answered before the body is read.
    status, _, body, s = exchange(port, b"POST /_api/version HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                                  % (200 << 20), keep_open=True)
    assert status == 405 and json.loads(body)["errorNum"] == 405
    assert s.closed_by_server()


def case_chunked_body(port):
    status, _, body, _ = exchange(port, b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%s"
                                  % (CURSOR.encode(), chunked(RETURN_1)))
    assert status == 201 and json.loads(body)["result"] == [1]


def case_pipelined_requests(port):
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


def case_header_too_large(port):
    status, _, _, s = exchange(port, b"GET /_api/version HTTP/1.1\r\nX-Big: %s\r\n\r\n"
                               % (b"a" * (MAX_HEADER_KB << 10)), keep_open=True)
    assert status == 431
    assert s.closed_by_server()


def case_huge_header_count(port):
    headers = b"".join(b"X-%d: 1\r\n" % i for i in range(100_000))
    s = Conn(port)
    s.send(b"GET /_api/version HTTP/1.1\r\n" + headers + b"\r\n")
    status, _, _ = s.reply()
    assert status == 431
    s.close()


def case_many_headers_within_the_limit(port):
    headers = b"".join(b"X-%d: 1\r\n" % i for i in range(1_000))
    status, _, body, _ = exchange(port, b"GET /_api/version HTTP/1.1\r\n" + headers + b"\r\n")
    assert status == 200 and json.loads(body)["server"] == "arango"


def case_malformed_request_line(port):
    status, _, _, s = exchange(port, b"GARBAGE\r\n\r\n", keep_open=True)
    assert status == 400
    assert s.closed_by_server()


def case_malformed_percent_escape(port):
    status, _, body, _ = exchange(port, b"GET %s/%%zz HTTP/1.1\r\nHost: x\r\n\r\n" % DOCS.encode())
    assert status == 400 and json.loads(body)["error"] is True
    status, _, _, _ = exchange(port, b"GET %s/k1?returnNew=%%zz HTTP/1.1\r\nHost: x\r\n\r\n" % DOCS.encode())
    assert status == 400


def case_invalid_utf8_body(port):
    status, _, body, _ = exchange(port, post(DOCS, b'{"_key":"u1","x":"\xff\xfe"}'))
    assert status == 400 and json.loads(body)["errorNum"] == 600


def case_invalid_utf8_key(port):
    status, _, body, _ = exchange(port, b"GET %s/%%FF%%FE HTTP/1.1\r\nHost: x\r\n\r\n" % DOCS.encode())
    assert 400 <= status < 500 and json.loads(body)["error"] is True


def case_invalid_utf8_in_query_text(port):
    body = b'{"query":"RETURN \'\xc3\x28\'"}'
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert status == 400 and json.loads(reply)["errorNum"] == 600


def case_deep_document(port):
    doc = b'{"x":' + nested(100_000).encode() + b"}"
    status, _, body, _ = exchange(port, post(DOCS, doc))
    assert status == 400 and json.loads(body)["errorNum"] == 600


def case_deep_bind_parameter(port):
    body = b'{"query":"RETURN @v","bindVars":{"v":' + nested(100_000).encode() + b"}}"
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert status == 400 and json.loads(reply)["errorNum"] == 600


def case_stored_document_deeper_than_the_limit(port):
    # The statement builds a document one level deeper than any input: refused before storing.
    body = json.dumps({"query": "FOR d IN docs FILTER d._key == 'deep' INSERT {_key: 'deeper', y: [d.x]} INTO docs"})
    status, _, reply, _ = exchange(port, post(CURSOR, body.encode()))
    assert status == 400 and json.loads(reply)["errorNum"] == 600
    status, _, _, _ = exchange(port, b"GET %s/deeper HTTP/1.1\r\nHost: x\r\n\r\n" % DOCS.encode())
    assert status == 404


@pytest.mark.parametrize("text", [
    "RETURN " + nested(100_000),
    "RETURN " + "(" * 100_000 + "1" + ")" * 100_000,
    "RETURN " + "-" * 100_000 + "1",
    "RETURN " + "NOT " * 100_000 + "1",
    "RETURN " + "1 + " * 100_000 + "1",
    "RETURN " + "{a:" * 100_000 + "1" + "}" * 100_000,
    "RETURN " + "(RETURN " * 10_000 + "1" + ")" * 10_000,
])
def case_deep_statement(port, text):
    status, _, reply, _ = exchange(port, post(CURSOR, json.dumps({"query": text}).encode()))
    assert status == 400 and json.loads(reply)["errorNum"] in (1501, 1524)


def case_values_nested_through_variables(port):
    # Each LET nests the previous value deeper; the token limit bounds the total.
    lets = ["LET v0 = " + nested(300)]
    for i in range(1, 35):
        lets.append(f"LET v{i} = " + "[" * 300 + f"v{i - 1}" + "]" * 300)
    text = " ".join(lets) + " RETURN [LENGTH(v34), v34]"
    # Each level copies the value below it: seconds of work, minutes under sanitizers.
    status, _, reply, _ = exchange(port, post(CURSOR, json.dumps({"query": text}).encode()), timeout=10 * DEADLINE)
    assert status == 201 and reply.startswith(b'{"result":[[1,' + b"[" * 10_500 + b"]" * 10_500)


@pytest.mark.parametrize("text, result", [
    ("RETURN 1e300..1e300", [[1e300]]),
    ("RETURN 9e18..9e18", [[9e18]]),
    ("RETURN [1e999, -1e999, 1e-999, 123456789012345678901234567890]", [[None, 0, 0, 1.2345678901234568e29]]),
    ("RETURN [1, 2, 3][1e300]", [None]),
    ("RETURN [1, 2, 3][-1e300]", [None]),
    ("RETURN SUBSTRING('abc', 1e300)", [""]),
    ("RETURN LEFT('abc', -1e300)", [""]),
    ("FOR i IN [1, 2, 3] LIMIT 1e300 RETURN i", [1, 2, 3]),
])
def case_numeric_edges(port, text, result):
    status, _, reply, _ = exchange(port, post(CURSOR, json.dumps({"query": text}).encode()))
    assert status == 201, reply
    assert json.loads(reply)["result"] == result


def case_collection_type_out_of_range(port):
    body = json.dumps({"name": "wrapped", "type": 2**32 + 2}).encode()
    status, _, reply, _ = exchange(port, post("/_db/hostile/_api/collection", body))
    assert status == 400 and json.loads(reply)["errorNum"] == 10


def case_range_too_large(port):
    body = json.dumps({"query": "RETURN -1e300..1e300"}).encode()
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert status == 400 and json.loads(reply)["errorNum"] == 32


def case_query_time_limit(port):
    slow = "RETURN LENGTH(MERGE(FOR i IN 1..100000 RETURN {[TO_STRING(i)]: i}))"
    body = json.dumps({"query": slow, "options": {"maxRuntime": 0.5}}).encode()
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert (status, json.loads(reply)["errorNum"]) == (410, 1500)


def case_query_memory_limit(port):
    big = "RETURN LENGTH(FOR i IN 1..2000000 RETURN CONCAT('abcdefghijklmnopqrstuvwxyz', i))"
    body = json.dumps({"query": big, "memoryLimit": 16 << 20}).encode()
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert (status, json.loads(reply)["errorNum"]) == (400, 32)


def case_writes_of_a_killed_query_are_rolled_back(port):
    slow = ("FOR i IN 1..100000 INSERT {_key: CONCAT('slow', i), m: LENGTH(MERGE(FOR j IN 1..200 "
            "RETURN {[TO_STRING(j)]: j}))} INTO docs")
    body = json.dumps({"query": slow, "options": {"maxRuntime": 0.5}}).encode()
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert (status, json.loads(reply)["errorNum"]) == (410, 1500)
    status, _, _, _ = exchange(port, b"GET %s/slow1 HTTP/1.1\r\nHost: x\r\n\r\n" % DOCS.encode())
    assert status == 404


@pytest.mark.parametrize("field, value", [
    ("ttl", -1), ("ttl", "x"), ("batchSize", 0), ("memoryLimit", -5),
])
def case_bad_cursor_options(port, field, value):
    status, _, reply, _ = exchange(port, post(CURSOR, json.dumps({"query": "RETURN 1", field: value}).encode()))
    assert status == 400 and json.loads(reply)["errorNum"] == 10


def case_bad_max_runtime(port):
    body = json.dumps({"query": "RETURN 1", "options": {"maxRuntime": -1}}).encode()
    status, _, reply, _ = exchange(port, post(CURSOR, body))
    assert status == 400 and json.loads(reply)["errorNum"] == 10


def case_slow_headers_are_cut_off(port):
    s = Conn(port)
    s.send(b"GET /_api/version HTTP/1.1\r\nX-Slow: ")  # and never the rest
    assert s.closed_by_server()


def case_stalled_body_is_cut_off(port):
    s = Conn(port)
    s.send(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{" % CURSOR.encode())
    assert s.closed_by_server()


def case_idle_connection_is_closed(port):
    s = Conn(port)
    assert s.closed_by_server()


def case_http10_closes(port):
    status, headers, _, s = exchange(port, b"GET /_api/version HTTP/1.0\r\n\r\n", keep_open=True)
    assert status == 200 and headers["connection"].lower() == "close"
    assert s.closed_by_server()


def case_more_connections_than_allowed(port):
    # 64 are allowed; the rest wait in the backlog until some close.
    socks = [socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) for _ in range(100)]
    for s in socks[:50]:
        s.close()
    status, _, _, _ = exchange(port, b"GET /_api/version HTTP/1.1\r\n\r\n")
    assert status == 200
    for s in socks[50:]:
        s.close()


CASES = [v for k, v in sorted(globals().items()) if k.startswith("case_")]


def expand(cases):
    """(id, function, params) for each case, with parametrized ones expanded."""
    out = []
    for fn in cases:
        marks = [m for m in getattr(fn, "pytestmark", []) if m.name == "parametrize"]
        if not marks:
            out.append((fn.__name__[5:], fn, ()))
            continue
        names, values = marks[0].args
        for i, v in enumerate(values):
            out.append((f"{fn.__name__[5:]}[{i}]", fn, v if isinstance(v, tuple) else (v,)))
    return out


TABLE = expand(CASES)


@pytest.mark.parametrize("case", [c[1:] for c in TABLE], ids=[c[0] for c in TABLE])
def test_hostile_case(hostile, case):
    server, _, _, _ = hostile
    fn, params = case
    fn(server.port, *params)
    # The server answers right after every case.
    status, _, _, _ = exchange(server.port, b"GET /_api/version HTTP/1.1\r\n\r\n")
    assert status == 200


def test_after_the_table_the_server_is_whole(hostile):
    """Runs after the table (file order): answers, memory back, documents intact."""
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


def test_a_long_statement_does_not_hold_up_other_connections():
    """One event loop, two connections: the slow statement runs aside, the other connection is served."""
    server = start_graphdb("--threads", "1")
    try:
        slow, quick = Conn(server.port), Conn(server.port)
        merge = "RETURN LENGTH(MERGE(FOR i IN 1..100000 RETURN {[TO_STRING(i)]: i}))"
        slow.send(post("/_api/cursor", json.dumps({"query": merge, "options": {"maxRuntime": 10}}).encode()))
        for _ in range(3):
            quick.send(b"GET /_api/version HTTP/1.1\r\n\r\n")
            assert quick.reply()[0] == 200
        slow.sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            slow.sock.recv(1)  # still running
        slow.sock.setblocking(True)
        assert slow.reply()[0] in (201, 410)
    finally:
        server.stop()
