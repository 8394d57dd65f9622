"""`kestrune index`: a whole tree into the stores under the repository's
lock, its progress shown as it goes, and an end within a second of Ctrl-C."""

from __future__ import annotations

import os
import sys
from typing import TYPE_CHECKING

from kestrune.cli import UserError, _arango, _git_root, _now, _repo_name

if TYPE_CHECKING:
    from pathlib import Path


class Progress:
    """How far an index got: files written and chunks embedded. A bar on a
    terminal, redrawn as either moves; plain lines otherwise, one per group
    of files written and at most one a second between them."""

    def __init__(self, stream=sys.stderr) -> None:
        self.stream = stream
        self.tty = stream.isatty()
        self.done = self.total = self.chunks = 0
        self._last_line = 0.0
        self.on_files = None  # told (done, total) as files are written

    def files(self, done: int, total: int) -> None:
        self.done, self.total = done, total
        if self.on_files is not None:
            self.on_files(done, total)
        if not total:  # nothing to write: nothing to show
            return
        self._show(every=True)
        if done >= total:
            self.stream.write("linking calls and imports ...\n")
            self.stream.flush()

    def embedded(self, chunks: int) -> None:
        self.chunks += chunks
        self._show(every=False)

    def _show(self, every: bool) -> None:
        import time

        chunks = f", {self.chunks} chunks embedded" if self.chunks else ""
        if self.tty:
            width = 30
            filled = width * self.done // max(self.total, 1)
            # (Cleared to the line's end: the line grows, and never shrinks.)
            self.stream.write(f"\rfiles [{'#' * filled}{'.' * (width - filled)}] "
                              f"{self.done}/{self.total}{chunks}\033[K")
            if self.done >= self.total:
                self.stream.write("\n")
        elif every or time.monotonic() - self._last_line >= 1.0:
            self._last_line = time.monotonic()
            self.stream.write(f"files {self.done}/{self.total}{chunks}\n")
        self.stream.flush()

    def line(self, text: str) -> None:
        self.stream.write(text + "\n")
        self.stream.flush()


def refuse_another_folder(repo: str, root: Path, named: bool) -> None:
    """Refuses to index or watch `root` under the name of a repository indexed
    from another folder, unless --repo names it: that would replace the other
    folder's index."""
    if named:
        return
    from pathlib import Path

    recorded = (_arango().get_repo_config(repo) or {}).get("path")
    if recorded and Path(str(recorded)).resolve() != root:
        raise UserError(f"a repository named {repo!r} is already indexed from {recorded}; name this one "
                        f"with --repo NAME, or use --repo {repo} to replace that index with this folder")


def _note_in_registry(repo: str, **fields) -> None:
    """Writes fields of the repository's registry document that the registry's
    own upsert does not know ("indexed_commit")."""
    _arango()._aql_list("FOR r IN repos FILTER r.name == @repo UPDATE r WITH @fields IN repos",
                        bind_vars={"repo": repo, "fields": fields})


async def cmd_index(args) -> int:
    from kestrune import cli_git, cli_repos
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import get_redis

    root = _git_root(args.path)
    repo = _repo_name(args, root)
    refuse_another_folder(repo, root, args.repo is not None)
    progress = Progress()
    pipeline = IndexingPipeline(repo)
    pipeline.on_embedded = progress.embedded
    shallow = cli_git.is_shallow(root)
    if args.no_commits or shallow:
        pipeline._ingest_commits = False
    pipeline._commit_limit = args.commits
    redis = await get_redis()
    async with cli_repos.HeldIndexLock(redis, repo, wait=args.wait) as held:
        progress.on_files = lambda done, total: held.note_progress(files_done=done, files_total=total)
        await _index_under_lock(args, pipeline, root, repo, held.lock, progress, shallow)
    print(f"indexed {root} as {repo}")
    return 0


async def _index_under_lock(args, pipeline, root: Path, repo: str, lock, progress, shallow: bool) -> None:
    from kestrune import cli_git

    arango = _arango()
    # The files are read as the tree is now: the commit it is at names them.
    head = cli_git.head_commit(root)
    if not (arango.get_repo_config(repo) or {}).get("indexed_at"):
        # A first index: known (with its folder) while it runs, and after an
        # interruption, as a repository not yet completely indexed.
        arango.upsert_repo_config(repo, path=str(root))
    stats = await pipeline.index_repository(root, lock=lock, progress=progress.files)
    # Files that change detection never had to read are unchanged too: every
    # file the index knows that this run did not write.
    written = int(stats["indexed"]) + int(stats["skipped"])
    unchanged = max(int(stats["unchanged"]), len(pipeline.known_files()) - written)
    progress.line(f"files: {stats['indexed']} indexed, {unchanged} unchanged, "
                  f"{stats['deleted']} removed, {stats['skipped']} skipped; chunks: {stats['chunks']}")
    for note in stats.get("repairs", ()):
        progress.line(note)
    if shallow and not args.no_commits:
        progress.line("commits: none read: this is a shallow clone, whose history cannot be read "
                      "('git fetch --unshallow' fetches it)")
    elif not args.no_commits:
        progress.line("reading commit history ...")
    commits = await pipeline._process_commits(root)
    if commits is not None:
        ingested = int(commits.get("commits_processed") or 0)
        limit = "" if ingested < args.commits else (
            " (the limit of one run; older ones: --commits N or --commits all)")
        progress.line(f"commits: {ingested} ingested{limit}")
    await pipeline._invalidate_cache()
    arango.upsert_repo_config(repo, path=str(root), indexed_at=_now())
    _note_in_registry(repo, indexed_commit=head)


# How long an interrupted index may take to stop by itself.
_INTERRUPT_GRACE = 0.5


def end_soon_after_interrupt() -> None:
    """Makes Ctrl-C end the process within _INTERRUPT_GRACE seconds.

    The interrupt cancels the run, which then lets its lock go; but the
    graph store's client blocks the event loop's thread, and a request to a
    store that stalls holds it (and the exit, which waits for the I/O
    threads) until the store's time-out, while Python's own handler waits
    for that thread. The signal's wake-up byte reaches a thread of ours at
    once: when the process still runs after the grace, it ends. Its lock
    then names a process that is gone, which the next index takes over,
    with a new fencing token."""
    import signal
    import threading

    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)

    def watch() -> None:
        while signal.SIGINT not in os.read(read_end, 64):
            pass
        threading.Event().wait(_INTERRUPT_GRACE)
        try:  # (past the stream's buffer and its lock, which the main thread may hold)
            os.write(2, b"kestrune: interrupted; the next 'kestrune index' takes its lock over and "
                        b"completes the index\n")
        finally:
            os._exit(130)

    threading.Thread(target=watch, name="kestrune-interrupt", daemon=True).start()
