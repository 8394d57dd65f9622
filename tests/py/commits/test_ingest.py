"""The ingest stage: commit documents, commit edges, progress lines, per-commit
errors, and stored summaries and vectors kept across re-ingestion."""

from __future__ import annotations

import asyncio
import logging

import pytest

INGEST_KEYS = ["commits_ingested", "commits_embedded", "errors", "latest_commit_sha", "commit_shas"]
PAYLOAD_KEYS = ["commit_sha", "repo", "message", "author", "author_email", "timestamp",
                "changed_files", "summary", "embedding"]


def run(coro):
    return asyncio.run(coro)


def edges(graphdb, collection: str) -> list[dict]:
    return graphdb.query(f"FOR e IN {collection} SORT e._key RETURN e")


def test_ingest_stores_every_commit_with_its_edges(processor, history, graph, graphdb, log_lines):
    _, c, order = history
    graph.upsert_entity({"id": "e1", "name": "b", "type": "function", "file": "lib/b.py",
                         "start_line": 1, "end_line": 2, "text": "def b()", "language": "python",
                         "repo": "hist"})
    stats = run(processor.ingest_commits(limit=100, batch_size=3))
    assert list(stats) == INGEST_KEYS
    assert stats == {"commits_ingested": 7, "commits_embedded": 0, "errors": 0,
                     "latest_commit_sha": c["nomail"], "commit_shas": [c[k] for k in order]}
    assert [line for line in log_lines() if "progress" in line] == [
        "Ingest progress: 3/7 commits", "Ingest progress: 6/7 commits", "Ingest progress: 7/7 commits"]
    assert log_lines()[-1] == (
        f"Commit ingestion complete: {{'commits_ingested': 7, 'commits_embedded': 0, 'errors': 0, "
        f"'latest_commit_sha': '{c['nomail']}', 'commit_shas_count': 7}}")

    root = graph.get_commit(c["root"], repo="hist")
    assert {k: root[k] for k in PAYLOAD_KEYS} == {
        "commit_sha": c["root"], "repo": "hist", "message": "Add a and b\n\nThe first commit.",
        "author": "Ada Tester", "author_email": "ada@example.org",
        "timestamp": "2023-11-14T23:13:20+00:00", "changed_files": ["a.py", "b.py"],
        "summary": None, "embedding": None}
    assert graph.get_commit(c["modify"], repo="hist")["message"] == "Modify a"
    assert graph.get_commit(c["nomail"], repo="hist")["author_email"] == ""
    assert graph.get_commit(c["merge"], repo="hist")["changed_files"] == ["feature.py"]
    assert "\ufffd" in graph.get_commit(c["latin1"], repo="hist")["message"]

    touches = {(e["file_path"], e["_from"].split("/")[1]) for e in edges(graphdb, "commit_touches")}
    assert ("lib/b.py", graph._commit_key(c["rename"], "hist")) in touches
    assert ("b.py", graph._commit_key(c["rename"], "hist")) in touches
    assert len(touches) == sum(len(graph.get_commit(c[k], repo="hist")["changed_files"]) for k in order)
    modified = edges(graphdb, "modified_in")
    assert sorted(e["_to"].split("/")[1] for e in modified) == sorted(
        graph._commit_key(c[k], "hist") for k in ("nomail", "rename"))


def test_reingest_keeps_stored_summary_and_embedding(processor, history, graph):
    _, c, _ = history
    run(processor.ingest_commits(limit=2))
    graph.update_commit_summary(c["nomail"], summary="kept", embedding=[0.5, 0.5], repo="hist")
    graph.update_commit_summary(c["merge"], summary="kept too", repo="hist")
    stats = run(processor.ingest_commits(limit=2))
    assert stats["commits_ingested"] == 2
    nomail = graph.get_commit(c["nomail"], repo="hist")
    assert (nomail["summary"], nomail["embedding"]) == ("kept", [0.5, 0.5])
    merge = graph.get_commit(c["merge"], repo="hist")
    assert (merge["summary"], merge["embedding"]) == ("kept too", None)



