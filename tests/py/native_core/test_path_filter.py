"""The path filter: ignore files, configured patterns, modes and the root."""

from __future__ import annotations

import json

import pytest

import kestrune_core_py as core

from .scan_configs import scan_config

TREE = {
    ".gitignore": "\n".join([
        "# comment",
        "*.log",
        "!keep.log",
        "out/",
        "!out/rescued.py",
        "/top_only.txt",
        "docs/*.tmp",
        "**/generated/**",
        "secret?.txt",
        "[abc].cfg",
        "trailing.txt   ",
        r"\#hash.py",
    ]) + "\n",
    ".kestruneignore": "!special.log\nprivate/\n",
    "src/.gitignore": "local.py\n/anchored.py\n",
    "src/deep/.kestruneignore": "*.md\n",
}


def allowed(cfg, path, is_dir=False):
    return core.should_index_path(json.dumps({"scan_config": cfg, "path": str(path), "is_dir": is_dir}))


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    for rel, text in TREE.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    yield root
    core.invalidate_ignore_cache(str(root))


DEFAULT_CASES = [
    ("app.log", False, False),
    ("keep.log", False, True),  # negated
    ("special.log", False, True),  # .kestruneignore re-includes over .gitignore
    ("out", True, False),
    ("out", False, True),  # "out/" matches directories only
    ("out/x.py", False, False),
    ("out/rescued.py", False, False),  # no re-inclusion below an ignored directory
    ("top_only.txt", False, False),
    ("sub/top_only.txt", False, True),  # anchored to the root
    ("docs/a.tmp", False, False),
    ("docs/sub/a.tmp", False, True),  # "*" stops at "/"
    ("x/generated/y/z.py", False, False),
    ("generated", True, True),
    ("secret1.txt", False, False),
    ("secret12.txt", False, True),
    ("a.cfg", False, False),
    ("d.cfg", False, True),
    ("trailing.txt", False, False),
    ("#hash.py", False, False),
    ("src/local.py", False, False),
    ("src/x/local.py", False, False),  # unanchored nested rule applies below
    ("local.py", False, True),  # but not above its directory
    ("src/anchored.py", False, False),
    ("src/x/anchored.py", False, True),
    ("src/deep/readme.md", False, False),
    ("src/readme.md", False, True),
    ("private/notes.py", False, False),
    ("node_modules/pkg/index.js", False, False),  # built-in
    ("pkg/__pycache__/m.cpython-311.pyc", False, False),
    (".env", False, False),
    (".git/config", False, False),
    ("sub/.git", True, False),
    ("main.py", False, True),
    ("src/deep/main.py", False, True),
]


@pytest.mark.parametrize("rel, is_dir, expected", DEFAULT_CASES)
def test_default_mode(repo, rel, is_dir, expected):
    assert allowed(scan_config(repo), repo / rel, is_dir) is expected


KESTRUNE_ONLY_CASES = [
    ("app.log", True),  # .gitignore not read
    ("out/x.py", True),
    ("src/local.py", True),
    ("private/notes.py", False),  # .kestruneignore still honoured
    ("src/deep/readme.md", False),
    ("node_modules/pkg/index.js", False),
]


@pytest.mark.parametrize("rel, expected", KESTRUNE_ONLY_CASES)
def test_kestrune_only_mode(repo, rel, expected):
    cfg = scan_config(repo, ignore_mode="kestrune-only", use_gitignore=False)
    assert allowed(cfg, repo / rel) is expected


@pytest.mark.parametrize(
    "overrides, rel, expected",
    [
        ({"extra_patterns": ["*.gen.py"]}, "a.gen.py", False),
        ({"extra_patterns": ["*.gen.py"]}, "a.py", True),
        ({"builtin_patterns": ["*.txt"]}, "node_modules/x.js", False),  # added to the defaults
        ({"builtin_patterns": ["*.txt"]}, "notes.txt", False),
        ({"builtin_patterns": ["*.txt"], "replace_builtin_patterns": True}, "node_modules/x.js", True),
        ({"builtin_patterns": ["*.txt"], "replace_builtin_patterns": True}, "notes.txt", False),
        ({"builtin_patterns": [], "replace_builtin_patterns": True}, ".git/HEAD", False),
        ({"extra_patterns": ["*.py"]}, "keep.py", False),
        ({"use_kestruneignore": False}, "private/notes.py", True),
    ],
)
def test_configured_patterns(repo, overrides, rel, expected):
    assert allowed(scan_config(repo, **overrides), repo / rel) is expected


def test_ignore_files_can_reinclude_configured_patterns(repo):
    (repo / ".kestruneignore").write_text("!vendor.py\n")
    core.invalidate_ignore_cache(str(repo))
    assert allowed(scan_config(repo, extra_patterns=["vendor.py"]), repo / "vendor.py") is True


