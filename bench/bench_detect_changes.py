"""Times detect_changes_from_repo on a 20,000-file tree, cold (no previous
state: every file hashed) and warm (previous stat cache given, nothing
changed), against `git status --porcelain` on the same tree.

    .venv/bin/python bench/bench_detect_changes.py [--files 20000] [--runs 7]

Target: the warm scan within 2x of git's status.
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


def build_tree(root: Path, files: int) -> None:
    """Files spread over two directory levels, ~20 files per directory."""
    per_dir = 20
    for i in range(files):
        d = root / f"pkg{i // (per_dir * 25):03d}" / f"mod{(i // per_dir) % 25:02d}"
        if i % per_dir == 0:
            d.mkdir(parents=True, exist_ok=True)
        (d / f"file{i:05d}.py").write_text(f"def f{i}(x):\n    return x * {i}\n" + "# pad\n" * (i % 7))
    (root / ".gitignore").write_text("*.log\nbuild/\n")


def git(root: Path, *args: str) -> None:
    env = {**os.environ, "GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "b", "GIT_AUTHOR_EMAIL": "b@b", "GIT_COMMITTER_NAME": "b",
           "GIT_COMMITTER_EMAIL": "b@b"}
    subprocess.run(["git", *args], cwd=root, env=env, check=True, stdout=subprocess.DEVNULL)


def timed(fn, runs: int) -> float:
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=20_000)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "tree"
        root.mkdir()
        build_tree(root, args.files)
        git(root, "init", "-q")
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", "tree")
        # Files written in the last two seconds are never trusted by their
        # stat entry; let the tree age past that window.
        time.sleep(2.1)

        cfg = {"repo_root": str(root), "builtin_patterns": [], "extra_patterns": [],
               "ignore_mode": "gitignore+kestrune", "use_gitignore": True,
               "use_kestruneignore": True, "replace_builtin_patterns": False}

        def request(prev):
            return json.dumps({
                "repo": "bench", "repo_path": str(root), "scan_config": cfg,
                "previous_root_hash": prev["root_hash"] if prev else None,
                "previous_stat_cache": prev["stat_cache"] if prev else None,
                "previous_trie": prev["trie"] if prev else None,
            })

        cold_req = request(None)
        t0 = time.perf_counter()
        cold = json.loads(core.detect_changes_from_repo(cold_req))
        cold_s = time.perf_counter() - t0
        assert len(cold["diff"]["added"]) == args.files + 1, len(cold["diff"]["added"])

        warm_req = request(cold)
        warm_reply = json.loads(core.detect_changes_from_repo(warm_req))
        assert warm_reply["diff"] == {"added": [], "modified": [], "deleted": []}
        assert warm_reply["stats"]["reused"] == args.files + 1
        warm_s = timed(lambda: core.detect_changes_from_repo(warm_req), args.runs)
        # What a caller pays end to end: serialise the stored state, scan, parse the reply.
        warm_e2e_s = timed(lambda: json.loads(core.detect_changes_from_repo(request(cold))), args.runs)

        status = ["git", "status", "--porcelain"]
        subprocess.run(status, cwd=root, check=True, capture_output=True)  # refresh the index once
        git_s = timed(lambda: subprocess.run(status, cwd=root, check=True, capture_output=True), args.runs)

    print(f"files: {args.files}  runs: {args.runs} (medians)")
    print(f"cold detect_changes_from_repo:   {cold_s * 1000:8.1f} ms")
    print(f"warm detect_changes_from_repo:   {warm_s * 1000:8.1f} ms")
    print(f"warm incl. request/reply JSON:   {warm_e2e_s * 1000:8.1f} ms")
    print(f"git status --porcelain (warm):   {git_s * 1000:8.1f} ms")
    print(f"ratio warm / git status:         {warm_s / git_s:8.2f}x  (target <= 2.00x)")
    print(f"ratio warm e2e / git status:     {warm_e2e_s / git_s:8.2f}x")
    print(f"ratio cold / git status:         {cold_s / git_s:8.2f}x")


if __name__ == "__main__":
    main()
