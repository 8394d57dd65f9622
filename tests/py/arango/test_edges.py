"""Relationship and file-contains edges."""

from __future__ import annotations

import logging

from conftest import route_counts, sent
from kestrune.storage.arango import ArangoClient

COMPUTED = ["_key", "_from", "_to", "from_name", "to_name", "type", "from_kind", "to_kind",
            "resolution_status"]


def edges(graphdb, collection="relationships"):
    return graphdb.query(f"FOR e IN {collection} SORT e._key RETURN UNSET(e, '_id', '_rev')")


def debug_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "kestrune.storage.arango"]


def test_single_relationship_fields(store, graphdb):
    store.upsert_entity({"id": "m", "name": "main", "file": "src/a.py", "repo": "demo"})
    store.add_relationship("main", "parse_args", "calls")
    [edge] = edges(graphdb)
    assert list(edge) == COMPUTED  # no metadata: exactly the computed fields, in order
    assert edge["_from"] == "code_entities/m" and edge["to_kind"] == "symbol"
    assert edge["resolution_status"] == "calls:code_entity_to_symbol"

    meta = {"repo": "demo", "file": "src/a.py", "line": "12", "type": "invokes", "weight": 2,
            "from_vertex_id": "files/zzz", "_key": "stolen", "_from": "x/y", "_to": "x/z"}
    store.add_relationship("main", "parse_args", "calls", meta)
    key = "demo__src_a_py__12__main__calls__parse_args"
    edge = next(e for e in edges(graphdb) if e["_key"] == key)
    assert edge["line"] == "12" and edge["type"] == "invokes" and edge["weight"] == 2
    assert edge["resolution_status"].startswith("calls:")  # built from rel_type
    assert edge["_from"] == "code_entities/m" and edge["_to"].startswith("symbol_nodes/")
    assert "from_vertex_id" not in edge
    assert meta["_key"] == "stolen"  # the caller's map is not changed

    store.add_relationship("main", "parse_args", "calls", {**meta, "weight": 3})
    assert len(edges(graphdb)) == 2  # the same relationship updates its edge


def test_single_relationship_errors(store, graphdb, caplog):
    import pytest

    with pytest.raises(ValueError):
        store.add_relationship("a", "b", "calls", {"line": "abc"})
    store.add_relationship("a", "b", "calls", to_vertex_id="elsewhere/x1")
    [edge] = edges(graphdb)
    assert (edge["_to"], edge["to_kind"]) == ("elsewhere/x1", "custom")
    # A write the server refuses is logged, not raised.
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        store.add_relationship("a", "b", "calls", to_vertex_id="bad id/x")
    [message] = debug_messages(caplog)
    assert message.startswith("Failed to upsert relationship edge global__unknown__0__a__calls__b: ")


def test_batch_relationships(store, graphdb, caplog):
    store.upsert_entity({"id": "m", "name": "main", "file": "src/a.py", "repo": "demo"})
    items = [
        {"from_entity": "a", "to_entity": "os", "type": "imports", "file": "src/a.py", "line": "12",
         "repo": "ignored"},
        {"from_entity": "main", "to_entity": "helper", "type": "calls", "file": "src/a.py", "line": 0},
        {"from_entity": "x", "to_entity": "y", "type": "calls", "line": "abc"},  # dropped
        "not a map",  # dropped
        {"from_entity": "x", "to_entity": "y", "type": "calls", "to_vertex_id": "bad id/1"},  # dropped
        {"from_entity": "main", "to_entity": "helper", "type": "calls", "file": "src/a.py",
         "line": 0, "to_vertex_id": "files/last"},  # same key: sent too, and the last one stands
    ]
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        assert store.add_relationships_batch(items, repo="demo") == 3
    messages = debug_messages(caplog)
    assert len(messages) == 3 and all(m.startswith("Failed to prepare relationship edge: ") for m in messages)
    stored = {e["_key"]: e for e in edges(graphdb)}
    imp = stored["demo__src_a_py__12__src_a_py__imports__os"]
    assert (imp["from_name"], imp["_from"], imp["from_kind"]) == ("src/a.py", "files/demo__src_a_py", "file")
    assert (imp["repo"], imp["line"], imp["to_kind"]) == ("demo", 12, "symbol")
    call = stored["demo__src_a_py__0__main__calls__helper"]
    assert "line" not in call and call["_from"] == "code_entities/m"
    assert (call["_to"], call["to_kind"]) == ("files/last", "file")


def test_batch_without_work_sends_nothing(store, graphdb_server, caplog):
    before = route_counts(graphdb_server)
    assert store.add_relationships_batch([]) == 0
    assert ArangoClient().add_relationships_batch([]) == 0  # not even the connection check
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        assert store.add_relationships_batch([{"from_entity": "a", "to_entity": "b", "type": "t",
                                               "line": "x"}]) == 0
    assert sent(before, route_counts(graphdb_server)) == {}
    # Not connected: explicit ends survive preparation, the statement fails.
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        assert ArangoClient().add_relationships_batch([
            {"from_entity": "a", "to_entity": "b", "type": "t",
             "from_vertex_id": "files/a", "to_vertex_id": "files/b"}]) == 0
    assert debug_messages(caplog)[-1].startswith("Failed to batch upsert relationship edges: ")


def test_file_contains_edges(store, graphdb, caplog):
    store.add_file_contains_edge("src/app.py", "e1", "demo")
    [edge] = edges(graphdb, "file_contains")
    assert edge == {"_key": "demo__src_app_py_contains_e1", "_from": "files/demo__src_app_py",
                    "_to": "code_entities/e1", "type": "contains", "repo": "demo"}
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        n = store.add_file_contains_edges_batch([
            ("src/b.py", "e2", "r1"), ("src/b.py", "e3", "r2"), ("src/b.py", "bad id", "r1"),
            ("src/b.py", "e2", "r1")])
    assert n == 3  # the repeated item counts as the statement wrote it
    assert [m for m in debug_messages(caplog)] == [
        "Failed to prepare relationship edge: invalid _to vertex id 'code_entities/bad id'"]
    files = graphdb.query("FOR f IN files SORT f._key RETURN f._key")
    assert files == ["demo__src_app_py", "r1__src_b_py"]  # the first item's repository only
    r2 = next(e for e in edges(graphdb, "file_contains") if e["_to"] == "code_entities/e3")
    assert r2["_from"] == "files/r2__src_b_py"


def test_file_contains_batch_refuses_bad_items_before_writing(store, graphdb):
    import pytest

    with pytest.raises(ValueError):
        store.add_file_contains_edges_batch([("a.py", "e1", "r"), ("a.py", "e2")])
    assert graphdb.query("FOR f IN files RETURN f") == []
    assert graphdb.query("FOR e IN file_contains RETURN e") == []


def test_file_contains_without_collection(store, graphdb):
    graphdb.request("DELETE", "/_api/collection/file_contains")
    store.add_file_contains_edge("a.py", "e1", "r")
    assert store.add_file_contains_edges_batch([("a.py", "e1", "r")]) == 0
    assert graphdb.query("FOR f IN files RETURN f") == []