def test_reingest_with_embeddings_keeps_a_stored_vector(processor, history, graph, local_embeddings):
    # A stored vector (made with the summary by an enriching run) stays; a
    # commit without one gets a vector of its message alone.
    _, c, _ = history
    run(processor.ingest_commits(limit=2))
    graph.update_commit_summary(c["nomail"], summary="kept", embedding=[0.5, 0.5], repo="hist")
    graph.update_commit_summary(c["merge"], summary="kept too", repo="hist")
    stats = run(processor.ingest_commits(limit=2, embed_commits=True))
    assert (stats["commits_ingested"], stats["commits_embedded"]) == (2, 2)
    nomail = graph.get_commit(c["nomail"], repo="hist")
    assert (nomail["summary"], nomail["embedding"]) == ("kept", [0.5, 0.5])
    merge = graph.get_commit(c["merge"], repo="hist")
    expected = local_embeddings.get_embedding_service().encode_single("Merge feature\n")
    assert merge["summary"] == "kept too" and merge["embedding"] == pytest.approx(expected)


def test_ingest_with_embeddings_embeds_the_stripped_message(processor, history, graph, local_embeddings):
    _, c, _ = history
    stats = run(processor.ingest_commits(limit=3, embed_commits=True))
    assert (stats["commits_ingested"], stats["commits_embedded"]) == (3, 3)
    expected = local_embeddings.get_embedding_service().encode_single("Merge feature\n")
    assert graph.get_commit(c["merge"], repo="hist")["embedding"] == pytest.approx(expected)


def test_failing_embeddings_still_store_commits(processor, history, graph, monkeypatch, log_lines):
    _, c, _ = history

    class Broken:
        async def encode_single_async(self, text, task="retrieval.query"):
            raise ConnectionError("embedding service down")

    processor._embedder = Broken()
    stats = run(processor.ingest_commits(limit=2, embed_commits=True))
    assert (stats["commits_ingested"], stats["commits_embedded"], stats["errors"]) == (2, 0, 0)
    assert graph.get_commit(c["nomail"], repo="hist")["embedding"] is None
    assert log_lines(logging.DEBUG).count(
        "Could not embed summarized commit text: embedding service down") == 2


def commit_info(sha: str, **fields) -> dict:
    info = {"sha": sha, "message": f"  message {sha[:4]}\n", "author_name": "A",
            "author_email": "a@example.org", "committed_date": 1_700_000_000,
            "parent_shas": [], "changed_files": ["x.py"]}
    info.update(fields)
    return {k: v for k, v in info.items() if v is not DROP}


DROP = object()


@pytest.fixture
def crafted(processor):
    """A processor whose stages load the given CommitInfo list."""

    def make(commits):
        class Crafted(type(processor)):
            def _load_commits(self, limit, since, since_sha):
                return commits

        return Crafted(processor._repo_path, "hist")

    return make


def test_per_commit_errors_are_counted_and_the_stage_goes_on(crafted, graph, log_lines):
    good, bad, odd = "a" * 40, "b" * 40, "c" * 40
    commits = [commit_info(good), commit_info(bad, author_email=DROP),
               commit_info(odd, message=b"bytes"), commit_info("d" * 40, committed_date="noon"),
               commit_info("e" * 40, committed_date=1e20)]
    stats = run(crafted(commits).ingest_commits())
    assert (stats["commits_ingested"], stats["errors"]) == (1, 4)
    assert stats["latest_commit_sha"] == good
    warnings = log_lines(logging.WARNING)
    assert warnings[0] == f"Error ingesting commit {bad}: 'author_email'"
    assert len(warnings) == 4 and all(w.startswith("Error ingesting commit ") for w in warnings)
    assert graph.get_commit(bad, repo="hist") is None
    assert graph.get_commit(good, repo="hist")["message"] == "message aaaa"


