"""The `kestrune` commands and guards that concern a repository's index as a
whole: who holds its indexing lock, one watch per repository, forgetting it."""

from __future__ import annotations

import os
import sys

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


async def record_holder(redis, name: str, owner: str) -> None:
    """Notes who holds the lock `name`, for `locks` and a refused watch to show."""
    import socket
    await redis.set(holder_key(name), {
        "owner": owner, "pid": os.getpid(), "host": socket.gethostname(),
        "command": " ".join(["kestrune", *sys.argv[1:]]), "since": _now()}, 7 * 24 * 3600)


class OnlyWatch:
    """The repository's watch lock, renewed while the watch runs; a UserError
    naming the watch that holds it instead."""

    def __init__(self, redis, repo: str) -> None:
        self.redis, self.repo, self.name = redis, repo, f"watch:{repo}"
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
                raise UserError(f"{self.repo} is already watched by {who}; one watch per repository")
            # Its process is gone (killed before it could let go): take over,
            # unless another watch did so in the meantime.
            await self.redis.release_lock(self.name, str(held.get("owner")))
            if await self.redis.acquire_lock(self.name, _WATCH_TTL, owner) is None:
                raise UserError(f"{self.repo} is already watched; one watch per repository")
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
    return 1 if refused else 0


async def cmd_forget(args) -> int:
    """Removes a repository's index from every store."""
    from kestrune.storage.qdrant import get_qdrant
    from kestrune.storage.redis import IndexLock, get_redis

    _indexed_repo(args.repo)
    redis = await get_redis()
    async with IndexLock(redis, args.repo, wait=False):
        arango = _arango()
        entities = _entity_count(args.repo)
        await (await get_qdrant()).delete_by_repo(args.repo)
        arango.clear_repo_index_data(args.repo, clear_commits=True, clear_repo_metadata=True)
        arango.clear_file_baselines(args.repo)
        arango.delete_indexing_checkpoint(args.repo)
        arango.delete_repo_config(args.repo)
        await redis.invalidate_search_cache(args.repo)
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
