"""Dependency queries over the edges' name labels."""

from __future__ import annotations

import pytest

from conftest import route_counts, sent
from kestrune.storage.arango import ArangoClient


@pytest.fixture
def graph(store):
    # main -> parse (calls), main -> os (imports, a file source), parse -> lexer, cli -> main
    store.add_relationships_batch([
        {"from_entity": "main", "to_entity": "parse", "type": "calls", "file": "a.py", "line": 1},
        {"from_entity": "main", "to_entity": "parse", "type": "uses", "file": "a.py", "line": 2},
        {"from_entity": "parse", "to_entity": "lexer", "type": "calls", "file": "b.py", "line": 3},
        {"from_entity": "cli", "to_entity": "main", "type": "calls", "file": "c.py", "line": 4},
    ], repo="demo")
    store.add_relationship("main", "other", "calls", {"repo": "", "file": "x.py"})
    store.add_relationship("main", "unscoped", "calls")
    return store


def names(rows):
    return sorted((r["name"], r["path_length"]) for r in rows)


def test_one_hop_shapes(graph):
    out = graph.find_dependencies("main", depth=1, direction="OUTBOUND", repo="demo")
    assert len(out) == 1 and out[0]["name"] == "parse"  # two edges to parse give one row
    assert list(out[0]) == ["name", "relationship", "file", "path_length"]
    assert out[0]["relationship"] == "calls" or out[0]["relationship"] == "uses"

    inbound = graph.find_dependencies("main", 1, "INBOUND", "demo")
    assert inbound == [{"name": "cli", "relationship": "calls", "file": "c.py", "path_length": 1}]

    both = graph.find_dependencies("main", 1, "outbound", "demo")  # not OUTBOUND: both ways
    assert {r["name"]: r["direction"] for r in both} == {"parse": "outbound", "cli": "inbound"}
    assert list(both[0]) == ["name", "relationship", "file", "direction", "path_length"]


def test_repository_filter(graph):
    assert names(graph.find_dependencies("main", 1, "OUTBOUND", "")) == [("other", 1)]
    assert names(graph.find_dependencies("main", 1, "OUTBOUND")) == [
        ("other", 1), ("parse", 1), ("unscoped", 1)]


def test_two_hops(graph, settings):
    out = graph.find_dependencies("main", 2, "ANY", "demo")
    assert names(out) == [("cli", 1), ("lexer", 2), ("main", 2), ("parse", 1)]
    settings.graph_results_limit = 1  # only the first neighbour is expanded
    assert len(graph.find_dependencies("main", 2, "OUTBOUND", "demo")) == 2
    settings.graph_depth_limit = 3
    assert names(graph.find_dependencies("main", direction="OUTBOUND", repo="demo")) == [
        ("lexer", 2), ("parse", 1)]
    assert names(graph.find_dependencies("main", 1, "OUTBOUND", "demo")) == [("parse", 1)]


def test_no_rows_runs_no_second_statement(graph, graphdb_server):
    before = route_counts(graphdb_server)
    assert graph.find_dependencies("nobody", 2) == []
    assert sent(before, route_counts(graphdb_server)) == {"POST /_api/cursor": 1}


def test_errors_give_an_empty_list(graph, settings):
    assert ArangoClient().find_dependencies("main") == []
    settings.graph_results_limit = "many"  # the expansion fails: nothing is returned
    assert graph.find_dependencies("main", 2, "OUTBOUND", "demo") == []
