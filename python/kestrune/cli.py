"""The `kestrune` command: index, search, watch and inspect repositories.

Every subcommand runs against the stores named by the settings; a store the
environment does not name is served by an embedded local server
(`kestrune.embedded`), started on first use. Errors a user can meet end the command with one line on
stderr ("kestrune: error: ...") and exit code 1, never a traceback;
``KESTRUNE_DEBUG=1`` shows the traceback instead.
"""

from __future__ import annotations

# Only what every subcommand needs is imported here: a subcommand imports its
# own modules, so that `history` and `down` start without the event loop's.
import argparse
import logging
import os
import sys
from pathlib import Path

_SNIPPET_LINES = 3


class UserError(Exception):
    """A failure the user can act on; its text is the whole message."""


# -- set-up ------------------------------------------------------------------------------


def _settings():
    from kestrune.config import settings
    return settings


def _connect_servers() -> list[str]:
    """Points the settings at embedded servers for the stores not configured; their names."""
    from kestrune import embedded

    names = embedded.wanted()
    if names:
        embedded.apply(_settings(), embedded.ensure_running(names), names)
    return names


def _git_root(path: str) -> Path:
    import subprocess

    folder = Path(path).expanduser()
    if not folder.is_dir():
        raise UserError(f"{path} is not a directory")
    done = subprocess.run(["git", "-C", str(folder), "rev-parse", "--show-toplevel"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise UserError(f"{path} is not a git repository")
    return Path(done.stdout.strip()).resolve()


def _repo_name(args, root: Path | None = None) -> str | None:
    if args.repo:
        return args.repo
    return root.name if root is not None else None


def _arango():
    from kestrune.storage.arango import get_arango
    return get_arango()


def _rows(aql: str, bind_vars: dict) -> list:
    """Rows of a statement; none while the collection it reads does not exist yet."""
    try:
        return list(_arango()._aql_list(aql, bind_vars=bind_vars))
    except Exception as e:  # an unknown collection on a fresh database
        if "not found" in str(e).lower() or "1203" in str(e):
            return []
        raise


def _entity_count(repo: str | None) -> int:
    rows = _rows("FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
                 "COLLECT WITH COUNT INTO n RETURN n", {"repo": repo})
    return int(rows[0]) if rows else 0


# -- index ------------------------------------------------------------------------------------


class Progress:
    """A bar on a terminal, plain lines otherwise."""

    def __init__(self, stream=sys.stderr) -> None:
        self.stream = stream
        self.tty = stream.isatty()

    def files(self, done: int, total: int) -> None:
        if self.tty:
            width = 30
            filled = width * done // max(total, 1)
            self.stream.write(f"\rfiles [{'#' * filled}{'.' * (width - filled)}] {done}/{total}")
            if done >= total:
                self.stream.write("\n")
        else:
            self.stream.write(f"files {done}/{total}\n")
        if done >= total:
            self.stream.write("linking calls and imports ...\n")
        self.stream.flush()

    def line(self, text: str) -> None:
        self.stream.write(text + "\n")
        self.stream.flush()


async def cmd_index(args) -> int:
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import IndexLock, get_redis

    root = _git_root(args.path)
    repo = _repo_name(args, root)
    progress = Progress()
    pipeline = IndexingPipeline(repo)
    if args.no_commits:
        pipeline._ingest_commits = False
    async with IndexLock(await get_redis(), repo, wait=args.wait) as lock:
        stats = await pipeline.index_repository(root, lock=lock, progress=progress.files)
        progress.line(f"files: {stats['indexed']} indexed, {stats['unchanged']} unchanged, "
                      f"{stats['deleted']} removed, {stats['skipped']} skipped; chunks: {stats['chunks']}")
        if not args.no_commits:
            progress.line("reading commit history ...")
        commits = await pipeline._process_commits(root)
        if commits is not None:
            progress.line(f"commits: {commits.get('commits_processed', 0)} ingested")
        await pipeline._invalidate_cache()
    print(f"indexed {root} as {repo}")
    return 0


# -- search -------------------------------------------------------------------------------------


def _snippet(hit: dict, query: str, tty: bool) -> list[str]:
    lines = [ln for ln in str(hit.get("text") or "").splitlines() if ln.strip()][:_SNIPPET_LINES]
    if not tty:
        return ["    " + ln for ln in lines]
    words = {w.lower() for w in query.split() if len(w) > 2}
    out = []
    for ln in lines:
        shown = " ".join(f"\033[1m{w}\033[0m" if w.lower().strip("().,:") in words else w
                         for w in ln.split(" "))
        out.append("    " + shown)
    return out


async def cmd_search(args) -> int:
    import json

    from kestrune.search.hybrid import hybrid_search

    filters = {"repo": args.repo} if args.repo else None
    hits = await hybrid_search(args.query, args.k, filters, rerank=True if args.rerank else None,
                               query_type=args.type)
    # Only a search without hits asks why: an empty index has none.
    if not hits and _entity_count(args.repo) == 0:
        where = f" for repository {args.repo}" if args.repo else ""
        raise UserError(f"the index is empty{where}; run 'kestrune index PATH' first")
    tty = sys.stdout.isatty()
    for hit in hits:
        if args.json:
            print(json.dumps(hit, ensure_ascii=False, default=str))
            continue
        print(f"{hit.get('file')}:{hit.get('start_line')}-{hit.get('end_line')}  "
              f"{hit.get('name')}  {float(hit.get('score', 0.0)):.4f}")
        for ln in _snippet(hit, args.query, tty):
            print(ln)
    if not hits and not args.json:
        print("no hits", file=sys.stderr)
    return 0


# -- watch, history, status, locks -------------------------------------------------------------------


async def cmd_watch(args) -> int:
    from kestrune.watcher import FileWatcher

    root = _git_root(args.path)
    repo = _repo_name(args, root)
    watcher = FileWatcher(str(root), repo)

    def report(result) -> None:
        if isinstance(result, dict):
            print(f"{result.get('status', '?')}  {result.get('file', '')}  chunks={result.get('chunks', 0)}",
                  flush=True)
        else:
            print(result, flush=True)

    print(f"watching {root} as {repo} (Ctrl-C stops)", flush=True)
    await watcher.watch(report)
    return 0


def cmd_history(args) -> int:
    """Reads the file's history from git itself: no server is started or asked."""
    from kestrune.git.commits import CommitProcessor

    root = _git_root(os.path.dirname(os.path.abspath(args.file)) or ".")
    repo = _repo_name(args, root)
    rel = Path(os.path.abspath(args.file)).resolve().relative_to(root).as_posix()
    rows = CommitProcessor(str(root), repo).get_file_history(rel, args.limit)
    if not rows:
        raise UserError(f"no indexed commits touch {rel}; run 'kestrune index {root}' first")
    for row in rows:
        sha = str(row.get("sha") or row.get("_key") or "")[:10]
        date = row.get("timestamp") or row.get("date") or ""
        message = str(row.get("message") or "").splitlines()[0:1]
        print(f"{sha}  {date}  {row.get('author', '')}  {message[0] if message else ''}")
    return 0


def _file_counts(repo: str) -> str:
    """"files: N indexed, M skipped (reason count, ...)": what the index left out, and why."""
    from kestrune.indexer.pipeline import IndexingPipeline

    counts = IndexingPipeline(repo).file_counts()
    skipped = counts["skipped"]
    reasons = f" ({', '.join(f'{reason} {n}' for reason, n in skipped.items())})" if skipped else ""
    return f"files: {counts['indexed']} indexed, {sum(skipped.values())} skipped{reasons}"


async def cmd_status(args, servers: list[str]) -> int:
    settings = _settings()
    repos = _rows("FOR r IN repos FILTER @repo == null OR r._key == @repo OR r.name == @repo RETURN r",
                  {"repo": args.repo})
    if args.repo and not repos:
        repos = [{"name": args.repo}]
    from kestrune.storage.redis import get_redis
    redis = await get_redis()
    for r in repos:
        name = r.get("name") or r.get("repo") or r.get("_key")
        holder = await redis.get_lock_info(f"index:{name}")
        commits = _rows("FOR c IN commits FILTER c.repo == @repo COLLECT WITH COUNT INTO n RETURN n", {"repo": name})
        print(f"repository {name}: {_entity_count(name)} entities, {commits[0] if commits else 0} commits, "
              f"{_file_counts(name)}, last indexed commit {r.get('last_commit_sha') or '-'}, "
              f"lock {'held by ' + str(holder['owner']) if holder else 'free'}")
    if not repos:
        print("no repository indexed")
    def origin(name: str) -> str:
        return "embedded" if name in servers else "configured"

    print(f"servers: graph {settings.arango_url} ({origin('graphdb')}), vector {settings.qdrant_url} "
          f"({origin('vectordb')}), redis {settings.redis_url} ({origin('redis')}), "
          f"embeddings {settings.embedding_provider}")
    if servers:
        print(f"state folder: {_home()}")
    return 0


def _home():
    from kestrune import embedded
    return embedded.home()


async def cmd_locks(args) -> int:
    from kestrune.storage.redis import get_redis

    redis = await get_redis()
    pattern = f"lock:index:{args.repo}" if args.repo else "lock:index:*"
    locks = await redis.list_locks(pattern)
    if args.action == "list":
        for info in locks:
            print(f"{info['name']}  owner {info['owner']}  ttl {info['ttl_remaining']}s")
        if not locks:
            print("no locks held")
        return 0
    for info in locks:
        await redis.force_release_lock(str(info["name"]))
        print(f"cleared {info['name']}")
    if not locks:
        print("no locks held")
    return 0


def cmd_down(args) -> int:
    from kestrune import embedded

    stopped = embedded.stop()
    print(f"stopped {', '.join(stopped)}" if stopped else f"no server of {embedded.home()} was running")
    return 0


# -- parsing and running ---------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="kestrune", description="Index and search code repositories.")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("index", help="index a git repository (first run or catch-up)")
    p.add_argument("path")
    p.add_argument("--repo", help="repository name (default: the folder name)")
    p.add_argument("--wait", action="store_true", help="wait for another indexer's lock")
    p.add_argument("--no-commits", action="store_true", help="skip commit history")

    p = sub.add_parser("search", help="search the index")
    p.add_argument("query")
    p.add_argument("--repo")
    p.add_argument("-k", type=int, default=10, help="number of hits (default 10)")
    p.add_argument("--type", choices=("hybrid", "dense", "sparse"), default="hybrid")
    p.add_argument("--rerank", action="store_true")
    p.add_argument("--json", action="store_true", help="one JSON object per hit")

    p = sub.add_parser("watch", help="re-index changes until Ctrl-C")
    p.add_argument("path")
    p.add_argument("--repo")

    p = sub.add_parser("history", help="commits that touched a file")
    p.add_argument("file")
    p.add_argument("--repo")
    p.add_argument("--limit", type=int, default=10)

    p = sub.add_parser("status", help="what is indexed, locks and servers in use")
    p.add_argument("--repo")

    p = sub.add_parser("locks", help="list or clear indexing locks")
    p.add_argument("action", choices=("list", "clear"))
    p.add_argument("--repo")

    sub.add_parser("down", help="stop the embedded servers")
    return parser


async def _run(args) -> int:
    servers = _connect_servers()
    handlers = {"index": cmd_index, "search": cmd_search, "watch": cmd_watch, "locks": cmd_locks}
    if args.command == "status":
        return await cmd_status(args, servers)
    return await handlers[args.command](args)


def _message(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    text = text[0] if text else type(error).__name__
    if isinstance(error, (ConnectionError, TimeoutError)) or "connect" in text.lower():
        return f"a server does not answer ({text}); check the store URLs or run 'kestrune status'"
    return text


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    # Library warnings would add lines to a failure's one line; KESTRUNE_DEBUG shows them.
    level = logging.DEBUG if os.environ.get("KESTRUNE_DEBUG") else logging.ERROR
    logging.basicConfig(level=level, format="%(levelname)s %(name)s: %(message)s")
    try:
        if args.command == "down":
            return cmd_down(args)
        if args.command == "history":
            return cmd_history(args)
        import asyncio

        return asyncio.run(_run(args))
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # every failure ends in one line unless debugging
        if os.environ.get("KESTRUNE_DEBUG"):
            raise
        print(f"kestrune: error: {_message(e)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
