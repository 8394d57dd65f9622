"""Single-file operations of Snapvault on the local graph server: get, upsert,
delete and move, with the documents they leave in `file_baselines`."""

from __future__ import annotations

import hashlib
from datetime import datetime, timezone

import pytest

import kestrune.storage.arango as arango_module
from kestrune.indexer.snapvault import Snapvault
from kestrune.storage.arango import ArangoClient
from snapvault_fixtures import (  # noqa: F401
    arango_settings, debug_lines, graph_store, requests_sent, store, stored, vault)

SKIPPED = "Skipping baseline for %s (%s bytes > %s bytes)"
DOC_FIELDS = ["repo", "file", "content_hash", "line_count", "language", "content_zlib_b64", "indexed_at"]
RECORD_FIELDS = ["repo", "file", "content", "content_hash", "line_count", "language", "indexed_at"]
KEY = "demo__src_app_py"


@pytest.mark.parametrize("text, lines", [
    ("", 0),
    ("one line, no feed", 0),
    ("first\nsecond", 1),
    ("first\nsecond\n", 2),
    ("first\r\nsecond", 1),
    ("first\rsecond", 0),
    ("\n\n\n", 3),
    ("\ttabs\r\n\U0001F600 outside the BMP\r\n", 2),
])
def test_line_count_and_round_trip(vault, stored, text, lines):
    before = datetime.now(timezone.utc)
    assert vault.upsert("src/app.py", text, "python") is True
    after = datetime.now(timezone.utc)
    [(key, doc)] = stored().items()
    assert key == KEY
    assert [k for k in doc if k != "_key"] == DOC_FIELDS
    assert doc["content_hash"] == hashlib.sha256(text.encode("utf-8")).hexdigest()
    assert doc["line_count"] == lines
    assert doc["content_zlib_b64"] and doc["content_zlib_b64"].isascii()
    assert before <= datetime.fromisoformat(doc["indexed_at"]) <= after
    assert doc["indexed_at"].endswith("+00:00")

    record = vault.get("src/app.py")
    assert list(record) == RECORD_FIELDS
    assert record == {"repo": "demo", "file": "src/app.py", "content": text,
                      "content_hash": doc["content_hash"], "line_count": lines,
                      "language": "python", "indexed_at": doc["indexed_at"]}


EURO = "\u20ac"  # three bytes in UTF-8


@pytest.mark.parametrize("setting, content, kept, limit", [
    ("absent", EURO * 100_000, False, 262_144),           # 300,000 bytes, 100,000 characters
    ("absent", "a" * 262_142 + "é", True, 0),            # exactly 262,144 bytes
    ("absent", "a" * 262_144, True, 0),
    ("absent", "a" * 262_145, False, 262_144),
    ("absent", "a" * 262_143 + EURO, False, 262_144),     # 262,144 characters, 262,146 bytes
    (1, "b" * 1024, True, 0),
    (1, "b" * 1023 + "é", False, 1024),
    (0, "c" * 400_000, True, 0),
    (None, "c" * 400_000, True, 0),
    (-4, "c" * 400_000, True, 0),
    (0.5, "c" * 400_000, True, 0),
    (2**60, "c" * 400_000, True, 0),
    (1.5, "d" * 1025, False, 1024),
])
def test_size_limit_counts_bytes(vault, settings, stored, requests_sent, debug_lines,
                                 setting, content, kept, limit):
    if setting == "absent":
        del settings.ast_delta_baseline_max_file_kb
    else:
        settings.ast_delta_baseline_max_file_kb = setting
    size = len(content.encode("utf-8"))
    requests_sent()
    assert vault.upsert("big.txt", content) is kept
    if kept:
        assert stored()["demo__big_txt"]["content_hash"] == hashlib.sha256(content.encode()).hexdigest()
        assert vault.get("big.txt")["content"] == content
        assert debug_lines() == []
    else:
        assert requests_sent() == 0
        assert debug_lines() == [(SKIPPED, ("big.txt", size, limit))]
        assert stored() == {}


@pytest.mark.parametrize("language, stored_as", [
    (None, ""), ("", ""), ("python", "python"), (3, "3"), (False, "")])
def test_language_is_stored_as_text(vault, stored, language, stored_as):
    vault.upsert("src/app.py", "x = 1\n", language)
    assert stored()[KEY]["language"] == stored_as
    assert vault.get("src/app.py")["language"] == stored_as


def test_second_write_replaces_the_first_and_only_time_differs(vault, stored):
    vault.upsert("src/app.py", "same text\n", "python")
    first = stored()[KEY]
    vault.upsert("src/app.py", "same text\n", "python")
    [second] = stored().values()
    assert {k: v for k, v in first.items() if k != "indexed_at"} == \
        {k: v for k, v in second.items() if k != "indexed_at"}
    vault.upsert("src/app.py", "new text\n", None)
    [third] = stored().values()
    assert third["language"] == "" and vault.get("src/app.py")["content"] == "new text\n"


