"""Native coroutines seen from Python: results, errors, the coroutine protocol, asyncio."""

from __future__ import annotations

import asyncio
import gc
import os
import traceback

import pytest

from kestrune import _testing as t


async def returns(value, delay=0.0):
    if delay:
        await asyncio.sleep(delay)
    return value


class Boom(Exception):
    pass


async def raises_boom():
    await asyncio.sleep(0)
    raise Boom("inner")


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: t.aio_add(2, 3), 5),
        (lambda: t.aio_nothing(), None),
        (lambda: t.aio_await(returns("now")), "now"),
        (lambda: t.aio_await(returns("later", 0.01)), "later"),
        (lambda: t.aio_nested(returns([1, 2], 0.01), 8), [1, 2]),
        (lambda: t.aio_nested(returns("deep"), 5000), "deep"),
        pytest.param(
            lambda: t.aio_sum_children(1_000_000), 499999500000,
            # Chained awaits stay flat through symmetric transfer, which the
            # sanitizers' instrumentation turns back into nested calls.
            marks=pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                     reason="no tail calls under the address sanitizer"),
        ),
        (lambda: t.aio_await(t.aio_add(1, 1)), 2),
        (lambda: t.aio_await_all([returns(1), returns(2, 0.01), t.aio_add(1, 2)]), [1, 2, 3]),
        (lambda: t.aio_sleep_then(0.01, "woke"), "woke"),
        (lambda: t.aio_sleep_then(0, None), None),
        (lambda: t.aio_offload_sleep(0.01), "slept"),
        (lambda: t.aio_offload_thread(), True),
        (lambda: t.aio_offload_void(), None),
    ],
)
async def test_results_come_out_of_awaited_native_coroutines(make, expected):
    assert await make() == expected


async def test_python_exception_keeps_identity_and_traceback():
    inner = raises_boom()
    with pytest.raises(Boom) as info:
        await t.aio_nested(inner, 3)
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "raises_boom" in names

    # The very object raised inside comes out.
    marker = Boom("same")

    async def raise_marker():
        raise marker

    with pytest.raises(Boom) as info:
        await t.aio_await(raise_marker())
    assert info.value is marker


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: t.aio_raise_after(returns(1), "runtime"), RuntimeError, "native failure"),
        (lambda: t.aio_raise_after(returns(1), "value"), ValueError, "bad value"),
        (lambda: t.aio_raise_after(returns(1), "stop"), RuntimeError, "coroutine raised StopIteration"),
        (lambda: t.aio_offload_raise("worker failed", "runtime"), RuntimeError, "worker failed"),
        (lambda: t.aio_offload_raise("worker value", "value"), ValueError, "worker value"),
        (lambda: t.aio_await(42), TypeError, "can't be used in 'await' expression"),
    ],
)
async def test_native_errors_map_to_python_exceptions(make, error, message):
    with pytest.raises(error, match=message):
        await make()


async def test_native_frame_can_catch_what_it_awaits():
    assert await t.aio_swallow(raises_boom()) == "Boom('inner')"
    assert await t.aio_swallow(returns(1)) == "no error"


async def test_asyncio_accepts_native_coroutines():
    c = t.aio_add(1, 2)
    assert asyncio.iscoroutine(c)
    assert c.__name__ == "add" and c.__qualname__.endswith("add")
    assert await asyncio.create_task(c) == 3
    assert await asyncio.gather(*(t.aio_add(i, i) for i in range(10))) == [2 * i for i in range(10)]
    assert await asyncio.wait_for(t.aio_sleep_then(0.01, "ok"), 5) == "ok"
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(t.aio_sleep_then(5, "late"), 0.01)


def test_asyncio_run_and_a_new_loop_each_time():
    # The pool and the bridge hold no loop: each run uses its own.
    for _ in range(3):
        assert asyncio.run(t.aio_offload_sleep(0.001)) == "slept"
        assert asyncio.run(t.aio_sleep_then(0.001, 5)) == 5


def test_generator_protocol():
    c = t.aio_add(2, 2)
    assert iter(c) is c and c.__await__() is c
    with pytest.raises(TypeError, match="non-None"):
        c.send(1)
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value == 4
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)
    c.close()  # closing a finished coroutine does nothing

    fut_like = Yielder()
    c = t.aio_await(fut_like)
    assert c.send(None) == "first"
    assert c.cr_await is not None and c.cr_suspended
    with pytest.raises(StopIteration) as stop:
        c.send("answer")
    assert stop.value.value == "answer"

    # throw reaches the innermost awaited object, which may recover.
    c = t.aio_nested(Yielder(), 2)
    c.send(None)
    with pytest.raises(StopIteration) as stop:
        c.throw(ValueError("handled inside"))
    assert stop.value.value == "recovered from handled inside"

    # throw into a just-created coroutine raises at once and ends it.
    c = t.aio_add(1, 1)
    with pytest.raises(KeyError):
        c.throw(KeyError, KeyError("k"), None)
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


class Yielder:
    """Awaitable whose iterator yields "first", returns what is sent next and
    recovers from ValueError thrown into it."""

    def __init__(self):
        self.closed = False

    def __await__(self):
        try:
            return (yield "first")
        except ValueError as e:
            return f"recovered from {e}"
        except GeneratorExit:
            self.closed = True
            raise


def test_close_unwinds_the_frames_and_the_awaited_iterator():
    log = []
    inner = Yielder()
    c = t.aio_guarded("coro", inner, log)
    assert c.send(None) == "first"
    c.close()
    assert inner.closed
    assert log == ["exit", "cleanup"]
    c.close()

    c = t.aio_stubborn(Yielder(), Yielder())
    c.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        c.close()
    with pytest.raises(GeneratorExit):  # the second awaitable is closed, the frame ends
        c.throw(GeneratorExit)
    assert not c.cr_suspended


def test_never_awaited_coroutine_warns():
    for _ in range(3):  # each in turn: the memory of a dropped one may serve the next
        c = t.aio_add(1, 2)
        with pytest.warns(RuntimeWarning, match=r"coroutine '.*add' was never awaited"):
            del c
            gc.collect()


def test_closed_before_start_does_not_warn(recwarn):
    c = t.aio_add(1, 2)
    c.close()
    del c
    gc.collect()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


async def test_second_awaiter_is_refused():
    c = t.aio_sleep_then(0.05, 1)
    first = asyncio.ensure_future(c)
    await asyncio.sleep(0.01)
    with pytest.raises(RuntimeError, match="being awaited already"):
        await c
    assert await first == 1


async def test_method_coroutine_keeps_its_instance_alive():
    counter = t.AioCounter()
    first = counter.bump_later(0.001)
    del counter
    gc.collect()
    assert await first == 1
