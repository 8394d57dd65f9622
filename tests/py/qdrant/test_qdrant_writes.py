"""Upserts, deletes and the path rename."""

from __future__ import annotations

import pytest

from qdrant_points import dense, entity, put, sparse, uid
from fixtures_vectordb import VectorDb


async def files_by_id(vector_store) -> dict:
    out = {}
    async for page in vector_store.scroll_all_points(batch_size=1000):
        out.update({p.id: (p.payload["file"], p.payload["repo"]) for p in page})
    return out


async def test_upsert_hybrid_sends_both_named_vectors_and_the_payload(vector_store, vectordb: VectorDb):
    from kestrune.storage.qdrant.models import WriteOrdering, WriteOrderingType

    point_id = uid()
    await vector_store.upsert_hybrid([entity(point_id, lock_token=3, lock_owner_id="o")], [dense(1)], [sparse(4, 9)],
                              ordering=WriteOrdering(type=WriteOrderingType.STRONG))
    (request,) = vectordb.requests()
    assert request["method"] == "PUT" and request["query"] == {"wait": "true", "ordering": "strong"}
    (point,) = request["body"]["points"]
    assert list(point["vector"]) == ["dense", "sparse"]
    assert point["vector"]["sparse"] == {"indices": [4, 9], "values": [1.0, 1.0]}
    assert point["id"] == point_id
    assert point["payload"]["lock_token"] == 3 and point["payload"]["repo"] == "r"
    assert "update_filter" not in request["body"]  # none is sent as absent


@pytest.mark.parametrize(
    "entities, dense_vectors, sparse_vectors, error",
    [
        ([entity(1), entity(2)], [dense(1), dense(2)], [sparse(1)], ValueError),
        ([entity(1)], [dense(1), dense(2)], [sparse(1)], ValueError),
        ([{"file": "a.py"}], [dense(1)], [sparse(1)], KeyError),
        ([{"id": 1}], [dense(1)], [sparse(1)], KeyError),
    ],
)
async def test_upsert_hybrid_validates_before_sending(vector_store, vectordb, entities, dense_vectors,
                                                      sparse_vectors, error):
    with pytest.raises(error):
        await vector_store.upsert_hybrid(entities, dense_vectors, sparse_vectors)
    assert vectordb.requests() == []


async def test_empty_upsert_needs_no_connection(embedding_service, vectordb):
    from kestrune.storage.qdrant import QdrantStorage

    assert await QdrantStorage().upsert_hybrid([], [dense(1)], "not even a list") is None
    assert vectordb.requests() == []


async def test_server_errors_reach_the_caller(vector_store):
    from kestrune.storage.qdrant import UnexpectedResponse

    with pytest.raises(UnexpectedResponse) as err:
        await vector_store.upsert_hybrid([entity(1)], [[1.0, 2.0]], [sparse(1)])
    assert err.value.status_code == 400
    assert b"Vector dimension error" in err.value.content


async def test_upsert_entities_follows_the_schema(vector_store, vectordb: VectorDb, qsettings):
    await vector_store.upsert_entities([entity(1)], [dense(1)])
    assert vectordb.requests()[-1]["body"]["points"][0]["vector"] == {"dense": dense(1)}
    assert await vector_store.sparse_search(sparse(1)) == []  # no sparse vector was written

    from kestrune.storage.qdrant import QdrantStorage

    vectordb.call("DELETE", f"/collections/{vectordb.collection}")
    vectordb.call("PUT", f"/collections/{vectordb.collection}", {"vectors": {"size": 4, "distance": "Cosine"}})
    legacy = QdrantStorage()
    await legacy.connect()
    vectordb.mark()
    await legacy.upsert_entities([entity(2)], [dense(2)])
    assert vectordb.requests()[0]["body"]["points"][0]["vector"] == dense(2)
    assert [h["id"] for h in await legacy.search(dense(2), top_k=1)] == ["2"]
    # An empty batch is no write: nothing is sent (the server would refuse it).
    vectordb.mark()
    assert await legacy.upsert_entities([], []) is None
    assert vectordb.requests() == []


async def test_delete_by_file_and_repo(vector_store):
    await put(vector_store, [entity(1, "a.py", "r1"), entity(2, "a.py", "r2"), entity(3, "b.py", "r1"),
                      entity(4, "a.py", "")])
    await vector_store.delete_by_file("a.py", "r1")
    assert set(await files_by_id(vector_store)) == {2, 3, 4}
    await vector_store.delete_by_repo("")  # the empty name matches only the empty text
    assert set(await files_by_id(vector_store)) == {2, 3}
    await vector_store.delete_by_file("a.py", "")  # no repository: every repository's points of the file
    assert set(await files_by_id(vector_store)) == {3}
    await vector_store.delete_by_repo("r1")
    assert await files_by_id(vector_store) == {}


