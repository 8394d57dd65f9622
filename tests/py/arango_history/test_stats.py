"""Counts, diagnostics, the import-edge backfill and collection sizes."""

from __future__ import annotations

import logging

import pytest

from kestrune.storage.arango import ArangoClient
from history_fixtures import arango_settings, coll, store  # noqa: F401


def edge(key, **fields):
    base = {"_key": key, "_from": "code_entities/a", "_to": "code_entities/b", "type": "calls",
            "from_kind": "code_entity", "to_kind": "code_entity",
            "resolution_status": "calls:code_entity_to_code_entity", "repo": "demo"}
    base.update(fields)
    return {k: v for k, v in base.items() if v is not ...}


@pytest.fixture
def rel(coll):
    return lambda *docs: [coll("relationships").insert(d) for d in docs]


def test_empty_counts(store):
    assert store.count_entities() == 0 and store.get_entity_counts_by_repo() == {}
    assert store.count_dangling_relationships() == 0
    assert store.get_invalid_relationship_metadata_counts_by_repo() == {}


def test_entity_counts_and_buckets(store, coll):
    for key, repo in [("a", "x"), ("b", "x"), ("c", "y"), ("d", None), ("e", ""), ("f", ...)]:
        doc = {"_key": key}
        if repo is not ...:
            doc["repo"] = repo
        coll("code_entities").insert(doc)
    assert store.count_entities() == 6 and store.count_entities("x") == 2
    by_repo = store.get_entity_counts_by_repo()
    assert by_repo == {"__missing__": 3, "x": 2, "y": 1}
    assert list(by_repo) == ["__missing__", "x", "y"]
    assert store.get_entity_counts_by_repo("y") == {"y": 1}


@pytest.mark.parametrize("from_name, absolute", [
    ("/abs/path.py", True), ("C:/x.py", True), ("c:\\x.py", True), ("rel/path.py", False),
    (" /blank.py", False), ("1:/x", False), (None, False),
])
def test_absolute_import_rule(store, rel, from_name, absolute):
    rel(edge("imp", type="imports", from_name=from_name), edge("other", type="calls", from_name="/x"))
    assert store.count_imports_with_absolute_from_name() == int(absolute)
    assert store.get_imports_with_absolute_from_name_counts_by_repo() == ({"demo": 1} if absolute else {})


def test_dangling(store, rel, coll):
    coll("code_entities").insert({"_key": "a"})
    coll("code_entities").insert({"_key": "b"})
    rel(edge("ok"), edge("bad_to", _to="code_entities/gone"), edge("bad_from", _from="symbol_nodes/gone", repo="o"))
    assert store.count_dangling_relationships() == 2
    assert store.count_dangling_relationships("demo") == 1
    assert store.get_dangling_relationship_counts_by_repo() == {"demo": 1, "o": 1}


@pytest.mark.parametrize("fields, invalid", [
    ({}, False),
    ({"from_kind": "custom"}, True),
    ({"to_kind": ...}, True),
    ({"resolution_status": ""}, True),
    ({"_to": "symbol_nodes/b"}, True),
    ({"resolution_status": "CALLS:code_entity_to_code_entity"}, True),
    ({"to_kind": "symbol", "_to": "symbol_nodes/s", "resolution_status": "calls:code_entity_to_symbol"}, False),
    ({"from_kind": "file", "_from": "files/f", "resolution_status": "calls:file_to_code_entity"}, False),
])
def test_invalid_metadata_rule(store, rel, fields, invalid):
    rel(edge("e", **fields))
    assert store.count_invalid_relationship_metadata() == int(invalid)
    assert store.get_invalid_relationship_metadata_counts_by_repo("demo") == ({"demo": 1} if invalid else {})


def test_confidence_by_file(store, rel):
    rel(edge("h1", file="a.py"), edge("h2", file="a.py"),
        edge("u", file="a.py", to_kind="symbol"),
        edge("m", file="b.py", from_kind="file"),
        edge("n", file="b.py", from_kind=..., to_kind=...),
        edge("x", file="a.py", repo="other"))
    rows = store.get_relationship_confidence_by_file("demo")
    assert sorted((r["file"], r["confidence"], r["count"]) for r in rows) == [
        ("a.py", "high", 2), ("a.py", "unresolved", 1), ("b.py", "medium", 2)]
    assert all(list(r) == ["file", "confidence", "count"] for r in rows)
    rows = store.get_relationship_confidence_by_file("demo", {"b.py"})
    assert [(r["file"], r["count"]) for r in rows] == [("b.py", 2)]
    assert len(store.get_relationship_confidence_by_file("demo", set())) == 3


