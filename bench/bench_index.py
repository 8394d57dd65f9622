"""`kestrune index` on real trees, the command's wall time, and search latency.

Indexing (the installed `kestrune` command on embedded servers in a temporary
state folder, servers up before the clock starts, no commit history):
  - trees: a clone of this project's repository, and the Python standard
    library installed on this machine (its .py files outside test folders,
    copied into a git repository);
  - each tree is indexed three times under three repository names into the
    same stores ("grown" runs), so that the second and third run meet a grown
    database; after each, the same tree is indexed into empty stores of a
    state folder of its own ("fresh" runs, servers up before the clock);
  - per run, from the command's progress lines: the file stage (reading,
    cutting, embedding and writing the files) in files per second, and the
    linking of calls and imports that follows it;
  - judged: linking at most 15% of the file stage, and the file stage of grown
    runs 2 and 3 at most 1.1x as long as a run into empty stores (no slowdown
    as the database grows). The machine's speed drifts by tens of percent
    over minutes, more than the growth judged, so a grown run is compared
    with the fresh runs just before and after it (their mean), not with run 1
    minutes earlier: drift that is linear over the three runs cancels. Run
    k / run 1 of the grown runs alone is printed too, unjudged. Every run
    starts once the servers of both state folders are idle (the vector
    server links points into its graph in the background after a run).
Command wall time on the project's index, each side alternating first:
  - `kestrune search` p50 (target <= 120 ms);
  - `kestrune history FILE` against `git log -n 10 -- FILE` (target: at most
    3x git or 150 ms, whichever is larger).
Search latency in this process on a generated checkout (--files files of
three documented functions each), warm, each query a different docstring:
      miss  hybrid_search of a query not searched before: cache lookup, dense
            and sparse embedding, the fused query, cache store, span
      hit   the same query again: answered from the cache
      peer  the same fused query (same embeddings, same request body, checked
            against what the pipeline sent) posted straight to the vector
            server with http.client, its reply turned into hits
    miss and peer alternate which goes first from round to round; p50/p99
    pool every round's latencies. The ratio is miss p50 / peer p50.
The servers are stopped at the end (`kestrune down`).

With --embedding-model hash-384 the files are embedded by feature hashing
instead of the packaged model: the file stage then costs what reading,
cutting and storing cost, and the linking share and the growth across runs
show the stores' part without the model's time to hide it.

Usage: python bench/bench_index.py [--files N] [--queries Q] [--rounds R] [--stdlib-files N]
                                   [--embedding-model MODEL]
"""

from __future__ import annotations

import argparse
import asyncio
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

KESTRUNE = str(Path(sys.executable).parent / "kestrune")
WORDS = ("parse", "render", "merge", "split", "count", "order", "score", "filter", "load", "store",
         "token", "index", "graph", "vector", "commit", "branch", "cache", "lock", "query", "batch")
REPO = "bench"
TOP_K = 10
WARM_UP = 20
TARGET = 1.5  # miss p50 at most this many times the bare vector query's
LINKING_SHARE = 0.15  # linking time / file stage time
GROWTH = 1.1  # file stage of a later run / the first run's
SEARCH_WALL_MS = 120.0
HISTORY_FLOOR_MS = 150.0


def docstring(i: int, j: int) -> str:
    pick = [WORDS[(i * 7 + j * 3 + k * 5) % len(WORDS)] for k in range(4)]
    return f"{pick[0].capitalize()} the {pick[1]} of a {pick[2]} by {pick[3]} number {i}-{j}."


def generate(root: Path, files: int) -> list[str]:
    queries = []
    for i in range(files):
        body = []
        for j in range(3):
            doc = docstring(i, j)
            queries.append(doc)
            body.append(f"def f_{i}_{j}(value):\n    \"\"\"{doc}\"\"\"\n    return value * {j + 1}\n")
        path = root / f"pkg{i % 40}" / f"mod_{i}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("\n\n".join(body))
    for argv in (["init", "-q"], ["add", "."], ["-c", "user.name=b", "-c", "user.email=b@example.org",
                                                 "commit", "-qm", "generated"]):
        subprocess.run(["git", "-C", str(root), *argv], check=True, capture_output=True)
    return queries


