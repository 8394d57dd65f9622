"""Cost of the coroutine bridge against its Python peers, measured in one run.

  native coroutine that completes at once  vs  `async def` that returns at once
  offloaded no-op round trip               vs  loop.run_in_executor(None, no-op)

Each round times a short block of one side and then one of the other, back
to back (the side that goes first alternates), and gives one ratio; the
ratio reported is the median of the rounds' ratios. The machine's speed
drifts over tens of milliseconds (frequency, other processes, collections):
a slow spell covers both halves of the rounds it falls in and hardly moves
their ratios, where medians taken per side over few long rounds could land
on different spells. Prints each side's median time per operation and the
ratio (targets: <= 1.2 and <= 1.0).
"""

from __future__ import annotations

import argparse
import asyncio
import gc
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
    """Each side's median time per operation, and the median of the rounds' ratios."""
    await per_op(ours, n)  # warm both paths
    await per_op(peer, n)
    gc.collect()
    samples, ratios = ([], []), []
    for r in range(rounds):
        order = ((0, ours), (1, peer)) if r % 2 == 0 else ((1, peer), (0, ours))
        took = [0.0, 0.0]
        for side, make in order:
            took[side] = await per_op(make, n)
            samples[side].append(took[side])
        ratios.append(took[0] / took[1])
    return statistics.median(samples[0]), statistics.median(samples[1]), statistics.median(ratios)


async def main(rounds):
    loop = asyncio.get_running_loop()
    await t.aio_offload_noop()  # start the pool
    await loop.run_in_executor(None, noop)  # and the default executor

    rows = []
    rows.append(("await, completes at once", *await pair(lambda: t.aio_add(1, 2), lambda: py_add(1, 2),
                                                          10_000, rounds), 1.2))
    rows.append(("offloaded no-op round trip", *await pair(t.aio_offload_noop,
                                                            lambda: loop.run_in_executor(None, noop), 250, rounds), 1.0))

    print(f"medians of {rounds} interleaved rounds; ratio: median of the rounds' ratios")
    print(f"{'case':30} {'bridge':>12} {'peer':>12} {'ratio':>7}")
    for name, ours, peer, ratio, target in rows:
        mark = "ok" if ratio <= target else "SLOW"
        print(f"{name:30} {ours * 1e9:10.0f}ns {peer * 1e9:10.0f}ns {ratio:7.2f}  target <= {target:.1f}  {mark}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=61)
    asyncio.run(main(parser.parse_args().rounds))
