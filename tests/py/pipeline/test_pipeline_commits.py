"""IndexingPipeline._process_commits and _invalidate_cache: the watcher's post-batch steps."""

from __future__ import annotations

import os
import subprocess

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, index, index_env, repo_dir, write  # noqa: F401  (fixtures)


def git(root, *args: str) -> None:
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@t"}
    subprocess.run(["git", *args], cwd=root, env=env, check=True, stdout=subprocess.DEVNULL)


def commit_processing_available() -> bool:
    import kestrune.git.commits as commits

    return hasattr(commits, "CommitProcessor")


@pytest.mark.skipif(not commit_processing_available(), reason="commit processing is not built in")
async def test_new_commits_are_ingested_from_the_stored_cursor(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.arango import get_arango

    git(repo_dir, "init", "-q")
    for n in range(2):
        write(repo_dir, "app.py", f"def app():\n    return {n}\n")
        git(repo_dir, "add", "-A")
        git(repo_dir, "commit", "-q", "-m", f"change {n}")
    pipeline = IndexingPipeline(REPO)
    stats = await pipeline._process_commits(repo_dir)
    assert stats["commits_processed"] == 2
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=repo_dir, capture_output=True, text=True).stdout.strip()
    assert get_arango().get_repo_config(REPO)["last_commit_sha"] == head

    write(repo_dir, "app.py", "def app():\n    return 9\n")
    git(repo_dir, "commit", "-q", "-am", "change 2")
    again = await pipeline._process_commits(repo_dir)
    assert again["commits_processed"] == 1
    assert index.count("commits", repo=REPO) == 3


async def test_commit_processing_is_off_when_ingestion_is(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(REPO)
    pipeline._ingest_commits = False
    assert await pipeline._process_commits(repo_dir) is None
    assert index.count("commits") == 0


async def test_invalidate_cache_drops_every_result_that_may_hold_the_repository(index_env):
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import get_redis

    redis = await get_redis()
    dropped = [{"repo": REPO}, {}, {"language": "python"}, {"language": "go", "repo": REPO}]
    kept = [{"repo": "other"}, {"repo": REPO + "2"}, {"language": "python", "repo": "other"}]
    for i, params in enumerate(dropped + kept):
        await redis.cache_search_results("q", "hybrid", [{"id": str(i)}], top_k=5, **params)
    assert await IndexingPipeline(REPO)._invalidate_cache() == len(dropped)
    for params in dropped:
        assert await redis.get_search_results("q", "hybrid", top_k=5, **params) is None
    for params in kept:
        assert await redis.get_search_results("q", "hybrid", top_k=5, **params) is not None


def modified_in(index) -> set[tuple]:
    """(file, name, start, end, commit sha) of every modified_in edge of the repository."""
    return {tuple(row) for row in index.graphdb.query(
        "FOR m IN modified_in FILTER m.repo == @repo LET e = DOCUMENT(m._from) LET c = DOCUMENT(m._to) "
        "RETURN [e.file, e.name, e.start_line, e.end_line, c.commit_sha]", {"repo": REPO})}


def fresh_modified_in(index) -> set[tuple]:
    """The edges a fresh index gives: each stored commit to the entities of each file it changed."""
    touched = index.graphdb.query("FOR c IN commits FILTER c.repo == @repo RETURN [c.commit_sha, c.changed_files]",
                                  {"repo": REPO})
    return {(e["file"], e["name"], e["start_line"], e["end_line"], sha)
            for sha, files in touched for e in index.entities() if e["file"] in files}


@pytest.mark.skipif(not commit_processing_available(), reason="commit processing is not built in")
async def test_rewritten_files_keep_the_modified_in_edges_of_a_fresh_index(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    git(repo_dir, "init", "-q")
    write(repo_dir, "app.py", "def keep():\n    return 1\n\n\ndef gone():\n    return 2\n")
    write(repo_dir, "lib/app.py", "def other():\n    return 3\n")
    git(repo_dir, "add", "-A")
    git(repo_dir, "commit", "-q", "-m", "first")
    write(repo_dir, "app.py", "def keep():\n    return 1\n\n\ndef gone():\n    return 22\n")
    git(repo_dir, "commit", "-q", "-am", "second")
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    await pipeline._process_commits(repo_dir)
    assert modified_in(index) == fresh_modified_in(index) != set()

    # Rewritten, not committed: one entity stays, one goes, two are new.
    write(repo_dir, "app.py", "def keep():\n    return 1\n\n\ndef fresh():\n    return 4\n\n\n"
                              "def another():\n    return 5\n")
    await pipeline.index_repository(repo_dir)
    await pipeline._process_commits(repo_dir)
    expected = fresh_modified_in(index)
    assert {name for _, name, *_ in expected} == {"keep", "fresh", "another", "other"}
    assert modified_in(index) == expected
