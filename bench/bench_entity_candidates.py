"""Benchmark of the graph store's endpoint lookup (kEntityCandidates) on the
local graph server.

Run after `pip install .`:
  .venv/bin/python bench/bench_entity_candidates.py [--entities N] [--baseline-binary PATH]

Loads N entities (default 15,000; about one in five split into "name[n]"
chunks) into `code_entities` with the store's indexes (hash on file, name,
repo), and the same documents into an unindexed copy. Then, in interleaved
rounds, times the same lookups (random names, @repo bound and null, @file
null) against:
  - this build, indexed collection;
  - this build, unindexed copy (what every lookup cost when the statement
    was evaluated by a full scan);
  - with --baseline-binary: an earlier kestrune-graphdb, indexed collection
    (the same statement before its index selection changed).
Reports the median milliseconds per lookup over the rounds and the ratios,
and checks that the indexed and unindexed rows agree.
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_graphdb import start_graphdb  # noqa: E402
from graphdb_bench import Client, in_collection, statement  # noqa: E402
from servers import start_local_server  # noqa: E402

CANDIDATES = statement("kEntityCandidates")
BATCH = 1000


def entities(n: int) -> list[dict]:
    out = []
    i = 0
    while len(out) < n:
        base = f"func_{i}"
        names = [f"{base}[{k}]" for k in range(3)] if i % 5 == 0 else [base]
        for k, name in enumerate(names):
            out.append({"_key": f"e{len(out)}", "name": name, "type": "function", "repo": "bench",
                        "file": f"src/pkg{i % 97}/module_{i // 10}.py", "start_line": (i % 10) * 20 + k,
                        "language": "python"})
        i += 1
    return out[:n]


def load(c: Client, docs: list[dict]) -> None:
    for name in ("code_entities", "code_entities_scan"):
        c.call("POST", "/_api/collection", {"name": name})
    for field in ("file", "name", "repo"):
        c.call("POST", "/_api/index?collection=code_entities", {"type": "hash", "fields": [field], "unique": False})
    for coll in ("code_entities", "code_entities_scan"):
        for b in range(0, len(docs), BATCH):
            c.query(f"FOR d IN @docs INSERT d IN {coll}", {"docs": docs[b:b + BATCH]})


def lookups(c: Client, collection: str, binds: list[dict]) -> tuple[float, list]:
    text = in_collection(CANDIDATES, collection)
    rows = []
    t0 = time.perf_counter()
    for b in binds:
        rows.append(c.query(text, b))
    elapsed = (time.perf_counter() - t0) / len(binds)
    # Ids name the collection: compare by key.
    return elapsed, [[dict(r, id=r["id"].split("/", 1)[1]) for r in found] for found in rows]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--entities", type=int, default=15_000)
    ap.add_argument("--lookups", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--baseline-binary", help="an earlier kestrune-graphdb to compare with")
    args = ap.parse_args()
    docs = entities(args.entities)
    rng = random.Random(7)
    top = int(docs[-1]["name"].split("_")[1].split("[")[0])
    binds = [{"repo": rng.choice(["bench", None]), "name": f"func_{rng.randrange(top)}", "file": None, "limit": 50}
             for _ in range(args.lookups)]

    servers = {"this": start_graphdb()}
    if args.baseline_binary:
        servers["baseline"] = start_local_server([args.baseline_binary])
    try:
        clients = {}
        for label, server in servers.items():
            Client(server.port, "_system").call("POST", "/_api/database", {"name": "bench"})
            clients[label] = Client(server.port, "bench")
            load(clients[label], docs)
        peers = [("this", "code_entities"), ("this", "code_entities_scan")]
        if args.baseline_binary:
            peers.append(("baseline", "code_entities"))
        times: dict[tuple[str, str], list[float]] = {p: [] for p in peers}
        for r in range(args.rounds):
            results = {}
            order = peers if r % 2 == 0 else list(reversed(peers))
            for label, coll in order:
                t, rows = lookups(clients[label], coll, binds)
                times[(label, coll)].append(t)
                results[(label, coll)] = rows
            for p in peers[1:]:
                assert results[p] == results[peers[0]], f"rows differ: {p}"
        med = {p: statistics.median(ts) * 1000 for p, ts in times.items()}
        indexed = med[("this", "code_entities")]
        print(f"{len(docs)} entities, {args.lookups} lookups x {args.rounds} rounds (median ms per lookup)")
        print(f"  this build, indexed:    {indexed:.3f} ms")
        scan = med[("this", "code_entities_scan")]
        print(f"  this build, full scan:  {scan:.3f} ms  -> indexed is {scan / indexed:.1f}x faster")
        if args.baseline_binary:
            before = med[("baseline", "code_entities")]
            print(f"  baseline, indexed:      {before:.3f} ms  -> this build is {before / indexed:.1f}x faster")
    finally:
        for server in servers.values():
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
