"""Client-side cost of embedding requests: EmbeddingService against httpx.

Both clients encode the same 1,000 texts in batches of 32 (1536 dimensions)
against one local kestrune-embedapi server, sending the same requests. The
server reports how long it spent producing replies; what remains of the wall
time is the client's own overhead (building the request, HTTP, reading the
JSON reply, making the Python lists). The target is an overhead per batch of at
most half of httpx's.

    .venv/bin/python bench/bench_embeddings.py [--rounds 7] [--dimension 1536]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import httpx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_embedapi import EmbedApi, start_embedapi  # noqa: E402

TEXTS = [
    f"def handler_{i}(request, *, retries={i % 7}):\n"
    f"    '''Serve request number {i} of the code-search benchmark.'''\n"
    f"    return dispatch(request, route='/api/v{i % 3}/items/{i}', retries=retries)"
    for i in range(1000)
]
BATCH = 32
API_KEY = "sk-bench-key"


def run_native(service) -> int:
    return len(service.encode(TEXTS))


def run_native_async(service) -> int:
    import asyncio

    return len(asyncio.run(service.encode_async(TEXTS)))


def make_httpx_peer(base: str, dimension: int):
    client = httpx.Client(headers={"Authorization": f"Bearer {API_KEY}"}, timeout=60.0)

    def run() -> int:
        vectors = []
        for i in range(0, len(TEXTS), BATCH):
            body = {
                "model": "text-embedding-3-small",
                "input": TEXTS[i:i + BATCH],
                "dimensions": dimension,
                "encoding_format": "float",
                "task_type": "RETRIEVAL_DOCUMENT",
            }
            reply = client.post(base + "/embeddings", json=body)
            reply.raise_for_status()
            vectors.extend(item["embedding"] for item in reply.json()["data"])
        return len(vectors)

    return run, client


def measure(run, server: EmbedApi) -> float:
    """Client overhead per batch, in seconds, for one pass over the texts."""
    busy = server.stats()["busy_seconds"]
    started = time.perf_counter()
    count = run()
    wall = time.perf_counter() - started
    assert count == len(TEXTS), count
    batches = (len(TEXTS) + BATCH - 1) // BATCH
    return (wall - (server.stats()["busy_seconds"] - busy)) / batches


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--dimension", type=int, default=1536)
    args = parser.parse_args()

    server = start_embedapi()
    try:
        from kestrune.config import settings
        from kestrune.embeddings import EmbeddingService

        settings.embedding_api_base = server.base_url
        settings.embedding_api_key = API_KEY
        settings.embedding_batch_size = BATCH
        settings.embedding_dimension = args.dimension
        service = EmbeddingService()
        peer, client = make_httpx_peer(server.base_url, args.dimension)
        native = lambda: run_native(service)  # noqa: E731
        native_async = lambda: run_native_async(service)  # noqa: E731

        # Warm up the clients' connections and the server's vector cache.
        native()
        native_async()
        peer()
        ours, ours_async, theirs = [], [], []
        sides = [(ours, native), (ours_async, native_async), (theirs, peer)]
        for r in range(args.rounds):
            for out, run in sides if r % 2 == 0 else sides[::-1]:  # the side going first alternates
                out.append(measure(run, server))
        client.close()
    finally:
        server.server.stop()

    ours_ms = statistics.median(ours) * 1000
    ours_async_ms = statistics.median(ours_async) * 1000
    theirs_ms = statistics.median(theirs) * 1000
    ratio = ours_ms / theirs_ms
    print(f"texts={len(TEXTS)} batch={BATCH} dimension={args.dimension} rounds={args.rounds}")
    print(f"client overhead per batch: EmbeddingService {ours_ms:.3f} ms, httpx {theirs_ms:.3f} ms")
    print(f"  (encode_async on an event loop: {ours_async_ms:.3f} ms, "
          f"ratio {ours_async_ms / theirs_ms:.2f})")
    print(f"ratio (EmbeddingService / httpx): {ratio:.2f}  target <= 0.50  "
          f"{'met' if ratio <= 0.5 else 'NOT met'}")
    return 0 if ratio <= 0.5 else 1


if __name__ == "__main__":
    raise SystemExit(main())
