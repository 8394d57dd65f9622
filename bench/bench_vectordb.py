"""The C++ vector server (kestrune-vectordb, durable: --data-dir) against the
same work done in-process with numpy, in one run, over embeddings of real
code: windows of the Python source installed in the running environment (its
standard library, then its site-packages, in a fixed order: see
source_corpus.py), each text once, embedded by the native core's local model
(--model: hash-384, the feature-hashing model, by default, which still gives
about 0.2% of 100,000 windows the vector of another window that differs only
in what it does not count; "default" for the configured local model, the
packaged all-MiniLM-L6-v2, which on a CPU takes minutes per ten thousand
chunks: its vectors are kept in the temporary folder for the next run), with
sparse vectors of the chunks' hashed tokens and the payload the vector store
writes (repo, file, name, lines, lock_token, sparse_profile).

What is measured, per size (default 20,000 and 100,000 points, 384 dims):

  upload      points/s of `PUT points?wait=true` in batches of 256 (the
              reply comes once the batch is journalled with fdatasync and
              applied), as the client sees it, with the bodies encoded
              beforehand; also the server's share (the replies' "time")
              and, apart, the client's json.dumps of the bodies.
              Target: >= 20,000 points/s.
  hybrid      server time (the reply's "time": reading the request, the
              search, writing the reply) of the vector store's hybrid query:
              a dense and a sparse (IDF) prefetch of 50, each filtered on one
              of 4 repositories and on the sparse profile, fused by RRF,
              limit 10, with payloads; against numpy doing the same work
              in-process: a matrix-vector product over all rows, the filter
              applied, argpartition for 50; sparse dot products through an
              inverted index (bincount); RRF; the 10 payloads.
              The two sides take turns query by query, the one going first
              alternating. Ratio = median server time / median numpy time.
              Target: <= 2.
  during build  the same ratio for hybrid queries sent while the server
              still links the uploaded rows into its graph (collection info
              "yellow"), against numpy's median for the same queries.
              Target: <= 2.
  dense       unfiltered dense query, limit 10, default parameters: server
              time p50 (target <= 1 ms from 100,000 points; shown below)
              and recall@10 against numpy's exact top 10, for chunks not in
              the collection as queries (target >= 0.95).
  rss         the server's resident memory after loading / the raw bytes
              of the points (float32 dense rows, 8 bytes per sparse term,
              the payloads' JSON). Target: <= 1.5 from 100,000 points;
              shown below.

Each target is printed on its own line, its ratio the last number before
the word "target". Exits 1 when any printed target is missed.

    .venv/bin/python bench/bench_vectordb.py [--sizes 20000,100000] [--queries 60] [--rounds 1]
        [--model hash-384|default|DIR] [--chunk-lines 20]
"""

from __future__ import annotations

import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from servers import start_local_server  # noqa: E402
from source_corpus import python_sources, source_roots  # noqa: E402

DIM = 384
VOCAB = 1 << 18
BATCH = 256
REPOS = ["core", "web", "tools", "docs"]
PROFILE = "v1"
PREFETCH = 50
TARGET_UPLOAD = 20_000
TARGET_HYBRID_RATIO = 2.0
TARGET_DENSE_P50_MS = 1.0
TARGET_RECALL = 0.95
TARGET_RSS = 1.5
FULL_SIZE = 100_000  # the size from which the dense p50 and RSS bounds apply
TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


class Conn:
    """One keep-alive connection to the server."""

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


# -- the corpus ---------------------------------------------------------------


