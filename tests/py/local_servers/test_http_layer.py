"""The HTTP layer both C++ servers share, over raw sockets: fields too large
to hold, transfer codings, the whole-request deadline, and the names a
loopback server answers for."""

from __future__ import annotations

import os
import select
import socket
import sys
import time

import pytest

from servers import start_local_server

READ_TIMEOUT = 2  # seconds, --read-timeout of the servers below
# A route each server answers with 200, and one that writes.
SERVERS = {
    "kestrune-graphdb": {"probe": b"GET /_api/version", "write": b"POST /_api/database",
                         "body": b'{"name": "from_a_page"}'},
    "kestrune-vectordb": {"probe": b"GET /collections", "write": b"PUT /collections/from_a_page",
                          "body": b'{"vectors": {"size": 2, "distance": "Dot"}}'},
}


@pytest.fixture(scope="module", params=sorted(SERVERS))
def server(request):
    exe = os.path.join(os.path.dirname(sys.executable), request.param)
    started = start_local_server([exe, "--max-header-kb", "256", "--read-timeout", str(READ_TIMEOUT)])
    started.routes = SERVERS[request.param]
    yield started
    started.stop()


def exchange(port: int, data: bytes) -> tuple[int | None, bool]:
    """Sends `data`; returns the status of the first reply (None when the
    connection ended without one) and whether the server closed the
    connection after it without answering anything more."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before all of it was read
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
    if not received.startswith(b"HTTP/1.1 "):
        return None, True
    head, _, rest = received.partition(b"\r\n\r\n")
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
    return int(head.split()[1]), rest[length:] == b""


def probe(server) -> int | None:
    return exchange(server.port, server.routes["probe"] + b" HTTP/1.1\r\nConnection: close\r\n\r\n")[0]


@pytest.mark.parametrize(
    "request_tail",
    [
        pytest.param(b"X-Big: " + b"v" * 100_000 + b"\r\n\r\n", id="header-value-over-64k"),
        pytest.param(b"X-" + b"n" * 70_000 + b": v\r\n\r\n", id="header-name-over-64k"),
        pytest.param(b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: " + b"t" * 70_000 + b"\r\n\r\n",
                     id="trailer-over-64k"),
        pytest.param(b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
                     + b"".join(b"X-T%d: %s\r\n" % (i, b"t" * 1000) for i in range(400)) + b"\r\n",
                     id="trailers-over-the-header-limit"),
    ],
)
def test_fields_too_large_to_hold_are_refused_and_the_server_keeps_serving(server, request_tail):
    """Past --max-header-kb (256), or within it but past what one field can hold."""
    status, closed = exchange(server.port, server.routes["write"] + b" HTTP/1.1\r\nHost: localhost\r\n" + request_tail)
    assert (status, closed) == (431, True)
    assert probe(server) == 200


@pytest.mark.parametrize("coding", [b"bogus", b"gzip, chunked", b"chunked, gzip", b"identity"])
def test_transfer_codings_other_than_chunked_are_refused_and_the_body_never_read_as_a_request(server, coding):
    body = server.routes["probe"] + b" HTTP/1.1\r\n\r\n"  # would be answered if taken for the next request
    status, closed = exchange(
        server.port, server.routes["write"] + b" HTTP/1.1\r\nTransfer-Encoding: " + coding + b"\r\n\r\n" + body
    )
    assert status in (400, 501) and closed


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_a_body_dripped_slowly_is_cut_off_at_the_request_deadline(server, framing):
    """Every byte comes well within --read-timeout of the one before; the
    request as a whole does not."""
    head = server.routes["write"] + b" HTTP/1.1\r\nHost: localhost\r\n"
    head += b"Content-Length: 300\r\n\r\n" if framing == "content-length" else b"Transfer-Encoding: chunked\r\n\r\n12c\r\n"
    interval = READ_TIMEOUT / 10
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as s:
        s.sendall(head)
        for sent in range(300):
            try:
                s.sendall(b" ")
            except (BrokenPipeError, ConnectionResetError):
                break
            if select.select([s], [], [], interval)[0]:
                try:
                    if s.recv(65536) == b"":
                        break
                except ConnectionResetError:
                    break
        else:
            pytest.fail("the whole dripped body was read")
    # Cut off after about READ_TIMEOUT seconds: long before the 300 bytes.
    assert sent < 300
    assert probe(server) == 200


def host_cases(port: int) -> list[tuple[list[bytes], bool]]:
    """Header lines and whether a server bound to 127.0.0.1 answers them."""
    p = str(port).encode()
    return [
        ([], True),
        ([b"Host: localhost"], True),
        ([b"Host: LocalHost:" + p], True),
        ([b"Host: 127.0.0.1:" + p], True),
        ([b"Host: 127.8.9.10"], True),
        ([b"Host: [::1]:" + p], True),
        ([b"Host: localhost", b"Origin: http://localhost:3000"], True),
        ([b"Host: 127.0.0.1:" + p, b"Origin: https://127.0.0.1:" + p], True),
        ([b"Host: rebound.example:" + p], False),
        ([b"Host: rebound.example"], False),
        ([b"Host: localhost.rebound.example"], False),
        ([b"Host: 127.0.0.1.rebound.example"], False),
        ([b"Host: 10.1.2.3:" + p], False),
        ([b"Host: 2130706433"], False),
        ([b"Host: [::2]:" + p], False),
        ([b"Host: localhost:http"], False),
        ([b"Host: "], False),
        ([b"Host: localhost", b"Host: rebound.example"], False),
        ([b"Host: localhost", b"Origin: http://other.example"], False),
        ([b"Host: 127.0.0.1:" + p, b"Origin: null"], False),
        ([b"Host: localhost", b"Origin: http://localhost.other.example"], False),
    ]


def test_a_loopback_server_answers_only_loopback_names_and_local_pages(server):
    for headers, answered in host_cases(server.port):
        request = server.routes["probe"] + b" HTTP/1.1\r\nConnection: close\r\n"
        request += b"".join(h + b"\r\n" for h in headers) + b"\r\n"
        status, _ = exchange(server.port, request)
        assert status == (200 if answered else 403), headers


def test_a_write_from_another_site_is_refused_before_it_is_applied(server):
    """A form or fetch of another site's page: a simple request (text/plain)
    carrying the page's Origin."""
    body = server.routes["body"]
    write = server.routes["write"] + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/plain\r\n" % server.port
    write += b"Content-Length: %d\r\n" % len(body)
    status, closed = exchange(server.port, write + b"Origin: http://other.example\r\n\r\n" + body)
    assert (status, closed) == (403, True)
    # The same request from a local program is applied: it was the Origin that was refused.
    status, _ = exchange(server.port, write + b"Connection: close\r\n\r\n" + body)
    assert status in (200, 201)
    status, _ = exchange(server.port, write + b"Connection: close\r\n\r\n" + body)
    assert status in (400, 409)  # exists already
