"""Everything an indexing test needs: the three stores on this test's database,
collection and Redis database, the local embedding provider, fresh
process-wide clients, and readings of what the stores hold. Shared by the
pipeline and watcher suites, which import what they use by name."""

from __future__ import annotations

import asyncio
import json
import time
from pathlib import Path

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from fixtures_vectordb import http_json

REPO = "demo"


@pytest.fixture
def index_env(arango_settings, vectordb, redis_url, settings, monkeypatch):  # noqa: F811
    """Settings pointing every store at this test's own space; fresh singletons."""
    import kestrune.embeddings as embeddings
    import kestrune.sparse as sparse
    import kestrune.storage.arango as arango
    import kestrune.storage.qdrant as qdrant
    import kestrune.storage.redis as redis

    settings.qdrant_url = vectordb.url
    settings.qdrant_collection = vectordb.collection
    settings.qdrant_api_key = None
    settings.qdrant_quantization_enabled = False
    settings.redis_url = redis_url
    settings.embedding_provider = "local"
    settings.extra_language_mappings = {}
    settings.lock_wait_poll_interval = 0.05
    for module, name in ((arango, "_arango_client"), (arango, "_arango_connect_failed"),
                         (qdrant, "_qdrant_storage"), (redis, "_redis_cache"),
                         (embeddings, "_embedding_service"), (sparse, "_sparse_service")):
        monkeypatch.setattr(module, name, None)
    yield settings
    client = arango._arango_client
    if client is not None:
        client.close()


@pytest.fixture
def repo_dir(tmp_path) -> Path:
    root = tmp_path / "repo"
    root.mkdir()
    return root


def write(root: Path, rel: str, text: str) -> Path:
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


class Index:
    """What the graph and vector stores hold for the repository."""

    def __init__(self, graphdb, vectordb, repo: str = REPO) -> None:
        self.graphdb = graphdb
        self.vectordb = vectordb
        self.repo = repo

    def _query(self, collection: str, aql: str, bind_vars: dict) -> list:
        """Rows of `aql`, none while the graph store has not created `collection`."""
        if self.graphdb.request("GET", f"/_api/collection/{collection}").status == 404:
            return []
        return self.graphdb.query(aql, bind_vars)

    def entities(self, file: str | None = None) -> list[dict]:
        aql = ("FOR e IN code_entities FILTER e.repo == @repo AND (@file == null OR e.file == @file) "
               "SORT e.file, e.start_line, e.name RETURN e")
        return self._query("code_entities", aql, {"repo": self.repo, "file": file})

    def files(self) -> set[str]:
        return {e["file"] for e in self.entities()}

    def names(self, file: str) -> list[str]:
        return [e["name"] for e in self.entities(file)]

    def count(self, collection: str, **match) -> int:
        conditions = " AND ".join(f"d.{k} == @{k}" for k in match) or "true"
        rows = self._query(collection, f"FOR d IN {collection} FILTER {conditions} COLLECT WITH COUNT INTO n RETURN n",
                           match)
        return rows[0] if rows else 0

    def points(self, file: str | None = None) -> list[dict]:
        must = [{"key": "repo", "match": {"value": self.repo}}]
        if file is not None:
            must.append({"key": "file", "match": {"value": file}})
        status, body = http_json("POST", f"{self.vectordb.url}/collections/{self.vectordb.collection}/points/scroll",
                                 {"filter": {"must": must}, "limit": 10000, "with_payload": True})
        if status == 404:
            return []
        assert status == 200, body
        return body["result"]["points"]

    def baseline(self, file: str) -> dict | None:
        rows = self._query("file_baselines", "FOR b IN file_baselines FILTER b.repo == @repo AND b.file == @file RETURN b",
                           {"repo": self.repo, "file": file})
        return rows[0] if rows else None

    def snapshot(self) -> dict[str, list[tuple]]:
        """file -> sorted (name, type, start, end, text) of its entities; compares two indexes."""
        out: dict[str, list[tuple]] = {}
        for e in self.entities():
            out.setdefault(e["file"], []).append((e["name"], e["type"], e["start_line"], e["end_line"], e["text"]))
        return {f: sorted(v) for f, v in out.items()}


@pytest.fixture
def index(index_env, graphdb, vectordb) -> Index:
    return Index(graphdb, vectordb)