def test_get_absent_and_payload_cases(vault, graph_store, debug_lines):
    assert vault.get("never/stored.py") is None
    baselines = graph_store.db.collection("file_baselines")

    def put(file, **fields):
        baselines.insert({"_key": graph_store._file_baseline_key("demo", file), "repo": "demo",
                          "file": file, **fields})

    good = vault._compress_text("body\n")
    put("missing.py")
    put("null.py", content_zlib_b64=None)
    put("empty.py", content_zlib_b64="")
    assert [vault.get(p) for p in ("missing.py", "null.py", "empty.py")] == [None] * 3
    assert debug_lines() == []

    put("broken.py", content_zlib_b64="not a payload")
    assert vault.get("broken.py") is None
    assert [m for m, _ in debug_lines()] == ["Failed to decode file baseline payload: %s"]

    put("bare.py", content_zlib_b64=good)
    assert vault.get("bare.py") == {"repo": "demo", "file": "bare.py", "content": "body\n",
                                    "content_hash": "", "line_count": 0, "language": "",
                                    "indexed_at": ""}
    put("typed.py", content_zlib_b64=good, line_count="7", language=5, content_hash=None,
        indexed_at=0)
    assert vault.get("typed.py")["line_count"] == 7 and vault.get("typed.py")["language"] == "5"
    put("badcount.py", content_zlib_b64=good, line_count="many")
    with pytest.raises(ValueError):
        vault.get("badcount.py")


def test_get_answers_with_its_own_repo_name(graph_store):
    class Name(str):
        pass

    name = Name("demo")
    Snapvault("demo").upsert("src/app.py", "a\n")
    record = Snapvault(name).get("src/app.py")
    assert record["repo"] is name and record["file"] == "src/app.py"
    assert Snapvault("elsewhere").get("src/app.py") is None


def test_path_sharing_a_key_is_another_file(vault, stored):
    vault.upsert("src/app.py", "the real file\n")
    assert vault.get("src_app.py") is None
    assert vault.get("src.app.py") is None
    assert vault.get("src/app.py")["content"] == "the real file\n"


def test_empty_names_are_refused_by_the_store(graph_store, stored):
    with pytest.raises(ValueError, match="file baseline requires non-empty repo and file"):
        Snapvault("").upsert("a.py", "x")
    with pytest.raises(ValueError, match="file baseline requires non-empty repo and file"):
        Snapvault("demo").upsert("", "x")
    assert stored() == {}


def test_bad_content_raises_before_the_store(vault, requests_sent, stored):
    requests_sent()
    with pytest.raises(UnicodeEncodeError):
        vault.upsert("a.py", "half a pair \udc00")
    with pytest.raises(TypeError):
        vault.upsert("a.py", b"bytes")
    assert requests_sent() == 0


def test_delete(vault, stored):
    assert vault.delete("src/app.py") == 0
    vault.upsert("src/app.py", "x\n")
    vault.upsert("src/other.py", "y\n")
    assert vault.delete(file_path="src/app.py") == 1
    assert vault.get("src/app.py") is None
    assert list(stored()) == ["demo__src_other_py"]


def test_move(vault, stored, requests_sent):
    requests_sent()
    assert vault.move("absent.py", "new.py") is False
    assert stored() == {}
    vault.upsert("old/mod.py", "moved text\r\n\U0001F600", "python")
    before = vault.get("old/mod.py")
    assert vault.move(old_path="old/mod.py", new_path="new/mod.py") is True
    assert vault.get("old/mod.py") is None
    assert vault.get("new/mod.py") == {**before, "file": "new/mod.py"}
    assert list(stored()) == ["demo__new_mod_py"]


def test_move_between_paths_of_one_key_keeps_the_baseline(vault, stored):
    vault.upsert("src/app.py", "kept\n", "python")
    before = vault.get("src/app.py")
    assert vault.move("src/app.py", "src_app.py") is True
    assert vault.get("src_app.py") == {**before, "file": "src_app.py"}
    assert vault.get("src/app.py") is None
    assert list(stored()) == [KEY]
    assert vault.move("src_app.py", "src_app.py") is True
    assert vault.get("src_app.py")["content"] == "kept\n"


def test_unconnected_store(arango_settings, monkeypatch):
    monkeypatch.setattr(arango_module, "_arango_client", ArangoClient())
    vault = Snapvault("demo")
    for call in (lambda: vault.get("a.py"), lambda: vault.upsert("a.py", "x"),
                 lambda: vault.delete("a.py"), lambda: vault.move("a.py", "b.py")):
        with pytest.raises(RuntimeError, match=r"ArangoDB not connected\. Call connect\(\) first\."):
            call()
    assert vault.upsert_batch([("a.py", "x", None)]) == 0
