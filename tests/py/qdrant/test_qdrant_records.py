"""Point payloads, query filters and the lock-token write filter."""

from __future__ import annotations

import pytest

from qdrant_points import dense, entity, put

FIXED = ["name", "entity_type", "file", "start_line", "end_line", "text", "language", "repo", "indexed_at"]


@pytest.fixture
def unconnected(embedding_service):
    from kestrune.storage.qdrant import QdrantStorage

    return QdrantStorage()


@pytest.mark.parametrize(
    "extra, expected_tail",
    [
        ({}, {}),
        ({"lock_token": 0, "lock_owner_id": "own-1"}, {"lock_token": 0, "lock_owner_id": "own-1"}),
        ({"lock_token": None, "lock_owner_id": "", "sparse_profile": ""}, {}),
        ({"sparse_profile": "v2", "sparse_truncated": False}, {"sparse_profile": "v2"}),
        ({"sparse_truncated": 1},
         {"sparse_truncated": True, "sparse_original_chars": None, "sparse_used_chars": None}),
        ({"sparse_truncated": "yes", "sparse_original_chars": 900, "sparse_used_chars": 500, "unlisted": 1},
         {"sparse_truncated": True, "sparse_original_chars": 900, "sparse_used_chars": 500}),
    ],
)
def test_payload_fields_and_optional_lock_and_sparse_fields(unconnected, extra, expected_tail):
    source = {"file": "a.py", **extra}
    payload = unconnected._build_payload(source)
    assert list(payload)[:9] == FIXED
    assert payload == {
        "name": "", "entity_type": "chunk", "file": "a.py", "start_line": 0, "end_line": 0, "text": "",
        "language": "unknown", "repo": "default", "indexed_at": "", **expected_tail,
    }
    assert list(payload)[9:] == list(expected_tail)
    assert source == {"file": "a.py", **extra}  # the entity is not changed


def test_payload_copies_values_unchanged_and_requires_file(unconnected):
    full = {"id": 3, "name": "f", "type": "function", "file": "b.py", "start_line": "7", "end_line": 9,
            "text": "def f()", "language": "python", "repo": "r", "indexed_at": "2026-01-01"}
    payload = unconnected._build_payload(full)
    assert payload["entity_type"] == "function" and payload["start_line"] == "7"
    assert "id" not in payload and "type" not in payload
    with pytest.raises(KeyError, match="file"):
        unconnected._build_payload({"name": "x"})


def test_filters_are_built_in_map_order(unconnected):
    from kestrune.storage.qdrant.models import FieldCondition, Filter, MatchAny, MatchValue

    assert unconnected._build_filter(None) is None
    assert unconnected._build_filter({}) is None
    built = unconnected._build_filter({"repo": "r", "language": ["py", "go"], "tags": [], "pair": ("a", "b")})
    assert built == Filter(must=[
        FieldCondition(key="repo", match=MatchValue(value="r")),
        FieldCondition(key="language", match=MatchAny(any=["py", "go"])),
        FieldCondition(key="tags", match=MatchAny(any=[])),
        FieldCondition(key="pair", match=MatchValue(value=("a", "b"))),
    ])
    assert built.should is None and built.must_not is None


def test_lock_filter_shape(unconnected):
    from kestrune.storage.qdrant.models import (
        FieldCondition, Filter, IsEmptyCondition, IsNullCondition, PayloadField, Range)

    assert unconnected.build_lock_update_filter(None) is None
    got = unconnected.build_lock_update_filter(5)
    assert got == Filter(should=[
        IsEmptyCondition(is_empty=PayloadField(key="lock_token")),
        IsNullCondition(is_null=PayloadField(key="lock_token")),
        FieldCondition(key="lock_token", range=Range(lt=5.0)),
    ])
    assert type(got.should[2].range.lt) is float and got.must is None
    with pytest.raises((TypeError, ValueError)):
        unconnected.build_lock_update_filter("five")


# Stored payloads of existing points, and whether writers holding token 5 and
# token 0 replace them.
LOCK_CASES = [
    ("lower", {"lock_token": 4}, True, False),
    ("equal", {"lock_token": 5}, False, False),
    ("higher", {"lock_token": 6}, False, False),
    ("missing", {}, True, True),
    ("null", {"lock_token": None}, True, True),
    ("negative", {"lock_token": -1}, True, True),
    ("zero", {"lock_token": 0}, True, False),
]


@pytest.mark.parametrize("token", [5, 0])
async def test_lock_filter_on_the_server(vector_store, vectordb, token):
    # Existing points go in as raw requests so that a null token is stored as null.
    points = [
        {"id": n, "vector": {"dense": dense(n), "sparse": {"indices": [n], "values": [1.0]}},
         "payload": {"file": "old.py", **stored}}
        for n, (_, stored, _, _) in enumerate(LOCK_CASES, start=1)
    ]
    vectordb.call("PUT", f"/collections/{vectordb.collection}/points?wait=true", {"points": points})
    new_id = len(LOCK_CASES) + 1
    writer = [entity(n, file="new.py", lock_token=token) for n in range(1, new_id + 1)]
    await put(vector_store, writer, update_filter=vector_store.build_lock_update_filter(token))

    files = {}
    async for page in vector_store.scroll_all_points():
        files.update({p.id: p.payload["file"] for p in page})
    replaced = {name: files[n] == "new.py" for n, (name, *_) in enumerate(LOCK_CASES, start=1)}
    column = 2 if token == 5 else 3
    assert replaced == {case[0]: case[column] for case in LOCK_CASES}
    assert files[new_id] == "new.py"  # a new id is written whatever the filter says


async def test_without_update_filter_every_point_is_overwritten(vector_store):
    await put(vector_store, [entity(1, lock_token=9)])
    await put(vector_store, [entity(1, file="b.py", lock_token=1)])
    hits = await vector_store.search(dense(1), top_k=1)
    assert (hits[0]["file"], hits[0]["lock_token"]) == ("b.py", 1)
