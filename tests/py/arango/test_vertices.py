"""File and symbol vertices, entity candidates and the endpoint rule."""

from __future__ import annotations

import logging

import pytest

from conftest import put
from kestrune.storage.arango import ArangoClient


def test_file_vertices(store, graphdb_server):
    from conftest import route_counts, sent

    assert store._ensure_file_node("src/a.py", "demo") == "files/demo__src_a_py"
    files = store.db.collection("files")
    assert {k: v for k, v in files.get("demo__src_a_py").items() if not k.startswith("_")} == {
        "path": "src/a.py", "repo": "demo"}
    before = route_counts(graphdb_server)
    assert store._ensure_file_node("src/a_py", "demo") == "files/demo__src_a_py"
    assert "POST /_api/document/{collection}" not in sent(before, route_counts(graphdb_server))
    assert files.get("demo__src_a_py")["path"] == "src/a.py"
    assert store._ensure_file_node("src/a.py", "") == "files/src_a_py"
    assert "repo" not in files.get("src_a_py")
    assert store.get_indexed_file_paths("demo") == ["src/a.py"]
    assert store.get_indexed_file_paths(None) == ["src/a.py"]  # the vertex without a repository


@pytest.mark.parametrize("batch", [False, True])
def test_refused_file_vertex_is_logged_and_still_named(arango_settings, graphdb, caplog, batch):
    # An edge collection where the vertices belong: connect leaves it, inserts fail.
    graphdb.request("POST", "/_api/collection", {"name": "files", "type": 3})
    store = ArangoClient()
    store.connect()
    assert graphdb.request("GET", "/_api/collection/files").body["type"] == 3
    paths = ["src/a.py", "src/b.py"] if batch else ["src/a.py"]
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        if batch:  # the batch that fails is ensured one by one, each failure logged
            ids = store._ensure_file_nodes(paths, "demo")
        else:
            ids = [store._ensure_file_node(paths[0], "demo")]
    assert ids == ["files/demo__src_a_py", "files/demo__src_b_py"][:len(paths)]
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == len(paths)
    for message, key in zip(messages, ["demo__src_a_py", "demo__src_b_py"]):
        assert message.startswith(f"Failed to upsert file node {key}: ")


def test_indexed_paths_of_repositories_whose_keys_share_a_prefix(store):
    # "de.mo" and "de_mo" sanitize alike, "de_mo_" keys start like "de_mo"'s,
    # "_x" keys start with "e_x": each repository lists its own vertices only.
    paths = {"de.mo": ["a.py"], "de_mo": ["a.py", "b.py"], "de_mo_": ["c.py"], "_x": ["d.py"], "e_x": ["f.py"]}
    for repo, files in paths.items():
        for path in files:
            store._ensure_file_node(path, repo)
    store._ensure_file_node("g.py")
    listed = {repo: sorted(store.get_indexed_file_paths(repo)) for repo in [*paths, "", "nobody"]}
    # "de.mo"'s a.py took the key that "de_mo"'s a.py would have had.
    assert listed == {"de.mo": ["a.py"], "de_mo": ["b.py"], "de_mo_": ["c.py"], "_x": ["d.py"], "e_x": ["f.py"],
                      "": [], "nobody": []}
    assert store.get_indexed_file_paths(None) == ["g.py"]


def test_indexed_paths_without_files_collection(store, graphdb):
    assert graphdb.request("DELETE", "/_api/collection/files").status == 200
    assert store.get_indexed_file_paths("demo") == []


def test_symbol_vertices(store):
    symbols = store.db.collection("symbol_nodes")
    assert store._ensure_symbol_node("Exec[2]", "demo") == "symbol_nodes/demo__symbol__Exec"
    doc = symbols.get("demo__symbol__Exec")
    assert (doc["name"], doc["kind"], doc["repo"]) == ("Exec", "symbol", "demo")
    assert store._ensure_symbol_node("os.path", None, "module") == "symbol_nodes/global__module__os_path"
    assert "repo" not in symbols.get("global__module__os_path")
    assert store._ensure_symbol_node("a[1][2]", "demo") == "symbol_nodes/demo__symbol__a"
    assert symbols.get("demo__symbol__a")["name"] == "a[1]"


