"""`kestrune index` on a generated checkout, then search latency on the result.

Generates a git repository of --files Python files (three documented
functions each), indexes it with the installed `kestrune` command on embedded
servers in a temporary state folder, and reports:
  - files per second of the index command (wall time, servers already up),
  - the peak resident memory of the index command itself (not the servers),
  - p50 / p99 latency of hybrid searches in-process against the result, each
    query a different function's docstring (so no query is a cache hit).
The servers are stopped at the end (`kestrune down`).

Usage: python bench/bench_index.py [--files N] [--queries Q]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KESTRUNE = str(Path(sys.executable).parent / "kestrune")
WORDS = ("parse", "render", "merge", "split", "count", "order", "score", "filter", "load", "store",
         "token", "index", "graph", "vector", "commit", "branch", "cache", "lock", "query", "batch")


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


async def search_latencies(queries: list[str]) -> list[float]:
    from kestrune import embedded
    from kestrune.config import settings
    from kestrune.search.hybrid import hybrid_search

    names = embedded.wanted()
    embedded.apply(settings, embedded.running(), names)
    out = []
    for q in queries:
        start = time.perf_counter()
        await hybrid_search(q, 10, {"repo": "bench"})
        out.append(time.perf_counter() - start)
    return out


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
        env["KESTRUNE_HOME"] = str(Path(tmp) / "home")
        os.environ.update(KESTRUNE_HOME=env["KESTRUNE_HOME"])
        root = Path(tmp) / "repo"
        queries = generate(root, args.files)
        try:
            subprocess.run([KESTRUNE, "status"], env=env, check=True, capture_output=True)  # servers up
            start = time.perf_counter()
            subprocess.run([KESTRUNE, "index", str(root), "--repo", "bench", "--no-commits"], env=env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds = time.perf_counter() - start
            peak_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
            step = max(1, len(queries) // args.queries)
            lat = sorted(asyncio.run(search_latencies(queries[::step][:args.queries])))
        finally:
            subprocess.run([KESTRUNE, "down"], env=env, capture_output=True)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    print(f"files: {args.files}, index: {seconds:.1f} s, {args.files / seconds:.1f} files/s, "
          f"peak memory of the command {peak_mb:.0f} MB")
    print(f"search over {len(lat)} queries: p50 {statistics.median(lat) * 1e3:.1f} ms, p99 {p99 * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
