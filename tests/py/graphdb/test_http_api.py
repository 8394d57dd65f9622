"""ArangoDB HTTP API subset: status codes, bodies and error numbers."""

from __future__ import annotations

import pytest

from fixtures_graphdb import HttpClient


def test_databases(graphdb_server, graphdb):
    admin = HttpClient(graphdb_server.port)
    r = admin.request("GET", "/_api/database")
    assert r.status == 200 and r.body["error"] is False and r.body["code"] == 200
    assert "_system" in r.body["result"] and graphdb.name in r.body["result"]
    cases = [
        ({"name": graphdb.name}, 409, 1207),
        ({"name": "1abc"}, 400, 1229),
        ({"name": ""}, 400, 1229),
        ({}, 400, 1229),
    ]
    for body, status, num in cases:
        r = admin.request("POST", "/_api/database", body)
        assert (r.status, r.body["errorNum"]) == (status, num), body
    # Database management only in _system.
    r = graphdb.request("GET", "/_api/database")
    assert (r.status, r.body["errorNum"]) == (403, 1230)
    r = graphdb.request("GET", "/_api/database/current")
    assert r.body["result"]["name"] == graphdb.name
    assert admin.request("GET", "/_api/version").body["server"] == "arango"
    admin.close()


def test_collections(graphdb):
    r = graphdb.request("POST", "/_api/collection", {"name": "users"})
    assert r.status == 200 and r.body["type"] == 2 and r.body["name"] == "users"
    r = graphdb.request("POST", "/_api/collection", {"name": "knows", "type": 3})
    assert r.status == 200 and r.body["type"] == 3
    for body, status, num in [
        ({"name": "users"}, 409, 1207),
        ({"name": "bad name"}, 400, 1208),
        ({}, 400, 1208),
    ]:
        r = graphdb.request("POST", "/_api/collection", body)
        assert (r.status, r.body["errorNum"]) == (status, num), body
    names = {c["name"] for c in graphdb.request("GET", "/_api/collection").body["result"]}
    assert {"users", "knows"} <= names
    assert graphdb.request("GET", "/_api/collection/users").body["status"] == 3
    graphdb.request("POST", "/_api/document/users", {"_key": "a"})
    graphdb.request("POST", "/_api/document/users", {"_key": "b"})
    assert graphdb.request("GET", "/_api/collection/users/count").body["count"] == 2
    assert graphdb.request("GET", "/_api/collection/users/properties").body["waitForSync"] is False
    assert graphdb.request("PUT", "/_api/collection/users/truncate").status == 200
    assert graphdb.request("GET", "/_api/collection/users/count").body["count"] == 0
    assert graphdb.request("DELETE", "/_api/collection/users").status == 200
    for method, path in [("GET", "/_api/collection/users"), ("GET", "/_api/collection/users/count"),
                         ("PUT", "/_api/collection/users/truncate"), ("DELETE", "/_api/collection/users"),
                         ("POST", "/_api/document/users")]:
        r = graphdb.request(method, path, {} if method == "POST" else None)
        assert (r.status, r.body["errorNum"]) == (404, 1203), (method, path)


def test_indexes(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "files"})
    spec = {"type": "persistent", "fields": ["repo", "path"], "unique": True}
    r = graphdb.request("POST", "/_api/index?collection=files", spec)
    assert r.status == 201 and r.body["isNewlyCreated"] is True
    assert r.body["fields"] == ["repo", "path"] and r.body["unique"] is True
    again = graphdb.request("POST", "/_api/index?collection=files", {**spec, "type": "hash"})
    assert again.status == 200 and again.body["isNewlyCreated"] is False
    assert again.body["id"] == r.body["id"]
    listing = graphdb.request("GET", "/_api/index?collection=files").body
    assert [ix["type"] for ix in listing["indexes"]][0] == "primary"
    assert r.body["id"] in listing["identifiers"]

    # Unique index enforced on insert; creation over duplicates fails and leaves nothing.
    graphdb.request("POST", "/_api/document/files", {"repo": "r", "path": "p"})
    r = graphdb.request("POST", "/_api/document/files", {"repo": "r", "path": "p"})
    assert (r.status, r.body["errorNum"]) == (409, 1210)
    for path in ("q1", "q2"):
        assert graphdb.request("POST", "/_api/document/files", {"repo": "r", "path": path, "lang": "py"}).status == 202
    r = graphdb.request("POST", "/_api/index?collection=files",
                        {"type": "persistent", "fields": ["lang"], "unique": True})
    assert r.body["errorNum"] == 1210 and r.status in (400, 409)
    assert len(graphdb.request("GET", "/_api/index?collection=files").body["indexes"]) == 2

    for query, body, status, num in [
        ("collection=nope", spec, 404, 1203),
        ("collection=files", {"type": "fulltext", "fields": ["a"]}, 400, 10),
        ("collection=files", {"type": "persistent", "fields": []}, 400, 10),
    ]:
        r = graphdb.request("POST", f"/_api/index?{query}", body)
        assert (r.status, r.body["errorNum"]) == (status, num), body


