"""Real source text for the benchmarks: the Python files installed in the
running environment, the standard library first, then the environment's
site-packages, each folder walked in sorted order.

The standard library alone is too small on some machines (a distribution's
python3.11 ships its tests apart: about 11 MB in 668 files), and a corpus that
wraps around repeats its texts, which makes identical vectors and ties in any
exact top-k. So every text is given once: a file whose text came before (a
vendored copy) is skipped, and so are test folders, caches and files that are
not UTF-8.
"""

from __future__ import annotations

import hashlib
import os
import sysconfig
from collections.abc import Iterator

_SKIPPED_DIRS = {"__pycache__", "test", "tests", "site-packages", "dist-packages"}


def source_roots() -> list[str]:
    """The standard library, then each site-packages folder of this environment."""
    paths = sysconfig.get_paths()
    roots = []
    for key in ("stdlib", "purelib", "platlib"):
        root = os.path.realpath(paths[key])
        if os.path.isdir(root) and root not in roots:
            roots.append(root)
    return roots


def python_sources() -> Iterator[tuple[str, str]]:
    """(name, text) of each distinct Python file, in a fixed order; the name is
    the path below the root's parent ("python3.11/os.py",
    "site-packages/numpy/__init__.py")."""
    seen: set[bytes] = set()
    for root in source_roots():
        parent = os.path.dirname(root)
        for folder, dirs, names in os.walk(root):
            # site-packages below the standard library is walked as its own root.
            dirs[:] = sorted(d for d in dirs if d not in _SKIPPED_DIRS)
            for name in sorted(names):
                if not name.endswith(".py"):
                    continue
                path = os.path.join(folder, name)
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                    text = data.decode("utf-8")
                except (OSError, UnicodeDecodeError):
                    continue
                digest = hashlib.blake2b(data, digest_size=16).digest()
                if not text.strip() or digest in seen:
                    continue
                seen.add(digest)
                yield os.path.relpath(path, parent), text
