"""Search quality on code nobody tuned on: the Python standard library of the
interpreter that runs this script.

Every --stride-th module of the standard library (tests, GUI and 2to3
packages left out) is copied into a fresh git repository with every
docstring replaced by `pass`. The first sentence of each removed function or
method docstring (at least four words) is a query, and the function it
documented is the one right answer. The repository is indexed with the
installed `kestrune index` on embedded servers (settings as a newcomer has
them: the embedded default, so the packaged local model), then each query
goes through `kestrune search`'s in-process path (hybrid_search, top 10).

The baseline is BM25 (k1 = 1.2, b = 0.75, the textbook constants) over the
very chunks the index holds (read back from the graph store), with
identifier-splitting word tokens. Reported: MRR@10 and recall@10 of the
hybrid default, of the dense and sparse searches alone and of BM25, and the
MRR ratios to BM25 (target for hybrid: >= 1.5).

The no-match rule of `kestrune search` is probed with the questions (none
should be turned away), with compound function names defined in the indexed
modules (none should be) and with such names from the modules left out that
occur nowhere in the indexed sources, like a search for a removed name (all
should be), alone and in a question made up around them ("where is NAME
called"); each probe set's median best dense similarity is shown beside it.

    .venv/bin/python bench/eval_search.py [--stride 4] [--queries 400]
"""

from __future__ import annotations

import argparse
import ast
import asyncio
import inspect
import math
import os
import re
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from collections import Counter, defaultdict
from pathlib import Path

KESTRUNE = str(Path(sys.executable).parent / "kestrune")
REPO = "stdlib-eval"
TOP_K = 10
SKIP_DIRS = {"test", "tests", "idlelib", "tkinter", "lib2to3", "turtledemo", "site-packages", "ensurepip",
             "pydoc_data", "__pycache__", "encodings", "config-3.11-x86_64-linux-gnu"}


def stdlib_files(stride: int) -> list[Path]:
    root = Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in root.rglob("*.py")
                   if not SKIP_DIRS.intersection(p.relative_to(root).parts[:-1]) and "test" not in p.name)
    return [files[i] for i in range(0, len(files), stride)]


def first_sentence(doc: str) -> str:
    text = inspect.cleandoc(doc).split("\n\n")[0]
    text = " ".join(text.split())
    match = re.match(r"(.+?[.!?])(\s|$)", text)
    return match.group(1) if match else text


def strip_docstrings(source: str) -> tuple[str, list[tuple[str, int]]] | None:
    """The source with docstrings replaced by `pass`, and (first sentence,
    docstring start line) of each function docstring."""
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return None
    lines = source.splitlines(keepends=True)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    spans, found = [], []
    for node in ast.walk(tree):
        if not isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        body = node.body
        if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
                and isinstance(body[0].value.value, str):
            doc = body[0]
            spans.append((starts[doc.lineno - 1] + doc.col_offset, starts[doc.end_lineno - 1] + doc.end_col_offset))
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                first = min([node.lineno] + [d.lineno for d in node.decorator_list])
                found.append((node.name, first_sentence(doc.value.value), first, node.lineno))
    out = source
    for begin, end in sorted(spans, reverse=True):
        out = out[:begin] + "pass" + out[end:]

    def moved(line: int) -> int:  # the line once the docstrings above it are gone
        return line - sum(source.count("\n", b, e) for b, e in spans if e <= starts[line - 1])

    answers = [(sentence, name, moved(first), moved(line)) for name, sentence, first, line in found
               if len(sentence.split()) >= 4 and not sentence.startswith(">>>")]
    return out, answers


def tokens(text: str) -> list[str]:
    words = re.findall(r"[A-Za-z][a-z]*|[A-Z]+(?![a-z])|\d+", text)
    return [w.lower() for w in words]


class Bm25:
    def __init__(self, docs: list[str], k1: float = 1.2, b: float = 0.75) -> None:
        self.k1, self.b = k1, b
        self.tf = [Counter(tokens(d)) for d in docs]
        self.length = [sum(c.values()) for c in self.tf]
        self.avg = sum(self.length) / max(1, len(self.length))
        df = Counter(t for c in self.tf for t in c)
        n = len(docs)
        self.idf = {t: math.log(1 + (n - f + 0.5) / (f + 0.5)) for t, f in df.items()}
        self.postings = defaultdict(list)
        for i, c in enumerate(self.tf):
            for t in c:
                self.postings[t].append(i)

    def top(self, query: str, k: int) -> list[int]:
        scores = defaultdict(float)
        for t in set(tokens(query)):
            for i in self.postings.get(t, ()):
                f = self.tf[i][t]
                norm = f + self.k1 * (1 - self.b + self.b * self.length[i] / self.avg)
                scores[i] += self.idf[t] * f * (self.k1 + 1) / norm
        return sorted(scores, key=lambda i: -scores[i])[:k]


def rank_of(hits: list[dict], answer: tuple[str, str, int, int]) -> int | None:
    file, name, first, def_line = answer
    for rank, hit in enumerate(hits[:TOP_K], 1):
        if hit.get("file") == file and hit.get("name") == name and first <= int(hit.get("start_line", -1)) <= def_line:
            return rank
    return None


def scores(ranks: list[int | None]) -> tuple[float, float]:
    mrr = sum(1 / r for r in ranks if r) / len(ranks)
    recall = sum(1 for r in ranks if r) / len(ranks)
    return mrr, recall


