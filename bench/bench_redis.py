"""Throughput of kestrune's native Redis client against redis-py's asyncio
client, measured in one run against the same private redis-server, plus
redis-benchmark for reference.

Workloads (each with 1 and with 50 operations in flight):
  cache   RedisCache.set + RedisCache.get of a ~10 KB hit list (JSON), versus
          redis-py SET (json.dumps, EX) + GET (json.loads)
  lock    acquire_lock_with_token + release_lock (two EVALs of the lock
          scripts), versus the same two EVALs through redis-py

Usage: python bench/bench_redis.py [--seconds S]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from servers import start_redis  # noqa: E402

ACQUIRE = (
    "\nif redis.call('set', KEYS[1], ARGV[1], 'NX', 'EX', tonumber(ARGV[2])) then\n"
    "    local token = redis.call('incr', KEYS[2])\n    return {1, token}\nend\nreturn {0, 0}\n"
)
RELEASE = "\nif redis.call('get', KEYS[1]) == ARGV[1] then\n    return redis.call('del', KEYS[1])\nend\nreturn 0\n"


def hit_list() -> list[dict]:
    hits = []
    for i in range(14):
        hits.append({
            "id": str(uuid.UUID(int=i)), "score": 0.9 - i / 100, "name": f"parse_block_{i}",
            "type": "function", "file": f"src/pkg/module_{i}.py", "start_line": i * 10,
            "end_line": i * 10 + 9, "language": "python", "repo": "svc",
            "text": ("def parse_block(data):\n    return [x for x in data if x]\n" * 8)[:480],
        })
    assert 9000 < len(json.dumps(hits)) < 11000, len(json.dumps(hits))
    return hits


async def measure(op, inflight: int, seconds: float) -> float:
    """Operations per second with `inflight` workers looping over `op`."""
    await asyncio.gather(*(op(w, -1) for w in range(inflight)))  # warm up, connect
    done = 0
    stop = time.perf_counter() + seconds

    async def worker(w: int) -> None:
        nonlocal done
        i = 0
        while time.perf_counter() < stop:
            await op(w, i)
            i += 1
            done += 1

    started = time.perf_counter()
    await asyncio.gather(*(worker(w) for w in range(inflight)))
    return done / (time.perf_counter() - started)


async def bench_clients(url: str, seconds: float) -> dict:
    import redis.asyncio as reference

    from kestrune.config import settings
    import kestrune.storage.redis as kr

    settings.redis_url = url
    settings.lock_ttl = 30
    ours = kr.RedisCache()
    await ours.connect()
    peer = reference.Redis.from_url(url, encoding="utf-8", decode_responses=True, max_connections=100)
    hits = hit_list()
    ttl = settings.cache_ttl

    # Each checks its result once, on the warm-up call (i == -1).
    async def ours_cache(w, i):
        await ours.set(f"bench:ours:{w}", hits)
        got = await ours.get(f"bench:ours:{w}")
        assert i >= 0 or got == hits

    async def peer_cache(w, i):
        await peer.set(f"bench:peer:{w}", json.dumps(hits), ex=ttl)
        got = json.loads(await peer.get(f"bench:peer:{w}"))
        assert i >= 0 or got == hits

    async def ours_lock(w, i):
        owner, _ = await ours.acquire_lock_with_token(f"bench:ours:{w}")
        assert await ours.release_lock(f"bench:ours:{w}", owner)

    async def peer_lock(w, i):
        owner = str(uuid.uuid4())
        name = f"bench:peer:{w}"
        reply = await peer.eval(ACQUIRE, 2, "lock:" + name, "lock_token:" + name, owner, 30)
        assert reply[0] == 1
        assert int(await peer.eval(RELEASE, 1, "lock:" + name, owner)) > 0

    results = {}
    for name, mine, theirs in (("cache", ours_cache, peer_cache), ("lock", ours_lock, peer_lock)):
        for inflight in (1, 50):
            a = await measure(mine, inflight, seconds)
            b = await measure(theirs, inflight, seconds)
            results[(name, inflight)] = (a, b)
    await ours.close()
    await peer.aclose()
    return results


def redis_benchmark(port: int, args: list[str]) -> float:
    out = subprocess.run(
        ["redis-benchmark", "-p", str(port), "-c", "50", "-q", *args],
        capture_output=True, text=True, check=True,
    ).stdout
    rates = [float(x) for x in re.findall(r"([\d.]+) requests per second", out)]
    return sum(rates) / len(rates)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    server = start_redis()
    try:
        url = f"redis://127.0.0.1:{server.port}/0"
        results = asyncio.run(bench_clients(url, args.seconds))
        setget = 1 / (
            0.5 / redis_benchmark(server.port, ["-n", "200000", "-d", "10240", "-t", "set"])
            + 0.5 / redis_benchmark(server.port, ["-n", "200000", "-d", "10240", "-t", "get"])
        )
        evals = redis_benchmark(
            server.port,
            ["-n", "200000", "-r", "1000000", "EVAL", ACQUIRE, "2", "lock:b:__rand_int__",
             "lock_token:b:__rand_int__", "owner", "30"],
        )
    finally:
        server.stop()

    print(f"{'workload':<8} {'in flight':>9} {'ours op/s':>11} {'redis-py op/s':>14} {'ratio':>6}")
    for (name, inflight), (ours, peer) in results.items():
        print(f"{name:<8} {inflight:>9} {ours:>11.0f} {peer:>14.0f} {ours / peer:>5.2f}x")
    print()
    print("redis-benchmark -c 50 (commands/s): "
          f"SET+GET 10 KB {setget:.0f}, EVAL acquire script {evals:.0f}")
    for name, reference in (("cache", setget), ("lock", evals)):
        commands = 2 * results[(name, 50)][0]
        print(f"{name}: ours at 50 in flight sends {commands:.0f} commands/s; "
              f"redis-benchmark / ours = {reference / commands:.2f}")


if __name__ == "__main__":
    main()
