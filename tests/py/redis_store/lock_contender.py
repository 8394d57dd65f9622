"""One contender of the multi-process IndexLock test.

Usage: lock_contender.py LOG ROUNDS GO_FILE. Takes the repository lock ROUNDS
times, appending "enter" and "exit" lines with its token to LOG while it holds
the lock. Settings come from KESTRUNE_* variables.
"""

import asyncio
import os
import random
import sys
import time

import kestrune.storage.redis as kr


def append(log: str, line: str) -> None:
    # One write of one short line with O_APPEND: lines from all contenders
    # land whole and in the order they were written.
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)


async def main(log: str, rounds: int, go: str) -> None:
    while not os.path.exists(go):
        time.sleep(0.005)
    cache = await kr.get_redis()
    me = os.getpid()
    for _ in range(rounds):
        async with kr.IndexLock(cache, "shared", wait=True, wait_timeout=60) as lock:
            append(log, f"enter {lock.fencing_token} {me}")
            await asyncio.sleep(random.uniform(0, 0.004))
            await lock.assert_held(force=True)
            append(log, f"exit {lock.fencing_token} {me}")
        await asyncio.sleep(random.uniform(0, 0.002))
    await cache.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
