"""The scan configuration built from the settings."""

from __future__ import annotations

import json
import sys
import types
from pathlib import Path

import pytest

from kestrune import featuregate, pathsieve

KEYS = [
    "repo_root", "builtin_patterns", "extra_patterns", "ignore_mode",
    "use_gitignore", "use_kestruneignore", "replace_builtin_patterns",
]


@pytest.fixture
def core_offering(monkeypatch):
    """A stand-in native core offering the given capabilities; returns the
    handshake call log."""
    def install(*names):
        monkeypatch.setattr(featuregate, "_cached_capabilities", None)
        calls = []
        mod = types.ModuleType("kestrune_core_py")
        mod.handshake = lambda: calls.append(1) or json.dumps({"capabilities": list(names)})
        monkeypatch.setitem(sys.modules, "kestrune_core_py", mod)
        return calls
    return install


@pytest.mark.parametrize(
    "replace, mode, use_gitignore",
    [
        (False, "gitignore+kestrune", True),
        (False, "kestrune-only", False),
        (False, "KESTRUNE-ONLY", True),
        (False, "", True),
        (False, None, True),
        (0, "kestrune-only", False),
        (True, "gitignore+kestrune", True),
        (1, "kestrune-only", False),
    ],
)
def test_table(settings, core_offering, replace, mode, use_gitignore):
    core_offering("ignore_builtin_replace")
    settings.builtin_ignore_replace = replace
    settings.ignore_mode = mode
    settings.builtin_ignore_patterns = ("*.a", "b/")
    settings.extra_ignore_patterns = ["*.gen"]
    cfg = pathsieve.build_scan_config(Path("/srv/repo"))
    assert list(cfg) == KEYS
    assert cfg == {
        "repo_root": "/srv/repo",
        "builtin_patterns": ["*.a", "b/"],
        "extra_patterns": ["*.gen"],
        "ignore_mode": mode,
        "use_gitignore": use_gitignore,
        "use_kestruneignore": True,
        "replace_builtin_patterns": replace,
    }
    assert type(cfg["replace_builtin_patterns"]) is type(replace)
    assert json.loads(json.dumps(cfg)) == cfg


def test_no_capability_check_unless_replacing(settings, core_offering):
    calls = core_offering()
    settings.builtin_ignore_replace = False
    assert pathsieve.build_scan_config("r")["replace_builtin_patterns"] is False
    assert calls == []


def test_replacing_without_the_capability_raises(settings, core_offering):
    core_offering("local_dense")
    settings.builtin_ignore_replace = True
    with pytest.raises(RuntimeError) as info:
        pathsieve.build_scan_config(repo_path="r")
    assert str(info.value).startswith(
        "Vantor core capability 'ignore_builtin_replace' required for builtin_ignore_replace=True "
        "but not found. Available: ['local_dense']. "
    )


def test_root_is_kept_as_given_and_results_are_fresh_copies(settings):
    settings.builtin_ignore_replace = False
    settings.builtin_ignore_patterns = ["x"]
    settings.extra_ignore_patterns = ["y"]
    first = pathsieve.build_scan_config("some/../rel/repo/")
    second = pathsieve.build_scan_config(Path("rel"))
    assert first["repo_root"] == "some/../rel/repo/"
    assert second["repo_root"] == "rel"
    assert first is not second
    assert first["builtin_patterns"] is not second["builtin_patterns"]
    first["builtin_patterns"].append("z")
    first["extra_patterns"].clear()
    assert settings.builtin_ignore_patterns == ["x"]
    assert settings.extra_ignore_patterns == ["y"]


def test_settings_are_read_at_every_call(settings):
    settings.builtin_ignore_replace = False
    settings.ignore_mode = "gitignore+kestrune"
    assert pathsieve.build_scan_config("r")["use_gitignore"] is True
    settings.ignore_mode = "kestrune-only"
    assert pathsieve.build_scan_config("r")["use_gitignore"] is False


@pytest.mark.parametrize("name, error", [("extra_ignore_patterns", AttributeError), ("ignore_mode", AttributeError)])
def test_missing_setting_fails(settings, name, error):
    settings.builtin_ignore_replace = False
    delattr(settings, name)
    with pytest.raises(error):
        pathsieve.build_scan_config("r")


def test_pattern_setting_that_is_not_a_sequence_fails(settings):
    settings.builtin_ignore_replace = False
    settings.builtin_ignore_patterns = 5
    with pytest.raises(TypeError):
        pathsieve.build_scan_config("r")
