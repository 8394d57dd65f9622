"""Relationship endpoint repair and orphan symbol cleanup."""

from __future__ import annotations

import logging

from conftest import route_counts, sent

ZERO = {"candidates": 0, "updated": 0, "skipped_noop": 0, "reason_dangling": 0,
        "reason_missing_metadata": 0, "reason_changed_file": 0, "reason_impacted_name": 0}


def edge(graphdb, key):
    return graphdb.query("RETURN DOCUMENT('relationships', @k)", {"k": key})[0]


def test_nothing_to_repair_sends_no_update(store, graphdb_server):
    before = route_counts(graphdb_server)
    assert store.reconcile_relationship_endpoints() == 0
    assert store.reconcile_relationship_endpoints_scoped(repo=None) == ZERO
    assert list(store.reconcile_relationship_endpoints_scoped(repo=None)) == list(ZERO)
    assert store.reconcile_relationship_endpoints_scoped(repo="r", changed_files=[], include_dangling=False) == ZERO
    assert set(sent(before, route_counts(graphdb_server))) == {"POST /_api/cursor"}


def test_symbol_fallback_is_moved_to_the_entity(store, graphdb):
    store.upsert_entity({"id": "m", "name": "main", "file": "a.py", "repo": "demo", "start_line": 1})
    store.add_relationships_batch([
        {"from_entity": "main", "to_entity": "helper", "type": "calls", "file": "a.py", "line": 5},
        {"from_entity": "main", "to_entity": "os", "type": "imports", "file": "a.py", "line": 1},
    ], repo="demo")
    key = "demo__a_py__5__main__calls__helper"
    assert store.reconcile_relationship_endpoints("demo") == 0  # still a fallback: a no-op
    store.upsert_entity({"id": "h", "name": "helper", "file": "b.py", "repo": "demo", "start_line": 1})
    assert store.reconcile_relationship_endpoints("demo") == 1
    e = edge(graphdb, key)
    assert (e["_to"], e["to_kind"], e["resolution_status"]) == (
        "code_entities/h", "code_entity", "calls:code_entity_to_code_entity")
    assert store.reconcile_relationship_endpoints("demo") == 0
    # The import's module vertex is not a candidate: only the symbol vertex of helper is orphaned.
    assert store.cleanup_orphan_symbol_nodes("demo") == 1
    assert graphdb.query("FOR s IN symbol_nodes RETURN s._key") == ["demo__module__os"]


def test_dangling_and_missing_metadata(store, graphdb):
    store.upsert_entity({"id": "a", "name": "f", "file": "a.py", "repo": "r", "start_line": 1})
    store.upsert_entity({"id": "b", "name": "g", "file": "b.py", "repo": "r", "start_line": 1})
    store.add_relationships_batch([
        {"from_entity": "f", "to_entity": "g", "type": "calls", "file": "a.py", "line": 1}], repo="r")
    key = "r__a_py__1__f__calls__g"
    # b.py is re-indexed: the edge of a.py now dangles, and g is somewhere else.
    store.delete_entities_by_file("b.py", "r")
    store.upsert_entity({"id": "b2", "name": "g", "file": "c.py", "repo": "r", "start_line": 1})
    # Old edges without kinds or status.
    graphdb.query("UPDATE @k WITH {from_kind: null} IN relationships", {"k": key})
    graphdb.request("POST", "/_api/document/relationships", {
        "_key": "old", "_from": "code_entities/a", "_to": "code_entities/b2", "from_name": "f",
        "to_name": "g", "type": "calls", "repo": "r", "file": "x.py"})

    report = store.reconcile_relationship_endpoints_scoped(repo="r", changed_files=["  a.py ", "", "a.py"],
                                                           include_dangling=False)
    assert report == {**ZERO, "candidates": 1, "updated": 1, "reason_dangling": 1, "reason_changed_file": 1}
    e = edge(graphdb, key)
    assert (e["_to"], e["from_kind"], e["to_kind"]) == ("code_entities/b2", "code_entity", "code_entity")

    report = store.reconcile_relationship_endpoints_scoped(repo="r")
    assert report == {**ZERO, "candidates": 1, "updated": 1, "reason_missing_metadata": 1}
    old = edge(graphdb, "old")
    assert old["resolution_status"] == "calls:code_entity_to_code_entity" and old["_key"] == "old"

    report = store.reconcile_relationship_endpoints_scoped(repo="r", impacted_names={"g[2]", " g ", "[0]"})
    assert report == {**ZERO, "candidates": 2, "skipped_noop": 2, "reason_impacted_name": 2}


def test_full_repair_selection(store, graphdb):
    store.upsert_entity({"id": "a", "name": "f", "file": "a.py", "repo": "r", "start_line": 1})
    graphdb.request("POST", "/_api/document/relationships", {
        "_key": "nokind", "_from": "code_entities/a", "_to": "code_entities/a", "from_name": "f",
        "to_name": "f", "type": "calls", "repo": "r", "to_kind": "code_entity"})
    graphdb.request("POST", "/_api/document/relationships", {
        "_key": "nullkind", "_from": "code_entities/a", "_to": "code_entities/a", "from_name": "f",
        "to_name": "f", "type": "calls", "repo": "r", "from_kind": None, "to_kind": "code_entity"})
    assert store.reconcile_relationship_endpoints("r", 0) == 1  # a limit of 0 examines one
    assert edge(graphdb, "nokind")["from_kind"] == "code_entity"
    assert edge(graphdb, "nullkind")["from_kind"] is None  # present, so not missing


def test_failed_update_is_logged_and_the_pass_goes_on(store, graphdb, caplog):
    store.upsert_entity({"id": "a", "name": "f", "file": "a.py", "repo": "r", "start_line": 1})
    for key in ("e1", "e2"):
        graphdb.request("POST", "/_api/document/relationships", {
            "_key": key, "_from": "code_entities/gone", "_to": "code_entities/a", "from_name": "g",
            "to_name": "f", "type": "calls", "repo": "r"})
    # Both edges repair to the same status: the second update breaks a unique index.
    r = graphdb.request("POST", "/_api/index?collection=relationships",
                        {"type": "persistent", "fields": ["resolution_status"], "unique": True, "sparse": True})
    assert r.status in (200, 201), r.body
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        report = store.reconcile_relationship_endpoints_scoped(repo="r")
    failures = [m.getMessage() for m in caplog.records
                if m.getMessage().startswith("Failed to reconcile relationship edge ")]
    assert report == {**ZERO, "candidates": 2, "updated": 1, "reason_dangling": 2, "reason_missing_metadata": 2}
    assert len(failures) == 1 and failures[0].split()[5] in ("e1:", "e2:")


def test_orphan_cleanup_scopes(store, graphdb):
    store._ensure_symbol_node("used", "demo")
    store._ensure_symbol_node("orphan", "demo")
    store._ensure_symbol_node("global_orphan")
    store.add_relationship("x", "y", "calls", {"repo": "demo"}, to_vertex_id="symbol_nodes/demo__symbol__used")
    assert store.cleanup_orphan_symbol_nodes("demo") == 1
    keys = graphdb.query("FOR s IN symbol_nodes SORT s._key RETURN s._key")
    assert keys == ["demo__symbol__used", "demo__symbol__x", "global__symbol__global_orphan"]
    store.db.collection("relationships").truncate()
    assert store.cleanup_orphan_symbol_nodes(None, 0) == 1  # a limit of 0 removes one
    assert store.cleanup_orphan_symbol_nodes() == 2
    assert graphdb.query("FOR s IN symbol_nodes RETURN s._key") == []
