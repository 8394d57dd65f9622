"""Snapvault.upsert_batch on the local graph server: one store call, one
timestamp, nothing stored when an item is bad, and items of one path coalesced."""

from __future__ import annotations

import pytest

import kestrune.indexer.snapvault as snapvault_module
from kestrune.indexer.snapvault import Snapvault
from snapvault_fixtures import (  # noqa: F401
    arango_settings, debug_lines, graph_store, requests_sent, store, stored, vault)

SKIPPED = "Skipping baseline for %s (%s bytes > %s bytes)"


@pytest.fixture
def accessor_calls(monkeypatch):
    """The number of times the module asked for the graph store."""
    calls = []
    real = snapvault_module.get_arango

    def counting():
        calls.append(1)
        return real()

    monkeypatch.setattr(snapvault_module, "get_arango", counting)
    return calls


def test_batch_shares_one_timestamp_and_skips_what_is_over(vault, settings, stored, debug_lines,
                                                          requests_sent):
    settings.ast_delta_baseline_max_file_kb = 1
    items = [("src/a.py", "a = 1\n", "python"),
             ("src/big.bin", "é" * 600, None),          # 1,200 bytes, 600 characters
             ("src/c.py", "c\r\n\tc\n\U0001F600", "python")]
    requests_sent()
    assert vault.upsert_batch(items) == 2
    assert requests_sent() == 1  # one statement for the whole batch
    docs = stored()
    assert sorted(docs) == ["demo__src_a_py", "demo__src_c_py"]
    assert docs["demo__src_a_py"]["indexed_at"] == docs["demo__src_c_py"]["indexed_at"]
    assert debug_lines() == [(SKIPPED, ("src/big.bin", 1200, 1024))]
    assert vault.get("src/c.py")["content"] == "c\r\n\tc\n\U0001F600"
    assert vault.get("src/c.py")["line_count"] == 2
    assert vault.get("src/a.py")["language"] == "python"


def test_batch_documents_equal_single_writes(vault, stored):
    texts = {f"pkg/m{i}.py": f"def f{i}():\n    return {i}\n" * (i + 1) for i in range(5)}
    assert vault.upsert_batch((p, t, "python") for p, t in texts.items()) == 5
    batch_docs = stored()
    for path, text in texts.items():
        vault.upsert(path, text, "python")
    for key, doc in stored().items():
        assert {k: v for k, v in doc.items() if k != "indexed_at"} == \
            {k: v for k, v in batch_docs[key].items() if k != "indexed_at"}
    assert len({d["indexed_at"] for d in batch_docs.values()}) == 1


@pytest.mark.parametrize("bad, error", [
    (("src/z.py", "two values"), ValueError),
    (("src/z.py", "x", None, "four"), ValueError),
    (7, TypeError),
    (("src/z.py", b"bytes, not text", None), TypeError),
    (("src/z.py", "lone \ud800", None), UnicodeEncodeError),
])
def test_bad_item_raises_before_anything_is_stored(vault, stored, requests_sent, accessor_calls,
                                                   bad, error):
    items = [("src/a.py", "a\n", "python"), ("src/b.py", "b\n", None), bad]
    requests_sent()
    with pytest.raises(error):
        vault.upsert_batch(items)
    assert requests_sent() == 0 and accessor_calls == []
    assert stored() == {}


def test_item_errors_keep_python_messages(vault):
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        vault.upsert_batch([("a", "b")])
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 3\)"):
        vault.upsert_batch([["a", "b", None, None]])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        vault.upsert_batch([1])
    with pytest.raises(TypeError):
        vault.upsert_batch(None)


@pytest.mark.parametrize("items", [[], (), iter([]), {}], ids=["list", "tuple", "iterator", "dict"])
def test_empty_batch_makes_no_request(vault, requests_sent, accessor_calls, items):
    requests_sent()
    assert vault.upsert_batch(items) == 0
    assert requests_sent() == 0 and accessor_calls == []


def test_batch_entirely_over_the_limit(vault, settings, requests_sent, accessor_calls, debug_lines):
    settings.ast_delta_baseline_max_file_kb = 1
    requests_sent()
    assert vault.upsert_batch([("a.txt", "x" * 1025, None), ("b.txt", "y" * 2048, "text")]) == 0
    assert requests_sent() == 0 and accessor_calls == []
    assert debug_lines() == [(SKIPPED, ("a.txt", 1025, 1024)), (SKIPPED, ("b.txt", 2048, 1024))]


def test_items_of_one_path_coalesce_last_one_wins(vault, settings, stored, debug_lines):
    settings.ast_delta_baseline_max_file_kb = 1
    items = [("src/a.py", "first\n", "python"),
             ("src/b.py", "b\n", "python"),
             ("src/a.py", "second\n", "cython"),
             ("src/c.py", "c\n", None),
             ("src/c.py", "z" * 2000, None)]  # the last item of c is over the limit
    assert vault.upsert_batch(items) == 2
    assert vault.get("src/a.py")["content"] == "second\n"
    assert vault.get("src/a.py")["language"] == "cython"
    assert vault.get("src/c.py") is None
    assert sorted(stored()) == ["demo__src_a_py", "demo__src_b_py"]
    assert debug_lines() == [(SKIPPED, ("src/c.py", 2000, 1024))]


def test_batch_replaces_stored_baselines(vault, stored):
    vault.upsert("src/a.py", "old\n", "python")
    assert vault.upsert_batch([("src/a.py", "new\n", "python"), ("src/b.py", "b\n", None)]) == 2
    assert vault.get("src/a.py")["content"] == "new\n"
    assert len(stored()) == 2


def test_batch_with_empty_names_counts_nothing(graph_store, stored):
    assert Snapvault("").upsert_batch([("a.py", "x", None)]) == 0
    assert Snapvault("demo").upsert_batch([("", "x", None), ("b.py", "y", None)]) == 1
    assert list(stored()) == ["demo__b_py"]


def test_first_use_connect_error_propagates(settings, monkeypatch):
    import socket

    import kestrune.storage.arango as arango_module

    with socket.socket() as s:  # a port with nothing listening
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    settings.arango_url = f"http://127.0.0.1:{port}"
    monkeypatch.setattr(arango_module, "_arango_client", None)
    monkeypatch.setattr(arango_module, "_arango_connect_failed", None)
    with pytest.raises(Exception) as caught:
        Snapvault("demo").upsert_batch([("a.py", "x", None)])
    assert not isinstance(caught.value, (ValueError, TypeError))
    assert arango_module._arango_client is not None
