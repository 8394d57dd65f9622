"""Commit history against git on real and generated histories: walks with a
limit, whole histories, and the commit stage of `kestrune index`.

Repositories:
- "project": a clone of this project's own repository (a real history; when
  it holds fewer commits than a limit, that limit reads the whole history);
- "generated": --commits commits written through `git fast-import` (edits,
  additions, deletions, renames, side branches merged back).

For each repository and each limit (10, 500, the whole history) the native
``scan_commits`` (records and changed files, JSON reply) is timed against
``git log --name-only -n LIMIT`` run as a user runs it (a process), and with
``--diff-merges=first-parent`` (the same lists as the scan: git leaves a
merge's files out by default); which side goes first rotates from round to
round; medians. Targets: limit 10 at most 3x git, 500 and the whole history at
most 1.0x git (``--name-only``).

The commit stage: ``process_commits(limit=500)`` without summaries and
embeddings into a local kestrune-graphdb (a fresh database per round, entities
stored for the files of HEAD so that modified_in edges are written), with the
requests per commit read from the server's request counter; target <= 2 s.
The same run with per-commit writes (a processor whose edge writer is
replaced) is shown for reference.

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


def project_clone(dest: Path) -> Path:
    """A clone of the repository this file belongs to."""
    here = Path(__file__).resolve().parent
    top = subprocess.run(["git", "-C", str(here), "rev-parse", "--show-toplevel"], check=True,
                         capture_output=True, text=True, env=GIT_ENV).stdout.strip()
    subprocess.run(["git", "clone", "-q", "--no-local", top, str(dest)], check=True, env=GIT_ENV)
    return dest


def count_git_log(path: Path, *switches: str) -> int:
    out = subprocess.run(["git", "log", "--format=C %H", *switches], cwd=path, check=True,
                         env=GIT_ENV, capture_output=True).stdout
    return out.count(b"\nC ") + out.startswith(b"C ")


def run_scan(path: Path, limit: int | None):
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


LIMITS = [(10, 3.0), (500, 1.0), (None, 1.0)]  # (limit, target of scan / git)


def bench_scan(path: Path, rounds: int) -> dict:
    """Median seconds per (limit, side). The native core keeps the reply of its last
    scan for the next identical request; the limits take turns, so that every scan
    here walks."""
    times: dict = {}
    for r in range(rounds):
        for i, (limit, _) in enumerate(LIMITS):
            switches = ["--name-only"] + ([f"-n{limit}"] if limit else [])
            sides = [("git", lambda: count_git_log(path, *switches)),
                     ("git, merges too", lambda: count_git_log(path, "--diff-merges=first-parent", *switches)),
                     ("scan", lambda: run_scan(path, limit))]
            counts = {}
            turn = (r + i) % len(sides)
            for name, fn in sides[turn:] + sides[:turn]:
                seconds, counts[name] = timed(fn)
                times.setdefault((limit, name), []).append(seconds)
            assert counts["git"] == counts["scan"] == counts["git, merges too"], (limit, counts)
    return {key: statistics.median(t) for key, t in times.items()}


def seed_entities(path: Path) -> None:
    """Five code entities for each file of HEAD."""
    from kestrune.storage.arango import get_arango

    files = subprocess.run(["git", "ls-files"], cwd=path, check=True, capture_output=True, text=True,
                           env=GIT_ENV).stdout.split()
    docs = [{"_key": f"e{i}_{k}", "name": f"f{i}_{k}", "file": f, "repo": "bench", "start_line": k * 10}
            for i, f in enumerate(files) for k in range(5)]
    get_arango()._aql_list("FOR d IN @docs INSERT d INTO code_entities", bind_vars={"docs": docs})


def bench_process(path: Path, rounds: int, label: str) -> dict:
    """Median seconds and requests of the commit stage, batched and per commit."""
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

        class PerCommit(commits_module.CommitProcessor):
            def _create_commit_edges(self, arango_client, commit_data):
                return super()._create_commit_edges(arango_client, commit_data)

        admin = HttpClient(server.port)
        results: dict = {}
        for r in range(rounds):
            sides = [("batched", commits_module.CommitProcessor), ("per commit", PerCommit)]
            for name, cls in sides if r % 2 == 0 else sides[::-1]:
                settings.arango_db = f"bench_{label}_{r}_{name.replace(' ', '_')}"
                admin.request("POST", "/_api/database", {"name": settings.arango_db})
                arango._arango_client = None
                seed_entities(path)
                processor = cls(path, "bench")
                before = admin.stats()["total"]
                started = time.perf_counter()
                stats = asyncio.run(processor.process_commits(limit=500, summarize=False,
                                                              embed_commits=False))
                seconds = time.perf_counter() - started
                sent = admin.stats()["total"] - before
                assert stats["errors"] == 0, stats
                n = stats["commits_processed"]
                results.setdefault(name, []).append((seconds, sent / max(n, 1), n))
        admin.close()
        return {name: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v), v[0][2])
                for name, v in results.items()}
    finally:
        server.stop()


def report(label: str, path: Path, rounds: int, process_rounds: int) -> bool:
    total = count_git_log(path)
    merges = count_git_log(path, "--merges")
    print(f"{label}: {total} commits ({merges} merges)")
    medians = bench_scan(path, rounds)
    met = True
    for limit, target in LIMITS:
        git, scan = medians[(limit, "git")], medians[(limit, "scan")]
        same = medians[(limit, "git, merges too")]
        n = min(limit or total, total)
        ratio = scan / git
        met = met and ratio <= target
        print(f"  {label} limit {limit or 'none'} ({n} commits): scan_commits {scan * 1e3:.1f} ms "
              f"({n / scan:.0f} commits/s), git log --name-only {git * 1e3:.1f} ms, the same with merges' "
              f"files (--diff-merges=first-parent, what the scan lists) {same * 1e3:.1f} ms")
        print(f"  {label} limit {limit or 'none'}: scan / git log --name-only {ratio:.2f} (target <= {target})")
    if process_rounds > 0:
        git500 = medians[(500, "git")]
        for name, (seconds, per_commit, n) in bench_process(path, process_rounds, label).items():
            line = (f"  {label} commit stage, {name}, {n} commits: {per_commit:.1f} requests per commit, "
                    f"{n / seconds:.0f} commits/s, {seconds / git500:.0f}x git log -n 500; seconds")
            if name == "batched":
                met = met and seconds <= 2.0
                print(f"{line} {seconds:.2f} (target <= 2)")
            else:
                print(f"{line} {seconds:.2f} (reference)")
    return met


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--commits", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--process-rounds", type=int, default=3,
                        help="whole commit runs (0 skips them; each takes a while)")
    args = parser.parse_args()

    import logging

    logging.basicConfig(level=logging.WARNING)
    met = True
    with tempfile.TemporaryDirectory(prefix="bench-commits-") as tmp:
        met = report("project", project_clone(Path(tmp) / "project"), args.rounds, args.process_rounds) and met
        path = Path(tmp) / "generated"
        generate_repository(path, args.commits)
        met = report("generated", path, args.rounds, args.process_rounds) and met
    print("all targets met" if met else "a target was missed")
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
