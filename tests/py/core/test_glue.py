"""The conversions, errors, logging, settings and redaction every module uses."""

from __future__ import annotations

import json
import logging
import math
import os
import traceback

import pytest

from kestrune import _testing as t

ROUNDTRIP = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**64 - 1, 1.5, -0.0, "", "héllo ✓ 😀",
    [], [1, [2, [3]]], {}, {"b": 1, "a": 2, "c": {"z": None, "y": [True]}},
]


@pytest.mark.parametrize("value", ROUNDTRIP, ids=repr)
def test_roundtrip_keeps_value_type_and_order(value):
    out = t.roundtrip(value)
    assert out == value
    assert type(out) is type(value)
    if isinstance(value, dict):
        assert list(out) == list(value)


def test_tuples_become_lists_and_keys_become_text_as_json_does():
    value = {"t": (1, 2), 1: "int", 2.5: "float", True: "bool", None: "none"}
    assert t.roundtrip(value) == json.loads(json.dumps(value))


@pytest.mark.parametrize(
    "value, error",
    [
        (object(), TypeError),
        ({1, 2}, TypeError),
        (b"bytes", TypeError),
        ({(1, 2): 3}, TypeError),
        (2**64, OverflowError),
        (-(2**63) - 1, OverflowError),
    ],
    ids=["object", "set", "bytes", "tuple-key", "2**64", "below-int64"],
)
def test_values_json_cannot_carry_are_refused(value, error):
    with pytest.raises(error):
        t.roundtrip(value)


def test_cycles_are_refused():
    a = []
    a.append(a)
    with pytest.raises(ValueError, match="Circular"):
        t.roundtrip(a)
    shared = [1]
    assert t.roundtrip([shared, shared]) == [[1], [1]]  # shared, not cyclic


@pytest.mark.parametrize(
    "value",
    [
        {"b": [1, 2.0, None, True], "a": "café\n\"\\ 😀", "x": 1e16, "y": 1e-5, "z": 0.1},
        [float("nan"), float("inf"), -float("inf"), 123456.789, -0.0, 10**18],
        {"k": {"nested": ["\u0000\u001f\u007f\u2028"]}},
    ],
)
@pytest.mark.parametrize("sort_keys", [False, True])
def test_dumps_equals_json_dumps(value, sort_keys):
    assert t.dumps(value, sort_keys) == json.dumps(value, sort_keys=sort_keys)


def test_wire_form_refuses_nan_and_parses_back():
    with pytest.raises(ValueError):
        t.dumps_wire([float("nan")])
    assert json.loads(t.dumps_wire({"a": [1, "é"]})) == {"a": [1, "é"]}
    with pytest.raises(ValueError):
        t.loads("{not json")
    assert t.loads('{"big": 12345678901234567890, "f": 1.0}') == {
        "big": 12345678901234567890, "f": 1.0}


def test_python_exception_keeps_identity_and_traceback():
    err = KeyError("original")

    def inner():
        raise err

    with pytest.raises(KeyError) as info:
        t.call_through(inner)
    assert info.value is err
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "inner" in frames


def test_cpp_exceptions_map_to_python_types():
    with pytest.raises(ValueError, match="bad value"):
        t.raise_value_error("bad value")
    with pytest.raises(RuntimeError, match="broken"):
        t.raise_runtime_error("broken")


def test_exception_classification():
    import asyncio

    def raiser(exc):
        def f():
            raise exc
        return f

    assert t.classify(lambda: None) == "none"
    assert t.classify(raiser(ValueError())) == "error"
    assert t.classify(raiser(asyncio.CancelledError())) == "cancellation"
    assert t.classify(raiser(KeyboardInterrupt())) == "exit"
    assert t.classify(raiser(SystemExit(1))) == "exit"


def test_logging_is_lazy_and_uses_placeholders(caplog):
    class Costly:
        formatted = 0

        def __str__(self):
            Costly.formatted += 1
            return "costly"

    logging.getLogger("kestrune._testing").setLevel(logging.INFO)
    t.log_debug("value %s and %d", Costly(), 3)
    assert Costly.formatted == 0 and not caplog.records
    assert not t.log_enabled(10) and t.log_enabled(30)

    with caplog.at_level(logging.DEBUG, logger="kestrune._testing"):
        t.log_debug("value %s and %d", Costly(), 3)
    assert caplog.records[-1].getMessage() == "value costly and 3"
    assert caplog.records[-1].name == "kestrune._testing"
    assert caplog.records[-1].levelno == logging.DEBUG


def test_error_log_carries_traceback(caplog):
    def boom():
        raise ValueError("boom")

    with caplog.at_level(logging.ERROR, logger="kestrune._testing"), pytest.raises(ValueError):
        t.call_and_log(boom)
    record = caplog.records[-1]
    assert record.getMessage() == "Failed to call: boom"
    assert record.exc_info and record.exc_info[0] is ValueError
    assert "boom" in caplog.text and "Traceback" in caplog.text


