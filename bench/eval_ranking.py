"""Does a name find its definition? Search quality before and after a change
of the sparse weighting, on real code in three languages that nobody tuned on.

Each corpus is the source distribution of a PyPI package, fetched with pip
(cached in --cache), copied into a fresh git repository and indexed with the
installed `kestrune index` on embedded servers, once per sparse profile:
the "before" profile (default v2: unit-length log term frequencies) and the
"after" one (default: the installed default). The sides alternate corpus by
corpus; every run is deterministic, so one run of each side is its figure.

Answers come from universal-ctags (Debian's `universal-ctags`), not from the
project's chunker:
- exact-name queries: the names of functions, methods and classes defined in
  the corpus's files of the language, at most three times in the corpus (a
  name defined more often has no one answer); a hit answers when it covers the
  definition's line and is named so (qualifiers and a piece's [n] aside), or,
  for a definition nested in a function, when it covers its line;
- natural-language queries: the first sentence (four words at least) of the
  docstring (Python) or of the comment just above a definition (C, C++, Java),
  removed from the indexed copy (blank lines keep the line numbers), so the
  query never meets its own words in the answer.

Each side may also embed another text for the dense vectors (--dense-before,
--dense-after; see DENSE_FORMS): what is embedded, not what is stored.

Reported per language and query kind: MRR@10 of the default hybrid search
(which counts the word ranking three times for a query that is one name), of
the same query with both rankings counted once ("fused alike": the default
before names were told apart), of the sparse search alone and of the dense
search alone, before and after (the two alone show which of the fused
rankings loses an answer); each side's
figures also as soon as it is done. Targets: exact-name MRR@10 of the hybrid
search >= 0.9 after; natural-language MRR@10 after no lower than before.

    .venv/bin/python bench/eval_ranking.py [--before v2] [--after v4] [--queries 150]
    .venv/bin/python bench/eval_ranking.py --before v3 --dense-before code --dense-after kind-name-file
"""

from __future__ import annotations

import argparse
import ast
import asyncio
import inspect
import json
import os
import random
import re
import subprocess
import sys
import tarfile
import tempfile
import time
from collections import Counter, defaultdict
from pathlib import Path

KESTRUNE = str(Path(sys.executable).parent / "kestrune")
TOP_K = 10
# (corpus, pip requirement, language label of the queries, ctags language, file suffixes)
CORPORA = [
    ("click", "click==8.1.7", "python", "Python", (".py",)),
    ("ujson", "ujson==5.10.0", "c/c++", "C,C++", (".c", ".h", ".cc", ".cpp", ".hpp")),
    ("jpype", "JPype1==1.5.0", "java", "Java", (".java",)),
]
MODES = ("hybrid", "alike", "sparse", "dense")
KINDS = {"function", "method", "member", "class", "struct", "interface", "enum"}
SKIP_PARTS = {"docs", "doc", "examples", ".github"}


def fetch(requirement: str, cache: Path) -> Path:
    name, version = requirement.split("==")
    found = [p for p in cache.glob("*.tar.gz") if p.name.lower().startswith(f"{name.lower()}-{version}")]
    if not found:
        subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary", ":all:", requirement,
                        "-d", str(cache)], check=True, capture_output=True)
        found = [p for p in cache.glob("*.tar.gz") if p.name.lower().startswith(f"{name.lower()}-{version}")]
    return found[0]


def unpack(archive: Path, root: Path, suffixes: tuple[str, ...]) -> None:
    """The sdist's source files (docs and examples left out) under `root`."""
    with tarfile.open(archive) as tar:
        for member in tar.getmembers():
            parts = Path(member.name).parts[1:]
            if not member.isfile() or not parts or SKIP_PARTS.intersection(parts):
                continue
            if not member.name.endswith(suffixes + (".py",)):
                continue
            target = root.joinpath(*parts)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(tar.extractfile(member).read())


def first_sentence(text: str) -> str:
    text = " ".join(text.split())
    match = re.match(r"(.+?[.!?])(\s|$)", text)
    return match.group(1) if match else text


def blank(lines: list[str], first: int, last: int) -> None:
    """Lines first..last (0-based, inclusive) emptied; their count kept."""
    for i in range(first, last + 1):
        lines[i] = "\n"


