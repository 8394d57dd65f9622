"""A catch-up run whose tree did not change refills a store that lost records,
says so, and removes the symbol vertices no edge touches any more."""

from __future__ import annotations

import json

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, write, index, index_env, repo_dir  # noqa: F401  (fixtures)

VOLATILE = {"_id", "_rev", "indexed_at", "updated_at", "stored_at", "lock_token", "lock_owner_id"}


def tree(root) -> None:
    write(root, "a.py", "import os\n\n\ndef a():\n    return b()\n")
    write(root, "pkg/b.py", "def b():\n    return 1\n\n\ndef b2():\n    return b()\n")
    write(root, "pkg/c.go", "package pkg\n\nfunc C() int { return 2 }\n")
    write(root, "notes.txt", "not code\n")
    # Too large for a baseline (the limit is 1 KB below): entities without one, by design.
    write(root, "wide.py", "def wide():\n    return '" + "x" * 2000 + "'\n")


def held(index) -> dict:
    """Everything the stores hold for the repository, without write times."""
    def plain(docs):
        return sorted(json.dumps({k: v for k, v in d.items() if k not in VOLATILE}, sort_keys=True) for d in docs)

    out = {c: plain(index._query(c, f"FOR d IN {c} FILTER d.repo == @repo RETURN d", {"repo": REPO}))
           for c in ("code_entities", "file_baselines", "skipped_files", "files", "relationships",
                     "file_contains", "symbol_nodes")}
    out["points"] = plain({"id": p["id"], **p["payload"]} for p in index.points())
    return out


def remove(index, collection: str, aql_filter: str) -> None:
    removed = index.graphdb.query(f"FOR d IN {collection} FILTER d.repo == @repo {aql_filter} "
                                  f"LIMIT 1 REMOVE d IN {collection} RETURN 1", {"repo": REPO})
    assert removed == [1]


async def delete_points(pipeline, index, which: str) -> None:
    ids = sorted(p["id"] for p in index.points())
    await (await pipeline._qdrant()).delete_by_ids(ids if which == "all" else ids[:1])


# What a store lost on its own, and the line the run prints about it.
LOSSES = {
    "one vector point": (lambda p, i: delete_points(p, i, "one"), "vector points missing"),
    "every vector point": (lambda p, i: delete_points(p, i, "all"), "vector points missing"),
    "a graph entity": (lambda p, i: remove(i, "code_entities", "FILTER d.file == 'pkg/b.py'"),
                       "graph entities missing"),
    "a file-contains edge": (lambda p, i: remove(i, "file_contains", ""), "file-contains edges missing"),
    "a baseline": (lambda p, i: remove(i, "file_baselines", "FILTER d.file == 'a.py'"), "baselines missing"),
}


@pytest.mark.parametrize("loss", list(LOSSES))
async def test_a_catch_up_run_refills_what_a_store_lost(index, repo_dir, settings, loss):
    from kestrune.indexer.pipeline import IndexingPipeline

    settings.ast_delta_baseline_max_file_kb = 1
    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    before = held(index)
    lose, note = LOSSES[loss]
    result = lose(pipeline, index)
    if result is not None:
        await result
    assert held(index) != before

    stats = await pipeline.index_repository(repo_dir)
    assert (stats["added"], stats["modified"], stats["deleted"]) == (0, 0, 0)
    assert any(note in line for line in stats["repairs"]), stats
    assert held(index) == before
    assert "repairs" not in await pipeline.index_repository(repo_dir)


async def test_a_run_with_nothing_lost_repairs_nothing_and_asks_the_vector_store_one_count(
        index, repo_dir, settings, vectordb):
    from kestrune.indexer.pipeline import IndexingPipeline

    settings.ast_delta_baseline_max_file_kb = 1
    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    vectordb.mark()
    stats = await pipeline.index_repository(repo_dir)
    assert "repairs" not in stats and stats["indexed"] == 0
    assert vectordb.routes() == [f"POST /collections/{vectordb.collection}/points/count"]


async def test_symbol_vertices_no_edge_touches_are_removed(index, repo_dir):
    """A fresh index holds a symbol vertex only where an edge ends; edits and
    removals, of one run or of single files, leave none behind."""
    from kestrune.indexer.pipeline import IndexingPipeline

    def symbols() -> list[str]:
        return sorted(d["name"] for d in index._query("symbol_nodes", "FOR d IN symbol_nodes FILTER d.repo == @repo "
                                                      "RETURN d", {"repo": REPO}))

    write(repo_dir, "a.py", "import os\nimport json\n\n\ndef a():\n    return 1\n")
    write(repo_dir, "b.py", "import sys\n\n\ndef b():\n    return 2\n")
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    assert symbols() == ["json", "os", "sys"]

    write(repo_dir, "a.py", "import os\n\n\ndef a():\n    return 1\n")
    (repo_dir / "b.py").unlink()
    await pipeline.index_repository(repo_dir)
    assert symbols() == ["os"]
    # Another repository's vertices are its own.
    other = IndexingPipeline("other")
    await other.index_repository(repo_dir)
    (repo_dir / "a.py").unlink()
    await pipeline.index_repository(repo_dir)
    assert symbols() == []
    assert index._query("symbol_nodes", "FOR d IN symbol_nodes FILTER d.repo == 'other' RETURN d.name", {}) == ["os"]


async def test_a_run_interrupted_between_groups_leaves_no_usable_change_state(index, repo_dir, settings):
    """Files of another checkout written by an interrupted run are compared
    with their baselines by the next run, although the tree is back at the
    state the last finished run saved."""
    from kestrune.indexer.pipeline import IndexingPipeline

    class Interrupted(Exception):
        pass

    def stop_after_first_group(done: int, total: int) -> None:
        raise Interrupted

    settings.index_batch_files = 1
    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    before = held(index)
    texts = {rel: (repo_dir / rel).read_text() for rel in ("a.py", "pkg/b.py")}
    for rel in texts:
        write(repo_dir, rel, "def other_branch():\n    return 0\n")
    with pytest.raises(Interrupted):
        await pipeline.index_repository(repo_dir, progress=stop_after_first_group)
    for rel, text in texts.items():
        write(repo_dir, rel, text)
    await IndexingPipeline(REPO).index_repository(repo_dir)
    assert held(index) == before


async def test_the_run_after_an_interrupted_one_links_the_files_it_wrote(index, repo_dir, settings):
    """An interrupted run wrote a file's entities and baseline; its calls are
    linked only once every file of a run is stored, which never came."""
    from kestrune.indexer.pipeline import IndexingPipeline

    class Interrupted(Exception):
        pass

    def stop(done: int, total: int) -> None:
        raise Interrupted

    settings.index_batch_files = 1
    tree(repo_dir)
    pipeline = IndexingPipeline(REPO)
    await pipeline.index_repository(repo_dir)
    write(repo_dir, "a.py", "import os\n\n\ndef a():\n    return b2()\n")
    write(repo_dir, "pkg/c.go", "package pkg\n\nfunc C() int { return 3 }\n")
    with pytest.raises(Interrupted):
        await pipeline.index_repository(repo_dir, progress=stop)
    pipeline = IndexingPipeline(REPO)  # as the next process makes it
    stats = await pipeline.index_repository(repo_dir)
    assert any("interrupted" in line for line in stats["repairs"]), stats
    calls = index.graphdb.query("FOR r IN relationships FILTER r.repo == @repo AND r.file == 'a.py' "
                                "AND r.type == 'calls' RETURN r.to_name", {"repo": REPO})
    assert calls == ["b2"]
    assert "repairs" not in await pipeline.index_repository(repo_dir)
