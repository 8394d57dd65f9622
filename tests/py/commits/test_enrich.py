"""The summarize and embed stages over stored commits."""

from __future__ import annotations

import asyncio
import logging

import pytest

SUMMARY_KEYS = ["commits_summarized", "commits_embedded", "errors", "latest_summarized_commit_sha",
                "commit_shas"]
EMBED_KEYS = ["commits_embedded", "commits_skipped", "errors", "latest_embedded_commit_sha",
              "commit_shas"]


def run(coro):
    return asyncio.run(coro)


class Summarizer:
    """A host summarizer that answers from a table and records its calls."""

    def __init__(self, replies=None):
        self.replies = replies or {}
        self.calls = []

    async def summarize_commit(self, message, diff_summary):
        self.calls.append((message, diff_summary))
        reply = self.replies.get(message.strip(), f"about {message.strip()}")
        if isinstance(reply, Exception):
            raise reply
        return reply


@pytest.fixture
def ingested(processor, history):
    run(processor.ingest_commits(limit=100))
    return processor


def test_summaries_fill_only_missing_or_blank_ones(ingested, history, graph, log_lines):
    _, c, order = history
    graph.update_commit_summary(c["merge"], summary="already there", repo="hist")
    graph.update_commit_summary(c["feature"], summary="  \n ", repo="hist")
    graph.update_commit_summary(c["rename"], summary=["not", "text"], repo="hist")
    summarizer = Summarizer({"Modify a": "   ", "Add a and b\n\nThe first commit.": None})
    ingested._llm = summarizer
    stats = run(ingested.summarize_commits(limit=100, batch_size=10))
    assert list(stats) == SUMMARY_KEYS
    # merge kept; "Modify a" got a blank reply; root's reply is not text (a warning, no count).
    assert stats == {"commits_summarized": 4, "commits_embedded": 0, "errors": 0,
                     "latest_summarized_commit_sha": c["nomail"], "commit_shas": [c[k] for k in order]}
    assert graph.get_commit(c["merge"], repo="hist")["summary"] == "already there"
    assert graph.get_commit(c["feature"], repo="hist")["summary"] == "about Feature work"
    assert graph.get_commit(c["rename"], repo="hist")["summary"] == "about Move b into lib"
    assert graph.get_commit(c["modify"], repo="hist")["summary"] is None
    assert graph.get_commit(c["root"], repo="hist")["summary"] is None
    messages = [m for m, _ in summarizer.calls]
    assert "  Modify a\n" in messages  # the loaded message, not stripped
    diff = dict(summarizer.calls)["Move b into lib\n"]
    assert "b.py => lib/b.py" in diff
    assert log_lines(logging.WARNING) == [f"Could not summarize commit {c['root']}: "
                                          "'NoneType' object has no attribute 'strip'"]
    assert [line for line in log_lines() if "progress" in line] == ["Summary progress: 7/7 commits"]
    # A second pass finds nothing new to ask for except the two left without a summary.
    summarizer.calls.clear()
    run(ingested.summarize_commits(limit=100))
    assert sorted(m.strip() for m, _ in summarizer.calls) == ["Add a and b\n\nThe first commit.", "Modify a"]


def test_diff_summary_is_bounded_by_the_setting(ingested, history, settings):
    _, c, _ = history
    settings.commit_diff_max_chars = 12
    summarizer = Summarizer()
    ingested._llm = summarizer
    run(ingested.summarize_commits(limit=1))
    assert [(m.strip(), d) for m, d in summarizer.calls] == [
        ("Tweak b without an address", ingested._get_commit_diff({"sha": c["nomail"]}, 12))]
    assert len(summarizer.calls[0][1]) == 12


def test_summaries_with_embeddings(ingested, history, graph, local_embeddings):
    _, c, _ = history
    graph.update_commit_summary(c["nomail"], embedding=[1.0], repo="hist")
    ingested._llm = Summarizer()
    stats = run(ingested.summarize_commits(limit=2, embed_commits=True))
    assert (stats["commits_summarized"], stats["commits_embedded"]) == (2, 2)
    expected = local_embeddings.get_embedding_service().encode_single(
        "Tweak b without an address\nabout Tweak b without an address")
    assert graph.get_commit(c["nomail"], repo="hist")["embedding"] == pytest.approx(expected)