def strip_python(path: Path) -> list[tuple[str, int]]:
    """Docstrings of functions and classes emptied (`pass` keeps a body);
    (first sentence, definition line) of each."""
    source = path.read_text("utf-8", errors="replace")
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return []
    lines = source.splitlines(keepends=True)
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue
        body = node.body
        if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
                and isinstance(body[0].value.value, str):
            doc = body[0]
            sentence = first_sentence(inspect.cleandoc(doc.value.value).split("\n\n")[0])
            indent = lines[doc.lineno - 1][:doc.col_offset]
            blank(lines, doc.lineno - 1, doc.end_lineno - 1)
            lines[doc.lineno - 1] = f"{indent}pass\n"
            if len(sentence.split()) >= 4 and not sentence.startswith(">>>"):
                found.append((sentence, node.lineno))
    path.write_text("".join(lines))
    return found


_COMMENT_TAG = re.compile(r"(^|\s)[@\\](param|return|returns|throws|brief|see|since|author)\b.*", re.S)


def strip_comment_above(lines: list[str], line: int) -> str | None:
    """The comment just above line `line` (1-based; annotations and template
    heads between them allowed), emptied in `lines`; its first sentence."""
    i = line - 2
    while i >= 0 and re.match(r"\s*(@\w+|template\s*<)", lines[i]):
        i -= 1
    if i < 0:
        return None
    end = i
    if lines[i].strip().endswith("*/"):
        while i >= 0 and "/*" not in lines[i]:
            i -= 1
        if i < 0:
            return None
    elif lines[i].lstrip().startswith("//"):
        while i - 1 >= 0 and lines[i - 1].lstrip().startswith("//"):
            i -= 1
    else:
        return None
    text = "".join(lines[i:end + 1])
    text = re.sub(r"/\*+|\*+/|^\s*\*+|^\s*//+!?|<[^>]+>|\{@\w+\s+([^}]*)\}", r" \1", text, flags=re.M)
    text = _COMMENT_TAG.sub("", text)
    blank(lines, i, end)
    return first_sentence(text)


def ctags(root: Path, languages: str) -> list[dict]:
    out = subprocess.run(["ctags-universal", "-R", "--output-format=json", "--fields=+nKeS", "--extras=-F",
                          f"--languages={languages}", "-f", "-", "."], cwd=root, check=True,
                         capture_output=True, text=True).stdout
    tags = []
    for line in out.splitlines():
        tag = json.loads(line)
        # A member is a method in Python, a field in C, C++ and Java: no definition the chunker cuts.
        kind = tag.get("kind")
        if kind == "member" and not tag.get("path", "").endswith(".py"):
            continue
        if tag.get("_type") == "tag" and kind in KINDS and "line" in tag:
            tags.append(tag)
    return tags


def build_corpus(archive: Path, root: Path, languages: str, suffixes: tuple[str, ...], count: int,
                 seed: int) -> tuple[list, list]:
    """Writes the corpus under `root`; its (name query, answers) and (sentence, answer) lists."""
    unpack(archive, root, suffixes)
    nl = []
    definitions = ctags(root, languages)
    by_file = defaultdict(list)
    for tag in definitions:
        by_file[tag["path"]].append(tag)
    for rel, tags in by_file.items():
        path = root / rel
        if rel.endswith(".py"):
            sentences = dict((line, s) for s, line in strip_python(path))
            nl += [(sentences[t["line"]], (rel, t["name"], t["line"])) for t in tags if t["line"] in sentences]
            continue
        lines = path.read_text("utf-8", errors="replace").splitlines(keepends=True)
        for tag in sorted(tags, key=lambda t: -t["line"]):
            sentence = strip_comment_above(lines, tag["line"])
            if sentence and len(sentence.split()) >= 4:
                nl.append((sentence, (rel, tag["name"], tag["line"])))
        path.write_text("".join(lines))
    defined = Counter(t["name"] for t in definitions)
    places = defaultdict(list)
    for t in definitions:
        if defined[t["name"]] <= 3 and len(t["name"]) >= 3 and not t["name"].startswith("__"):
            # A definition nested in a function is no entity of its own: the
            # function's entity answers for it.
            nested = t.get("scopeKind") in ("function", "method", "member")
            places[t["name"]].append((t["path"], "" if nested else t["name"], t["line"]))
    rng = random.Random(seed)
    names = sorted(places)
    rng.shuffle(names)
    nl.sort()
    rng.shuffle(nl)
    return [(n, places[n]) for n in names[:count]], [(q, [a]) for q, a in nl[:count]]


