"""Client-side cost of the vector store against qdrant-client's async REST client.

Both clients talk to the same local Qdrant-compatible server (kestrune-vectordb,
started here) and send the same requests:

  hybrid_search  QdrantStorage.hybrid_search(dense, sparse, top_k=10, filters)
                 vs. query_points with two filtered prefetches fused by RRF,
                 turning the points into the same hit maps;
  upsert_256     QdrantStorage.upsert_hybrid of 256 entities
                 vs. building 256 PointStructs and awaiting upsert(wait=True).

Client-side time is the CPU time of this process (the server is another
process), so it counts the event loop, request building (the sparse vectors
included, on both sides), serialisation, HTTP and reply parsing, whichever
thread did them. Rounds alternate which side goes first; each figure is the
median over the rounds. The target is a ratio of
at most 0.5 for both operations. Wall times are printed for information.

    .venv/bin/python bench/bench_qdrant.py [--rounds N]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import statistics
import sys
import time
import types
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_vectordb import vectordb_command  # noqa: E402
from servers import start_local_server  # noqa: E402

DIM = 384
POINTS = 2000
BATCH = 256
NNZ = 60


def use_dimension(dim: int) -> None:
    """The store asks the embedding service for its size; give it one that needs nothing."""

    class Service:
        dimension = dim

    try:
        import kestrune.embeddings as module
    except ImportError:
        module = types.ModuleType("kestrune.embeddings")
        sys.modules["kestrune.embeddings"] = module
    module.get_embedding_service = lambda: Service()


def make_data(rng: random.Random, n: int, start: int = 0):
    entities, dense, sparse = [], [], []
    for i in range(start, start + n):
        entities.append({
            "id": i, "name": f"func_{i}", "type": "function", "file": f"src/mod_{i % 40}.py",
            "start_line": i % 500, "end_line": i % 500 + 20, "text": "def f(x):\n    return x\n" * 20,
            "language": "python", "repo": "r" if i % 3 else "s", "indexed_at": "2026-12-17T00:00:00Z",
            "lock_token": 7, "lock_owner_id": "6f1c3e2a-9b7d-4c1e-8a2b-3d4e5f6a7b8c", "sparse_profile": "v1",
        })
        dense.append([rng.uniform(-1, 1) for _ in range(DIM)])
        idx = sorted(rng.sample(range(30000), NNZ))
        sparse.append((idx, [rng.uniform(0.1, 2.0) for _ in idx]))
    return entities, dense, sparse


def payload_of(store, e: dict) -> dict:
    return store._build_payload(e)


async def main(rounds: int) -> int:
    warnings.filterwarnings("ignore")
    server = start_local_server(vectordb_command())
    url = server.url
    try:
        from kestrune.config import settings

        use_dimension(DIM)
        settings.qdrant_url = url
        settings.qdrant_collection = "bench_qdrant"
        settings.qdrant_api_key = None

        from qdrant_client import AsyncQdrantClient as PyClient
        from qdrant_client import models as pym

        from kestrune.storage.qdrant import QdrantStorage
        from kestrune.storage.qdrant import models as km

        store = QdrantStorage()
        await store.connect()
        peer = PyClient(url=url, check_compatibility=False, timeout=60)
        collection = store._collection

        rng = random.Random(7)
        ents, dense, sparse = make_data(rng, POINTS)
        for lo in range(0, POINTS, 500):
            await store.upsert_hybrid(ents[lo:lo + 500], dense[lo:lo + 500],
                                      [km.SparseVector(indices=i, values=v) for i, v in sparse[lo:lo + 500]])

        batch_e, batch_d, batch_s = make_data(rng, BATCH, start=POINTS)
        q_dense = [rng.uniform(-1, 1) for _ in range(DIM)]
        q_idx = sorted(rng.sample(range(30000), 20)) + [i for i in sparse[0][0][:10]]
        q_idx = sorted(set(q_idx))
        q_val = [1.0] * len(q_idx)
        filters = {"repo": "r"}

        async def ours_search():
            return await store.hybrid_search(q_dense, km.SparseVector(indices=q_idx, values=q_val),
                                             top_k=10, filters=filters)

        async def peer_search():
            flt = pym.Filter(must=[pym.FieldCondition(key=k, match=pym.MatchValue(value=v))
                                   for k, v in filters.items()])
            sv = pym.SparseVector(indices=q_idx, values=q_val)
            reply = await peer.query_points(
                collection_name=collection,
                prefetch=[pym.Prefetch(query=q_dense, using="dense", limit=30, filter=flt),
                          pym.Prefetch(query=sv, using="sparse", limit=30, filter=flt)],
                query=pym.FusionQuery(fusion=pym.Fusion.RRF), limit=10, with_payload=True)
            hits = []
            for p in reply.points:
                hit = {"id": str(p.id), "score": p.score}
                if p.payload:
                    hit.update(p.payload)
                hits.append(hit)
            return hits

        # Both sides build their sparse vectors inside the timed call.
        async def ours_upsert():
            await store.upsert_hybrid(batch_e, batch_d,
                                      [km.SparseVector(indices=i, values=v) for i, v in batch_s])

        async def peer_upsert():
            points = [pym.PointStruct(id=e["id"], vector={"dense": d, "sparse": pym.SparseVector(indices=i, values=v)},
                                      payload=payload_of(store, e))
                      for e, d, (i, v) in zip(batch_e, batch_d, batch_s)]
            await peer.upsert(collection_name=collection, points=points, wait=True,
                              update_filter=None, ordering=None)

        a, b = await ours_search(), await peer_search()
        assert [h["id"] for h in a] == [h["id"] for h in b] and a[0].keys() == b[0].keys(), "different answers"

        async def measure(fn, n):
            cpu, wall = time.process_time(), time.perf_counter()
            for _ in range(n):
                await fn()
            return (time.process_time() - cpu) / n, (time.perf_counter() - wall) / n

        results = {}
        for name, ours, theirs, n in [("hybrid_search", ours_search, peer_search, 50),
                                      ("upsert_256", ours_upsert, peer_upsert, 5)]:
            for fn in (ours, theirs):  # warm-up
                await fn()
            samples = {"ours": [], "peer": []}
            for r in range(rounds):
                order = (("ours", ours), ("peer", theirs))
                for label, fn in (order if r % 2 == 0 else order[::-1]):  # alternate who goes first
                    samples[label].append(await measure(fn, n))
            results[name] = {label: [statistics.median(s[i] for s in runs) for i in (0, 1)]
                             for label, runs in samples.items()}

        await peer.close()
        await store.close()

        print(f"{'operation':<15}{'ours cpu ms':>12}{'peer cpu ms':>12}"
              f"{'ours wall ms':>14}{'peer wall ms':>14}{'cpu ratio':>10}")
        ok = True
        for name, tot in results.items():
            ratio = tot["ours"][0] / tot["peer"][0]
            ok = ok and ratio <= 0.5
            print(f"{name:<15}{tot['ours'][0] * 1e3:>12.3f}{tot['peer'][0] * 1e3:>12.3f}"
                  f"{tot['ours'][1] * 1e3:>14.3f}{tot['peer'][1] * 1e3:>14.3f}{ratio:>10.3f}  target <= 0.5")
        print("targets:", "met" if ok else "NOT met")
        return 0 if ok else 1
    finally:
        server.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    sys.exit(asyncio.run(main(args.rounds)))
