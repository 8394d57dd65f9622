"""What `kestrune search` makes of the hits it gets: path and test-file
filters, nested hits collapsed, and snippets of the lines that match.

Pure functions over hit dictionaries (the vector store's payload plus "score");
nothing here talks to a server.
"""

from __future__ import annotations

import os
import re
import unicodedata
from collections.abc import Callable, Iterable

from kestrune.search import matching

SNIPPET_LINES = 3

# Words that say nothing about code: never matched, never highlighted.
STOP_WORDS = frozenset("""
a an and are as at be by do does for from has have how i if in into is it its of on or that the
their then there these this to was what when where which who why will with
""".split())

# Payload fields of the index's own bookkeeping, left out of --json.
INTERNAL_FIELDS = frozenset({"lock_token", "lock_owner_id", "sparse_profile", "sparse_truncated",
                             "sparse_original_chars", "sparse_used_chars"})

# Folder and file names that hold tests, as the common test runners find them.
_TEST_FOLDERS = frozenset({"test", "tests", "__tests__", "testing", "spec", "specs", "testdata"})
# (Compiled at first use, by re's cache: most commands never ask.)
_TEST_FILES = (r"(^test_.*|.*_tests?\.[^.]+$|.*\.(test|spec)\.[^.]+$|.*Tests?\.(java|kt|cs|scala)$"
               r"|^conftest\.py$)")


def query_words(query: str) -> list[str]:
    """The lower-case words of `query` worth matching: no stop words, no single letters."""
    words = matching.words(query.lower())
    return list(dict.fromkeys(w for w in words if len(w) > 1 and w not in STOP_WORDS))


# -- paths -------------------------------------------------------------------------------


def _glob_regex(pattern: str) -> re.Pattern:
    out, i = [], 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
        elif pattern.startswith("**", i):
            out.append(".*")
            i += 2
        elif pattern[i] == "*":
            out.append("[^/]*")
            i += 1
        elif pattern[i] == "?":
            out.append("[^/]")
            i += 1
        else:
            out.append(re.escape(pattern[i]))
            i += 1
    return re.compile("".join(out) + r"\Z")


def glob_matcher(pattern: str) -> Callable[[str], bool]:
    """A test of repository-relative paths, with the rules of ignore files:
    a pattern without "/" matches any file or folder name at any depth; one
    with "/" is anchored at the root; a folder matched means all below it."""
    pattern = pattern.removeprefix("./").rstrip("/") or "**"
    if "/" not in pattern:
        regex = _glob_regex(pattern)
        return lambda path: any(regex.match(part) for part in path.split("/"))
    regex = _glob_regex(pattern.lstrip("/"))

    def match(path: str) -> bool:
        parts = path.split("/")
        return any(regex.match("/".join(parts[:n])) for n in range(1, len(parts) + 1))
    return match


def is_test_path(path: str) -> bool:
    *folders, name = path.split("/")
    return any(f.lower() in _TEST_FOLDERS for f in folders) or bool(re.match(_TEST_FILES, name))


def path_filter(globs: Iterable[str], no_tests: bool) -> Callable[[str], bool] | None:
    """Whether a path is searched: it matches one of the globs (if any are
    given without "!") and none of those with "!"; no test file if `no_tests`.
    None when nothing narrows the search."""
    globs = list(globs)
    include = [glob_matcher(g) for g in globs if not g.startswith("!")]
    exclude = [glob_matcher(g[1:]) for g in globs if g.startswith("!")]
    if not include and not exclude and not no_tests:
        return None

    def keep(path: str) -> bool:
        return ((not include or any(m(path) for m in include))
                and not any(m(path) for m in exclude)
                and not (no_tests and is_test_path(path)))
    return keep


# -- hits --------------------------------------------------------------------------------


def _span(hit: dict) -> tuple[int, int]:
    return int(hit.get("start_line") or 0), int(hit.get("end_line") or 0)


def _nested(a: dict, b: dict) -> bool:
    if (a.get("repo"), a.get("file")) != (b.get("repo"), b.get("file")):
        return False
    (a0, a1), (b0, b1) = _span(a), _span(b)
    return (b0 <= a0 and a1 <= b1) or (a0 <= b0 and b1 <= a1)


def collapse_nested(hits: list[dict]) -> list[dict]:
    """Each group of hits nested in one another (a class and its methods) as
    its most specific hit, at the best rank and with the scores of the group's
    best hit (`hits` come best first), so that the scores shown still descend."""
    kept: list[dict] = []
    for hit in hits:
        for i, other in enumerate(kept):
            if _nested(hit, other):
                if _span(hit)[1] - _span(hit)[0] < _span(other)[1] - _span(other)[0]:
                    kept[i] = dict(hit, **{k: other[k] for k in ("score", "rerank_score") if k in other})
                break
        else:
            kept.append(hit)
    return kept


def public_fields(hit: dict) -> dict:
    return {k: v for k, v in hit.items() if k not in INTERNAL_FIELDS}


def _indent(line: str) -> str:
    return line[:len(line) - len(line.lstrip())]


# Characters a terminal does not show as themselves: controls (escape
# sequences start with one), format characters (bidirectional overrides
# reorder what is shown), line and paragraph separators, lone surrogates.
_UNSHOWN = frozenset({"Cc", "Cf", "Zl", "Zp", "Cs"})


def _escaped(char: str) -> str:
    if char == "\t" or unicodedata.category(char) not in _UNSHOWN:
        return char
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def printable(text: str) -> str:
    """`text` with every character a terminal would act on instead of showing
    (tabs aside) written as its escape: ESC as \\x1b, U+202E as \\u202e."""
    if text.isprintable():
        return text
    return "".join(map(_escaped, text))


def snippet(hit: dict, words: list[str], color: bool, first_indent: str = "",
            escape: bool = False) -> list[str]:
    """Up to SNIPPET_LINES numbered lines of the hit: those holding a query
    word, else its first lines; the words in bold when `color`, the lines
    `printable` when `escape`.

    A chunk starts where its definition starts, so its first line lacks the
    indentation it has in the file: `first_indent` gives it back. The lines
    shown keep their indentation relative to each other, less what they share.
    """
    start = int(hit.get("start_line") or 1)
    lines = [line.rstrip() for line in str(hit.get("text") or "").splitlines()]
    if lines and not _indent(lines[0]):
        lines[0] = first_indent + lines[0]
    numbered = [(start + i, line) for i, line in enumerate(lines) if line.strip()]
    found = re.compile("|".join(map(re.escape, sorted(words, key=len, reverse=True))), re.I) if words else None
    shown = [(n, line) for n, line in numbered if found and found.search(line)] or numbered
    shown = shown[:SNIPPET_LINES]
    shared = len(os.path.commonprefix([_indent(line) for _, line in shown])) if shown else 0
    width = len(str(shown[-1][0])) if shown else 1
    out = []
    for n, line in shown:
        line = line[shared:]
        if escape:
            line = printable(line)
        if color and found:
            line = found.sub(lambda m: f"\033[1m{m.group(0)}\033[0m", line)
        out.append(f"  {n:>{width}}: {line}")
    return out
