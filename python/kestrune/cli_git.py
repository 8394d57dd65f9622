"""What the `kestrune` command reads of a working tree's git folder itself:
the commit HEAD names, and whether the clone is shallow. Both are a few
small file reads, cheaper than opening the repository through libgit2."""

from __future__ import annotations

import re
from pathlib import Path

_SHA = re.compile(r"[0-9a-f]{40}([0-9a-f]{24})?")


def _git_dirs(root: Path) -> tuple[Path, Path] | None:
    """The tree's own git folder and the common one (they differ for a linked
    worktree); None when `root` holds neither."""
    dot = root / ".git"
    if dot.is_dir():
        own = dot
    elif dot.is_file():  # a linked worktree or a submodule: "gitdir: PATH"
        text = dot.read_text(errors="replace").strip()
        if not text.startswith("gitdir:"):
            return None
        own = (root / text.removeprefix("gitdir:").strip()).resolve()
    else:
        return None
    common = own / "commondir"
    return own, ((own / common.read_text().strip()).resolve() if common.is_file() else own)


def _ref(own: Path, common: Path, name: str, depth: int = 0) -> str | None:
    for folder in (own, common):
        loose = folder / name
        if loose.is_file():
            text = loose.read_text(errors="replace").strip()
            if text.startswith("ref:") and depth < 5:
                return _ref(own, common, text.removeprefix("ref:").strip(), depth + 1)
            return text if _SHA.fullmatch(text) else None
    packed = common / "packed-refs"
    if packed.is_file():
        for line in packed.read_text(errors="replace").splitlines():
            sha, _, ref = line.partition(" ")
            if ref == name and _SHA.fullmatch(sha):
                return sha
    return None


def head_commit(root: Path) -> str | None:
    """The commit HEAD names; None for a branch without commits, or a folder
    whose refs this reader cannot follow."""
    try:
        dirs = _git_dirs(root)
        return _ref(*dirs, "HEAD") if dirs else None
    except OSError:
        return None


def is_shallow(root: Path) -> bool:
    """Whether the clone lacks the history below some of its commits."""
    try:
        dirs = _git_dirs(root)
        return dirs is not None and (dirs[1] / "shallow").is_file()
    except OSError:
        return False