async def wait_until(predicate, timeout: float = 60.0, what: str = "condition"):
    """Polls `predicate` (sync) until true; fails after a generous deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.05)


# -- what an index holds, compared with a fresh index -------------------------------------

# Fields that say when or under which lock a record was written, not what it holds.
VOLATILE = {"_id", "_rev", "indexed_at", "updated_at", "created_at", "lock_token", "lock_owner_id",
            "lock_fenced_at", "stored_at", "last_lock_token", "last_lock_owner_id"}
# The repository record's fields that follow the commit history.
_HISTORY_FIELDS = {"last_commit_sha", "last_embedded_commit_sha", "last_summarized_commit_sha"}

# Part -> statement over the repository @repo. Edges whose keys derive from
# entity keys are read as stored; modified_in by what it joins, so that an
# entity that vanished reads as nulls.
TREE_PARTS = {
    "entities": "FOR d IN code_entities FILTER d.repo == @repo RETURN d",
    "baselines": "FOR d IN file_baselines FILTER d.repo == @repo RETURN d",
    "skipped": "FOR d IN skipped_files FILTER d.repo == @repo RETURN d",
    "relationships": "FOR d IN relationships FILTER d.repo == @repo RETURN d",
    "file_contains": "FOR d IN file_contains FILTER d.repo == @repo RETURN d",
    "symbol_nodes": "FOR d IN symbol_nodes FILTER d.repo == @repo RETURN d",
    # Vertices of files that hold entities (commits keep vertices of files they touched).
    "entity_files": "FOR d IN files FILTER d.repo == @repo FILTER LENGTH(FOR c IN file_contains "
                    "FILTER c._from == d._id LIMIT 1 RETURN 1) > 0 RETURN d",
    "repository": "FOR d IN repos FILTER d._key == @repo RETURN d",
}
# Parts that hold the commit history: additive across checkouts, so equal to
# a fresh index's only where the history moved forward.
HISTORY_PARTS = {
    "commits": "FOR d IN commits FILTER d.repo == @repo RETURN d",
    "commit_touches": "FOR d IN commit_touches FILTER d.repo == @repo RETURN d",
    "files": "FOR d IN files FILTER d.repo == @repo RETURN d",
    "modified_in": "FOR d IN modified_in FILTER d.repo == @repo LET e = DOCUMENT(d._from) "
                   "LET c = DOCUMENT(d._to) RETURN {file: e.file, name: e.name, start_line: e.start_line, "
                   "end_line: e.end_line, commit: c.commit_sha}",
}


def plain(doc: dict, drop: frozenset | set = frozenset()) -> str:
    return json.dumps({k: v for k, v in doc.items() if k not in VOLATILE and k not in drop}, sort_keys=True)


def held(query, points: list[dict], history: bool) -> dict:
    """What the stores hold for one repository, part -> sorted texts.

    `query(aql)`: the rows of a statement over the repository (none while its
    collection does not exist); `points`: the repository's vector points with
    payloads and vectors; `history`: whether the commit history is compared.
    """
    out = {}
    for name, aql in {**TREE_PARTS, **(HISTORY_PARTS if history else {})}.items():
        drop = _HISTORY_FIELDS if name == "repository" and not history else frozenset()
        out[name] = sorted(plain(d, drop) for d in query(aql))
    out["points"] = sorted(json.dumps({"id": p["id"], "payload": json.loads(plain(p["payload"]))}, sort_keys=True)
                           for p in points)
    # Vectors of one text agree to rounding: a batch's composition changes the last bits.
    out["vectors"] = {p["id"]: p["vector"] for p in points}
    return out


def _same_vectors(left: dict, right: dict) -> bool:
    if left.keys() != right.keys():
        return False
    for key, vector in left.items():
        other = right[key]
        if vector["dense"] != pytest.approx(other["dense"], abs=1e-5):
            return False
        if {k: v for k, v in vector.items() if k != "dense"} != {k: v for k, v in other.items() if k != "dense"}:
            return False
    return True


def differences(index: dict, fresh: dict) -> dict[str, tuple[list, list]]:
    """Part -> (only in `index`, only in `fresh`) for every part that differs."""
    out = {}
    for part, rows in fresh.items():
        if part == "vectors":
            if not _same_vectors(index[part], rows):
                out[part] = (["vectors differ"], [])
        elif index[part] != rows:
            out[part] = (sorted(set(index[part]) - set(rows)), sorted(set(rows) - set(index[part])))
    return out
