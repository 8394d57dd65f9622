"""A real ArangoDB client library (python-arango) works against the server unchanged."""

from __future__ import annotations

import itertools

import pytest
from arango import ArangoClient
from arango.exceptions import (
    AQLQueryExecuteError,
    AQLQueryExplainError,
    AQLQueryValidateError,
    DatabaseCreateError,
    DocumentDeleteError,
    DocumentInsertError,
    DocumentRevisionError,
    DocumentUpdateError,
    GraphCreateError,
)

_ids = itertools.count(1)

EDGE_DEFINITIONS = [
    {"edge_collection": "relationships",
     "from_vertex_collections": ["code_entities", "files", "symbol_nodes"],
     "to_vertex_collections": ["code_entities", "files", "symbol_nodes"]},
    {"edge_collection": "modified_in", "from_vertex_collections": ["code_entities"],
     "to_vertex_collections": ["commits"]},
    {"edge_collection": "file_contains", "from_vertex_collections": ["files"],
     "to_vertex_collections": ["code_entities"]},
]


@pytest.fixture
def arango_db(graphdb_server):
    client = ArangoClient(hosts=graphdb_server.url)
    sys_db = client.db("_system", username="root", password="")
    name = f"driver_{next(_ids)}"
    assert not sys_db.has_database(name)
    sys_db.create_database(name)
    assert sys_db.has_database(name)
    with pytest.raises(DatabaseCreateError) as e:
        sys_db.create_database(name)
    assert e.value.error_code == 1207
    yield client.db(name, username="root", password="")
    client.close()


def test_schema_bootstrap(arango_db):
    db = arango_db
    assert not db.has_collection("code_entities")
    db.create_collection("code_entities")
    db.create_collection("commits")
    db.create_collection("file_baselines")
    db.create_collection("modified_in", edge=True)
    assert db.has_collection("code_entities") and db.has_collection("modified_in")

    commits = db.collection("commits")
    first = commits.add_index({"type": "persistent", "fields": ["repo", "commit_sha"], "unique": True})
    assert first["isNewlyCreated"] is True
    again = commits.add_index({"type": "hash", "fields": ["repo", "commit_sha"], "unique": True})
    assert again["isNewlyCreated"] is False and again["id"] == first["id"]
    db.collection("code_entities").add_index({"type": "persistent", "fields": ["file"], "unique": False})

    assert not db.has_graph("code_graph")
    db.create_graph("code_graph", edge_definitions=EDGE_DEFINITIONS)
    assert db.has_graph("code_graph")
    with pytest.raises(GraphCreateError) as e:
        db.create_graph("code_graph", edge_definitions=EDGE_DEFINITIONS)
    assert e.value.error_code == 1925
    graph = db.graph("code_graph")
    defs = {d["edge_collection"]: d for d in graph.edge_definitions()}
    assert sorted(defs) == ["file_contains", "modified_in", "relationships"]
    assert graph.has_edge_definition("modified_in")
    assert not graph.has_edge_definition("commit_touches")
    graph.create_edge_definition("commit_touches", ["commits"], ["files"])
    graph.replace_edge_definition("modified_in", ["code_entities"], ["commits", "files"])
    defs = {d["edge_collection"]: d for d in graph.edge_definitions()}
    assert sorted(defs["modified_in"]["to_vertex_collections"]) == ["commits", "files"]
    assert db.has_collection("commit_touches") and db.has_collection("symbol_nodes")


def test_documents_and_cursors(arango_db):
    db = arango_db
    db.create_collection("repos")
    repos = db.collection("repos")
    meta = repos.insert({"_key": "r1", "name": "one", "cfg": {"a": 1, "b": 2}})
    assert meta["_id"] == "repos/r1"
    assert repos.has("r1") and not repos.has("nope")
    assert repos.get("nope") is None
    doc = repos.get("r1")
    assert doc["cfg"] == {"a": 1, "b": 2} and doc["_rev"] == meta["_rev"]
    with pytest.raises(DocumentInsertError) as e:
        repos.insert({"_key": "r1"})
    assert e.value.error_code == 1210
    with pytest.raises(DocumentInsertError) as e:
        repos.insert({"_key": "bad key"})
    assert e.value.error_code == 1221

    repos.update({"_key": "r1", "cfg": {"b": 3}, "gone": None})
    doc = repos.get("r1")
    assert doc["cfg"] == {"a": 1, "b": 3} and doc["gone"] is None
    # A stale _rev is refused; the current one is accepted.
    with pytest.raises(DocumentRevisionError):
        repos.update({"_key": "r1", "_rev": meta["_rev"], "x": 1})
    repos.update({"_key": "r1", "_rev": doc["_rev"], "x": 1})
    repos.replace({"_key": "r1", "only": True})
    assert set(repos.get("r1")) == {"_key", "_id", "_rev", "only"}
    with pytest.raises(DocumentUpdateError) as e:
        repos.update({"_key": "missing", "x": 1})
    assert e.value.error_code == 1202

    for i in range(7):
        repos.insert({"_key": f"k{i}", "n": i, "repo": "main" if i % 2 else "other"})
    cursor = db.aql.execute("FOR r IN repos FILTER r.repo == @repo SORT r.n RETURN r.n",
                            bind_vars={"repo": "main"}, batch_size=1, count=True)
    assert cursor.count() == 3
    assert list(cursor) == [1, 3, 5]
    rows = list(db.aql.execute(
        "FOR r IN repos FILTER r.n != null COLLECT g = r.repo WITH COUNT INTO c RETURN {g: g, c: c}"))
    assert rows == [{"g": "main", "c": 3}, {"g": "other", "c": 4}]
    with pytest.raises(AQLQueryExecuteError) as e:
        db.aql.execute("RETURN @x")
    assert e.value.error_code == 1551

    assert repos.count() == 8
    repos.delete("k0")
    with pytest.raises(DocumentDeleteError) as e:
        repos.delete("k0")
    assert e.value.error_code == 1202
    repos.truncate()
    assert repos.count() == 0


