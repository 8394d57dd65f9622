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
