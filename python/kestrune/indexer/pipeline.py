"""The indexing pipeline: one repository's files into the graph and vector stores.

`IndexingPipeline` indexes and removes single files (the file watcher hands
every change to it) and indexes whole trees (`index_repository`). A file is
read (size cap, binary files skipped, undecodable bytes replaced), given its
language by the native core, cut into code entities and relationships
(`chunking`), embedded dense and sparse, and written:

- graph store: the entities through the fenced write when a lock is held (the
  authoritative stale-writer check: a superseded lock raises
  `StaleFenceTokenError` and nothing of the batch is written), entities of the
  file's previous version that are gone, its relationship edges, its file
  vertex and file-contains edges;
- vector store: one point per entity with both vectors, under the lock-token
  update filter, and the points of vanished entities removed;
- the Snapvault baseline of the file's text. A file whose content hash equals
  its baseline is "unchanged" and writes nothing.

Whole-tree runs detect changes with the native core against the stored
change-detection state and save the new state at the end.

Writes go in this order for each group of files: the fenced entity write first
(so a stale writer stops before touching anything), then removals of what
vanished, edges, vectors and baselines.
"""

from __future__ import annotations

import hashlib
import json
import logging
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable

from kestrune.indexer import chunking

logger = logging.getLogger("kestrune.indexer.pipeline")

_BINARY_PROBE = 8192
_LINE_RANGE_ALL = [[0, 2**31 - 1]]
# The names among @names that entities of the repository carry (a chunked
# entity is found by its first chunk, "name[0]").
_DEFINED_NAMES_QUERY = ("FOR e IN code_entities FILTER e.repo == @repo AND e.name IN @names "
                        "COLLECT name = e.name RETURN name")


@dataclass
class PreparedFile:
    """One file read, cut and checked against its baseline; nothing written yet."""

    rel_path: str
    status: str  # "pending", "unchanged", "skipped"
    reason: str = ""
    content: str = ""
    language: str | None = None
    entities: list[dict] = field(default_factory=list)
    relationships: list[dict] = field(default_factory=list)

    def result(self) -> dict:
        out: dict[str, Any] = {"file": self.rel_path, "status": self.status,
                               "chunks": len(self.entities) if self.status == "indexed" else 0}
        if self.reason:
            out["reason"] = self.reason
        return out


def _settings():
    from kestrune.config import settings
    return settings


def _now_iso() -> str:
    return datetime.now(timezone.utc).isoformat()


def _lock_grant(lock) -> tuple[int | None, str | None]:
    if lock is None:
        return None, None
    return lock.fencing_token, lock.owner_id


def _language_of(path_text: str) -> str | None:
    import kestrune_core_py as core

    mappings = getattr(_settings(), "extra_language_mappings", None)
    if mappings:
        return core.language_for_path_with_mappings(path_text, json.dumps(mappings))
    return core.language_for_path(path_text)


def _content_hash(content: str) -> str:
    return hashlib.sha256(content.encode("utf-8", errors="surrogatepass")).hexdigest()


