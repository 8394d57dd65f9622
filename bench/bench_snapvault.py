"""Benchmark of Snapvault.upsert_batch against the floor of its encoding work.

Run after `pip install .`:  .venv/bin/python bench/bench_snapvault.py [--rounds N]

Work: one batch of 1,000 files of 20 KB of real source text (the Python
source installed in the running environment, its standard library first and
then its site-packages, each file once: see source_corpus.py; joined and cut
into consecutive 20,480-byte pieces), each hashed (SHA-256), compressed (zlib
level 3) and written in Base64.

- floor: the same bytes through raw zlib level 3 (one reused deflate state),
  SHA-256 (OpenSSL) and a plain Base64 loop, in a small C++ program built
  here with the project's optimisation flags; no Python objects. It reports
  the CPU time of its loop only.
- snapvault: this process's CPU time for `upsert_batch` of the same texts,
  with the server round trip excluded: the module's `get_arango` hands back a
  sink whose `upsert_file_baselines_batch` takes the documents and counts
  them. This is everything Snapvault itself does: reading the strs, the size
  check, hashing, compression, Base64, and the Python documents.
- snapvault+store (shown, not judged): the same call through the real graph
  store to a local kestrune-graphdb, still this process's CPU time only
  (the server's work runs in its process): adds the store's request building.

Rounds are interleaved; times are medians of their rounds, ratios the
median of each round's ratio to that round's floor. Target: snapvault
within 1.3x of the floor; the script exits 1 otherwise.
"""

from __future__ import annotations

import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))

from source_corpus import python_sources, source_roots  # noqa: E402

FILES = 1000
FILE_BYTES = 20 * 1024
TARGET = 1.3

FLOOR_SOURCE = r"""
#include <openssl/evp.h>
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void base64(const unsigned char* in, size_t n, std::string& out) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.resize((n + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *o++ = t[v >> 18]; *o++ = t[(v >> 12) & 63]; *o++ = t[(v >> 6) & 63]; *o++ = t[v & 63];
  }
  if (i + 1 == n) {
    uint32_t v = in[i] << 16;
    *o++ = t[v >> 18]; *o++ = t[(v >> 12) & 63]; *o++ = '='; *o++ = '=';
  } else if (i + 2 == n) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    *o++ = t[v >> 18]; *o++ = t[(v >> 12) & 63]; *o++ = t[(v >> 6) & 63]; *o++ = '=';
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream f(argv[1], std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> files;
  for (size_t pos = 0; pos + 4 <= all.size();) {
    uint32_t n;
    __builtin_memcpy(&n, all.data() + pos, 4);
    files.emplace_back(all.substr(pos + 4, n));
    pos += 4 + n;
  }
  z_stream z{};
  if (deflateInit2(&z, 3, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 3;
  std::string compressed, text;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  size_t sink = 0;
  double start = cpu_seconds();
  for (const std::string& file : files) {
    EVP_Digest(file.data(), file.size(), md, &md_len, EVP_sha256(), nullptr);
    deflateReset(&z);
    compressed.resize(deflateBound(&z, file.size()));
    z.next_in = (Bytef*)file.data();
    z.avail_in = file.size();
    z.next_out = (Bytef*)compressed.data();
    z.avail_out = compressed.size();
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 4;
    base64((const unsigned char*)compressed.data(), compressed.size() - z.avail_out, text);
    sink += text.size() + md[0];
  }
  double cpu = cpu_seconds() - start;
  deflateEnd(&z);
  std::printf("%.9f %zu\n", cpu, sink);
  return 0;
}
"""


def source_texts() -> list[str]:
    """FILES consecutive pieces of FILE_BYTES bytes of the environment's Python source."""
    need = FILES * FILE_BYTES
    corpus, size = [], 0
    for _, text in python_sources():
        data = text.encode("utf-8")
        corpus.append(data)
        size += len(data)
        if size >= need:
            break
    blob = b"".join(corpus)
    if len(blob) < need:
        raise SystemExit(f"only {len(blob)} bytes of Python source under {', '.join(source_roots())}")
    # Pieces are cut on bytes; decoding drops a character split at an edge.
    return [blob[i * FILE_BYTES:(i + 1) * FILE_BYTES].decode("utf-8", "ignore") for i in range(FILES)]


