"""The search pipeline against the same pipeline written in plain Python.

Both sides answer the same hybrid searches (top_k 10, filter repo=r1, the
sparse-profile filter, RRF fusion of a dense and a sparse prefetch on the
server) against the same servers, started here: redis-server, the local
Qdrant-compatible server holding 20,000 points, and the local embeddings
server. Both use the same embedding services (kestrune.embeddings for the
dense query vector, kestrune.sparse for the sparse one) and record the same
"search.hybrid" span (checked before measuring), so what differs is the
pipeline itself and the two server clients:

  ours  kestrune.search.hybrid.hybrid_search (the native pipeline, RedisCache,
        QdrantStorage), calling the five tracing functions as bound (while
        attach_retrieval_documents is the tracing module's own, the documents'
        attributes are written natively, the same keys and texts)
  peer  an async Python function doing the same steps in the same order with
        redis-py's asyncio client and qdrant-client's AsyncQdrantClient,
        calling the five tracing functions
  bare  RedisCache.get_search_results of the key a cache hit reads

Two workloads, measured in rounds; within a round the sides take turns in
blocks of 10 searches (1 for misses):
  miss  every search has a new query: cache lookup (miss), dense + sparse
        embedding, the fused vector query, cache store, span
  hit   the same query again: one cache read, span

Client CPU per search is this process's CPU time (the servers are other
processes) divided by the searches, the median over rounds; latencies are
wall times of single awaited searches, pooled over the rounds. Targets: CPU
per search at most 0.5x the peer's (both workloads); on a hit, p50 latency
at most 2x the bare cache read (spans are opened and left by the tracing
module's own Python functions).

    .venv/bin/python bench/bench_hybrid.py [--rounds 5] [--points 20000]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import random
import statistics
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_embedapi import start_embedapi  # noqa: E402
from fixtures_vectordb import vectordb_command  # noqa: E402
from servers import start_local_server, start_redis  # noqa: E402

DIM = 384
TOP_K = 10
BLOCKS = {"miss": 1, "hit": 10}  # searches a side makes before the next side's turn
FILTERS = {"repo": "r1"}
WORDS = ("parse config load store index query token cache lock commit file path render template "
         "handler request reply vector sparse dense graph edge node entity search rank merge").split()


def corpus_text(rng: random.Random, i: int) -> str:
    words = " ".join(rng.choice(WORDS) for _ in range(12))
    return f"def fn_{i}(arg):\n    # {words}\n    return {rng.choice(WORDS)}_{i % 97}(arg)\n"


async def seed(store, sparse_service, points: int) -> None:
    from kestrune.storage.qdrant import SparseVector

    rng = random.Random(13)
    for lo in range(0, points, 1000):
        ids = range(lo, min(points, lo + 1000))
        texts = [corpus_text(rng, i) for i in ids]
        entities = [{"id": i, "name": f"fn_{i}", "type": "function", "file": f"src/m{i % 50}.py",
                     "start_line": 1, "end_line": 3, "text": t, "language": "python",
                     "repo": f"r{i % 4}", "indexed_at": "2026-12-17T00:00:00Z",
                     "sparse_profile": sparse_service.profile_version} for i, t in zip(ids, texts)]
        dense = [[rng.uniform(-1, 1) for _ in range(DIM)] for _ in ids]
        sparse = [SparseVector(indices=r.indices, values=r.values) for r in sparse_service.embed_batch(texts)]
        await store.upsert_hybrid(entities, dense, sparse)


def escape(text: str) -> str:
    return text.replace("%", "%25").replace(":", "%3A").replace("=", "%3D")


def search_key(query: str, search_type: str, **named) -> str:
    """The search-cache key as RedisCache builds it."""
    pairs = ":".join(f"{escape(str(k))}={escape(str(v))}" for k, v in sorted(named.items()))
    return f"search:{escape(str(search_type))}:{escape(str(query))}:{pairs}"


class PythonPipeline:
    """The same steps as HybridSearch.search, in plain Python."""

    def __init__(self, redis_client, qdrant_client, collection: str, ttl: int) -> None:
        from kestrune import observability
        from kestrune.config import settings
        from kestrune.embeddings import get_embedding_service
        from kestrune.sparse import get_sparse_service
        from qdrant_client import models

        self.redis, self.qdrant, self.collection, self.ttl = redis_client, qdrant_client, collection, ttl
        self.settings, self.obs, self.m = settings, observability, models
        self.embedder, self.sparse = get_embedding_service(), get_sparse_service()
        self.log = logging.getLogger("bench.python_pipeline")

    def _trace(self, span, hits, cache_hit: bool) -> None:
        self.obs.set_span_attributes(span, {
            "metadata.search.cache_hit": cache_hit,
            "output.value": self.obs.serialize_for_span({"results_count": len(hits)})})
        self.obs.attach_retrieval_documents(span, hits)

    async def search(self, query, top_k=10, filters=None, use_cache=True, rerank=None, query_type="hybrid"):
        obs, m = self.obs, self.m
        do_rerank = rerank if rerank is not None else self.settings.rerank_enabled
        attributes = {
            "input.value": query, "input.mime_type": "text/plain", "metadata.search.type": query_type,
            "metadata.search.top_k": top_k, "metadata.search.use_cache": use_cache,
            "metadata.search.rerank": do_rerank, "metadata.search.filters": obs.serialize_for_span(filters or {}),
        }
        with obs.start_span("search.hybrid", kind="RETRIEVER", attributes=attributes,
                            tracer_name="kestrune.search") as span:
            try:
                if query_type in ("sparse", "hybrid"):
                    filters = dict(filters) if filters else {}
                    filters["sparse_profile"] = self.sparse.profile_version
                suffix = f"_{query_type}" + ("_reranked" if do_rerank else "")
                key = search_key(query + suffix, query_type, top_k=top_k, **(filters or {}))
                if use_cache:
                    try:
                        raw = await self.redis.get(key)
                        cached = json.loads(raw) if raw else None
                        if cached:
                            self._trace(span, cached, True)
                            return cached
                    except Exception as e:
                        self.log.debug("Cache lookup failed: %s", e)
                fetch_limit = self.settings.rerank_top_k if do_rerank else top_k
                dense = await self.embedder.encode_single_async(query)
                sparse = self.sparse.embed_single(query)
                vector = m.SparseVector(indices=sparse.indices, values=sparse.values)
                flt = m.Filter(must=[
                    m.FieldCondition(key=k, match=m.MatchAny(any=v) if isinstance(v, list) else m.MatchValue(value=v))
                    for k, v in (filters or {}).items()]) if filters else None
                reply = await self.qdrant.query_points(
                    collection_name=self.collection,
                    prefetch=[m.Prefetch(query=dense, using="dense", limit=fetch_limit * 3, filter=flt),
                              m.Prefetch(query=vector, using="sparse", limit=fetch_limit * 3, filter=flt)],
                    query=m.FusionQuery(fusion=m.Fusion.RRF), limit=fetch_limit, with_payload=True)
                hits = [{"id": str(p.id), "score": p.score, **(p.payload or {})} for p in reply.points][:top_k]
                if use_cache and hits:
                    try:
                        await self.redis.set(key, json.dumps(hits), ex=self.ttl)
                    except Exception as e:
                        self.log.debug("Cache store failed: %s", e)
                self._trace(span, hits, False)
                return hits
            except Exception as e:
                obs.record_span_error(span, e)
                raise


async def timed(calls, first: int, n: int):
    """CPU seconds spent and the wall time of each of `n` sequential calls
    (calls(first), calls(first + 1), ...)."""
    walls = []
    cpu = time.process_time()
    for i in range(first, first + n):
        t = time.perf_counter()
        await calls(i)
        walls.append(time.perf_counter() - t)
    return time.process_time() - cpu, walls


class _NoSpan:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


class NoTracing:
    """The five tracing calls, doing nothing (attribution runs only)."""

    @staticmethod
    def start_span(name, **kwargs):
        return _NoSpan()

    @staticmethod
    def set_span_attributes(span, attributes):
        pass

    @staticmethod
    def serialize_for_span(value):
        return ""

    @staticmethod
    def record_span_error(span, error):
        pass

    @staticmethod
    def attach_retrieval_documents(span, documents):
        pass


async def measure_rounds(sides, rounds: int, counts: dict):
    """Interleaved rounds: in each, the sides of a workload take turns in
    blocks of a few searches (the order of the sides alternating from block
    to block), so that the machine's drifts in speed, which on a shared host
    reach a third within a second, fall on every side alike. Returns CPU per
    search per round and all wall times, by workload and side."""
    from kestrune import observability

    cpu = {w: {s: [] for s in v} for w, v in sides.items()}
    walls = {w: {s: [] for s in v} for w, v in sides.items()}
    for fns in sides.values():  # warm-up
        for make in fns.values():
            await timed(make(-1), 0, 3)
    for r in range(rounds):
        for workload, fns in sides.items():
            calls = {side: make(r) for side, make in fns.items()}
            spent = dict.fromkeys(calls, 0.0)
            block = BLOCKS[workload]
            for b in range(counts[workload] // block):
                order = list(calls.items())
                if (r + b) % 2:
                    order.reverse()
                for side, call in order:
                    c, w = await timed(call, b * block, block)
                    spent[side] += c
                    walls[workload][side].extend(w)
            for side in calls:
                cpu[workload][side].append(spent[side] / counts[workload])
        observability.clear_spans()
    return cpu, walls


def report(cpu, walls) -> None:
    print(f"{'workload':<9}{'side':<6}{'cpu us/search':>14}{'p50 ms':>9}{'p99 ms':>9}")
    for workload in cpu:
        for side in cpu[workload]:
            print(f"{workload:<9}{side:<6}{statistics.median(cpu[workload][side]) * 1e6:>14.1f}"
                  f"{pct(walls[workload][side], 0.5) * 1e3:>9.3f}{pct(walls[workload][side], 0.99) * 1e3:>9.3f}")


def pct(values, q: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


async def run(rounds: int, points: int) -> int:
    warnings.filterwarnings("ignore")
    from kestrune import observability
    from kestrune.config import settings
    from kestrune.search.hybrid import hybrid_search
    from kestrune.sparse import get_sparse_service
    from kestrune.storage.qdrant import get_qdrant
    from kestrune.storage.redis import get_redis
    import redis.asyncio as pyredis
    from qdrant_client import AsyncQdrantClient

    store = await get_qdrant()
    t = time.perf_counter()
    await seed(store, get_sparse_service(), points)
    print(f"seeded {points} points in {time.perf_counter() - t:.1f} s")
    cache = await get_redis()
    peer_redis = pyredis.Redis.from_url(settings.redis_url, decode_responses=True)
    peer_qdrant = AsyncQdrantClient(url=settings.qdrant_url, check_compatibility=False, timeout=60)
    peer = PythonPipeline(peer_redis, peer_qdrant, settings.qdrant_collection, settings.cache_ttl)

    # Same answers (fresh queries, so both go to the store).
    a = await hybrid_search("parse config check", TOP_K, FILTERS)
    b = await peer.search("parse config index check", TOP_K, FILTERS)
    a2 = await hybrid_search("parse config index check", TOP_K, FILTERS)
    assert [h["id"] for h in a2] == [h["id"] for h in b] and a2[0].keys() == b[0].keys() and a, "different answers"

    hit_query = "search cache lock token"
    hit_key = (hit_query + "_hybrid", "hybrid", dict(top_k=TOP_K, sparse_profile="v1", **FILTERS))
    await hybrid_search(hit_query, TOP_K, FILTERS)  # fills the entry both hit workloads read
    assert await peer.search(hit_query, TOP_K, FILTERS) == await cache.get_search_results(
        hit_key[0], hit_key[1], **hit_key[2])
    # Same work: a hit records the same span on both sides.
    observability.clear_spans()
    await hybrid_search(hit_query, TOP_K, FILTERS)
    await peer.search(hit_query, TOP_K, FILTERS)
    ours_span, peer_span = observability.finished_spans("search.hybrid")
    assert list(ours_span.attributes.items()) == list(peer_span.attributes.items()), "different spans"

    n_miss, n_hit = 10, 300
    sides = {
        "miss": {
            "ours": lambda r: (lambda i: hybrid_search(f"parse config {WORDS[i % len(WORDS)]} o{r}x{i}", TOP_K, FILTERS)),
            "peer": lambda r: (lambda i: peer.search(f"parse config {WORDS[i % len(WORDS)]} p{r}x{i}", TOP_K, FILTERS)),
        },
        "hit": {
            "ours": lambda r: (lambda i: hybrid_search(hit_query, TOP_K, FILTERS)),
            "peer": lambda r: (lambda i: peer.search(hit_query, TOP_K, FILTERS)),
            "bare": lambda r: (lambda i: cache.get_search_results(hit_key[0], hit_key[1], **hit_key[2])),
        },
    }
    cpu, walls = await measure_rounds(sides, rounds, {"miss": n_miss, "hit": n_hit})

    # Attribution only: the hit workload again with the five tracing calls
    # made no-ops on both sides, to show what the tracing module costs.
    import kestrune.search.hybrid as hybrid_module

    saved = {name: getattr(hybrid_module, name) for name in vars(NoTracing) if not name.startswith("_")}
    for name in saved:
        setattr(hybrid_module, name, getattr(NoTracing, name))
    peer.obs = NoTracing
    quiet_cpu, quiet_walls = await measure_rounds({"hit": sides["hit"]}, rounds, {"hit": n_hit})
    for name, fn in saved.items():
        setattr(hybrid_module, name, fn)

    await peer_redis.aclose()
    await peer_qdrant.close()
    await store.close()
    await cache.close()

    print(f"{points} points, {rounds} rounds; client CPU per search (median of rounds), wall latency (pooled)")
    report(cpu, walls)
    ok = True
    for workload in sides:
        ratio = statistics.median(cpu[workload]["ours"]) / statistics.median(cpu[workload]["peer"])
        ok = ok and ratio <= 0.5
        print(f"{workload}: client CPU per search, ours / python pipeline = {ratio:.3f} (target <= 0.5)")
        lat = pct(walls[workload]["ours"], 0.5) / pct(walls[workload]["peer"], 0.5)
        print(f"{workload}: p50 latency, ours / python pipeline = {lat:.3f}")
    hit_ratio = pct(walls["hit"]["ours"], 0.5) / pct(walls["hit"]["bare"], 0.5)
    ok = ok and hit_ratio <= 2.0
    print(f"hit: p50 latency, ours / bare get_search_results = {hit_ratio:.3f} (target <= 2.0)")
    print("targets:", "met" if ok else "NOT met")
    print("\nattribution only, tracing calls made no-ops on both sides:")
    report(quiet_cpu, quiet_walls)
    print(f"hit without tracing: p50 latency, ours / bare = "
          f"{pct(quiet_walls['hit']['ours'], 0.5) / pct(quiet_walls['hit']['bare'], 0.5):.3f}; "
          f"client CPU, ours / python pipeline = "
          f"{statistics.median(quiet_cpu['hit']['ours']) / statistics.median(quiet_cpu['hit']['peer']):.3f}")
    return 0 if ok else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--points", type=int, default=20000)
    args = parser.parse_args()
    redis_server = start_redis()
    vectordb = start_local_server(vectordb_command())
    embedapi = start_embedapi("--dimension", str(DIM))
    try:
        from kestrune.config import settings

        settings.redis_url = f"redis://127.0.0.1:{redis_server.port}/0"
        settings.qdrant_url = vectordb.url
        settings.qdrant_collection = "bench_hybrid"
        settings.qdrant_api_key = None
        settings.embedding_provider = "openai"
        settings.embedding_api_base = embedapi.base_url
        settings.embedding_api_key = "sk-bench-key"
        settings.embedding_dimension = DIM
        settings.sparse_profile_version = "v1"
        settings.rerank_enabled = False
        return asyncio.run(run(args.rounds, args.points))
    finally:
        for server in (embedapi.server, vectordb, redis_server):
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
