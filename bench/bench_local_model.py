"""Speed of the local embedding model (the packaged all-MiniLM-L6-v2 unless
--model says otherwise) against the floor the machine sets.

  - floor: the single-precision matrix-multiply rate (GFLOP/s) that the same
    BLAS library the native core uses (OpenBLAS, through its C interface,
    with its own threads on every core) reaches on 4096 x 4096 x 4096
    multiplies, one after each call of the model, so that the floor and the
    model see the same machine (on a shared one, other work comes and goes);
    the best single multiply is shown too;
  - throughput: the pipeline's real chunks of this project's tree (every file
    the pipeline indexes, cut as it cuts them), embedded through
    local_embed_batch in calls of --batch texts, over --rounds passes. Its
    useful work is counted from each chunk's token count: per layer
    2n(4H^2 + 2HI) for the projections and MLP plus 4n^2 H for attention.
    The ratio is that rate over the floor; target >= 0.50;
  - one query on one core (OPENBLAS_NUM_THREADS=1, OMP_NUM_THREADS=1, a
    fresh process): p50 and p99 milliseconds of local_embed_single over
    --queries short questions; target < 20 ms (p50);
  - model load (OPENBLAS_NUM_THREADS=1 as the search sets it, a fresh
    process each time, --loads of them): p50 milliseconds of loading the
    model (local_embed_batch of no texts) and of the first embedding after it
    (one short text: the weights are read from memory for the first time);
  - `kestrune index` of a clone of this project's tree on embedded servers,
    chunks/s and files/s (wall time of the command, servers already up), with
    the feature hashes of before (hash-384) and with the model (unless
    --no-index).

    .venv/bin/python bench/bench_local_model.py [--rounds 1] [--batch 256] [--loads 15] [--no-index]
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "py" / "native_core"))

from kestrune import local_model  # noqa: E402  (first: the package sets up the native core's threads)
from kestrune.indexer import chunking  # noqa: E402

import kestrune_core_py as core  # noqa: E402

QUERIES = [
    "parse the http request headers", "where is the lock token renewed", "read the configuration file",
    "compute the cosine similarity of two vectors", "split a file into chunks by function",
    "how are commits summarised", "retry a failed request with backoff", "escape a string for json",
]


class Sgemm:
    """One n^3 sgemm through the OpenBLAS the native core links."""

    def __init__(self, n: int = 4096):
        self.blas = ctypes.CDLL("libopenblas.so.0")
        self.flops = 2.0 * n ** 3
        self.a = np.random.default_rng(1).standard_normal((n, n), dtype=np.float32)
        self.b = np.random.default_rng(2).standard_normal((n, n), dtype=np.float32)
        self.c = np.empty((n, n), dtype=np.float32)
        ptr = lambda m: m.ctypes.data_as(ctypes.POINTER(ctypes.c_float))  # noqa: E731
        self.args = (101, 111, 111, n, n, n, ctypes.c_float(1.0), ptr(self.a), n, ptr(self.b), n, ctypes.c_float(0.0),
                     ptr(self.c), n)
        self.seconds()  # warm-up: threads started, pages touched

    def seconds(self) -> float:
        # The native core runs OpenBLAS single-threaded under its own threads
        # (and sets that again on each call: the setting is the library's, one
        # for the process); the floor is what the library reaches with all of
        # them.
        self.blas.openblas_set_num_threads(os.cpu_count())
        start = time.perf_counter()
        self.blas.cblas_sgemm(*self.args)
        return time.perf_counter() - start


def project_chunks() -> tuple[list[str], int]:
    """Embedding texts of every file of this tree the pipeline indexes."""
    files = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout.split()
    texts, indexed = [], 0
    for rel in files:
        path = ROOT / rel
        language = core.language_for_path(str(path))
        if language is None or not path.is_file() or path.stat().st_size > 1 << 20:
            continue
        content = path.read_text("utf-8", errors="replace")
        cut = chunking.cut_file(content, rel, language, max_lines=150, window_lines=60)
        entities, _ = chunking.entities_and_relationships(cut, repo="bench", rel_path=rel, language=language,
                                                          indexed_at="")
        texts += [e["text"] for e in entities]
        indexed += 1
    return texts, indexed


def flops(model_dir: Path, texts: list[str]) -> float:
    from test_local_model import bert_tokens

    cfg = json.loads((model_dir / "config.json").read_text())
    vocab = json.loads((model_dir / "tokenizer.json").read_text())["model"]["vocab"]
    limit = json.loads((model_dir / "sentence_bert_config.json").read_text())["max_seq_length"]
    H, I, L = cfg["hidden_size"], cfg["intermediate_size"], cfg["num_hidden_layers"]
    total = 0.0
    for text in texts:
        n = len(bert_tokens(text, vocab, limit))
        total += L * (2 * n * (4 * H * H + 2 * H * I) + 4 * n * n * H)
    return total


def one_core_query(model: str, count: int) -> list[float]:
    code = (
        "import json, sys, time, kestrune_core_py as core\n"
        "model, queries = sys.argv[1], json.loads(sys.argv[2])\n"
        "core.local_embed_single('warm up', model)\n"
        "out = []\n"
        "for i in range(int(sys.argv[3])):\n"
        "    t = time.perf_counter(); core.local_embed_single(queries[i % len(queries)], model)\n"
        "    out.append((time.perf_counter() - t) * 1000)\n"
        "print(json.dumps(out))\n"
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    reply = subprocess.run([sys.executable, "-c", code, model, json.dumps(QUERIES), str(count)], env=env,
                           capture_output=True, text=True, check=True)
    return json.loads(reply.stdout)


def model_loads(model: str, count: int) -> tuple[list[float], list[float]]:
    """Milliseconds of the load and of the first embedding, one fresh process each."""
    code = (
        "import json, sys, time, kestrune_core_py as core\n"
        "t = time.perf_counter(); core.local_embed_batch(json.dumps({'texts': [], 'model': sys.argv[1]}))\n"
        "loaded = time.perf_counter(); core.local_embed_single('test', sys.argv[1])\n"
        "print(json.dumps([(loaded - t) * 1000, (time.perf_counter() - loaded) * 1000]))\n"
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    loads, firsts = [], []
    for _ in range(count):
        reply = subprocess.run([sys.executable, "-c", code, model], env=env, capture_output=True, text=True,
                               check=True)
        load, first = json.loads(reply.stdout)
        loads.append(load)
        firsts.append(first)
    return loads, firsts


def index_rates(model: str, chunks: int, files: int) -> tuple[float, float]:
    """chunks/s and files/s of `kestrune index` on a clone of this tree."""
    import tempfile

    kestrune = str(Path(sys.executable).parent / "kestrune")
    with tempfile.TemporaryDirectory() as tmp:
        repo = Path(tmp) / "repo"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(repo)], check=True, capture_output=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUNE_")}
        env.update(KESTRUNE_HOME=str(Path(tmp) / "home"), KESTRUNE_LOCAL_EMBEDDING_MODEL=model)
        try:
            subprocess.run([kestrune, "status"], env=env, check=True, capture_output=True)  # servers up
            start = time.perf_counter()
            subprocess.run([kestrune, "index", str(repo), "--repo", "bench", "--no-commits"], env=env, check=True,
                           capture_output=True)
            seconds = time.perf_counter() - start
        finally:
            subprocess.run([kestrune, "down"], env=env, capture_output=True)
    return chunks / seconds, files / seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default=str(local_model.MODEL_DIR))
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--loads", type=int, default=15)
    parser.add_argument("--no-index", action="store_true")
    args = parser.parse_args()

    texts, files = project_chunks()
    work = flops(Path(args.model), texts)
    core.local_embed_single("warm up", args.model)
    sgemm = Sgemm()
    # Each call of the model is followed by one multiply of the floor, so that
    # both see the same machine (other work on it comes and goes).
    embed_s, sgemm_s, multiplies, best_multiply = 0.0, 0.0, 0, float("inf")
    for _ in range(args.rounds):
        for i in range(0, len(texts), args.batch):
            request = {"texts": texts[i:i + args.batch], "model": args.model, "batch_size": 32}
            start = time.perf_counter()
            core.local_embed_batch(json.dumps(request))
            embed_s += time.perf_counter() - start
            took = sgemm.seconds()
            sgemm_s, multiplies, best_multiply = sgemm_s + took, multiplies + 1, min(best_multiply, took)
    per_round = embed_s / args.rounds
    rate = work * args.rounds / embed_s / 1e9
    floor = sgemm.flops * multiplies / sgemm_s / 1e9
    peak = sgemm.flops / best_multiply / 1e9
    print(f"chunks: {len(texts)} from {files} files of this tree, {work / 1e9:.1f} GFLOP of model work")
    print(f"embedding: {len(texts) / per_round:.0f} chunks/s, {files / per_round:.1f} files/s, {rate:.1f} GFLOP/s")
    print(f"sgemm 4096^3 (same OpenBLAS, all cores), interleaved with the model's calls: {floor:.1f} GFLOP/s "
          f"(best single multiply {peak:.1f})")
    print(f"embedding rate / sgemm rate: {rate / floor:.2f}  target >= 0.50  (against the best multiply: "
          f"{rate / peak:.2f})")
    times = sorted(one_core_query(args.model, args.queries))
    p50, p99 = statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"one query on one core: p50 {p50:.2f} ms, p99 {p99:.2f} ms  target < 20 ms")
    loads, firsts = model_loads(args.model, args.loads)
    print(f"model load in a fresh process: p50 {statistics.median(loads):.1f} ms, first embedding after it: "
          f"p50 {statistics.median(firsts):.1f} ms")
    if not args.no_index:
        for label, model in (("before, hash-384", "hash-384"), ("after, the model", args.model)):
            chunk_rate, file_rate = index_rates(model, len(texts), files)
            print(f"kestrune index of this tree ({label}): {chunk_rate:.0f} chunks/s, {file_rate:.1f} files/s")


if __name__ == "__main__":
    main()
