"""Benchmark of the local graph server (kestrune-graphdb).

Run after `pip install .`:  .venv/bin/python bench/graphdb_bench.py [--entities N]

Reports, in one run:
  1. fenced upserts of 1,000 entities per statement (the graph store's fenced
     upsert). Two comparisons, each named for what it is:
     - batching against round trips: the same 1,000 entities written one
       document per request into an unindexed collection (not a peer: it
       shows what one statement saves over 1,000 requests);
     - a client peer: the same statement with the same bind variables sent
       by python-arango, in interleaved rounds with this script's plain
       client (http.client + json); client CPU (this process) and wall time
       per statement, medians. The server's work is the same on both sides.
  2. single-file queries over N entities (default 100,000; 10 per file) on the
     indexed collection, against a full scan of the same data (a copy of the
     collection without the index). Both sides are warmed up, then timed on
     the same files in interleaved order (the side going first alternating),
     the same number of samples each; medians. The indexed path must be at
     least 20x faster; the script exits 1 otherwise.
  3. with --baseline-binary PATH (a kestrune-graphdb built from an earlier
     revision with the same compiler flags): the HTTP layer, this build
     against that one on the same work, both with --threads 4. Client
     processes (4, and 16 for statements), each on one keep-alive connection,
     insert and read small documents and run a one-row statement; rounds
     alternate between the two servers, and the medians of 5 rounds give
     requests per second and the 99th percentile latency of each.
  4. memory (also alone with --memory-only): 100,000 documents of about
     1.07 KB loaded, then `FOR d IN docs RETURN d` read to the end through the
     cursor API ten times; resident size (VmRSS) over the raw JSON bytes
     loaded, after loading and after each read. Targets: at most 1.5x loaded,
     at most 2x after the ten reads.
With --binary PATH, parts 1, 2 and 4 run on that kestrune-graphdb instead of
the installed one: run once with each build, alternating, for before/after.
"""

from __future__ import annotations

import argparse
import http.client
import json
import multiprocessing
import os
import random
import re
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_graphdb import start_graphdb  # noqa: E402
from servers import start_local_server  # noqa: E402

STATEMENTS = os.path.join(os.path.dirname(__file__), "..", "src", "kestrune", "storage", "arango",
                          "statements.hpp")


def statement(name: str) -> str:
    """A statement production sends, as kept in statements.hpp (an R"AQL(...)AQL" constant)."""
    with open(STATEMENTS) as f:
        found = re.search(r"\b" + name + r'\[\] =\s*R"AQL\((.*?)\)AQL"', f.read(), re.S)
    if not found:
        raise RuntimeError(f"{name} not found in {STATEMENTS}")
    return found.group(1)


def in_collection(text: str, collection: str) -> str:
    """The statement with its code_entities target replaced (for the unindexed peer)."""
    if collection == "code_entities":
        return text
    out = re.sub(r"\bIN code_entities\b", f"IN {collection}", text)
    assert out != text, "no code_entities target in the statement"
    return out


FENCED_UPSERT = statement("kFencedUpsert")
FILE_QUERY = statement("kEntityNamesByFile")

ENTITIES_PER_FILE = 10
BATCH = 1000
INDEX_WARMUP = 5
INDEX_SAMPLES = 30
PEER_ROUNDS = 5  # interleaved rounds of the client peer, statements per client and round


class Client:
    def __init__(self, port: int, db: str):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        self.db = db

    def call(self, method: str, path: str, body=None, expect=(200, 201, 202)):
        # Bytes, so that http.client sends head and body in one write (a str
        # body goes in a second write that waits for the delayed ACK).
        data = None if body is None else json.dumps(body).encode()
        self.conn.request(method, f"/_db/{self.db}{path}", body=data,
                          headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        out = json.loads(resp.read() or b"null")
        if resp.status not in expect:
            raise RuntimeError(f"{method} {path}: {resp.status} {out}")
        return out

    def query(self, aql: str, bind: dict) -> list:
        r = self.call("POST", "/_api/cursor", {"query": aql, "bindVars": bind, "batchSize": 10_000})
        rows = r["result"]
        while r["hasMore"]:
            r = self.call("POST", f"/_api/cursor/{r['id']}")
            rows += r["result"]
        return rows


def pair_medians(samples: dict) -> dict:
    """{name: [(a, b), ...]} -> {name: (median of a, median of b)}."""
    return {name: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v))
            for name, v in samples.items()}


