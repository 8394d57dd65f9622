"""Connection life cycle and schema bootstrap."""

from __future__ import annotations

import logging
import socket
import threading
import time

import pytest

from conftest import route_counts, sent
from fixtures_graphdb import HttpClient, start_graphdb
from kestrune.storage.arango import ArangoClient, ArangoConnectionError, ArangoServerError

DOCUMENT_COLLECTIONS = [
    "code_entities", "symbol_nodes", "commits", "files", "embedding_cache", "file_baselines",
    "indexing_checkpoints", "repos",
]
EDGE_COLLECTIONS = ["relationships", "modified_in", "file_contains", "commit_touches"]
WANTED_GRAPH = {
    "relationships": (["code_entities", "files", "symbol_nodes"], ["code_entities", "files", "symbol_nodes"]),
    "modified_in": (["code_entities"], ["commits"]),
    "file_contains": (["files"], ["code_entities"]),
    "commit_touches": (["commits"], ["files"]),
}
CREATIONS = ("POST /_api/collection", "POST /_api/database", "POST /_api/gharial",
             "POST /_api/gharial/{graph}/edge", "PUT /_api/gharial/{graph}/edge/{collection}")


def graph_definitions(graphdb) -> dict:
    body = graphdb.request("GET", "/_api/gharial/code_graph").body["graph"]
    return {d["collection"]: (sorted(d["from"]), sorted(d["to"])) for d in body["edgeDefinitions"]}


def test_first_connect_creates_database_schema_and_graph(graphdb_server, settings):
    settings.arango_url = graphdb_server.url
    settings.arango_db = f"fresh_{time.monotonic_ns()}"
    client = ArangoClient()
    client.connect()
    db = HttpClient(graphdb_server.port)
    prefix = f"/_db/{settings.arango_db}"
    for name in DOCUMENT_COLLECTIONS + EDGE_COLLECTIONS:
        info = db.request("GET", f"{prefix}/_api/collection/{name}").body
        assert info["type"] == (3 if name in EDGE_COLLECTIONS else 2), name
    indexes = []
    for name in ("code_entities", "commits", "symbol_nodes", "relationships", "file_baselines"):
        for idx in db.request("GET", f"{prefix}/_api/index?collection={name}").body["indexes"]:
            if idx["type"] not in ("primary", "edge"):
                indexes.append((name, idx["type"], idx["fields"], idx["unique"], idx["sparse"]))
    assert len(indexes) == 19
    assert [i for i in indexes if i[3]] == [
        ("commits", "hash", ["repo", "commit_sha"], True, False),
        ("file_baselines", "persistent", ["repo", "file"], True, False),
    ]
    assert sum(1 for i in indexes if i[1] == "hash") == 6
    graph = db.request("GET", f"{prefix}/_api/gharial/code_graph").body["graph"]
    assert [d["collection"] for d in graph["edgeDefinitions"]] == list(WANTED_GRAPH)
    assert graph["orphanCollections"] == []
    assert client.db.name == settings.arango_db


def test_second_connect_creates_nothing(store, graphdb, graphdb_server):
    before = route_counts(graphdb_server)
    again = ArangoClient()
    again.connect()
    delta = sent(before, route_counts(graphdb_server))
    assert not [r for r in delta if r in CREATIONS], delta
    assert delta["POST /_api/index"] == 19  # the descriptions are always sent
    assert graph_definitions(graphdb) == {k: (sorted(f), sorted(t)) for k, (f, t) in WANTED_GRAPH.items()}


def test_existing_graph_is_reconciled(arango_settings, graphdb, graphdb_server):
    for name in DOCUMENT_COLLECTIONS:
        graphdb.request("POST", "/_api/collection", {"name": name})
    for name in EDGE_COLLECTIONS + ["extra_edges"]:
        graphdb.request("POST", "/_api/collection", {"name": name, "type": 3})
    r = graphdb.request("POST", "/_api/gharial", {"name": "code_graph", "edgeDefinitions": [
        # Same collections in another order: left alone.
        {"collection": "relationships", "from": ["symbol_nodes", "files", "code_entities"],
         "to": ["files", "symbol_nodes", "code_entities"]},
        # An extra from-collection: replaced by exactly the declared lists.
        {"collection": "modified_in", "from": ["code_entities", "files"], "to": ["commits"]},
        {"collection": "file_contains", "from": ["files"], "to": ["code_entities"]},
        # A fifth definition of another writer: kept. commit_touches is missing.
        {"collection": "extra_edges", "from": ["files"], "to": ["files"]},
    ]})
    assert r.status in (201, 202), r.body
    before = route_counts(graphdb_server)
    ArangoClient().connect()
    delta = sent(before, route_counts(graphdb_server))
    assert delta.get("PUT /_api/gharial/{graph}/edge/{collection}") == 1
    assert delta.get("POST /_api/gharial/{graph}/edge") == 1
    assert "POST /_api/gharial" not in delta and "POST /_api/collection" not in delta
    defs = graph_definitions(graphdb)
    assert defs["modified_in"] == (["code_entities"], ["commits"])
    assert defs["commit_touches"] == (["commits"], ["files"])
    assert defs["extra_edges"] == (["files"], ["files"])


