"""Change detection against `git status`, end to end, at several tree sizes.

For each size a tree of small source files (about 20 per directory, two
directory levels) is committed to a fresh git repository. Then, in rounds
whose order alternates:

  ours  what a caller pays for a warm scan (nothing changed, previous state
        given): json.dumps of the request holding the stored state (stat cache
        and trie as json.loads gave them back last time),
        detect_changes_from_repo, json.loads of the reply
  git   `git status --porcelain` on the same tree (index refreshed once),
        less git's process start-up: the median of `git --version` runs
        measured in the same rounds

Also shown, for information: the native call alone (request text prepared
beforehand, reply not parsed), the caller's JSON alone (the same json.dumps
and json.loads without the call: what the request and reply shapes cost
whatever the scan does) and the cold scan (no previous state, every file
hashed). Figures are wall times, medians of the rounds.

    .venv/bin/python bench/bench_detect_changes.py [--sizes 2000,20000,100000] [--rounds 7]

Target: warm end to end at most 1.2x git's status at every size.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import kestrune_core_py as core

TARGET = 1.2
GIT_ENV = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "b", "GIT_AUTHOR_EMAIL": "b@b", "GIT_COMMITTER_NAME": "b",
           "GIT_COMMITTER_EMAIL": "b@b"}


def build_tree(root: Path, files: int) -> None:
    """Files spread over two directory levels, ~20 files per directory."""
    per_dir = 20
    for i in range(files):
        d = root / f"pkg{i // (per_dir * 25):03d}" / f"mod{(i // per_dir) % 25:02d}"
        if i % per_dir == 0:
            d.mkdir(parents=True, exist_ok=True)
        (d / f"file{i:06d}.py").write_text(f"def f{i}(x):\n    return x * {i}\n" + "# pad\n" * (i % 7))
    (root / ".gitignore").write_text("*.log\nbuild/\n")


def git(root: Path, *args: str) -> None:
    subprocess.run(["git", *args], cwd=root, env=GIT_ENV, check=True, stdout=subprocess.DEVNULL)


def wall(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def bench_size(tmp: Path, files: int, rounds: int) -> dict:
    root = tmp / f"tree{files}"
    root.mkdir()
    build_tree(root, files)
    git(root, "init", "-q")
    # No automatic gc: after committing 100,000 loose objects it would run in
    # the background, beside the timed rounds and into the clean-up.
    git(root, "config", "gc.auto", "0")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "tree")
    # Files written in the last two seconds are never trusted by their stat
    # entry; let the tree age past that window.
    time.sleep(2.1)

    cfg = {"repo_root": str(root), "builtin_patterns": [], "extra_patterns": [],
           "ignore_mode": "gitignore+kestrune", "use_gitignore": True,
           "use_kestruneignore": True, "replace_builtin_patterns": False}

    def request(prev) -> str:
        return json.dumps({
            "repo": "bench", "repo_path": str(root), "scan_config": cfg,
            "previous_root_hash": prev["root_hash"] if prev else None,
            "previous_stat_cache": prev["stat_cache"] if prev else None,
            "previous_trie": prev["trie"] if prev else None,
        })

    cold_s = wall(lambda: json.loads(core.detect_changes_from_repo(request(None))))
    state = json.loads(core.detect_changes_from_repo(request(None)))
    assert len(state["diff"]["added"]) == files + 1, len(state["diff"]["added"])
    warm_req = request(state)
    warm_reply = core.detect_changes_from_repo(warm_req)
    check = json.loads(warm_reply)
    assert check["diff"] == {"added": [], "modified": [], "deleted": []}
    assert check["stats"]["reused"] == files + 1

    status = ["git", "status", "--porcelain"]
    out = subprocess.run(status, cwd=root, env=GIT_ENV, check=True, capture_output=True)  # refresh the index
    assert out.stdout == b"", out.stdout[:200]

    def caller_json():
        request(state)
        return json.loads(warm_reply)

    sides = {
        "ours": lambda: json.loads(core.detect_changes_from_repo(request(state))),
        "native": lambda: core.detect_changes_from_repo(warm_req),
        "json": caller_json,
        "git": lambda: subprocess.run(status, cwd=root, env=GIT_ENV, check=True, capture_output=True),
        "start": lambda: subprocess.run(["git", "--version"], env=GIT_ENV, check=True, capture_output=True),
    }
    samples = {name: [] for name in sides}
    order = list(sides.items())
    for r in range(rounds):
        for name, fn in (order if r % 2 == 0 else order[::-1]):
            samples[name].append(wall(fn))
    med = {name: statistics.median(s) for name, s in samples.items()}
    med["git_net"] = med["git"] - med["start"]
    med["cold"] = cold_s
    return med


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2000,20000,100000", help="file counts, comma-separated")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for files in sizes:
            results[files] = bench_size(Path(tmp), files, args.rounds)

    print(f"wall times in ms, medians of {args.rounds} interleaved rounds")
    print(f"{'files':>7} {'ours e2e':>9} {'native':>8} {'json':>7} {'cold e2e':>9} {'git st':>8} {'git -v':>7} "
          f"{'git net':>8} {'e2e/git':>8} {'native/git':>10} {'json/git':>8}")
    ok = True
    for files, m in results.items():
        ratio = m["ours"] / m["git_net"]
        ok = ok and ratio <= TARGET
        print(f"{files:>7} {m['ours'] * 1e3:>9.1f} {m['native'] * 1e3:>8.1f} {m['json'] * 1e3:>7.1f} "
              f"{m['cold'] * 1e3:>9.1f} {m['git'] * 1e3:>8.1f} {m['start'] * 1e3:>7.1f} {m['git_net'] * 1e3:>8.1f} "
              f"{ratio:>7.2f}x {m['native'] / m['git_net']:>9.2f}x {m['json'] / m['git_net']:>7.2f}x")
    for files, m in results.items():
        print(f"{files} files: warm end to end / git status (less start-up) "
              f"{m['ours'] / m['git_net']:.2f} (target <= {TARGET})")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