def test_document_lifecycle(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "docs"})
    r = graphdb.request("POST", "/_api/document/docs?returnNew=true", {"_key": "k1", "a": {"x": 1, "y": 2}, "b": 1})
    assert r.status == 202
    assert r.body["_id"] == "docs/k1" and r.body["_key"] == "k1" and r.body["new"]["b"] == 1
    assert r.headers["etag"] == f'"{r.body["_rev"]}"'
    assert "error" not in r.body
    rev1 = r.body["_rev"]

    got = graphdb.request("GET", "/_api/document/docs/k1")
    assert got.status == 200 and got.body["a"] == {"x": 1, "y": 2} and got.body["_rev"] == rev1
    assert graphdb.request("HEAD", "/_api/document/docs/k1").status == 200
    assert graphdb.request("GET", "/_api/document/docs/k1", headers={"If-None-Match": f'"{rev1}"'}).status == 304
    r = graphdb.request("GET", "/_api/document/docs/k1", headers={"If-Match": '"stale"'})
    assert (r.status, r.body["errorNum"], r.body["_rev"]) == (412, 1200, rev1)

    # PATCH defaults: keepNull true, mergeObjects true.
    r = graphdb.request("PATCH", "/_api/document/docs/k1", {"a": {"y": 3}, "b": None})
    assert r.status == 202 and r.body["_oldRev"] == rev1 and r.body["_rev"] != rev1
    assert graphdb.request("GET", "/_api/document/docs/k1").body["a"] == {"x": 1, "y": 3}
    assert graphdb.request("GET", "/_api/document/docs/k1").body["b"] is None
    graphdb.request("PATCH", "/_api/document/docs/k1?keepNull=false&mergeObjects=false", {"a": {"y": 4}, "b": None})
    doc = graphdb.request("GET", "/_api/document/docs/k1").body
    assert doc["a"] == {"y": 4} and "b" not in doc

    # If-Match on writes.
    r = graphdb.request("PUT", "/_api/document/docs/k1", {"c": 1}, headers={"If-Match": f'"{rev1}"'})
    assert (r.status, r.body["errorNum"]) == (412, 1200)
    current = graphdb.request("GET", "/_api/document/docs/k1").body["_rev"]
    r = graphdb.request("PUT", "/_api/document/docs/k1?returnOld=true", {"c": 1}, headers={"If-Match": f'"{current}"'})
    assert r.status == 202 and r.body["old"]["a"] == {"y": 4}
    doc = graphdb.request("GET", "/_api/document/docs/k1").body
    assert "a" not in doc and doc["c"] == 1

    r = graphdb.request("DELETE", "/_api/document/docs/k1")
    assert r.status == 202 and r.body["_key"] == "k1"
    for method in ("GET", "PATCH", "PUT", "DELETE"):
        r = graphdb.request(method, "/_api/document/docs/k1", {} if method in ("PATCH", "PUT") else None)
        assert (r.status, r.body["errorNum"]) == (404, 1202), method
    assert graphdb.request("HEAD", "/_api/document/docs/k1").status == 404


