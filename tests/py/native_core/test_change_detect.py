"""Change detection: full scans, incremental diffs, the stat cache and the root."""

from __future__ import annotations

import json
import os
import time

import pytest

import kestrune_core_py as core

from .scan_configs import scan_config


def detect(root, previous=None, cfg=None, **extra):
    req = {
        "repo": "r",
        "repo_path": str(root),
        "scan_config": cfg or scan_config(root),
        "previous_root_hash": previous["root_hash"] if previous else None,
        "previous_stat_cache": previous["stat_cache"] if previous else None,
        "previous_trie": previous["trie"] if previous else None,
    }
    req.update(extra)
    return json.loads(core.detect_changes_from_repo(json.dumps(req)))


def stat_entries(cache):
    """A stat cache's entries as [path, size, mtime_ns, ctime_ns, inode, hash]."""
    assert cache["version"] == 2
    text, out, path, i, mtime, ino = cache["files"].encode(), [], b"", 0, 0, 0

    def field(length=None):
        nonlocal i
        end = text.index(b" ", i) if length is None else i + length
        assert text[end:end + 1] == b" "
        value, i = text[i:end], end + 1
        return value

    while i < len(text):
        shared, length = int(field()), int(field())
        if shared == 0:
            mtime = ino = 0
        path = path[:shared] + field(length)
        size, mtime_delta, ctime_delta, ino_delta = (int(field()) for _ in range(4))
        mtime, ino = mtime + mtime_delta, ino + ino_delta
        out.append([path.decode(), size, mtime, mtime + ctime_delta, ino, field(int(field())).decode()])
    return out


def as_version_1(state):
    """The state with its stat cache as the version 1 writer gave it."""
    return {**state, "stat_cache": {"version": 1, "files": stat_entries(state["stat_cache"])}}


def as_written(state):
    return state


