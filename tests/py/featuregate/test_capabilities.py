"""The capability gate: what it caches, what it does not, and its error text."""

from __future__ import annotations

import json
import sys
import types

import pytest

from kestrune import featuregate

ALL = {"commit_history", "ignore_builtin_replace", "custom_language_mappings", "local_rerank", "local_dense"}
PREFIX = "Vantor core capability '{}' required for {} but not found. Available: {}. "


@pytest.fixture
def fake_core(monkeypatch):
    """Empties the cache and installs a stand-in native core whose handshake
    gives `reply` (a text, or an exception to raise); returns its call log."""
    monkeypatch.setattr(featuregate, "_cached_capabilities", None)

    def install(reply):
        calls = []
        mod = types.ModuleType("kestrune_core_py")

        def handshake():
            calls.append(1)
            if isinstance(reply, BaseException):
                raise reply
            return reply

        mod.handshake = handshake
        monkeypatch.setitem(sys.modules, "kestrune_core_py", mod)
        return calls

    return install


def test_real_core_offers_every_capability_and_the_set_is_kept(monkeypatch):
    monkeypatch.setattr(featuregate, "_cached_capabilities", None)
    caps = featuregate._load_capabilities()
    assert caps == ALL
    assert featuregate._load_capabilities() is caps
    assert featuregate._cached_capabilities is caps
    assert featuregate.require_capability("local_rerank", "reranking") is None
    assert featuregate.require_capability(name="local_dense", context="local embedding") is None


@pytest.mark.parametrize(
    "reply, expected",
    [
        ({"capabilities": ["b", "a", "b"]}, {"a", "b"}),
        ({"capabilities": []}, set()),
        ({"other": 1}, set()),
    ],
)
def test_reply_becomes_a_set(fake_core, reply, expected):
    fake_core(json.dumps(reply))
    assert featuregate._load_capabilities() == expected


def test_success_is_cached_even_when_a_missing_name_is_asked_for(fake_core):
    calls = fake_core(json.dumps({"capabilities": ["local_dense"]}))
    featuregate._load_capabilities()
    for _ in range(3):
        with pytest.raises(RuntimeError):
            featuregate.require_capability("local_rerank", "reranking")
    featuregate.require_capability("local_dense", "local embedding")
    assert len(calls) == 1


@pytest.mark.parametrize(
    "reply, error",
    [
        (ConnectionError("core down"), ConnectionError),
        ("not json", json.JSONDecodeError),
        ("[1, 2]", AttributeError),  # not an object
    ],
)
def test_failed_handshake_propagates_and_is_not_cached(fake_core, reply, error):
    calls = fake_core(reply)
    with pytest.raises(error):
        featuregate.require_capability("local_rerank", "reranking")
    assert featuregate._cached_capabilities is None
    with pytest.raises(error):
        featuregate._load_capabilities()
    assert len(calls) == 2
    if isinstance(reply, BaseException):
        # the handshake's own exception object, not a wrapper
        with pytest.raises(ConnectionError) as info:
            featuregate._load_capabilities()
        assert info.value is reply


def test_missing_core_caches_the_empty_set_for_good(monkeypatch):
    monkeypatch.setattr(featuregate, "_cached_capabilities", None)
    monkeypatch.setitem(sys.modules, "kestrune_core_py", None)  # import fails
    assert featuregate._load_capabilities() == set()
    # A core that appears later is not noticed.
    later = types.ModuleType("kestrune_core_py")
    later.handshake = lambda: json.dumps({"capabilities": sorted(ALL)})
    monkeypatch.setitem(sys.modules, "kestrune_core_py", later)
    assert featuregate._load_capabilities() == set()
    with pytest.raises(RuntimeError) as info:
        featuregate.require_capability("commit_history", "commit processing")
    assert str(info.value).startswith(PREFIX.format("commit_history", "commit processing", "[]"))


def test_import_error_raised_by_the_handshake_also_caches_the_empty_set(fake_core):
    fake_core(ImportError("libmissing.so"))
    assert featuregate._load_capabilities() == set()
    assert featuregate._cached_capabilities == set()


@pytest.mark.parametrize(
    "offered, available",
    [
        (["local_dense", "commit_history"], "['commit_history', 'local_dense']"),
        (["local_dense", "local_dense"], "['local_dense']"),
        (
            ["local_dense", "ignore_builtin_replace", "commit_history", "custom_language_mappings"],
            "['commit_history', 'custom_language_mappings', 'ignore_builtin_replace', 'local_dense']",
        ),
        ([], "[]"),
    ],
)
def test_error_message(fake_core, offered, available):
    fake_core(json.dumps({"capabilities": offered}))
    with pytest.raises(RuntimeError) as info:
        featuregate.require_capability("local_rerank", "reranking")
    text = str(info.value)
    prefix = PREFIX.format("local_rerank", "reranking", available)
    assert text.startswith(prefix)
    hint = text[len(prefix):]
    assert "Rebuild the Vantor extension" in hint and ": pip install" in hint
    assert type(info.value) is RuntimeError


def test_importing_the_module_does_not_touch_the_native_core():
    import subprocess

    code = (
        "import sys; sys.modules['kestrune_core_py'] = None\n"
        "import kestrune.featuregate as f\n"
        "assert f._cached_capabilities is None\n"
        "assert f._load_capabilities() == set()\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
