"""The `kestrune` command: index, search, watch and inspect repositories.

Every subcommand runs against the stores named by the settings; a store the
environment does not name is served by an embedded local server
(`kestrune.embedded`), started on first use. Exit codes are grep's: 0 when
something was found (or done), 1 when a search found nothing, 2 for every
failure, which ends the command with one line on stderr ("kestrune: error:
...") and never a traceback; ``KESTRUNE_DEBUG=1`` shows the traceback instead.
"""

from __future__ import annotations

# Only what every subcommand needs is imported here: a subcommand imports its
# own modules, so that `history` and `down` start without the event loop's.
# (`kestrune search` starts loading its model before this module loads: see
# kestrune.start.)
import argparse
import os
import sys
from typing import TYPE_CHECKING

from kestrune import cli_hits

if TYPE_CHECKING:
    from pathlib import Path

    from kestrune.model_load import ModelLoad

_MAX_K = 1000
_ALL = 1 << 31  # a limit that no list reaches


class UserError(Exception):
    """A failure the user can act on; its text is the whole message."""


class UsageError(UserError):
    """A command line that asks for something impossible."""


class NothingFound(UserError):
    """A search that found nothing (exit code 1, as grep's)."""


# -- set-up ------------------------------------------------------------------------------


def _settings():
    from kestrune.config import settings
    return settings


def _connect_servers(meanwhile=None) -> list[str]:
    """Points the settings at embedded servers for the stores not configured; their names.
    `meanwhile` is work done while servers being started load their data."""
    from kestrune import embedded

    names = embedded.wanted()
    if names:
        embedded.apply(_settings(), embedded.ensure_running(names, meanwhile=meanwhile), names)
    return names


def _import_event_loop() -> None:
    import asyncio  # noqa: F401


def _git_root(path: str) -> Path:
    return _asking_git_root(path)()


def _asking_git_root(path: str):
    """Finds the root of the working tree of the git repository that holds
    the folder `path` (in-process, as git finds it) on a thread: libgit2's
    first use reads its settings and certificates, some milliseconds without
    the GIL. Returns the function that waits for the answer, so that the
    caller can work meanwhile."""
    import threading
    from pathlib import Path

    import kestrune_core_py

    folder = Path(path).expanduser()
    if not folder.is_dir():
        raise UserError(f"{path} is not a directory")
    found: list = []

    def find() -> None:
        try:
            found.append(kestrune_core_py.repository_root(str(folder)))
        except Exception as e:  # noqa: BLE001 - handed to the caller
            found.append(e)

    thread = threading.Thread(target=find, name="kestrune-git-root")
    thread.start()

    def answer() -> Path:
        thread.join()
        if isinstance(found[0], RuntimeError):
            raise UserError(f"{path} is not a git repository")
        if isinstance(found[0], BaseException):
            raise found[0]
        return Path(found[0]).resolve()
    return answer


def _repo_name(args, root: Path | None = None) -> str | None:
    if args.repo:
        return args.repo
    return root.name if root is not None else None


def _arango():
    from kestrune.storage.arango import get_arango
    return get_arango()


_reader = None


def _graph_reader():
    """A plain handle on the graph database, for the command's reads. The graph
    store makes sure of its collections, indexes and graph as it connects
    (about forty requests), which a read does not need: a database or
    collection not made yet reads as no rows (`_rows`)."""
    global _reader
    if _reader is None:
        from kestrune.storage.arango import ArangoDBClient

        s = _settings()
        timeout = 60.0 if s.arango_timeout is None else float(s.arango_timeout)
        _reader = ArangoDBClient(s.arango_url, request_timeout=timeout).db(
            s.arango_db, username=s.arango_user or "", password=s.arango_password or "")
    return _reader


# The graph server's error numbers for a database and a collection that do
# not exist (yet).
_UNKNOWN_DATABASE, _UNKNOWN_COLLECTION = 1228, 1203


def _rows(aql: str, bind_vars: dict) -> list:
    """Rows of a read-only statement; none while the database or the collection
    it reads does not exist yet."""
    from kestrune.storage.arango import ArangoServerError

    try:
        return list(_graph_reader().aql.execute(aql, bind_vars=bind_vars))
    except ArangoServerError as e:
        if e.error_code in (_UNKNOWN_DATABASE, _UNKNOWN_COLLECTION):
            return []
        raise