@pytest.mark.parametrize(
    "committed_date, timestamp",
    [
        (0, "1970-01-01T00:00:00+00:00"),
        (1_700_000_000, "2023-11-14T22:13:20+00:00"),
        (1_700_000_000.5, "2023-11-14T22:13:20.500000+00:00"),
        (1_700_000_000.25, "2023-11-14T22:13:20.250000+00:00"),
    ],
)
def test_payload_timestamps(processor, committed_date, timestamp):
    payload = processor._build_ingest_payload(commit_info("a" * 40, committed_date=committed_date))
    assert list(payload) == PAYLOAD_KEYS
    assert payload["timestamp"] == timestamp


@pytest.mark.parametrize("changed", [DROP, None, []])
def test_commits_without_files_get_no_edges(crafted, graph, graphdb, changed):
    stats = run(crafted([commit_info("a" * 40, changed_files=changed)]).ingest_commits())
    assert stats["commits_ingested"] == 1
    assert graph.get_commit("a" * 40, repo="hist")["changed_files"] == ([] if changed is DROP else changed)
    assert edges(graphdb, "commit_touches") == []


def test_edge_failure_skips_that_path_only(processor, graph, graphdb, log_lines):
    class Flaky:
        def __init__(self, real):
            self.real = real

        def add_commit_file_edge(self, sha, path, repo=None):
            if path == "bad.py":
                raise OSError("edge store hiccup")
            self.real.add_commit_file_edge(sha, path, repo=repo)

        def add_modified_in_edges(self, path, sha, repo=None):
            self.real.add_modified_in_edges(path, sha, repo=repo)

    graph.upsert_commit({"commit_sha": "f" * 40, "repo": "hist"})
    processor._create_commit_edges(Flaky(graph), {"commit_sha": "f" * 40,
                                                  "changed_files": ["ok.py", "bad.py", "z.py"]})
    assert sorted(e["file_path"] for e in edges(graphdb, "commit_touches")) == ["ok.py", "z.py"]
    assert log_lines(logging.DEBUG)[-1] == f"Could not create edge for {'f' * 40} -> bad.py: edge store hiccup"


def test_graph_store_failures(history, graph, settings, monkeypatch, log_lines):
    import kestrune.storage.arango as arango_module
    from kestrune.git.commits import CommitProcessor
    from servers import free_port

    processor = CommitProcessor(history[0].path, "hist")
    # A store that cannot be reached ends the stage before anything is stored.
    monkeypatch.setattr(arango_module, "_arango_client", None)
    settings.arango_url = f"http://127.0.0.1:{free_port()}"
    with pytest.raises(arango_module.ArangoConnectionError):
        run(processor.ingest_commits(limit=2))
    # A client that never connected fails every commit on its own.
    monkeypatch.setattr(arango_module, "_arango_client", arango_module.ArangoClient())
    stats = run(processor.ingest_commits(limit=2))
    assert (stats["commits_ingested"], stats["errors"]) == (0, 2)
    assert log_lines(logging.WARNING)[-1].endswith("ArangoDB not connected. Call connect() first.")


def test_no_commits_still_obtains_the_store_and_logs_completion(crafted, log_lines):
    stats = run(crafted([]).ingest_commits())
    assert stats == {"commits_ingested": 0, "commits_embedded": 0, "errors": 0,
                     "latest_commit_sha": None, "commit_shas": []}
    assert not any("progress" in line for line in log_lines())
    assert log_lines()[-1].endswith("'latest_commit_sha': None, 'commit_shas_count': 0}")


def test_commit_without_sha_ends_the_stage_before_storing(crafted, graph):
    with pytest.raises(KeyError):
        run(crafted([commit_info("a" * 40), {"message": "no sha"}]).ingest_commits())
    assert graph.get_commit("a" * 40, repo="hist") is None
