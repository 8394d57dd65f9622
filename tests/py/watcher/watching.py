"""Running a FileWatcher on a real directory in a test, and reading its log."""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import logging

from index_fixtures import REPO, wait_until, write

_probes = itertools.count(1)


@contextlib.contextmanager
def counting_watches():
    """Yields a list that grows by one each time a directory watch is made:
    watchfiles registers the watches when it makes its RustNotify (on the
    loop's thread), before it waits for the first change, so a change written
    after that is reported."""
    import watchfiles.main

    made: list[object] = []
    real = watchfiles.main.RustNotify

    def announced(*args, **kwargs):
        notify = real(*args, **kwargs)
        made.append(notify)
        return notify

    watchfiles.main.RustNotify = announced
    try:
        yield made
    finally:
        watchfiles.main.RustNotify = real


class Watching:
    """`async with Watching(root) as w:` runs `watch` as a task with a callback
    that records every result, and returns once the directory watch is seen
    to report changes (a probe file is written until its result arrives)."""

    def __init__(self, root, watcher=None, debounce_ms: int = 150, on_result=None) -> None:
        from kestrune.watcher import FileWatcher

        self.root = root
        self.watcher = watcher or FileWatcher(root, REPO, debounce_ms, ingest_commits=False)
        self.results: list[dict] = []
        self.on_result = on_result
        self.task: asyncio.Task | None = None

    def callback(self, result):
        self.results.append(result)
        if self.on_result is not None:
            return self.on_result(result)
        return None

    async def __aenter__(self) -> "Watching":
        await self._start_watching()
        write(self.root, "probe.py", f"def probe():\n    return {next(_probes)}\n")
        await wait_until(lambda: self.statuses("probe.py") or self.task.done(), timeout=60, what="probe")
        if self.task.done():
            await self.task  # raises what ended it
            raise AssertionError("the watcher ended before it reported the probe")
        return self

    async def _start_watching(self) -> None:
        """Starts `watch` and returns once its directory watch is established."""
        with counting_watches() as made:
            self.task = asyncio.create_task(self.watcher.watch(self.callback))
            await wait_until(lambda: made or self.task.done(), timeout=60, what="the directory watch")

    async def __aexit__(self, *exc) -> None:
        if not self.task.done():
            self.task.cancel()
        await self.task

    def statuses(self, file: str) -> list[str]:
        return [r.get("status") for r in self.results if r.get("file") == file]

    async def wait_for(self, file: str, status: str = "indexed", count: int = 1, timeout: float = 60) -> None:
        await wait_until(lambda: self.statuses(file).count(status) >= count, timeout, f"{status} {file}")


def messages(caplog, level: int | None = None) -> list[str]:
    return [r.getMessage() for r in caplog.records
            if r.name == "kestrune.watcher" and (level is None or r.levelno == level)]


def watch_log(caplog) -> None:
    caplog.set_level(logging.DEBUG, logger="kestrune.watcher")