def _entity_count(repo: str | None) -> int:
    rows = _rows("FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
                 "COLLECT WITH COUNT INTO n RETURN n", {"repo": repo})
    return int(rows[0]) if rows else 0


# -- index: see kestrune.cli_index ---------------------------------------------------------------


# -- search -------------------------------------------------------------------------------------


# How many hits are fetched per hit shown: nested hits collapse into one.
_FETCH_FACTOR = 2
_SCORE_KINDS = {
    "hybrid": ("fused", "fused rank score: reciprocal-rank fusion of the word and meaning "
                        "searches (ranks, not a similarity)"),
    "dense": ("similarity", "cosine similarity of meaning (1 is identical)"),
    "sparse": ("words", "word-match score (higher: more and rarer query words)"),
    "rerank": ("rerank", "reranker relevance score"),
}


def _search_filters(args) -> dict | None:
    """The store's filters: repository, language and, for path globs, the
    indexed files they select (None: nothing can match)."""
    filters: dict = {}
    if args.repo:
        filters["repo"] = args.repo
    if args.lang:
        wanted = list(dict.fromkeys(lang.lower() for lang in args.lang))
        known = {str(lang) for lang in _rows("FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
                                             "COLLECT l = e.language RETURN l", {"repo": args.repo})}
        unknown = [lang for lang in wanted if lang not in known]
        if known and unknown:  # (an empty index is said later)
            raise UsageError(f"--lang {unknown[0]}: no indexed file is in that language "
                             f"(indexed: {', '.join(sorted(known))})")
        filters["language"] = wanted
    keep = cli_hits.path_filter(args.path or [], args.no_tests)
    if keep is not None:
        files = _rows("FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
                      "COLLECT f = e.file RETURN f", {"repo": args.repo})
        chosen = [f for f in files if isinstance(f, str) and keep(f)]
        if not chosen:
            return None
        filters["file"] = chosen
    return filters


async def _find(args, filters: dict) -> tuple[list[dict], str, str]:
    """The hits of the query, the kind of their score and, without hits, why.
    A hybrid query without an answer in the index (search/matching.py) finds
    nothing."""
    import asyncio

    from kestrune.search.hybrid import hybrid_search
    from kestrune.search.matching import no_match_reason

    if args.model_load is not None:  # the embedding service is being made
        await args.model_load.made()
    fetch = min(args.k * _FETCH_FACTOR, _MAX_K)
    kind = "rerank" if args.rerank else args.type
    searching = hybrid_search(args.query, fetch, filters or None, rerank=True if args.rerank else None,
                              query_type=args.type)
    if args.type != "hybrid":
        return list(await searching), kind, "no hits"
    # Whether the query has an answer at all, and its hits, are separate reads
    # of the index: they run side by side, and the hits go unused when there is
    # no answer. An error of the judgement wins, as it would if it ran first.
    # The search goes first: once the vector store answers, its query's
    # embedding (the longer step) starts before the judgement's.
    hits, why = await asyncio.gather(searching, no_match_reason(args.query, filters or None),
                                     return_exceptions=True)
    if isinstance(why, BaseException):
        raise why
    if why:
        return [], args.type, why
    if isinstance(hits, BaseException):
        raise hits
    return list(hits), kind, "no hits"