def test_paths_outside_the_root_are_never_indexed(repo, tmp_path):
    outside = tmp_path / "elsewhere.py"
    outside.write_text("x = 1\n")
    (repo / "link.py").symlink_to(outside)
    (repo / "linkdir").symlink_to(tmp_path)
    (repo / "inner.py").write_text("y = 1\n")
    (repo / "alias.py").symlink_to(repo / "inner.py")
    cfg = scan_config(repo)
    assert allowed(cfg, outside) is False
    assert allowed(cfg, repo / ".." / "elsewhere.py") is False
    assert allowed(cfg, repo / "link.py") is False
    assert allowed(cfg, repo / "linkdir" / "elsewhere.py") is False
    assert allowed(cfg, repo / "alias.py") is True
    assert allowed(cfg, repo, is_dir=True) is False  # the root itself


def test_relative_root_and_paths_are_taken_from_the_working_directory(repo, monkeypatch):
    monkeypatch.chdir(repo.parent)
    cfg = scan_config("repo")
    assert allowed(cfg, "repo/main.py") is True
    assert allowed(cfg, "repo/app.log") is False
    assert allowed(cfg, str(repo / "main.py")) is True
    assert allowed(cfg, "main.py") is False  # relative to the working directory: outside


def test_deleted_paths_are_judged_by_name(repo):
    assert allowed(scan_config(repo), repo / "gone" / "old.py") is True
    assert allowed(scan_config(repo), repo / "gone" / "old.log") is False


def test_cached_rules_until_invalidated(repo):
    cfg = scan_config(repo)
    assert allowed(cfg, repo / "main.py") is True
    (repo / ".gitignore").write_text("main.py\n")
    assert allowed(cfg, repo / "main.py") is True  # cached
    core.invalidate_ignore_cache(str(repo) + "/")
    assert allowed(cfg, repo / "main.py") is False


@pytest.mark.parametrize(
    "request_text",
    ["not json", json.dumps({"path": "x"}), json.dumps({"scan_config": {"repo_root": ""}, "path": "x"}),
     json.dumps({"scan_config": {"repo_root": "/r", "extra_patterns": "*.py"}, "path": "/r/x"})],
)
def test_malformed_requests(request_text):
    with pytest.raises(ValueError):
        core.should_index_path(request_text)


def test_fingerprint_is_stable_and_follows_the_rules():
    base = scan_config("/a")
    fp = core.scan_config_fingerprint(json.dumps(base))
    assert len(fp) == 64 and fp == core.scan_config_fingerprint(json.dumps(base))
    assert core.scan_config_fingerprint(json.dumps(scan_config("other/spelling"))) == fp
    changed = [
        scan_config("/a", extra_patterns=["*.x"]),
        scan_config("/a", builtin_patterns=["*.x"]),
        scan_config("/a", replace_builtin_patterns=True),
        scan_config("/a", ignore_mode="kestrune-only", use_gitignore=False),
        scan_config("/a", use_kestruneignore=False),
        scan_config("/a", extra_patterns=["a", "!b"]),
    ]
    prints = {core.scan_config_fingerprint(json.dumps(c)) for c in changed}
    assert fp not in prints and len(prints) == len(changed)
    reordered = scan_config("/a", extra_patterns=["!b", "a"])
    assert core.scan_config_fingerprint(json.dumps(reordered)) not in prints | {fp}


LANGUAGE_CASES = [
    ("src/app.py", "python"),
    ("/abs/x.TS", "typescript"),
    ("lib/mod.rs", "rust"),
    ("include/a.hpp", "cpp"),
    ("Dockerfile", "dockerfile"),
    ("docs/README.md", "markdown"),
    ("image.png", None),
    ("Makefile.bak", None),
    ("noext", None),
    (".bashrc", None),
]


@pytest.mark.parametrize("path, language", LANGUAGE_CASES)
def test_language_for_path(path, language):
    assert core.language_for_path(path) == language


def test_custom_language_mappings():
    mappings = json.dumps({".foo": "python", "*.BAR": "rust", "Jenkinsfile": "groovy", "BUILD.bazel": "starlark"})
    try:
        core.set_custom_lang_mappings(mappings)
        assert core.language_for_path("x/a.foo") == "python"
        assert core.language_for_path("a.bar") == "rust"
        assert core.language_for_path("ci/Jenkinsfile") == "groovy"
        assert core.language_for_path("BUILD.bazel") == "starlark"
        assert core.language_for_path("a.py") == "python"
        # Mappings passed with a lookup win over the installed ones.
        assert core.language_for_path_with_mappings("a.foo", json.dumps({"foo": "lua"})) == "lua"
        assert core.language_for_path_with_mappings("a.py", json.dumps({".py": "cython"})) == "cython"
        assert core.language_for_path_with_mappings("a.zz", "{}") is None
    finally:
        core.set_custom_lang_mappings("{}")
    assert core.language_for_path("a.foo") is None
    for bad in ["[]", json.dumps({".x": 1}), "nope"]:
        with pytest.raises(ValueError):
            core.set_custom_lang_mappings(bad)
        with pytest.raises(ValueError):
            core.language_for_path_with_mappings("a.x", bad)


def test_symlinked_ignore_files_are_not_read(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    rules = tmp_path / "rules"
    rules.write_text("*.py\n")
    (root / ".gitignore").symlink_to(rules)
    try:
        assert allowed(scan_config(root), root / "main.py") is True
    finally:
        core.invalidate_ignore_cache(str(root))