def test_document_keys_and_edges(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "docs"})
    graphdb.request("POST", "/_api/collection", {"name": "links", "type": 3})
    odd_key = "a:b(c)+d,e=f;$!*'%@.-_"
    r = graphdb.request("POST", "/_api/document/docs", {"_key": odd_key})
    assert r.status == 202
    encoded = "".join(c if c.isalnum() else f"%{ord(c):02X}" for c in odd_key)
    assert graphdb.request("GET", f"/_api/document/docs/{encoded}").body["_key"] == odd_key
    for key in ["", "a b", "a/b", "x" * 255, "é", 12]:
        r = graphdb.request("POST", "/_api/document/docs", {"_key": key})
        assert (r.status, r.body["errorNum"]) == (400, 1221), key
    assert graphdb.request("POST", "/_api/document/docs", {"_key": "x" * 254}).status == 202
    r = graphdb.request("POST", "/_api/document/docs", {"_key": odd_key})
    assert (r.status, r.body["errorNum"]) == (409, 1210)
    # Generated keys; _id and _rev of the body are ignored.
    r = graphdb.request("POST", "/_api/document/docs", {"_id": "other/x", "_rev": "zzz", "v": 1})
    assert r.body["_id"] == "docs/" + r.body["_key"] and r.body["_rev"] != "zzz"

    # Edges need well-formed _from/_to; the vertices need not exist.
    ok = graphdb.request("POST", "/_api/document/links", {"_from": "docs/a", "_to": "nowhere/b"})
    assert ok.status == 202
    for body in [{"_to": "docs/a"}, {"_from": "docs/a"}, {"_from": "docs", "_to": "docs/a"},
                 {"_from": "docs/a b", "_to": "docs/a"}, {"_from": 1, "_to": "docs/a"}]:
        r = graphdb.request("POST", "/_api/document/links", body)
        assert (r.status, r.body["errorNum"]) == (400, 1233), body


def test_batch_insert_reports_errors_per_document(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "docs"})
    r = graphdb.request("POST", "/_api/document/docs", [{"_key": "a"}, {"_key": "a"}, {"_key": "b c"}, {"_key": "c"}])
    assert r.status == 202
    assert [("error" in item) for item in r.body] == [False, True, True, False]
    assert r.body[1]["errorNum"] == 1210 and r.body[2]["errorNum"] == 1221
    assert graphdb.request("GET", "/_api/collection/docs/count").body["count"] == 2
    assert "x-arango-error-codes" in r.headers


def test_insert_overwrite_modes(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "docs"})
    graphdb.request("POST", "/_api/document/docs", {"_key": "k", "a": 1, "o": {"x": 1}})
    r = graphdb.request("POST", "/_api/document/docs?overwriteMode=ignore", {"_key": "k", "a": 2})
    assert r.status == 202
    assert graphdb.request("GET", "/_api/document/docs/k").body["a"] == 1
    graphdb.request("POST", "/_api/document/docs?overwriteMode=update", {"_key": "k", "o": {"y": 2}})
    assert graphdb.request("GET", "/_api/document/docs/k").body["o"] == {"x": 1, "y": 2}
    r = graphdb.request("POST", "/_api/document/docs?overwrite=true&returnOld=true", {"_key": "k", "b": 1})
    assert r.body["old"]["a"] == 1 and "_oldRev" in r.body
    doc = graphdb.request("GET", "/_api/document/docs/k").body
    assert "a" not in doc and doc["b"] == 1


def test_cursors(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "nums"})
    graphdb.request("POST", "/_api/document/nums", [{"_key": str(i), "n": i} for i in range(5)])
    r = graphdb.request("POST", "/_api/cursor", {
        "query": "FOR d IN nums FILTER d.n >= @min SORT d.n RETURN d.n",
        "bindVars": {"min": 1}, "batchSize": 2, "count": True})
    assert r.status == 201
    assert r.body["result"] == [1, 2] and r.body["hasMore"] is True and r.body["count"] == 4
    assert "stats" in r.body["extra"]
    cid = r.body["id"]
    r = graphdb.request("POST", f"/_api/cursor/{cid}")
    assert r.status == 200 and r.body["result"] == [3, 4] and r.body["hasMore"] is False
    assert "id" not in r.body
    r = graphdb.request("PUT", f"/_api/cursor/{cid}")
    assert (r.status, r.body["errorNum"]) == (404, 1600)

    whole = graphdb.request("POST", "/_api/cursor", {"query": "FOR d IN nums RETURN 1"})
    assert whole.body["hasMore"] is False and "id" not in whole.body and "count" not in whole.body

    r = graphdb.request("POST", "/_api/cursor", {"query": "FOR d IN nums RETURN d", "batchSize": 1})
    assert graphdb.request("DELETE", f"/_api/cursor/{r.body['id']}").status == 202
    assert graphdb.request("DELETE", f"/_api/cursor/{r.body['id']}").body["errorNum"] == 1600

    writes = graphdb.request("POST", "/_api/cursor", {"query": "FOR d IN nums REMOVE d IN nums"})
    assert writes.body["result"] == [] and writes.body["extra"]["stats"]["writesExecuted"] == 5