def run_index(root: Path, env: dict, repo: str = REPO) -> tuple[float, float]:
    """Wall seconds and peak resident MB of the index command alone."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        proc = subprocess.Popen([KESTRUNE, "index", str(root), "--repo", repo, "--no-commits"], env=env,
                                stdout=subprocess.DEVNULL, stderr=errors)
        _, status, usage = os.wait4(proc.pid, 0)  # this child's own usage
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            errors.seek(0)
            raise SystemExit(f"kestrune index failed: {errors.read().decode(errors='replace')}")
    return seconds, usage.ru_maxrss / 1024


def staged_index(root: Path, env: dict, repo: str) -> tuple[float, float, int]:
    """(file stage seconds, linking seconds, files indexed) of one index command, read
    from its progress lines as they arrive: the file stage ends with the line that
    announces the linking, the linking with the summary line."""
    start = time.perf_counter()
    proc = subprocess.Popen([KESTRUNE, "index", str(root), "--repo", repo, "--no-commits"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    linking_at = summary_at = None
    indexed = 0
    lines = []
    for line in proc.stderr:
        now = time.perf_counter()
        lines.append(line)
        if line.startswith("linking calls and imports"):
            linking_at = now
        elif line.startswith("files: ") and " indexed" in line:
            summary_at = now
            indexed = int(line.split()[1])
    if proc.wait() != 0 or linking_at is None or summary_at is None:
        raise SystemExit(f"kestrune index failed: {''.join(lines[-5:])}")
    return linking_at - start, summary_at - linking_at, indexed


def project_tree(dest: Path) -> Path:
    here = Path(__file__).resolve().parent
    top = subprocess.run(["git", "-C", str(here), "rev-parse", "--show-toplevel"], check=True,
                         capture_output=True, text=True).stdout.strip()
    subprocess.run(["git", "clone", "-q", "--no-local", top, str(dest)], check=True)
    return dest


def stdlib_tree(dest: Path, limit: int | None) -> Path:
    """The installed standard library's .py files outside test folders, committed."""
    import shutil
    import sysconfig

    std = Path(sysconfig.get_paths()["stdlib"])
    skip = {"site-packages", "test", "tests", "idle_test", "__pycache__"}
    files = sorted(p for p in std.rglob("*.py") if not skip & set(p.relative_to(std).parts))
    for src in files[:limit]:
        target = dest / src.relative_to(std)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(src, target)
    for argv in (["init", "-q"], ["add", "."], ["-c", "user.name=b", "-c", "user.email=b@example.org",
                                                 "commit", "-qm", "standard library"]):
        subprocess.run(["git", "-C", str(dest), *argv], check=True, capture_output=True)
    return dest


def server_pids(home: Path) -> list[int]:
    try:
        state = json.loads((home / "servers.json").read_text())
    except (OSError, ValueError):
        return []
    return [int(entry["pid"]) for entry in state.values()]


def cpu_seconds(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(homes: list[Path], window: float = 0.5, busy: float = 0.05, limit: float = 120.0) -> None:
    """Waits until the servers of `homes` use under `busy` of a core over `window` seconds."""
    pids = [pid for home in homes for pid in server_pids(home)]
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        before = sum(cpu_seconds(pid) for pid in pids)
        time.sleep(window)
        if sum(cpu_seconds(pid) for pid in pids) - before < busy * window:
            return
    print(f"  (servers still busy after {limit:.0f} s; timing anyway)")


def fresh_index(root: Path, env: dict, repo: str, home: Path) -> tuple[float, float, int]:
    """staged_index into empty stores of a state folder of its own."""
    import shutil

    fresh = dict(env, KESTRUNE_HOME=str(home))
    subprocess.run([KESTRUNE, "status"], env=fresh, check=True, capture_output=True)  # servers up
    try:
        settle([home, Path(env["KESTRUNE_HOME"])])
        return staged_index(root, fresh, repo)
    finally:
        subprocess.run([KESTRUNE, "down"], env=fresh, capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


def index_runs(name: str, root: Path, env: dict, runs: int = 3) -> bool:
    """Grown runs into the shared stores, each followed by a fresh run into empty stores."""
    home = Path(env["KESTRUNE_HOME"])
    grown, fresh, met = [], [], True
    for run in range(1, runs + 1):
        repo = f"{name}-{run}"
        settle([home])
        servers = server_pids(home)
        cpu = sum(cpu_seconds(pid) for pid in servers)
        files_s, linking_s, indexed = staged_index(root, env, repo)
        cpu = sum(cpu_seconds(pid) for pid in servers) - cpu
        grown.append(files_s)
        fresh_s, _, fresh_indexed = fresh_index(root, env, repo, home.parent / f"fresh-{repo}")
        fresh.append(fresh_s)
        if fresh_indexed != indexed:
            raise SystemExit(f"{name}: {indexed} files indexed into the grown stores, {fresh_indexed} into empty ones")
        print(f"  {name} run {run}: {indexed} files, file stage {files_s:.1f} s "
              f"({indexed / files_s:.1f} files/s), linking {linking_s:.2f} s, servers' CPU {cpu:.1f} s; "
              f"into empty stores {fresh_s:.1f} s")
        share = linking_s / files_s
        print(f"  {name} run {run} linking / file stage: {share:.3f} (target <= {LINKING_SHARE})")
        met = met and share <= LINKING_SHARE
        if run > 1:
            growth = files_s / statistics.mean(fresh[-2:])
            print(f"  {name} run {run} file stage / empty stores' (mean of the runs before and after): "
                  f"{growth:.2f} (target <= {GROWTH}); / run 1: {files_s / grown[0]:.2f} (drift included)")
            met = met and growth <= GROWTH
    return met


def wall_ms(argv: list[str], env: dict, cwd: Path | None = None) -> float:
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True)
    ms = (time.perf_counter() - start) * 1e3
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv[:2])} failed: {done.stderr.strip()}")
    return ms


