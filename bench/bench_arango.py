"""Benchmark of the graph store's fenced upsert against python-arango.

Run after `pip install .`:  .venv/bin/python bench/bench_arango.py [--batches N]

One local graph server (kestrune-graphdb) serves both clients. Each batch is
the fenced upsert of 1,000 code entities: ArangoClient.upsert_entities_with_fencing
against the same statement (read from the graph store's source) with the
same bind variables, built and sent by python-arango. The server's work is the
same for both; what differs is the client: this process's CPU time per batch
(the server runs in another process) is the measure, wall time is shown too.
Target: ArangoClient's client-side time at most half of python-arango's; the
script exits 1 otherwise.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))

from fixtures_graphdb import start_graphdb  # noqa: E402

ENTITIES = 1000


def fenced_statement() -> str:
    source = open(os.path.join(HERE, "..", "src", "kestrune", "storage", "arango", "fencing.cpp")).read()
    return re.search(r'R"AQL\((.*?)\)AQL"', source, re.S).group(1)


def make_entities(repo: str, prefix: str) -> list[dict]:
    body = "def f(x):\n    return x + 1\n" * 12
    return [
        {
            "id": f"{prefix}{i}", "name": f"func_{i}", "type": "function", "file": f"src/mod_{i % 50}.py",
            "repo": repo, "start_line": i, "end_line": i + 24, "language": "python", "text": body,
            "signature": f"def func_{i}(x: int) -> int", "docstring": None, "chunk": 0,
        }
        for i in range(ENTITIES)
    ]


def python_arango_upsert(db, statement, repo, entities, token, owner):
    """What the graph store does, written with python-arango."""
    payload = []
    for entity in entities:
        doc = dict(entity)
        key = str(doc["id"]) if "id" in doc else str(doc.get("_key", ""))
        doc["_key"] = key
        payload.append(doc)
    bind = {"repo": repo, "repo_key": re.sub(r"[^A-Za-z0-9_-]", "_", repo), "entities": payload,
            "lock_token": token, "lock_owner_id": owner}
    rows = [r for r in db.aql.execute(statement, bind_vars=bind) if isinstance(r, dict)]
    if not rows or not rows[0].get("accepted"):
        raise RuntimeError("refused")
    return int(rows[0]["written"])


def measure(fn, batches):
    cpu, wall = [], []
    for _ in range(batches):
        c0, w0 = time.process_time(), time.perf_counter()
        assert fn() == ENTITIES
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    return statistics.median(cpu), statistics.median(wall)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--batches", type=int, default=30)
    args = parser.parse_args()

    server = start_graphdb()
    try:
        from arango import ArangoClient as PythonArango

        from kestrune.config import settings
        from kestrune.storage.arango import ArangoClient

        settings.arango_url = server.url
        settings.arango_db = "bench"
        native = ArangoClient()
        native.connect()
        peer_db = PythonArango(hosts=server.url).db("bench", username="root", password="")
        statement = fenced_statement()

        native_batch = make_entities("bench_native", "n")
        peer_batch = make_entities("bench_peer", "p")
        run_native = lambda: native.upsert_entities_with_fencing("bench_native", native_batch, 1, "bench")  # noqa: E731
        run_peer = lambda: python_arango_upsert(peer_db, statement, "bench_peer", peer_batch, 1, "bench")  # noqa: E731
        for _ in range(3):  # warm both paths and the server's documents
            run_native()
            run_peer()
        results = {"ArangoClient": [], "python-arango": []}
        for _ in range(3):  # interleaved rounds even out drift
            results["ArangoClient"].append(measure(run_native, args.batches // 3 or 1))
            results["python-arango"].append(measure(run_peer, args.batches // 3 or 1))
    finally:
        server.stop()

    cpu = {k: statistics.median(r[0] for r in v) for k, v in results.items()}
    wall = {k: statistics.median(r[1] for r in v) for k, v in results.items()}
    print(f"fenced upsert of {ENTITIES} entities, median per batch")
    for name in results:
        print(f"  {name:14s} client CPU {cpu[name] * 1e3:8.2f} ms   wall {wall[name] * 1e3:8.2f} ms")
    ratio = cpu["ArangoClient"] / cpu["python-arango"]
    print(f"client-side time ratio ArangoClient / python-arango: {ratio:.2f} (target <= 0.50)")
    print(f"wall time ratio: {wall['ArangoClient'] / wall['python-arango']:.2f}")
    return 0 if ratio <= 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