@pytest.mark.parametrize("change", [
    "FOR d IN snap UPDATE d WITH {n: -1, extra: 'x'} IN snap",
    "FOR d IN snap REPLACE d WITH {n: -2} IN snap",
    "FOR d IN snap REMOVE d IN snap",
    "truncate", "drop",
])
def test_a_cursor_reads_the_data_as_of_its_statement(graphdb, change):
    """Batches fetched after later writes still hold the documents as they were."""
    graphdb.request("POST", "/_api/collection", {"name": "snap"})
    docs = [{"_key": f"k{i}", "n": i, "o": {"deep": [i, "caf\u00e9"]}} for i in range(7)]
    graphdb.request("POST", "/_api/document/snap", docs)
    first = graphdb.request("POST", "/_api/cursor",
                            {"query": "FOR d IN snap SORT d.n RETURN d", "batchSize": 3, "count": True})
    assert first.status == 201 and first.body["count"] == 7
    if change == "truncate":
        assert graphdb.request("PUT", "/_api/collection/snap/truncate").status == 200
    elif change == "drop":
        assert graphdb.request("DELETE", "/_api/collection/snap").status == 200
    else:
        assert graphdb.request("POST", "/_api/cursor", {"query": change}).status == 201
    rows, r = list(first.body["result"]), first
    while r.body["hasMore"]:
        r = graphdb.request("POST", f"/_api/cursor/{r.body['id']}")
        assert r.status == 200 and r.body["count"] == 7
        rows += r.body["result"]
    assert [{k: d[k] for k in ("_key", "n", "o")} for d in rows] == docs
    assert all(d["_id"] == f"snap/{d['_key']}" and d["_rev"] for d in rows)


@pytest.mark.parametrize(
    "body, status, num",
    [
        ({"query": "FOR d IN"}, 400, 1501),
        ({"query": "RETURN @x"}, 400, 1551),
        ({"query": "RETURN 1", "bindVars": {"x": 1}}, 400, 1552),
        ({"query": "FOR d IN missing_coll RETURN d"}, 404, 1203),
        ({"query": "RETURN 1", "batchSize": 0}, 400, 10),
        ({}, 400, 1502),
    ],
    ids=["syntax", "bind-missing", "bind-undeclared", "no-collection", "batch-size-0", "no-query"],
)
def test_cursor_errors(graphdb, body, status, num):
    r = graphdb.request("POST", "/_api/cursor", body)
    assert (r.status, r.body["errorNum"], r.body["error"]) == (status, num, True)


def test_statement_errors_roll_back(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "docs"})
    graphdb.request("POST", "/_api/document/docs", {"_key": "taken"})
    r = graphdb.request("POST", "/_api/cursor", {
        "query": "FOR k IN ['a', 'b', 'taken'] INSERT {_key: k} INTO docs"})
    assert (r.status, r.body["errorNum"]) == (409, 1210)
    assert graphdb.request("GET", "/_api/collection/docs/count").body["count"] == 1


def test_malformed_json_body(graphdb):
    r = graphdb.request("POST", "/_api/collection", raw=b"{not json")
    assert r.status == 400 and r.body["error"] is True


