"""async with, async for, background tasks and the default executor from C++."""

from __future__ import annotations

import asyncio
import gc

import pytest

from kestrune import _testing as t
from waiting import until


class Entered:
    def __repr__(self):
        return "'entered'"

    def __call__(self):
        raise KeyError("from body")


class Manager:
    def __init__(self, suppress=False):
        self.suppress = suppress
        self.events = []

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.events.append("enter")
        return Entered()

    async def __aexit__(self, typ, exc, tb):
        await asyncio.sleep(0)
        self.events.append(("exit", typ.__name__ if typ else None, str(exc) if exc else None,
                            tb is not None))
        return self.suppress


@pytest.mark.parametrize(
    "fail, suppress, result, error, exit_event",
    [
        ("none", False, "'entered'", None, ("exit", None, None, False)),
        ("python", False, None, KeyError, ("exit", "KeyError", "'from body'", True)),
        ("native", False, None, RuntimeError, ("exit", "RuntimeError", "native body failure", False)),
        ("python", True, None, None, ("exit", "KeyError", "'from body'", True)),
        ("native", True, None, None, ("exit", "RuntimeError", "native body failure", False)),
    ],
)
async def test_async_with(fail, suppress, result, error, exit_event):
    cm = Manager(suppress)
    if error:
        with pytest.raises(error):
            await t.aio_with(cm, fail)
    else:
        assert await t.aio_with(cm, fail) == result
    assert cm.events == ["enter", exit_event]


async def test_async_with_rejects_non_managers():
    with pytest.raises(TypeError, match="asynchronous context manager"):
        await t.aio_with(object(), "none")


class Source:
    """Async generator wrapper recording how it was left."""

    def __init__(self, n):
        self.n = n
        self.events = []

    async def gen(self):
        try:
            for i in range(self.n):
                await asyncio.sleep(0)
                yield i
            self.events.append("exhausted")
        finally:
            self.events.append("closed")


@pytest.mark.parametrize(
    "n, stop_after, fail_on, result, error, events",
    [
        (4, -1, None, [0, 1, 2, 3], None, ["exhausted", "closed"]),
        (4, 2, None, [0, 1], None, ["closed"]),
        (4, -1, 2, None, ValueError, ["closed"]),
        (0, -1, None, [], None, ["exhausted", "closed"]),
    ],
)
async def test_async_for_closes_the_iterator_on_every_way_out(n, stop_after, fail_on, result, error, events):
    src = Source(n)
    if error:
        with pytest.raises(error):
            await t.aio_collect(src.gen(), stop_after, fail_on)
    else:
        assert await t.aio_collect(src.gen(), stop_after, fail_on) == result
    assert src.events == events


async def test_async_for_closes_the_iterator_when_cancelled():
    src = Source(1000)

    async def slow():
        async for i in src.gen():
            await asyncio.sleep(0.01)
            yield i

    task = asyncio.create_task(t.aio_collect(slow()))
    await asyncio.sleep(0.03)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.sleep(0)
    assert src.events == ["closed"]


async def test_async_for_over_native_generator_and_plain_async_iterators():
    assert await t.aio_collect(t.aio_count(3)) == [0, 1, 2]
    with pytest.raises(TypeError, match="__aiter__"):
        await t.aio_collect([1, 2])


async def test_spawn_keeps_the_task_referenced_until_done():
    done = []

    async def background():
        await asyncio.sleep(0.01)
        done.append(True)
        return "bg"

    task = t.aio_spawn(background())
    del task
    gc.collect()
    await until(lambda: done, "the spawned task to finish")
    assert done == [True]

    task = t.aio_spawn_native(0.001, "native")
    assert isinstance(task, asyncio.Task)
    assert await task == "native"


async def test_run_in_executor():
    assert await t.aio_executor_thread(0.01) is True
    with pytest.raises(IndexError, match="executor failure"):
        await t.aio_executor_raise()
    # In parallel, on the loop's default executor.
    results = await asyncio.gather(*(t.aio_executor_thread(0.05) for _ in range(4)))
    assert results == [True] * 4