def answers_hit(hit: dict, answers: list[tuple[str, str, int]]) -> bool:
    name = re.sub(r"\[\d+\]$", "", str(hit.get("name", "")))
    name = re.split(r"::|\.", name)[-1]
    for file, wanted, line in answers:
        if hit.get("file") == file and name == (wanted or name) and \
                int(hit.get("start_line", -1)) <= line <= int(hit.get("end_line", -1)):
            return True
    return False


def mrr(ranks: list[int | None]) -> float:
    return sum(1 / r for r in ranks if r) / max(1, len(ranks))


async def evaluate(repo: str, query_sets: dict[str, list]) -> dict[str, float]:
    from kestrune import embedded
    from kestrune.config import settings
    from kestrune.search.hybrid import hybrid_search

    embedded.apply(settings, embedded.running(), embedded.wanted())
    out = {}
    for kind, queries in query_sets.items():
        for mode in MODES:
            ranks = []
            for query, answers in queries:
                if mode == "alike":
                    hits = await fused_alike(query, repo)
                else:
                    hits = [dict(h) for h in await hybrid_search(query, TOP_K, {"repo": repo}, query_type=mode)]
                ranks.append(next((i for i, h in enumerate(hits[:TOP_K], 1) if answers_hit(h, answers)), None))
            out[f"{kind}/{mode}"] = mrr(ranks)
    return out


async def fused_alike(query: str, repo: str) -> list[dict]:
    """The hybrid query with both rankings counted once, whatever the query:
    what the default search sends for every query but a name."""
    from kestrune.search.hybrid import HybridSearch
    from kestrune.sparse import get_sparse_service
    from kestrune.storage.qdrant import get_qdrant
    from kestrune.storage.qdrant.models import SparseVector

    dense, words = await HybridSearch()._embed_query(query)
    store = await get_qdrant()
    profile = get_sparse_service().profile_version
    return await store.hybrid_search(dense, SparseVector(indices=list(words.indices), values=list(words.values)),
                                     top_k=TOP_K, filters={"repo": repo, "sparse_profile": profile})


# What a side embeds for an entity's dense vector (the search shows the text
# itself whatever is embedded): "installed" is what the installed pipeline
# embeds; the others replace its `chunking.dense_text` in the indexing
# process. The header forms name the definition on a first line: kind and
# name, the file, the name's words, or the name twice; "head" keeps only the
# first 12 lines of the text after such a header.
DENSE_FORMS = {
    "installed": None,
    "code": lambda e: e["text"],
    "kind-name": lambda e: f"{e['type']} {e['name']}\n{e['text']}",
    "kind-name-file": lambda e: f"{e['type']} {e['name']} in {e['file']}\n{e['text']}",
    "kind-name-words-file": lambda e: f"{e['type']} {e['name']} ({_words(e['name'])}) in {e['file']}\n{e['text']}",
    "name-twice": lambda e: f"{e['type']} {e['name']} in {e['file']}\n{e['name']}\n{e['text']}",
    "name-twice-words": lambda e: (f"{e['type']} {e['name']} ({_words(e['name'])}) in {e['file']}\n{e['name']}\n"
                                   f"{e['text']}"),
    "head": lambda e: (f"{e['type']} {e['name']} in {e['file']}\n"
                       + "".join(e["text"].splitlines(keepends=True)[:12])),
}


def _words(name: str) -> str:
    """The words of an identifier in any naming style: `HTTPServer_v2` gives "http server v 2"."""
    return " ".join(w.lower() for w in re.findall(r"[A-Z]+(?=[A-Z][a-z]|\b|_|\d)|[A-Z]?[a-z]+|\d+", name))


def index_with(form: str, repo_root: str, repo: str) -> None:
    """`kestrune index` in this process, embedding the dense form `form`."""
    from kestrune.indexer import chunking
    from kestrune.start import run

    if DENSE_FORMS[form] is not None:
        chunking.dense_text = DENSE_FORMS[form]
    sys.argv = ["kestrune", "index", repo_root, "--repo", repo, "--no-commits"]
    run()


