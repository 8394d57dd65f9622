"""Runs every benchmark in bench/ and prints one table: benchmark, what it
compares, ratio, target.

Each benchmark runs with its defaults in its own process, one after another.
A row is made of every output line that states a target ("... 0.42 ...
target <= 0.50"): the ratio is the last number before the word "target", the
target what follows it. A benchmark that states no target gets one row with
its exit status; its full output is in the log folder printed at the end.

Usage: python bench/run_all.py [--only NAME ...] [--timeout SECONDS]
"""

from __future__ import annotations

import argparse
import ast
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
_NUMBER = re.compile(r"(\d+(?:\.\d+)?)x?")
_TARGET = re.compile(r"target\s*:?\s*((?:<=|>=|<|>)?\s*\d+(?:\.\d+)?x?|[^)]*)", re.IGNORECASE)


def benchmarks() -> list[Path]:
    return sorted(p for p in HERE.glob("*.py") if p.name != Path(__file__).name and
                  (p.name.startswith("bench_") or p.name.endswith("_bench.py")))


def summary(path: Path) -> str:
    doc = ast.get_docstring(ast.parse(path.read_text())) or ""
    return " ".join(doc.split("\n\n")[0].split())[:70]


def rows_of(output: str) -> list[tuple[str, str]]:
    """(ratio, target) of each line that states a target."""
    rows = []
    for line in output.splitlines():
        found = _TARGET.search(line)
        if not found:
            continue
        numbers = _NUMBER.findall(line[:found.start()])
        if numbers:
            rows.append((numbers[-1], found.group(1).strip()))
    return rows


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", default=None, help="file names (without .py) to run")
    parser.add_argument("--timeout", type=float, default=1800)
    args = parser.parse_args()
    logs = Path(tempfile.mkdtemp(prefix="kestrune-bench-"))
    table = []
    for path in benchmarks():
        if args.only and path.stem not in args.only:
            continue
        print(f"running {path.name} ...", file=sys.stderr, flush=True)
        try:
            done = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=args.timeout)
            output, status = done.stdout + done.stderr, f"exit {done.returncode}"
        except subprocess.TimeoutExpired as e:
            output, status = str(e.stdout or ""), "timed out"
        (logs / f"{path.stem}.log").write_text(output)
        rows = rows_of(output) or [(status, "-")]
        table.extend((path.stem, summary(path), ratio, target) for ratio, target in rows)
    print(f"{'benchmark':22} {'compares':70} {'ratio':>8}  target")
    for name, what, ratio, target in table:
        print(f"{name:22} {what:70} {ratio:>8}  {target}")
    print(f"outputs: {logs}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
