"""The driver under the graph store: cursors, numbers, keys in URLs, revisions, the GIL."""

from __future__ import annotations

import socket
import threading

import pytest

from conftest import route_counts, sent
from kestrune.storage.arango import ArangoClient, ArangoServerError


def test_cursor_is_read_to_the_end(store, graphdb_server):
    before = route_counts(graphdb_server)
    rows = store._aql_list("FOR i IN 1..2500 RETURN i")
    assert rows == list(range(1, 2501))
    assert sent(before, route_counts(graphdb_server)).get("POST /_api/cursor/{id}", 0) >= 2
    assert store._aql_dicts("FOR x IN [1, {a: 1}, null, 'x', [2]] RETURN x") == [{"a": 1}]
    assert store._aql_list("RETURN @x", {"x": {"b": 1, "a": [1, 2]}}) == [{"b": 1, "a": [1, 2]}]


def test_integral_numbers_come_back_as_int(store):
    values = store._aql_list("RETURN [TO_NUMBER('7'), 1.0 * 4, 2.5, -0, 1e3]")[0]
    assert values == [7, 4, 2.5, 0, 1000]
    assert [type(v) for v in values] == [int, int, float, int, int]


def test_entity_values_cross_the_wire_unchanged(store):
    value = {
        "s": 'quote " back \\ nl \n tab \t ctrl \x01 \x1f uni \u00e9 \U0001f951 end',
        "f": 0.1, "tiny": 2e-7, "neg": -5, "zero": 0, "t": (1, 2), "none": None,
        "nested": {"a": [None, True, False, {"b": []}]}, 1: "int key", "e": "",
    }
    store.upsert_entities_with_fencing("r", [{"id": "w", **value}], 1, None)
    doc = store.db.collection("code_entities").get("w")
    expected = {**value, "t": [1, 2], "1": "int key", "id": "w", "_key": "w"}
    del expected[1]
    assert {k: v for k, v in doc.items() if k not in ("_id", "_rev")} == expected
    with pytest.raises(ValueError):
        store.upsert_entities_with_fencing("r", [{"id": "n", "x": float("nan")}], 1, None)
    with pytest.raises(TypeError):
        store.upsert_entities_with_fencing("r", [{"id": "o", "x": object()}], 1, None)
    assert store.db.collection("code_entities").get("n") is None


def test_keys_are_encoded_and_ids_refused(store):
    coll = store.db.collection("code_entities")
    key = "a%b:c(d)@e+f=g;h$i!j*k'l,m"
    coll.insert({"_key": key, "v": 1})
    assert coll.has(key) and coll.get(key)["v"] == 1
    assert store.get_entity(key)["_key"] == key
    coll.update({"_key": key, "v": 2})
    assert coll.get({"_key": key})["v"] == 2
    assert coll.delete(key) is True and not coll.has(key)
    for bad in ("code_entities/x", ""):
        with pytest.raises(ValueError):
            coll.has(bad)
        with pytest.raises(ValueError):
            store.get_entity(bad)


def test_revision_in_a_document_is_a_precondition(store):
    coll = store.db.collection("repos")
    coll.insert({"_key": "r", "n": 1})
    seen = coll.get("r")
    coll.update({"_key": "r", "n": 2})
    with pytest.raises(ArangoServerError) as err:
        coll.update({**seen, "n": 3})
    assert err.value.http_code == 412 and err.value.error_code == 1200
    assert coll.get("r")["n"] == 2
    fresh = coll.get("r")
    coll.update({**fresh, "n": 4})
    assert coll.get("r")["n"] == 4


def test_database_handle(store):
    db = store.db
    assert db.has_collection("code_entities") and not db.has_collection("nope")
    made = db.create_collection("scratch_edges", edge=True)
    assert made.name == "scratch_edges"
    made.insert({"_from": "a/1", "_to": "b/2"})
    assert db.collection("scratch_edges").count() == 1
    assert made.truncate() is True and made.count() == 0
    assert db.aql.execute("FOR c IN @l RETURN c * 2", bind_vars={"l": [1, 2]}) == [2, 4]
    assert db.has_graph("code_graph") and not db.has_graph("other")
    graph = db.graph("code_graph")
    assert graph.has_edge_definition("relationships") and not graph.has_edge_definition("scratch_edges")
    assert graph.edge_definitions()[1] == {"edge_collection": "modified_in",
                                           "from_vertex_collections": ["code_entities"],
                                           "to_vertex_collections": ["commits"]}
    with pytest.raises(ArangoServerError) as err:
        db.collection("nope").count()
    assert err.value.error_code == 1203


def test_requests_release_the_gil(settings):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    settings.arango_url = f"http://127.0.0.1:{listener.getsockname()[1]}"
    settings.arango_timeout = 60.0
    client = ArangoClient()
    thread = threading.Thread(target=lambda: pytest.raises(Exception, client.connect), daemon=True)
    thread.start()
    conn, _ = listener.accept()  # the request is on its way and will not be answered
    try:
        n = sum(i for i in range(200_000))  # needs the GIL the waiting thread must have released
        assert n and thread.is_alive()  # ran while the request was still waiting
    finally:
        conn.close()  # the request fails now
        thread.join()
        listener.close()
