"""Commit history throughput: the native scan and a whole commit run, against git.

One generated repository of 5,000 commits (edits, additions, deletions, renames,
and side branches merged back) is read three ways, each in commits per second:

- ``git log --name-status -M`` (the peer: git's own history walk with a tree diff
  and rename detection per commit) and ``git log --name-only``;
- ``kestrune_core_py.scan_commits`` over the whole history (records, changed files
  against the first parent, JSON reply): a walk of the history, and the same request
  again at once, as the next stage of a run asks it (answered from the last walk);
- ``CommitProcessor.process_commits`` with ingest and embed (local embedding
  provider, no summaries) into a local kestrune-graphdb, a fresh database per round
  (median of the rounds).

The git peers and the scan run in interleaved rounds; medians are reported with
the ratios scan/git (target: the scan at least as fast as ``git log --name-only``).

    .venv/bin/python bench/bench_commits.py [--commits 5000] [--rounds 5] [--process-rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

BASE_TS = 1_600_000_000
GIT_ENV = {
    **os.environ,
    "GIT_CONFIG_GLOBAL": os.devnull,
    "GIT_CONFIG_NOSYSTEM": "1",
}


def _blob(text: str) -> str:
    return f"data {len(text.encode())}\n" + text


def generate_repository(path: Path, commits: int) -> None:
    """A deterministic history through `git fast-import`: every 40th commit renames a
    file, every 25th adds one, every 60th deletes one, and every 100th starts a
    side branch of three commits that the next commit merges back."""
    subprocess.run(["git", "init", "-q", "-b", "main", str(path)], check=True, env=GIT_ENV)
    files = [f"src/pkg{d}/mod{f}.py" for d in range(20) for f in range(10)]
    lines: list[str] = []
    clock = BASE_TS
    mark = 0
    version: dict[str, int] = {}
    tip = None  # mark of main's newest commit
    side = None  # (mark of the side branch's newest commit)

    def commit(ref: str, message: str, ops: list[str], parents: list[int]) -> int:
        nonlocal clock, mark
        clock += 60
        mark += 1
        out = [f"commit {ref}", f"mark :{mark}",
               f"author Bench Author <bench@example.org> {clock} +0000",
               f"committer Bench Author <bench@example.org> {clock} +0000",
               _blob(message)]
        if parents:
            out.append(f"from :{parents[0]}")
            out.extend(f"merge :{p}" for p in parents[1:])
        out.extend(ops)
        lines.append("\n".join(out))
        return mark

    def edit(name: str) -> str:
        version[name] = version.get(name, 0) + 1
        body = "".join(f"def f{k}():\n    return {version[name] * k}\n" for k in range(12))
        return f"M 100644 inline {name}\n" + _blob(f"# {name} v{version[name]}\n{body}")

    made = 0
    tip = commit("refs/heads/main", "Initial import", [edit(f) for f in files], [])
    made += 1
    i = 0
    while made < commits:
        i += 1
        if side is not None:
            tip = commit("refs/heads/main", f"Merge side branch {i}", [edit(files[i % len(files)])],
                         [tip, side])
            side = None
            made += 1
            continue
        if i % 100 == 0 and made + 4 <= commits:
            branch = tip
            for k in range(3):
                branch = commit("refs/heads/side", f"Side work {i}.{k}\n\nOn a branch.",
                                [edit(files[(i * 7 + k) % len(files)])], [branch])
                made += 1
            side = branch
            tip = commit("refs/heads/main", f"Main work {i}", [edit(files[(i * 3) % len(files)])], [tip])
            made += 1
            continue
        ops = [edit(files[(i * 13 + k) % len(files)]) for k in range(1 + i % 3)]
        if i % 40 == 0:
            old = files[i % len(files)]
            new = old.replace(".py", f"_r{i}.py")
            ops = [f"R {old} {new}"]
            files[i % len(files)] = new
            version[new] = version.pop(old, 0)
        elif i % 25 == 0:
            name = f"src/new/file{i}.py"
            files.append(name)
            ops.append(edit(name))
        elif i % 60 == 0 and len(files) > 50:
            gone = files.pop(i % len(files))
            ops = [f"D {gone}"]
        tip = commit("refs/heads/main", f"Change {i}: update {len(ops)} file(s)\n\nDetails of change {i}.",
                     ops, [tip])
        made += 1
    stream = "\n".join(lines) + "\n"
    subprocess.run(["git", "fast-import", "--quiet"], cwd=path, input=stream.encode(), check=True,
                   env=GIT_ENV)
    subprocess.run(["git", "checkout", "-q", "main"], cwd=path, check=True, env=GIT_ENV)


def count_git_log(path: Path, *switches: str) -> int:
    out = subprocess.run(["git", "log", "--format=C %H", *switches], cwd=path, check=True,
                         env=GIT_ENV, capture_output=True).stdout
    return out.count(b"\nC ") + out.startswith(b"C ")


def run_scan(path: Path, limit: int):
    """The native call; its reply is counted after the clock stops (git's output is
    not parsed either)."""
    import kestrune_core_py

    reply = kestrune_core_py.scan_commits(json.dumps({"repo_path": str(path), "limit": limit}))
    return lambda: len(json.loads(reply)["commits"])


def timed(fn) -> tuple[float, int]:
    started = time.perf_counter()
    count = fn()
    seconds = time.perf_counter() - started
    return seconds, count() if callable(count) else count


def bench_scan(path: Path, commits: int, rounds: int) -> dict[str, float]:
    """Medians per peer. The native core keeps the reply of its last scan for the
    next identical request (the stages of one run ask the same), so every
    "scan_commits" round asks with another limit (both above the history's size:
    the same work) and walks the history; "scan_commits, next stage" repeats that
    request at once."""
    times: dict[str, list[float]] = {}
    for r in range(rounds):
        limit = commits + r % 2 + 1
        peers = {
            "git log --name-status -M": lambda: count_git_log(path, "--name-status", "-M"),
            "git log --name-only": lambda: count_git_log(path, "--name-only"),
            "scan_commits": lambda: run_scan(path, limit),
            "scan_commits, next stage": lambda: run_scan(path, limit),
        }
        for name, fn in peers.items():
            seconds, count = timed(fn)
            assert count == commits, (name, count)
            times.setdefault(name, []).append(seconds)
    return {name: statistics.median(t) for name, t in times.items()}


def bench_process(path: Path, commits: int, rounds: int) -> float:
    from fixtures_graphdb import HttpClient, start_graphdb

    from kestrune.config import settings

    server = start_graphdb()
    try:
        settings.arango_url = server.url
        settings.arango_user = "root"
        settings.arango_password = ""
        settings.embedding_provider = "local"
        from kestrune.git import commits as commits_module
        from kestrune.storage import arango

        results = []
        for r in range(rounds):
            settings.arango_db = f"bench_commits_{r}"
            admin = HttpClient(server.port)
            admin.request("POST", "/_api/database", {"name": settings.arango_db})
            admin.close()
            arango._arango_client = None
            processor = commits_module.CommitProcessor(path, "bench")
            started = time.perf_counter()
            stats = asyncio.run(processor.process_commits(limit=commits, summarize=False,
                                                          embed_commits=True, batch_size=500))
            results.append(time.perf_counter() - started)
            assert stats["commits_processed"] == commits and stats["errors"] == 0, stats
            assert stats["commits_embedded"] == commits, stats
        return statistics.median(results)
    finally:
        server.stop()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--commits", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--process-rounds", type=int, default=3,
                        help="whole commit runs (0 skips them; each takes a while)")
    args = parser.parse_args()

    import logging

    logging.basicConfig(level=logging.WARNING)
    with tempfile.TemporaryDirectory(prefix="bench-commits-") as tmp:
        path = Path(tmp) / "repo"
        started = time.perf_counter()
        generate_repository(path, args.commits)
        merges = count_git_log(path, "--merges")
        print(f"repository: {args.commits} commits ({merges} merges), "
              f"generated in {time.perf_counter() - started:.1f} s")
        medians = bench_scan(path, args.commits, args.rounds)
        rate = {name: args.commits / s for name, s in medians.items()}
        for name, seconds in medians.items():
            print(f"{name:28s} {seconds:8.3f} s  {rate[name]:10.0f} commits/s")
        peer = medians["git log --name-status -M"]
        only = medians["git log --name-only"]
        print(f"scan_commits time / git log --name-status -M: {medians['scan_commits'] / peer:.2f}")
        print(f"scan_commits time / git log --name-only:      {medians['scan_commits'] / only:.2f}"
              "  (target <= 1.0)")
        stages = (medians["scan_commits"] + 2 * medians["scan_commits, next stage"]) / 3
        print(f"per-stage scan of a three-stage run / git log --name-only: {stages / only:.2f}")
        if args.process_rounds > 0:
            seconds = bench_process(path, args.commits, args.process_rounds)
            print(f"{'process_commits (ingest+embed)':28s} {seconds:8.3f} s  "
                  f"{args.commits / seconds:10.0f} commits/s")
            print(f"process_commits time / git log --name-status -M: {seconds / peer:.1f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
