"""The `kestrune` commands and guards that concern a repository's index as a
whole: who holds its indexing lock, one watch per repository, forgetting it."""

from __future__ import annotations

import os
import sys
from collections.abc import Callable

from kestrune.cli import UserError, _arango, _entity_count, _indexed_repo, _now, _repo_names


# The watch of a repository holds "lock:watch:REPO" in the shared Redis, so a
# second watch is refused from any machine that uses the same stores. The lock
# lives _WATCH_TTL seconds unless renewed: a watch that was killed frees its
# repository by then, or at once when its recorded process is gone.
_WATCH_TTL = 30


def _who(held: dict) -> str:
    return f"pid {held['pid']} on {held['host']} ({held['command']}) since {held['since']}"


def _runs_here(held: dict) -> bool | None:
    """Whether the recorded process still runs (None: it runs on another host)."""
    import socket
    if held.get("host") != socket.gethostname():
        return None
    return os.path.exists(f"/proc/{int(held['pid'])}")


_HOLDER_TTL = 7 * 24 * 3600


async def record_holder(redis, name: str, owner: str) -> dict:
    """Notes who holds the lock `name`, for `locks` and a refused watch to
    show; the record."""
    import socket
    record = {"owner": owner, "pid": os.getpid(), "host": socket.gethostname(),
              "command": " ".join(["kestrune", *sys.argv[1:]]), "since": _now()}
    await redis.set(holder_key(name), record, _HOLDER_TTL)
    return record


def _already_watched(repo: str, who: str) -> str:
    return f"{repo} is already watched by {who}; one watch per repository"


class OnlyWatch:
    """The repository's watch lock, renewed while the holder runs; a UserError
    naming the watch that holds it instead (`refusal` words it, given the
    repository and the holder). Commands that must not run beside a watch
    hold it too."""

    def __init__(self, redis, repo: str, refusal: Callable[[str, str], str] = _already_watched) -> None:
        self.redis, self.repo, self.name = redis, repo, f"watch:{repo}"
        self.refusal = refusal
        self.owner: str | None = None
        self._renewal = None

    async def __aenter__(self) -> "OnlyWatch":
        import asyncio
        import uuid

        owner = str(uuid.uuid4())
        if await self.redis.acquire_lock(self.name, _WATCH_TTL, owner) is None:
            held = await self.redis.get(holder_key(self.name))
            if not isinstance(held, dict) or _runs_here(held) is not False:
                who = _who(held) if isinstance(held, dict) else "another watch"
                raise UserError(self.refusal(self.repo, who))
            # Its process is gone (killed before it could let go): take over,
            # unless another watch did so in the meantime.
            await self.redis.release_lock(self.name, str(held.get("owner")))
            if await self.redis.acquire_lock(self.name, _WATCH_TTL, owner) is None:
                raise UserError(self.refusal(self.repo, "another watch"))
        self.owner = owner
        await record_holder(self.redis, self.name, owner)
        self._renewal = asyncio.ensure_future(self._renew())
        return self

    async def _renew(self) -> None:
        import asyncio
        while True:
            await asyncio.sleep(_WATCH_TTL / 3)
            try:
                if not await self.redis.extend_lock(self.name, self.owner, _WATCH_TTL):
                    # Cleared by hand or lost with Redis's data: hold it again if free.
                    await self.redis.acquire_lock(self.name, _WATCH_TTL, self.owner)
            except Exception:  # Redis away for a moment: the next round tries again
                continue

    async def __aexit__(self, *exc) -> None:
        self._renewal.cancel()
        try:
            await self.redis.release_lock(self.name, self.owner)
            await self.redis.delete(holder_key(self.name))
        except Exception:  # the lock expires by itself; the watch's own outcome counts
            pass


class HeldIndexLock:
    """The repository's indexing lock (`IndexLock`, fenced) for a command,
    with who holds it recorded; a UserError naming the holder when another
    run holds it. A holder that ran on this machine and whose process is
    gone (killed before it could let go) is taken over at once, as a watch
    is: the new grant gets a new fencing token, so whatever that run still
    had in flight is refused by the stores. With `wait`, the lock is tried
    again every `lock_wait_poll_interval` for `lock_wait_timeout` seconds.
    `note_progress` adds how far the run got to its record."""

    def __init__(self, redis, repo: str, wait: bool = False) -> None:
        self.redis, self.repo, self.wait = redis, repo, wait
        self.name = f"index:{repo}"
        self.lock = None
        self._record: dict = {}
        self._notes: set = set()

    async def __aenter__(self) -> "HeldIndexLock":
        import asyncio
        import time

        from kestrune.config import settings
        from kestrune.storage.redis import IndexingLockError, IndexLock

        deadline = time.monotonic() + float(settings.lock_wait_timeout)
        while True:
            await self._take_over_if_gone()
            lock = IndexLock(self.redis, self.repo, wait=False)
            try:
                await lock.__aenter__()
                break
            except IndexingLockError:
                if not self.wait or time.monotonic() >= deadline:
                    raise UserError(await self._conflict()) from None
            await asyncio.sleep(float(settings.lock_wait_poll_interval))
        self.lock = lock
        self._record = await record_holder(self.redis, self.name, str(lock.owner_id))
        return self

    async def __aexit__(self, *exc) -> None:
        import asyncio

        try:
            await asyncio.gather(*self._notes, return_exceptions=True)
            held = await self.redis.get(holder_key(self.name))
            if isinstance(held, dict) and held.get("owner") == self._record.get("owner"):
                await self.redis.delete(holder_key(self.name))
        finally:
            await self.lock.__aexit__(*exc)

    def note_progress(self, **fields) -> None:
        """Adds `fields` to the holder's record (written in the background)."""
        import asyncio

        self._record.update(fields)
        note = asyncio.ensure_future(self.redis.set(holder_key(self.name), dict(self._record), _HOLDER_TTL))
        self._notes.add(note)
        note.add_done_callback(self._notes.discard)

    async def _take_over_if_gone(self) -> None:
        info = await self.redis.get_lock_info(self.name)
        if not info:
            return
        held = await self.redis.get(holder_key(self.name))
        if not isinstance(held, dict) or held.get("owner") != str(info["owner"]) or _runs_here(held) is not False:
            return
        # Only that owner's lock is released: a run that took it over
        # meanwhile keeps it.
        if await self.redis.release_lock(self.name, str(info["owner"])):
            print(f"kestrune: taking over {self.name} from {_who(held)}, which is gone", file=sys.stderr)

    async def _conflict(self) -> str:
        info = await self.redis.get_lock_info(self.name)
        who = f" by {(await holder(self.redis, info))[0]}" if info else ""
        return (f"Repository '{self.repo}' is already being indexed{who}. Use --wait to wait for it, or "
                f"'kestrune locks clear --force --repo {self.repo}' to clear its lock (that run then fails)")


