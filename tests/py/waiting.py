"""Waiting for something to happen, with a deadline generous enough for a
loaded machine. Tests wait on what they observe, never for a fixed time."""

from __future__ import annotations

import asyncio
import time
from typing import Callable

DEADLINE = 30.0  # seconds; reached only when the awaited thing never happens


async def until(condition: Callable[[], object], what: str, deadline: float = DEADLINE) -> None:
    """Lets the event loop run until `condition()` is true."""
    give_up = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > give_up:
            raise AssertionError(f"still waiting after {deadline} s for {what}")
        await asyncio.sleep(0.01)



class LoopTurns:
    """`async with LoopTurns(interval) as turns:` counts in `turns.count` how
    often a task sleeping `interval` seconds ran meanwhile: evidence that the
    event loop kept running while the block waited."""

    def __init__(self, interval: float = 0.0) -> None:
        self.interval = interval
        self.count = 0
        self._task: asyncio.Task | None = None

    async def _tick(self) -> None:
        while True:
            await asyncio.sleep(self.interval)
            self.count += 1

    async def __aenter__(self) -> "LoopTurns":
        self._task = asyncio.create_task(self._tick())
        return self

    async def __aexit__(self, *exc) -> None:
        self._task.cancel()
