"""The local Qdrant-compatible server: envelope, errors, persistence, test API."""

from __future__ import annotations

import os

import pytest

from fixtures_vectordb import VectorDb, http_json, vectordb_command
from servers import start_local_server

HYBRID = {
    "vectors": {"dense": {"size": 3, "distance": "Cosine"}},
    "sparse_vectors": {"sparse": {"modifier": "idf"}},
}


def point(i: int, dense, sparse_idx, repo="r", **payload):
    return {
        "id": i,
        "vector": {"dense": dense, "sparse": {"indices": sparse_idx, "values": [1.0] * len(sparse_idx)}},
        "payload": {"repo": repo, **payload},
    }


@pytest.fixture
def hybrid(vectordb: VectorDb) -> VectorDb:
    status, reply = vectordb.call("PUT", f"/collections/{vectordb.collection}", HYBRID)
    assert (status, reply["result"], reply["status"]) == (200, True, "ok")
    assert isinstance(reply["time"], float)
    return vectordb


def test_collection_lifecycle_and_info(vectordb: VectorDb):
    c = vectordb.collection
    body = {
        **HYBRID,
        "quantization_config": {"scalar": {"type": "int8", "quantile": 0.99, "always_ram": True}},
        "optimizers_config": {"indexing_threshold": 10000},
    }
    assert vectordb.call("PUT", f"/collections/{c}", body)[0] == 200
    assert vectordb.call("PUT", f"/collections/{c}/index?wait=true",
                         {"field_name": "repo", "field_schema": "keyword"})[0] == 200
    names = [e["name"] for e in vectordb.call("GET", "/collections")[1]["result"]["collections"]]
    assert c in names

    info = vectordb.call("GET", f"/collections/{c}")[1]["result"]
    assert info["status"] == "green"
    assert info["points_count"] == 0
    assert info["config"]["params"]["vectors"] == {"dense": {"size": 3, "distance": "Cosine"}}
    assert info["config"]["params"]["sparse_vectors"] == {"sparse": {"modifier": "idf"}}
    assert info["config"]["quantization_config"] == body["quantization_config"]
    assert info["config"]["optimizer_config"]["indexing_threshold"] == 10000
    assert info["payload_schema"] == {"repo": {"data_type": "keyword", "points": 0}}

    assert vectordb.call("GET", f"/collections/{c}/exists")[1]["result"] == {"exists": True}
    assert vectordb.call("DELETE", f"/collections/{c}")[1]["result"] is True
    assert vectordb.call("DELETE", f"/collections/{c}")[1]["result"] is False


@pytest.mark.parametrize(
    "method, path, body, status, error",
    [
        ("GET", "/collections/{c}x", None, 404, "Not found: Collection `{c}x` doesn't exist!"),
        ("PUT", "/collections/{c}", HYBRID, 409, "Wrong input: Collection `{c}` already exists!"),
        ("PUT", "/collections/{c}/points", {"points": [point(1, [1, 0], [1])]}, 400,
         "Wrong input: Vector dimension error: expected dim: 3, got 2"),
        ("PUT", "/collections/{c}/points", {"points": [{"id": 1, "vector": {"nope": [1, 0, 0]}}]}, 400,
         "Wrong input: Not existing vector name error: nope"),
        ("PUT", "/collections/{c}/points", {"points": [{"id": "abc", "vector": {}}]}, 400, "Format error"),
        ("PUT", "/collections/{c}/points?ordering=sideways", {"points": [point(1, [1, 0, 0], [1])]}, 400,
         "Format error in query string"),
        ("POST", "/collections/{c}/points/scroll", {"limit": 0}, 422, "Validation error"),
        ("POST", "/collections/{c}/points/query", b"{not json", 400, "Format error in JSON body"),
        ("POST", "/collections/{c}/points/payload", {"payload": {"a": 1}, "points": [99]}, 404, "Not found"),
    ],
)
def test_errors_carry_qdrant_status_and_text(hybrid: VectorDb, method, path, body, status, error):
    c = hybrid.collection
    got_status, reply = hybrid.call(method, path.format(c=c), body)
    assert got_status == status
    assert reply["status"]["error"].startswith(error.format(c=c))
    assert "result" not in reply


def test_update_filter_applies_to_existing_points_only(hybrid: VectorDb):
    c = hybrid.collection
    stale_guard = {"should": [{"is_empty": {"key": "lock_token"}},
                              {"key": "lock_token", "range": {"lt": 5.0}}]}
    hybrid.call("PUT", f"/collections/{c}/points?wait=true", {"points": [
        point(1, [1, 0, 0], [1], lock_token=7), point(2, [1, 0, 0], [1], lock_token=3)]})
    status, _ = hybrid.call("PUT", f"/collections/{c}/points?wait=true", {
        "points": [point(i, [0, 1, 0], [2], lock_token=5) for i in (1, 2, 3)],
        "update_filter": stale_guard})
    assert status == 200
    got = hybrid.call("POST", f"/collections/{c}/points", {"ids": [1, 2, 3]})[1]["result"]
    assert {p["id"]: p["payload"]["lock_token"] for p in got} == {1: 7, 2: 5, 3: 5}