def test_failed_reembedding_keeps_the_summary_and_the_old_vector(ingested, history, graph):
    _, c, _ = history
    graph.update_commit_summary(c["nomail"], embedding=[1.0], repo="hist")

    class Broken:
        async def encode_single_async(self, text, task="retrieval.query"):
            raise RuntimeError("down")

    ingested._llm = Summarizer()
    ingested._embedder = Broken()
    stats = run(ingested.summarize_commits(limit=1, embed_commits=True))
    assert (stats["commits_summarized"], stats["commits_embedded"]) == (1, 0)
    stored = graph.get_commit(c["nomail"], repo="hist")
    assert (stored["summary"], stored["embedding"]) == ("about Tweak b without an address", [1.0])


def test_commits_not_stored_are_skipped_without_a_count(processor, history):
    processor._llm = Summarizer()
    stats = run(processor.summarize_commits(limit=3))
    assert (stats["commits_summarized"], stats["errors"]) == (0, 0)
    assert processor._llm.calls == []
    stats = run(processor.embed_missing_commits(limit=3))
    assert (stats["commits_embedded"], stats["commits_skipped"], stats["errors"]) == (0, 3, 0)


def test_embed_stage_skips_present_vectors_and_fills_missing_ones(ingested, history, graph,
                                                                  local_embeddings, log_lines):
    _, c, order = history
    graph.update_commit_summary(c["nomail"], embedding=[0.25], repo="hist")
    graph.update_commit_summary(c["merge"], summary=" merged it ", embedding=[], repo="hist")
    stats = run(ingested.embed_missing_commits(limit=100, batch_size=5))
    assert list(stats) == EMBED_KEYS
    assert stats == {"commits_embedded": 6, "commits_skipped": 1, "errors": 0,
                     "latest_embedded_commit_sha": c["nomail"], "commit_shas": [c[k] for k in order]}
    assert graph.get_commit(c["nomail"], repo="hist")["embedding"] == [0.25]
    service = local_embeddings.get_embedding_service()
    merge = graph.get_commit(c["merge"], repo="hist")
    assert merge["embedding"] == pytest.approx(service.encode_single("Merge feature\nmerged it"))
    assert merge["summary"] == " merged it "  # never changed by this stage
    assert graph.get_commit(c["feature"], repo="hist")["embedding"] == pytest.approx(
        service.encode_single("Feature work\n"))
    assert [line for line in log_lines() if "progress" in line] == [
        "Embedding progress: 5/7 commits", "Embedding progress: 7/7 commits"]
    assert log_lines()[-1] == ("Commit embedding complete: 6 newly embedded, 1 already embedded "
                               "(skipped), 0 errors")
    again = run(ingested.embed_missing_commits(limit=100))
    assert (again["commits_embedded"], again["commits_skipped"]) == (0, 7)


def test_embedding_failure_counts_nothing_and_is_retried_later(ingested, history, graph):
    _, c, _ = history

    class Broken:
        async def encode_single_async(self, text, task="retrieval.query"):
            raise TimeoutError("slow")

    real = ingested._embedder
    ingested._embedder = Broken()
    stats = run(ingested.embed_missing_commits(limit=2))
    assert (stats["commits_embedded"], stats["commits_skipped"], stats["errors"]) == (0, 0, 0)
    ingested._embedder = real
    stats = run(ingested.embed_missing_commits(limit=2))
    assert stats["commits_embedded"] == 2


@pytest.mark.parametrize("stage, warning", [("summarize_commits", "Error summarizing commit"),
                                            ("embed_missing_commits", "Error embedding commit")])
def test_per_commit_errors_are_counted_and_the_stage_goes_on(ingested, history, log_lines, stage, warning):
    _, c, _ = history

    class Failing(type(ingested)):
        async def _summarize_commit(self, commit):
            raise LookupError("summary step broke")

        async def _embed_commit_text(self, message, summary):
            raise LookupError("embedding step broke")

    failing = Failing(ingested._repo_path, "hist")
    stats = run(getattr(failing, stage)(limit=3))
    assert stats["errors"] == 3
    warnings = log_lines(logging.WARNING)
    assert len(warnings) == 3 and warnings[0].startswith(f"{warning} {c['nomail']}: ")
    assert warnings[0].endswith("step broke")


def test_empty_stages(processor, history, log_lines):
    _, c, _ = history
    processor._llm = Summarizer()
    summary = run(processor.summarize_commits(since_sha=c["nomail"]))
    embed = run(processor.embed_missing_commits(since_sha=c["nomail"]))
    assert summary == {"commits_summarized": 0, "commits_embedded": 0, "errors": 0,
                       "latest_summarized_commit_sha": None, "commit_shas": []}
    assert embed == {"commits_embedded": 0, "commits_skipped": 0, "errors": 0,
                     "latest_embedded_commit_sha": None, "commit_shas": []}
    assert not any("progress" in line for line in log_lines())
    assert "'commit_shas_count': 0}" in log_lines()[-3]
