"""The watcher under a burst of writes, and whole-tree indexing speed.

    .venv/bin/python bench/bench_watch.py [--burst 200] [--tree 50] [--runs 3]

The defaults finish in about four minutes on a busy machine, most of it the
whole-tree part (every file is embedded by the local model). Targets: the
watcher has every file of the burst indexed, once each, with a watched index
equal to a full index, at most WATCHER_TARGET times as late as a full index of
the final tree takes; `index_repository` at least TREE_TARGET times the files
per second of one `index_file` call per file.

Burst, per round: new files land in a watched tree (each written outside and
renamed in, so that it appears once). Measured: the time from the last write
until every file has been handed over and indexed; checked: each file was
indexed exactly once, and the watched index equals an `index_repository` of
the same tree into a second repository. Peer: that `index_repository` from
scratch, of a twin of the final tree written beforehand, so that either side
can go first; the order alternates between rounds. Ratio: median over the
rounds of watcher / full index.

Whole tree: files per second of `index_repository` on a real checkout (this
interpreter's standard library, first N files by path) with the local
embedding provider, against indexing the same files one `index_file` call at a
time, interleaved rounds (which goes first alternates), medians.

Both parts use the same embedding provider (the local model), loaded before
any timing.

Local servers (graph, vector, Redis) are started here on 127.0.0.1.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import statistics
import sys
import sysconfig
import tempfile
import time
import urllib.request
from pathlib import Path
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_graphdb import graphdb_executable  # noqa: E402
from fixtures_vectordb import vectordb_command  # noqa: E402
from servers import start_local_server, start_redis  # noqa: E402


def configure(graph, vector, redis) -> None:
    from kestrune.config import settings

    settings.arango_url = graph.url
    settings.arango_db = "bench_watch"
    settings.arango_password = ""
    settings.qdrant_url = vector.url
    settings.qdrant_collection = "bench_watch"
    settings.redis_url = f"redis://127.0.0.1:{redis.port}/0"
    settings.embedding_provider = "local"


def entity_snapshot(repo: str) -> dict:
    from kestrune.storage.arango import get_arango

    rows = get_arango()._aql_list(
        "FOR e IN code_entities FILTER e.repo == @repo RETURN [e.file, e.name, e.type, e.start_line, e.end_line, e.text]",
        bind_vars={"repo": repo})
    out: dict[str, list] = {}
    for f, *rest in rows:
        out.setdefault(f, []).append(tuple(rest))
    return {f: sorted(v) for f, v in out.items()}


def point_count(vector, repo: str) -> int:
    import json

    body = json.dumps({"filter": {"must": [{"key": "repo", "match": {"value": repo}}]}, "exact": True}).encode()
    req = urllib.request.Request(f"{vector.url}/collections/bench_watch/points/count", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as resp:
        return json.loads(resp.read())["result"]["count"]


def source(i: int) -> str:
    return (f"import os\n\n\nclass Widget{i}:\n    def size(self):\n        return helper{i % 97}(self)\n\n\n"
            f"def helper{i}(w):\n    return len(os.sep) + {i}\n")


async def locked_index(pipeline, root: Path) -> dict:
    """A whole-tree run as the command line makes it: under the repository lock."""
    from kestrune.storage.redis import IndexLock, get_redis

    async with IndexLock(await get_redis(), pipeline.repo_name) as lock:
        return await pipeline.index_repository(root, lock=lock)


def write_burst(n: int, root: Path, staging: Path) -> set[str]:
    """The burst's files, each written outside and renamed in, so that it appears once."""
    staging.mkdir(exist_ok=True)
    names = set()
    for i in range(n):
        rel = f"pkg{i // 250:02d}/mod{i:05d}.py"
        temp = staging / f"{i}.py"
        temp.write_text(source(i))
        (root / rel).parent.mkdir(exist_ok=True)
        os.rename(temp, root / rel)
        names.add(rel)
    return names