def test_refused_index_is_logged_and_connect_goes_on(arango_settings, graphdb, caplog):
    graphdb.request("POST", "/_api/collection", {"name": "commits"})
    for key in ("c1", "c2"):  # duplicates for the unique (repo, commit_sha) index
        graphdb.request("POST", "/_api/document/commits", {"_key": key, "repo": "r", "commit_sha": "s"})
    client = ArangoClient()
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        client.connect()
    messages = [r.getMessage() for r in caplog.records if r.name == "kestrune.storage.arango"]
    assert len(messages) == 1 and messages[0].startswith("Unable to ensure index on commits: "), messages
    indexes = graphdb.request("GET", "/_api/index?collection=file_baselines").body["indexes"]
    assert any(i["fields"] == ["repo", "file"] and i["unique"] for i in indexes)  # later ones sent


def test_life_cycle_states(arango_settings, graphdb_server, settings):
    client = ArangoClient()
    assert client._client is None and client._db is None
    with pytest.raises(RuntimeError, match=r"^ArangoDB not connected\. Call connect\(\) first\.$"):
        client.db
    client.close()  # nothing to close

    settings.arango_url = "http://127.0.0.1:1"  # nothing listens there
    with pytest.raises(ArangoConnectionError):
        client.connect()
    assert client._client is not None and client._db is None
    with pytest.raises(RuntimeError, match="not connected"):
        client.get_entity("x")

    settings.arango_url = graphdb_server.url
    client.connect()
    handle = client.db
    assert client.db is handle
    client.close()
    assert client.db is handle
    assert client.get_entity("missing") is None  # a closed client reconnects on demand


@pytest.fixture(scope="module")
def secured_server():
    server = start_graphdb("--user", "admin", "--password", "s3cret-pass")
    yield server
    server.stop()


def test_basic_auth_and_no_secret_in_errors(secured_server, settings):
    settings.arango_url = secured_server.url
    settings.arango_db = "secured"
    settings.arango_user = "admin"
    settings.arango_password = "wrong-s3cret"
    client = ArangoClient()
    with pytest.raises(ArangoServerError) as err:
        client.connect()
    assert err.value.http_code == 401 and err.value.error_code == 11
    assert "wrong-s3cret" not in str(err.value)
    settings.arango_password = "s3cret-pass"
    client.connect()
    assert client.get_entity("nothing") is None


def test_stalled_server_times_out(settings):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = []
    stop = threading.Event()

    def accept_and_stall():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])  # never answers
            except OSError:
                pass

    thread = threading.Thread(target=accept_and_stall, daemon=True)
    thread.start()
    try:
        settings.arango_url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        settings.arango_timeout = 0.5
        start = time.monotonic()
        with pytest.raises(ArangoConnectionError) as err:
            ArangoClient().connect()
        assert err.value.timed_out
        assert time.monotonic() - start < 5
    finally:
        stop.set()
        thread.join()
        for s in accepted:
            s.close()
        listener.close()


def test_get_arango_publishes_before_connecting(graphdb_server, settings, monkeypatch):
    import kestrune.storage.arango as module

    monkeypatch.setattr(module, "_arango_client", None)
    settings.arango_url = "http://127.0.0.1:1"
    with pytest.raises(ArangoConnectionError):
        module.get_arango()
    first = module._arango_client
    with pytest.raises(RuntimeError, match="not connected"):
        first.db
    # A failed connect is tried again by the next call, on the same instance.
    settings.arango_url = graphdb_server.url
    assert module.get_arango() is first
    assert first.db.has_collection("repos")
    first.close()


def test_tls_certificate_is_verified(settings, tmp_path):
    import shutil
    import ssl
    import subprocess

    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    requests = []

    def serve_once():
        conn, _ = listener.accept()
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                requests.append(tls.recv(4096))  # only reached when the client trusts us
        except (ssl.SSLError, OSError):
            pass

    thread = threading.Thread(target=serve_once, daemon=True)
    thread.start()
    try:
        settings.arango_url = f"https://127.0.0.1:{listener.getsockname()[1]}"
        settings.arango_timeout = 5.0
        with pytest.raises(ArangoConnectionError):
            ArangoClient().connect()  # self-signed: refused by certificate verification
        thread.join(5)
        assert requests == []
    finally:
        listener.close()


def test_settings_are_read_from_the_module_attribute(arango_settings, monkeypatch, graphdb):
    """Replacing kestrune.storage.arango.settings is what connect sees."""
    import types

    from kestrune.config import settings as host_settings
    from kestrune.storage import arango

    module_settings = types.SimpleNamespace(**vars(host_settings))
    # The host's object now points nowhere; only the module's one works.
    monkeypatch.setattr(host_settings, "arango_url", "http://127.0.0.1:9")
    monkeypatch.setattr(host_settings, "arango_db", "not_this_one")
    monkeypatch.setattr(arango, "settings", module_settings)
    client = arango.ArangoClient()
    client.connect()
    try:
        assert client.db.name == graphdb.name
    finally:
        client.close()
