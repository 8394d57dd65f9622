"""AsyncGenerator<T>: a C++ producer seen by Python as an async generator."""

from __future__ import annotations

import asyncio
import collections.abc
import gc

import pytest

from kestrune import _testing as t


async def test_async_for_and_protocol():
    log = []
    gen = t.aio_count(3, 0.001, log)
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert gen.__aiter__() is gen and gen.__name__ == "count"
    assert [i async for i in gen] == [0, 1, 2]
    assert log == ["cleanup"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()
    assert await gen.aclose() is None


async def test_asend_athrow_aclose():
    log = []
    gen = t.aio_echo(log)
    with pytest.raises(TypeError, match="just-started"):
        await gen.asend("early")
    assert await gen.asend(None) == "ready"
    assert await gen.asend("one") == "one"
    assert await gen.athrow(KeyError("k")) == "caught KeyError('k')"
    assert await gen.__anext__() is None
    assert await gen.aclose() is None
    assert log == ["exit", "cleanup"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()

    log = []
    gen = t.aio_echo(log)
    await gen.__anext__()
    with pytest.raises(StopAsyncIteration):
        await gen.asend("stop")
    assert log == ["cleanup"]


async def test_generator_errors():
    gen = t.aio_raising("native")
    assert await gen.__anext__() == 1
    with pytest.raises(RuntimeError, match="generator failed"):
        await gen.__anext__()
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()

    gen = t.aio_raising("stop")
    await gen.__anext__()
    with pytest.raises(RuntimeError, match="async generator raised StopAsyncIteration"):
        await gen.__anext__()

    # athrow before the start ends the generator with that exception.
    gen = t.aio_count(3)
    with pytest.raises(ValueError):
        await gen.athrow(ValueError)
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_concurrent_anext_is_refused():
    gen = t.aio_count(3, 0.05)
    first = asyncio.ensure_future(gen.__anext__())
    await asyncio.sleep(0.01)
    with pytest.raises(RuntimeError, match="already running"):
        await gen.__anext__()
    assert await first == 0
    await gen.aclose()


async def test_cancellation_reaches_the_generator_frame():
    log = []
    gen = t.aio_count(100, 10.0, log)
    task = asyncio.ensure_future(gen.__anext__())
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["cleanup"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_consumed_from_cpp():
    assert await t.aio_sum_count(5) == 10


def test_unfinished_generator_is_closed_by_the_loop_or_when_collected():
    log = []

    async def leave_open():
        gen = t.aio_count(10, 0, log)
        assert await gen.__anext__() == 0
        # dropped here: asyncio's finalizer hook schedules aclose()

    asyncio.run(leave_open())
    assert log == ["cleanup"]

    # Without a loop's hooks, collection destroys the frame.
    log2 = []
    gen = t.aio_count(10, 0, log2)
    c = gen.__anext__()
    with pytest.raises(StopIteration):
        c.send(None)
    del gen, c
    gc.collect()
    assert log2 == ["cleanup"]
