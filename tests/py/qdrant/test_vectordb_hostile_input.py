"""The local Qdrant-compatible server refuses hostile input with a clear
error and goes on serving: non-finite numbers, bad point ids, deep JSON, bad
or oversized Content-Length, and requests without the API key (checked
before the body is read, on the test API too)."""

from __future__ import annotations

import json
import socket
import urllib.parse

import pytest

from fixtures_vectordb import VectorDb, http_json, vectordb_command
from servers import start_local_server

HYBRID = {
    "vectors": {"dense": {"size": 4, "distance": "Cosine"}},
    "sparse_vectors": {"sparse": {"modifier": "idf"}},
}


def upsert_body(vector: str = "[1, 2, 3, 4]", point_id: str = "1", payload: str = '{"repo": "r"}') -> bytes:
    return (f'{{"points": [{{"id": {point_id}, "vector": {{"dense": {vector}}}, '
            f'"payload": {payload}}}]}}').encode()


def raw_exchange(port: int, head: bytes, body: bytes = b"", timeout: float = 30.0) -> tuple[int, dict, bytes]:
    """Sends `head` (request line and headers, without the blank line) and
    `body` on a new connection; returns the status, headers and body of the
    reply, read until the server closes or the reply's length is read."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(head + b"\r\n\r\n" + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        header_text, _, rest = data.partition(b"\r\n\r\n")
        lines = header_text.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, headers, rest


@pytest.fixture
def collection(vectordb: VectorDb) -> VectorDb:
    assert vectordb.call("PUT", f"/collections/{vectordb.collection}", HYBRID)[0] == 200
    return vectordb


def points_count(db: VectorDb) -> int:
    return db.call("GET", f"/collections/{db.collection}")[1]["result"]["points_count"]


@pytest.mark.parametrize(
    "body",
    [
        pytest.param(upsert_body(vector="[Infinity, 1, 2, 3]"), id="infinity-in-vector"),
        pytest.param(upsert_body(vector="[-Infinity, 1, 2, 3]"), id="minus-infinity"),
        pytest.param(upsert_body(vector="[NaN, 1, 2, 3]"), id="nan-in-vector"),
        pytest.param(upsert_body(vector="[1e999, 1, 2, 3]"), id="overflowing-number"),
        pytest.param(upsert_body(payload='{"repo": "r", "score": NaN}'), id="nan-in-payload"),
        pytest.param(upsert_body(point_id="-1"), id="negative-id"),
        pytest.param(upsert_body(point_id=str(2**64)), id="id-beyond-64-bits"),
    ],
)
def test_non_finite_numbers_and_bad_ids_are_refused(collection: VectorDb, body: bytes):
    status, reply = collection.call("PUT", f"/collections/{collection.collection}/points?wait=true", body)
    assert status == 400
    assert reply["status"]["error"].startswith("Format error in JSON body")
    assert points_count(collection) == 0
    # Nothing stored, and every reply stays valid JSON.
    status, reply = collection.call("POST", f"/collections/{collection.collection}/points/scroll", {})
    assert status == 200 and reply["result"]["points"] == []


@pytest.mark.parametrize(
    "path, body",
    [
        ("/collections/{c}/points", {"ids": [-1]}),
        ("/collections/{c}/points/delete", {"points": [-5]}),
        ("/collections/{c}/points/payload", {"payload": {"a": 1}, "points": [-2]}),
        ("/collections/{c}/points/scroll", {"offset": -3}),
    ],
)
def test_negative_ids_are_refused_wherever_ids_are_named(collection: VectorDb, path, body):
    status, reply = collection.call("POST", path.format(c=collection.collection), body)
    assert status == 400 and "is not a valid point ID" in reply["status"]["error"]


def test_deep_json_is_a_400(collection: VectorDb, vectordb_server):
    deep = b"[" * 100_000 + b"]" * 100_000
    for payload in (deep, b'{"filter": ' + b'{"must": [' * 200 + b"]}" * 200 + b"}"):
        status, reply = collection.call("POST", f"/collections/{collection.collection}/points/scroll", payload)
        assert status == 400, reply
        assert reply["status"]["error"].startswith("Format error in JSON body")
    assert collection.call("GET", "/collections")[0] == 200  # still serving


@pytest.mark.parametrize("length", ["abc", "-1", "+5", "1e3", " ", "\u00b2"])
def test_malformed_content_length_is_a_400_and_the_connection_closes(vectordb_server, length):
    head = (f"POST /collections/x/points/scroll HTTP/1.1\r\nHost: localhost\r\n"
            f"Content-Length: {length}").encode("latin-1")
    status, headers, body = raw_exchange(vectordb_server.port, head, b"{}")
    assert status == 400
    assert headers.get("connection", "").lower() == "close"
    assert "Content-Length" in json.loads(body)["status"]["error"]
    assert http_json("GET", vectordb_server.url + "/collections")[0] == 200


def test_a_body_over_the_limit_is_refused_unread(vectordb_server):
    head = b"PUT /collections/x/points HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000000"
    # No body is sent: the answer must come from the header alone.
    status, headers, _ = raw_exchange(vectordb_server.port, head, timeout=30)
    assert status == 413 and headers.get("connection", "").lower() == "close"


@pytest.fixture(scope="module")
def keyed_server():
    server = start_local_server(vectordb_command(), env={"KESTRUNE_VECTORDB_API_KEY": "s3cret"})
    yield server
    server.stop()


@pytest.mark.parametrize(
    "method, path",
    [("GET", "/_local/requests"), ("GET", "/_local/stats"), ("POST", "/_local/reset"), ("GET", "/collections")],
)
def test_every_route_needs_the_key(keyed_server, method, path):
    body = {} if method == "POST" else None
    assert http_json(method, keyed_server.url + path, body)[0] == 401
    assert http_json(method, keyed_server.url + path, body, headers={"api-key": "wrong"})[0] == 401
    assert http_json(method, keyed_server.url + path, body, headers={"api-key": "s3cret"})[0] == 200


def test_the_key_is_checked_before_the_body_is_read(keyed_server):
    head = b"PUT /collections/x/points HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20000000"
    # The announced body never comes: a server that read it first would wait.
    status, headers, body = raw_exchange(keyed_server.port, head, timeout=30)
    assert status == 401 and headers.get("connection", "").lower() == "close"
    assert json.loads(body)["status"]["error"].startswith("Unauthorized")


@pytest.mark.parametrize(
    "raw_name",
    [
        pytest.param("%2E%2E", id="dot-dot"),
        pytest.param("..%2Fx", id="parent-path"),
        pytest.param("a%2Fb", id="slash"),
        pytest.param("a%00b", id="nul"),
        pytest.param("%ff%fe", id="invalid-utf8"),
        pytest.param("%C0%AF", id="overlong-utf8"),
        pytest.param("n" * 256, id="over-255-bytes"),
    ],
)
def test_collection_names_that_cannot_be_stored_are_refused_unchanged(vectordb: VectorDb, raw_name: str):
    before = vectordb.call("GET", "/collections")[1]["result"]["collections"]
    status, reply = vectordb.call("PUT", f"/collections/{raw_name}", HYBRID)
    assert 400 <= status < 500 and "name" in reply["status"]["error"], reply
    status, _ = vectordb.call("PUT", f"/collections/{raw_name}/points?wait=true", upsert_body())
    assert status == 404
    assert vectordb.call("GET", "/collections")[1]["result"]["collections"] == before


def test_the_longest_allowed_name_is_kept(vectordb: VectorDb):
    name = urllib.parse.quote("é" * 127 + "x")  # 255 bytes
    assert vectordb.call("PUT", f"/collections/{name}", HYBRID)[0] == 200
    try:
        assert vectordb.call("PUT", f"/collections/{name}/points?wait=true", upsert_body())[0] == 200
        assert points_count(VectorDb(vectordb.url, name)) == 1
    finally:
        vectordb.call("DELETE", f"/collections/{name}")


def test_unknown_methods_are_refused_before_anything_is_recorded(vectordb_server):
    before = http_json("GET", vectordb_server.url + "/_local/stats")[1]
    for i in range(20):
        head = f"X{'M' * 2000}{i} /collections HTTP/1.1\r\nHost: localhost".encode()
        status, _, _ = raw_exchange(vectordb_server.port, head)
        assert status in (400, 405)
    status, _, _ = raw_exchange(vectordb_server.port, b"PATCH /collections/x/nowhere HTTP/1.1\r\nHost: localhost")
    assert status == 404
    after = http_json("GET", vectordb_server.url + "/_local/stats")[1]
    # Statistics keep a fixed set of keys: no method text becomes one.
    assert set(after["by_route"]) - set(before["by_route"]) <= {"PATCH ?"}
    assert after["requests"] == before["requests"] + 1
