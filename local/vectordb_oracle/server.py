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

When the environment variable KESTRUNE_VECTORDB_API_KEY is set, every request
(the test API included) must carry it in the ``api-key`` header (or as a
bearer token); the key is checked before the body is read.

Hostile input is refused and the server goes on serving: a body over
_MAX_BODY_BYTES (413), a missing or malformed Content-Length on a request
with a body, JSON nested deeper than _MAX_JSON_DEPTH, and NaN or infinite
numbers anywhere in a body (400).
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
# Qdrant's own default request limit (service.max_request_size_mb).
_MAX_BODY_BYTES = 32 * 1024 * 1024
# serde_json's default recursion limit, as the real server parses.
_MAX_JSON_DEPTH = 128


class _BadRequest(Exception):
    """A request refused before its route runs: status, error text, and
    whether the connection must close (its body was not read)."""

    def __init__(self, status: int, message: str, close: bool) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.close = close


_LARGE_EXPONENT = re.compile(rb"[eE][+-]?[0-9]{3}")


def _reject_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a valid JSON number")


def _finite_float(text: str) -> float:
    value = float(text)
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError(f"number {text} is out of range")
    return value


def _too_deep(value: Any, limit: int) -> bool:
    """Whether containers nest deeper than `limit` (walked without recursion)."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, dict):
            children = item.values()
        elif isinstance(item, list):
            children = item
        else:
            continue
        if depth > limit:
            return True
        stack.extend((child, depth + 1) for child in children if isinstance(child, (dict, list)))
    return False


def parse_body(raw: bytes) -> Any:
    """The JSON of a request body, or ApiError 400: malformed text, NaN or
    infinities, or nesting deeper than _MAX_JSON_DEPTH."""
    # A float overflows to infinity only with an exponent of three digits or
    # more; only then is each float checked (a call per number is slow on
    # bulk upserts). NaN and the infinities as words are refused always.
    checked = {"parse_float": _finite_float} if _LARGE_EXPONENT.search(raw) else {}
    try:
        body = json.loads(raw, parse_constant=_reject_constant, **checked)
    except RecursionError:
        raise ApiError(400, "Format error in JSON body: recursion limit exceeded") from None
    except ValueError as e:
        raise ApiError(400, f"Format error in JSON body: {e}") from None
    if _too_deep(body, _MAX_JSON_DEPTH):
        raise ApiError(400, "Format error in JSON body: recursion limit exceeded")
    return body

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

    def _refuse(self, status: int, message: str, close: bool) -> None:
        """An error reply; `close` when the request's body was left unread."""
        if close:
            self.close_connection = True
        body = json.dumps({"status": {"error": message}, "time": 0.0}, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def _read_body(self) -> bytes:
        """The request body, read only after the key was checked and only up
        to _MAX_BODY_BYTES."""
        header = self.headers.get("Content-Length")
        if header is None:
            if self.headers.get("Transfer-Encoding"):
                raise _BadRequest(411, "Length required", close=True)
            return b""
        text = header.strip()
        if not (text.isascii() and text.isdigit()):  # also refuses "-1", "+5", "1e3", ""
            raise _BadRequest(400, f"Bad request: invalid Content-Length {header!r}", close=True)
        length = int(text)
        if length > _MAX_BODY_BYTES:
            raise _BadRequest(413, f"Payload too large: {length} bytes, the limit is {_MAX_BODY_BYTES}",
                              close=True)
        raw = self.rfile.read(length) if length else b""
        if len(raw) != length:
            raise _BadRequest(400, "Bad request: body shorter than its Content-Length", close=True)
        return raw

    def _dispatch(self, method: str) -> None:
        started = time.perf_counter()
        parts = urlsplit(self.path)
        try:
            if not self._authorized():
                raise _BadRequest(401, "Unauthorized: Invalid API key or JWT", close=True)
            raw = self._read_body()
        except _BadRequest as e:
            self._refuse(e.status, e.message, e.close)
            return
        if parts.path.startswith("/_local/"):
            self._local_api(method, parts.path)
            return

        query = dict(parse_qsl(parts.query))
        status, payload, route, body = 404, None, method + " ?", None
        try:
            for m, regex, pattern, name, write in _COMPILED:
                match = regex.match(parts.path) if m == method else None
                if match is None:
                    continue
                route = f"{method} {pattern}"
                if raw:
                    body = parse_body(raw)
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
