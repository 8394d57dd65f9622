"""Throughput of kestrune's native Redis client against redis-py's asyncio
client, measured in one run against the same private redis-server, plus
redis-benchmark for reference.

Workloads (each with 1 and with 50 operations in flight):
  cache   RedisCache.set + RedisCache.get of a ~10 KB hit list (JSON), versus
          redis-py SET (json.dumps, EX) + GET (json.loads)
  lock    acquire_lock_with_token + release_lock (two EVALs of the lock
          scripts), versus the same two EVALs through redis-py

Rounds are interleaved: in each round every workload is measured on both
clients, the side that goes first alternating from round to round; each
figure is the median over the rounds. redis-benchmark, for reference, runs
the same commands (SET and GET of 10 KB; EVAL of the same two lock scripts)
with 50 connections, also a median over the rounds.

Targets: ours at least 2x redis-py's throughput in every workload, and
redis-benchmark's commands/s at most 1.5x ours with 50 in flight.

Usage: python bench/bench_redis.py [--seconds S] [--rounds N]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from servers import start_redis  # noqa: E402

TARGET_OVER_PEER = 2.0
TARGET_REFERENCE = 1.5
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


async def bench_clients(url: str, seconds: float, rounds: int) -> dict:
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

    samples: dict[tuple[str, int], tuple[list[float], list[float]]] = {}
    for r in range(rounds):
        for name, mine, theirs in (("cache", ours_cache, peer_cache), ("lock", ours_lock, peer_lock)):
            for inflight in (1, 50):
                a_runs, b_runs = samples.setdefault((name, inflight), ([], []))
                if r % 2 == 0:
                    a_runs.append(await measure(mine, inflight, seconds))
                    b_runs.append(await measure(theirs, inflight, seconds))
                else:
                    b_runs.append(await measure(theirs, inflight, seconds))
                    a_runs.append(await measure(mine, inflight, seconds))
    await ours.close()
    await peer.aclose()
    return {key: (statistics.median(a), statistics.median(b)) for key, (a, b) in samples.items()}


def redis_benchmark(port: int, args: list[str]) -> float:
    out = subprocess.run(
        ["redis-benchmark", "-p", str(port), "-c", "50", "-q", *args],
        capture_output=True, text=True, check=True,
    ).stdout
    rates = [float(x) for x in re.findall(r"([\d.]+) requests per second", out)]
    return sum(rates) / len(rates)


def reference_rates(port: int) -> tuple[float, float]:
    """redis-benchmark's commands/s for the cache pair (SET + GET of 10 KB)
    and the lock pair (EVAL of the acquire script, then of the release script
    over the same keys), each pair as the harmonic mean of its two commands."""
    setget = 1 / (
        0.5 / redis_benchmark(port, ["-n", "200000", "-d", "10240", "-t", "set"])
        + 0.5 / redis_benchmark(port, ["-n", "200000", "-d", "10240", "-t", "get"])
    )
    keys = ["-n", "200000", "-r", "100000"]
    acquire = redis_benchmark(port, [*keys, "EVAL", ACQUIRE, "2", "lock:b:__rand_int__",
                                     "lock_token:b:__rand_int__", "owner", "30"])
    release = redis_benchmark(port, [*keys, "EVAL", RELEASE, "1", "lock:b:__rand_int__", "owner"])
    return setget, 1 / (0.5 / acquire + 0.5 / release)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one sample")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    server = start_redis()
    try:
        url = f"redis://127.0.0.1:{server.port}/0"
        results = asyncio.run(bench_clients(url, args.seconds, args.rounds))
        refs = [reference_rates(server.port) for _ in range(max(1, args.rounds // 2))]
        setget = statistics.median(r[0] for r in refs)
        evals = statistics.median(r[1] for r in refs)
    finally:
        server.stop()

    print(f"medians of {args.rounds} interleaved rounds of {args.seconds:g} s")
    print(f"{'workload':<8} {'in flight':>9} {'ours op/s':>11} {'redis-py op/s':>14} {'ratio':>6}")
    for (name, inflight), (ours, peer) in results.items():
        print(f"{name:<8} {inflight:>9} {ours:>11.0f} {peer:>14.0f} {ours / peer:>5.2f}x  target >= {TARGET_OVER_PEER:g}x")
    print()
    print("redis-benchmark -c 50 (commands/s): "
          f"SET+GET 10 KB {setget:.0f}, EVAL acquire+release scripts {evals:.0f}")
    for name, reference in (("cache", setget), ("lock", evals)):
        commands = 2 * results[(name, 50)][0]
        print(f"{name}: ours at 50 in flight sends {commands:.0f} commands/s; "
              f"redis-benchmark / ours = {reference / commands:.2f} (target <= {TARGET_REFERENCE:g})")


if __name__ == "__main__":
    main()
