"""A whole commit run: stage order, merged statistics and cursors, the log form of
statistics, repository naming and the batch-size rule."""

from __future__ import annotations

import asyncio
import logging
import os

import pytest

from kestrune.git import commits as commits_module

RUN_KEYS = [
    "commits_processed", "commits_embedded", "commits_summarized", "errors",
    "latest_commit_sha", "latest_embedded_commit_sha", "latest_summarized_commit_sha",
]


def run(coro):
    return asyncio.run(coro)


def test_full_run_stores_embeds_and_summarizes_every_commit(processor, history, graph, log_lines):
    _, c, order = history
    stats = run(processor.process_commits(limit=100, embed_commits=True, batch_size=4))
    assert list(stats) == RUN_KEYS
    assert stats == {
        "commits_processed": 7, "commits_embedded": 7, "commits_summarized": 7, "errors": 0,
        "latest_commit_sha": c["nomail"], "latest_embedded_commit_sha": c["nomail"],
        "latest_summarized_commit_sha": c["nomail"],
    }
    stored = graph.get_commit(c["rename"], repo="hist")
    assert stored["summary"] == "Move b into lib (1 file changed, 0 insertions(+), 0 deletions(-))"
    assert len(stored["embedding"]) == 384
    lines = log_lines()
    assert lines[0] == f"Processing commits for {processor._repo_path}"
    assert lines[-1] == f"Commit processing complete: {stats}"
    stages = [line.split(":")[0] for line in lines if "complete" in line]
    assert stages == ["Commit ingestion complete", "Commit embedding complete",
                      "Commit summarization complete", "Commit processing complete"]


@pytest.mark.parametrize("summarize, embed", [(False, False), (True, False), (False, True)])
def test_stages_run_only_when_asked(processor, history, native, summarize, embed):
    _, c, _ = history
    stats = run(processor.process_commits(limit=100, summarize=summarize, embed_commits=embed))
    scans = [name for name, _, _ in native.calls if name == "scan_commits"]
    assert len(scans) == 1 + summarize + embed  # each stage loads the history itself
    assert stats["commits_processed"] == 7
    assert stats["commits_summarized"] == (7 if summarize else 0)
    assert stats["latest_summarized_commit_sha"] == (c["nomail"] if summarize else None)
    assert stats["latest_embedded_commit_sha"] == (c["nomail"] if embed else None)
    assert stats["commits_embedded"] == (7 if embed else 0)


def test_embedded_count_includes_vectors_of_earlier_runs(processor, history):
    _, c, _ = history
    first = run(processor.process_commits(limit=3, summarize=False, embed_commits=True))
    assert first["commits_embedded"] == 3
    second = run(processor.process_commits(limit=5, summarize=False, embed_commits=True))
    assert second["commits_embedded"] == 5


def test_a_second_run_keeps_the_vector_of_message_and_summary(processor, history, graph):
    """Summarizing skips a commit that has a summary, so re-ingestion must not drop it from the vector."""
    _, c, order = history
    run(processor.process_commits(limit=100, embed_commits=True))
    first = {k: graph.get_commit(c[k], repo="hist")["embedding"] for k in order}
    run(processor.process_commits(limit=100, embed_commits=True))
    second = {k: graph.get_commit(c[k], repo="hist")["embedding"] for k in order}
    assert second == pytest.approx(first)
    stored = graph.get_commit(c["rename"], repo="hist")
    expected = run(processor._embed_commit_text(stored["message"], stored["summary"]))
    assert second["rename"] == pytest.approx(expected)


def test_empty_window_gives_zero_counts_and_null_cursors(processor, history, native, graph):
    _, c, _ = history
    stats = run(processor.process_commits(since_sha=c["nomail"], embed_commits=True))
    assert stats == dict.fromkeys(RUN_KEYS[:4], 0) | dict.fromkeys(RUN_KEYS[4:], None)


