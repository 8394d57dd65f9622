"""The ingest stage stores a slice of commits in a few statements: the stored
graph equals what the per-commit calls store, and the requests it costs grow
with the number of slices, not with commits, files or entities."""

from __future__ import annotations

import asyncio
import logging

import pytest

from arango_store_fixtures import route_counts

COLLECTIONS = ["commits", "files", "commit_touches", "modified_in"]


def dump(graphdb) -> dict:
    return {name: graphdb.query(f"FOR d IN {name} SORT d._key RETURN UNSET(d, '_rev')")
            for name in COLLECTIONS}


def wipe(graphdb) -> None:
    for name in COLLECTIONS + ["code_entities"]:
        graphdb.query(f"FOR d IN {name} REMOVE d IN {name}")


def entity(key: str, file: str) -> dict:
    return {"id": key, "name": key, "type": "function", "file": file, "start_line": 1, "end_line": 2,
            "text": "def f()", "language": "python", "repo": "hist"}


def seed_entities(graph, _c):
    for key, file in [("e1", "a.py"), ("e2", "a.py"), ("e3", "lib/b.py"), ("e4", "elsewhere.py")]:
        graph.upsert_entity(entity(key, file))


def seed_enriched(graph, c):
    """Commits stored earlier with a summary and a vector, a file vertex stored
    with fields of its own, an edge carrying an extra field."""
    seed_entities(graph, c)
    for name in ("merge", "root"):
        graph.upsert_commit({"commit_sha": c[name], "repo": "hist", "message": "old", "summary": None,
                             "embedding": None, "extra": name})
    graph.update_commit_summary(commit_sha=c["merge"], summary="kept", embedding=[0.25, 0.75], repo="hist")
    graph.update_commit_summary(commit_sha=c["root"], summary="only a summary", repo="hist")
    graph.db.collection("files").insert({"_key": "hist__a_py", "path": "a.py", "repo": "hist", "own": 1})
    graph.add_commit_file_edge(c["modify"], "a.py", repo="hist")
    key = graph._commit_key(c["modify"], "hist")
    graph.db.collection("commit_touches").update({"_key": f"hist__{key}_a_py", "note": "kept"})


def seed_conflict(graph, c):
    """A commit stored under its bare sha with the same repository: storing it
    under the scoped key breaks the unique index, so that commit fails alone."""
    seed_entities(graph, c)
    graph.db.collection("commits").insert({"_key": c["latin1"], "commit_sha": c["latin1"], "repo": "hist"})


def run_ingest(processor_class, repo_path, batch_size, embed=False):
    processor = processor_class(repo_path, "hist")
    return asyncio.run(processor.ingest_commits(limit=100, batch_size=batch_size, embed_commits=embed))


@pytest.mark.parametrize("seed, batch_size, embed", [
    (seed_entities, 3, False),
    (seed_entities, 100, True),
    (seed_enriched, 2, False),
    (seed_enriched, 1, True),
    (seed_conflict, 3, False),
])
def test_batched_ingest_stores_what_per_commit_calls_store(history, graph, graphdb, caplog, seed, batch_size,
                                                           embed):
    from kestrune.git.commits import CommitProcessor

    class PerCommit(CommitProcessor):
        """Replaces the edge writer, which makes the stage store commit by commit."""

        def _create_commit_edges(self, arango, commit_data):
            return super()._create_commit_edges(arango, commit_data)

    repo, c, _ = history
    caplog.set_level(logging.INFO, logger="kestrune.git.commits")
    outcomes = {}
    for processor_class in (PerCommit, CommitProcessor):
        wipe(graphdb)
        seed(graph, c)
        caplog.clear()
        stats = run_ingest(processor_class, repo.path, batch_size, embed)
        lines = [r.getMessage() for r in caplog.records if r.name == "kestrune.git.commits"]
        outcomes[processor_class] = (stats, sorted(lines), dump(graphdb))
    per_commit, batched = outcomes[PerCommit], outcomes[CommitProcessor]
    assert batched[0] == per_commit[0]
    assert batched[1] == per_commit[1]
    for name in COLLECTIONS:
        assert batched[2][name] == per_commit[2][name], name
    assert batched[2]["modified_in"]  # the cases do link entities
    if seed is seed_conflict:
        assert batched[0]["errors"] == 1


def test_ingest_requests_grow_with_slices_not_commits(history, graph, graphdb_server):
    """Seven commits, 13 changed paths, entities on two of the files: the
    requests are a few per slice, whatever each slice holds."""
    from kestrune.git.commits import CommitProcessor

    repo, c, _ = history
    seed_entities(graph, c)
    sent = {}
    for batch_size in (1, 7):
        before = sum(route_counts(graphdb_server).values())
        stats = run_ingest(CommitProcessor, repo.path, batch_size)
        sent[batch_size] = sum(route_counts(graphdb_server).values()) - before
        assert stats["commits_ingested"] == 7
    assert sent[7] <= 8  # one slice
    assert sent[1] <= 8 * 7
