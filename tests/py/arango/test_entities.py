"""Code-entity reads and per-file deletion."""

from __future__ import annotations

from conftest import put


def test_name_matches_and_order(store):
    put(store,
        {"id": "e1", "name": "Exec[1]", "start_line": 30, "file": "a.py", "repo": "r"},
        {"id": "e0", "name": "Exec[0]", "start_line": 10, "file": "a.py", "repo": "r"},
        {"id": "e", "name": "Exec", "start_line": 20, "file": "b.py", "repo": "r"},
        {"id": "x", "name": "Executor", "start_line": 1, "file": "a.py", "repo": "r"},
        {"id": "open", "name": "Exec[", "start_line": 5, "file": "c.py", "repo": "s"})
    assert [d["_key"] for d in store.get_entity_by_name("Exec")] == ["e0", "e", "e1"]
    assert [d["_key"] for d in store.get_entity_by_name("Exec[0]")] == ["e0"]
    assert [d["_key"] for d in store.get_entity_by_name("Exec", file="a.py", repo="r")] == ["e0", "e1"]
    assert len(store.get_entity_by_name("Exec", file="", repo="")) == 3  # empty means no filter
    assert store.entity_exists("Exec") and store.entity_exists("Exec", repo="s")  # prefix match
    assert not store.entity_exists("Exec", repo="t") and not store.entity_exists("Execu")
    assert store.get_entity("e0")["name"] == "Exec[0]"
    assert store.get_entity("nope") is None


def test_file_exists_matches_bare_names(store):
    put(store, {"id": "u", "name": "u", "file": "lib/util.py", "repo": "r"})
    assert store.file_exists_in_entities("src/util.py")
    assert store.file_exists_in_entities("util.py", "r")
    assert not store.file_exists_in_entities("util.py", "other")
    assert not store.file_exists_in_entities("src/til.py")


def test_base_names_by_file(store):
    put(store, {"id": "f0", "name": "Foo[0]", "file": "a.py", "repo": "r"},
        {"id": "f1", "name": "Foo[1]", "file": "a.py", "repo": "r"},
        {"id": "b", "name": "bar", "file": "a.py", "repo": "r"},
        {"id": "n", "file": "a.py", "repo": "r"},
        {"id": "empty", "name": "baz", "file": "a.py", "repo": ""})
    assert store.get_entity_base_names_by_file("a.py", "r") == {"Foo", "bar"}
    assert store.get_entity_base_names_by_file("a.py", "") == {"baz"}
    assert store.get_entity_base_names_by_file("a.py") == {"Foo", "bar", "baz"}


def test_delete_entities_by_file(store, graphdb):
    put(store, {"id": "a1", "name": "f", "file": "src/a.py", "repo": "demo"},
        {"id": "a2", "name": "g", "file": "src/a.py", "repo": "demo"},
        {"id": "b1", "name": "h", "file": "src/b.py", "repo": "demo"},
        {"id": "o1", "name": "f", "file": "src/a.py", "repo": "other"})
    store.add_relationships_batch([
        {"from_entity": "f", "to_entity": "h", "type": "calls", "file": "src/a.py", "line": 1},
        {"from_entity": "h", "to_entity": "f", "type": "calls", "file": "src/b.py", "line": 2},
    ], repo="demo")
    store.add_file_contains_edges_batch([("src/a.py", "a1", "demo"), ("src/b.py", "b1", "demo")])
    store.db.collection("modified_in").insert({"_from": "code_entities/a1", "_to": "commits/c"})
    store._ensure_file_node("src/a.py")  # the vertex of no repository stays

    assert store.delete_entities_by_file("src/a.py", "demo") == 2
    q = graphdb.query
    assert sorted(q("FOR e IN code_entities RETURN e._key")) == ["b1", "o1"]
    assert q("FOR r IN relationships RETURN r.file") == ["src/b.py"]  # now dangling, kept
    assert q("FOR e IN file_contains RETURN e._to") == ["code_entities/b1"]
    assert q("FOR e IN modified_in RETURN e") == []
    assert sorted(q("FOR f IN files RETURN f._key")) == ["demo__src_b_py", "src_a_py"]
    assert store.delete_entities_by_file("src/a.py", "demo") == 0

    # Without a repository: every repository's entities, but only the unscoped vertex.
    assert store.delete_entities_by_file("src/a.py") == 1
    assert q("FOR f IN files RETURN f._key") == ["demo__src_b_py"]
