"""A value that cannot become JSON fails inside a guarded write step: the step
logs its debug line and returns its neutral result, writing nothing."""

from __future__ import annotations

import datetime
import logging

import pytest

CASES = [
    pytest.param(
        lambda store: store.add_relationship("a", "b", "calls", {"repo": "demo", "file": "a.py", "tags": {1, 2}}),
        None, "relationships", "Failed to upsert relationship edge demo__a_py__0__a__calls__b: ",
        id="add_relationship-set"),
    pytest.param(
        lambda store: store.upsert_file_baselines_batch(
            [{"repo": "demo", "file": "a.py", "indexed_at": datetime.datetime(2024, 1, 1)}]),
        0, "file_baselines", "Failed to batch upsert file baselines: ",
        id="upsert_file_baselines_batch-datetime"),
]


@pytest.mark.parametrize("call, result, collection, message", CASES)
def test_unconvertible_value_is_a_guarded_failure(store, caplog, call, result, collection, message):
    with caplog.at_level(logging.DEBUG, logger="kestrune.storage.arango"):
        assert call(store) == result
    logged = [r.getMessage() for r in caplog.records if r.name == "kestrune.storage.arango"]
    assert any(m.startswith(message) for m in logged), logged
    assert store._aql_list(f"FOR d IN {collection} RETURN 1") == []

