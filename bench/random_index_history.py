"""A long randomized history of a repository, checked against fresh indexes.

    .venv/bin/python bench/random_index_history.py [--steps 40] [--seed N] [--keep]

The fresh-index property of the test suite (tests/py/cli/test_index_invariant.py)
on a longer, random history: a generated git repository with two branches is
indexed with the `kestrune` command on its embedded servers, then each step
does one random thing to the tree or to the index: edits, additions,
removals and renames of files, a file turned into a folder, a branch
switch, an index killed mid-run, a paused index whose lock expires while
another run finishes, a server killed with its data folder removed, or a
`kestrune watch` session over some of these. After every step a catch-up
`kestrune index` runs, and its stores are compared with a fresh index of the
same tree in an empty state folder: every part (entities, points with
payloads, every edge collection, symbol vertices, baselines, skip records,
the repository record; commits while the history only moved forward).

Prints each step, and for every step that ends unequal the parts that differ;
the exit status is the number of such steps (capped at 100). The seed of a
run is printed first: --seed repeats it.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py", "cli"))

import test_index_invariant as prop  # noqa: E402
from index_fixtures import differences  # noqa: E402


class History:
    def __init__(self, workdir: Path, rng: random.Random) -> None:
        self.rng = rng
        self.home = workdir / "history-home"
        self.fresh_home = workdir / "fresh-home"
        self.env = prop.environ(self.home)
        self.root = workdir / prop.REPO
        self.branches = list(prop.two_branches(self.root))
        self.forward = True  # the history only moved forward
        self.serial = 0

    # -- the tree ---------------------------------------------------------------

    def sources(self) -> list[Path]:
        return sorted(p for p in self.root.rglob("*.py") if ".git" not in p.parts and p.is_file()
                      and not p.is_symlink())

    def text(self) -> str:
        self.serial += 1
        names = [f"f{self.serial}_{i}" for i in range(self.rng.randint(1, 3))]
        called = self.rng.choice(["alpha_one", "beta_two", "gamma_three", "helper", "run"])
        return "".join(f"def {n}():\n    return {called}()\n\n\n" for n in names)

    def edit(self) -> str:
        path = self.rng.choice(self.sources())
        path.write_text(self.text())
        return f"edit {path.relative_to(self.root)}"

    def add(self) -> str:
        rel = f"{self.rng.choice(['', 'a/', 'pkg/', 'new/'])}n{self.serial}.py"
        (self.root / rel).parent.mkdir(parents=True, exist_ok=True)
        (self.root / rel).write_text(self.text())
        return f"add {rel}"

    def remove(self) -> str:
        path = self.rng.choice(self.sources())
        path.unlink()
        return f"remove {path.relative_to(self.root)}"

    def rename(self) -> str:
        path = self.rng.choice(self.sources())
        target = path.with_name(f"moved{self.serial}_{path.name}")
        self.serial += 1
        path.rename(target)
        return f"rename {path.relative_to(self.root)}"

    def to_folder(self) -> str:
        path = self.rng.choice(self.sources())
        path.unlink()
        path.mkdir()
        (path / "inside.py").write_text(self.text())
        return f"folder {path.relative_to(self.root)}"

    def checkout(self) -> str:
        prop.git(self.root, "add", "-A")
        prop.git(self.root, "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qm",
                 f"step {self.serial}", "--allow-empty")
        branch = self.rng.choice(self.branches)
        prop.git(self.root, "checkout", "-q", branch)
        self.forward = False
        return f"checkout {branch}"

    def tree_change(self) -> str:
        return self.rng.choice([self.edit, self.edit, self.add, self.remove, self.rename, self.to_folder])()

    # -- the index ----------------------------------------------------------------

    def killed(self) -> str:
        changes = [self.tree_change() for _ in range(self.rng.randint(1, 4))]
        prop.index_killed_or_finished(self.env, self.root, written=self.rng.randint(1, 3))
        return "killed index after " + ", ".join(changes)

    def paused(self) -> str:
        env = dict(self.env, KESTRUNE_LOCK_TTL="3", KESTRUNE_LOCK_HEARTBEAT_INTERVAL="0.5")
        changes = [self.tree_change() for _ in range(4)]
        proc = subprocess.Popen([prop.KESTRUNE, "index", str(self.root), "--repo", prop.REPO],
                                env=dict(env, KESTRUNE_INDEX_BATCH_FILES="1"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            if line.startswith("files 1/"):
                proc.send_signal(signal.SIGSTOP)
                try:
                    later = self.tree_change()
                    prop.ok(env, "index", str(self.root), "--repo", prop.REPO, "--wait")
                finally:
                    proc.send_signal(signal.SIGCONT)
                changes.append(later)
                break
        proc.communicate()
        return "paused index over " + ", ".join(changes)

    def lost_store(self) -> str:
        store = self.rng.choice(["graphdb", "vectordb", "redis"])
        prop.ok(self.env, "index", str(self.root), "--repo", prop.REPO)
        prop.kill(self.home, store)
        shutil.rmtree(self.home / store)
        return f"{store} data folder removed"

    def watched(self) -> str:
        done = []

        def step():
            done.extend(self.tree_change() for _ in range(self.rng.randint(1, 5)))
            return set()

        prop.watch_then_stop(self.env, self.root, step)
        return "under watch: " + ", ".join(done)

    def step(self) -> str:
        return self.rng.choice([self.tree_change, self.checkout, self.killed, self.killed, self.paused,
                                self.lost_store, self.watched])()

    # -- the comparison -------------------------------------------------------------

    def compare(self) -> dict:
        prop.ok(self.env, "index", str(self.root), "--repo", prop.REPO)
        if self.fresh_home.exists():
            prop.run(prop.environ(self.fresh_home), "down")
            shutil.rmtree(self.fresh_home)
        prop.ok(prop.environ(self.fresh_home), "index", str(self.root), "--repo", prop.REPO)
        return differences(prop.contents(self.home, self.forward), prop.contents(self.fresh_home, self.forward))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=40)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    print(f"seed {seed}", flush=True)
    workdir = Path(tempfile.mkdtemp(prefix="random-index-"))
    history = History(workdir, random.Random(seed))
    unequal = 0
    try:
        prop.ok(history.env, "index", str(history.root), "--repo", prop.REPO)
        for n in range(args.steps):
            started = time.monotonic()
            what = history.step()
            found = history.compare()
            print(f"{n + 1:3} {time.monotonic() - started:5.1f} s  {what}: "
                  f"{'unequal: ' + ', '.join(found) if found else 'equal'}", flush=True)
            if found:
                unequal += 1
                print(json.dumps(found, indent=1)[:4000], flush=True)
    finally:
        for home in (history.home, history.fresh_home):
            if home.exists():
                prop.run(prop.environ(home), "down")
        if args.keep:
            print(f"work folder: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return min(unequal, 100)


if __name__ == "__main__":
    sys.exit(main())