async def test_delete_by_ids(vector_store, vectordb: VectorDb):
    keep, drop = uid(), uid()
    await put(vector_store, [entity(keep), entity(drop), entity(7)])
    vectordb.mark()
    assert await vector_store.delete_by_ids([]) == 0
    assert await vector_store.delete_by_ids(None) == 0
    assert vectordb.requests() == []
    absent = uid()
    assert await vector_store.delete_by_ids([drop, 7, absent]) == 3
    # Texts stay texts; the integer id stays an integer (a numeric text is no valid id).
    assert vectordb.requests()[0]["body"] == {"points": [drop, 7, absent]}
    assert set(await files_by_id(vector_store)) == {keep}


async def test_update_file_path_moves_payloads_only(vector_store, vectordb: VectorDb):
    await put(vector_store, [entity(1, "old.py", "r1"), entity(2, "old.py", "r2"), entity(3, "x.py", "r1")])
    vectordb.mark()
    assert await vector_store.update_file_path("none.py", "n.py") == 0
    assert len(vectordb.requests()) == 1  # the scroll only
    assert await vector_store.update_file_path("old.py", "new.py", "r1") == 1
    assert await files_by_id(vector_store) == {1: ("new.py", "r1"), 2: ("old.py", "r2"), 3: ("x.py", "r1")}
    hit = (await vector_store.search(dense(1), top_k=1))[0]
    assert (hit["id"], hit["text"], hit["file"]) == ("1", "text 1", "new.py")  # vectors and payload kept


async def test_update_file_path_moves_at_most_10000_points_per_call(vector_store):
    total = 12000
    for start in range(0, total, 3000):
        ids = range(start, start + 3000)
        await vector_store.upsert_hybrid([{"id": i, "file": "big.py", "repo": "r"} for i in ids],
                                  [[1.0, 0.0, 0.0, 0.0]] * 3000, [sparse(1)] * 3000)
    assert await vector_store.update_file_path("big.py", "moved.py") == 10000
    assert await vector_store.update_file_path("big.py", "moved.py") == 2000
    assert await vector_store.update_file_path("big.py", "moved.py") == 0
    assert await vector_store.count_points_by_repo() == {"r": total}


async def test_payload_values_survive_the_wire(vector_store, vectordb: VectorDb):
    text = 'quote " backslash \\ newline \n tab \t bell \x07 snowman \u2603 emoji \U0001F600'
    special = entity(1, text=text, start_line=2.0, end_line=-0.0, indexed_at=1e-7,
                     name=2**63 + 5, sparse_profile="v1")
    await put(vector_store, [special])
    (hit,) = await vector_store.search(dense(1), top_k=1)
    assert hit["text"] == text and hit["name"] == 2**63 + 5
    assert type(hit["start_line"]) is float and hit["start_line"] == 2.0 and hit["indexed_at"] == 1e-7
    for bad in (float("nan"), float("inf")):
        with pytest.raises(ValueError):
            await vector_store.upsert_hybrid([entity(2)], [[bad, 0.0, 0.0, 0.0]], [sparse(1)])
    with pytest.raises(TypeError):
        await vector_store.upsert_hybrid([entity(2, text=object())], [dense(2)], [sparse(1)])
    with pytest.raises(OverflowError):
        await vector_store.upsert_hybrid([entity(2, name=2**70)], [dense(2)], [sparse(1)])
    assert [r["method"] for r in vectordb.requests()].count("PUT") == 1  # the bad ones sent nothing


async def test_an_upsert_larger_than_the_servers_body_limit_is_sent_in_parts(qsettings):
    # 12 MB of points against a server that takes bodies of up to 9 MB: all
    # of them land, in bodies the server accepts.
    from kestrune.storage.qdrant import QdrantStorage
    from servers import start_local_server
    from fixtures_vectordb import local_mode_command, vectordb_command

    if vectordb_command() == local_mode_command():
        pytest.skip("the local-mode server takes no body limit")
    server = start_local_server(vectordb_command() + ["--max-body-mb", "9"])
    try:
        qsettings.qdrant_url = server.url
        store = QdrantStorage()
        await store.connect()
        text = "x" * 100_000
        entities = [entity(i, file=f"f{i % 7}.py", text=text) for i in range(120)]
        await put(store, entities)
        assert await store.count_points() == 120
        await store.close()
    finally:
        server.stop()
