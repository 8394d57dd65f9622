"""Qdrant-compatible REST server over the client library's local mode.

Product API (Qdrant REST, JSON envelope {"result", "status": "ok", "time"};
errors {"status": {"error": "..."}, "time"} with Qdrant's HTTP statuses)
    GET    /                                       version information
    GET    /collections                            list
    GET    /collections/{c}                        collection info
    GET    /collections/{c}/exists
    PUT    /collections/{c}                        create
    DELETE /collections/{c}                        delete
    PUT    /collections/{c}/index                  create a payload index
    PUT    /collections/{c}/points                 upsert (with update_filter)
    POST   /collections/{c}/points                 retrieve by ids
    POST   /collections/{c}/points/delete          delete by ids or filter
    POST   /collections/{c}/points/payload         set payload
    PUT    /collections/{c}/points/payload         overwrite payload
    POST   /collections/{c}/points/scroll
    POST   /collections/{c}/points/count
    POST   /collections/{c}/points/query           Query API (prefetch, fusion)

Write endpoints accept the query parameters ``wait`` and ``ordering``; one
store has nothing to wait for or to order, so both are checked and ignored.

Test API (outside Qdrant's namespace, under /_local/)
    GET  /_local/stats     {"requests": n, "by_route": {"PUT /collections/{c}": n, ...}}
    GET  /_local/requests  the product requests received, oldest first:
                           [{"method", "path", "query", "body", "status"}]
    POST /_local/reset     clears the counters and the request log

When the environment variable KESTRUNE_VECTORDB_API_KEY is set, product
requests must carry it in the ``api-key`` header (or as a bearer token).
"""

from __future__ import annotations

import argparse
import hmac
import importlib.metadata
import json
import os
import re
import signal
import sys
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable
from urllib.parse import parse_qsl, unquote, urlsplit

from .engine import ApiError, Engine

_MAX_LOGGED_REQUESTS = 5000
_API_KEY_ENV = "KESTRUNE_VECTORDB_API_KEY"

# (method, route pattern, handler name, is a write)
_ROUTES: list[tuple[str, str, str, bool]] = [
    ("GET", "/", "version", False),
    ("GET", "/collections", "list_collections", False),
    ("GET", "/collections/{c}", "collection_info", False),
    ("GET", "/collections/{c}/exists", "collection_exists", False),
    ("PUT", "/collections/{c}", "create_collection", False),
    ("DELETE", "/collections/{c}", "delete_collection", False),
    ("PUT", "/collections/{c}/index", "create_index", True),
    ("PUT", "/collections/{c}/points", "upsert", True),
    ("POST", "/collections/{c}/points", "retrieve", False),
    ("POST", "/collections/{c}/points/delete", "delete_points", True),
    ("POST", "/collections/{c}/points/payload", "set_payload", True),
    ("PUT", "/collections/{c}/points/payload", "overwrite_payload", True),
    ("POST", "/collections/{c}/points/scroll", "scroll", False),
    ("POST", "/collections/{c}/points/count", "count", False),
    ("POST", "/collections/{c}/points/query", "query", False),
]
_COMPILED = [
    (method, re.compile("^" + pattern.replace("{c}", "(?P<c>[^/]+)") + "$"), pattern, name, write)
    for method, pattern, name, write in _ROUTES
]


