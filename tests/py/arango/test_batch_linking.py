"""A batch of relationships is resolved together: the stored graph equals what
one add_relationship per item stores (same keys, ends, kinds, file and symbol
vertices), and the requests do not grow with the batch."""

from __future__ import annotations

import logging

import pytest

from conftest import put, route_counts

GRAPH = ["relationships", "symbol_nodes", "files"]

ENTITIES = [
    {"id": "solo", "name": "solo", "file": "src/a.py", "start_line": 5},
    {"id": "twice_a", "name": "twice", "file": "src/a.py", "start_line": 9},
    {"id": "twice_b", "name": "twice", "file": "src/b.py", "start_line": 1},  # ambiguous outside a.py
    {"id": "big0", "name": "big[0]", "file": "src/c.py", "start_line": 1},
    {"id": "big1", "name": "big[1]", "file": "src/c.py", "start_line": 40},  # chunks of one file
    {"id": "main", "name": "main", "file": "src/b.py", "start_line": 3},
    {"id": "other_repo", "name": "elsewhere", "file": "src/z.py", "start_line": 1, "repo": "other"},
    # one start line for two entities that answer "tie": the first by key wins
    {"id": "tie_b", "name": "tie", "file": "src/a.py", "start_line": 2},
    {"id": "tie_a", "name": "tie[0]", "file": "src/a.py", "start_line": 2},
    # "nest[1][2]" answers "nest[1]" and "nest"; "open[" answers only itself
    {"id": "nest", "name": "nest[1][2]", "file": "src/a.py", "start_line": 7},
    {"id": "open", "name": "open[", "file": "src/a.py", "start_line": 8},
]

ITEMS = [
    # callee found in the file, found once in the repository, ambiguous, chunked, missing
    {"from_entity": "main", "to_entity": "twice", "type": "calls", "file": "src/a.py", "line": 3},
    {"from_entity": "main", "to_entity": "solo", "type": "calls", "file": "src/b.py", "line": 4},
    {"from_entity": "main", "to_entity": "twice", "type": "calls", "file": "src/b.py", "line": 5},
    {"from_entity": "main", "to_entity": "twice", "type": "calls", "file": "src/q.py", "line": 6},
    {"from_entity": "main", "to_entity": "big", "type": "calls", "file": "src/b.py", "line": 7},
    {"from_entity": "main", "to_entity": "big[1]", "type": "calls", "file": "src/b.py", "line": 8},
    {"from_entity": "main", "to_entity": "print", "type": "calls", "file": "src/b.py", "line": 9},
    {"from_entity": "main", "to_entity": "elsewhere", "type": "calls", "file": "src/b.py", "line": 10},
    {"from_entity": "main", "to_entity": "print", "type": "calls", "file": "src/b.py", "line": 11},
    {"from_entity": "main", "to_entity": "tie", "type": "calls", "file": "src/a.py", "line": 12},
    {"from_entity": "main", "to_entity": "nest[1][5]", "type": "calls", "file": "src/a.py", "line": 13},
    {"from_entity": "main", "to_entity": "nest[0]", "type": "calls", "file": "src/a.py", "line": 14},
    {"from_entity": "main", "to_entity": "open", "type": "calls", "file": "src/a.py", "line": 15},
    # imports: the file is the source; without a file, the importing name is
    {"from_entity": "x", "to_entity": "os.path", "type": "imports", "file": "src/a.py", "line": 1},
    {"from_entity": "src/d.py", "to_entity": "solo", "type": "imports"},
    {"from_entity": "", "to_entity": "", "type": "imports"},
    # explicit ends, no file, no line, names that are only a chunk suffix
    {"from_entity": "a", "to_entity": "b", "type": "uses", "from_vertex_id": "files/f1",
     "to_vertex_id": "custom/thing"},
    {"from_entity": "[2]", "to_entity": "solo", "type": "calls"},
    {"from_entity": "solo", "to_entity": "twice", "type": "calls"},
    # names of one vertex key: the last end that names it gives its fields
    {"from_entity": "x", "to_entity": "os_path", "type": "imports", "file": "src/a.py", "line": 2},
    {"from_entity": "main", "to_entity": "pr.int", "type": "calls", "file": "src/b.py", "line": 16},
    {"from_entity": "main", "to_entity": "pr_int", "type": "calls", "file": "src/b.py", "line": 17},
]


def per_item(store, items, repo):
    """One add_relationship per item, with the metadata that stores what the batch stores."""
    for it in items:
        meta = {k: it[k] for k in ("file", "line") if it.get(k)}
        if repo:
            meta["repo"] = repo
        store.add_relationship(it["from_entity"], it["to_entity"], it["type"], meta,
                               it.get("from_vertex_id"), it.get("to_vertex_id"))


