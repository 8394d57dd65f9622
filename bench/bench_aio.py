"""Cost of the coroutine bridge against its Python peers, measured in one run.

  native coroutine that completes at once  vs  `async def` that returns at once
  offloaded no-op round trip               vs  loop.run_in_executor(None, no-op)

Rounds are interleaved (the side that goes first alternates); each side's
time per operation is the median over the rounds. Prints each pair's time
per operation and the ratio (targets: <= 1.2 and <= 1.0).
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import time

from kestrune import _testing as t


async def py_add(a, b):
    return a + b


def noop():
    return None


async def per_op(make, n):
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return (time.perf_counter() - start) / n


async def pair(ours, peer, n, rounds):
    """Median time per operation of each side over interleaved rounds."""
    samples = ([], [])
    for r in range(rounds):
        order = ((0, ours), (1, peer)) if r % 2 == 0 else ((1, peer), (0, ours))
        for side, make in order:
            samples[side].append(await per_op(make, n))
    return statistics.median(samples[0]), statistics.median(samples[1])


async def main(rounds):
    loop = asyncio.get_running_loop()
    await t.aio_offload_noop()  # start the pool
    await loop.run_in_executor(None, noop)  # and the default executor

    rows = []
    native, python = await pair(lambda: t.aio_add(1, 2), lambda: py_add(1, 2), 100_000, rounds)
    rows.append(("await, completes at once", native, python, 1.2))

    offload, executor = await pair(t.aio_offload_noop, lambda: loop.run_in_executor(None, noop), 2_000, rounds)
    rows.append(("offloaded no-op round trip", offload, executor, 1.0))

    print(f"medians of {rounds} interleaved rounds")
    print(f"{'case':30} {'bridge':>12} {'peer':>12} {'ratio':>7}")
    for name, ours, peer, target in rows:
        ratio = ours / peer
        mark = "ok" if ratio <= target else "SLOW"
        print(f"{name:30} {ours * 1e9:10.0f}ns {peer * 1e9:10.0f}ns {ratio:7.2f}  target <= {target:.1f}  {mark}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    asyncio.run(main(parser.parse_args().rounds))
