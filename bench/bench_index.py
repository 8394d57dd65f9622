"""`kestrune index` on a generated checkout, then search latency on the result.

Generates a git repository of --files Python files (three documented
functions each), indexes it with the installed `kestrune` command on embedded
servers in a temporary state folder, and reports:
  - files per second of the index command (wall time, servers already up),
  - the peak resident memory of the index command itself (not the servers,
    not git),
  - search latency in this process, warm (services built and connections open
    by a warm-up on other queries), each query a different function's
    docstring, over --rounds rounds:
      miss  hybrid_search of a query not searched before: cache lookup, dense
            and sparse embedding, the fused query, cache store, span
      hit   the same query again: answered from the cache
      peer  the same fused query (same embeddings, same request body, checked
            against what the pipeline sent) posted straight to the vector
            server with http.client, its reply turned into hits: the work
            any search must do, without the pipeline
    miss and peer alternate which goes first from round to round; p50/p99
    pool every round's latencies. The ratio is miss p50 / peer p50: what the
    whole pipeline costs over a bare round trip to the vector server.
The servers are stopped at the end (`kestrune down`).

Usage: python bench/bench_index.py [--files N] [--queries Q] [--rounds R]
"""

from __future__ import annotations

import argparse
import asyncio
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KESTRUNE = str(Path(sys.executable).parent / "kestrune")
WORDS = ("parse", "render", "merge", "split", "count", "order", "score", "filter", "load", "store",
         "token", "index", "graph", "vector", "commit", "branch", "cache", "lock", "query", "batch")
REPO = "bench"
TOP_K = 10
WARM_UP = 20
TARGET = 1.5  # miss p50 at most this many times the bare vector query's


def docstring(i: int, j: int) -> str:
    pick = [WORDS[(i * 7 + j * 3 + k * 5) % len(WORDS)] for k in range(4)]
    return f"{pick[0].capitalize()} the {pick[1]} of a {pick[2]} by {pick[3]} number {i}-{j}."


def generate(root: Path, files: int) -> list[str]:
    queries = []
    for i in range(files):
        body = []
        for j in range(3):
            doc = docstring(i, j)
            queries.append(doc)
            body.append(f"def f_{i}_{j}(value):\n    \"\"\"{doc}\"\"\"\n    return value * {j + 1}\n")
        path = root / f"pkg{i % 40}" / f"mod_{i}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("\n\n".join(body))
    for argv in (["init", "-q"], ["add", "."], ["-c", "user.name=b", "-c", "user.email=b@example.org",
                                                 "commit", "-qm", "generated"]):
        subprocess.run(["git", "-C", str(root), *argv], check=True, capture_output=True)
    return queries


def run_index(root: Path, env: dict) -> tuple[float, float]:
    """Wall seconds and peak resident MB of the index command alone."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        proc = subprocess.Popen([KESTRUNE, "index", str(root), "--repo", REPO, "--no-commits"], env=env,
                                stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(proc.pid, 0)  # this child's own usage
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            errors.seek(0)
            raise SystemExit(f"kestrune index failed: {errors.read().decode(errors='replace')}")
    return seconds, usage.ru_maxrss / 1024


class BareSearch:
    """The pipeline's fused query, sent straight to the vector server."""

    def __init__(self, port: int) -> None:
        from kestrune.embeddings import get_embedding_service
        from kestrune.sparse import get_sparse_service

        self.dense = get_embedding_service()
        self.sparse = get_sparse_service()
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.path = None

    def body(self, query: str, vector: list[float]) -> dict:
        terms = self.sparse.embed_single(query)
        where = {"must": [{"key": "repo", "match": {"value": REPO}},
                          {"key": "sparse_profile", "match": {"value": self.sparse.profile_version}}]}
        return {"prefetch": [{"query": vector, "using": "dense", "limit": TOP_K * 3, "filter": where},
                             {"query": {"indices": list(terms.indices), "values": list(terms.values)},
                              "using": "sparse", "limit": TOP_K * 3, "filter": where}],
                "query": {"fusion": "rrf"}, "limit": TOP_K, "with_payload": True}

    def request(self, method: str, path: str, body: dict | None = None):
        self.conn.request(method, path, body=None if body is None else json.dumps(body),
                          headers={"Content-Type": "application/json"})
        reply = self.conn.getresponse()
        data = json.loads(reply.read())
        if reply.status != 200:
            raise RuntimeError(f"vector server: {reply.status} {data}")
        return data

    def check_same_request(self, query: str) -> None:
        """Finds the pipeline's last fused query and checks it is ours for `query`."""
        sent = [r for r in self.request("GET", "/_local/requests") if r["path"].endswith("/points/query")][-1]
        self.path = sent["path"]
        ours = self.body(query, sent["body"]["prefetch"][0]["query"])
        if sent["body"] != ours:
            raise SystemExit(f"the bare query differs from the pipeline's:\n{sent['body']}\n{ours}")

    async def search(self, query: str) -> list[dict]:
        vector = await self.dense.encode_single_async(query)
        points = self.request("POST", self.path, self.body(query, vector))["result"]["points"]
        return [{"id": str(p["id"]), "score": p["score"], **(p.get("payload") or {})} for p in points]


