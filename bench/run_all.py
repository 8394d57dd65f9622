"""Runs every benchmark in bench/ and prints one table: benchmark, what it
compares, ratio, target, verdict.

Each benchmark runs with its defaults in its own process, one after another.
A row is made of every output line that states a target ("... 0.42 ...
target <= 0.50"): the ratio is the last number before the word "target" ("-"
when there is none; "nan" misses every bound), the target what follows it.
The verdict compares the two when the target is one bound, else reads the
line's own verdict ("met", "NOT met", "SLOW"); a line with more than one
target, or none of these, has no verdict ("?"). An overall verdict ("all
targets met", "a target was missed") is no row: the benchmark's exit status
says it. A benchmark that states no target, or fails before stating one,
gets one row with its exit status and, on failure, its last line of output;
its full output is in the log folder printed at the end, with each
benchmark's duration.

--quick runs the same comparisons with fewer rounds and smaller sizes (the
arguments in QUICK below) to check that everything runs and to see rough
ratios; the ratios it prints are not the benchmarks' verdicts.

Exit status: 1 when a target is missed (not with --quick), a benchmark fails
or a row has no verdict; else 0.

Usage: python bench/run_all.py [--only NAME ...] [--quick] [--timeout SECONDS]
"""

from __future__ import annotations

import argparse
import ast
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
_NUMBER = re.compile(r"\d+(?:\.\d+)?|(?<![A-Za-z])nan(?![A-Za-z])", re.IGNORECASE)
_TARGET = re.compile(r"\btargets?\b\s*:?\s*", re.IGNORECASE)
_OVERALL = ("", "met", "not met", "missed", "was missed", "were missed")
_BOUND = re.compile(r"(<=|>=|<|>)\s*(\d+(?:\.\d+)?)\s*x?")

# Shorter runs of the same comparisons, for --quick.
QUICK = {
    "bench_aio": ["--rounds", "3"],
    "bench_arango": ["--batches", "10"],
    "bench_cli": ["--rounds", "1"],
    "bench_commits": ["--commits", "1000", "--rounds", "3", "--process-rounds", "1"],
    "bench_detect_changes": ["--sizes", "2000,20000", "--rounds", "3"],
    "bench_embeddings": ["--rounds", "3"],
    "bench_entity_candidates": ["--entities", "5000", "--rounds", "3"],
    "bench_hybrid": ["--rounds", "2", "--points", "5000"],
    "bench_index": ["--files", "500", "--queries", "100", "--stdlib-files", "200"],
    "bench_qdrant": ["--rounds", "3"],
    "bench_redis": ["--seconds", "0.3", "--rounds", "3"],
    "bench_snapvault": ["--rounds", "3"],
    "bench_vectordb": ["--sizes", "2000,20000", "--rounds", "2"],
    "bench_watch": ["--burst", "20", "--tree", "20", "--runs", "1"],
    "graphdb_bench": ["--entities", "20000", "--memory-docs", "20000"],
}


def benchmarks() -> list[Path]:
    return sorted(p for p in HERE.glob("*.py") if p.name != Path(__file__).name and
                  (p.name.startswith("bench_") or p.name.endswith("_bench.py")))


def summary(path: Path) -> str:
    doc = ast.get_docstring(ast.parse(path.read_text())) or ""
    return " ".join(doc.split("\n\n")[0].split())[:70]


def verdict(line: str, ratio: str, target: str) -> str:
    bound = _BOUND.fullmatch(target)
    if bound and ratio != "-":
        value, limit = float(ratio), float(bound.group(2))
        met = {"<=": value <= limit, ">=": value >= limit, "<": value < limit, ">": value > limit}[bound.group(1)]
        return "met" if met else "MISSED"
    lowered = line.lower()
    if "not met" in lowered or "missed" in lowered or "slow" in lowered:
        return "MISSED"
    if re.search(r"\b(met|ok)\b", lowered):
        return "met"
    return "?"


def rows_of(output: str) -> list[tuple[str, str, str, str]]:
    """(label, ratio, target, verdict) of each line that states a target; the
    label is the line up to the ratio."""
    rows = []
    for line in output.splitlines():
        found = _TARGET.search(line)
        if not found:
            continue
        numbers = list(_NUMBER.finditer(line[:found.start()]))
        ratio = numbers[-1].group(0) if numbers else "-"
        rest = line[found.end():].strip()
        if ratio == "-" and rest.lower().strip(": ") in _OVERALL:
            continue  # a column header or an overall verdict
        bound = _BOUND.match(rest)
        target = bound.group(0).strip() if bound and not rest[bound.end():].lstrip().startswith(",") else rest
        target = target.rstrip(")").strip()
        label = " ".join(line[:numbers[-1].start() if numbers else found.start()].split()).rstrip(":=( ")
        # Only the first of several targets on one line would be judged.
        judged = verdict(line, ratio, target) if len(_TARGET.findall(line)) == 1 else "?"
        rows.append((label, ratio, target, judged))
    return rows


def last_line(output: str) -> str:
    lines = [ln.strip() for ln in output.splitlines() if ln.strip()]
    return lines[-1][:80] if lines else ""


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=None, help="file names (without .py) to run")
    parser.add_argument("--quick", action="store_true", help="fewer rounds and smaller sizes (see QUICK)")
    parser.add_argument("--timeout", type=float, default=3600, help="seconds per benchmark (default 3600)")
    args = parser.parse_args()
    logs = Path(tempfile.mkdtemp(prefix="kestrune-bench-"))
    table, durations = [], []
    began = time.perf_counter()
    for path in benchmarks():
        if args.only and path.stem not in args.only:
            continue
        extra = QUICK.get(path.stem, []) if args.quick else []
        print(f"running {' '.join([path.name, *extra])} ...", file=sys.stderr, flush=True)
        start = time.perf_counter()
        # Its own process group, so that a timeout also stops the servers it started.
        proc = subprocess.Popen([sys.executable, str(path), *extra], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            output, _ = proc.communicate(timeout=args.timeout)
            code = proc.returncode
            status = f"exit {code}"
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            output, _ = proc.communicate()
            code, status = None, f"timed out after {args.timeout:.0f} s"
        durations.append((path.stem, time.perf_counter() - start))
        (logs / f"{path.stem}.log").write_text(output)
        rows = rows_of(output)
        failure = f"FAILED ({status}: {last_line(output)})"
        if not rows:
            rows = [("", "-", "none stated", failure if code != 0 else status)]
        elif code is None or (code != 0 and all(row[3] != "MISSED" for row in rows)):
            rows.append(("", "-", "-", failure))
        # One row: what the benchmark compares; several: what each line measures.
        for label, *row in rows:
            table.append((path.stem, summary(path) if len(rows) == 1 or not label else label[:70], *row))
    print(f"{'benchmark':24} {'compares':70} {'ratio':>8}  {'target':24} verdict")
    for name, what, ratio, target, result in table:
        print(f"{name:24} {what:70} {ratio:>8}  {target:24} {result}")
    total = time.perf_counter() - began
    print("durations: " + ", ".join(f"{name} {seconds:.0f} s" for name, seconds in durations) +
          f"; all {total / 60:.1f} min" + (" (--quick)" if args.quick else ""))
    print(f"outputs: {logs}")
    failed = [row for row in table if row[4] not in ("met", "MISSED", "exit 0")]
    missed = [row for row in table if row[4] == "MISSED"]
    # --quick ratios are no verdicts; a benchmark that fails is one in any run.
    return 1 if failed or (missed and not args.quick) else 0


if __name__ == "__main__":
    sys.exit(main())
