"""kestrune-embedapi against hostile clients: the API key on every route, a
request log that cannot grow without bound, slow senders, and parameters the
OpenAI API refuses."""

from __future__ import annotations

import json
import select
import socket
import time

import pytest

from fixtures_embedapi import guarded_embedapi, start_embedapi
from kestrune._local.embedapi.server import MAX_LOGGED_BYTES

KEY = "sk-guard-5e21a9"


def exchange(port: int, head: str, body: bytes = b"") -> tuple[int, dict]:
    """Sends one request (the body may be shorter than announced) and reads the reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(head.encode() + b"\r\n" + body)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
            top, _, payload = reply.partition(b"\r\n\r\n")
            length = int(top.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
            if len(payload) >= length:
                break
    return int(reply.split(b" ", 2)[1]), json.loads(payload)


def request_head(method: str, path: str, *headers: str) -> str:
    return f"{method} {path} HTTP/1.1\r\nHost: x\r\n" + "".join(f"{h}\r\n" for h in headers)


@pytest.fixture(scope="module")
def guarded():
    with guarded_embedapi(KEY) as api:
        yield api


@pytest.mark.parametrize(
    "method, path",
    [("GET", "/_local/requests"), ("GET", "/_local/stats"), ("POST", "/_local/faults"),
     ("POST", "/_local/reset"), ("POST", "/v1/embeddings"), ("POST", "/v1/chat/completions"),
     ("GET", "/v1/models"), ("POST", "/nosuch")],
)
@pytest.mark.parametrize("auth", [None, "Bearer sk-wrong", f"Basic {KEY}", f"Bearer {KEY}x"])
def test_every_route_refuses_a_missing_or_wrong_key_before_reading_the_body(guarded, method, path, auth):
    guarded.faults({"status": 500})
    # The body announced is never sent: the reply cannot wait for it.
    head = request_head(method, path, "Content-Length: 1000", *([f"Authorization: {auth}"] if auth else []))
    status, reply = exchange(guarded.server.port, head)
    assert status == 401
    assert reply["error"]["code"] == "invalid_api_key"
    assert guarded.stats()["pending_faults"] == 1  # neither used up nor reset
    assert guarded.requests() == []
    guarded.reset()


def test_logged_headers_hold_no_credentials(guarded):
    body = json.dumps({"model": "m", "input": "x"}).encode()
    head = request_head("POST", "/v1/embeddings", f"Authorization: Bearer {KEY}",
                        "Cookie: session=c00k1e", "X-Api-Key: xk-123", "Api-Key: ak-456",
                        "Proxy-Authorization: Basic cHJveHk=", "X-Trace: t-1",
                        f"Content-Length: {len(body)}")
    assert exchange(guarded.server.port, head, body)[0] == 200
    (logged,) = guarded.requests()
    headers = logged["headers"]
    for name in ("authorization", "cookie", "x-api-key", "api-key", "proxy-authorization"):
        assert headers[name] == "[redacted]"
    assert headers["x-trace"] == "t-1"
    text = json.dumps(logged)
    assert not [s for s in (KEY, "c00k1e", "xk-123", "ak-456", "cHJveHk=") if s in text]
    guarded.reset()


def test_request_log_is_bounded_in_bytes(embedapi):
    # Refused bodies are logged too: the log holds the newest within its bound.
    sizes = [MAX_LOGGED_BYTES // 3] * 4 + [MAX_LOGGED_BYTES + 1000]
    for number, size in enumerate(sizes):
        body = b"%d" % number + b" " * (size - 1)
        head = request_head("POST", "/v1/embeddings", f"Content-Length: {size}")
        assert exchange(embedapi.server.port, head, body)[0] == 400
    (last,) = embedapi._call("/_local/requests")  # the oversized one pushed out the rest
    assert last["truncated"] is True and len(last["body"]) == MAX_LOGGED_BYTES
    assert last["body"].startswith("4 ")
    embedapi.reset()
    for number, size in enumerate(sizes[:4]):
        body = b"%d" % number + b" " * (size - 1)
        head = request_head("POST", "/v1/embeddings", f"Content-Length: {size}")
        assert exchange(embedapi.server.port, head, body)[0] == 400
    logged = embedapi._call("/_local/requests")
    assert [r["body"][0] for r in logged] == ["1", "2", "3"]
    assert sum(len(r["body"]) for r in logged) <= MAX_LOGGED_BYTES


@pytest.fixture(scope="module")
def impatient():
    api = start_embedapi("--timeout", "1")
    yield api
    api.server.stop()


@pytest.mark.parametrize(
    "head",
    ["POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nX-Padding: ",
     "POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"],
    ids=["header", "body"],
)
def test_a_request_trickling_in_is_dropped_at_its_deadline(impatient, head):
    # Each byte comes well within the 1 s idle time-out, but the request as a
    # whole cannot take longer than that: the server answers 408 and closes.
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", impatient.server.port), timeout=30) as sock:
        sock.sendall(head.encode())
        reply = b""
        while time.monotonic() - started < 60:
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                reply += chunk
                continue
            try:
                sock.sendall(b"a")
            except OSError:  # closed: what it sent is still to be read
                continue
    assert reply.startswith(b"HTTP/1.1 408 "), reply
    assert "error" in json.loads(reply.partition(b"\r\n\r\n")[2])
    assert impatient.stats()["requests"] == 0


OK_CHAT = {"model": "m", "messages": [{"role": "user", "content": "hello"}]}
OK_EMBED = {"model": "m", "input": "x"}


def raw_json(value: dict, **replaced: str) -> bytes:
    """`value` as JSON, with the placeholders named in `replaced` swapped for raw text."""
    text = json.dumps(value)
    for name, raw in replaced.items():
        text = text.replace(f'"<{name}>"', raw)
    return text.encode()


@pytest.mark.parametrize(
    "path, body, param",
    [
        ("/v1/embeddings", raw_json({**OK_EMBED, "encoding_format": "double"}), "encoding_format"),
        ("/v1/embeddings", raw_json({**OK_EMBED, "encoding_format": None}), "encoding_format"),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "n": 10**9}), "n"),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "n": 0}), "n"),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "max_tokens": -5}), "max_tokens"),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "max_tokens": 1.5}), "max_tokens"),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "temperature": 3}), "temperature"),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "temperature": "<t>"}, t="NaN"), None),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "top_p": "<t>"}, t="Infinity"), None),
        ("/v1/chat/completions", raw_json({**OK_CHAT, "stream": True}), "stream"),
        ("/v1/chat/completions", raw_json({"model": "m", "messages": [
            {"role": "user", "content": "a \ud800 b"}]}), "messages"),
    ],
    ids=["encoding-unknown", "encoding-null", "n-huge", "n-zero", "max-tokens-negative",
         "max-tokens-fraction", "temperature-range", "temperature-nan", "top-p-infinite",
         "stream", "lone-surrogate-chat"],
)
def test_parameters_the_api_refuses_are_400_in_its_error_shape(embedapi, path, body, param):
    head = request_head("POST", path, f"Content-Length: {len(body)}")
    status, reply = exchange(embedapi.server.port, head, body)
    assert status == 400
    assert set(reply["error"]) == {"message", "type", "param", "code"}
    assert reply["error"]["type"] == "invalid_request_error"
    assert reply["error"]["param"] == param
    assert embedapi.stats()["texts"] == 0


def test_parameters_within_range_are_answered(embedapi):
    body = raw_json({**OK_CHAT, "n": 2, "max_tokens": 16, "temperature": 0, "top_p": 1,
                     "stream": False})
    status, reply = exchange(embedapi.server.port,
                             request_head("POST", "/v1/chat/completions", f"Content-Length: {len(body)}"),
                             body)
    assert status == 200
    assert [c["message"]["content"] for c in reply["choices"]] == ["Summary: hello"] * 2
