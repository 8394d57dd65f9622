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