def entity(i: int) -> dict:
    f = i // ENTITIES_PER_FILE
    return {"_key": f"e{i}", "name": f"func_{i}", "type": "function", "repo": "bench",
            "file": f"src/pkg{f % 97}/module_{f}.py", "start_line": (i % ENTITIES_PER_FILE) * 20,
            "end_line": (i % ENTITIES_PER_FILE) * 20 + 15, "language": "python",
            "text": f"def func_{i}(x):\n    return x + {i}\n"}


def file_query(c: Client, collection: str, file: str, repo) -> list:
    return c.query(in_collection(FILE_QUERY, collection), {"file": file, "repo": repo})


def fenced_upsert(c: Client, collection: str, entities: list, token: int) -> dict:
    [row] = c.query(in_collection(FENCED_UPSERT, collection),
                    {"repo": "bench", "repo_key": "bench", "entities": entities,
                     "lock_token": token, "lock_owner_id": "bench-owner"})
    return row


# ---- 1b. Client peer: python-arango on the same statement -------------------------

def client_peer(c: Client, port: int, n: int) -> None:
    from arango import ArangoClient  # python-arango

    db = ArangoClient(hosts=f"http://127.0.0.1:{port}").db("bench", verify=False)
    text = in_collection(FENCED_UPSERT, "code_entities")
    batches = [[dict(entity(i), text=f"peer {r}") for i in range(BATCH)] for r in range(2 * PEER_ROUNDS)]
    token = [2 * 10**6]

    def bind(entities):
        token[0] += 1
        return {"repo": "bench", "repo_key": "bench", "entities": entities,
                "lock_token": token[0], "lock_owner_id": "bench-owner"}

    def plain(entities):
        [row] = c.query(text, bind(entities))
        return row

    def peer(entities):
        [row] = list(db.aql.execute(text, bind_vars=bind(entities), batch_size=10_000))
        return row

    samples = {"plain client": [], "python-arango": []}
    for r in range(PEER_ROUNDS):
        sides = (("plain client", plain), ("python-arango", peer))
        for k, (name, fn) in enumerate(sides if r % 2 == 0 else sides[::-1]):  # alternate who goes first
            entities = batches[2 * r + k]
            c0, w0 = time.process_time(), time.perf_counter()
            row = fn(entities)
            samples[name].append((time.process_time() - c0, time.perf_counter() - w0))
            assert row["accepted"] and row["written"] == BATCH, row
    med = pair_medians(samples)
    (pc, pw), (ac, aw) = med["plain client"], med["python-arango"]
    print(f"client peer, one 1,000-entity fenced statement (medians of {PEER_ROUNDS}): "
          f"python-arango client CPU {ac * 1000:.1f} ms, wall {aw * 1000:.1f} ms | "
          f"plain client CPU {pc * 1000:.1f} ms, wall {pw * 1000:.1f} ms")


# ---- 4. Memory: resident size against the raw JSON held ----------------------------

MEMORY_DOCS = 100_000
MEMORY_READS = 10
MEMORY_TEXT = 880  # bytes of text per document: about 1.07 KB of JSON each
MEMORY_LOADED = 1.5  # RSS / raw JSON bounds: after loading, after the reads
MEMORY_AFTER_READS = 2


def memory_doc(i: int) -> dict:
    filler = (f"line {i} of the document body; " * 40)[:MEMORY_TEXT]
    return {"_key": f"m{i}", "name": f"func_{i}", "type": "function", "repo": "bench",
            "file": f"src/pkg{i % 97}/module_{i // 10}.py", "start_line": i % 500,
            "end_line": i % 500 + 15, "language": "python", "text": filler}


def rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def full_read(c: Client, collection: str) -> int:
    """`FOR d IN <collection> RETURN d` through the cursor API, read to the end."""
    r = c.call("POST", "/_api/cursor", {"query": f"FOR d IN {collection} RETURN d"})
    rows = len(r["result"])
    while r["hasMore"]:
        r = c.call("POST", f"/_api/cursor/{r['id']}")
        rows += len(r["result"])
    return rows


def memory(binary: str | None, docs: int, env: dict | None = None) -> tuple[float, float]:
    """Loads `docs` documents (one statement per 1,000), then reads them all
    MEMORY_READS times. Returns RSS / raw JSON bytes after loading and after the reads."""
    argv = [binary] if binary else None
    server = start_local_server(argv, env=env) if argv else start_graphdb(env=env)
    try:
        Client(server.port, "_system").call("POST", "/_api/database", {"name": "mem"})
        c = Client(server.port, "mem")
        c.call("POST", "/_api/collection", {"name": "docs"})
        raw = 0
        for b in range(0, docs, BATCH):
            batch = [memory_doc(i) for i in range(b, min(docs, b + BATCH))]
            raw += sum(len(json.dumps(d)) for d in batch)
            c.query("FOR d IN @docs INSERT d INTO docs", {"docs": batch})
        pid = server.process.pid
        loaded = rss_bytes(pid) / raw
        rss = []
        for _ in range(MEMORY_READS):
            assert full_read(c, "docs") == docs
            rss.append(rss_bytes(pid) / raw)
        print(f"memory: {docs:,} documents, {raw / 1e6:.1f} MB raw JSON; RSS / raw JSON after each full read: "
              + " ".join(f"{x:.2f}" for x in rss))
        print(f"memory: RSS / raw JSON after loading {loaded:.2f}x (target <= {MEMORY_LOADED}x)")
        print(f"memory: RSS / raw JSON after the {MEMORY_READS} full reads {rss[-1]:.2f}x "
              f"(target <= {MEMORY_AFTER_READS}x)")
        return loaded, rss[-1]
    finally:
        server.stop()


# ---- 3. HTTP layer: this build against a baseline binary ------------------------------

HTTP_CLIENTS = 4
HTTP_REQUESTS = 4000  # per client and round
HTTP_ROUNDS = 5