async def evaluate(questions, probes: dict[str, list[str]]) -> tuple[dict, dict, int]:
    """Ranks per search (BM25 over the chunks the index holds), the share of
    each probe set that the no-match rule turns away, and the chunk count."""
    from kestrune import embedded
    from kestrune.config import settings
    from kestrune.search.hybrid import hybrid_search
    from kestrune.search.matching import no_match_reason
    from kestrune.storage.arango import get_arango

    embedded.apply(settings, embedded.running(), embedded.wanted())
    chunks = get_arango()._aql_list(
        "FOR e IN code_entities FILTER e.repo == @repo SORT e.file, e.start_line "
        "RETURN {file: e.file, name: e.name, start_line: e.start_line, text: e.text}", bind_vars={"repo": REPO})
    bm25 = Bm25([c["text"] for c in chunks])
    ranks = {}
    for mode in ("hybrid", "dense", "sparse"):
        ranks[mode] = [rank_of([dict(h) for h in await hybrid_search(q, TOP_K, {"repo": REPO}, query_type=mode)], a)
                       for q, a in questions]
    ranks["bm25"] = [rank_of([chunks[i] for i in bm25.top(q, TOP_K)], a) for q, a in questions]
    turned_away = {}
    for kind, queries in probes.items():
        verdicts = [await no_match_reason(q, {"repo": REPO}) is not None for q in queries]
        nearest = [await hybrid_search(q, 1, {"repo": REPO}, rerank=False, query_type="dense") for q in queries]
        similarity = statistics.median(float(n[0]["score"]) if n else 0.0 for n in nearest) if queries else 0.0
        turned_away[kind] = (sum(verdicts) / max(1, len(verdicts)), similarity)
    return ranks, turned_away, len(chunks)


def name_probes(indexed: list[Path], others: list[Path], count: int) -> dict[str, list[str]]:
    """Compound function names (snake_case, camelCase) defined in the indexed
    modules, and ones of modules left out that occur nowhere in the indexed
    sources, as a search for a removed name would be."""
    from kestrune.search.matching import compound_names

    def defined(paths: list[Path]) -> list[str]:
        names = []
        for path in paths:
            try:
                tree = ast.parse(path.read_text("utf-8", errors="replace"))
            except SyntaxError:
                continue
            names += [n.name for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))
                      and compound_names(n.name) == [n.name]]
        return sorted(set(names))

    words = {w.lower() for p in indexed for w in re.findall(r"[A-Za-z0-9_]+", p.read_text("utf-8", errors="replace"))}
    present = defined(indexed)
    absent = [n for n in defined(others) if n.lower() not in words]
    absent = absent[::max(1, len(absent) // count)][:count]
    return {"present names": present[::max(1, len(present) // count)][:count], "absent names": absent,
            "absent names in a question": [f"where is {name} called" for name in absent]}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stride", type=int, default=4, help="every n-th standard library module")
    parser.add_argument("--queries", type=int, default=400)
    args = parser.parse_args()
    started = time.monotonic()
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    chosen = stdlib_files(args.stride)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "repo"
        questions, written = [], []
        for path in chosen:
            stripped = strip_docstrings(path.read_text("utf-8", errors="replace"))
            if stripped is None:
                continue
            source, answers = stripped
            rel = path.relative_to(stdlib).as_posix()
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(source)
            written.append(root / rel)
            questions += [(sentence, (rel, name, first, line)) for sentence, name, first, line in answers]
        step = max(1, len(questions) // args.queries)
        questions = questions[::step][:args.queries]
        others = [p for p in stdlib_files(1) if p not in set(chosen)]
        probes = {"questions": [q for q, _ in questions], **name_probes(written, others, args.queries // 2)}
        for argv in (["init", "-q"], ["add", "."], ["-c", "user.name=e", "-c", "user.email=e@example.org",
                                                     "commit", "-qm", "stdlib without docstrings"]):
            subprocess.run(["git", "-C", str(root), *argv], check=True, capture_output=True)

        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
        env["KESTRUNE_HOME"] = str(Path(tmp) / "home")
        os.environ.clear()
        os.environ.update(env)
        try:
            subprocess.run([KESTRUNE, "status"], env=env, check=True, capture_output=True)  # servers up
            indexing = time.monotonic()
            subprocess.run([KESTRUNE, "index", str(root), "--repo", REPO, "--no-commits"], env=env, check=True,
                           capture_output=True)
            indexing = time.monotonic() - indexing
            ranks, turned_away, chunks = asyncio.run(evaluate(questions, probes))
        finally:
            subprocess.run([KESTRUNE, "down"], env=env, capture_output=True)

    files = len({a[0] for _, a in questions})
    print(f"held-out set: {len(questions)} queries over {chunks} indexed chunks of {len(chosen)} standard library "
          f"modules ({files} holding an answer), Python {sys.version.split()[0]}; "
          f"{time.monotonic() - started:.0f} s in all, {indexing:.0f} s indexing")
    labels = {"hybrid": "kestrune search (default, hybrid)", "dense": "kestrune search --type dense",
              "sparse": "kestrune search --type sparse", "bm25": "BM25 baseline (same chunks)"}
    for mode, label in labels.items():
        mrr, recall = scores(ranks[mode])
        print(f"{label:36} MRR@10 {mrr:.3f}, recall@10 {recall:.3f}")
    base = scores(ranks["bm25"])[0]
    print(f"MRR@10 / BM25: hybrid {scores(ranks['hybrid'])[0] / base:.2f} (target >= 1.5), "
          f"dense {scores(ranks['dense'])[0] / base:.2f}, sparse {scores(ranks['sparse'])[0] / base:.2f}")
    print("no-match rule: share reported as no match (want ~0 for questions and present names, ~1 for absent "
          "ones), and the median best dense similarity")
    for kind, (share, similarity) in turned_away.items():
        print(f"  {kind + f' ({len(probes[kind])})':36} {share:.2f}, similarity {similarity:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
