"""The repository registry and the process-wide client."""

from __future__ import annotations

import http.client
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import kestrune.storage.arango as arango_module
from kestrune.storage.arango import ArangoClient, ArangoServerError
from servers import free_port
from history_fixtures import arango_settings, store  # noqa: F401


def test_create_read_and_update(store):
    assert store.get_repo_config("my/repo") is None
    created = store.upsert_repo_config("my/repo")
    assert created == {"_key": "my_repo", "name": "my/repo"}
    cfg = store.upsert_repo_config("my/repo", "/src", False, None, True, 0, "c1",
                                   version_stamp={"a": 1}, generations=[{"g": 1}])
    assert cfg["ingest_commits"] is False and cfg["commit_limit"] == 0 and "summarize_commits" not in cfg
    stored = store.get_repo_config("my.repo")  # the key rule merges both names
    assert stored["name"] == "my/repo" and stored["path"] == "/src" and stored["last_commit_sha"] == "c1"
    # None means not given: nothing is cleared; maps merge, lists are replaced.
    store.upsert_repo_config("my.repo", path=None, version_stamp={"b": 2}, generations=[{"g": 2}])
    stored = store.get_repo_config("my/repo")
    assert stored["path"] == "/src" and stored["name"] == "my/repo"
    assert stored["version_stamp"] == {"a": 1, "b": 2} and stored["generations"] == [{"g": 2}]


def test_upsert_returns_what_it_read(store):
    store.upsert_repo_config("demo", path="/p")
    before = store.get_repo_config("demo")
    returned = store.upsert_repo_config("demo")
    assert returned == before  # the document as read, with the revision that was read
    assert store.get_repo_config("demo")["path"] == "/p"


def test_fenced_document_is_read_as_is(store):
    store.upsert_entities_with_fencing("demo", [{"id": "e", "repo": "demo"}], 3, "A")
    cfg = store.get_repo_config("demo")
    assert set(cfg) == {"_key", "_id", "_rev", "name", "last_lock_token", "last_lock_owner_id",
                        "lock_fenced_at"}


def test_delete_and_list(store):
    store.upsert_repo_config("a")
    store.upsert_repo_config("b", path="/b")
    assert sorted(r["name"] for r in store.list_repos()) == ["a", "b"]
    assert store.delete_repo_config("a") is True
    assert store.delete_repo_config("a") is False
    assert [r["name"] for r in store.list_repos()] == ["b"]


def test_list_repos_swallows_every_error(settings):
    assert ArangoClient().list_repos() == []


class _Interposer:
    """A forwarding HTTP proxy that runs `hook` once, before the first request
    whose method and path start match, is passed on."""

    def __init__(self, upstream_port, method, path_part, hook):
        outer = self
        self.fired = False

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _forward(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if not outer.fired and self.command == method and path_part in self.path:
                    outer.fired = True
                    hook()
                conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=30)
                headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
                conn.request(self.command, self.path, body=body or None, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                self.send_response(resp.status)
                for k, v in resp.getheaders():
                    if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                conn.close()

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _forward

            def do_HEAD(self):
                self._forward()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_registry_update_refused_after_concurrent_fenced_write(arango_settings, graphdb_server, settings):
    direct = ArangoClient()
    direct.connect()
    direct.upsert_entities_with_fencing("demo", [{"id": "e", "repo": "demo"}], 5, "A")

    def fenced_write():
        direct.upsert_entities_with_fencing("demo", [{"id": "e", "repo": "demo"}], 9, "B")

    proxy = _Interposer(graphdb_server.port, "PATCH", "/_api/document/repos/", fenced_write)
    try:
        settings.arango_url = f"http://127.0.0.1:{proxy.port}"
        slow = ArangoClient()
        slow.connect()
        with pytest.raises(ArangoServerError) as err:
            slow.upsert_repo_config("demo", path="/p")
        assert proxy.fired and err.value.http_code == 412
    finally:
        proxy.close()
    doc = direct.get_repo_config("demo")
    assert doc["last_lock_token"] == 9 and doc["last_lock_owner_id"] == "B"
    assert "path" not in doc
    # Called again, the update goes through and keeps the newer fencing fields.
    direct.upsert_repo_config("demo", path="/p")
    doc = direct.get_repo_config("demo")
    assert doc["path"] == "/p" and doc["last_lock_token"] == 9


def test_registry_unconnected_raises():
    client = ArangoClient()
    for call in (lambda: client.get_repo_config("a"), lambda: client.upsert_repo_config("a"),
                 lambda: client.delete_repo_config("a")):
        with pytest.raises(RuntimeError, match="ArangoDB not connected"):
            call()


@pytest.fixture
def fresh_accessor(monkeypatch):
    monkeypatch.setattr(arango_module, "_arango_client", None)
    monkeypatch.setattr(arango_module, "_arango_connect_failed", None)
    yield
    client = arango_module._arango_client
    if client is not None:
        client.close()


def test_get_arango_creates_once_and_connects(fresh_accessor, arango_settings):
    assert arango_module._arango_client is None
    first = arango_module.get_arango()
    assert arango_module._arango_client is first
    assert arango_module.get_arango() is first
    assert first.list_repos() == [] and first.db.has_collection("repos")


def test_get_arango_retries_a_failed_connect(fresh_accessor, arango_settings, graphdb_server, settings):
    settings.arango_url = f"http://127.0.0.1:{free_port()}"
    with pytest.raises(Exception):
        arango_module.get_arango()
    published = arango_module._arango_client
    assert isinstance(published, ArangoClient)
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        published.get_repo_config("x")
    # Still unreachable: the same instance, another failed connect.
    with pytest.raises(Exception):
        arango_module.get_arango()
    assert arango_module._arango_client is published
    settings.arango_url = graphdb_server.url
    assert arango_module.get_arango() is published
    assert published.get_repo_config("x") is None
    assert arango_module.get_arango() is published
