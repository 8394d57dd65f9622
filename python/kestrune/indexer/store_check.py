"""Whether the stores still hold what the index's records say they hold.

A catch-up run trusts the change-detection state and the baselines: a file
whose content equals its baseline is neither read nor written. A store that
lost data on its own (its data folder removed or restored from an older copy,
records deleted by hand) therefore stays without them for good, while the
other stores go on describing them. The check compares the stores with each
other, cheapest first:

- the repository's counts of entities (from the listing of known files),
  vector points and file-contains edges, one request each (every entity has
  one point under its key and one contains edge); where they agree, nothing
  more is read;
- where a count differs, or where the run wrote files (an interrupted write
  may leave both sides off by the same number), entity keys are compared with
  point ids and with the contains edges' ends;
- the files of the tree that hold entities but neither a baseline nor a skip
  record, from the listing of known files the run reads anyway; a file too
  large to keep a baseline holds none by design.

This module only reads. It names the records no entity stands behind (to be
removed) and the files whose records are missing in some store (to be
written again from the tree).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

# Entity keys and files of the repository.
_ENTITY_FILES = "FOR e IN code_entities FILTER e.repo == @repo RETURN [e._key, e.file]"
_COUNT = "FOR d IN {collection} FILTER d.repo == @repo COLLECT WITH COUNT INTO n RETURN n"
# Files with an entity that no contains edge reaches.
_UNCONTAINED_FILES = ("FOR e IN code_entities FILTER e.repo == @repo "
                      "FILTER LENGTH(FOR c IN file_contains FILTER c._to == e._id LIMIT 1 RETURN 1) == 0 "
                      "COLLECT f = e.file RETURN f")
# Contains edges whose entity is gone.
_DANGLING_CONTAINS = ("FOR c IN file_contains FILTER c.repo == @repo FILTER DOCUMENT(c._to) == null "
                      "RETURN c._key")
_PAGE = 1000


@dataclass
class Damage:
    """What one store lacks or holds beyond the others; empty when they agree."""

    orphan_points: list[str] = field(default_factory=list)  # point ids without an entity
    dangling_contains: list[str] = field(default_factory=list)  # contains edge keys without an entity
    # Files to write again, by what they were missing.
    points_missing: set[str] = field(default_factory=set)
    entities_missing: set[str] = field(default_factory=set)
    contains_missing: set[str] = field(default_factory=set)
    baselines_missing: set[str] = field(default_factory=set)

    def files(self) -> set[str]:
        return self.points_missing | self.entities_missing | self.contains_missing | self.baselines_missing

    def __bool__(self) -> bool:
        return bool(self.orphan_points or self.dangling_contains or self.files())

    def notes(self) -> list[str]:
        """One line per kind of repair, for the run's output."""
        out = []
        for files, what in ((self.points_missing, "vector points missing"),
                            (self.entities_missing, "graph entities missing"),
                            (self.contains_missing, "file-contains edges missing"),
                            (self.baselines_missing, "baselines missing")):
            if files:
                out.append(f"repaired: {len(files)} files written again ({what})")
        if self.orphan_points:
            out.append(f"repaired: {len(self.orphan_points)} vector points without an entity removed")
        if self.dangling_contains:
            out.append(f"repaired: {len(self.dangling_contains)} file-contains edges without an entity removed")
        return out


def _repo_filter(repo: str):
    from kestrune.storage.qdrant.models import FieldCondition, Filter, MatchValue

    return Filter(must=[FieldCondition(key="repo", match=MatchValue(value=repo))])


async def point_count(store, repo: str) -> int:
    """The repository's vector points, counted by the server."""
    reply = await store.client.count(store._collection, count_filter=_repo_filter(repo), exact=True)
    return int(reply.count)


async def point_files(store, repo: str) -> dict[str, str | None]:
    """Point id -> the file its payload names, for every point of the repository."""
    chosen = _repo_filter(repo)
    out: dict[str, str | None] = {}
    offset = None
    while True:
        records, offset = await store.client.scroll(store._collection, scroll_filter=chosen, limit=_PAGE,
                                                    offset=offset, with_payload=["file"], with_vectors=False)
        for r in records:
            file = (r.payload or {}).get("file")
            out[str(r.id)] = str(file) if file is not None else None
        if offset is None or not records:
            return out


def _count(arango, collection: str, repo: str) -> int:
    # The client creates the collections it writes when it connects.
    rows = arango._aql_list(_COUNT.format(collection=collection), bind_vars={"repo": repo})
    return int(rows[0]) if rows else 0


async def find_damage(arango, store, repo: str, points: int | dict[str, str | None],
                      scanned: set[str], written: set[str] = frozenset(), entities: int | None = None) -> Damage:
    """Compares entities with points and contains edges.

    `points`: the repository's point count, or its point files when already
    read (then the ids are compared whatever the counts say). Files outside
    `scanned` are not named for writing: the run removed them. A point
    without an entity in a file of `written` (written from the tree by this
    run) is a leftover of an earlier version, not a sign of lost entities.
    `entities`: the repository's entity count when the caller has it.
    """
    damage = Damage()
    if entities is None:
        entities = _count(arango, "code_entities", repo)
    if isinstance(points, dict) or points != entities:
        if not isinstance(points, dict):
            points = await point_files(store, repo)
        keys = {str(k): str(f) for k, f in arango._aql_list(_ENTITY_FILES, bind_vars={"repo": repo})}
        damage.orphan_points = sorted(set(points) - set(keys))
        # A point without its entity: the graph lost it; the file is written again.
        damage.entities_missing = {f for p in damage.orphan_points
                                   if (f := points[p]) in scanned and f not in written}
        damage.points_missing = {f for k, f in keys.items() if k not in points and f in scanned}
    if _count(arango, "file_contains", repo) != entities:
        damage.contains_missing = {str(f) for f in arango._aql_list(_UNCONTAINED_FILES, bind_vars={"repo": repo})
                                   if f in scanned}
        damage.dangling_contains = [str(k) for k in arango._aql_list(_DANGLING_CONTAINS, bind_vars={"repo": repo})]
    return damage


def baseline_gaps(root: Path, entity_files: set[str], baseline_files: set[str], skipped_files: set[str],
                  candidates: set[str], limit_bytes: int) -> set[str]:
    """Files of `candidates` that hold entities but no baseline they could keep.

    A file whose text is above the baseline size limit (`limit_bytes`, 0: no
    limit) keeps entities without a baseline; only those few are read.
    """
    gaps = set()
    for rel_path in (entity_files & candidates) - baseline_files - skipped_files:
        if limit_bytes > 0:
            try:
                raw = (root / rel_path).read_bytes()
            except OSError:
                continue  # the next run sees what became of it
            if len(raw.decode("utf-8", errors="replace").encode("utf-8")) > limit_bytes:
                continue
        gaps.add(rel_path)
    return gaps
