"""Fenced code-entity writes: the decision table, refusals and what they leave."""

from __future__ import annotations

import copy

import pytest

from kestrune.storage.arango import ArangoServerError, StaleFenceTokenError

REPO = "demo"


def entities(*ids, **fields):
    return [{"id": i, "name": f"n{i}", "file": "a.py", "repo": REPO, **fields} for i in ids]


def repo_doc(store, repo=REPO):
    return store.db.collection("repos").get(store._sanitize_key(repo))


def stored(store, key):
    return store.db.collection("code_entities").get(key)


def test_first_write_creates_repo_document(store):
    assert store.upsert_entities_with_fencing("my repo", [{"id": "e1", "repo": "my repo"}], 0, "A") == 1
    doc = repo_doc(store, "my repo")
    assert doc["_key"] == "my_repo" and doc["name"] == "my repo"
    assert doc["last_lock_token"] == 0 and isinstance(doc["last_lock_token"], int)
    assert doc["last_lock_owner_id"] == "A"
    assert doc["lock_fenced_at"].endswith("Z")


@pytest.mark.parametrize(
    "token, owner, accepted, stored_owner",
    [
        (6, "A", False, "A"),   # stale token
        (7, "B", False, "A"),   # equal token, other owner
        (7, "A", True, "A"),    # same holder again
        (7, None, True, None),  # no owner: accepted, stored owner cleared
        (8, "B", True, "B"),    # newer token from anyone
    ],
)
def test_decision_table_with_stored_token_7_owner_a(store, token, owner, accepted, stored_owner):
    store.upsert_entities_with_fencing(REPO, entities("k", v=0), 7, "A")
    before = repo_doc(store)
    if accepted:
        assert store.upsert_entities_with_fencing(REPO, entities("k", "k2", v=1), token, owner) == 2
        after = repo_doc(store)
        assert after["last_lock_token"] == max(token, 7)
        assert after["last_lock_owner_id"] == stored_owner
        assert stored(store, "k")["v"] == 1
    else:
        with pytest.raises(StaleFenceTokenError) as err:
            store.upsert_entities_with_fencing(REPO, entities("k", "k2", v=1), token, owner)
        e = err.value
        assert isinstance(e, RuntimeError)
        assert (e.repo, e.incoming_token, e.current_token, e.incoming_owner_id, e.current_owner_id) == (
            REPO, token, 7, owner, "A")
        assert type(e.current_token) is int
        # Nothing of a refused batch is written: neither the ratchet nor an entity.
        assert repo_doc(store) == before
        assert stored(store, "k")["v"] == 0 and stored(store, "k2") is None


def test_stored_owner_null_accepts_any_owner_at_equal_token(store):
    store.upsert_entities_with_fencing(REPO, entities("k"), 3, None)
    assert store.upsert_entities_with_fencing(REPO, entities("k"), 3, "B") == 1
    assert repo_doc(store)["last_lock_owner_id"] == "B"


def test_registry_document_without_token_accepts_any_token(store):
    store.db.collection("repos").insert({"_key": REPO, "name": REPO, "ingest_commits": True})
    assert store.upsert_entities_with_fencing(REPO, entities("k"), 0, "A") == 1
    doc = repo_doc(store)
    assert doc["ingest_commits"] is True and doc["last_lock_token"] == 0


def test_refusal_message():
    e = StaleFenceTokenError(repo="demo", incoming_token=3, current_token=5, incoming_owner_id="a",
                             current_owner_id="b")
    assert str(e) == ("Stale fencing token rejected for repo 'demo' (incoming=3, current=5, "
                      "incoming_owner=a, current_owner=b)")
    assert "current=None" in str(StaleFenceTokenError(
        repo="r", incoming_token=1, current_token=None, incoming_owner_id=None, current_owner_id=None))
    with pytest.raises(TypeError):
        StaleFenceTokenError("demo", 3, 5, "a", "b")  # keyword-only


def test_argument_errors_send_nothing(store):
    with pytest.raises(ValueError, match="^lock_token must be non-negative$"):
        store.upsert_entities_with_fencing(REPO, [], -1, "A")
    assert store.upsert_entities_with_fencing(REPO, [], 5, "A") == 0
    assert repo_doc(store) is None  # an empty batch ratchets nothing
    bad = entities("a", "b") + [{"name": "no key", "repo": REPO}]
    with pytest.raises(ValueError, match=r"^entity must include 'id' or '_key'$"):
        store.upsert_entities_with_fencing(REPO, bad, 1, "A")
    with pytest.raises(ValueError, match="entity must include"):
        store.upsert_entities_with_fencing(REPO, [{"id": "", "_key": "k"}], 1, "A")
    # A lock on one repository must not write another's entities.
    with pytest.raises(ValueError, match="other"):
        store.upsert_entities_with_fencing(REPO, entities("a") + [{"id": "x", "repo": "other"}], 1, "A")
    assert repo_doc(store) is None and stored(store, "a") is None


def test_names_sharing_a_key_do_not_share_fencing_state(store):
    store.upsert_entities_with_fencing("my/repo", [{"id": "a"}], 9, "A")
    with pytest.raises(ValueError, match="my/repo"):
        store.upsert_entities_with_fencing("my.repo", [{"id": "b"}], 10, "B")
    doc = repo_doc(store, "my/repo")
    assert doc["name"] == "my/repo" and doc["last_lock_token"] == 9 and stored(store, "b") is None


def test_server_refusal_of_one_entity_writes_nothing(store):
    store.upsert_entities_with_fencing(REPO, entities("k", v=0), 4, "A")
    with pytest.raises(ArangoServerError):
        store.upsert_entities_with_fencing(REPO, [{"id": "ok", "repo": REPO}, {"id": "bad key"}], 5, "A")
    assert repo_doc(store)["last_lock_token"] == 4
    assert stored(store, "ok") is None


def test_keys_and_partial_updates(store):
    batch = [{"id": 42, "name": "x", "extra": {"a": 1}}, {"_key": "k2", "name": "y"}, {"id": "k3"}]
    original = copy.deepcopy(batch)
    assert store.upsert_entities_with_fencing(REPO, batch, 1, "A") == 3
    assert batch == original  # the caller's maps are not changed
    assert stored(store, "42")["name"] == "x"
    assert store.upsert_entities_with_fencing(REPO, [{"id": 42, "extra": {"b": 2}}], 1, "A") == 1
    doc = stored(store, "42")
    assert doc["name"] == "x" and doc["extra"] == {"a": 1, "b": 2}


def test_upsert_entity_writes_key_into_callers_map(store):
    entity = {"id": 5, "name": "five"}
    assert store.upsert_entity(entity) == "5"
    assert entity["_key"] == "5"
    assert store.upsert_entity({"_key": "5", "file": "b.py"}) == "5"
    doc = stored(store, "5")
    assert doc["name"] == "five" and doc["file"] == "b.py"
    with pytest.raises(ValueError):
        store.upsert_entity({"id": "a/b"})  # a document id, not a key
