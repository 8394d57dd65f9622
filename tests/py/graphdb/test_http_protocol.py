"""The HTTP/1.1 layer: keep-alive, pipelining, framing errors, auth, request counter."""

from __future__ import annotations

import base64
import json
import os
import socket
import sys

import pytest

from fixtures_graphdb import HttpClient, start_graphdb
from servers import start_local_server


def read_responses(sock: socket.socket, n: int) -> list[tuple[int, bytes]]:
    """Reads n Content-Length framed responses from a raw socket."""
    buf = b""
    out = []
    while len(out) < n:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            assert chunk, "connection closed early"
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value)
        while len(rest) < length:
            rest += sock.recv(65536)
        out.append((status, rest[:length]))
        buf = rest[length:]
    return out


def test_pipelined_requests_are_answered_in_order(graphdb_server):
    bodies = [json.dumps({"name": f"pipe_{i}"}).encode() for i in range(3)]
    # A body of several megabytes (JSON allows the trailing spaces) is read
    # over many reads and must end exactly where the next request starts.
    bodies[1] += b" " * (3 << 20)
    payload = b"".join(
        b"POST /_api/database HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (len(b), b) for b in bodies
    ) + b"GET /_api/database HTTP/1.1\r\nHost: localhost\r\n\r\n"
    with socket.create_connection(("127.0.0.1", graphdb_server.port)) as s:
        # Split mid-header and mid-body so that the server has to wait for the rest.
        cuts = [0, 37, len(payload) // 2, len(payload) - 60, len(payload)]
        for a, b in zip(cuts, cuts[1:]):
            s.sendall(payload[a:b])
        replies = read_responses(s, 4)
    assert [r[0] for r in replies] == [201, 201, 201, 200]
    names = json.loads(replies[3][1])["result"]
    assert {"pipe_0", "pipe_1", "pipe_2"} <= set(names)


@pytest.mark.parametrize(
    "request_bytes, status",
    [
        (b"POST /_api/database HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400),
        (b"POST /_api/database HTTP/1.1\r\nContent-Length: nope\r\n\r\n", 400),
        (b"POST /_api/database HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n{}", 400),
        (b"garbage\r\n\r\n", 400),
    ],
    ids=["bad-chunk-size", "bad-length", "conflicting-lengths", "bad-request-line"],
)
def test_unframeable_requests_are_refused_and_closed(graphdb_server, request_bytes, status):
    with socket.create_connection(("127.0.0.1", graphdb_server.port)) as s:
        s.sendall(request_bytes)
        [(got, _)] = read_responses(s, 1)
        assert got == status
        assert s.recv(10) == b""  # closed afterwards


def test_expect_continue_gets_an_interim_reply(graphdb_server):
    body = json.dumps({"name": "expect_db"}).encode()
    with socket.create_connection(("127.0.0.1", graphdb_server.port)) as s:
        s.sendall(b"POST /_api/database HTTP/1.1\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body))
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(body)
        [(status, _)] = read_responses(s, 1)
        assert status == 201


def test_unknown_path_and_database(graphdb_server):
    c = HttpClient(graphdb_server.port)
    r = c.request("GET", "/_api/nothing")
    assert (r.status, r.body["errorNum"]) == (404, 404)
    r = c.request("GET", "/_db/no_such_db/_api/collection")
    assert (r.status, r.body["errorNum"], r.body["error"], r.body["code"]) == (404, 1228, True, 404)
    c.close()


def test_request_counter_counts_routes_but_not_itself(graphdb):
    graphdb.reset_stats()
    assert graphdb.stats() == {"total": 0, "routes": {}}
    graphdb.request("GET", "/_api/collection")
    graphdb.request("GET", "/_api/collection")
    graphdb.request("POST", "/_api/cursor", {"query": "RETURN 1"})
    stats = graphdb.stats()
    assert stats == graphdb.stats()
    assert stats["total"] == 3
    assert stats["routes"] == {"GET /_api/collection": 2, "POST /_api/cursor": 1}


def test_basic_authentication(monkeypatch):
    monkeypatch.setenv("KESTRUNE_GRAPHDB_PASSWORD", "s3cret")
    server = start_graphdb("--user", "root")
    try:
        anon = HttpClient(server.port)
        r = anon.request("GET", "/_api/version")
        assert (r.status, r.body["errorNum"]) == (401, 11)
        assert "www-authenticate" in r.headers
        r = anon.request("GET", "/_api/version", headers={"X-Omit-Www-Authenticate": "1"})
        assert r.status == 401 and "www-authenticate" not in r.headers
        assert anon.request("GET", "/_local/stats").status == 401
        assert anon.request("OPTIONS", "/_api/version").status == 200
        wrong = HttpClient(server.port, auth=("root", "s3cre"))
        assert wrong.request("GET", "/_api/version").status == 401
        bad_header = anon.request("GET", "/_api/version",
                                  headers={"Authorization": "Basic " + base64.b64encode(b"root").decode()})
        assert bad_header.status == 401
        good = HttpClient(server.port, auth=("root", "s3cret"))
        assert good.request("GET", "/_api/version").status == 200
        routes = good.request("GET", "/_local/stats").body["routes"]
        assert routes == {"GET (unauthorized)": 5, "GET /_api/version": 1}
        for c in (anon, wrong, good):
            c.close()
    finally:
        server.stop()


def test_user_without_password_is_refused(monkeypatch):
    monkeypatch.delenv("KESTRUNE_GRAPHDB_PASSWORD", raising=False)
    with pytest.raises(RuntimeError):
        start_graphdb("--user", "root")


def test_concurrent_clients_on_keep_alive_connections(graphdb):
    import threading

    from fixtures_graphdb import DatabaseClient

    graphdb.request("POST", "/_api/collection", {"name": "hits"})
    errors = []

    def worker(t: int):
        c = DatabaseClient(graphdb.port, graphdb.name)
        try:
            for i in range(50):
                r = c.request("POST", "/_api/document/hits", {"_key": f"t{t}_{i}", "t": t})
                if r.status != 202:
                    errors.append(r.body)
                rows = c.query("FOR h IN hits FILTER h.t == @t RETURN 1", {"t": t}, batchSize=7)
                if len(rows) != i + 1:
                    errors.append((t, i, len(rows)))
        finally:
            c.close()

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert graphdb.request("GET", "/_api/collection/hits/count").body["count"] == 400


def one_reply(port: int, request: bytes) -> int:
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        return read_responses(s, 1)[0][0]


def test_made_up_methods_and_paths_leave_the_counter_keys_fixed(monkeypatch):
    """Every refused request is counted under a fixed route, never under text the client chose."""
    monkeypatch.setenv("KESTRUNE_GRAPHDB_PASSWORD", "s3cret")
    server = start_graphdb("--user", "root")
    auth = b"Authorization: Basic " + base64.b64encode(b"root:s3cret") + b"\r\n"
    try:
        for i in range(20):
            method = b"M%d" % i + b"X" * 20_000
            for headers in (b"", auth):
                assert one_reply(server.port, method + b" /_api/version HTTP/1.1\r\n" + headers + b"\r\n") == 405
            path = b"/_api/made_up_%d" % i + b"Y" * 2_000
            assert one_reply(server.port, b"GET " + path + b" HTTP/1.1\r\n" + auth + b"\r\n") == 404
            assert one_reply(server.port, b"PATCH " + path + b" HTTP/1.1\r\n\r\n") == 401
        routes = HttpClient(server.port, auth=("root", "s3cret")).request("GET", "/_local/stats").body["routes"]
        assert routes == {"GET /_api/(unknown)": 20, "PATCH (unauthorized)": 20}
    finally:
        server.stop()


def test_a_connection_that_sends_nothing_is_closed_after_the_read_timeout():
    """The first request (header and body) is due within --read-timeout; --idle-timeout only runs between requests."""
    server = start_graphdb("--read-timeout", "1", "--idle-timeout", "600")
    try:
        silent = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        partial = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        partial.sendall(b"GET /_api/version HTTP/1.1\r\nX-Never: ")
        short_body = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        short_body.sendall(b"POST /_api/database HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"name\"")
        kept = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        kept.sendall(b"GET /_api/version HTTP/1.1\r\n\r\n")
        assert read_responses(kept, 1)[0][0] == 200
        for s in (silent, partial, short_body):
            assert s.recv(1) == b""  # closed by the server long before the idle timeout
            s.close()
        # The kept-alive connection outlived the read timeout of the others.
        kept.sendall(b"GET /_api/version HTTP/1.1\r\n\r\n")
        assert read_responses(kept, 1)[0][0] == 200
        kept.close()
    finally:
        server.stop()


def test_the_vector_server_shares_the_refusal_of_made_up_methods():
    """The HTTP layer both C++ servers share refuses them before the vector server's route statistics."""
    exe = os.path.join(os.path.dirname(sys.executable), "kestrune-vectordb")
    server = start_local_server([exe])
    try:
        for i in range(20):
            method = b"M%d" % i + b"X" * 20_000
            assert one_reply(server.port, method + b" /collections HTTP/1.1\r\n\r\n") == 405
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
            s.sendall(b"GET /_local/stats HTTP/1.1\r\n\r\n")
            stats = json.loads(read_responses(s, 1)[0][1])
        assert not any("XXXX" in route for route in stats["by_route"]), stats
    finally:
        server.stop()