def test_entity_candidates(store):
    put(store,
        {"id": "e", "name": "Exec", "file": "a.py", "repo": "r", "start_line": 3},
        {"id": "e0", "name": "Exec[0]", "file": "a.py", "repo": "r", "start_line": 1},
        {"id": "ea", "name": "Exec[a]", "file": "b.py", "repo": "r", "start_line": 2},
        {"id": "x", "name": "Executor", "file": "a.py", "repo": "r", "start_line": 0},
        {"id": "open", "name": "Exec[0", "file": "a.py", "repo": "r", "start_line": 0},
        {"id": "blank", "name": "Exec", "file": "a.py", "repo": "", "start_line": 9})
    ids = [row["id"] for row in store._entity_candidates("Exec", "r")]
    assert ids == ["code_entities/e0", "code_entities/ea", "code_entities/e"]
    assert store._entity_candidates("Exec[1]", "r") == store._entity_candidates("Exec", "r")
    assert list(store._entity_candidates("Exec", "r")[0]) == ["id", "name", "file"]
    assert store._entity_candidates("[3]") == []
    assert len(store._entity_candidates("Exec", "r", limit=0)) == 1
    assert len(store._entity_candidates("Exec", "r", limit=-5)) == 1
    assert len(store._entity_candidates("Exec")) == 4  # every repository
    assert [r["id"] for r in store._entity_candidates("Exec", "")] == ["code_entities/blank"]


def test_entity_resolution(store):
    put(store,
        {"id": "pa", "name": "parse", "file": "a.py", "repo": "r", "start_line": 1},
        {"id": "pb", "name": "parse", "file": "b.py", "repo": "r", "start_line": 1},
        {"id": "x0", "name": "Exec[0]", "file": "a.py", "repo": "r", "start_line": 10},
        {"id": "x1", "name": "Exec[1]", "file": "a.py", "repo": "r", "start_line": 40},
        *[{"id": f"f{i}", "name": "f", "file": "a.py", "repo": "r", "start_line": i} for i in range(6)],
        {"id": "f9", "name": "f", "file": "b.py", "repo": "r", "start_line": 99})
    resolve = store._resolve_entity_vertex
    assert resolve("parse", "r") is None  # ambiguous
    assert resolve("parse", "r", "b.py") == "code_entities/pb"
    assert resolve("parse", "r", "c.py") is None
    assert resolve("Exec", "r") == "code_entities/x0"
    assert resolve("f", "r") == "code_entities/f0"  # the seventh is beyond the limit of 6
    assert resolve("", "r") is None and resolve(None) is None


@pytest.mark.parametrize(
    "endpoint, name, rel_type, file_path, explicit, expected",
    [
        ("to", "anything", "calls", None, "code_entities/abc", ("code_entities/abc", "code_entity")),
        ("to", "x", "calls", None, "symbol_nodes/x", ("symbol_nodes/x", "symbol")),
        ("to", "x", "calls", None, "files/x", ("files/x", "file")),
        ("to", "x", "calls", None, "commits/x", ("commits/x", "custom")),
        ("to", "x", "calls", None, "code_entities", ("code_entities", "code_entity")),
        ("from", "main", "imports", "src/a.py", None, ("files/demo__src_a_py", "file")),
        ("from", "src/a.py", "imports", "", None, ("files/demo__src_a_py", "file")),
        ("to", "main", "imports", "src/a.py", None, ("code_entities/m", "code_entity")),
        ("to", "os", "imports", "src/a.py", None, ("symbol_nodes/demo__module__os", "symbol")),
        ("from", "os", "Imports", "src/a.py", None, ("symbol_nodes/demo__symbol__os", "symbol")),
        ("from", "main", "calls", "src/a.py", None, ("code_entities/m", "code_entity")),
    ],
)
def test_endpoint_rule_order(store, endpoint, name, rel_type, file_path, explicit, expected):
    put(store, {"id": "m", "name": "main", "file": "src/a.py", "repo": "demo", "start_line": 1})
    got = store._resolve_relationship_endpoint(
        endpoint=endpoint, entity_name=name, rel_type=rel_type, repo="demo", file_path=file_path,
        explicit_vertex_id=explicit)
    assert got == expected
    if endpoint == "to" and name == "os":
        assert store.db.collection("symbol_nodes").get("demo__module__os")["kind"] == "module"