def run_side(profile: str, dense: str, repo_root: Path, repo: str, query_sets: dict,
             home: Path) -> tuple[dict, float]:
    """Indexes the corpus under `profile` and the dense form `dense` in a
    fresh home and evaluates it there, in a process of its own (the clients
    are process-wide)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    env["KESTRUNE_HOME"] = str(home)
    env["KESTRUNE_SPARSE_PROFILE_VERSION"] = profile
    queries = home.with_suffix(".json")
    queries.write_text(json.dumps({"repo": repo, "sets": query_sets}))
    try:
        subprocess.run([KESTRUNE, "status"], env=env, check=True, capture_output=True)  # servers up
        started = time.monotonic()
        subprocess.run([sys.executable, __file__, "--index", dense, str(repo_root), repo], env=env, check=True,
                       capture_output=True)
        took = time.monotonic() - started
        out = subprocess.run([sys.executable, __file__, "--evaluate", str(queries)], env=env, check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out.splitlines()[-1]), took
    finally:
        subprocess.run([KESTRUNE, "down"], env=env, capture_output=True)


def main() -> int:
    from kestrune.config import settings

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", default="v2", help="sparse profile of the 'before' side")
    parser.add_argument("--after", default=str(settings.sparse_profile_version), help="... of the 'after' side")
    parser.add_argument("--dense-before", default="installed", choices=sorted(DENSE_FORMS),
                        help="text embedded for the dense vectors on the 'before' side")
    parser.add_argument("--dense-after", default="installed", choices=sorted(DENSE_FORMS), help="... 'after' side")
    parser.add_argument("--queries", type=int, default=150, help="queries per kind and corpus")
    parser.add_argument("--cache", default=str(Path(tempfile.gettempdir()) / "kestrune-eval-sdists"))
    parser.add_argument("--corpus", action="append", help="only these corpora (by name)")
    parser.add_argument("--evaluate", help=argparse.SUPPRESS)  # one side's searches, in its own process
    parser.add_argument("--index", nargs=3, help=argparse.SUPPRESS)  # one side's index: form, root, repo
    args = parser.parse_args()
    if args.index:
        index_with(*args.index)
        return 0
    if args.evaluate:
        request = json.loads(Path(args.evaluate).read_text())
        print(json.dumps(asyncio.run(evaluate(request["repo"], request["sets"]))))
        return 0
    cache = Path(args.cache)
    cache.mkdir(parents=True, exist_ok=True)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n, (name, requirement, label, languages, suffixes) in enumerate(CORPORA):
            if args.corpus and name not in args.corpus:
                continue
            root = Path(tmp) / name
            names, sentences = build_corpus(fetch(requirement, cache), root, languages, suffixes, args.queries, n)
            for argv in (["init", "-q"], ["add", "."], ["-c", "user.name=e", "-c", "user.email=e@example.org",
                                                         "commit", "-qm", name]):
                subprocess.run(["git", "-C", str(root), *argv], check=True, capture_output=True)
            sets = {"exact name": names, "natural language": sentences}
            # Alternate which side goes first, corpus by corpus.
            sides = [("before", args.before, args.dense_before), ("after", args.after, args.dense_after)]
            for side, profile, dense in (sides if n % 2 == 0 else sides[::-1]):
                scores, took = run_side(profile, dense, root, name, sets, Path(tmp) / f"home-{name}-{side}")
                results[(name, side)] = (scores, took)
                print(f"{name} ({requirement}, {label}) {side} [{profile}, dense {dense}]: indexed in {took:.0f} s",
                      json.dumps(scores), flush=True)
            print(f"  {len(names)} exact-name and {len(sentences)} natural-language queries", flush=True)
    print(f"\nMRR@10, before [{args.before}, dense {args.dense_before}] -> "
          f"after [{args.after}, dense {args.dense_after}]")
    print(f"{'corpus':10} {'queries':18} {'hybrid':>16} {'fused alike':>16} {'sparse alone':>16} {'dense alone':>16}")
    ok = True
    for name, requirement, label, _, _ in CORPORA:
        if (name, "after") not in results:
            continue
        before, after = results[(name, "before")][0], results[(name, "after")][0]
        for kind in ("exact name", "natural language"):
            cells = [f"{before[f'{kind}/{m}']:.3f} -> {after[f'{kind}/{m}']:.3f}" for m in MODES]
            print(f"{name:10} {kind:18} " + " ".join(f"{c:>16}" for c in cells))
        ok &= after["exact name/hybrid"] >= 0.9
        ok &= after["natural language/hybrid"] >= before["natural language/hybrid"] - 1e-9
    print("targets (exact name >= 0.9, natural language no lower):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