async def burst(n: int, run: int, vector, workdir: Path) -> dict:
    """One round: the watcher's burst and the full index of the same tree
    (written beforehand into a twin folder), in the round's order."""
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.watcher import FileWatcher

    watched_repo, full_repo = f"burst-{run}", f"full-{run}"
    root = workdir / watched_repo
    twin = workdir / full_repo
    root.mkdir()
    twin.mkdir()
    write_burst(n, twin, workdir / "staging")
    results: list[dict] = []
    watcher = FileWatcher(root, watched_repo, 500, ingest_commits=False)
    task = asyncio.create_task(watcher.watch(results.append))
    # Wait until the directory watch reports changes.
    for k in range(1000):
        (root / "probe.py").write_text(f"def probe():\n    return {k}\n")
        await asyncio.sleep(0.5)
        if any(r.get("file") == "probe.py" for r in results):
            break
    times: dict[str, Any] = {}

    async def watched() -> None:
        expected = write_burst(n, root, workdir / "staging")
        last_write = time.perf_counter()
        give_up = last_write + max(600.0, n * 0.5)  # a watcher that lost files ends the run, not hangs it
        while True:
            seen = {r["file"] for r in results if r.get("status") == "indexed"}
            if expected <= seen:
                break
            if time.perf_counter() > give_up:
                raise SystemExit(f"burst: {len(expected - seen)} of {n} files never indexed")
            await asyncio.sleep(0.01)
        times["watcher"] = time.perf_counter() - last_write
        indexed = [r["file"] for r in results if r.get("status") == "indexed" and r["file"] in expected]
        times["once"] = len(indexed) == len(set(indexed)) == n

    async def full() -> None:
        t0 = time.perf_counter()
        await locked_index(IndexingPipeline(full_repo), twin)
        times["full"] = time.perf_counter() - t0

    for side in (watched, full) if run % 2 == 0 else (full, watched):
        await side()
    task.cancel()
    await task
    (root / "probe.py").unlink()
    await IndexingPipeline(watched_repo).remove_file("probe.py")
    same = entity_snapshot(watched_repo) == entity_snapshot(full_repo)
    points_same = point_count(vector, watched_repo) == point_count(vector, full_repo)
    print(f"round {run + 1} ({'watcher' if run % 2 == 0 else 'full index'} first): every file indexed "
          f"{times['watcher']:.2f} s after the last write; full index {times['full']:.2f} s; "
          f"ratio {times['watcher'] / times['full']:.2f}; each file indexed once: {times['once']}; "
          f"index equal to the full index: {same and points_same}", flush=True)
    return {"ratio": times["watcher"] / times["full"], "indexed_once": times["once"],
            "index_equal": same and points_same}


def copy_tree(files: int, dest: Path) -> int:
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    picked = sorted(p for p in stdlib.rglob("*.py") if "site-packages" not in p.parts)[:files]
    for p in picked:
        target = dest / p.relative_to(stdlib)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(p, target)
    return len(picked)


async def whole_tree(files: int, runs: int, workdir: Path) -> dict:
    from kestrune.indexer.pipeline import IndexingPipeline

    tree = workdir / "checkout"
    tree.mkdir()
    count = copy_tree(files, tree)
    paths = sorted(p for p in tree.rglob("*.py"))
    repo_rates, single_rates = [], []
    from kestrune.storage.redis import IndexLock, get_redis

    async def whole(run: int) -> None:
        pipeline = IndexingPipeline(f"tree-{run}")
        t0 = time.perf_counter()
        await locked_index(pipeline, tree)
        repo_rates.append(count / (time.perf_counter() - t0))

    async def single(run: int) -> None:
        pipeline = IndexingPipeline(f"single-{run}")
        t0 = time.perf_counter()
        async with IndexLock(await get_redis(), pipeline.repo_name) as lock:
            for p in paths:
                await pipeline.index_file(p, repo_root=tree, lock=lock)
        single_rates.append(count / (time.perf_counter() - t0))

    for run in range(runs):
        for side in (whole, single) if run % 2 == 0 else (single, whole):
            await side(run)
        print(f"run {run + 1}: index_repository {repo_rates[-1]:.1f} files/s, "
              f"index_file {single_rates[-1]:.1f} files/s", flush=True)
    return {"files": count, "index_repository_fps": statistics.median(repo_rates),
            "index_file_fps": statistics.median(single_rates)}


WATCHER_TARGET = 2.0  # burst: last write until all indexed / full index of the final tree
TREE_TARGET = 1.0  # index_repository files/s / index_file files/s


async def main_async(args) -> bool:
    from kestrune.embeddings import get_embedding_service

    await get_embedding_service().encode_async(["def warm(): pass"])
    met = True
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        if args.burst:
            rounds = [await burst(args.burst, run, VECTOR, work) for run in range(args.runs)]
            ratio = statistics.median(r["ratio"] for r in rounds)
            sound = all(r["index_equal"] and r["indexed_once"] for r in rounds)
            print(f"index equal to a full index, each file indexed once, rounds {len(rounds)}: "
                  f"{'met' if sound else 'NOT met'} (target: met)")
            print(f"burst of {args.burst}, median of {len(rounds)} rounds: watcher / full index {ratio:.2f} "
                  f"(target <= {WATCHER_TARGET})", flush=True)
            met = met and sound and ratio <= WATCHER_TARGET
        if args.tree:
            t = await whole_tree(args.tree, args.runs, work)
            ratio = t["index_repository_fps"] / t["index_file_fps"]
            print(f"index_repository on {t['files']} files of a real checkout: {t['index_repository_fps']:.0f} files/s; "
                  f"one index_file per file: {t['index_file_fps']:.0f} files/s; "
                  f"index_repository / index_file {ratio:.2f} (target >= {TREE_TARGET})")
            met = met and ratio >= TREE_TARGET
    return met


VECTOR = None


def main() -> int:
    global VECTOR
    ap = argparse.ArgumentParser()
    ap.add_argument("--burst", type=int, default=200)
    ap.add_argument("--tree", type=int, default=50)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    graph = start_local_server([graphdb_executable()])
    vector = start_local_server(vectordb_command())
    redis = start_redis()
    VECTOR = vector
    try:
        configure(graph, vector, redis)
        met = asyncio.run(main_async(args))
    finally:
        for server in (redis, vector, graph):
            server.stop()
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
