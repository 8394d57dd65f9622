"""Wall time of the `kestrune` command against the tools a user would run instead.

    .venv/bin/python bench/bench_cli.py [--tree PATH] [--rounds 3] [--state DIR]

Every figure is the wall time of a whole process, as a shell user sees it,
with the embedded default (graph, vector and Redis servers on 127.0.0.1 in
one state folder, the packaged local model).

search   p50 of `kestrune search QUERY` on the index of a real tree, a
         different query for every call (no result is served from the result
         cache; the query is embedded by the local model each time). Peer:
         `rg -n -i WORD TREE` (`git grep` when rg is not installed) for a word
         of the same query. Target: p50 <= SEARCH_TARGET_MS; the ratio to the
         peer is shown for information.
history  `kestrune history FILE` against `git log -n 10 -- FILE` on this
         project's own repository (a real history) and on a generated history
         of pytest's length (18,000 commits through `git fast-import`, see
         bench_commits.py; a file changed about every 180 commits), in a state
         folder where no server runs. Target on each: p50 at most
         max(3x git, 150 ms), and no server started. `--only history` runs
         this part alone (no index is made).
down     `kestrune down` and then `kestrune status` (which starts the three
         servers on the saved index): the second command's wall time. Target
         <= FIRST_AFTER_DOWN_TARGET_S.

The tree is pytest's source distribution from PyPI (`pip download`, kept
with its index in --state, default ~/.cache/kestrune-bench/cli, so that only
the first run indexes it: about 600 files, several minutes with the local
model), committed into a fresh git repository; --tree names another git
working tree instead. Sides alternate from round to round.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
BIN = Path(sys.executable).parent
PYTEST_SDIST = "pytest==8.3.4"

SEARCH_TARGET_MS = 120.0
HISTORY_FLOOR_MS = 150.0
HISTORY_FACTOR = 3.0
FIRST_AFTER_DOWN_TARGET_S = 1.0

# Questions a pytest user asks; the peer greps the word after the colon.
QUERIES = [
    ("parametrize a test with indirect fixtures", "indirect"),
    ("capture standard output of a test", "capsys"),
    ("set an environment variable for one test", "setenv"),
    ("rewrite assert statements for better messages", "rewrite"),
    ("skip a test on a platform", "skipif"),
    ("temporary directory per test", "tmp_path"),
    ("collect tests from python modules", "pycollect"),
    ("fixture finalizer teardown order", "addfinalizer"),
    ("show the slowest test durations", "durations"),
    ("warnings raised inside a test", "recwarn"),
    ("approximate comparison of floating point numbers", "approx"),
    ("load plugins from entry points", "entry_points"),
    ("junit xml report of the test run", "junitxml"),
    ("mark a test as expected to fail", "xfail"),
    ("command line options added by a conftest", "addoption"),
    ("cache values between test runs", "cacheprovider"),
]


def run(argv: list[str], env: dict, cwd: Path | None = None, check: bool = True) -> float:
    """Seconds from start to exit of a process; its output is discarded."""
    t0 = time.perf_counter()
    done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t0
    if check and done.returncode not in (0, 1):
        raise SystemExit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode()[-400:]}")
    return elapsed


def env_for(state: Path) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
    env["KESTRUNE_HOME"] = str(state)
    env["NO_COLOR"] = "1"
    return env


def pytest_tree(cache: Path) -> Path:
    """pytest's sdist, unpacked and committed once into a git repository."""
    tree = cache / "pytest"
    if (tree / ".git").is_dir():
        return tree
    download = cache / "download"
    download.mkdir(parents=True, exist_ok=True)
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
                    "-d", str(download), PYTEST_SDIST], check=True)
    archive = next(download.glob("pytest-*.tar.gz"))
    unpacked = cache / "unpack"
    shutil.rmtree(unpacked, ignore_errors=True)
    with tarfile.open(archive) as tar:
        tar.extractall(unpacked, filter="data")
    shutil.move(str(next(unpacked.iterdir())), tree)
    shutil.rmtree(unpacked)
    git = ["git", "-C", str(tree), "-c", "user.name=bench", "-c", "user.email=bench@example.org"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-qm", PYTEST_SDIST], check=True)
    return tree


def peer_command(tree: Path) -> tuple[str, list[str]]:
    rg = shutil.which("rg")
    if rg:
        return "rg", [rg, "-n", "-i"]
    return "git grep", ["git", "-C", str(tree), "grep", "-n", "-i"]


def bench_search(tree: Path, env: dict, rounds: int) -> tuple[float, float, str]:
    kestrune = str(BIN / "kestrune")
    peer_name, peer = peer_command(tree)
    run([kestrune, "search", "warm up the servers"], env)
    ours, theirs = [], []
    for r in range(rounds):
        for i, (query, word) in enumerate(QUERIES):
            text = f"{query} ({r})" if r else query  # another query each round: no cached result
            sides = [lambda: ours.append(run([kestrune, "search", text], env, cwd=tree)),
                     lambda: theirs.append(run([*peer, word, *([str(tree)] if peer_name == "rg" else [])], env,
                                               cwd=tree))]
            for side in sides if (r + i) % 2 == 0 else reversed(sides):
                side()
    return statistics.median(ours) * 1e3, statistics.median(theirs) * 1e3, peer_name


def history_repositories(state: Path) -> list[tuple[str, Path, Path]]:
    """(label, repository, file) pairs for the history bench."""
    sys.path.insert(0, str(HERE))
    from bench_commits import generate_repository

    generated = state / "history-18000"
    if not (generated / ".git").exists():
        shutil.rmtree(generated, ignore_errors=True)
        generated.mkdir(parents=True)
        generate_repository(generated, 18_000)
    return [("this project", HERE.parent, HERE.parent / "python" / "kestrune" / "cli.py"),
            ("generated, 18,000 commits", generated, generated / "src" / "pkg3" / "mod1.py")]


def report_history(env: dict, rounds: int, state: Path) -> bool:
    met = True
    for label, repo, target in history_repositories(state):
        ours, git, no_server = bench_history(env, rounds, repo, target)
        bound = max(HISTORY_FACTOR * git, HISTORY_FLOOR_MS)
        print(f"history ({label}): kestrune history p50 {ours:.0f} ms, git log -n 10 p50 {git:.0f} ms, "
              f"bound max({HISTORY_FACTOR:.0f}x git, {HISTORY_FLOOR_MS:.0f} ms) = {bound:.0f} ms")
        print(f"kestrune history / its bound ({label}) {ours / bound:.2f} (target <= 1.0)")
        print(f"kestrune history starts no server ({label}): {'met' if no_server else 'NOT met'} (target: met)",
              flush=True)
        met = met and ours <= bound and no_server
    return met


def bench_history(env: dict, rounds: int, repo: Path, target: Path) -> tuple[float, float, bool]:
    kestrune = str(BIN / "kestrune")
    with tempfile.TemporaryDirectory() as tmp:
        quiet = {**env, "KESTRUNE_HOME": str(Path(tmp) / "state")}
        ours, git = [], []
        for r in range(rounds * 5):
            sides = [lambda: ours.append(run([kestrune, "history", str(target)], quiet)),
                     lambda: git.append(run(["git", "-C", str(repo), "log", "-n", "10", "--", str(target)], quiet))]
            for side in sides if r % 2 == 0 else reversed(sides):
                side()
        no_server = not (Path(tmp) / "state" / "servers.json").exists()
    return statistics.median(ours) * 1e3, statistics.median(git) * 1e3, no_server


def bench_down(env: dict, rounds: int) -> float:
    kestrune = str(BIN / "kestrune")
    firsts = []
    for _ in range(rounds):
        run([kestrune, "down"], env)
        firsts.append(run([kestrune, "status"], env))
    return statistics.median(firsts)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", type=Path, help="a git working tree to index and search (default: pytest's sdist)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--state", type=Path, default=Path.home() / ".cache" / "kestrune-bench" / "cli",
                    help="where the tree, the state folder and its index are kept between runs")
    ap.add_argument("--only", choices=["history"], help="run one part alone")
    args = ap.parse_args()
    args.state.mkdir(parents=True, exist_ok=True)
    env = env_for(args.state / "home")
    if args.only == "history":
        return 0 if report_history(env, args.rounds, args.state) else 1
    tree = args.tree.resolve() if args.tree else pytest_tree(args.state)
    kestrune = str(BIN / "kestrune")
    met = True
    try:
        t0 = time.perf_counter()
        subprocess.run([kestrune, "index", str(tree)], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(f"tree {tree} indexed (or caught up) in {time.perf_counter() - t0:.0f} s", flush=True)

        ours, peer, peer_name = bench_search(tree, env, args.rounds)
        print(f"search: kestrune search p50 {ours:.0f} ms, {peer_name} p50 {peer:.0f} ms, "
              f"ratio {ours / peer:.1f}x (for information)")
        print(f"kestrune search wall time p50 in ms {ours:.0f} (target <= {SEARCH_TARGET_MS:.0f})", flush=True)
        met = met and ours <= SEARCH_TARGET_MS

        met = report_history(env, args.rounds, args.state) and met

        first = bench_down(env, args.rounds)
        print(f"first command after kestrune down (status, servers load the saved index) in s "
              f"{first:.2f} (target <= {FIRST_AFTER_DOWN_TARGET_S})")
        met = met and first <= FIRST_AFTER_DOWN_TARGET_S
    finally:
        subprocess.run([kestrune, "down"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
