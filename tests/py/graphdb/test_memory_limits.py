"""Statement memory limits of the server: a statement and the reply it builds stay within the limit,
and running out of memory fails the statement, never the server."""

from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor

from fixtures_graphdb import DatabaseClient, HttpClient, graphdb_executable, start_graphdb, status_kib
from servers import start_local_server


def peak_rss_kib(pid: int) -> int:
    return status_kib(pid, "VmHWM")


def fill(port: int, docs: int, size: int) -> DatabaseClient:
    assert HttpClient(port).request("POST", "/_api/database", {"name": "mem"}).status == 201
    db = DatabaseClient(port, "mem")
    db.request("POST", "/_api/collection", {"name": "big"})
    for i in range(docs):  # through the document API, which no statement limit covers
        assert db.request("POST", "/_api/document/big", {"_key": str(i), "s": "x" * size}).status == 202
    return db


def test_the_reply_of_a_statement_counts_against_its_limit():
    """200 stored documents of 100 KB: a statement returning all of them in one batch needs about
    20 MB of reply text, more than its 8 MB limit; the server refuses instead of growing by it."""
    server = start_graphdb("--threads", "2", "--query-memory-mb", "8")
    try:
        db = fill(server.port, 200, 100_000)
        before = peak_rss_kib(server.process.pid)
        r = db.request("POST", "/_api/cursor", {"query": "FOR d IN big RETURN d", "batchSize": 1000})
        assert (r.status, r.body["errorNum"]) == (400, 32)
        assert peak_rss_kib(server.process.pid) - before < 16 << 10
        # Within the limit, in batches, the same result is served.
        rows = db.query("FOR d IN big RETURN d._key", batchSize=50)
        assert len(rows) == 200
    finally:
        server.stop()


def test_running_out_of_memory_fails_the_statement_not_the_server():
    """Without statement limits, under an address-space limit: the allocation that fails is an error reply."""
    limited = ["prlimit", "--as=4000000000", graphdb_executable(), "--threads", "1",
               "--query-memory-mb", "0"]
    server = start_local_server(limited)
    try:
        db = fill(server.port, 10, 10)
        huge = "RETURN LENGTH(FOR i IN 1..100000000 RETURN CONCAT('abcdefghijklmnopqrstuvwxyz', i))"
        r = db.request("POST", "/_api/cursor", {"query": huge})
        assert r.status in (400, 500) and r.body["error"] is True, r.body
        assert server.process.poll() is None
        assert db.query("FOR d IN big COLLECT WITH COUNT INTO n RETURN n") == [10]
        r = db.request("POST", "/_api/cursor", {"query": "FOR i IN 1..3 INSERT {_key: CONCAT('n', i)} INTO big"})
        assert r.status == 201, json.dumps(r.body)
    finally:
        server.stop()


def test_statements_over_the_limit_fail_while_large_values_are_freed():
    """A refused allocation unwinds statements holding arrays of millions of values, whose freeing
    allocates: each fails with 32, alone or beside others under a bound for all of them, and the server
    serves on."""
    server = start_graphdb("--threads", "4", "--query-memory-mb", "200", "--query-memory-total-mb", "400")
    try:
        db = fill(server.port, 10, 10)
        statements = ["RETURN LENGTH(FOR i IN 1..5000000 RETURN i)",
                      "RETURN LENGTH(FOR i IN 1..4900000 RETURN [i, i])"]
        for query in statements:
            r = db.request("POST", "/_api/cursor", {"query": query})
            assert (r.status, r.body["errorNum"]) == (400, 32), r.body
        with ThreadPoolExecutor(3) as pool:
            replies = list(pool.map(lambda _: DatabaseClient(server.port, "mem").request(
                "POST", "/_api/cursor", {"query": statements[1]}), range(3)))
        assert [(r.status, r.body["errorNum"]) for r in replies] == [(400, 32)] * 3
        assert server.process.poll() is None
        assert db.query("RETURN LENGTH(FOR i IN 1..100000 RETURN [i, i])") == [100000]
    finally:
        server.stop()