async def timed(search, queries: list[str], out: list[float]) -> None:
    for q in queries:
        start = time.perf_counter()
        await search(q)
        out.append(time.perf_counter() - start)


async def search_latencies(queries: list[str], warm: list[str], rounds: int) -> dict[str, list[float]]:
    from kestrune import embedded
    from kestrune.config import settings
    from kestrune.search.hybrid import hybrid_search

    names = embedded.wanted()
    state = embedded.running()
    embedded.apply(settings, state, names)

    async def pipeline(q: str):
        return await hybrid_search(q, TOP_K, {"repo": REPO})

    bare = BareSearch(state["vectordb"]["port"])
    for q in warm:
        await pipeline(q)
    bare.check_same_request(warm[-1])
    for q in warm:
        await bare.search(q)
    lat = {"miss": [], "hit": [], "peer": []}
    share = -(-len(queries) // rounds)
    for r in range(rounds):
        part = queries[r * share:(r + 1) * share]
        sides = [("miss", pipeline), ("peer", bare.search)]
        for name, search in sides if r % 2 == 0 else sides[::-1]:
            await timed(search, part, lat[name])
        await timed(pipeline, part, lat["hit"])
    return lat


def percentiles(values: list[float]) -> tuple[float, float]:
    ordered = sorted(values)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
        env["KESTRUNE_HOME"] = str(Path(tmp) / "home")
        os.environ.update(KESTRUNE_HOME=env["KESTRUNE_HOME"])
        root = Path(tmp) / "repo"
        docs = generate(root, args.files)
        step = max(1, len(docs) // (args.queries + WARM_UP))
        picked = docs[::step]
        warm, queries = picked[:WARM_UP], picked[WARM_UP:WARM_UP + args.queries]
        try:
            subprocess.run([KESTRUNE, "status"], env=env, check=True, capture_output=True)  # servers up
            seconds, peak_mb = run_index(root, env)
            lat = asyncio.run(search_latencies(queries, warm, args.rounds))
        finally:
            subprocess.run([KESTRUNE, "down"], env=env, capture_output=True)
    print(f"files: {args.files}, index: {seconds:.1f} s, {args.files / seconds:.1f} files/s, "
          f"peak memory of the command {peak_mb:.0f} MB")
    print(f"search, {len(queries)} queries in {args.rounds} rounds, top {TOP_K}, in-process and warm:")
    for name in ("miss", "hit", "peer"):
        p50, p99 = percentiles(lat[name])
        print(f"  {name:5} p50 {p50 * 1e3:7.2f} ms  p99 {p99 * 1e3:7.2f} ms")
    ratio = percentiles(lat["miss"])[0] / percentiles(lat["peer"])[0]
    print(f"search miss p50 / bare vector query p50: {ratio:.2f} (target <= {TARGET})")
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
