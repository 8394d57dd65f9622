"""OpenAI-compatible embeddings and chat server: ``POST /v1/embeddings`` and
``POST /v1/chat/completions`` (also without the ``/v1`` prefix).

Product API
    POST /v1/embeddings         {"model", "input": str | [str], "dimensions"?, "encoding_format"?,
                                 "task_type"?} -> {"object": "list", "data": [...], "model", "usage"}
    POST /v1/chat/completions   {"model", "messages": [{"role", "content"}, ...], ...}
                                -> {"object": "chat.completion", "choices": [{"message": ...}], ...}
                                The reply's content is "Summary: " followed by the first non-blank
                                line of the last user message: deterministic, like the vectors.

Test API (outside the product's namespace, under /_local/)
    GET  /_local/stats     request counters and the time spent producing replies
    GET  /_local/requests  the API requests received: method, path, headers, body
    POST /_local/faults    a JSON list of faults; each one is used up by one API request
                           (embeddings or chat completions, whichever comes first)
    POST /_local/reset     clears counters, the request log and pending faults

A fault is an object with any of:
    "status": int            reply with this status and an OpenAI-style error body
    "retry_after": str|num   adds a Retry-After header (use with 429/503)
    "code": str              the error's type and code (default by status)
    "delay": float           seconds to wait before replying
    "body": "not-json" | "no-data" | "no-embedding" | "no-items"   a malformed 200 reply
                             (chat: "no-data" drops "choices", "no-embedding" the message
                             content, "no-items" gives an empty "choices" list)

Command-line switches set the same faults from the start (``--fail-429 N`` etc.),
``--delay`` slows every reply, ``--api-key`` requires a bearer key and
``--reject-task-type`` answers 400 to requests carrying "task_type", as the
OpenAI API does for arguments it does not know.

With ``--api-key`` every route, the test API included, answers 401 to a
request without the key before its body is read. The request log keeps
credential headers redacted and holds at most ``MAX_LOGGED_BYTES`` of bodies
(the oldest entries go first; a body larger than that is kept truncated).

Hostile input: bodies above ``--max-body`` bytes get 413, a malformed or
repeated Content-Length 400 and a Transfer-Encoding 411 (the connection is
closed after each); JSON nested too deeply to decode or holding NaN or
Infinity gets 400, and so do texts that are not valid Unicode (lone
surrogates), embedding requests whose reply would hold more than
``MAX_REPLY_VALUES`` numbers, parameters out of the API's range and faults
that could not be applied. A connection idle for ``--timeout`` seconds is
dropped, and so is a request that has not fully arrived ``--timeout`` seconds
after its first byte (408), however steadily it trickles in.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import io
import json
import math
import socket
import struct
import sys
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_DIMENSION = 1536
DEFAULT_MAX_BODY = 32 * 1024 * 1024
DEFAULT_TIMEOUT = 60.0
# Texts x dimensions of one embeddings reply: 2048 texts of 2048 values.
MAX_REPLY_VALUES = 1 << 22
_MAX_LOGGED_REQUESTS = 1000
# Body bytes the request log holds; whole entries are dropped oldest first.
MAX_LOGGED_BYTES = 16 * 1024 * 1024
# Headers whose values are credentials: logged as "[redacted]".
_CREDENTIAL_HEADERS = frozenset(
    {"authorization", "proxy-authorization", "api-key", "x-api-key", "cookie"})
# Chat parameters checked as the OpenAI API checks them: name -> (lowest, highest).
_CHAT_RANGES = {"temperature": (0.0, 2.0), "top_p": (0.0, 1.0),
                "presence_penalty": (-2.0, 2.0), "frequency_penalty": (-2.0, 2.0)}
MAX_CHOICES = 128
_VECTOR_CACHE_BYTES = 64 * 1024 * 1024  # of encoded vectors; emptied when full
_FAULT_BODIES = ("not-json", "no-data", "no-embedding", "no-items")


def vector_for(text: str, dimension: int) -> list[float]:
    """The unit vector of `text`: hash-derived, the same on every run."""
    raw = hashlib.shake_256(text.encode("utf-8")).digest(2 * dimension)
    ints = struct.unpack(f"<{dimension}h", raw)
    norm = sum(i * i for i in ints) ** 0.5 or 1.0
    return [i / norm for i in ints]


class State:
    """Everything the handlers share; every access holds `lock`."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.lock = threading.Lock()
        self.default_dimension = args.dimension
        self.api_key = args.api_key
        self.reject_task_type = args.reject_task_type
        self.delay = args.delay
        self.malformed = args.malformed
        self.max_body = args.max_body
        self.initial_faults = (
            [{"status": 429, "retry_after": args.retry_after}] * args.fail_429
            + [{"status": 500}] * args.fail_500
        )
        self.cache: dict[tuple[str, int], str] = {}
        self.cache_bytes = 0
        self.reset()

    def reset(self) -> None:
        self.faults: deque[dict] = deque(self.initial_faults)
        self.requests: deque[tuple[int, dict]] = deque()  # (body bytes held, entry)
        self.logged_bytes = 0
        self.stats = {"requests": 0, "embeddings": 0, "chat_completions": 0, "texts": 0,
                      "faults": 0, "busy_seconds": 0.0}

    def log_request(self, path: str, headers, body: bytes) -> None:
        """Appends one API request to the log, within its bounds. Holds `lock`."""
        entry = {
            "method": "POST",
            "path": path,
            "headers": {k.lower(): "[redacted]" if k.lower() in _CREDENTIAL_HEADERS else v
                        for k, v in headers.items()},
            "body": body[:MAX_LOGGED_BYTES].decode("utf-8", "replace"),
        }
        if len(body) > MAX_LOGGED_BYTES:
            entry["truncated"] = True
        size = min(len(body), MAX_LOGGED_BYTES)
        while self.requests and (self.logged_bytes + size > MAX_LOGGED_BYTES
                                 or len(self.requests) >= _MAX_LOGGED_REQUESTS):
            self.logged_bytes -= self.requests.popleft()[0]
        self.requests.append((size, entry))
        self.logged_bytes += size

    def next_fault(self) -> dict:
        if self.faults:
            return self.faults.popleft()
        return {"body": self.malformed} if self.malformed else {}

    def vector_json(self, text: str, dimension: int) -> str:
        key = (text, dimension)
        with self.lock:
            hit = self.cache.get(key)
        if hit is not None:
            return hit
        encoded = json.dumps(vector_for(text, dimension))
        with self.lock:
            if self.cache_bytes + len(encoded) > _VECTOR_CACHE_BYTES:
                self.cache.clear()
                self.cache_bytes = 0
            if key not in self.cache:
                self.cache_bytes += len(encoded)
            self.cache[key] = encoded
        return encoded