async def cmd_search(args) -> int:
    import asyncio
    import json

    filters = _search_filters(args)
    # The graph store's client blocks: the repositories' folders (for the
    # snippets) are read on a thread while the searches wait on theirs. Its
    # module is imported here, so that no import runs on two threads at once.
    import kestrune.storage.arango  # noqa: F401

    reading_roots = asyncio.ensure_future(asyncio.to_thread(_repo_records))
    try:
        if filters is None:
            hits, kind, why = [], args.type, "no hits: no indexed file matches --path and --no-tests"
        else:
            hits, kind, why = await _find(args, filters)
    except BaseException:
        reading_roots.cancel()
        raise
    records = await reading_roots
    roots = _roots_of(records)
    several = not args.repo and len(roots) > 1  # then each hit names its repository
    hits = cli_hits.collapse_nested(hits)[:args.k]
    unfinished = await _unfinished_indexes([r for r in records if args.repo is None or _name_of(r) == args.repo])
    for note in unfinished:
        print(f"kestrune: {note}", file=sys.stderr)
    # Only a search without hits asks why: an empty index has none.
    if not hits:
        _indexed_repo(args.repo)
        if not unfinished and _entity_count(args.repo) == 0:
            where = f" for repository {args.repo}" if args.repo else ""
            raise UserError(f"the index is empty{where}; run 'kestrune index PATH' first")
        print(why, file=sys.stderr)
        return 1
    # Reranked hits are ranked, and shown, by "rerank_score"; "score" stays the
    # search's own, which --json's score_kind names.
    field = "rerank_score" if kind == "rerank" and all("rerank_score" in h for h in hits) else "score"
    label, meaning = _SCORE_KINDS[kind if field == "rerank_score" else args.type]
    words = cli_hits.query_words(args.query)
    # Names and code of the repositories reach a terminal as text, never as
    # its control sequences.
    terminal = sys.stdout.isatty()
    shown = cli_hits.printable if terminal else str
    color = terminal and not os.environ.get("NO_COLOR")
    if not args.json:
        print(f"score: {meaning}", file=sys.stderr)
    for hit in hits:
        if args.json:
            print(json.dumps(dict(cli_hits.public_fields(hit), score_kind=_SCORE_KINDS[args.type][0]),
                             ensure_ascii=False, default=str))
            continue
        where = f"{shown(str(hit.get('repo')))}  " if several else ""
        print(f"{where}{shown(str(hit.get('file')))}:{hit.get('start_line')}-{hit.get('end_line')}  "
              f"{shown(str(hit.get('name')))}  {label} {float(hit.get(field) or 0.0):.4f}")
        for line in cli_hits.snippet(hit, words, color, _indent_in_file(hit, roots), escape=terminal):
            print(line)
    return 0


def _name_of(record: dict) -> str:
    return str(record.get("name") or record.get("_key"))


async def _unfinished_indexes(records: list[dict]) -> list[str]:
    """What searches of these repositories miss: those whose first index runs
    or did not finish (their registry documents have no "indexed_at")."""
    unfinished = [r for r in records if not r.get("indexed_at")]
    if not unfinished:
        return []
    from kestrune import cli_repos
    from kestrune.storage.redis import get_redis

    redis = await get_redis()
    notes = []
    for record in unfinished:
        name = _name_of(record)
        running = await cli_repos.index_run(redis, name)
        if running is not None and running.get("files_total") is not None:
            notes.append(f"the first index of {name} is in progress: results cover "
                         f"{running.get('files_done', 0)} of {running['files_total']} files")
        elif running is not None:
            notes.append(f"the first index of {name} is in progress")
        else:
            notes.append(f"{name} is not completely indexed; 'kestrune index "
                         f"{record.get('path') or 'PATH'}' completes it")
    return notes


def _repo_records() -> list[dict]:
    """The registry's document of every repository."""
    return [r for r in _rows("FOR r IN repos RETURN r", {}) if isinstance(r, dict)]


def _roots_of(records: list[dict]) -> dict[str, str | None]:
    """Repository -> its folder, links resolved (None: not recorded or gone)."""
    roots = {}
    for r in records:
        path = str(r["path"]) if r.get("path") else None
        roots[_name_of(r)] = os.path.realpath(path) if path is not None and os.path.isdir(path) else None
    return roots


def _repo_roots() -> dict[str, str | None]:
    """Indexed repository -> its folder, links resolved (None: not recorded or gone)."""
    return _roots_of(_repo_records())


def _repo_names() -> list[str]:
    return list(_repo_roots())


def _indent_in_file(hit: dict, roots: dict[str, str | None]) -> str:
    """The indentation of a hit's first line in its file, as long as the file
    still holds that line there ("" otherwise). `roots`: as `_repo_roots` gives them."""
    import linecache

    root, text = roots.get(str(hit.get("repo"))), str(hit.get("text") or "")
    if root is None or not text.strip():
        return ""
    path = os.path.realpath(os.path.join(root, str(hit.get("file"))))
    if os.path.commonpath([root, path]) != root:  # (a link out of the repository)
        return ""
    line = linecache.getline(path, int(hit.get("start_line") or 0)).rstrip()
    if line.strip() != text.splitlines()[0].strip():
        return ""
    return line[:len(line) - len(line.lstrip())]