def test_import_bulk(arango_db):
    db = arango_db
    db.create_collection("files")
    files = db.collection("files")
    files.insert({"_key": "a", "path": "a.py", "size": 1})
    docs = [{"_key": "a", "path": "a.py", "size": 2}, {"_key": "b", "path": "b.py"}, {"_key": "bad key"}]

    r = files.import_bulk(docs, halt_on_error=False, details=True)
    assert (r["created"], r["errors"], r["updated"], r["ignored"]) == (1, 2, 0, 0)
    assert len(r["details"]) == 2 and "at position 0" in r["details"][0]
    assert files.get("a")["size"] == 1

    r = files.import_bulk(docs[:2], on_duplicate="update")
    assert (r["created"], r["updated"], r["errors"]) == (0, 2, 0)
    assert files.get("a")["size"] == 2
    r = files.import_bulk(docs[:2], on_duplicate="ignore")
    assert (r["ignored"], r["errors"]) == (2, 0)
    r = files.import_bulk([{"_key": "a", "other": True}], on_duplicate="replace")
    assert r["updated"] == 1 and "path" not in files.get("a")

    # complete: one failure and nothing is written.
    with pytest.raises(DocumentInsertError) as e:
        files.import_bulk([{"_key": "c"}, {"_key": "a"}], halt_on_error=True)
    assert e.value.error_code == 1210
    assert not files.has("c")
    r = files.import_bulk([{"_key": "c"}, {"_key": "d"}], overwrite=True)
    assert r["created"] == 2 and files.count() == 2

    db.create_collection("file_contains", edge=True)
    edges = db.collection("file_contains")
    r = edges.import_bulk([{"_from": "c", "_to": "x/1"}], from_prefix="files")
    assert r["created"] == 1
    [edge] = list(edges.all())
    assert edge["_from"] == "files/c"
    with pytest.raises(DocumentInsertError) as e:
        db.collection("nope").import_bulk([{"_key": "x"}])
    assert e.value.error_code == 1203


def test_full_count_explain_and_validate(arango_db):
    db = arango_db
    db.create_collection("repos")
    for i in range(30):
        db.collection("repos").insert({"_key": f"r{i}", "n": i})
    cursor = db.aql.execute("FOR r IN repos FILTER r.n >= 5 SORT r.n LIMIT 2, 3 RETURN r.n", full_count=True)
    assert list(cursor) == [7, 8, 9]
    assert cursor.statistics()["fullCount"] == 25
    assert "fullCount" not in db.aql.execute("RETURN 1").statistics()

    plan = db.aql.explain("FOR r IN repos FILTER r.n == @n RETURN r", bind_vars={"n": 1})
    assert plan["nodes"][0]["type"] == "SingletonNode"
    assert {"name": "repos", "type": "read"} in plan["collections"]
    assert plan["isModificationQuery"] is False
    plans = db.aql.explain("FOR r IN repos REMOVE r IN repos", all_plans=True)
    assert isinstance(plans, list) and plans[0]["isModificationQuery"] is True
    for text, bind, code in [("FOR r IN", None, 1501), ("RETURN @x", None, 1551),
                             ("FOR x IN missing RETURN x", None, 1203),
                             ("RETURN 1", {"unused": 1}, 1552)]:
        with pytest.raises(AQLQueryExplainError) as e:
            db.aql.explain(text, bind_vars=bind)
        assert e.value.error_code == code, text

    info = db.aql.validate("FOR r IN @@c FILTER r.n == @n RETURN r")
    assert info["parsed"] is True
    assert sorted(info["bind_vars"]) == ["@c", "n"]
    assert db.aql.validate("FOR r IN repos RETURN r")["collections"] == ["repos"]
    with pytest.raises(AQLQueryValidateError) as e:
        db.aql.validate("FOR r IN repos RETURN")
    assert e.value.error_code == 1501