def command_walls(root: Path, env: dict, repo: str, rounds: int = 15) -> bool:
    """`kestrune search` p50, and `kestrune history` against git, sides alternating."""
    queries = ["parse the request body", "start the local server", "walk the commit history",
               "resolve a relationship endpoint", "read the settings"]
    target_file = root / "python" / "kestrune" / "cli.py"
    searches, history, git = [], [], []
    for r in range(rounds):
        searches.append(wall_ms([KESTRUNE, "search", queries[r % len(queries)], "--repo", repo], env))
        sides = [(history, [KESTRUNE, "history", str(target_file)]),
                 (git, ["git", "log", "-n", "10", "--", str(target_file)])]
        for out, argv in sides if r % 2 == 0 else sides[::-1]:
            out.append(wall_ms(argv, env, cwd=root))
    search_p50 = statistics.median(searches)
    history_p50, git_p50 = statistics.median(history), statistics.median(git)
    bound = max(3 * git_p50, HISTORY_FLOOR_MS)
    print(f"  kestrune search wall p50 {search_p50:.0f} ms; ms {search_p50:.0f} (target <= {SEARCH_WALL_MS:.0f})")
    print(f"  kestrune history wall p50 {history_p50:.0f} ms, git log -n 10 -- FILE {git_p50:.1f} ms; "
          f"history / max(3x git, {HISTORY_FLOOR_MS:.0f} ms) {history_p50 / bound:.2f} (target <= 1.0)")
    return search_p50 <= SEARCH_WALL_MS and history_p50 <= bound


class BareSearch:
    """The pipeline's fused query, sent straight to the vector server."""

    def __init__(self, port: int, key: str | None) -> None:
        from kestrune.embeddings import get_embedding_service
        from kestrune.sparse import get_sparse_service

        self.dense = get_embedding_service()
        self.sparse = get_sparse_service()
        self.conn = http.client.HTTPConnection("127.0.0.1", port)
        self.headers = {"Content-Type": "application/json", **({"api-key": key} if key else {})}
        self.path = None

    def body(self, query: str, vector: list[float]) -> dict:
        terms = self.sparse.embed_single(query)
        where = {"must": [{"key": "repo", "match": {"value": REPO}},
                          {"key": "sparse_profile", "match": {"value": self.sparse.profile_version}}]}
        return {"prefetch": [{"query": vector, "using": "dense", "limit": TOP_K * 3, "filter": where},
                             {"query": {"indices": list(terms.indices), "values": list(terms.values)},
                              "using": "sparse", "limit": TOP_K * 3, "filter": where}],
                "query": {"fusion": "rrf"}, "limit": TOP_K, "with_payload": True}

    def request(self, method: str, path: str, body: dict | None = None):
        self.conn.request(method, path, body=None if body is None else json.dumps(body),
                          headers=self.headers)
        reply = self.conn.getresponse()
        data = json.loads(reply.read())
        if reply.status != 200:
            raise RuntimeError(f"vector server: {reply.status} {data}")
        return data

    def check_same_request(self, query: str) -> None:
        """Finds the pipeline's last fused query and checks it is ours for `query`."""
        sent = [r for r in self.request("GET", "/_local/requests") if r["path"].endswith("/points/query")][-1]
        self.path = sent["path"]
        ours = self.body(query, sent["body"]["prefetch"][0]["query"])
        if sent["body"] != ours:
            raise SystemExit(f"the bare query differs from the pipeline's:\n{sent['body']}\n{ours}")

    async def search(self, query: str) -> list[dict]:
        vector = await self.dense.encode_single_async(query)
        points = self.request("POST", self.path, self.body(query, vector))["result"]["points"]
        return [{"id": str(p["id"]), "score": p["score"], **(p.get("payload") or {})} for p in points]


