"""Benchmark of the graph store's client against python-arango.

Run after `pip install .`:  .venv/bin/python bench/bench_arango.py [--batches N] [--rounds N]

One local graph server (kestrune-graphdb) serves both clients; this process's
CPU time (the server runs in another process) is the measure.
- Fenced upsert: each batch is the fenced upsert of 1,000 code entities:
  ArangoClient.upsert_entities_with_fencing against the same statement (read
  from the graph store's source) with the same bind variables, built and sent
  by python-arango. Wall time is shown too.
- AQL replies: `FOR d IN <collection> LIMIT @n RETURN d` read to the end by our
  driver (`db.aql.execute`) and by python-arango (`list(db.aql.execute(...))`),
  for 1/10/100/1,000 rows of about 1 KB and 1,000 rows of about 100 bytes, and
  one small operation (reading one document by key). Client CPU from
  getrusage per call, interleaved rounds (the side going first alternates):
  each side's median, and as the ratio the median of the rounds' ratios.
Targets: client CPU at most half of python-arango's for the fenced upsert and
for both 1,000-row replies; the script exits 1 otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))

from fixtures_graphdb import start_graphdb  # noqa: E402

ENTITIES = 1000


def fenced_statement() -> str:
    source = open(os.path.join(HERE, "..", "src", "kestrune", "storage", "arango", "statements.hpp")).read()
    return re.search(r'kFencedUpsert\[\] = R"AQL\((.*?)\)AQL"', source, re.S).group(1)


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


def row_document(i: int, size: int) -> dict:
    """A document whose compact JSON as the server returns it is about `size` bytes."""
    doc = {"_key": f"r{i}", "n": i, "ok": i % 2 == 0}
    if size > 200:
        doc.update({
            "score": i / 7, "none": None, "tags": ["a", "b"], "name": f"func_{i}", "type": "function",
            "file": f"src/mod_{i % 50}.py", "language": "python", "start_line": i, "end_line": i + 24,
            "meta": {"depth": 3, "weight": 0.25, "owner": "team"},
        })
    # The server adds _id and _rev, about 36 bytes.
    filler = size - len(json.dumps(doc, separators=(",", ":"))) - len(',"text":""') - 36
    doc["text"] = ("def f(x): return x + 1; " * (size // 20 + 1))[: max(filler, 0)]
    return doc


def cpu_now() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def per_call_cpu(fn, calls: int) -> float:
    c0 = cpu_now()
    for _ in range(calls):
        fn()
    return (cpu_now() - c0) / calls


def reply_cases(native_db, peer_db, rounds: int) -> list[tuple[str, float, float, float, float | None]]:
    """(case, ours µs, python-arango µs, ratio, target) per AQL reply size and small operation."""
    for name, size in (("rows_1k", 1024), ("rows_100", 100)):
        if not native_db.has_collection(name):
            native_db.create_collection(name, False)
            peer_db.collection(name).import_bulk([row_document(i, size) for i in range(1000)])
    statement = "FOR d IN {} LIMIT @n RETURN d"
    cases = [(f"{n:>5} rows x 1 KB", "rows_1k", n, 0.5 if n == 1000 else None) for n in (1, 10, 100, 1000)]
    cases.append(("1000 rows x 100 B", "rows_100", 1000, 0.5))
    out = []
    for label, coll, n, target in cases:
        bind = {"n": n}
        ours = lambda: native_db.aql.execute(statement.format(coll), bind_vars=bind)  # noqa: E731
        peer = lambda: list(peer_db.aql.execute(statement.format(coll), bind_vars=bind))  # noqa: E731
        assert ours() == peer() and len(ours()) == n
        out.append((label, *interleaved(ours, peer, rounds, max(2, 1000 // n)), target))
    ours_coll, peer_coll = native_db.collection("rows_1k"), peer_db.collection("rows_1k")
    assert ours_coll.get("r1") == peer_coll.get("r1")
    out.append(("get one document", *interleaved(lambda: ours_coll.get("r1"), lambda: peer_coll.get("r1"),
                                                 rounds, 100), None))
    return out


def interleaved(ours, peer, rounds: int, calls: int) -> tuple[float, float, float]:
    """Each side's median CPU per call (µs) and the median of the rounds' ratios.

    A round measures both sides back to back, so a spell of a slower machine
    (other processes, frequency) moves both halves of its rounds alike.
    """
    ours(), peer()  # warm
    samples = {ours: [], peer: []}
    ratios = []
    for r in range(rounds):
        for fn in (ours, peer) if r % 2 == 0 else (peer, ours):  # the side going first alternates
            samples[fn].append(per_call_cpu(fn, calls))
        ratios.append(samples[ours][-1] / samples[peer][-1])
    return statistics.median(samples[ours]) * 1e6, statistics.median(samples[peer]) * 1e6, statistics.median(ratios)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--batches", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=15)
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
        replies = reply_cases(native.db, peer_db, args.rounds)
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
    ok = ratio <= 0.5
    print(f"\nclient CPU per call, median of {args.rounds} interleaved rounds; ratio: median of the rounds' ratios")
    for label, ours, peer, r, target in replies:
        goal = f"(target <= {target:.2f})" if target else ""
        print(f"  {label:18s} ours {ours:9.1f} us   python-arango {peer:9.1f} us   ratio {r:.2f} {goal}")
        ok &= target is None or r <= target
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
