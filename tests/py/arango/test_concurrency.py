"""Two processes race on one repository with fencing tokens N and N+1."""

from __future__ import annotations

import json
import os
import subprocess
import sys

WRITER = os.path.join(os.path.dirname(__file__), "fence_writer.py")


def test_superseded_writer_is_rejected_across_processes(store, arango_settings, tmp_path):
    n = 41
    args = [arango_settings.arango_url, arango_settings.arango_db]
    older = subprocess.Popen([sys.executable, WRITER, *args, str(n), "older", str(tmp_path)],
                             stdout=subprocess.PIPE, text=True)
    newer = subprocess.Popen([sys.executable, WRITER, *args, str(n + 1), "newer", str(tmp_path)],
                             stdout=subprocess.PIPE, text=True)
    newer_out, _ = newer.communicate(timeout=120)
    older_out, _ = older.communicate(timeout=120)
    assert newer.returncode == 0 and older.returncode == 0
    attempts = json.loads(older_out)

    assert ["ok"] == [o for _, o in attempts][:1]  # the older writer did write first
    # Once the newer writer has written, every attempt of the older one is refused.
    assert all(outcome == "stale" for seen, outcome in attempts if seen)
    assert sum(1 for seen, _ in attempts if seen) == 20
    # No entity written under N survives the later writes under N+1.
    docs = store._aql_list("FOR e IN code_entities FILTER e.repo == 'race' RETURN e.writer")
    assert docs == [n + 1] * 20
    repo = store.db.collection("repos").get("race")
    assert (repo["last_lock_token"], repo["last_lock_owner_id"]) == (n + 1, f"owner-{n + 1}")