def test_get_stats(store, coll):
    coll("code_entities").insert({"_key": "a"})
    store.upsert_repo_config("r")
    assert store.get_stats() == {"entities": 1, "symbol_nodes": 0, "commits": 0, "relationships": 0,
                                 "repos": 1}
    with pytest.raises(RuntimeError, match="ArangoDB not connected"):
        ArangoClient().get_stats()


def absolute_import(key, file="src/app.py", to_name="os", line=3, repo="demo", **extra):
    return {"_key": key, "_from": "files/x", "_to": "symbol_nodes/os", "type": "imports",
            "from_name": "/home/u/proj/src/app.py", "to_name": to_name, "file": file, "line": line,
            "repo": repo, **extra}


def test_backfill_rewrites_and_is_idempotent(store, rel, coll):
    store._ensure_file_node("src/app.py", repo="demo")
    rel(absolute_import("old1"), absolute_import("old2", to_name="sys", line=None))
    report = store.backfill_import_relationship_sources(repo="demo")
    assert report == {"candidates": 2, "rewritten": 2, "deleted_old_keys": 2, "skipped": 0, "errors": 0}
    assert list(report) == ["candidates", "rewritten", "deleted_old_keys", "skipped", "errors"]
    rows = store._aql_dicts("FOR r IN relationships SORT r.to_name RETURN r")
    assert [(r["from_name"], r["to_name"], r["_from"]) for r in rows] == [
        ("src/app.py", "os", "files/demo__src_app_py"), ("src/app.py", "sys", "files/demo__src_app_py")]
    assert rows[0]["_key"] == store._relationship_edge_key(
        repo="demo", file_path="src/app.py", line=3, from_entity="src/app.py", rel_type="imports",
        to_entity="os")
    assert store.count_imports_with_absolute_from_name() == 0
    assert store.backfill_import_relationship_sources() == {
        "candidates": 0, "rewritten": 0, "deleted_old_keys": 0, "skipped": 0, "errors": 0}


def test_backfill_skips(store, rel):
    canonical = store._relationship_edge_key(repo="demo", file_path="src/app.py", line=3,
                                             from_entity="src/app.py", rel_type="imports", to_entity="os")
    rel(absolute_import(canonical), absolute_import("no_target", to_name=""),
        absolute_import("blank_abs_file", file=" /abs/file.py"))
    report = store.backfill_import_relationship_sources("demo")
    assert report == {"candidates": 3, "rewritten": 0, "deleted_old_keys": 0, "skipped": 3, "errors": 0}
    assert store._aql_list("FOR r IN relationships SORT r._key RETURN r.from_name") == [
        "/home/u/proj/src/app.py"] * 3


@pytest.mark.parametrize("limit", [0, -5, 1])
def test_backfill_limit_is_at_least_one(store, rel, limit):
    rel(absolute_import("a", to_name="x"), absolute_import("b", to_name="y"))
    assert store.backfill_import_relationship_sources("demo", limit)["candidates"] == 1


def test_backfill_keeps_old_edge_when_replacement_is_not_stored(store, rel, coll, caplog, graphdb):
    # The canonical edge's key is taken by a document the relationship writer
    # cannot update (a unique index on another attribute refuses it).
    canonical = store._relationship_edge_key(repo="demo", file_path="src/app.py", line=3,
                                             from_entity="src/app.py", rel_type="imports", to_entity="os")
    coll("relationships").add_index({"type": "persistent", "fields": ["to_name"], "unique": True})
    rel(absolute_import("old"))
    caplog.set_level(logging.DEBUG, logger="kestrune.storage.arango")
    report = store.backfill_import_relationship_sources("demo")
    assert report == {"candidates": 1, "rewritten": 0, "deleted_old_keys": 0, "skipped": 0, "errors": 1}
    assert coll("relationships").has("old") and not coll("relationships").has(canonical)
    assert any(r.getMessage().startswith("Failed to backfill import relationship edge old: ")
               for r in caplog.records)


def test_backfill_bad_line_ends_the_run(store, rel):
    rel(absolute_import("bad", line="x"))
    with pytest.raises(ValueError):
        store.backfill_import_relationship_sources("demo")