def _indexed_repo(name: str | None) -> None:
    """Refuses a --repo that names no indexed repository (a usage error)."""
    if name is None:
        return
    names = _repo_names()
    if name not in names and not _rows("FOR r IN repos FILTER r._key == @repo RETURN 1", {"repo": name}):
        known = f" (indexed: {', '.join(sorted(names))})" if names else ""
        raise UsageError(f"no repository named {name!r} is indexed{known}")


# -- watch, history, status, locks -------------------------------------------------------------------


async def cmd_watch(args) -> int:
    from kestrune import cli_git, cli_repos
    from kestrune.cli_index import refuse_another_folder
    from kestrune.storage.redis import get_redis
    from kestrune.watcher import FileWatcher

    root = _git_root(args.path)
    repo = _repo_name(args, root)
    refuse_another_folder(repo, root, args.repo is not None)

    # A shallow clone's history cannot be read: said once, not at each batch.
    shallow = cli_git.is_shallow(root)

    def report(result) -> None:
        if isinstance(result, dict):
            print(f"{result.get('status', '?')}  {result.get('file', '')}  chunks={result.get('chunks', 0)}",
                  flush=True)
        else:
            print(result, flush=True)

    async with cli_repos.OnlyWatch(await get_redis(), repo):
        if shallow:
            print(f"kestrune: {root} is a shallow clone, whose commit history cannot be read: "
                  "watching its files only", file=sys.stderr, flush=True)
        print(f"watching {root} as {repo} (Ctrl-C stops)", flush=True)
        await FileWatcher(str(root), repo, ingest_commits=False if shallow else None).watch(report)
    return 0


def _author_dates(root: Path | str | None, shas: list[str]) -> dict[str, str]:
    """sha -> author date in the author's own zone (as git's --date=iso-strict
    writes it), read from the repository."""
    import json

    import kestrune_core_py

    if root is None or not shas:
        return {}
    try:
        return json.loads(kestrune_core_py.author_dates(json.dumps({"repo_path": str(root), "shas": shas})))
    except (ValueError, RuntimeError):  # not a repository (any more): the stored dates are shown
        return {}