def code_chunks(count: int, lines_per_chunk: int = 20) -> list[tuple[str, str, int]]:
    """(file, text, first line) of `count` distinct windows of `lines_per_chunk`
    lines, a quarter of that apart, over the environment's Python source."""
    out, seen = [], set()
    step = max(1, lines_per_chunk // 4)
    for name, source in python_sources():
        lines = source.splitlines()
        for start in range(0, max(1, len(lines) - lines_per_chunk // 2), step):
            text = "\n".join(lines[start:start + lines_per_chunk]).strip()
            if text and text not in seen:
                seen.add(text)
                out.append((name, text, start + 1))
                if len(out) == count:
                    return out
    raise SystemExit(f"only {len(out):,} distinct windows of {lines_per_chunk} lines in this environment's "
                     f"Python source ({', '.join(source_roots())}); {count:,} needed")


def dense_vectors(texts: list[str], model: str) -> np.ndarray:
    import kestrune_core_py as core

    if model == "default":
        from kestrune.config import DEFAULTS

        model = DEFAULTS["local_embedding_model"]
    key = hashlib.sha256(json.dumps([model, texts]).encode()).hexdigest()[:16]
    cache = os.path.join(tempfile.gettempdir(), f"bench_vectordb_vectors_{key}.npy")
    if os.path.exists(cache):
        return np.load(cache)
    rows = []
    for i in range(0, len(texts), 512):
        reply = json.loads(core.local_embed_batch(json.dumps({"texts": texts[i:i + 512], "model": model})))
        rows.extend(reply["vectors"])
    m = np.asarray(rows, dtype=np.float32)
    if m.shape[1] != DIM:
        raise SystemExit(f"model {model} gives {m.shape[1]} dimensions, the benchmark needs {DIM}")
    norms = np.linalg.norm(m, axis=1, keepdims=True)
    m = m / np.where(norms > 0, norms, 1)
    if not model.startswith("hash-"):
        np.save(cache, m)
    return m


def token_id(token: str) -> int:
    return int.from_bytes(hashlib.blake2b(token.encode(), digest_size=4).digest(), "little") % VOCAB


def sparse_vector(text: str) -> tuple[list[int], list[float]]:
    counts: dict[int, int] = {}
    for t in TOKEN.findall(text):
        k = token_id(t.lower())
        counts[k] = counts.get(k, 0) + 1
    idx = sorted(counts)
    return idx, [float(1 + np.log(counts[i])) for i in idx]


class Corpus:
    def __init__(self, size: int, queries: int, model: str, lines_per_chunk: int) -> None:
        chunks = code_chunks(size + queries, lines_per_chunk)
        self.files = [c[0] for c in chunks]
        self.lines = [c[2] for c in chunks]
        texts = [c[1] for c in chunks]
        dense = dense_vectors(texts, model)
        self.dense, self.query_dense = dense[:size], dense[size:]
        sparse = [sparse_vector(t) for t in texts]
        self.sparse, self.query_sparse = sparse[:size], sparse[size:]
        self.size = size
        self.repo = np.arange(size) % len(REPOS)
        self.payloads = [
            {"repo": REPOS[i % len(REPOS)], "file": self.files[i], "name": f"chunk_{i}", "type": "code",
             "start_line": self.lines[i], "end_line": self.lines[i] + 19, "lock_token": 1,
             "sparse_profile": PROFILE}
            for i in range(size)
        ]
        # The inverted index numpy's sparse side reads.
        postings: dict[int, list[tuple[int, float]]] = {}
        for doc, (idx, vals) in enumerate(self.sparse):
            for k, v in zip(idx, vals):
                postings.setdefault(k, []).append((doc, v))
        self.postings = {k: (np.array([d for d, _ in p], dtype=np.int64), np.array([v for _, v in p], dtype=np.float32))
                         for k, p in postings.items()}

    def raw_bytes(self) -> int:
        return (self.dense.nbytes + sum(len(i) * 8 for i, _ in self.sparse)
                + sum(len(json.dumps(p)) for p in self.payloads))

    def batches(self) -> list[bytes]:
        out = []
        for start in range(0, self.size, BATCH):
            points = []
            for i in range(start, min(self.size, start + BATCH)):
                idx, vals = self.sparse[i]
                points.append({"id": i, "vector": {"dense": self.dense[i].tolist(),
                                                   "sparse": {"indices": idx, "values": vals}},
                               "payload": self.payloads[i]})
            out.append(json.dumps({"points": points}).encode())
        return out


# -- the two sides ------------------------------------------------------------


def hybrid_body(corpus: Corpus, q: int) -> bytes:
    where = {"must": [{"key": "repo", "match": {"value": REPOS[q % len(REPOS)]}},
                      {"key": "sparse_profile", "match": {"value": PROFILE}}]}
    idx, vals = corpus.query_sparse[q]
    return json.dumps({
        "prefetch": [
            {"query": corpus.query_dense[q].tolist(), "using": "dense", "limit": PREFETCH, "filter": where},
            {"query": {"indices": idx, "values": vals}, "using": "sparse", "limit": PREFETCH, "filter": where},
        ],
        "query": {"fusion": "rrf"},
        "limit": 10,
        "with_payload": True,
    }).encode()


def top(scores: np.ndarray, k: int) -> np.ndarray:
    k = min(k, int(np.isfinite(scores).sum()))
    if k == 0:
        return np.empty(0, dtype=np.int64)
    part = np.argpartition(-scores, k - 1)[:k]
    return part[np.argsort(-scores[part], kind="stable")]


def numpy_hybrid(corpus: Corpus, q: int) -> list[dict]:
    """The hybrid query's work, in-process."""
    mask = corpus.repo == q % len(REPOS)  # sparse_profile is the same for all
    dense = corpus.dense @ corpus.query_dense[q]
    dense[~mask] = -np.inf
    dense_top = top(dense, PREFETCH)
    idx, vals = corpus.query_sparse[q]
    n = corpus.size
    docs, weights = [], []
    for k, v in zip(idx, vals):
        p = corpus.postings.get(k)
        if p is None:
            continue
        df = len(p[0])
        docs.append(p[0])
        weights.append(p[1] * np.float32(v * np.log((n - df + 0.5) / (df + 0.5) + 1.0)))
    sparse = np.full(n, -np.inf, dtype=np.float32)
    if docs:
        acc = np.bincount(np.concatenate(docs), weights=np.concatenate(weights), minlength=n).astype(np.float32)
        hit = np.zeros(n, dtype=bool)
        hit[np.concatenate(docs)] = True
        sparse = np.where(hit & mask, acc, -np.inf)
    sparse_top = top(sparse, PREFETCH)
    fused: dict[int, float] = {}
    for ranked in (dense_top, sparse_top):
        for rank, doc in enumerate(ranked):
            fused[int(doc)] = fused.get(int(doc), 0.0) + 1.0 / (rank + 2.0)
    best = sorted(fused.items(), key=lambda kv: -kv[1])[:10]
    return [{"id": doc, "score": score, "payload": corpus.payloads[doc]} for doc, score in best]


def rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def median_ms(values: list[float]) -> float:
    return statistics.median(values) * 1000 if values else float("nan")


def run_size(size: int, queries: int, model: str, rounds: int, lines_per_chunk: int) -> dict:
    t0 = time.perf_counter()
    corpus = Corpus(size, queries, model, lines_per_chunk)
    t_encode = time.perf_counter()
    batches = corpus.batches()
    encode_seconds = time.perf_counter() - t_encode
    print(f"-- {size} points: corpus ready in {time.perf_counter() - t0:.1f} s "
          f"({sum(map(len, batches)) / 2**20:.0f} MiB of upload bodies)", flush=True)
    exe = os.path.join(os.path.dirname(sys.executable), "kestrune-vectordb")
    data = tempfile.mkdtemp(prefix="bench_vectordb_")
    server = start_local_server([exe, "--data-dir", data])
    res: dict = {"size": size, "encode": size / encode_seconds}
    try:
        conn = Conn(server.port)
        conn.call("PUT", "/collections/bench", {
            "vectors": {"dense": {"size": DIM, "distance": "Cosine"}},
            "sparse_vectors": {"sparse": {"modifier": "idf"}}})
        for field in ("repo", "file"):
            conn.call("PUT", "/collections/bench/index?wait=true", {"field_name": field, "field_schema": "keyword"})
        t0, handling = time.perf_counter(), 0.0
        for body in batches:
            handling += conn.call("PUT", "/collections/bench/points?wait=true", body)["time"]
        res["upload"] = size / (time.perf_counter() - t0)
        res["upload_server"] = size / handling

        hybrid = [hybrid_body(corpus, q) for q in range(queries)]
        # While the graph is being built: as many queries as the build lasts.
        building, q = [], 0
        while conn.call("GET", "/collections/bench")["result"]["status"] != "green":
            building.append(conn.call("POST", "/collections/bench/points/query", hybrid[q % queries])["time"])
            q += 1
        res["build_queries"] = len(building)

        server_times, numpy_times = [], []
        for i in list(range(queries)) * rounds:
            for side in ((0, 1) if len(server_times) % 2 == 0 else (1, 0)):
                if side == 0:
                    server_times.append(conn.call("POST", "/collections/bench/points/query", hybrid[i])["time"])
                else:
                    t = time.perf_counter()
                    numpy_hybrid(corpus, i)
                    numpy_times.append(time.perf_counter() - t)
        res["hybrid_server"], res["hybrid_numpy"] = median_ms(server_times), median_ms(numpy_times)
        res["build_server"] = median_ms(building)

        dense_times, recalls = [], []
        for i in range(queries):
            body = {"query": corpus.query_dense[i].tolist(), "using": "dense", "limit": 10}
            reply = conn.call("POST", "/collections/bench/points/query", body)
            dense_times.append(reply["time"])
            got = {p["id"] for p in reply["result"]["points"]}
            truth = set(int(d) for d in top(corpus.dense @ corpus.query_dense[i], 10))
            recalls.append(len(got & truth) / 10)
        res["dense_p50"], res["recall"] = median_ms(dense_times), statistics.mean(recalls)
        res["rss"] = rss_bytes(server.process.pid) / corpus.raw_bytes()
    finally:
        server.stop(timeout=120)
        shutil.rmtree(data, ignore_errors=True)
    return res


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--queries", type=int, default=60, help="queries of each kind per size")
    parser.add_argument("--rounds", type=int, default=1, help="passes over the hybrid queries")
    parser.add_argument("--model", default="hash-384",
                        help='the native core\'s local model for the vectors ("default": the configured one)')
    parser.add_argument("--chunk-lines", type=int, default=20, help="lines of code per embedded chunk")
    args = parser.parse_args()

    results = [run_size(int(s), args.queries, args.model, args.rounds, args.chunk_lines)
               for s in args.sizes.split(",")]
    missed = False

    def judged(line: str, value: float, bound: float, at_most: bool) -> str:
        nonlocal missed
        met = value <= bound if at_most else value >= bound
        missed = missed or not met
        return f"{line} (target {'<=' if at_most else '>='} {bound})"

    for r in results:
        size = r["size"]
        full = size >= FULL_SIZE
        hybrid_ratio = r["hybrid_server"] / r["hybrid_numpy"]
        print(judged(f"{size:>7} points  upload {r['upload']:8.0f} points/s", r["upload"], TARGET_UPLOAD, False)
              + f"; {r['upload_server']:.0f} points/s of server time; "
              f"the client's JSON encoding (done before, not counted) {r['encode']:.0f} points/s")
        print(judged(f"{'':15}hybrid server {r['hybrid_server']:7.2f} ms / numpy {r['hybrid_numpy']:7.2f} ms "
                     f"= {hybrid_ratio:5.2f}x", hybrid_ratio, TARGET_HYBRID_RATIO, True))
        if r["build_queries"]:
            build_ratio = r["build_server"] / r["hybrid_numpy"]
            print(judged(f"{'':15}during build, {r['build_queries']} queries: {r['build_server']:7.2f} ms / "
                         f"numpy {r['hybrid_numpy']:7.2f} ms = {build_ratio:5.2f}x",
                         build_ratio, TARGET_HYBRID_RATIO, True))
        else:
            print(f"{'':15}during build: no query (the collection was ready at once)")
        dense = f"{'':15}dense p50 in ms {r['dense_p50']:6.3f}"
        print(judged(dense, r["dense_p50"], TARGET_DENSE_P50_MS, True) if full
              else f"{dense} (bound from {FULL_SIZE:,} points)")
        print(judged(f"{'':15}dense recall@10 {r['recall']:.3f}", r["recall"], TARGET_RECALL, False))
        rss = f"{'':15}rss / raw bytes {r['rss']:.2f}"
        print(judged(rss, r["rss"], TARGET_RSS, True) if full else f"{rss} (bound from {FULL_SIZE:,} points)")
    print("a target was missed" if missed else "all targets met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