def stored(graphdb) -> dict:
    return {name: graphdb.query(f"FOR d IN {name} SORT d._key RETURN UNSET(d, '_rev')") for name in GRAPH}


def reset(store, graphdb, repo):
    for name in GRAPH + ["code_entities"]:
        graphdb.query(f"FOR d IN {name} REMOVE d IN {name}")
    put(store, *({"repo": repo, **e} for e in ENTITIES))
    # Vertices stored before: a symbol vertex with a field of its own, a file vertex.
    scope = repo or "global"
    store.db.collection("symbol_nodes").insert({"_key": f"{scope}__symbol__print", "name": "print",
                                                "kind": "symbol", "note": "kept"})
    store.db.collection("files").insert({"_key": (f"{repo}__" if repo else "") + "src_a_py",
                                         "path": "src/a.py", "own": True})


@pytest.mark.parametrize("repo", ["demo", None])
@pytest.mark.parametrize("picked", [slice(None), slice(0, 1), slice(13, 16), slice(None, None, -1)])
def test_batch_stores_what_single_writes_store(store, graphdb, repo, picked):
    items = ITEMS[picked]
    reset(store, graphdb, repo)
    per_item(store, items, repo)
    expected = stored(graphdb)
    reset(store, graphdb, repo)
    assert store.add_relationships_batch(items, repo=repo) == len(items)  # one row per item, repeated ones too
    got = stored(graphdb)
    for name in GRAPH:
        assert got[name] == expected[name], name
    kinds = {(e["to_name"], e["to_kind"]) for e in got["relationships"]}
    if picked == slice(None):  # the table reaches every rule
        assert {k for _, k in kinds} == {"code_entity", "symbol", "custom"}


def test_batch_requests_do_not_grow_with_the_batch(store, graphdb, graphdb_server):
    put(store, *({"repo": "demo", **e} for e in ENTITIES))
    counts = {}
    # 1500 edges: more rows than a cursor's default batch, still one reply
    for n in (15, 150, 1500):
        items = [{**ITEMS[i % len(ITEMS)], "line": 1000 + i} for i in range(n)]
        before = sum(route_counts(graphdb_server).values())
        store.add_relationships_batch(items, repo="demo")
        counts[n] = sum(route_counts(graphdb_server).values()) - before
    assert counts[1500] == counts[150] == counts[15] <= 6



def test_large_batch_stores_and_logs_what_small_batches_do(store, graphdb, caplog):
    """Thousands of items are prepared in slices: the edges, the vertices and the
    log lines of the items that fail are those of the same items in small batches."""
    items = [{**ITEMS[i % len(ITEMS)], "line": 1000 + i} for i in range(9000)]
    for at in (5, 4100, 8999):  # an end the server would refuse, in several slices
        items[at] = {**items[at], "to_vertex_id": f"bad id {at}"}
    items[6000] = "not a map"
    got = {}
    for name, size in (("small", 500), ("large", len(items))):
        reset(store, graphdb, "demo")
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
            written = sum(store.add_relationships_batch(items[i:i + size], repo="demo")
                          for i in range(0, len(items), size))
        logged = [r.getMessage() for r in caplog.records if r.name == "kestrune.storage.arango"]
        got[name] = written, stored(graphdb), logged
    assert got["large"] == got["small"]
    written, _, logged = got["large"]
    assert written == len(items) - 4 and len(logged) == 4


# Paths ensured per repository: a vertex that exists keeps its fields, two
# paths of one key keep the first path, a path named twice is one vertex,
# the same path under another repository (or none) is another vertex.
VERTICES = {"demo": ["src/a.py", "src/new.py", "src/new_py", "src/new.py"], "": ["src/a.py"],
            "other": ["src/a.py"]}


def test_file_vertex_batch_stores_what_single_ensures_store(store, graphdb, graphdb_server):
    reset(store, graphdb, "demo")
    single = {repo: [store._ensure_file_node(p, repo=repo) for p in paths] for repo, paths in VERTICES.items()}
    expected = stored(graphdb)["files"]
    reset(store, graphdb, "demo")
    before = sum(route_counts(graphdb_server).values())
    batched = {repo: store._ensure_file_nodes(paths, repo=repo) for repo, paths in VERTICES.items()}
    assert sum(route_counts(graphdb_server).values()) - before == len(VERTICES)
    assert batched == single
    assert stored(graphdb)["files"] == expected
    assert store._ensure_file_nodes([], repo="demo") == []
