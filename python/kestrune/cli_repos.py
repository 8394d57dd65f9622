"""The `kestrune` commands and guards that concern a repository's index as a
whole: who holds its indexing lock, one watch per repository, forgetting it."""

from __future__ import annotations

import os
import sys
from pathlib import Path

from kestrune.cli import UserError, _arango, _entity_count, _home, _indexed_repo, _now


def only_watch(repo: str):
    """An exclusive lock of this machine's watch of `repo`, or a UserError
    naming the watch that holds it. The lock ends with the process."""
    import fcntl
    from urllib.parse import quote

    folder = _home() / "watching"
    try:
        folder.mkdir(parents=True, exist_ok=True)
        handle = open(folder / f"{quote(repo, safe='')}.lock", "a+")
    except OSError as e:
        raise UserError(f"cannot note the watch in {folder}: {e.strerror or e} "
                        "(KESTRUNE_HOME chooses another state folder)") from None
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.seek(0)
        holder = handle.read().strip() or "another process"
        handle.close()
        raise UserError(f"{repo} is already watched by {holder}; one watch per repository") from None
    handle.seek(0)
    handle.truncate()
    handle.write(f"pid {os.getpid()} since {_now()}")
    handle.flush()
    return handle


def holder_key(repo: str) -> str:
    return f"lockholder:index:{repo}"


async def record_holder(redis, repo: str, lock) -> None:
    """Notes who holds the repository's lock, for `locks` to show."""
    import socket
    await redis.set(holder_key(repo), {
        "owner": str(lock.owner_id), "pid": os.getpid(), "host": socket.gethostname(),
        "command": " ".join(["kestrune", *sys.argv[1:]]), "since": _now()}, 7 * 24 * 3600)


async def _holder(redis, info: dict) -> tuple[str, bool | None]:
    """Who holds a lock, and whether that process is alive (None: cannot tell)."""
    import socket
    name = str(info["name"]).removeprefix("lock:").removeprefix("index:")
    held = await redis.get(holder_key(name))
    if not isinstance(held, dict) or held.get("owner") != str(info["owner"]):
        return f"owner {info['owner']}", None
    text = (f"pid {held['pid']} on {held['host']} ({held['command']}) since {held['since']}")
    if held["host"] != socket.gethostname():
        return text, None
    return text, Path(f"/proc/{int(held['pid'])}").exists()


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
            print(f"{info['name']}  {(await _holder(redis, info))[0]}  ttl {info['ttl_remaining']}s")
        return 0
    refused = 0
    for info in locks:
        who, alive = await _holder(redis, info)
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
    print(f"forgot {args.repo} ({entities} entities) in the graph, vector and cache stores")
    return 0
