"""What comparing the stores costs a catch-up index of an unchanged tree.

    .venv/bin/python bench/bench_store_check.py [--sdist flask==3.0.3 | --tree PATH] [--rounds 9]

The repository is a folder given with --tree, or a package's source
distribution fetched with `pip download` and made into a git repository. It
is indexed once (local embedding model, under the repository lock, as the
command line runs it). Then, in rounds whose order alternates:

  with     `index_repository` of the unchanged tree, as a catch-up runs it
  without  the same run with the store comparison (counts, baseline gaps) and
           the removal of orphan symbol vertices replaced by no-ops

and, for information, the comparison's own steps timed alone: the counts
(entities and file-contains edges, points in one request),
the baseline gap check and the symbol cleanup statement. Also per round: a
no-change `kestrune index` of the tree, end to end (a process of its own on
the same servers, commit history included), what a user waits for. Figures
are wall times, medians of the rounds.

Target: the comparison adds at most TARGET of a no-change `kestrune index`.

Local servers (graph, vector, Redis) are started here on 127.0.0.1.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

from fixtures_graphdb import graphdb_executable  # noqa: E402
from fixtures_vectordb import vectordb_command  # noqa: E402
from servers import start_local_server, start_redis  # noqa: E402

TARGET = 0.10
REPO = "bench_store_check"


def cli_env(graph, vector, redis) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    return dict(env, KESTRUNE_ARANGO_URL=graph.url, KESTRUNE_ARANGO_DB=REPO, KESTRUNE_ARANGO_PASSWORD="",
                KESTRUNE_QDRANT_URL=vector.url, KESTRUNE_QDRANT_COLLECTION=REPO,
                KESTRUNE_REDIS_URL=f"redis://127.0.0.1:{redis.port}/0", KESTRUNE_EMBEDDING_PROVIDER="local")


def cli_index(env: dict, root: Path) -> float:
    kestrune = os.path.join(os.path.dirname(sys.executable), "kestrune")
    started = time.perf_counter()
    done = subprocess.run([kestrune, "index", str(root), "--repo", REPO], env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - started
    assert done.returncode == 0 and "repaired" not in done.stderr, done.stderr
    return seconds


def configure(graph, vector, redis) -> None:
    from kestrune.config import settings

    settings.arango_url = graph.url
    settings.arango_db = REPO
    settings.arango_password = ""
    settings.qdrant_url = vector.url
    settings.qdrant_collection = REPO
    settings.redis_url = f"redis://127.0.0.1:{redis.port}/0"
    settings.embedding_provider = "local"


def git_tree(sdist: str, workdir: Path) -> Path:
    """The source distribution `sdist` (pip's requirement text) unpacked into a new git repository."""
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
                    "-d", str(workdir / "sdist"), sdist], check=True)
    [archive] = (workdir / "sdist").glob("*.tar.gz")
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
        for member in members:  # ours, not the packager's (git refuses a tree of another owner)
            member.uid, member.gid, member.uname, member.gname = os.getuid(), os.getgid(), "", ""
        tar.extractall(workdir / "src", members=members)  # noqa: S202 (an archive from the package index)
    [root] = (workdir / "src").iterdir()
    for argv in (["init", "-q"], ["add", "-A"],
                 ["-c", "user.name=b", "-c", "user.email=b@example.org", "commit", "-qm", "sdist"]):
        subprocess.run(["git", "-C", str(root), *argv], check=True, capture_output=True)
    return root


async def locked_index(pipeline, root: Path) -> dict:
    from kestrune.storage.redis import IndexLock, get_redis

    async with IndexLock(await get_redis(), pipeline.repo_name) as lock:
        return await pipeline.index_repository(root, lock=lock)