def test_hybrid_query_fuses_by_rrf_and_scroll_pages(hybrid: VectorDb):
    c = hybrid.collection
    hybrid.call("PUT", f"/collections/{c}/points?wait=true", {"points": [
        point(1, [1, 0, 0], [9]), point(2, [0.9, 0.1, 0], [1]), point(3, [0, 1, 0], [1, 2])]})
    _, reply = hybrid.call("POST", f"/collections/{c}/points/query", {
        "prefetch": [{"query": [1, 0, 0], "using": "dense", "limit": 3},
                     {"query": {"indices": [1, 2], "values": [1, 1]}, "using": "sparse", "limit": 3}],
        "query": {"fusion": "rrf"}, "limit": 2, "with_payload": True})
    points = reply["result"]["points"]
    # Dense ranks 1, 2, 3; sparse ranks 3, 2. RRF (k=2, 0-based): 2 -> 1/3 + 1/3, 1 -> 1/2, 3 -> 1/2 + 1/4.
    assert [p["id"] for p in points] == [3, 2]
    assert points[0]["score"] == pytest.approx(0.75)
    assert points[1]["score"] == pytest.approx(2 / 3)
    assert points[0]["payload"] == {"repo": "r"}
    assert "vector" not in points[0]

    _, page = hybrid.call("POST", f"/collections/{c}/points/scroll", {"limit": 2, "with_payload": ["repo"]})
    assert [p["id"] for p in page["result"]["points"]] == [1, 2]
    assert page["result"]["next_page_offset"] == 3
    _, page = hybrid.call("POST", f"/collections/{c}/points/scroll", {"limit": 2, "offset": 3})
    assert [p["id"] for p in page["result"]["points"]] == [3]
    assert page["result"]["next_page_offset"] is None


def test_request_log_and_counters(hybrid: VectorDb):
    c = hybrid.collection
    hybrid.mark()
    before = hybrid.call("GET", "/_local/stats")[1]
    hybrid.call("POST", f"/collections/{c}/points/count", {})
    hybrid.call("GET", f"/collections/{c}")
    after = hybrid.call("GET", "/_local/stats")[1]
    assert after["requests"] == before["requests"] + 2
    assert after["by_route"]["POST /collections/{c}/points/count"] == 1
    assert hybrid.routes() == [f"POST /collections/{c}/points/count", f"GET /collections/{c}"]
    assert hybrid.requests()[0]["body"] == {}


def test_data_dir_persists_points_and_collection_config(tmp_path):
    argv = [*vectordb_command(), "--data-dir", str(tmp_path)]
    body = {**HYBRID, "quantization_config": {"scalar": {"type": "int8", "quantile": 0.5}}}
    server = start_local_server(argv)
    try:
        http_json("PUT", server.url + "/collections/keep", body)
        http_json("PUT", server.url + "/collections/keep/index", {"field_name": "file", "field_schema": "keyword"})
        http_json("PUT", server.url + "/collections/keep/points?wait=true",
                  {"points": [point(5, [1, 0, 0], [1], file="a.py")]})
    finally:
        server.stop()
    assert os.listdir(tmp_path)
    server = start_local_server(argv)
    try:
        info = http_json("GET", server.url + "/collections/keep")[1]["result"]
        assert info["points_count"] == 1
        assert info["config"]["quantization_config"] == body["quantization_config"]
        assert info["payload_schema"] == {"file": {"data_type": "keyword", "points": 1}}
    finally:
        server.stop()


def test_api_key_is_required_when_configured():
    server = start_local_server(vectordb_command(), env={"KESTRUNE_VECTORDB_API_KEY": "s3cret"})
    try:
        assert http_json("GET", server.url + "/collections")[0] == 401
        assert http_json("GET", server.url + "/collections", headers={"api-key": "wrong"})[0] == 401
        assert http_json("GET", server.url + "/collections", headers={"api-key": "s3cret"})[0] == 200
        auth = {"Authorization": "Bearer s3cret"}
        assert http_json("GET", server.url + "/collections", headers=auth)[0] == 200
    finally:
        server.stop()


async def test_the_python_client_library_works_against_it(hybrid: VectorDb):
    from qdrant_client import AsyncQdrantClient, models

    client = AsyncQdrantClient(url=hybrid.url, check_compatibility=False)
    try:
        await client.upsert(hybrid.collection, [models.PointStruct(
            id=1, vector={"dense": [1, 0, 0], "sparse": models.SparseVector(indices=[4], values=[1.0])},
            payload={"repo": "r"})])
        reply = await client.query_points(hybrid.collection, query=[1, 0, 0], using="dense", limit=1)
        assert [(p.id, p.payload) for p in reply.points] == [(1, {"repo": "r"})]
        info = await client.get_collection(hybrid.collection)
        assert info.points_count == 1
    finally:
        await client.close()


def test_acknowledged_writes_survive_kill_9(tmp_path):
    argv = [*vectordb_command(), "--data-dir", str(tmp_path)]
    server = start_local_server(argv)
    try:
        assert http_json("PUT", server.url + "/collections/keep", HYBRID)[0] == 200
        for batch in range(3):
            points = [point(batch * 10 + i, [1, i, 0], [i + 1], n=i) for i in range(10)]
            assert http_json("PUT", server.url + "/collections/keep/points?wait=true", {"points": points})[0] == 200
        assert http_json("POST", server.url + "/collections/keep/points/delete?wait=true",
                         {"filter": {"must": [{"key": "n", "match": {"value": 0}}]}})[0] == 200
        assert http_json("POST", server.url + "/collections/keep/points/payload?wait=true",
                         {"payload": {"seen": True}, "points": [1]})[0] == 200
    finally:
        server.process.kill()  # no chance to write anything more
        server.process.wait()
    server = start_local_server(argv)
    try:
        assert http_json("POST", server.url + "/collections/keep/points/count", {})[1]["result"]["count"] == 27
        got = http_json("POST", server.url + "/collections/keep/points", {"ids": [0, 1], "with_vector": True})[1]
        assert [p["id"] for p in got["result"]] == [1]
        assert got["result"][0]["payload"] == {"repo": "r", "n": 1, "seen": True}
        assert got["result"][0]["vector"]["sparse"] == {"indices": [2], "values": [1.0]}
    finally:
        server.stop()
