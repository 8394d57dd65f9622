"""The native HTTP client against a real HTTP server on 127.0.0.1."""

from __future__ import annotations

import http.server
import threading
import time

import pytest

from kestrune import _testing as t


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    connections: set = set()
    seen: list = []

    def log_message(self, *args):
        pass

    def _reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        Handler.connections.add(self.client_address[1])
        Handler.seen.append((self.command, self.path, dict(self.headers), b""))
        if self.path == "/slow":
            time.sleep(5.0)  # far beyond the client's timeout
        self._reply(200, b"hello", [("X-Thing", "Value")])

    def do_HEAD(self):
        self._reply(204)

    def _with_body(self):
        n = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(n)
        Handler.seen.append((self.command, self.path, dict(self.headers), body))
        self._reply(201, body[::-1])

    do_POST = do_PUT = do_PATCH = do_DELETE = _with_body


@pytest.fixture(scope="module")
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()


def test_methods_bodies_and_headers(server):
    client = t.HttpClient()
    status, body, headers = client.request("GET", server + "/a?b=1")
    assert (status, body, headers["x-thing"]) == (200, b"hello", "Value")
    big = b"x" * 200_000 + b"end"
    for method in ("POST", "PUT", "PATCH", "DELETE"):
        status, body, _ = client.request(method, server + "/p", [("X-Key", "k")], big.decode())
        assert (status, body) == (201, big[::-1])
        m, path, hdrs, sent = Handler.seen[-1]
        assert (m, path, sent, hdrs["X-Key"]) == (method, "/p", big, "k")
        assert "Expect" not in hdrs
    assert client.request("HEAD", server + "/h")[0] == 204


def test_connections_are_kept_alive(server):
    client = t.HttpClient()
    Handler.connections.clear()
    for _ in range(20):
        assert client.request("GET", server + "/k")[0] == 200
    assert len(Handler.connections) == 1


def test_timeout_and_refused_connection_are_distinguished(server):
    client = t.HttpClient()
    with pytest.raises(ValueError, match="^timeout: "):
        client.request("GET", server + "/slow", timeout=0.2)
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(ValueError, match="^connect: ") as info:
        client.request("GET", f"http://user:hunter2@127.0.0.1:{port}/x?token=abc")
    assert "hunter2" not in str(info.value) and "abc" not in str(info.value)


def test_url_encode():
    assert t.url_encode("a b/c%d_é~.-") == "a%20b%2Fc%25d_%C3%A9~.-"