def write(root, rel, text, age=100.0):
    """Writes a file whose mtime lies `age` seconds in the past (outside the
    window in which a just-written file is always re-read)."""
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_text(text)
    t = time.time() - age
    os.utime(p, (t, t))


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    files = {
        "main.py": "print(1)\n",
        "pkg/a.py": "A = 1\n",
        "pkg/b.py": "B = 2\n",
        "pkg/sub/c.py": "C = 3\n",
        "docs/guide.md": "# Guide\n",
        "app.log": "noise\n",
        "node_modules/x/index.js": "x\n",
        ".gitignore": "*.log\n",
    }
    for rel, text in files.items():
        write(root, rel, text)
    (root / ".git").mkdir()
    (root / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    return root


EXPECTED = [".gitignore", "docs/guide.md", "main.py", "pkg/a.py", "pkg/b.py", "pkg/sub/c.py"]


def test_full_scan_reports_every_indexable_file(tree):
    out = detect(tree)
    assert out["diff"] == {"added": EXPECTED, "modified": [], "deleted": []}
    assert [e[0] for e in stat_entries(out["stat_cache"])] == EXPECTED
    assert out["stats"]["files"] == len(EXPECTED)
    assert len(out["root_hash"]) == 64 and out["trie"]["h"] == out["root_hash"]
    assert out["trie"]["n"] == len(EXPECTED)
    assert set(out["trie"]["d"]) == {"docs", "pkg"}
    assert out["scan_config_fingerprint"] == core.scan_config_fingerprint(json.dumps(scan_config(tree)))


def test_unchanged_tree_reuses_hashes_and_reports_nothing(tree):
    first = detect(tree)
    second = detect(tree, first)
    assert second["diff"] == {"added": [], "modified": [], "deleted": []}
    assert second["root_hash"] == first["root_hash"]
    assert second["stats"]["reused"] == len(EXPECTED) and second["stats"]["hashed"] == 0
    # A caller that keeps only the root hash learns that nothing changed.
    only_hash = detect(tree, previous_root_hash=first["root_hash"])
    assert only_hash["diff"] == {"added": [], "modified": [], "deleted": []}


@pytest.mark.parametrize("keep", [as_written, as_version_1])
def test_incremental_diff(tree, keep):
    first = keep(detect(tree))
    write(tree, "pkg/a.py", "A = 100\n", age=50)
    write(tree, "pkg/new.py", "N = 1\n")
    (tree / "pkg/sub/c.py").unlink()
    write(tree, "more.log", "ignored\n")
    out = detect(tree, first)
    assert out["diff"] == {"added": ["pkg/new.py"], "modified": ["pkg/a.py"], "deleted": ["pkg/sub/c.py"]}
    assert out["root_hash"] != first["root_hash"]
    assert "sub" not in out["trie"]["d"]["pkg"]["d"]  # empty directories drop out of the trie
    assert out["stats"]["hashed"] == 2


def test_same_size_rewrite_with_restored_mtime_is_still_found(tree):
    first = detect(tree)
    p = tree / "pkg/b.py"
    st = p.stat()
    p.write_text("B = 9\n")
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert detect(tree, first)["diff"]["modified"] == ["pkg/b.py"]


def test_just_written_files_are_hashed_again_next_time(tree):
    write(tree, "fresh.py", "F = 1\n", age=0)
    first = detect(tree)
    entry = next(e for e in stat_entries(first["stat_cache"]) if e[0] == "fresh.py")
    assert entry[2] == -1  # not trusted yet
    # Rewritten within the same timestamp tick: same size and mtime.
    st = (tree / "fresh.py").stat()
    (tree / "fresh.py").write_text("F = 2\n")
    os.utime(tree / "fresh.py", ns=(st.st_atime_ns, st.st_mtime_ns))
    assert detect(tree, first)["diff"]["modified"] == ["fresh.py"]


def test_ignore_rule_changes_show_as_deletions_and_additions(tree):
    first = detect(tree)
    (tree / ".gitignore").write_text("docs/\n")
    out = detect(tree, first)
    assert out["diff"]["added"] == ["app.log"]
    assert out["diff"]["deleted"] == ["docs/guide.md"]
    assert out["diff"]["modified"] == [".gitignore"]
    only = detect(tree, cfg=scan_config(tree, ignore_mode="kestrune-only", use_gitignore=False))
    assert "docs/guide.md" in only["diff"]["added"]
    assert only["scan_config_fingerprint"] != first["scan_config_fingerprint"]


def test_symlinks_never_lead_outside_the_root(tree, tmp_path):
    secret = tmp_path / "secret.py"
    secret.write_text("TOKEN = 'x'\n")
    (tree / "leak.py").symlink_to(secret)
    (tree / "leakdir").symlink_to(tmp_path)
    (tree / "alias.py").symlink_to(tree / "main.py")
    (tree / "dangling.py").symlink_to(tree / "nowhere.py")
    added = detect(tree)["diff"]["added"]
    assert "leak.py" not in added and "dangling.py" not in added
    assert not any(p.startswith("leakdir") for p in added)
    assert "alias.py" in added


def test_a_stat_cache_in_another_format_means_a_full_scan(tree):
    first = detect(tree)
    out = detect(tree, None, previous_stat_cache={"version": 99, "files": []})
    assert out["diff"]["added"] == EXPECTED
    assert out["root_hash"] == first["root_hash"]


@pytest.mark.parametrize("garble", [
    lambda text: text[:len(text) // 2],
    lambda text: text[:-1],
    lambda text: text + "0",
    lambda text: text.replace(" ", "  ", 1),
    lambda text: "9" + text,
    lambda text: text.encode().hex(),
    lambda text: [text],
    lambda text: None,
])
def test_a_garbled_stat_cache_means_a_full_scan(tree, garble):
    first = detect(tree)
    cache = {"version": 2, "files": garble(first["stat_cache"]["files"])}
    out = detect(tree, first, previous_stat_cache=cache, previous_root_hash=None)
    assert out["diff"] == {"added": EXPECTED, "modified": [], "deleted": []}
    assert out["root_hash"] == first["root_hash"] and out["stats"]["hashed"] == len(EXPECTED)


def test_errors(tmp_path):
    with pytest.raises(ValueError):
        core.detect_changes_from_repo("{")
    with pytest.raises(ValueError):
        core.detect_changes_from_repo(json.dumps({"repo_path": str(tmp_path)}))
    with pytest.raises(RuntimeError):
        detect(tmp_path / "missing")


@pytest.mark.parametrize("keep", [as_written, as_version_1])
def test_unusual_file_names_survive_the_stat_cache(tree, keep):
    names = ["naïve ☃.py", 'quote"back\\slash.py', "new\nline.py", "tab\tname.py", "é", "è", "è 1 2 3 ",
             "日本/語.py"]
    for n in names:
        write(tree, n, "x = 1\n")
    first = detect(tree)
    assert set(names) <= set(first["diff"]["added"])
    assert [e[0] for e in stat_entries(first["stat_cache"])] == sorted(first["diff"]["added"], key=str.encode)
    second = detect(tree, keep(first))
    assert second["diff"] == {"added": [], "modified": [], "deleted": []}
    assert second["stats"]["hashed"] == 0


def test_malformed_stat_entries_are_skipped(tree):
    first = detect(tree)
    bad = {"version": 1, "files": [["main.py", "big", 0, 0, 0, "h"], ["pkg/a.py"], 7] + [
        e for e in stat_entries(first["stat_cache"]) if e[0] not in ("main.py", "pkg/a.py")
    ]}
    out = detect(tree, first, previous_stat_cache=bad, previous_root_hash=None)
    assert out["diff"] == {"added": ["main.py", "pkg/a.py"], "modified": [], "deleted": []}


@pytest.mark.parametrize(
    "text",
    ['{"repo": "r",}', '{"repo": "r"} x', '["not", "an", "object"]', '{"repo": "\\ud800"}', '{"a": 01}', "[" * 300],
)
def test_request_syntax_errors(text):
    with pytest.raises(ValueError):
        core.detect_changes_from_repo(text)
