"""The C++ vector server (kestrune-vectordb) against the local-mode server
(python -m kestrune._local.vectordb_oracle, over qdrant-client's local mode), same
run, same requests over keep-alive HTTP:

  startup      spawn until the first request is answered (median of 5)
  upsert       points/s loading the collection in batches of 256 (384-dim
               Cosine dense + 60-term IDF sparse + a code-chunk payload);
               then the time until collection info turns green (the HNSW
               graph holds every row; queries meanwhile are exact)
  hybrid       query latency p50/p99: a dense prefetch and a sparse prefetch
               (limit 50 each) fused by RRF, limit 10, each prefetch filtered
               on the repository (keyword index) and the sparse profile (no
               index), as the vector store's hybrid search sends it; rounds
               interleave the servers, the side that goes first alternating
  rss          the server's resident memory after loading, against the raw
               bytes of the vectors and payloads (float32 dense, 8 bytes
               per sparse term, payload JSON)

Sizes: 2,000, 20,000 and 100,000 points; the local-mode side only up to
--local-max points (default 2,000: above that it takes minutes). Targets,
judged at the largest size run (and the largest the local-mode side ran):
hybrid p50 under 20 ms, at least 50x faster than local mode, RSS at most 2x
the raw bytes; the script exits 1 when one is missed.

    .venv/bin/python bench/bench_vectordb.py [--sizes 2000,20000,100000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_vectordb import local_mode_command  # noqa: E402
from servers import start_local_server  # noqa: E402

DIM = 384
NNZ = 60
VOCAB = 30000
BATCH = 256
REPOS = ["core", "web", "tools", "docs"]
PROFILE = "v1"
TARGET_P50_MS = 20.0
TARGET_FASTER = 50.0
TARGET_RSS = 2.0


def commands() -> dict[str, list[str]]:
    return {
        "native": [os.path.join(os.path.dirname(sys.executable), "kestrune-vectordb")],
        "local-mode": local_mode_command(),
    }


class Conn:
    """One keep-alive connection to a server."""

    def __init__(self, port: int) -> None:
        self.http = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def call(self, method: str, path: str, body=None):
        """`body`: a JSON value, or bytes sent as they are."""
        data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
        self.http.request(method, path, body=data, headers={"Content-Type": "application/json"})
        resp = self.http.getresponse()
        reply = json.loads(resp.read() or b"null")
        if resp.status != 200:
            raise RuntimeError(f"{method} {path}: {resp.status} {reply}")
        return reply


def points(rng: np.random.Generator, start: int, n: int) -> list[dict]:
    dense = rng.standard_normal((n, DIM), dtype=np.float32)
    out = []
    for i in range(n):
        idx = rng.choice(VOCAB, NNZ, replace=False)
        pid = start + i
        out.append({
            "id": pid,
            "vector": {"dense": dense[i].tolist(),
                       "sparse": {"indices": idx.tolist(), "values": rng.random(NNZ).round(4).tolist()}},
            "payload": {"repo": REPOS[pid % 4], "file": f"src/mod_{pid % 500}/file_{pid}.py",
                        "name": f"func_{pid}", "type": "function", "start_line": pid % 400,
                        "end_line": pid % 400 + 25, "lock_token": 1, "sparse_profile": PROFILE},
        })
    return out


def raw_bytes(batch: list[dict]) -> int:
    return sum(DIM * 4 + NNZ * 8 + len(json.dumps(p["payload"])) for p in batch)


def hybrid_query(rng: np.random.Generator) -> dict:
    idx = rng.choice(VOCAB, 12, replace=False)
    where = {"must": [{"key": "repo", "match": {"value": REPOS[int(rng.integers(4))]}},
                      {"key": "sparse_profile", "match": {"value": PROFILE}}]}
    return {
        "prefetch": [
            {"query": rng.standard_normal(DIM, dtype=np.float32).tolist(), "using": "dense", "limit": 50,
             "filter": where},
            {"query": {"indices": idx.tolist(), "values": rng.random(12).round(4).tolist()}, "using": "sparse",
             "limit": 50, "filter": where},
        ],
        "query": {"fusion": "rrf"},
        "limit": 10,
        "with_payload": True,
    }


def rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def startup_seconds(argv: list[str], runs: int = 5) -> float:
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        server = start_local_server(argv)
        Conn(server.port).call("GET", "/collections")
        times.append(time.perf_counter() - t0)
        server.stop()
    return statistics.median(times)


def load(conn: Conn, size: int, seed: int) -> tuple[float, int]:
    """Creates the collection and fills it; returns (points/s, raw bytes)."""
    conn.call("PUT", "/collections/bench", {
        "vectors": {"dense": {"size": DIM, "distance": "Cosine"}},
        "sparse_vectors": {"sparse": {"modifier": "idf"}}})
    conn.call("PUT", "/collections/bench/index?wait=true", {"field_name": "repo", "field_schema": "keyword"})
    rng = np.random.default_rng(seed)
    spent, raw = 0.0, 0
    for start in range(0, size, BATCH):
        batch = points(rng, start, min(BATCH, size - start))
        raw += raw_bytes(batch)
        body = json.dumps({"points": batch}).encode()  # the server's work only is timed
        t0 = time.perf_counter()
        conn.call("PUT", "/collections/bench/points?wait=true", body)
        spent += time.perf_counter() - t0
    return size / spent, raw


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def run_size(size: int, names: list[str], rounds: int, queries: int) -> dict:
    servers = {name: start_local_server(commands()[name]) for name in names}
    result: dict = {}
    try:
        conns = {name: Conn(s.port) for name, s in servers.items()}
        for name in names:
            rate, raw = load(conns[name], size, seed=size)
            t0 = time.perf_counter()
            while conns[name].call("GET", "/collections/bench")["result"]["status"] != "green":
                time.sleep(0.1)
            result[name] = {"upsert": rate, "raw": raw, "lat": [], "indexing": time.perf_counter() - t0}
        qrng = np.random.default_rng(1)
        bodies = [hybrid_query(qrng) for _ in range(queries)]
        for name in names:  # warm-up
            conns[name].call("POST", "/collections/bench/points/query", bodies[0])
        bodies = [json.dumps(b).encode() for b in bodies]
        for r in range(rounds):
            for name in (names if r % 2 == 0 else names[::-1]):
                for body in bodies:
                    t0 = time.perf_counter()
                    conns[name].call("POST", "/collections/bench/points/query", body)
                    result[name]["lat"].append(time.perf_counter() - t0)
        for name in names:
            result[name]["rss"] = rss_bytes(servers[name].process.pid)
    finally:
        for s in servers.values():
            s.stop(timeout=60)
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="2000,20000,100000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--queries", type=int, default=20, help="queries per server per round")
    parser.add_argument("--local-max", type=int, default=2000, help="largest size run on the local-mode side")
    args = parser.parse_args()

    cmds = commands()
    start = {name: startup_seconds(argv) for name, argv in cmds.items()}
    print(f"startup          native {start['native'] * 1000:8.1f} ms   local-mode {start['local-mode'] * 1000:8.1f} ms"
          f"   ratio {start['local-mode'] / start['native']:6.1f}x")
    sizes = [int(s) for s in args.sizes.split(",")]
    judged = {}  # size -> results
    for size in sizes:
        names = ["native"] + (["local-mode"] if size <= args.local_max else [])
        res = judged[size] = run_size(size, names, args.rounds, args.queries)
        print(f"-- {size} points")
        for name in names:
            r = res[name]
            p50, p99 = percentile(r["lat"], 0.5) * 1000, percentile(r["lat"], 0.99) * 1000
            print(f"{name:11s} hybrid p50 {p50:9.2f} ms  p99 {p99:9.2f} ms   upsert {r['upsert']:9.0f} points/s"
                  f" (+{r['indexing']:.1f} s indexing)"
                  f"   rss {r['rss'] / 2**20:7.1f} MiB = {r['rss'] / r['raw']:4.2f}x raw ({r['raw'] / 2**20:.1f} MiB)")
        if "local-mode" in res:
            n, p = res["native"], res["local-mode"]
            print(f"ratios      hybrid p50 {percentile(p['lat'], .5) / percentile(n['lat'], .5):7.1f}x faster"
                  f"   upsert {n['upsert'] / p['upsert']:7.1f}x   rss {p['rss'] / n['rss']:5.1f}x smaller")
    largest = judged[max(sizes)]["native"]
    p50 = percentile(largest["lat"], 0.5) * 1000
    rss = largest["rss"] / largest["raw"]
    ok = p50 < TARGET_P50_MS and rss <= TARGET_RSS
    print(f"native hybrid p50 at {max(sizes)} points: {p50:.2f} ms (target < {TARGET_P50_MS:.0f})")
    compared = [size for size in sizes if "local-mode" in judged[size]]
    if compared:
        both = judged[max(compared)]
        faster = percentile(both["local-mode"]["lat"], 0.5) / percentile(both["native"]["lat"], 0.5)
        ok = ok and faster >= TARGET_FASTER
        print(f"hybrid p50 local-mode / native at {max(compared)} points: {faster:.1f} (target >= {TARGET_FASTER:.0f})")
    print(f"native rss / raw bytes at {max(sizes)} points: {rss:.2f} (target <= {TARGET_RSS:.0f})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