class IndexingPipeline:
    """Indexes one repository's files; one instance per repository name."""

    def __init__(self, repo_name: str = "default") -> None:
        self.repo_name = repo_name
        # Commit settings; the watcher sets them from the repository registry.
        self._ingest_commits: bool | None = True
        self._summarize_commits = False
        self._embed_commits = False
        self._commit_limit: Any = 500

    # -- stores ---------------------------------------------------------------

    @staticmethod
    def _arango():
        from kestrune.storage.arango import get_arango
        return get_arango()

    @staticmethod
    async def _qdrant():
        from kestrune.storage.qdrant import get_qdrant
        return await get_qdrant()

    def _snapvault(self):
        from kestrune.indexer.snapvault import Snapvault
        return Snapvault(self.repo_name)

    # -- reading and cutting ----------------------------------------------------

    def _relative(self, path: Path, repo_root: Path) -> str:
        """The repository-relative text of `path`; ValueError outside the root."""
        root = Path(repo_root).resolve()
        located = Path(path).parent.resolve() / Path(path).name
        target = Path(path).resolve()
        if not located.is_relative_to(root) or not target.is_relative_to(root):
            raise ValueError(f"Path is outside the repository: {path}")
        return located.relative_to(root).as_posix()

    def _prepare(self, path: Path, rel_path: str) -> PreparedFile:
        settings = _settings()
        if not path.is_file():
            return PreparedFile(rel_path, "skipped", "not_a_file")
        limit = int(getattr(settings, "index_max_file_kb", 1024) or 0) * 1024
        size = path.stat().st_size
        if limit > 0 and size > limit:
            logger.debug("Skipping %s (%d bytes > %d bytes)", rel_path, size, limit)
            return PreparedFile(rel_path, "skipped", "too_large")
        raw = path.read_bytes()
        if b"\0" in raw[:_BINARY_PROBE]:
            return PreparedFile(rel_path, "skipped", "binary")
        language = _language_of(str(path))
        if language is None:
            return PreparedFile(rel_path, "skipped", "no_language")
        content = raw.decode("utf-8", errors="replace")
        record = self._snapvault().get(rel_path)
        stored = record.get("content_hash") if record else None
        if stored and stored == _content_hash(content):
            return PreparedFile(rel_path, "unchanged", content=content, language=language)
        cut = chunking.cut_file(content, rel_path, language,
                                max_lines=int(getattr(settings, "chunk_max_lines", 150)),
                                window_lines=int(getattr(settings, "chunk_window_lines", 60)))
        entities, relationships = chunking.entities_and_relationships(
            cut, repo=self.repo_name, rel_path=rel_path, language=language, indexed_at=_now_iso())
        return PreparedFile(rel_path, "pending", content=content, language=language,
                            entities=entities, relationships=relationships)

    # -- embedding ---------------------------------------------------------------

    @staticmethod
    async def _embed(texts: list[str]) -> tuple[list, list, str]:
        """Dense vectors (batched by the service), sparse vectors and the sparse profile."""
        from kestrune.embeddings import get_embedding_service
        from kestrune.sparse import get_sparse_service

        if not texts:
            return [], [], ""
        dense = await get_embedding_service().encode_async(texts)
        sparse_service = get_sparse_service()
        sparse = sparse_service.embed_batch(texts)
        return list(dense), list(sparse), str(sparse_service.profile_version)

    # -- writing -----------------------------------------------------------------

    def _write_entities(self, arango, entities: list[dict], lock) -> None:
        token, owner = _lock_grant(lock)
        if token is not None:
            arango.upsert_entities_with_fencing(self.repo_name, entities, token, owner)
            return
        for entity in entities:
            arango.upsert_entity(dict(entity))

    def _replace_graph_records(self, arango, files: list[PreparedFile], lock) -> list[str]:
        """Writes the files' entities and edges; returns the ids of vanished entities."""
        previous: dict[str, list[str]] = {}
        for f in files:
            previous[f.rel_path] = [str(r["key"]) for r in
                                    arango.get_entity_records_by_file(f.rel_path, repo=self.repo_name)]
        self._write_entities(arango, [e for f in files for e in f.entities], lock)
        vanished: list[str] = []
        for f in files:
            current = {e["id"] for e in f.entities}
            vanished.extend(key for key in previous[f.rel_path] if key not in current)
        if vanished:
            arango.delete_entities_by_ids(vanished)
        contains = []
        for f in files:
            arango.delete_relationships_by_file_and_line_ranges(f.rel_path, _LINE_RANGE_ALL, repo=self.repo_name)
            arango._ensure_file_node(f.rel_path, repo=self.repo_name)
            contains.extend((f.rel_path, e["id"], self.repo_name) for e in f.entities)
        if contains:
            arango.add_file_contains_edges_batch(contains)
        return vanished

    async def _write_vectors(self, entities: list[dict], dense: list, sparse: list, profile: str,
                             lock, vanished: list[str]) -> None:
        from kestrune.storage.qdrant.models import SparseVector

        store = await self._qdrant()
        if vanished:
            await store.delete_by_ids(vanished)
        if not entities:
            return
        token, owner = _lock_grant(lock)
        points = []
        for entity, result in zip(entities, sparse):
            point = dict(entity)
            if token is not None:
                point["lock_token"] = token
                point["lock_owner_id"] = owner
            point["sparse_profile"] = profile
            if result.truncated:
                point["sparse_truncated"] = True
                point["sparse_original_chars"] = result.original_chars
                point["sparse_used_chars"] = result.used_chars
            points.append(point)
        vectors = [SparseVector(indices=list(r.indices), values=list(r.values)) for r in sparse]
        update_filter = store.build_lock_update_filter(token) if token is not None else None
        await store.upsert_hybrid(points, dense, vectors, update_filter=update_filter)

    async def _write_files(self, files: list[PreparedFile], lock) -> list[dict]:
        """Embeds and writes prepared files; relationships of these files follow."""
        pending = [f for f in files if f.status == "pending"]
        if pending:
            if lock is not None:
                await lock.assert_held()
            entities = [e for f in pending for e in f.entities]
            dense, sparse, profile = await self._embed([e["text"] for e in entities])
            arango = self._arango()
            vanished = self._replace_graph_records(arango, pending, lock)
            await self._write_vectors(entities, dense, sparse, profile, lock, vanished)
            self._snapvault().upsert_batch([(f.rel_path, f.content, f.language) for f in pending])
            for f in pending:
                f.status = "indexed"
        return [f.result() for f in files]

    def _write_relationships(self, files: list[PreparedFile]) -> int:
        """Imports, and calls of names that the repository defines.

        Calls of names the repository does not define (builtins, library
        functions) are left out: each would cost an endpoint resolution and a
        symbol vertex that links nothing of the repository.
        """
        relationships = [r for f in files if f.status == "indexed" for r in f.relationships]
        if not relationships:
            return 0
        arango = self._arango()
        callees = sorted({r["to_entity"] for r in relationships if r["type"] == "calls"})
        defined: set[str] = set()
        if callees:
            rows = arango._aql_list(_DEFINED_NAMES_QUERY, bind_vars={
                "repo": self.repo_name, "names": callees + [f"{n}[0]" for n in callees]})
            defined = {str(row).removesuffix("[0]") for row in rows}
        kept = [r for r in relationships if r["type"] != "calls" or r["to_entity"] in defined]
        if not kept:
            return 0
        return arango.add_relationships_batch(kept, repo=self.repo_name)

    # -- single files ---------------------------------------------------------------

    async def index_file(self, path: Path, repo_root: Path | None = None, lock=None) -> dict:
        """Indexes one file; returns {"file", "status", "chunks"} (and "reason" when skipped)."""
        path = Path(path)
        root = Path(repo_root) if repo_root is not None else path.parent
        rel_path = self._relative(path, root)
        prepared = self._prepare(path, rel_path)
        [result] = await self._write_files([prepared], lock)
        self._write_relationships([prepared])
        return result

    async def remove_file(self, rel_path: str, lock=None) -> dict:
        """Removes the file's entities, edges, vertex, points and baseline."""
        if lock is not None:
            await lock.assert_held()
        removed = self._arango().delete_entities_by_file(rel_path, repo=self.repo_name)
        store = await self._qdrant()
        await store.delete_by_file(rel_path, self.repo_name)
        self._snapvault().delete(rel_path)
        return {"file": rel_path, "status": "removed", "chunks": removed}

    # -- maintenance -------------------------------------------------------------------

    async def _invalidate_cache(self) -> int:
        """Drops the repository's cached search results."""
        from kestrune.storage.redis import get_redis

        redis = await get_redis()
        return await redis.invalidate_search_cache(self.repo_name)

    async def _process_commits(self, repo_root: Path) -> dict | None:
        """Ingests new commits from the stored cursor, when commit ingestion is on."""
        if not self._ingest_commits:
            return None
        from kestrune.git.commits import CommitProcessor

        arango = self._arango()
        config = arango.get_repo_config(self.repo_name) or {}
        processor = CommitProcessor(repo_root, self.repo_name)
        stats = await processor.process_commits(
            limit=int(self._commit_limit or 500),
            since_sha=config.get("last_commit_sha") or None,
            summarize=bool(self._summarize_commits),
            embed_commits=bool(self._embed_commits),
        )
        arango.upsert_repo_config(
            self.repo_name,
            last_commit_sha=stats.get("latest_commit_sha"),
            last_embedded_commit_sha=stats.get("latest_embedded_commit_sha"),
            last_summarized_commit_sha=stats.get("latest_summarized_commit_sha"),
        )
        return stats

    # -- whole trees ------------------------------------------------------------------------

    def _detect_changes(self, repo_root: Path) -> dict:
        import kestrune_core_py as core
        from kestrune.pathsieve import build_scan_config

        scan_config = build_scan_config(repo_root)
        state = self._arango().load_change_detection_state(self.repo_name) or {}
        fingerprint = core.scan_config_fingerprint(json.dumps(scan_config))
        usable = bool(state) and state.get("scan_config_fingerprint") == fingerprint
        request = {
            "repo": self.repo_name,
            "repo_path": str(repo_root),
            "scan_config": scan_config,
            "previous_root_hash": state.get("root_hash") if usable else None,
            "previous_stat_cache": state.get("stat_cache") if usable else None,
            "previous_trie": state.get("trie") if usable else None,
        }
        reply = json.loads(core.detect_changes_from_repo(json.dumps(request)))
        reply.setdefault("scan_config_fingerprint", fingerprint)
        return reply

    async def index_repository(self, repo_root: Path, lock=None,
                               progress: Callable[[int, int], None] | None = None) -> dict:
        """Initial or catch-up index of a whole tree; returns counts per outcome."""
        root = Path(repo_root)
        reply = self._detect_changes(root)
        diff = reply.get("diff") or {}
        to_index = sorted(set(diff.get("added", [])) | set(diff.get("modified", [])))
        deleted = sorted(diff.get("deleted", []))
        stats = {"added": len(diff.get("added", [])), "modified": len(diff.get("modified", [])),
                 "deleted": 0, "indexed": 0, "unchanged": 0, "skipped": 0, "errors": 0, "chunks": 0}
        for rel_path in deleted:
            await self.remove_file(rel_path, lock=lock)
            stats["deleted"] += 1
        group_size = max(1, int(getattr(_settings(), "index_batch_files", 32)))
        done_files: list[PreparedFile] = []
        for start in range(0, len(to_index), group_size):
            group = to_index[start:start + group_size]
            prepared = self._prepare_group(root, group, stats)
            for result in await self._write_files(prepared, lock):
                stats[result["status"]] = stats.get(result["status"], 0) + 1
                stats["chunks"] += result["chunks"]
            done_files.extend(f for f in prepared if f.status == "indexed")
            if progress is not None:
                progress(min(start + group_size, len(to_index)), len(to_index))
        self._write_relationships(done_files)
        self._arango().save_change_detection_state(
            self.repo_name, stat_cache=reply.get("stat_cache"), trie=reply.get("trie"),
            root_hash=reply.get("root_hash") or "",
            scan_config_fingerprint=reply.get("scan_config_fingerprint") or "")
        logger.info("Indexed repository %s: %s", self.repo_name, stats)
        return stats

    def _prepare_group(self, root: Path, group: list[str], stats: dict) -> list[PreparedFile]:
        prepared = []
        for rel_path in group:
            try:
                path = root / rel_path
                self._relative(path, root)
                prepared.append(self._prepare(path, rel_path))
            except (OSError, ValueError) as e:
                logger.warning("Could not index %s: %s", rel_path, e)
                stats["errors"] += 1
        return prepared