class Without:
    """The comparison's steps as no-ops, for the duration of a `with` block."""

    def __enter__(self):
        from kestrune.indexer import pipeline, store_check

        async def no_count(store, repo):
            return 0

        async def no_damage(*args, **kwargs):
            return store_check.Damage()

        async def no_symbols(self, lock):
            return 0

        self.saved = [(store_check, "point_count", store_check.point_count),
                      (store_check, "find_damage", store_check.find_damage),
                      (store_check, "baseline_gaps", store_check.baseline_gaps),
                      (pipeline.IndexingPipeline, "_remove_orphan_symbols",
                       pipeline.IndexingPipeline._remove_orphan_symbols)]
        store_check.point_count = no_count
        store_check.find_damage = no_damage
        store_check.baseline_gaps = lambda *args: set()
        pipeline.IndexingPipeline._remove_orphan_symbols = no_symbols
        return self

    def __exit__(self, *exc):
        for owner, name, value in self.saved:
            setattr(owner, name, value)


async def steps(pipeline, root: Path) -> dict[str, float]:
    """The comparison's steps alone, each timed."""
    from kestrune.indexer import store_check

    arango, store = pipeline._arango(), await pipeline._qdrant()
    out = {}
    known, entities = pipeline._known_files_by_kind()  # read by every run
    started = time.perf_counter()
    points = await store_check.point_count(store, REPO)
    damage = await store_check.find_damage(arango, store, REPO, points, set(), entities=entities)
    out["counts"] = time.perf_counter() - started
    assert not damage, damage.notes()
    started = time.perf_counter()
    gaps = store_check.baseline_gaps(root, known["code_entities"], known["file_baselines"],
                                     known["skipped_files"], set().union(*known.values()),
                                     pipeline._snapvault()._max_file_bytes())
    out["baseline gaps"] = time.perf_counter() - started
    assert not gaps, gaps
    started = time.perf_counter()
    assert await pipeline._remove_orphan_symbols(None) == 0
    out["symbol cleanup"] = time.perf_counter() - started
    return out


async def run(root: Path, rounds: int, env: dict) -> bool:
    from kestrune.embeddings import get_embedding_service
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.arango import get_arango

    await get_embedding_service().encode_async(["warm up"])
    pipeline = IndexingPipeline(REPO)
    pipeline._ingest_commits = False
    started = time.perf_counter()
    first = await locked_index(pipeline, root)
    print(f"{root.name}: first index {time.perf_counter() - started:.1f} s, {first['indexed']} files, "
          f"{first['chunks']} entities, {get_arango().count_entities(REPO)} stored")
    cli_index(env, root)  # ingests the history once
    times: dict[str, list[float]] = {"with": [], "without": [], "cli": []}
    parts: dict[str, list[float]] = {}
    for i in range(rounds):
        for side in (("with", "without") if i % 2 == 0 else ("without", "with")):
            started = time.perf_counter()
            if side == "with":
                stats = await locked_index(pipeline, root)
            else:
                with Without():
                    stats = await locked_index(pipeline, root)
            times[side].append(time.perf_counter() - started)
            assert stats["indexed"] == 0 and "repairs" not in stats, stats
        times["cli"].append(await asyncio.to_thread(cli_index, env, root))
        for name, seconds in (await steps(pipeline, root)).items():
            parts.setdefault(name, []).append(seconds)
    with_, without = statistics.median(times["with"]), statistics.median(times["without"])
    cli = statistics.median(times["cli"])
    added = with_ - without
    share = added / cli
    print(f"no-change index_repository: with the comparison {with_ * 1000:.1f} ms, "
          f"without {without * 1000:.1f} ms ({added / with_:.1%} of it)")
    print(f"no-change `kestrune index`: {cli * 1000:.0f} ms; the comparison adds {added * 1000:.1f} ms: "
          f"{share:.1%} (target at most {TARGET:.0%})")
    for name, seconds in parts.items():
        print(f"  {name:15} {statistics.median(seconds) * 1000:7.2f} ms alone")
    return share <= TARGET


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sdist", default="flask==3.0.3")
    parser.add_argument("--tree", type=Path)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    graph = start_local_server([graphdb_executable()])
    vector = start_local_server(vectordb_command())
    redis = start_redis()
    try:
        configure(graph, vector, redis)
        with tempfile.TemporaryDirectory() as workdir:
            root = args.tree or git_tree(args.sdist, Path(workdir))
            return 0 if asyncio.run(run(root, args.rounds, cli_env(graph, vector, redis))) else 1
    finally:
        for server in (graph, vector, redis):
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
