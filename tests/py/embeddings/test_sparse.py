"""SparseEmbeddingService and SparseResult over the native core."""

from __future__ import annotations

import json
import logging

import pytest

import kestrune.sparse as sparse
from kestrune.sparse import SparseResult


@pytest.fixture
def fresh(monkeypatch):
    """No process-wide sparse service, before and after."""
    monkeypatch.setattr(sparse, "_sparse_service", None)
    return sparse


def test_profile_is_built_once_from_the_settings(fresh, settings, core, caplog):
    caplog.set_level(logging.INFO, logger="kestrune.sparse")
    settings.sparse_profile_version = "v7"
    settings.sparse_max_text_chars = 40
    settings.code_pretokenize = False
    service = fresh.get_sparse_service()
    profile = '{"version": "v7", "max_text_chars": 40, "code_pretokenize": false, "min_token_len": 2}'
    service.embed_single("x")
    service.embed_batch(["y"])
    assert [c[1][1] for c in core.calls] == [profile, profile]
    assert [r.getMessage() for r in caplog.records] == [
        "Sparse embedding: using Vantor backend (profile=v7)"]


def test_profile_version_drift(fresh, settings, core):
    settings.sparse_profile_version = "v1"
    service = fresh.get_sparse_service()
    assert fresh.get_sparse_service() is service
    settings.sparse_profile_version = "v2"
    assert service.profile_version == "v2"  # read live
    service.embed_single("x")
    assert json.loads(core.calls[-1][1][1])["version"] == "v1"  # still the profile it was built with
    fresh.reset_sparse_service()
    rebuilt = fresh.get_sparse_service()
    assert rebuilt is not service
    rebuilt.embed_single("x")
    assert json.loads(core.calls[-1][1][1])["version"] == "v2"


def test_truncation_report(settings, core):
    settings.sparse_max_text_chars = 10
    service = sparse.SparseEmbeddingService()
    result = service.embed_single("alphaBeta gammaDelta")
    assert (result.truncated, result.original_chars, result.used_chars) == (True, 20, 10)
    assert len(result.indices) == len(result.values) > 0
    core.replies["sparse_embed_single"] = json.dumps({"indices": [3], "values": [1.5]})
    assert service.embed_single("x") == SparseResult([3], [1.5])


def test_batch_is_one_native_call_in_input_order(core):
    service = sparse.SparseEmbeddingService()
    texts = ["parseHttpRequest", "snake_case_name", "plain words here"]
    singles = [service.embed_single(t) for t in texts]
    core.calls.clear()
    assert service.embed_batch_list(texts, batch_size=1) == singles
    assert core.calls == [("sparse_embed_batch", (json.dumps(texts), service._profile_json),
                           "MainThread")]
    assert service.embed_batch([]) == [] and len(core.calls) == 1


@pytest.mark.parametrize(
    "name, reply",
    [("sparse_embed_single", {"indices": [1]}),
     ("sparse_embed_single", {"values": [1.0]}),
     ("sparse_embed_batch", {"results": []}),
     ("sparse_embed_batch", {"embeddings": [{"indices": [1], "values": [1.0]}, {"indices": []}]})],
)
def test_malformed_replies_raise_key_error(core, name, reply):
    service = sparse.SparseEmbeddingService()
    core.replies[name] = json.dumps(reply)
    with pytest.raises(KeyError):
        service.embed_single("x") if name == "sparse_embed_single" else service.embed_batch(["a", "b"])


def test_missing_setting_builds_nothing(fresh, settings):
    del settings.code_pretokenize
    with pytest.raises(AttributeError):
        fresh.get_sparse_service()
    assert fresh._sparse_service is None


def test_sparse_result_record():
    a = SparseResult([1, 2], [0.5, 0.25])
    assert repr(a) == ("SparseResult(indices=[1, 2], values=[0.5, 0.25], truncated=None, "
                       "original_chars=None, used_chars=None)")
    assert a == SparseResult(indices=[1, 2], values=[0.5, 0.25], truncated=None)
    assert a != SparseResult([1, 2], [0.5, 0.25], truncated=False)
    assert a != SparseResult([2, 1], [0.25, 0.5])
    assert a != ([1, 2], [0.5, 0.25], None, None, None)
    full = SparseResult([7], [1.0], True, 30, 10)
    assert (full.truncated, full.original_chars, full.used_chars) == (True, 30, 10)
    full.indices = [8]
    full.truncated = None
    assert full == SparseResult([8], [1.0], None, 30, 10)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        SparseResult([1])