def test_named_graphs(graphdb):
    defs = [{"collection": "calls", "from": ["functions"], "to": ["functions", "externals"]}]
    r = graphdb.request("POST", "/_api/gharial", {"name": "g", "edgeDefinitions": defs, "orphanCollections": ["lonely"]})
    assert r.status == 202 and r.body["graph"]["name"] == "g" and r.body["graph"]["_id"] == "_graphs/g"
    cols = {c["name"]: c["type"] for c in graphdb.request("GET", "/_api/collection").body["result"]}
    assert cols["calls"] == 3 and cols["functions"] == 2 and cols["externals"] == 2 and cols["lonely"] == 2
    r = graphdb.request("POST", "/_api/gharial", {"name": "g", "edgeDefinitions": defs})
    assert (r.status, r.body["errorNum"]) == (409, 1925)
    r = graphdb.request("GET", "/_api/gharial/nope")
    assert (r.status, r.body["errorNum"]) == (404, 1924)
    assert [g["name"] for g in graphdb.request("GET", "/_api/gharial").body["graphs"]] == ["g"]

    # Adding a definition that uses the orphan moves it out of the orphans.
    r = graphdb.request("POST", "/_api/gharial/g/edge", {"collection": "owns", "from": ["lonely"], "to": ["functions"]})
    assert r.status == 202 and r.body["graph"]["orphanCollections"] == []
    r = graphdb.request("POST", "/_api/gharial/g/edge", {"collection": "owns", "from": ["lonely"], "to": ["functions"]})
    assert (r.status, r.body["errorNum"]) == (400, 1920)
    assert graphdb.request("GET", "/_api/gharial/g/edge").body["collections"] == ["calls", "owns"]

    # Replacing sets exactly the given lists; vertices no longer used become orphans.
    r = graphdb.request("PUT", "/_api/gharial/g/edge/calls", {"collection": "calls", "from": ["functions"], "to": ["functions"]})
    assert r.status == 202
    g = graphdb.request("GET", "/_api/gharial/g").body["graph"]
    calls = next(d for d in g["edgeDefinitions"] if d["collection"] == "calls")
    assert calls["from"] == ["functions"] and calls["to"] == ["functions"]
    assert g["orphanCollections"] == ["externals"]

    r = graphdb.request("POST", "/_api/gharial/g/vertex", {"collection": "extra"})
    assert r.status == 202 and r.body["graph"]["orphanCollections"] == ["externals", "extra"]
    vertices = graphdb.request("GET", "/_api/gharial/g/vertex").body["collections"]
    assert vertices == ["externals", "extra", "functions", "lonely"]

    for method, path, body, status, num in [
        ("PUT", "/_api/gharial/g/edge/absent", {"collection": "absent", "from": ["a"], "to": ["b"]}, 404, 1930),
        ("POST", "/_api/gharial/g/edge", {"collection": "x"}, 400, 1923),
        ("POST", "/_api/gharial", {"name": "h", "edgeDefinitions": [defs[0], defs[0]]}, 400, 1920),
        ("POST", "/_api/gharial", {"name": "h", "edgeDefinitions": [
            {"collection": "calls", "from": ["other"], "to": ["functions"]}]}, 409, 1921),
    ]:
        r = graphdb.request(method, path, body)
        assert (r.status, r.body["errorNum"]) == (status, num), (method, path, body)


def test_batch_read_update_and_remove(graphdb):
    graphdb.request("POST", "/_api/collection", {"name": "docs"})
    graphdb.request("POST", "/_api/document/docs", [{"_key": "a", "n": 1}, {"_key": "b", "n": 2}])
    r = graphdb.request("PUT", "/_api/document/docs?onlyget=true", ["a", {"_key": "b"}, "zz"])
    assert r.status == 200
    assert [d.get("n") for d in r.body[:2]] == [1, 2] and r.body[2]["errorNum"] == 1202
    rev_a = r.body[0]["_rev"]
    r = graphdb.request("PATCH", "/_api/document/docs", [{"_key": "a", "m": 1}, {"_key": "zz", "m": 1}])
    assert r.status == 202 and "error" not in r.body[0] and r.body[1]["errorNum"] == 1202
    # With ignoreRevs=false a stale _rev in an item fails that item only.
    r = graphdb.request("PUT", "/_api/document/docs?ignoreRevs=false",
                        [{"_key": "a", "_rev": rev_a, "x": 1}, {"_key": "b", "x": 2}])
    assert r.body[0]["errorNum"] == 1200 and "error" not in r.body[1]
    r = graphdb.request("DELETE", "/_api/document/docs", ["a", "b", "b"])
    assert ["error" in item for item in r.body] == [False, False, True]
    assert graphdb.request("GET", "/_api/collection/docs/count").body["count"] == 0