def _error_body(message: str, kind: str, code=None, param=None) -> bytes:
    return json.dumps(
        {"error": {"message": message, "type": kind, "param": param, "code": code}}
    ).encode()


def _invalid(message: str, param=None) -> tuple[int, bytes, dict]:
    return 400, _error_body(message, "invalid_request_error", None, param), {}


def _refuse_constant(name: str):
    raise ValueError(f"{name} is not JSON")


def _is_number(value) -> bool:
    return type(value) in (int, float) and math.isfinite(value)


def _is_unicode(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _usable_fault(fault) -> bool:
    """Whether every field of `fault` that an API request reads has a usable value."""
    if not isinstance(fault, dict):
        return False
    status, delay = fault.get("status", 200), fault.get("delay", 0)
    return (
        type(status) is int and 100 <= status <= 599
        and (delay is None or type(delay) in (int, float) and 0 <= delay < 1e6)
        and fault.get("body") in (None, *_FAULT_BODIES)
    )


class _DeadlineReader(io.RawIOBase):
    """The connection's receiving side, bounded per request as a whole.

    Waiting for a request's first byte may take `idle` seconds; from that byte
    on, the request must be in within `deadline` seconds however the bytes are
    spread. `begin` rearms it for the next request of a kept-alive connection.
    """

    def __init__(self, sock: socket.socket, idle: float, deadline: float) -> None:
        self.sock, self.idle, self.limit = sock, idle, deadline
        self.ends_at: float | None = None
        self.expired = False

    def begin(self) -> None:
        self.ends_at, self.expired = None, False

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        if self.ends_at is None:
            self.sock.settimeout(self.idle)
        else:
            left = self.ends_at - time.monotonic()
            if left <= 0:
                self.expired = True
                raise TimeoutError("request deadline passed")
            self.sock.settimeout(left)
        try:
            got = self.sock.recv_into(buffer)
        except TimeoutError:
            self.expired = self.ends_at is not None
            raise
        if got and self.ends_at is None:
            self.ends_at = time.monotonic() + self.limit
        return got


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kestrune-embedapi/1"
    # Headers and body go out in two writes; without TCP_NODELAY a small body
    # waits for the client's delayed ACK (~40 ms) on a kept-alive connection.
    disable_nagle_algorithm = True
    state: State  # set on the subclass made by serve()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.server.verbose:
            sys.stderr.write("embedapi: " + format % args + "\n")

    # -- plumbing ---------------------------------------------------------------

    def setup(self):
        super().setup()
        self.rfile.close()  # the socket's file, replaced by one that keeps the deadline
        self.reader = _DeadlineReader(self.connection, self.timeout, self.timeout)
        self.rfile = io.BufferedReader(self.reader)

    def handle_one_request(self):
        self.reader.begin()
        super().handle_one_request()  # a time-out ends it with close_connection set
        if self.reader.expired:  # a slow sender: say why before dropping it
            self.request_version = "HTTP/1.1"
            self.requestline = getattr(self, "requestline", "")
            try:
                self.connection.settimeout(1.0)
                self._reply(408, _error_body(
                    f"The request did not arrive within {self.timeout:g} seconds",
                    "invalid_request_error"), {"Connection": "close"})
            except OSError:
                pass

    def _authorized(self) -> bool:
        """Whether the request carries the key (always, without --api-key).

        Otherwise it has been answered 401 and the connection is to be closed:
        its body is never read.
        """
        key = self.state.api_key
        if key is None:
            return True
        auth = self.headers.get("Authorization", "")
        if hmac.compare_digest(auth.encode("utf-8", "surrogateescape"),
                               f"Bearer {key}".encode("utf-8", "surrogateescape")):
            return True
        with self.state.lock:
            self.state.stats["requests"] += 1
        received = auth.removeprefix("Bearer ")
        self.close_connection = True
        # Echoes what it got, as some providers do: clients must not pass it on.
        self._reply(401, _error_body(f"Incorrect API key provided: {received}.",
                                     "invalid_request_error", "invalid_api_key"))
        return False

    def parse_request(self):
        # Server time starts once a request line has arrived, not while the
        # connection waits idle for it.
        self.started = time.perf_counter()
        return super().parse_request()

    def _read_body(self) -> bytes | None:
        """The request body, or None after replying 400/411/413 to a bad framing."""
        if "Transfer-Encoding" in self.headers:
            # Only Content-Length framing is read; the rest of the stream
            # cannot be trusted to start a request.
            self.close_connection = True
            self._reply(411, _error_body("Transfer-Encoding is not supported; send Content-Length",
                                         "invalid_request_error"))
            return None
        lengths = set(self.headers.get_all("Content-Length") or ["0"])
        try:
            if len(lengths) != 1:
                raise ValueError
            raw = lengths.pop()
            if not raw.isascii() or not raw.isdigit():
                raise ValueError
            length = int(raw)
        except ValueError:
            self.close_connection = True
            self._reply(400, _error_body("Invalid Content-Length", "invalid_request_error"))
            return None
        if length > self.state.max_body:
            self.close_connection = True
            self._reply(413, _error_body(f"Request body of {length} bytes exceeds the limit of "
                                         f"{self.state.max_body}", "invalid_request_error"))
            return None
        return self.rfile.read(length) if length else b""

    def _reply(self, status: int, body: bytes, headers: dict | None = None,
               content_type: str = "application/json") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _reply_json(self, status: int, value) -> None:
        self._reply(status, json.dumps(value).encode())

    # -- routes -----------------------------------------------------------------

    def do_GET(self):  # noqa: N802 - http.server's naming
        state = self.state
        if not self._authorized():
            return None
        if self.path == "/_local/stats":
            with state.lock:
                stats = dict(state.stats, pending_faults=len(state.faults))
            return self._reply_json(200, stats)
        if self.path == "/_local/requests":
            with state.lock:
                logged = [entry for _, entry in state.requests]
            return self._reply_json(200, logged)
        with state.lock:
            state.stats["requests"] += 1
        if self.path in ("/v1/models", "/models"):
            return self._reply_json(200, {"object": "list", "data": []})
        self._reply(404, _error_body(f"Unknown path {self.path}", "invalid_request_error"))

    def do_POST(self):  # noqa: N802
        state = self.state
        if not self._authorized():
            return None
        body = self._read_body()
        if body is None:
            return None
        if self.path == "/_local/reset":
            with state.lock:
                state.reset()
            return self._reply_json(200, {"ok": True})
        if self.path == "/_local/faults":
            try:
                faults = json.loads(body, parse_constant=_refuse_constant)
                assert isinstance(faults, list) and all(map(_usable_fault, faults))
            except (ValueError, AssertionError, RecursionError):
                return self._reply(400, _error_body(
                    "faults must be a JSON list of objects with an integer 'status', a finite "
                    "'delay' of at least 0 and a known 'body'", "invalid_request_error"))
            with state.lock:
                state.faults.extend(faults)
            return self._reply_json(200, {"pending": len(state.faults)})
        if self.path in ("/v1/embeddings", "/embeddings"):
            return self._api_request(body, "embeddings", self._embeddings_answer)
        if self.path in ("/v1/chat/completions", "/chat/completions"):
            return self._api_request(body, "chat_completions", self._chat_answer)
        with state.lock:
            state.stats["requests"] += 1
        self._reply(404, _error_body(f"Unknown path {self.path}", "invalid_request_error"))

    def _api_request(self, body: bytes, counter: str, answer) -> None:
        """Logs and counts one API request, applies the next fault, and replies."""
        state = self.state
        started = self.started
        with state.lock:
            state.stats["requests"] += 1
            state.stats[counter] += 1
            state.log_request(self.path, self.headers, body)
            fault = state.next_fault()
            if fault:
                state.stats["faults"] += 1
        delay = float(fault.get("delay", state.delay) or 0)
        if delay > 0:
            time.sleep(delay)
            started = time.perf_counter()
        status, payload, headers = self._checked(body, fault, answer)
        try:
            self._reply(status, payload, headers)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client gave up (its time-out)
        with state.lock:
            state.stats["busy_seconds"] += time.perf_counter() - started

    def _checked(self, body: bytes, fault: dict, answer) -> tuple[int, bytes, dict]:
        """An injected status or an unreadable body; else `answer`."""
        if fault.get("status", 200) != 200:
            status = fault["status"]
            headers = {}
            if "retry_after" in fault and fault["retry_after"] is not None:
                headers["Retry-After"] = str(fault["retry_after"])
            if "retry_after_ms" in fault:
                headers["retry-after-ms"] = str(fault["retry_after_ms"])
            kind = fault.get("code") or ("rate_limit_exceeded" if status == 429 else "server_error")
            return status, _error_body(f"Injected failure {status}", kind, kind), headers

        try:
            request = json.loads(body, parse_constant=_refuse_constant)
        except (ValueError, RecursionError):  # RecursionError: nesting too deep to decode
            return 400, _error_body("We could not parse the JSON body of your request.",
                                    "invalid_request_error"), {}
        if not isinstance(request, dict):
            return 400, _error_body("The request body must be a JSON object.",
                                    "invalid_request_error"), {}
        return answer(request, fault)

    def _embeddings_answer(self, request: dict, fault: dict) -> tuple[int, bytes, dict]:
        state = self.state
        if state.reject_task_type and "task_type" in request:
            return 400, _error_body("Unrecognized request argument supplied: task_type",
                                    "invalid_request_error"), {}
        model = request.get("model")
        texts = request.get("input")
        if isinstance(texts, str):
            texts = [texts]
        if not isinstance(model, str) or not model:
            return 400, _error_body("you must provide a model parameter",
                                    "invalid_request_error"), {}
        if not isinstance(texts, list) or not texts or not all(isinstance(t, str) for t in texts):
            return 400, _error_body("'input' must be a string or a non-empty list of strings",
                                    "invalid_request_error", None), {}
        dimension = request.get("dimensions")
        if dimension is None:
            dimension = state.default_dimension
        if not isinstance(dimension, int) or isinstance(dimension, bool) or dimension < 1:
            return 400, _error_body("dimensions must be a positive integer",
                                    "invalid_request_error"), {}
        if len(texts) * dimension > MAX_REPLY_VALUES:
            return 400, _error_body(f"{len(texts)} inputs of {dimension} dimensions exceed the "
                                    f"limit of {MAX_REPLY_VALUES} values per request",
                                    "invalid_request_error"), {}
        if not all(map(_is_unicode, texts)):
            return 400, _error_body("'input' must be valid Unicode text (no lone surrogates)",
                                    "invalid_request_error"), {}
        encoding = request.get("encoding_format", "float")
        if encoding not in ("float", "base64"):
            return _invalid(f"Invalid value for 'encoding_format': {encoding!r}; it must be "
                            "'float' or 'base64'", "encoding_format")
        with state.lock:
            state.stats["texts"] += len(texts)

        items = []
        for index, text in enumerate(texts):
            if fault.get("body") == "no-embedding":
                items.append('{"object": "embedding", "index": %d}' % index)
                continue
            if encoding == "base64":
                vec = vector_for(text, dimension)
                packed = base64.b64encode(struct.pack(f"<{dimension}f", *vec)).decode()
                embedding = json.dumps(packed)
            else:
                embedding = state.vector_json(text, dimension)
            items.append('{"object": "embedding", "index": %d, "embedding": %s}' % (index, embedding))
        tokens = sum(len(t.split()) for t in texts)
        usage = '{"prompt_tokens": %d, "total_tokens": %d}' % (tokens, tokens)
        if fault.get("body") == "not-json":
            return 200, b'{"object": "list", "data": [', {}
        if fault.get("body") == "no-items":
            items = []
        if fault.get("body") == "no-data":
            return 200, ('{"object": "list", "model": %s, "usage": %s}'
                         % (json.dumps(model), usage)).encode(), {}
        payload = '{"object": "list", "data": [%s], "model": %s, "usage": %s}' % (
            ", ".join(items), json.dumps(model), usage)
        return 200, payload.encode(), {}


    def _chat_answer(self, request: dict, fault: dict) -> tuple[int, bytes, dict]:
        model = request.get("model")
        messages = request.get("messages")
        if not isinstance(model, str) or not model:
            return 400, _error_body("you must provide a model parameter",
                                    "invalid_request_error"), {}
        if (not isinstance(messages, list) or not messages
                or not all(isinstance(m, dict) and isinstance(m.get("role"), str)
                           and isinstance(m.get("content"), str) for m in messages)):
            return 400, _error_body("'messages' must be a non-empty list of objects with a "
                                    "string 'role' and 'content'", "invalid_request_error"), {}
        refused = _chat_parameter_error(request)
        if refused:
            return _invalid(*refused)
        users = [m["content"] for m in messages if m["role"] == "user"]
        first = next((line.strip() for line in (users[-1] if users else "").splitlines()
                      if line.strip()), "")
        content = "Summary: " + (first or "(empty)")
        prompt_tokens = sum(len(m["content"].split()) for m in messages)
        completion_tokens = len(content.split())
        choices = request.get("n") or 1
        reply = {
            "id": "chatcmpl-" + hashlib.sha256(json.dumps(messages).encode()).hexdigest()[:24],
            "object": "chat.completion",
            "created": 0,
            "model": model,
            "choices": [{"index": i, "message": {"role": "assistant", "content": content},
                         "finish_reason": "stop"} for i in range(choices)],
            "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                      "total_tokens": prompt_tokens + completion_tokens},
        }
        malformed = fault.get("body")
        if malformed == "not-json":
            return 200, b'{"object": "chat.completion", "choices": [', {}
        if malformed == "no-data":
            del reply["choices"]
        elif malformed == "no-items":
            reply["choices"] = []
        elif malformed == "no-embedding":
            del reply["choices"][0]["message"]["content"]
        return 200, json.dumps(reply).encode(), {}


def _chat_parameter_error(request: dict) -> tuple[str, str] | None:
    """(message, parameter) for the first chat parameter the API would refuse."""
    for message in request["messages"]:
        if not (_is_unicode(message["role"]) and _is_unicode(message["content"])):
            return "'messages' must be valid Unicode text (no lone surrogates)", "messages"
    for name in ("n", "max_tokens", "max_completion_tokens"):
        value = request.get(name)
        if value is None:
            continue
        highest = MAX_CHOICES if name == "n" else 1 << 31
        if type(value) is not int or not 1 <= value <= highest:
            return f"Invalid value for '{name}': it must be an integer from 1 to {highest}", name
    for name, (lowest, highest) in _CHAT_RANGES.items():
        value = request.get(name)
        if value is not None and not (_is_number(value) and lowest <= value <= highest):
            return f"Invalid value for '{name}': it must be a number from {lowest:g} to {highest:g}", name
    stream = request.get("stream")
    if stream not in (None, False):
        return ("Streaming is not supported by this server; send 'stream': false" if stream is True
                else "Invalid value for 'stream': it must be a boolean"), "stream"
    return None


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    verbose = False


def serve(args: argparse.Namespace) -> Server:
    # `timeout` is the socket time-out of every connection: an idle or stalled
    # client is dropped instead of holding its thread for ever.
    handler = type("BoundHandler", (Handler,), {"state": State(args), "timeout": args.timeout})
    server = Server((args.host, args.port), handler)
    server.verbose = args.verbose
    return server


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="kestrune-embedapi", description=__doc__.split("\n")[0])
    p.add_argument("--host", "--bind", dest="host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=8089, help="0 picks a free port and prints it first")
    p.add_argument("--dimension", type=int, default=DEFAULT_DIMENSION,
                   help="vector length when a request gives no 'dimensions'")
    p.add_argument("--api-key", default=None, help="require 'Authorization: Bearer <key>'")
    p.add_argument("--reject-task-type", action="store_true",
                   help="answer 400 to requests that carry 'task_type'")
    p.add_argument("--fail-429", type=int, default=0, metavar="N",
                   help="answer the first N API requests with 429")
    p.add_argument("--retry-after", default="1", help="Retry-After of the injected 429 replies")
    p.add_argument("--fail-500", type=int, default=0, metavar="N",
                   help="then answer the next N with 500")
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before every reply")
    p.add_argument("--malformed", choices=_FAULT_BODIES, default=None,
                   help="send this malformed 200 reply to every request")
    p.add_argument("--max-body", type=int, default=DEFAULT_MAX_BODY,
                   help="largest request body in bytes (larger: 413)")
    p.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                   help="seconds an idle or stalled connection is kept")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return p.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        server = serve(args)
    except OSError as exc:
        raise SystemExit(f"kestrune-embedapi: cannot listen on {args.host}:{args.port}: {exc}") from None
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