def test_run_shas_are_stripped_and_counted_once(processor, graph):
    for sha, vector in [("a", [0.1]), ("b", [0.2]), ("c", None), ("d", [0.3])]:
        graph.upsert_commit({"commit_sha": sha, "repo": "hist", "embedding": vector})

    class Stages(type(processor)):
        async def ingest_commits(self, **kw):
            return {"commits_ingested": 2, "commits_embedded": 1, "errors": 1,
                    "latest_commit_sha": "b", "commit_shas": [" b ", "a", " "]}

        async def embed_missing_commits(self, **kw):
            return {"commit_shas": ("x",)}  # not a list: adds nothing; missing counts are 0

        async def summarize_commits(self, **kw):
            return {"commits_summarized": 1, "errors": 2, "commit_shas": ["a\n", "c"]}

    stats = run(Stages(processor._repo_path, "hist").process_commits(embed_commits=True))
    # a, b and c are the run's commits; a and b hold vectors, d is not in the run.
    assert stats == {"commits_processed": 2, "commits_embedded": 2, "commits_summarized": 1,
                     "errors": 3, "latest_commit_sha": "b", "latest_embedded_commit_sha": None,
                     "latest_summarized_commit_sha": None}


def test_a_stage_error_ends_the_run_without_statistics(processor, native, monkeypatch, log_lines):
    import kestrune.featuregate as featuregate

    monkeypatch.setattr(featuregate, "_cached_capabilities", set())
    with pytest.raises(RuntimeError, match="commit_history"):
        run(processor.process_commits())
    assert not any("complete" in line for line in log_lines())


@pytest.mark.parametrize("batch_size", [0, -1, -10])
@pytest.mark.parametrize("stage", ["process_commits", "ingest_commits", "embed_missing_commits",
                                   "summarize_commits"])
def test_batch_size_below_one_fails_before_loading(processor, native, stage, batch_size):
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        run(getattr(processor, stage)(batch_size=batch_size))
    assert native.calls == []


@pytest.mark.parametrize(
    "stats, expected",
    [
        ({"a": 1, "commit_shas": [], "b": None}, {"a": 1, "b": None, "commit_shas_count": 0}),
        ({"commit_shas": ["x", "y"], "errors": 0}, {"errors": 0, "commit_shas_count": 2}),
        ({"a": 1}, {"a": 1}),
        ({"commit_shas": ("x",)}, {"commit_shas": ("x",)}),
        ({"commit_shas": None}, {"commit_shas": None}),
    ],
)
def test_compact_stats(stats, expected):
    before = {k: (list(v) if isinstance(v, list) else v) for k, v in stats.items()}
    compact = commits_module._compact_commit_stats(stats)
    assert compact == expected and list(compact) == list(expected)
    assert compact is not stats and stats == before


def test_repository_name_comes_from_the_resolved_path(history, graph, tmp_path, monkeypatch):
    from kestrune.git.commits import CommitProcessor

    repo, _, _ = history
    assert CommitProcessor(repo.path)._repo_name == "history"
    assert CommitProcessor(str(repo.path) + os.sep)._repo_name == "history"
    assert CommitProcessor(repo.path, "")._repo_name == "history"
    assert CommitProcessor(repo.path, "named")._repo_name == "named"
    monkeypatch.chdir(repo.path)
    dot = CommitProcessor(".")
    assert (str(dot._repo_path), dot._repo_name) == (".", "history")
    link = tmp_path / "checkout"
    link.symlink_to(repo.path)
    linked = CommitProcessor(link)
    assert (linked._repo_path, linked._repo_name) == (link, "history")
    with pytest.raises(ValueError, match="repo_name"):
        CommitProcessor("/")


def test_process_repository_commits_names_the_repository_after_its_path(history, graph):
    repo, c, _ = history
    stats = run(commits_module.process_repository_commits(repo.path, limit=2, summarize=False))
    assert stats["commits_processed"] == 2 and stats["latest_commit_sha"] == c["nomail"]
    assert graph.get_commit(c["nomail"], repo="history")["repo"] == "history"


def test_construction_errors_propagate(history, graph, monkeypatch):
    from kestrune.git.commits import CommitProcessor

    def broken():
        raise RuntimeError("no summarizer")

    monkeypatch.setattr(commits_module, "get_llm_service", broken)
    with pytest.raises(RuntimeError, match="no summarizer"):
        CommitProcessor(history[0].path)


def test_run_is_a_real_coroutine_that_can_be_cancelled(processor):
    async def main():
        task = asyncio.ensure_future(processor.process_commits(embed_commits=True))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    coro = processor.ingest_commits()
    assert asyncio.iscoroutine(coro)
    coro.close()
    run(main())


def test_logs_use_the_module_logger(processor, caplog):
    caplog.set_level(logging.INFO)
    run(processor.ingest_commits(limit=1))
    assert {r.name for r in caplog.records if "Ingest" in r.getMessage()} == {"kestrune.git.commits"}