def _raw_request(method: str, path: str, body: bytes = b"") -> bytes:
    return (f"{method} {path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def _read_reply(sock: socket.socket, buf: bytearray) -> int:
    """Reads one Content-Length framed reply; returns its status."""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in bytes(buf[:end]).split(b"\r\n")[1:]:
                if line[:15].lower() == b"content-length:":
                    length = int(line[15:])
            total = end + 4 + length
            while len(buf) < total:
                buf += sock.recv(65536)
            status = int(buf[9:12])
            del buf[:total]
            return status
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk


def _http_worker(port: int, worker: int, kind: str, n: int, start, out) -> None:
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray()
    if kind == "insert":
        reqs = [_raw_request("POST", "/_db/bench/_api/document/small",
                             json.dumps({"_key": f"w{worker}_{i}_{os.getpid()}", "n": i, "name": "small"}).encode())
                for i in range(n)]
    elif kind == "read":
        reqs = [_raw_request("GET", f"/_db/bench/_api/document/small/r{i % 100}") for i in range(n)]
    else:
        reqs = [_raw_request("POST", "/_db/bench/_api/cursor", b'{"query":"RETURN @x","bindVars":{"x":1}}')] * n
    start.wait()
    lat = []
    t_all = time.perf_counter()
    for r in reqs:
        t = time.perf_counter()
        sock.sendall(r)
        status = _read_reply(sock, buf)
        lat.append(time.perf_counter() - t)
        if status >= 300:
            raise RuntimeError(f"{kind}: status {status}")
    out.put((time.perf_counter() - t_all, lat))
    sock.close()


def _http_round(port: int, kind: str, clients: int) -> tuple[float, float]:
    """(requests per second, p99 latency in ms) of one round."""
    ctx = multiprocessing.get_context("fork")
    start = ctx.Barrier(clients)
    out = ctx.Queue()
    requests = HTTP_REQUESTS * HTTP_CLIENTS // clients
    procs = [ctx.Process(target=_http_worker, args=(port, w, kind, requests, start, out))
             for w in range(clients)]
    for p in procs:
        p.start()
    results = [out.get() for _ in procs]
    for p in procs:
        p.join()
    wall = max(r[0] for r in results)
    lat = sorted(x for r in results for x in r[1])
    return clients * requests / wall, lat[int(len(lat) * 0.99)] * 1000


def _prepare_http(port: int) -> None:
    c = Client(port, "_system")
    c.call("POST", "/_api/database", {"name": "bench"})
    c = Client(port, "bench")
    c.call("POST", "/_api/collection", {"name": "small"})
    for i in range(100):
        c.call("POST", "/_api/document/small", {"_key": f"r{i}", "n": i, "name": "small"})


def http_layer(baseline: str) -> None:
    servers = {"new": start_graphdb("--threads", "4"),
               "old": start_local_server([baseline, "--threads", "4"])}
    try:
        for s in servers.values():
            _prepare_http(s.port)
        # 4 server threads: with 4 clients each connection has an event loop to
        # itself; with 16, statements go through the pool of the new layer.
        for kind, clients in (("insert", 4), ("read", 4), ("statement", 4), ("statement", 16)):
            runs = {name: [] for name in servers}
            order = list(servers.items())
            for r in range(HTTP_ROUNDS):
                for name, s in order if r % 2 == 0 else order[::-1]:  # the server going first alternates
                    runs[name].append(_http_round(s.port, kind, clients))
            med = pair_medians(runs)
            (new_rps, new_p99), (old_rps, old_p99) = med["new"], med["old"]
            print(f"http {kind:9s} x{clients:<2d}: new {new_rps:8,.0f} req/s p99 {new_p99:6.2f} ms | "
                  f"old {old_rps:8,.0f} req/s p99 {old_p99:6.2f} ms | "
                  f"throughput new/old {new_rps / old_rps:.2f}x, p99 new/old {new_p99 / old_p99:.2f}x")
    finally:
        for s in servers.values():
            s.stop()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--entities", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--data-dir", help="run the server with persistence in this directory")
    ap.add_argument("--baseline-binary", help="an earlier kestrune-graphdb to compare the HTTP layer with")
    ap.add_argument("--http-only", action="store_true", help="only the HTTP layer comparison")
    ap.add_argument("--memory-only", action="store_true", help="only the memory measurement")
    ap.add_argument("--memory-docs", type=int, default=MEMORY_DOCS)
    ap.add_argument("--memory-binary", help="measure the memory of this kestrune-graphdb instead")
    ap.add_argument("--binary", help="run parts 1, 2 and 4 on this kestrune-graphdb (e.g. an earlier build, "
                                     "for before/after numbers) instead of the installed one")
    args = ap.parse_args()
    memory_binary = args.memory_binary or args.binary
    if args.memory_only:
        loaded, after = memory(memory_binary, args.memory_docs)
        return 0 if loaded <= MEMORY_LOADED and after <= MEMORY_AFTER_READS else 1
    n = args.entities - args.entities % BATCH
    if args.baseline_binary:
        http_layer(args.baseline_binary)
        if args.http_only:
            return 0

    extra = ["--data-dir", args.data_dir] if args.data_dir else []
    server = start_local_server([args.binary, *extra]) if args.binary else start_graphdb(*extra)
    try:
        admin = Client(server.port, "_system")
        admin.call("POST", "/_api/database", {"name": "bench"})
        c = Client(server.port, "bench")
        for name in ("repos", "code_entities", "code_entities_scan", "single_docs"):
            c.call("POST", "/_api/collection", {"name": name})
        c.call("POST", "/_api/index?collection=code_entities",
               {"type": "persistent", "fields": ["file"], "unique": False})
        c.call("POST", "/_api/index?collection=code_entities",
               {"type": "persistent", "fields": ["repo"], "unique": False})

        # 1. Fenced upserts, 1,000 entities per statement.
        t0 = time.perf_counter()
        for b in range(n // BATCH):
            row = fenced_upsert(c, "code_entities", [entity(i) for i in range(b * BATCH, (b + 1) * BATCH)], b + 1)
            assert row["accepted"] and row["written"] == BATCH, row
        fenced_s = time.perf_counter() - t0
        # The unindexed copy for the full-scan peer, loaded the same way.
        for b in range(n // BATCH):
            fenced_upsert(c, "code_entities_scan", [entity(i) for i in range(b * BATCH, (b + 1) * BATCH)], 10**6)
        # Updating existing entities (the common re-index case).
        t0 = time.perf_counter()
        rounds = min(20, n // BATCH)
        for b in range(rounds):
            fenced_upsert(c, "code_entities", [dict(entity(i), text="changed") for i in range(b * BATCH, (b + 1) * BATCH)], 10**6 + b)
        update_s = time.perf_counter() - t0
        # A stale token writes nothing.
        stale = fenced_upsert(c, "code_entities", [entity(0)], 1)
        assert not stale["accepted"] and stale["stale_token"], stale
        # Round trips: the same number of entities, one request each.
        t0 = time.perf_counter()
        for i in range(BATCH):
            c.call("POST", "/_api/document/single_docs", entity(i))
        single_s = time.perf_counter() - t0

        per_stmt = fenced_s / (n // BATCH)
        print(f"fenced upsert, insert : {n} entities in {fenced_s:.2f} s "
              f"({per_stmt * 1000:.1f} ms per 1,000-entity statement, {n / fenced_s:,.0f} entities/s)")
        print(f"fenced upsert, update : {rounds * BATCH} entities in {update_s:.2f} s "
              f"({update_s / rounds * 1000:.1f} ms per statement)")
        print(f"batching against round trips (not a peer): 1,000 single-document POSTs take "
              f"{single_s * 1000:.1f} ms, one 1,000-entity statement {per_stmt * 1000:.1f} ms "
              f"({single_s / per_stmt:.1f}x)")
        client_peer(c, server.port, n)

        # 2. Single-file queries.
        files = sorted({entity(i)["file"] for i in range(n)})
        rng = random.Random(7)
        picks = [rng.choice(files) for _ in range(args.queries)]
        for f in picks[:3]:  # same answers on both paths
            a = sorted(file_query(c, "code_entities", f, "bench"))
            b = sorted(file_query(c, "code_entities_scan", f, "bench"))
            assert a == b and len(a) == ENTITIES_PER_FILE, (a, b)
        for f in picks[:INDEX_WARMUP]:  # warm-up, untimed
            file_query(c, "code_entities", f, None)
            file_query(c, "code_entities_scan", f, None)
        times = {"code_entities": [], "code_entities_scan": []}
        for k, f in enumerate(picks[:INDEX_SAMPLES]):
            # Interleaved on the same files, the side going first alternating.
            order = list(times.items())
            for name, samples in order if k % 2 == 0 else order[::-1]:
                t0 = time.perf_counter()
                file_query(c, name, f, None)
                samples.append(time.perf_counter() - t0)
        indexed = statistics.median(times["code_entities"])
        scan = statistics.median(times["code_entities_scan"])
        ratio = scan / indexed
        print(f"single-file query over {n:,} entities ({len(files):,} files of {ENTITIES_PER_FILE}), "
              f"{INDEX_SAMPLES} samples each after {INDEX_WARMUP} warm-up: indexed {indexed * 1000:.2f} ms, "
              f"full scan {scan * 1000:.2f} ms (medians) -> indexed is {ratio:.1f}x faster (target >= 20x)")
    finally:
        server.stop()
    loaded, after = memory(memory_binary, args.memory_docs)
    return 0 if ratio >= 20 and loaded <= MEMORY_LOADED and after <= MEMORY_AFTER_READS else 1


if __name__ == "__main__":
    sys.exit(main())