async def timed(search, queries: list[str], out: list[float]) -> None:
    for q in queries:
        start = time.perf_counter()
        await search(q)
        out.append(time.perf_counter() - start)


async def search_latencies(queries: list[str], warm: list[str], rounds: int) -> dict[str, list[float]]:
    from kestrune import embedded
    from kestrune.config import settings
    from kestrune.search.hybrid import hybrid_search

    names = embedded.wanted()
    state = embedded.running()
    embedded.apply(settings, state, names)

    async def pipeline(q: str):
        return await hybrid_search(q, TOP_K, {"repo": REPO})

    bare = BareSearch(state["vectordb"]["port"], state["vectordb"].get("key"))
    for q in warm:
        await pipeline(q)
    bare.check_same_request(warm[-1])
    for q in warm:
        await bare.search(q)
    lat = {"miss": [], "hit": [], "peer": []}
    share = -(-len(queries) // rounds)
    for r in range(rounds):
        part = queries[r * share:(r + 1) * share]
        sides = [("miss", pipeline), ("peer", bare.search)]
        for name, search in sides if r % 2 == 0 else sides[::-1]:
            await timed(search, part, lat[name])
        await timed(pipeline, part, lat["hit"])
    return lat


def percentiles(values: list[float]) -> tuple[float, float]:
    ordered = sorted(values)
    return statistics.median(ordered), ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--embedding-model", default=None,
                        help="local embedding model of every command (default: the packaged one)")
    parser.add_argument("--stdlib-files", type=int, default=None,
                        help="index only the first N standard library files (default: all)")
    args = parser.parse_args()
    met = True
    with tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
        env["KESTRUNE_HOME"] = str(Path(tmp) / "home")
        if args.embedding_model:
            env["KESTRUNE_LOCAL_EMBEDDING_MODEL"] = args.embedding_model
        os.environ.update({k: v for k, v in env.items() if k.startswith("KESTRUNE_")})
        project = project_tree(Path(tmp) / "project")
        stdlib = stdlib_tree(Path(tmp) / "stdlib", args.stdlib_files)
        root = Path(tmp) / "repo"
        docs = generate(root, args.files)
        step = max(1, len(docs) // (args.queries + WARM_UP))
        picked = docs[::step]
        warm, queries = picked[:WARM_UP], picked[WARM_UP:WARM_UP + args.queries]
        try:
            subprocess.run([KESTRUNE, "status"], env=env, check=True, capture_output=True)  # servers up
            print("indexing real trees, three runs each into the same stores, each followed by one into empty stores:")
            met = index_runs("project", project, env) and met
            met = index_runs("stdlib", stdlib, env) and met
            print("command wall time on the project's index:")
            met = command_walls(project, env, "project-1") and met
            seconds, peak_mb = run_index(root, env)
            lat = asyncio.run(search_latencies(queries, warm, args.rounds))
        finally:
            subprocess.run([KESTRUNE, "down"], env=env, capture_output=True)
    print(f"generated files: {args.files}, index: {seconds:.1f} s, {args.files / seconds:.1f} files/s, "
          f"peak memory of the command {peak_mb:.0f} MB")
    print(f"search, {len(queries)} queries in {args.rounds} rounds, top {TOP_K}, in-process and warm:")
    for name in ("miss", "hit", "peer"):
        p50, p99 = percentiles(lat[name])
        print(f"  {name:5} p50 {p50 * 1e3:7.2f} ms  p99 {p99 * 1e3:7.2f} ms")
    ratio = percentiles(lat["miss"])[0] / percentiles(lat["peer"])[0]
    print(f"search miss p50 / bare vector query p50: {ratio:.2f} (target <= {TARGET})")
    met = met and ratio <= TARGET
    print("all targets met" if met else "a target was missed")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