async def index_run(redis, repo: str) -> dict | None:
    """The record of the run that holds the repository's indexing lock (empty
    when it left none); None when no run holds it."""
    name = f"index:{repo}"
    info = await redis.get_lock_info(name)
    if not info:
        return None
    held = await redis.get(holder_key(name))
    return held if isinstance(held, dict) and held.get("owner") == str(info["owner"]) else {}


def holder_key(name: str) -> str:
    """The key of the record of who holds the lock `name` ("index:REPO", "watch:REPO")."""
    return f"lockholder:{name}"


async def holder(redis, info: dict) -> tuple[str, bool | None]:
    """Who holds a lock, and whether that process is alive (None: cannot tell)."""
    held = await redis.get(holder_key(str(info["name"]).removeprefix("lock:")))
    if not isinstance(held, dict) or held.get("owner") != str(info["owner"]):
        return f"owner {info['owner']}", None
    return _who(held), _runs_here(held)


async def cmd_locks(args) -> int:
    from kestrune.storage.redis import get_redis

    redis = await get_redis()
    pattern = f"lock:index:{args.repo}" if args.repo else "lock:index:*"
    locks = await redis.list_locks(pattern)
    if not locks:
        print("no locks held")
        return 0
    if args.action == "list":
        for info in locks:
            print(f"{info['name']}  {(await holder(redis, info))[0]}  ttl {info['ttl_remaining']}s")
        return 0
    refused = 0
    for info in locks:
        who, alive = await holder(redis, info)
        if alive and not args.force:
            print(f"kestrune: {info['name']} is held by {who}, which still runs; clearing it fails "
                  f"that run. Use --force to clear it anyway", file=sys.stderr)
            refused += 1
            continue
        if alive or alive is None:
            print(f"kestrune: warning: clearing {info['name']} held by {who}"
                  f"{'' if alive else ' (cannot tell whether it still runs)'}", file=sys.stderr)
        await redis.force_release_lock(str(info["name"]))
        print(f"cleared {info['name']}")
    return 2 if refused else 0


def _watched_meanwhile(repo: str, who: str) -> str:
    return f"{repo} is being watched by {who}; stop that watch, then forget {repo}"


async def cmd_forget(args) -> int:
    """Removes a repository's index from every store. A watch of it would
    write its changes back: forgetting holds the watch lock as well."""
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.qdrant import get_qdrant
    from kestrune.storage.redis import get_redis

    _indexed_repo(args.repo)
    redis = await get_redis()
    async with OnlyWatch(redis, args.repo, refusal=_watched_meanwhile), HeldIndexLock(redis, args.repo):
        arango = _arango()
        pipeline = IndexingPipeline(args.repo)
        entities = _entity_count(args.repo)
        await (await get_qdrant()).delete_by_repo(args.repo)
        arango.clear_repo_index_data(args.repo, clear_commits=True, clear_repo_metadata=True)
        arango.clear_file_baselines(args.repo)
        # What is left of the files the index knew are their skip records.
        pipeline._forget_skips(arango, pipeline.known_files())
        arango.delete_indexing_checkpoint(args.repo)
        arango.delete_repo_config(args.repo)
        await pipeline._invalidate_cache()
        await _drop_empty_collection()
    print(f"forgot {args.repo} ({entities} entities) in the graph, vector and cache stores")
    return 0


async def _drop_empty_collection() -> None:
    """With no repository left, the vector collection goes too: it keeps the
    size of the model it was made with, and the next index makes it anew at
    the size of the model it embeds with."""
    from kestrune.storage.qdrant import get_qdrant

    if _repo_names():
        return
    store = await get_qdrant()
    if await store.detect_schema() == "missing":
        return
    records, _ = await store.client.scroll(store._collection, limit=1, with_payload=False, with_vectors=False)
    if not records:
        await store.client.delete_collection(store._collection)
