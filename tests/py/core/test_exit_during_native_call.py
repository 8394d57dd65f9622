"""A daemon thread still inside a native call when the program exits: the
process exits normally (no abort from the thread being ended while it takes
the GIL back) and prints no leak report of the bindings."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from fixtures_embedapi import TEST_API_KEY

# Sanitizer runs preload the runtime (see scripts/test.sh).
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer build keeps the leak report on purpose")

# The child starts a daemon thread that makes one native call after another,
# waits until a few have completed, and returns from the main module while
# the thread is (almost surely) inside the next one.
CHILD = textwrap.dedent("""
    import sys, threading
    from kestrune.config import settings

    case, url, name = sys.argv[1:4]
    if case == "arango":
        from kestrune.storage.arango import ArangoClient
        settings.arango_url, settings.arango_db = url, name
        settings.arango_user, settings.arango_password = "root", ""
        client = ArangoClient()
        client.connect()
        call = lambda n: client.upsert_entity({"id": f"e{n % 50}", "name": "f", "file": "a.py", "repo": "r"})
    elif case == "dense":
        from kestrune.embeddings import EmbeddingService
        settings.embedding_api_base, settings.embedding_api_key = url, name
        service = EmbeddingService()
        call = lambda n: service.encode(["some text"] * 8)
    else:
        from kestrune.sparse import SparseEmbeddingService
        service = SparseEmbeddingService()
        texts = ["def f(x): return x + %d" % i for i in range(2000)]
        call = lambda n: service.embed_batch(texts)

    done = threading.Semaphore(0)

    def work():
        n = 0
        while True:
            call(n)
            n += 1
            done.release()

    threading.Thread(target=work, daemon=True).start()
    for _ in range(3):
        if not done.acquire(timeout=60):
            sys.exit("the native calls did not complete")
""")


@pytest.fixture
def child_args(request, graphdb_server, graphdb, embedapi):
    return {
        "arango": [graphdb_server.url, graphdb.name],
        "dense": [embedapi.base_url, TEST_API_KEY],
        "sparse": ["", ""],
    }


@pytest.mark.parametrize("case", ["arango", "dense", "sparse"])
def test_exit_with_a_daemon_thread_in_a_native_call(case, child_args):
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", CHILD, case, *child_args[case]],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr[-2000:]
        assert "terminate called" not in run.stderr
        assert "nanobind: leaked" not in run.stderr, run.stderr[-2000:]