class State:
    """Counters and the request log; every access holds `lock`."""

    def __init__(self, engine: Engine, api_key: str | None) -> None:
        self.engine = engine
        self.api_key = api_key
        self.lock = threading.Lock()
        self.reset()

    def reset(self) -> None:
        self.requests = 0
        self.by_route: dict[str, int] = {}
        self.log: deque[dict] = deque(maxlen=_MAX_LOGGED_REQUESTS)

    def record(self, entry: dict, route: str) -> None:
        with self.lock:
            self.requests += 1
            self.by_route[route] = self.by_route.get(route, 0) + 1
            self.log.append(entry)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kestrune-vectordb/1"
    state: State  # set on the subclass made by serve()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.server.verbose:
            sys.stderr.write("vectordb: " + format % args + "\n")

    def do_GET(self):
        self._dispatch("GET")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_POST(self):
        self._dispatch("POST")

    def do_DELETE(self):
        self._dispatch("DELETE")

    # -- plumbing -------------------------------------------------------------------

    def _reply(self, status: int, payload: Any) -> None:
        body = json.dumps(payload, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _authorized(self) -> bool:
        key = self.state.api_key
        if not key:
            return True
        given = self.headers.get("api-key")
        if given is None:
            auth = self.headers.get("Authorization", "")
            given = auth[7:] if auth.startswith("Bearer ") else ""
        return hmac.compare_digest(given.encode(), key.encode())

    def _dispatch(self, method: str) -> None:
        started = time.perf_counter()
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if parts.path.startswith("/_local/"):
            self._local_api(method, parts.path)
            return

        query = dict(parse_qsl(parts.query))
        status, payload, route, body = 404, None, method + " ?", None
        try:
            if not self._authorized():
                raise ApiError(401, "Unauthorized: Invalid API key or JWT")
            for m, regex, pattern, name, write in _COMPILED:
                match = regex.match(parts.path) if m == method else None
                if match is None:
                    continue
                route = f"{method} {pattern}"
                if raw:
                    try:
                        body = json.loads(raw)
                    except ValueError as e:
                        raise ApiError(400, f"Format error in JSON body: {e}") from None
                if write:
                    Engine.check_write_params(query)
                collection = unquote(match.group("c")) if "c" in regex.groupindex else None
                result = self._run(name, collection, body)
                # The root answers with the bare version document, as Qdrant does.
                status, payload = 200, result if name == "version" else {"result": result, "status": "ok"}
                break
            else:
                raise ApiError(404, f"Not found: {method} {parts.path}")
        except ApiError as e:
            status, payload = e.status, {"status": {"error": e.message}}
        except Exception as e:  # a fault of the server itself
            status, payload = 500, {"status": {"error": f"Service internal error: {e}"}}
        if route != "GET /":
            payload["time"] = time.perf_counter() - started
        self.state.record(
            {"method": method, "path": parts.path, "query": query, "body": body, "status": status},
            route,
        )
        self._reply(status, payload)

    def _run(self, name: str, collection: str | None, body: Any) -> Any:
        engine = self.state.engine
        handlers: dict[str, Callable[[], Any]] = {
            "version": lambda: {
                "title": "qdrant - vector search engine (kestrune-vectordb, local mode)",
                "version": importlib.metadata.version("qdrant-client"),
            },
            "list_collections": engine.list_collections,
            "collection_info": lambda: engine.collection_info(collection),
            "collection_exists": lambda: engine.collection_exists(collection),
            "create_collection": lambda: engine.create_collection(collection, body),
            "delete_collection": lambda: engine.delete_collection(collection),
            "create_index": lambda: engine.create_index(collection, body),
            "upsert": lambda: engine.upsert(collection, body),
            "retrieve": lambda: engine.retrieve(collection, body),
            "delete_points": lambda: engine.delete_points(collection, body),
            "set_payload": lambda: engine.set_payload(collection, body, overwrite=False),
            "overwrite_payload": lambda: engine.set_payload(collection, body, overwrite=True),
            "scroll": lambda: engine.scroll(collection, body),
            "count": lambda: engine.count(collection, body),
            "query": lambda: engine.query(collection, body),
        }
        return handlers[name]()

    def _local_api(self, method: str, path: str) -> None:
        state = self.state
        if method == "GET" and path == "/_local/stats":
            with state.lock:
                self._reply(200, {"requests": state.requests, "by_route": dict(state.by_route)})
        elif method == "GET" and path == "/_local/requests":
            with state.lock:
                self._reply(200, list(state.log))
        elif method == "POST" and path == "/_local/reset":
            with state.lock:
                state.reset()
            self._reply(200, {"ok": True})
        else:
            self._reply(404, {"error": f"no such test endpoint: {method} {path}"})


def serve(port: int, data_dir: str | None, verbose: bool = False,
          host: str = "127.0.0.1") -> ThreadingHTTPServer:
    engine = Engine(data_dir)
    state = State(engine, os.environ.get(_API_KEY_ENV) or None)
    handler = type("BoundHandler", (Handler,), {"state": state})
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    server.verbose = verbose
    server.engine = engine
    return server


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="kestrune-vectordb", description="Qdrant-compatible REST server (local mode)"
    )
    parser.add_argument("--host", "--bind", dest="host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=6333, help="0 picks a free port")
    parser.add_argument("--data-dir", default=None, help="persist here (default: memory only)")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)

    try:
        server = serve(args.port, args.data_dir, args.verbose, args.host)
    except OSError as exc:
        raise SystemExit(f"kestrune-vectordb: cannot listen on {args.host}:{args.port}: {exc}") from None
    print(server.server_address[1], flush=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        server.engine.close()
    return 0
