"""The I/O pool: GIL released, any loop, memory and cycles."""

from __future__ import annotations

import asyncio
import gc
import os
import weakref

import pytest

from kestrune import _testing as t
from waiting import until


async def test_offloaded_calls_run_in_parallel_while_the_loop_stays_responsive():
    # n - 1 offloaded jobs wait in a meeting that only the loop's own arrival
    # completes: they must all be running at once, and the loop must run
    # Python code while they wait.
    n = 4
    await t.aio_offload_noop()  # the pool is started
    assert t.aio_pool_size() >= n - 1
    t.aio_meeting_reset(n)
    jobs = [asyncio.ensure_future(t.aio_offload_meet(60.0)) for _ in range(n - 1)]
    await until(lambda: t.aio_meeting_count() == n - 1, "the offloaded jobs to arrive")
    t.aio_meeting_arrive()
    assert await asyncio.gather(*jobs) == [True] * (n - 1)


@pytest.mark.parametrize("round_", [1, 2])
async def test_works_under_each_new_loop(round_):
    # pytest-asyncio gives each test its own loop; the pool was started by an
    # earlier one.
    assert await t.aio_offload_sleep(0.001) == "slept"
    assert await t.aio_sleep_then(0.001, round_) == round_


def rss_bytes():
    with open(f"/proc/{os.getpid()}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def returns_one():
    return 1


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer holds freed memory in quarantine")
async def test_create_await_cycles_leave_memory_flat():
    async def cycles(n):
        for i in range(n):
            await t.aio_add(i, 1)
            await t.aio_await(returns_one())
            try:
                await t.aio_raise_after(returns_one(), "value")
            except ValueError:
                pass
        for _ in range(n // 100):
            await t.aio_offload_sleep(0)

    await cycles(10_000)
    gc.collect()
    before = rss_bytes()
    await cycles(100_000)
    gc.collect()
    assert rss_bytes() - before < 4 * 1024 * 1024


class Holder:
    """Awaitable that keeps a reference to `box` while suspended."""

    def __init__(self, box, log):
        self.box = box
        self.log = log

    def __await__(self):
        try:
            yield "waiting"
        finally:
            self.log.append("awaitable closed")


def test_reference_cycle_through_a_suspended_coroutine_is_collected():
    # c -> its frame's parameter and the awaited iterator -> holder -> box -> c
    log = []
    box = []
    c = t.aio_guarded("coro", Holder(box, log), log)
    box.append(c)
    assert c.send(None) == "waiting"
    ref = weakref.ref(c)
    del c, box
    gc.collect()
    assert ref() is None
    assert log == ["awaitable closed", "exit", "cleanup"]


def test_unfinished_coroutine_dropped_closes_its_frame():
    log = []
    c = t.aio_guarded("coro", Holder([], log), log)
    c.send(None)
    del c
    assert log == ["awaitable closed", "exit", "cleanup"]


def test_cycle_through_a_frame_parameter_alone_is_collected():
    log = []
    items = [Holder([], log)]
    c = t.aio_await_all(items)  # the frame's parameter holds the list
    items.append(c)
    assert c.send(None) == "waiting"
    ref = weakref.ref(c)
    del c, items
    gc.collect()
    assert ref() is None
    assert log == ["awaitable closed"]


def test_cycle_through_an_unstarted_coroutine_parameter_is_collected():
    box = []
    c = t.aio_await(box)  # never started: only its frame's parameter holds the list
    box.append(c)
    ref = weakref.ref(c)
    del c, box
    with pytest.warns(RuntimeWarning, match="never awaited"):
        gc.collect()
    assert ref() is None


@pytest.mark.parametrize("position", [6, 7, 8])
@pytest.mark.parametrize("started", [False, True], ids=["unstarted", "suspended"])
def test_cycle_through_any_of_many_parameters_is_collected(position, started):
    # A coroutine of nine object parameters: the one holding the cycle is
    # past the first six.
    log = []
    box = []
    args = [0] * 8 + [Holder([], log)]
    args[position] = box if position < 8 else Holder(box, log)
    c = t.aio_await_ninth(*args)
    box.append(c)
    if started:
        assert c.send(None) == "waiting"
    ref = weakref.ref(c)
    del c, box, args
    if started:
        gc.collect()
        assert log == ["awaitable closed"]
    else:
        with pytest.warns(RuntimeWarning, match="never awaited"):
            gc.collect()
    assert ref() is None


def test_cycle_through_a_coroutine_suspended_without_object_parameters_is_collected():
    # task -> its coroutine -> the sleep it awaits -> the sleep's future -> the
    # task's wake-up callback -> task. The coroutine's frame holds no Python
    # object: the collector reaches the sleep only through the suspended coroutine.
    loop = asyncio.new_event_loop()
    messages = []
    loop.set_exception_handler(lambda _, context: messages.append(context["message"]))
    task = loop.create_task(t.AioCounter().bump_later(3600))
    loop.run_until_complete(asyncio.sleep(0))  # the coroutine starts and suspends
    ref = weakref.ref(task.get_coro())
    loop.close()  # drops the timer, the last reference from outside the cycle
    del task
    gc.collect()
    assert ref() is None
    assert messages == ["Task was destroyed but it is pending!"]


def run_python(code, **env):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **env})


def test_pool_size_comes_from_the_setting_and_exit_is_clean():
    code = (
        "import asyncio\n"
        "from kestrune import _testing as t\n"
        "async def main():\n"
        "    assert await t.aio_offload_sleep(0) == 'slept'\n"
        "    print(t.aio_pool_size())\n"
        "    asyncio.ensure_future(t.aio_offload_sleep(0.3))  # still running at exit\n"
        "    await asyncio.sleep(0.05)\n"
        "asyncio.run(main())\n"
    )
    result = run_python(code, KESTRUNE_AIO_IO_THREADS="3")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "3"
    assert "Traceback" not in result.stderr and "Exception" not in result.stderr, result.stderr
