"""Cost of the coroutine bridge against its Python peers, measured in one run.

  native coroutine that completes at once  vs  `async def` that returns at once
  offloaded no-op round trip               vs  loop.run_in_executor(None, no-op)

Prints each pair's time per operation and the ratio (targets: <= 1.5 and <= 1.0).
"""

from __future__ import annotations

import asyncio
import time

from kestrune import _testing as t


async def py_add(a, b):
    return a + b


def noop():
    return None


async def per_op(make, n, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(n):
            await make()
        best = min(best, time.perf_counter() - start)
    return best / n


async def main():
    loop = asyncio.get_running_loop()
    await t.aio_offload_noop()  # start the pool
    await loop.run_in_executor(None, noop)  # and the default executor

    rows = []
    n = 200_000
    native = await per_op(lambda: t.aio_add(1, 2), n)
    python = await per_op(lambda: py_add(1, 2), n)
    rows.append(("await, completes at once", native, python, 1.5))

    n = 5_000
    offload = await per_op(t.aio_offload_noop, n)
    executor = await per_op(lambda: loop.run_in_executor(None, noop), n)
    rows.append(("offloaded no-op round trip", offload, executor, 1.0))

    print(f"{'case':30} {'bridge':>12} {'peer':>12} {'ratio':>7} {'target':>7}")
    for name, ours, peer, target in rows:
        ratio = ours / peer
        mark = "ok" if ratio <= target else "SLOW"
        print(f"{name:30} {ours * 1e9:10.0f}ns {peer * 1e9:10.0f}ns {ratio:7.2f} {target:>6.1f}  {mark}")


if __name__ == "__main__":
    asyncio.run(main())