def test_settings_are_read_at_call_time(settings):
    settings.cache_ttl = 17
    assert t.setting("cache_ttl") == 17
    settings.cache_ttl = 18
    assert t.setting("cache_ttl") == 18
    del settings.cache_ttl
    assert t.setting_or("cache_ttl", "fallback") == "fallback"
    with pytest.raises(AttributeError):
        t.setting("cache_ttl")


def test_settings_environment_override():
    from kestrune.config import Settings

    s = Settings({"KESTRUNE_CACHE_TTL": "42", "KESTRUNE_RERANK_ENABLED": "yes",
                  "KESTRUNE_EXTRA_IGNORE_PATTERNS": '["*.log"]', "KESTRUNE_ARANGO_DB": "x"})
    assert (s.cache_ttl, s.rerank_enabled, s.extra_ignore_patterns, s.arango_db) == (
        42, True, ["*.log"], "x")
    assert Settings({}).extra_ignore_patterns is not s.extra_ignore_patterns
    assert "hunter2" not in repr(Settings({"KESTRUNE_ARANGO_PASSWORD": "hunter2"}))


@pytest.mark.parametrize(
    "variable, text, message",
    [
        ("KESTRUNE_CACHE_TTL", "abc", "KESTRUNE_CACHE_TTL='abc' is not an integer"),
        ("KESTRUNE_RERANK_ENABLED", "maybe", "KESTRUNE_RERANK_ENABLED='maybe' is not a boolean"),
        ("KESTRUNE_ARANGO_TIMEOUT", "soon", "KESTRUNE_ARANGO_TIMEOUT='soon' is not a number"),
        ("KESTRUNE_ARANGO_TIMEOUT", "nan", "KESTRUNE_ARANGO_TIMEOUT='nan' is not a finite number"),
        ("KESTRUNE_EXTRA_IGNORE_PATTERNS", "[x", "KESTRUNE_EXTRA_IGNORE_PATTERNS='[x' is not JSON"),
        ("KESTRUNE_EXTRA_IGNORE_PATTERNS", '"*.log"', "KESTRUNE_EXTRA_IGNORE_PATTERNS='\"*.log\"' is not a JSON list"),
        ("KESTRUNE_CHUNK_MAX_LINES", "0", "KESTRUNE_CHUNK_MAX_LINES='0' is out of range: it must be at least 1"),
        ("KESTRUNE_LOCK_TTL", "0", "KESTRUNE_LOCK_TTL='0' is out of range: it must be at least 1"),
        ("KESTRUNE_LOCK_WAIT_TIMEOUT", "-1", "KESTRUNE_LOCK_WAIT_TIMEOUT='-1' is out of range: it must be at least 0"),
        ("KESTRUNE_EMBEDDING_TIMEOUT", "0", "KESTRUNE_EMBEDDING_TIMEOUT='0' is out of range: it must be more than 0"),
        ("KESTRUNE_AIO_IO_THREADS", "5000",
         "KESTRUNE_AIO_IO_THREADS='5000' is out of range: it must be from 1 to 1024"),
    ],
)
def test_a_setting_that_is_no_value_names_its_variable(variable, text, message):
    from kestrune.config import Settings, SettingError

    with pytest.raises(SettingError) as refused:
        Settings({variable: text})
    assert str(refused.value).startswith(message)


def test_importing_the_package_leaves_the_environment_alone():
    # Only the command sets the OpenMP wait policy, for its own process.
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
    code = "import os, kestrune.config, kestrune.embedded, kestrune_core_py; print(os.environ.get('OMP_WAIT_POLICY'))"
    shown = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert shown.stdout == "None\n"


@pytest.mark.parametrize(
    "text, secret",
    [
        ("redis://app:hunter2@127.0.0.1:6379/0 refused", "hunter2"),
        ("POST https://api.example/v1?api_key=hunter2&x=1", "hunter2"),
        ("headers={'Authorization': 'Bearer hunter2'}", "hunter2"),
        ("Authorization: hunter2", "hunter2"),
    ],
)
def test_redaction_removes_secrets(text, secret):
    out = t.redact(text)
    assert secret not in out and "***" in out


def test_all_modules_import():
    import importlib

    names = [
        "kestrune.storage.arango", "kestrune.storage.qdrant", "kestrune.storage.redis",
        "kestrune.featuregate", "kestrune.pathsieve", "kestrune.embeddings", "kestrune.sparse",
        "kestrune.search.hybrid", "kestrune.indexer.snapvault", "kestrune.git.commits",
        "kestrune.watcher",
    ]
    for name in names:
        assert importlib.import_module(name).__name__ == name


def test_large_maps_keep_order_both_ways():
    big = {f"path/{i:06d}.py": {"mtime": i, "size": i * 2} for i in range(50_000, 0, -1)}
    out = t.roundtrip(big)
    assert out == big and list(out)[:3] == list(big)[:3]
    assert t.loads(t.dumps(big)) == big
    assert t.loads('{"a": 1, "b": 2, "a": 3}') == {"a": 3, "b": 2}
