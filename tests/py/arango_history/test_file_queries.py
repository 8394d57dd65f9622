"""Per-file entity reads, targeted deletions and path moves."""

from __future__ import annotations

import pytest
from history_fixtures import arango_settings, coll, requests_sent, store  # noqa: F401


def entity(key, file="src/app/util.py", repo="demo", start=1, type_="function", **extra):
    return {"_key": key, "name": key, "type": type_, "file": file, "repo": repo, "start_line": start,
            "end_line": start + 1, "language": "python", "text": "abcdefgh", **extra}


@pytest.fixture
def entities(store, coll):
    def insert(*docs):
        for d in docs:
            coll("code_entities").insert(d)
    return insert


def test_entities_by_file_match_rule_types_and_repo(store, entities):
    entities(entity("exact", start=3), entity("same_name", file="lib/util.py", start=1),
             entity("bare", file="util.py", start=2), entity("other_repo", repo="x", start=0),
             entity("a_file", type_="file", start=0), entity("suffix", file="lib/xutil.py"))
    names = lambda rows: [r["name"] for r in rows]  # noqa: E731
    assert names(store.get_entities_by_file("src/app/util.py", repo="demo")) == ["same_name", "bare", "exact"]
    assert names(store.get_entities_by_file("src/app/util.py", repo="")) == [
        "other_repo", "same_name", "bare", "exact"]
    assert names(store.get_entities_by_file("src/app/util.py", "demo", [])) == ["same_name", "bare", "exact"]
    assert names(store.get_entities_by_file("src/app/util.py", "demo", ["file"])) == ["a_file"]
    assert names(store.get_entities_by_file("util.py", "demo")) == ["same_name", "bare", "exact"]
    rows = store.get_entities_by_file("src/app/util.py", "demo")
    assert list(rows[0]) == ["name", "type", "start_line", "end_line", "file", "repo", "language"]
    rows = store.get_entities_by_file("src/app/util.py", "demo", include_text=True, max_text_length=5)
    assert rows[0]["text"] == "abcde" and list(rows[0])[-1] == "text"


def test_entities_by_file_pages(store, coll):
    docs = [entity(f"e{i:03d}", start=i) for i in range(150)]
    store._aql_list("FOR d IN @docs INSERT d INTO code_entities RETURN 1", {"docs": docs})
    first = store.get_entities_by_file("src/app/util.py")
    second = store.get_entities_by_file("src/app/util.py", offset=100, limit=100)
    assert [r["start_line"] for r in first] == list(range(100))
    assert [r["start_line"] for r in second] == list(range(100, 150))


def test_entity_records(store, entities):
    entities(entity("k1", start=2), entity("k2", start=1, language=None), entity("f", type_="file"),
             entity("o", repo="other"))
    rows = store.get_entity_records_by_file("src/app/util.py", repo="demo")
    assert [(r["id"], r["key"]) for r in rows] == [("code_entities/k2", "k2"), ("code_entities/k1", "k1")]
    assert list(rows[0]) == ["id", "key", "name", "type", "start_line", "end_line", "file", "repo",
                             "language"]
    assert rows[0]["language"] is None
    assert len(store.get_entity_records_by_file("util.py", limit=1)) == 1


def test_delete_entities_by_ids_with_edges(store, entities, coll, requests_sent):
    entities(entity("a"), entity("b"), entity("c"))
    rel = coll("relationships")
    rel.insert({"_key": "r1", "_from": "code_entities/a", "_to": "symbol_nodes/s"})
    rel.insert({"_key": "r2", "_from": "files/f", "_to": "code_entities/b"})
    rel.insert({"_key": "r3", "_from": "code_entities/c", "_to": "symbol_nodes/s"})
    coll("file_contains").insert({"_key": "fc", "_from": "files/f", "_to": "code_entities/a"})
    coll("modified_in").insert({"_key": "mi", "_from": "code_entities/b", "_to": "commits/x"})
    removed = store.delete_entities_by_ids([" code_entities/a ", "a", "b", "", "x/", "gone"])
    assert removed == 2
    assert store._aql_list("FOR e IN code_entities RETURN e._key") == ["c"]
    assert store._aql_list("FOR e IN relationships RETURN e._key") == ["r3"]
    assert store._aql_list("FOR e IN file_contains RETURN 1") == []
    assert store._aql_list("FOR e IN modified_in RETURN 1") == []
    requests_sent()
    assert store.delete_entities_by_ids([]) == 0
    assert store.delete_entities_by_ids(["  ", ""]) == 0
    assert requests_sent() == 0