def _commits_matching(text: str, repo: str | None, limit: int) -> list[dict]:
    """Indexed commits of a repository (or all) whose message or summary holds
    the words of `text`, as the graph store's commit search ranks them."""
    words = [w for w in text.lower().split() if len(w) >= 2] or [text.lower().strip()]
    return _rows(
        "FOR commit IN commits FILTER @repo == null OR commit.repo == @repo\n"
        "  LET t = LOWER(CONCAT_SEPARATOR(' ', commit.message, commit.summary != null ? commit.summary : ''))\n"
        "  LET hits = LENGTH(FOR w IN @words FILTER CONTAINS(t, w) RETURN 1)\n"
        "  FILTER hits >= @least SORT hits DESC, commit.timestamp DESC LIMIT @limit\n"
        "  RETURN {sha: commit.commit_sha, message: commit.message, summary: commit.summary,"
        " author: commit.author, timestamp: commit.timestamp, repo: commit.repo}",
        {"repo": repo, "words": words, "least": max(1, len(words) // 2), "limit": limit})


def cmd_history(args) -> int:
    """Reads a file's history from git itself; the servers are started and
    asked only to check --repo and to search indexed commits (--search)."""
    if args.repo is not None or args.search is not None:
        _connect_servers()
    _indexed_repo(args.repo)
    if args.file is None and args.search is None:
        raise UsageError("name a FILE or folder, or give --search TEXT")
    root = rel = None
    if args.file is not None:
        from pathlib import Path

        target = Path(args.file).expanduser()
        if not target.exists():
            raise UsageError(f"{args.file} does not exist")
        target = target.resolve()
        root_of = _asking_git_root(str(target if target.is_dir() else target.parent))
        from kestrune.git.commits import CommitProcessor  # imported while the root is found

        root = root_of()
        rel = target.relative_to(root).as_posix()
        if rel == "." and args.search is None:
            raise UsageError(f"{args.file} is the repository itself; name a file or folder in it, "
                             "or give --search TEXT")
    repo = _repo_name(args, root)
    if args.search is not None and rel not in (None, "."):
        def fetch(limit: int) -> list:
            return _arango().search_commits_text(rel, args.search, limit, repo)
    elif args.search is not None:
        def fetch(limit: int) -> list:
            return _commits_matching(args.search, repo, limit)
    else:
        def fetch(limit: int) -> list:
            return CommitProcessor(str(root), repo).get_file_history(rel, limit)
    # One commit past the limit tells whether the list is cut. A file's
    # history stops there, as `git log -n` does, whatever its length; indexed
    # commits are counted in full only when the list is cut short.
    rows = fetch(args.limit + 1)
    if not rows:
        what = f"match {args.search!r}" if args.search is not None else f"touch {rel}"
        raise NothingFound(f"no {'indexed ' if args.search is not None else ''}commits {what}")
    cut = len(rows) > args.limit
    total = len(fetch(_ALL)) if cut and args.search is not None else None
    rows = rows[:args.limit]
    roots = _repo_roots() if args.search is not None else {}
    if root is not None:
        roots[str(repo)] = root
    # Indexed commits of every repository name theirs when several are indexed.
    several = args.search is not None and repo is None and len(roots) > 1
    dates: dict[str, str] = {}
    for name in {str(row.get("repo") or repo) for row in rows}:
        dates.update(_author_dates(roots.get(name), [str(r.get("sha")) for r in rows
                                                     if str(r.get("repo") or repo) == name and r.get("sha")]))
    for row in rows:
        sha = str(row.get("sha") or row.get("_key") or "")
        date = dates.get(sha) or row.get("timestamp") or row.get("date") or ""
        message = str(row.get("message") or "").splitlines()[0:1]
        where = f"{row.get('repo')}  " if several else ""
        print(f"{where}{sha[:10]}  {date}  {row.get('author', '')}  {message[0] if message else ''}")
    if total is not None:
        left = total - len(rows)
        print(f"{left} more commit{'s' if left > 1 else ''} ({total} in all): show them with --limit {total}",
              file=sys.stderr)
    elif cut:
        print(f"more commits touch {rel}: show more with --limit {args.limit * 10}", file=sys.stderr)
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
    _indexed_repo(args.repo)
    repos = _rows("FOR r IN repos FILTER @repo == null OR r._key == @repo OR r.name == @repo RETURN r",
                  {"repo": args.repo})
    if args.repo and not repos:
        repos = [{"name": args.repo}]
    from kestrune import cli_repos
    from kestrune.storage.redis import get_redis
    redis = await get_redis()
    for r in repos:
        name = r.get("name") or r.get("repo") or r.get("_key")
        info = await redis.get_lock_info(f"index:{name}")
        holder = (await cli_repos.holder(redis, info))[0] if info else None
        commits = _rows("FOR c IN commits FILTER c.repo == @repo COLLECT WITH COUNT INTO n RETURN n", {"repo": name})
        if r.get("indexed_at"):
            state = (f"last indexed {r['indexed_at']} at commit "
                     f"{str(r.get('indexed_commit') or '-')[:10]}")
        else:
            run = await cli_repos.index_run(redis, str(name))
            state = ("first index in progress" + (f": {run.get('files_done', 0)} of {run['files_total']} files"
                                                  if run.get("files_total") is not None else "")
                     if run is not None else "not completely indexed (its first index did not finish)")
        print(f"repository {name}: {r.get('path') or 'path unknown'}, "
              f"{_entity_count(name)} entities, {commits[0] if commits else 0} commits, {_file_counts(name)}, "
              f"{state}, lock {'held by ' + holder if holder else 'free'}")
    if not repos:
        print("no repository indexed")
    def origin(name: str) -> str:
        return "embedded" if name in servers else "configured"

    from kestrune.embedded import shown_url

    print(f"servers: graph {settings.arango_url} ({origin('graphdb')}), vector {settings.qdrant_url} "
          f"({origin('vectordb')}), redis {shown_url(settings.redis_url)} ({origin('redis')}), "
          f"embeddings {settings.embedding_provider}")
    if servers:
        print(f"state folder: {_home()}")
    return 0


def _home():
    from kestrune import embedded
    return embedded.home()


def _now() -> str:
    from datetime import datetime, timezone
    return datetime.now(timezone.utc).isoformat(timespec="seconds")


def cmd_down(args) -> int:
    from kestrune import embedded

    def announce(running: dict) -> None:
        names = ", ".join(f"{name} (pid {pid})" for name, pid in running.items())
        print(f"stopping {names} ...", flush=True)

    stopped = embedded.stop(announce=announce)
    print(f"stopped {', '.join(stopped)}" if stopped else f"no server of {embedded.home()} was running")
    return 0


# -- parsing and running ---------------------------------------------------------------------------------


class _Formatter(argparse.HelpFormatter):
    """argparse's help layout at the terminal's width, which it would find
    through shutil: importing shutil (and the compression modules it loads)
    costs every command a few milliseconds for a help text it rarely shows."""

    def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
        if width is None:
            width = _terminal_columns() - 2
        super().__init__(prog, indent_increment, max_help_position, width)


def _terminal_columns() -> int:
    """COLUMNS when set, else the width of the terminal on stdout, else 80."""
    try:
        columns = int(os.environ.get("COLUMNS", ""))
    except ValueError:
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _Parser(argparse.ArgumentParser):
    """Usage errors in one line, as every other error, with exit code 2."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", _Formatter)
        super().__init__(*args, **kwargs)

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _count(low: int, high: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from {low} to {high}")
        return value
    return parse


def _commit_limit(text: str) -> int:
    if text == "all":
        return 1 << 62
    return _count(1, 1 << 62)(text)


def _query(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("the query is empty")
    return text


class _Version(argparse.Action):
    """--version, read from the installed metadata only when asked: importing
    importlib.metadata costs every other command tens of milliseconds."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0,
                         help=help or "show program's version number and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        from importlib.metadata import PackageNotFoundError, version
        try:
            text = version("kestrune")
        except PackageNotFoundError:
            text = "unknown"
        print(f"kestrune {text}")
        parser.exit()


def _index_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("path")
    p.add_argument("--repo", help="repository name (default: the folder name)")
    p.add_argument("--wait", action="store_true", help="wait for another indexer's lock")
    p.add_argument("--no-commits", action="store_true", help="skip commit history")
    p.add_argument("--commits", type=_commit_limit, default=500, metavar="N|all",
                   help="read at most N new commits (default 500; all: the whole history)")


def _search_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("query", type=_query)
    p.add_argument("--repo")
    p.add_argument("-k", type=_count(1, _MAX_K), default=10, help="number of hits (default 10)")
    p.add_argument("--path", action="append", metavar="GLOB",
                   help="search only files matching GLOB (repeatable; !GLOB excludes)")
    p.add_argument("--lang", action="append", metavar="LANGUAGE",
                   help="search only files of this language, e.g. python (repeatable)")
    p.add_argument("--no-tests", action="store_true", help="leave test files out")
    p.add_argument("--type", choices=("hybrid", "dense", "sparse"), default="hybrid")
    p.add_argument("--rerank", action="store_true")
    p.add_argument("--json", action="store_true", help="one JSON object per hit")


def _watch_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("path")
    p.add_argument("--repo")


def _history_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("file", nargs="?", help="a file or folder of a repository")
    p.add_argument("--search", metavar="TEXT", help="indexed commits whose message or summary has these words")
    p.add_argument("--repo")
    p.add_argument("--limit", type=_count(1, 100_000), default=10)


def _status_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--repo")


def _locks_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("action", choices=("list", "clear"))
    p.add_argument("--repo")
    p.add_argument("--force", action="store_true", help="clear a lock whose holder still runs")


def _forget_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("repo")


# The sub-commands in the order --help lists them: name, help, arguments.
_COMMANDS = (
    ("index", "index a git repository (first run or catch-up)", _index_arguments),
    ("search", "search the index", _search_arguments),
    ("watch", "re-index changes until Ctrl-C", _watch_arguments),
    ("history", "commits that touched a file or folder, or whose message matches", _history_arguments),
    ("status", "what is indexed, locks and servers in use", _status_arguments),
    ("locks", "list or clear indexing locks", _locks_arguments),
    ("forget", "remove a repository's index from all stores", _forget_arguments),
    ("down", "stop the embedded servers", lambda p: None),
)


def build_parser(argv: list[str] | None = None) -> argparse.ArgumentParser:
    """The parser of the command line `argv` (default: the process's).

    When the line starts with a sub-command, only that sub-command's parser is
    made: the others would never be read, and argparse builds a formatter and
    several objects per argument (milliseconds of every command's start)."""
    parser = _Parser(prog="kestrune", description="Index and search code repositories.")
    parser.add_argument("--version", action=_Version)
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    first = (sys.argv[1:] if argv is None else argv)[:1]
    for name, help, add_arguments in [c for c in _COMMANDS if [c[0]] == first] or _COMMANDS:
        add_arguments(sub.add_parser(name, help=help))
    return parser


async def _run(args, servers: list[str]) -> int:
    from kestrune import cli_repos
    from kestrune.cli_index import cmd_index

    handlers = {"index": cmd_index, "search": cmd_search, "watch": cmd_watch, "locks": cli_repos.cmd_locks,
                "forget": cli_repos.cmd_forget}
    if args.command == "status":
        return await cmd_status(args, servers)
    return await handlers[args.command](args)


def _no_answer(error: BaseException) -> bool:
    """Whether `error` says that a server could not be reached or did not
    answer in time. The builtin classes cover Redis's connection errors and
    the embedding service's time-outs; the stores' clients have their own
    (looked up only when their modules were loaded: otherwise no error can
    be of them)."""
    if isinstance(error, (ConnectionError, TimeoutError)):
        return True
    kinds = [("kestrune.storage.arango", "ArangoConnectionError"),
             ("kestrune.storage.qdrant", "ResponseHandlingException")]
    if any(isinstance(error, getattr(sys.modules.get(module), name, ()))
           for module, name in kinds):
        return True
    # An embedding API that was not reached gave no status.
    api_error = getattr(sys.modules.get("kestrune.embeddings"), "EmbeddingAPIError", ())
    return isinstance(error, api_error) and not getattr(error, "status_code", None)


def _message(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    text = text[0] if text else type(error).__name__
    if _no_answer(error):
        return f"a server does not answer ({text}); check the store URLs or run 'kestrune status'"
    reason = _store_reason(error)
    if "dimension" in reason.lower():
        return (f"{reason}: the index was made by an embedding model of another size; use that model, "
                "or 'kestrune forget' the repositories and index them again")
    return f"{text}: {reason}" if reason else text


def _store_reason(error: BaseException) -> str:
    """The error text of a vector store's reply ({"status": {"error": ...}}), if any."""
    import json

    content = getattr(error, "content", None)
    try:
        status = json.loads(content).get("status") if isinstance(content, bytes) else None
    except (ValueError, AttributeError):
        return ""
    return str(status.get("error") or "") if isinstance(status, dict) else ""


def main(argv: list[str] | None = None) -> int:
    return execute(build_parser(argv).parse_args(argv))


def execute(args, loading: ModelLoad | None = None) -> int:
    """Runs the parsed command line; its exit code. `loading`: the local
    model's load, when the entry point (kestrune.start) has started it."""
    from kestrune import model_load

    args.model_load = loading
    try:
        if loading is None and args.command not in ("down", "history"):
            args.model_load = model_load.start(args.command)
        _configure_logging()
        if args.model_load is not None:
            args.model_load.hand_over()
        if args.command == "down":
            code = cmd_down(args)
        elif args.command == "history":
            code = cmd_history(args)
        else:
            servers = _connect_servers(meanwhile=_import_event_loop)
            import asyncio

            if args.command == "index":
                from kestrune.cli_index import end_soon_after_interrupt
                end_soon_after_interrupt()
            code = asyncio.run(_run(args, servers))
        sys.stdout.flush()  # a closed pipe shows here, not at exit
        return code
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # every failure ends in one line unless debugging
        if isinstance(e, BrokenPipeError) and _stdout_closed():
            # The reader went away (`| head`): end quietly, as other search tools do.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        if os.environ.get("KESTRUNE_DEBUG"):
            raise
        print(f"kestrune: error: {_message(e)}", file=sys.stderr)
        return 1 if isinstance(e, NothingFound) else 2
    finally:
        if args.model_load is not None:
            args.model_load.release()


def _configure_logging() -> None:
    import logging

    # Library warnings would add lines to a failure's one line; KESTRUNE_DEBUG shows them.
    level = logging.DEBUG if os.environ.get("KESTRUNE_DEBUG") else logging.ERROR
    logging.basicConfig(level=level, format="%(levelname)s %(name)s: %(message)s")


def _stdout_closed() -> bool:
    """Whether nobody reads our standard output any more (a pipe's reader exited)."""
    import select
    try:
        poller = select.poll()
        poller.register(sys.stdout.fileno(), select.POLLOUT)
        return any(events & (select.POLLERR | select.POLLHUP) for _, events in poller.poll(0))
    except (OSError, ValueError):
        return False


if __name__ == "__main__":
    from kestrune.start import run

    run()
