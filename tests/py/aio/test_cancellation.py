"""Cancellation reaches the C++ frame at every kind of suspension point."""

from __future__ import annotations

import asyncio

import pytest

from kestrune import _testing as t
from waiting import until


class Probe:
    """A Python coroutine that records whether cancellation reached it."""

    def __init__(self):
        self.cancelled = False

    async def wait(self):
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            self.cancelled = True
            raise


def live_timers(loop):
    return [h for h in loop._scheduled if not h.cancelled()]


@pytest.mark.parametrize("kind", ["coro", "nested", "offload", "sleep"])
async def test_cancellation_raises_in_frame_runs_cleanup_and_leaves_nothing_behind(kind):
    loop = asyncio.get_running_loop()
    errors = []
    loop.set_exception_handler(lambda loop, ctx: errors.append(ctx))
    probe = Probe()
    arg = probe.wait() if kind in ("coro", "nested") else {"offload": 0.5, "sleep": 30.0}[kind]
    log = []
    released = t.aio_guarded_jobs_released()
    task = asyncio.create_task(t.aio_guarded(kind, arg, log))
    await asyncio.sleep(0.02)
    assert log == []
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["cancelled", "cleanup"]
    if kind in ("coro", "nested"):
        assert probe.cancelled  # it reached the innermost awaited coroutine
    if kind == "offload":
        # The worker's late completion finds the future cancelled.
        await until(lambda: t.aio_guarded_jobs_released() > released, "the worker to finish")
    await asyncio.sleep(0)
    assert not loop._ready
    assert live_timers(loop) == []
    assert errors == []


async def test_wait_for_timeout_cancels_offloaded_call():
    log = []
    released = t.aio_guarded_jobs_released()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.aio_guarded("offload", 0.2, log), 0.02)
    assert log == ["cancelled", "cleanup"]
    await until(lambda: t.aio_guarded_jobs_released() > released, "the worker to finish")


def test_offload_completing_after_its_loop_closed_is_dropped():
    log = []

    async def start_and_leave():
        asyncio.get_running_loop().set_exception_handler(lambda *a: log.append("error"))
        c = t.aio_offload_sleep(0.1)
        task = asyncio.ensure_future(c)
        await asyncio.sleep(0.01)
        return task

    loop = asyncio.new_event_loop()
    task = loop.run_until_complete(start_and_leave())
    loop.close()  # the worker will find a closed loop
    import time

    time.sleep(0.2)
    assert not task.done()
    # A fresh loop keeps working with the same pool.
    assert asyncio.run(t.aio_offload_sleep(0.001)) == "slept"