def test_delete_relationships_by_line_ranges(store, coll, requests_sent):
    rel = coll("relationships")
    for line in [None, 4, 5, 6, 7, 8, 12]:
        doc = {"_key": f"l{line}", "_from": "a/1", "_to": "b/1", "file": "a.py", "repo": "demo"}
        if line is not None:
            doc["line"] = line
        rel.insert(doc)
    rel.insert({"_key": "other", "_from": "a/1", "_to": "b/1", "file": "a.py", "repo": "x", "line": 5})
    assert store.delete_relationships_by_file_and_line_ranges("a.py", [(5, 7), (12, 3)], repo="demo") == 4
    assert sorted(store._aql_list("FOR r IN relationships RETURN r._key")) == ["l4", "l8", "lNone", "other"]
    assert store.delete_relationships_by_file_and_line_ranges("a.py", [(0, 0)]) == 0
    requests_sent()
    assert store.delete_relationships_by_file_and_line_ranges("a.py", []) == 0
    assert requests_sent() == 0
    with pytest.raises(ValueError):
        store.delete_relationships_by_file_and_line_ranges("a.py", [(1, 2, 3)])
    with pytest.raises(ValueError):
        store.delete_relationships_by_file_and_line_ranges("a.py", [("x", 2)])
    assert requests_sent() == 0


# (file, repo, line) of stored edges; removals by several files at once
# remove what one removal per file removes.
EDGES = [("a.py", "demo", 5), ("a.py", "demo", None), ("a.py", "demo", 9), ("a.py", "x", 5),
         ("b.py", "demo", 1), ("b.py", "demo", "7"), ("c.py", "demo", 5), ("", "demo", 5)]
REMOVALS = [  # files, ranges, repo
    (["a.py", "b.py"], [(0, 2**31 - 1)], "demo"),
    (["a.py", "b.py", "a.py"], [(5, 5), (1, 1)], "demo"),
    (["a.py", "c.py"], [(5, 7)], None),
    (["", "zz.py"], [(1, 10)], "demo"),
]


@pytest.mark.parametrize("files,ranges,repo", REMOVALS)
def test_delete_relationships_of_several_files(store, coll, requests_sent, files, ranges, repo):
    def fill():
        store._aql_list("FOR r IN relationships REMOVE r IN relationships")
        for i, (file, edge_repo, line) in enumerate(EDGES):
            doc = {"_key": f"e{i}", "_from": "a/1", "_to": "b/1", "file": file, "repo": edge_repo}
            if line is not None:
                doc["line"] = line
            coll("relationships").insert(doc)

    def left():
        return sorted(store._aql_list("FOR r IN relationships RETURN r._key"))

    fill()
    one_by_one = sum(store.delete_relationships_by_file_and_line_ranges(f, ranges, repo=repo) for f in set(files))
    expected = left()
    fill()
    requests_sent()
    assert store.delete_relationships_by_files_and_line_ranges(files, ranges, repo=repo) == one_by_one
    assert requests_sent() == 1
    assert left() == expected


def test_delete_relationships_of_no_files_sends_nothing(store, requests_sent):
    requests_sent()
    assert store.delete_relationships_by_files_and_line_ranges([], [(1, 2)], repo="demo") == 0
    assert store.delete_relationships_by_files_and_line_ranges(["a.py"], [], repo="demo") == 0
    assert requests_sent() == 0
    with pytest.raises(ValueError):
        store.delete_relationships_by_files_and_line_ranges(["a.py"], [(1, 2, 3)])


def test_update_entity_path_moves_entities_edges_and_vertex(store, entities, coll):
    entities(entity("a", file="old.py"), entity("b", file="old.py"), entity("o", file="old.py", repo="x"))
    store._ensure_file_node("old.py", repo="demo")
    rel = coll("relationships")
    rel.insert({"_key": "r1", "_from": "files/demo__old_py", "_to": "code_entities/a", "file": "old.py", "repo": "demo"})
    rel.insert({"_key": "r2", "_from": "code_entities/a", "_to": "files/demo__old_py", "file": "z.py", "repo": "demo"})
    assert store.update_entity_path("old.py", "new.py", repo="demo") == 2
    assert sorted(store._aql_list("FOR e IN code_entities FILTER e.file == 'new.py' RETURN e._key")) == ["a", "b"]
    assert coll("code_entities").get("o")["file"] == "old.py"
    r1, r2 = coll("relationships").get("r1"), coll("relationships").get("r2")
    assert (r1["file"], r1["_from"]) == ("new.py", "files/demo__new_py")
    assert (r2["file"], r2["_to"]) == ("z.py", "files/demo__new_py")
    assert not coll("files").has("demo__old_py")
    assert coll("files").get("demo__new_py")["path"] == "new.py"


def test_update_entity_path_without_entities_and_existing_vertex(store, coll):
    coll("files").insert({"_key": "demo__new_py", "path": "new.py", "repo": "demo", "mark": 1})
    coll("relationships").insert({"_key": "r", "_from": "files/demo__old_py", "_to": "x/1",
                                  "file": "old.py", "repo": "demo"})
    assert store.update_entity_path("old.py", "new.py", "demo") == 0
    assert coll("files").get("demo__new_py")["mark"] == 1
    assert coll("relationships").get("r")["_from"] == "files/demo__new_py"


def test_update_entity_path_unconnected_returns_zero():
    from kestrune.storage.arango import ArangoClient

    assert ArangoClient().update_entity_path("a", "b") == 0