def build_floor(workdir: str) -> str:
    src = os.path.join(workdir, "floor.cpp")
    exe = os.path.join(workdir, "floor")
    with open(src, "w") as f:
        f.write(FLOOR_SOURCE)
    subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", src, "-o", exe, "-lz", "-lcrypto"],
                   check=True)
    return exe


def write_records(texts: list[str], path: str) -> None:
    with open(path, "wb") as f:
        for t in texts:
            b = t.encode("utf-8")
            f.write(struct.pack("<I", len(b)))
            f.write(b)


class Sink:
    """Takes the batch's documents in place of the graph store."""

    def __init__(self):
        self.written = 0

    def upsert_file_baselines_batch(self, documents):
        self.written += len(documents)
        return len(documents)


def cpu_of(fn) -> float:
    start = time.process_time()
    fn()
    return time.process_time() - start


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    import kestrune.indexer.snapvault as snapvault_module
    import kestrune.storage.arango as arango_module
    from fixtures_graphdb import HttpClient, start_graphdb
    from kestrune.config import settings
    from kestrune.indexer.snapvault import Snapvault

    texts = source_texts()
    items = [(f"lib/file_{i:04d}.py", t, "python") for i, t in enumerate(texts)]
    total = sum(len(t.encode()) for t in texts)
    settings.ast_delta_baseline_max_file_kb = 256

    server = start_graphdb()
    scratch = tempfile.TemporaryDirectory(prefix="bench_snapvault_")
    workdir = scratch.name
    try:
        admin = HttpClient(server.port)
        assert admin.request("POST", "/_api/database", {"name": "bench"}).status == 201
        admin.close()
        settings.arango_url, settings.arango_db = server.url, "bench"
        settings.arango_user, settings.arango_password = "root", ""
        store = arango_module.ArangoClient()
        store.connect()
        arango_module._arango_client = store

        floor = build_floor(workdir)
        records = os.path.join(workdir, "files.bin")
        write_records(texts, records)

        vault = Snapvault("bench")
        sink = Sink()
        real_accessor = snapvault_module.get_arango

        def floor_round() -> float:
            out = subprocess.run([floor, records], check=True, capture_output=True, text=True)
            return float(out.stdout.split()[0])

        def sink_round() -> float:
            snapvault_module.get_arango = lambda: sink
            try:
                return cpu_of(lambda: vault.upsert_batch(items))
            finally:
                snapvault_module.get_arango = real_accessor

        def store_round() -> float:
            written = []
            cpu = cpu_of(lambda: written.append(vault.upsert_batch(items)))
            assert written == [FILES], written
            return cpu

        floor_round(), sink_round(), store_round()  # warm-up
        floors, sinks, stores = [], [], []
        sides = [(floors, floor_round), (sinks, sink_round), (stores, store_round)]
        for r in range(args.rounds):
            for out, run in sides if r % 2 == 0 else sides[::-1]:  # the side going first alternates
                out.append(run())
        assert sink.written == FILES * (args.rounds + 1)
    finally:
        server.stop()
        scratch.cleanup()

    # Each round's ratio is taken against the floor of the same round, so that
    # a change in the machine's load between rounds cancels out.
    def paired(xs):
        return statistics.median(x / f for x, f in zip(xs, floors))

    f, s, st = (statistics.median(x) for x in (floors, sinks, stores))
    ratio = paired(sinks)
    print(f"{FILES} files, {total / 1e6:.1f} MB of source text, {args.rounds} rounds (medians)")
    print(f"  floor (C++ zlib-3 + SHA-256 + Base64): {f * 1e3:8.1f} ms CPU")
    print(f"  snapvault upsert_batch:                 {s * 1e3:8.1f} ms CPU   {ratio:.2f}x floor")
    print(f"  snapvault + graph store request:        {st * 1e3:8.1f} ms CPU   {paired(stores):.2f}x floor (shown)")
    ok = ratio <= TARGET
    print(f"snapvault / floor: {ratio:.2f} (target <= {TARGET}): {'met' if ok else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
