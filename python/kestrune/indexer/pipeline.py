"""The indexing pipeline: one repository's files into the graph and vector stores.

`IndexingPipeline` indexes and removes single files or lists of them (the
file watcher hands each batch of changes over in one call per kind) and
indexes whole trees (`index_repository`). A file is read (size cap, binary
files skipped, undecodable bytes replaced), given its language by the native
core, cut into code entities and relationships (`chunking`), embedded dense
and sparse, and written:

- graph store: the entities through the fenced write when a lock is held (the
  authoritative stale-writer check: a superseded lock raises
  `StaleFenceTokenError` and nothing of the batch is written), entities of the
  file's previous version that are gone, its relationship edges, its file
  vertex and file-contains edges;
- vector store: one point per entity with both vectors, under the lock-token
  update filter, and the points of vanished entities removed;
- the Snapvault baseline of the file's text. A file whose content hash equals
  its baseline is "unchanged" and writes nothing.

A file that is skipped (binary, too large, without a language, not a regular
file) holds nothing in either store: whatever an earlier version left there is
removed, and the file is recorded in `skipped_files` with its reason, so that
the set of files the index knows includes it.

Every per-file selection is by the exact repository-relative path: two files
that share a base name in different folders never touch each other's records.

Whole-tree runs detect changes with the native core against the stored
change-detection state, reconcile that with the files the stores actually hold
(files the watcher indexed are unknown to the state, and a run may have been
interrupted), and save the new state at the end.

Writes go in this order for each group of files: the fenced entity write first
(so a stale writer stops before touching anything), then removals of what
vanished (vector points before their entities, so an interrupted removal
leaves entities that the next run finds and removes again, never points that
no run would find), edges, vectors and, last, baselines: a file whose writes
did not all land keeps its old baseline and is written again by the next run.
"""

from __future__ import annotations

import asyncio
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
# Entity keys of the given files, matched on the exact path.
_ENTITY_KEYS_QUERY = ("FOR e IN code_entities FILTER e.repo == @repo AND e.file IN @files "
                      "RETURN [e.file, e._key, e.name]")
# (commit sha, file) of every stored commit that changed one of @vertices.
_COMMITS_OF_FILES_QUERY = ("FOR t IN commit_touches FILTER t._to IN @vertices LET c = DOCUMENT(t._from) "
                           "FILTER c != null RETURN [c.commit_sha, t.file_path]")
# Files of @files with an entity whose text names one of @names: the
# possible callers of those names (a superset; calls are found by name).
_CALLERS_QUERY = ("FOR e IN code_entities FILTER e.repo == @repo AND e.file IN @files "
                  "FILTER LENGTH(FOR n IN @names FILTER CONTAINS(e.text, n) LIMIT 1 RETURN 1) > 0 "
                  "COLLECT f = e.file RETURN f")
# Files of @files with an edge to one of @names: relationships outside every
# entity's text (a file's imports) name their target only here.
_LINKERS_QUERY = ("FOR r IN relationships FILTER r.repo == @repo AND r.file IN @files AND r.to_name IN @names "
                  "COLLECT f = r.file RETURN f")
# Files whose relationship edges end at one of the entities @ids: edges that
# go with those entities, so their files are linked again.
_LINKED_TO_QUERY = ("FOR r IN relationships FILTER r._to IN @ids FILTER r.repo == @repo "
                    "COLLECT f = r.file RETURN f")
# The same for the entities of the file @file.
_LINKED_TO_FILE_QUERY = ("FOR e IN code_entities FILTER e.repo == @repo AND e.file == @file "
                         "FOR r IN relationships FILTER r._to == e._id FILTER r.repo == @repo "
                         "COLLECT f = r.file RETURN f")
# Above this many changed names, every other file is linked again instead
# of searching the texts for each name.
_CALLER_SEARCH_NAMES = 2000
_SKIPPED = "skipped_files"
# Embedding batches per call of the embedding service (see `_embed`).
_EMBED_SLICE_BATCHES = 8
# The files each record kind knows for the repository.
_KNOWN_FILES_QUERIES = {
    "code_entities": "FOR d IN code_entities FILTER d.repo == @repo COLLECT f = d.file RETURN f",
    "file_baselines": "FOR d IN file_baselines FILTER d.repo == @repo RETURN d.file",
    _SKIPPED: "FOR d IN skipped_files FILTER d.repo == @repo RETURN d.file",
}
_SKIP_UPSERT = (f"FOR d IN @records UPSERT {{ _key: d._key }} INSERT d REPLACE d IN {_SKIPPED}")
_SKIP_REMOVE = (f"FOR d IN {_SKIPPED} FILTER d.repo == @repo AND d.file IN @files REMOVE d IN {_SKIPPED}")
_SKIP_COUNTS = (f"FOR d IN {_SKIPPED} FILTER d.repo == @repo COLLECT reason = d.reason "
                "WITH COUNT INTO n RETURN [reason, n]")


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


def _cut_limits() -> dict[str, int]:
    """The settings `chunking.cut_file` takes, as every cut of a file reads them."""
    settings = _settings()
    return {"max_lines": int(getattr(settings, "chunk_max_lines", 150)),
            "window_lines": int(getattr(settings, "chunk_window_lines", 60))}


def _cut_settings() -> str:
    """What decides how files are read and cut, in one comparable text."""
    from importlib.metadata import PackageNotFoundError, version

    settings = _settings()
    try:
        grammars = version("tree-sitter-language-pack")
    except PackageNotFoundError:
        grammars = ""
    return json.dumps({
        "cutter": chunking.CUT_VERSION, "grammars": grammars,
        "max_file_kb": int(getattr(settings, "index_max_file_kb", 1024) or 0),
        **_cut_limits(),
        "languages": getattr(settings, "extra_language_mappings", None) or {},
    }, sort_keys=True, default=str)


def _dense_model() -> str:
    """Names the model that makes the dense vectors, as the settings choose it."""
    settings = _settings()
    provider = str(getattr(settings, "embedding_provider", ""))
    if provider == "local":
        model = str(getattr(settings, "local_embedding_model", ""))
        # A model folder is named by its own name: the environment it lies in may move.
        return f"local:{Path(model).name if Path(model).is_dir() else model}"
    return (f"{provider}:{getattr(settings, 'embedding_model', '')}"
            f":{getattr(settings, 'embedding_dimension', '')}")


def _now_iso() -> str:
    return datetime.now(timezone.utc).isoformat()


def _one(results: list) -> Any:
    """The only entry of a batch call's results; an error entry is raised."""
    [result] = results
    if isinstance(result, BaseException):
        raise result
    return result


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


def _skip_key(repo: str, rel_path: str) -> str:
    # A digest, not a sanitized path: sanitizing maps distinct paths
    # ("a/b_c.py", "a_b/c.py") onto one key.
    return hashlib.sha1(f"{repo}\0{rel_path}".encode("utf-8", errors="surrogatepass")).hexdigest()


def _base_name(name: str) -> str:
    """The called name of an entity: a chunk "name[3]" is called as "name"."""
    if name.endswith("]") and "[" in name:
        return name[:name.rindex("[")]
    return name


def _escape_key_part(text: str) -> str:
    """A part of a search-cache key as the cache writes it."""
    return text.replace("%", "%25").replace(":", "%3A").replace("=", "%3D")


def _has(arango, collection: str) -> bool:
    return bool(arango.db.has_collection(collection))


def _stat_cache_paths(stat_cache: Any) -> set[str]:
    """The paths of a native stat cache (format version 2): the scanned files.

    Each entry is nine fields, each followed by one space: shared length rest
    size mtime ctime inode hash_length hash, where `rest` is `length` bytes
    that continue the first `shared` bytes of the previous entry's path.
    """
    if not isinstance(stat_cache, dict) or stat_cache.get("version") != 2:
        raise ValueError("unexpected stat cache format")
    data = str(stat_cache.get("files") or "").encode("utf-8", errors="surrogatepass")
    paths: set[str] = set()
    previous = b""
    at = 0

    def number() -> int:
        nonlocal at
        end = data.index(b" ", at)
        value = int(data[at:end])
        at = end + 1
        return value

    while at < len(data):
        shared, length = number(), number()
        path = previous[:shared] + data[at:at + length]
        at += length + 1
        for _ in range(4):
            number()
        hash_length = number()
        at += hash_length + 1
        paths.add(path.decode("utf-8", errors="surrogateescape"))
        previous = path
    return paths


class IndexingPipeline:
    """Indexes one repository's files; one instance per repository name."""

    def __init__(self, repo_name: str = "default") -> None:
        self.repo_name = repo_name
        # Commit settings; the watcher sets them from the repository registry.
        self._ingest_commits: bool | None = True
        self._summarize_commits = False
        self._embed_commits = False
        self._commit_limit: Any = 500
        # (lock, token) whose token was compared with the stored one.
        self._checked_grant: tuple[Any, int] | None = None
        self._names_of: dict[str, str] = {}  # entity key -> name, of entities read as "previous"
        # Names that gained or lost an entity since the callers were last linked.
        self._changed_names: set[str] = set()
        # Files whose edges to entities that went were removed with them.
        self._linked_files: set[str] = set()
        # The working tree last indexed: where callers without a baseline are read.
        self._root: Path | None = None
        # Told the number of texts of each slice embedded (progress reports).
        self.on_embedded: Callable[[int], None] | None = None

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
        cut = chunking.cut_file(content, rel_path, language, **_cut_limits())
        entities, relationships = chunking.entities_and_relationships(
            cut, repo=self.repo_name, rel_path=rel_path, language=language, indexed_at=_now_iso())
        return PreparedFile(rel_path, "pending", content=content, language=language,
                            entities=entities, relationships=relationships)

    # -- embedding ---------------------------------------------------------------

    async def _embed(self, texts: list[str]) -> tuple[list, list, str]:
        """Dense vectors (batched by the service), sparse vectors and the sparse profile.

        The texts go to the service a few of its batches at a time, each
        slice's count told to `on_embedded`: a group of long files is
        minutes of embedding."""
        from kestrune.embeddings import get_embedding_service
        from kestrune.sparse import get_sparse_service

        if not texts:
            return [], [], ""
        service = get_embedding_service()
        step = max(1, int(getattr(_settings(), "embedding_batch_size", 32) or 1)) * _EMBED_SLICE_BATCHES
        dense: list = []
        for start in range(0, len(texts), step):
            dense.extend(await service.encode_async(texts[start:start + step]))
            if self.on_embedded is not None:
                self.on_embedded(min(step, len(texts) - start))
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

    def _previous_keys(self, arango, rel_paths: list[str]) -> dict[str, list[str]]:
        """The stored entity keys of each file, selected by its exact path."""
        previous: dict[str, list[str]] = {rel: [] for rel in rel_paths}
        if rel_paths:
            for file, key, name in arango._aql_list(_ENTITY_KEYS_QUERY,
                                                    bind_vars={"repo": self.repo_name, "files": rel_paths}):
                previous.setdefault(file, []).append(str(key))
                self._names_of[str(key)] = str(name)
        return previous

    def _replace_graph_records(self, arango, files: list[PreparedFile], lock,
                               previous: dict[str, list[str]]) -> list[str]:
        """Writes the files' entities; returns the keys of their vanished entities."""
        self._write_entities(arango, [e for f in files for e in f.entities], lock)
        vanished: list[str] = []
        for f in files:
            current = {e["id"] for e in f.entities}
            before = set(previous.get(f.rel_path, ()))
            vanished.extend(key for key in previous.get(f.rel_path, ()) if key not in current)
            self._changed_names.update(_base_name(e["name"]) for e in f.entities if e["id"] not in before)
        self._changed_names.update(_base_name(self._names_of.get(key, "")) for key in vanished)
        return vanished

    def _write_edges(self, arango, files: list[PreparedFile]) -> None:
        rel_paths = [f.rel_path for f in files]
        arango.delete_relationships_by_files_and_line_ranges(rel_paths, _LINE_RANGE_ALL, repo=self.repo_name)
        # The file-contains write makes the vertices of files with entities.
        arango._ensure_file_nodes([f.rel_path for f in files if not f.entities], repo=self.repo_name)
        contains = [(f.rel_path, e["id"], self.repo_name) for f in files for e in f.entities]
        if contains:
            arango.add_file_contains_edges_batch(contains)
        self._link_commits(arango, [f.rel_path for f in files])

    def _link_commits(self, arango, rel_paths: list[str]) -> None:
        """Gives the files' entities the modified_in edges of a fresh index.

        Commit ingestion links a commit to the entities its changed files
        hold at that time; entities written since then get the edges of
        every stored commit that changed their file.
        """
        if not rel_paths or not _has(arango, "commit_touches"):
            return
        vertices = [arango._file_vertex_id(rel, self.repo_name) for rel in rel_paths]
        pairs = arango._aql_list(_COMMITS_OF_FILES_QUERY, bind_vars={"vertices": vertices})
        if pairs:
            arango.add_commit_edges_batch([(str(sha), str(path)) for sha, path in pairs], repo=self.repo_name)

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
        """Embeds and writes prepared files; relationships of these files follow.

        Skipped files lose whatever an earlier version of them left in the
        stores and are recorded with their reason.
        """
        pending = [f for f in files if f.status == "pending"]
        skipped = [f for f in files if f.status == "skipped"]
        if pending or skipped:
            if lock is not None:
                await self._assert_writable(lock)
            arango = self._arango()
            previous = self._previous_keys(arango, [f.rel_path for f in pending + skipped])
            await self._record_skips(arango, skipped, previous)
        if pending:
            entities = [e for f in pending for e in f.entities]
            dense, sparse, profile = await self._embed([e["text"] for e in entities])
            vanished = self._replace_graph_records(arango, pending, lock, previous)
            if vanished:
                await (await self._qdrant()).delete_by_ids(vanished)
                self._linked_files.update(str(f) for f in arango._aql_list(_LINKED_TO_QUERY, bind_vars={
                    "ids": [f"code_entities/{key}" for key in vanished], "repo": self.repo_name}) if f is not None)
                arango.delete_entities_by_ids(vanished)
            self._write_edges(arango, pending)
            await self._write_vectors(entities, dense, sparse, profile, lock, [])
            self._snapvault().upsert_batch([(f.rel_path, f.content, f.language) for f in pending])
            for f in pending:
                f.status = "indexed"
        return [f.result() for f in files]

    async def _record_skips(self, arango, skipped: list[PreparedFile], previous: dict[str, list[str]]) -> None:
        """Empties the stores of files that are now skipped; records them with their reason."""
        if skipped:
            baselines = self._baseline_files(arango, [f.rel_path for f in skipped])
            for f in skipped:
                if previous.get(f.rel_path) or f.rel_path in baselines:
                    await self._purge(arango, f.rel_path)
            if not _has(arango, _SKIPPED):
                arango.db.create_collection(_SKIPPED)
            records = [{"_key": _skip_key(self.repo_name, f.rel_path), "repo": self.repo_name,
                        "file": f.rel_path, "reason": f.reason} for f in skipped]
            arango._aql_list(_SKIP_UPSERT, bind_vars={"records": records})
        now_skipped = {f.rel_path for f in skipped}
        self._forget_skips(arango, [rel for rel in previous if rel not in now_skipped])

    def _forget_skips(self, arango, rel_paths: list[str]) -> None:
        if rel_paths and _has(arango, _SKIPPED):
            arango._aql_list(_SKIP_REMOVE, bind_vars={"repo": self.repo_name, "files": rel_paths})

    def _baseline_files(self, arango, rel_paths: list[str]) -> set[str]:
        if not _has(arango, "file_baselines"):
            return set()
        return set(arango._aql_list(
            "FOR b IN file_baselines FILTER b.repo == @repo AND b.file IN @files RETURN b.file",
            bind_vars={"repo": self.repo_name, "files": rel_paths}))

    async def _purge(self, arango, rel_path: str) -> int:
        """Removes the file's points, entities, edges, vertex and baseline.

        Points go first: an interruption leaves entities, which the next run
        finds by path and removes with their points.
        """
        store = await self._qdrant()
        await store.delete_by_file(rel_path, self.repo_name)
        self._changed_names.update(_base_name(str(n)) for n in arango._aql_list(
            "FOR e IN code_entities FILTER e.repo == @repo AND e.file == @file RETURN e.name",
            bind_vars={"repo": self.repo_name, "file": rel_path}))
        self._linked_files.update(str(f) for f in arango._aql_list(
            _LINKED_TO_FILE_QUERY, bind_vars={"repo": self.repo_name, "file": rel_path}) if f is not None)
        self._linked_files.discard(rel_path)  # its own edges go with it
        removed = arango.delete_entities_by_file(rel_path, repo=self.repo_name)
        # Commits that touched the file still point at its vertex, as they do
        # in a fresh index of the history.
        if _has(arango, "commit_touches") and arango._aql_list(
                "FOR c IN commit_touches FILTER c._to == @vertex LIMIT 1 RETURN 1",
                bind_vars={"vertex": arango._file_vertex_id(rel_path, self.repo_name)}):
            arango._ensure_file_node(rel_path, repo=self.repo_name)
        self._snapvault().delete(rel_path)
        return removed

    def known_files(self) -> list[str]:
        """Every file the index holds anything of: entities, a baseline or a skip record."""
        arango = self._arango()
        known: set[str] = set()
        for collection, aql in _KNOWN_FILES_QUERIES.items():
            if _has(arango, collection):
                known.update(f for f in arango._aql_list(aql, bind_vars={"repo": self.repo_name})
                             if isinstance(f, str))
        return sorted(known)

    def file_counts(self) -> dict:
        """Files indexed, and files skipped by reason, for status reports."""
        arango = self._arango()
        # A baseline, or entities for a file too large for a baseline.
        indexed: set[str] = set()
        for collection in ("code_entities", "file_baselines"):
            if _has(arango, collection):
                indexed.update(arango._aql_list(_KNOWN_FILES_QUERIES[collection], bind_vars={"repo": self.repo_name}))
        skipped: dict[str, int] = {}
        if _has(arango, _SKIPPED):
            skipped = {str(reason): int(n) for reason, n in
                       arango._aql_list(_SKIP_COUNTS, bind_vars={"repo": self.repo_name})}
        return {"indexed": len(indexed), "skipped": dict(sorted(skipped.items()))}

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

    def _relink_callers(self, written: set[str], known: set[str] | None = None) -> None:
        """Links again the calls of files other than `written` that may call a changed name.

        A call is linked to an entity that bears the called name anywhere in
        the repository, so an entity that appears, changes or goes changes the
        edges of files that did not change themselves. Their calls are cut
        again from their baselines (the text their entities were made of).
        `known`: files that may hold entities besides `written`, when the
        caller knows them (none: nothing is linked again).
        """
        names = sorted(n for n in self._changed_names if n)
        # Their edges to entities that went are gone: the files are linked
        # again whatever the searches below find.
        linked = self._linked_files - written
        self._changed_names.clear()
        self._names_of.clear()
        self._linked_files = set()
        if not (names or linked) or (known is not None and not known - written):
            return
        arango = self._arango()
        others = sorted({str(f) for f in arango._aql_list(_KNOWN_FILES_QUERIES["code_entities"],
                                                          bind_vars={"repo": self.repo_name})} - written)
        if not others and not linked:
            return
        if len(names) > _CALLER_SEARCH_NAMES:
            callers = set(others)
        elif names and others:
            bind = {"repo": self.repo_name, "names": names, "files": others}
            callers = {str(f) for query in (_CALLERS_QUERY, _LINKERS_QUERY)
                       for f in arango._aql_list(query, bind_vars=bind)}
        else:
            callers = set()
        callers |= linked
        limits = _cut_limits()
        relinked = []
        for rel_path in sorted(str(f) for f in callers):
            record = self._snapvault().get(rel_path)
            if record and record.get("content") is not None and record.get("language"):
                cut = chunking.cut_file(record["content"], rel_path, record["language"], **limits)
                _, relationships = chunking.entities_and_relationships(
                    cut, repo=self.repo_name, rel_path=rel_path, language=record["language"], indexed_at="")
            else:
                # Files above the baseline size limit keep no baseline: their
                # calls are cut from the tree, as a fresh index cuts them.
                read = self._prepare(self._root / rel_path, rel_path) if self._root is not None else None
                if read is None or read.status != "pending":
                    continue
                relationships = read.relationships
            relinked.append(PreparedFile(rel_path, "indexed", relationships=relationships))
        arango.delete_relationships_by_files_and_line_ranges([f.rel_path for f in relinked], _LINE_RANGE_ALL,
                                                             repo=self.repo_name)
        self._write_relationships(relinked)

    # -- single files ---------------------------------------------------------------

    async def index_file(self, path: Path, repo_root: Path | None = None, lock=None) -> dict:
        """Indexes one file; returns {"file", "status", "chunks"} (and "reason" when skipped)."""
        return _one(await self.index_files([path], repo_root=repo_root, lock=lock))

    async def index_files(self, paths: list[Path], repo_root: Path | None = None, lock=None) -> list:
        """Indexes files as one `index_file` call each would, embedding and writing them in groups.

        Returns one entry per path, in order: the map `index_file` returns,
        or the ordinary error that indexing that file raised; a file that
        fails leaves the others indexed. A lost lock raises, leaving each
        file of the call written or not (its baseline tells).
        """
        from kestrune.storage.redis import LockLostError

        if repo_root is not None:
            self._root = Path(repo_root)
        out: list[Any] = [None] * len(paths)
        prepared: list[tuple[int, PreparedFile]] = []
        for i, path in enumerate(paths):
            path = Path(path)
            try:
                rel_path = self._relative(path, Path(repo_root) if repo_root is not None else path.parent)
                prepared.append((i, self._prepare(path, rel_path)))
            except Exception as e:
                out[i] = e
        group_size = max(1, int(getattr(_settings(), "index_batch_files", 32)))
        for start in range(0, len(prepared), group_size):
            group = prepared[start:start + group_size]
            try:
                results: list[Any] = await self._write_files([f for _, f in group], lock)
            except LockLostError:
                raise
            except Exception as e:
                if len(group) == 1:
                    results = [e]
                else:
                    # Which file failed the group is unknown: each is written alone.
                    results = [await self._write_alone(f, lock) for _, f in group]
            for (i, _), result in zip(group, results):
                out[i] = result
        written = [(i, f) for i, f in prepared if not isinstance(out[i], Exception)]
        try:
            self._write_relationships([f for _, f in written])
        except Exception as e:
            if len(written) == 1:
                out[written[0][0]] = e
            else:
                for i, f in written:
                    try:
                        self._write_relationships([f])
                    except Exception as alone:
                        out[i] = alone
        try:
            self._relink_callers({f.rel_path for _, f in written})
        except Exception as e:
            out = [r if isinstance(r, Exception) else e for r in out]
        return out

    async def _write_alone(self, prepared: PreparedFile, lock) -> Any:
        from kestrune.storage.redis import LockLostError

        try:
            return (await self._write_files([prepared], lock))[0]
        except LockLostError:
            raise
        except Exception as e:
            return e

    async def remove_file(self, rel_path: str, lock=None) -> dict:
        """Removes the file's points, entities, edges, vertex, baseline and skip record."""
        return _one(await self.remove_files([rel_path], lock=lock))

    async def remove_files(self, rel_paths: list[str], lock=None) -> list:
        """Removes files as one `remove_file` call each would; one entry per path, in order: the
        map `remove_file` returns, or the ordinary error that removing that file raised."""
        if lock is not None:
            await self._assert_writable(lock)
        arango = self._arango()
        out: list[Any] = []
        for rel_path in rel_paths:
            try:
                out.append({"file": rel_path, "status": "removed", "chunks": await self._purge(arango, rel_path)})
            except Exception as e:
                out.append(e)
        try:
            self._forget_skips(arango, [r["file"] for r in out if not isinstance(r, Exception)])
            self._relink_callers(set())
        except Exception as e:
            out = [r if isinstance(r, Exception) else e for r in out]
        return out

    # -- maintenance -------------------------------------------------------------------

    async def _assert_writable(self, lock) -> None:
        """The lock is held, and its token is not behind the one the stores carry.

        A token behind the stored one under a held lock means Redis lost its
        data (a restart without persistence restarts the counter): every
        fenced write would be refused as stale, forever. The lock then takes
        a new token past the stored one; checked once per grant.
        """
        await lock.assert_held()
        token = lock.fencing_token
        checked = self._checked_grant
        if token is None or (checked is not None and checked[0] is lock and checked[1] == token):
            return
        config = self._arango().get_repo_config(self.repo_name) or {}
        stored, stored_owner = config.get("last_lock_token"), config.get("last_lock_owner_id")
        # An equal token of another owner is as stale as a lower one.
        if isinstance(stored, int) and (token < stored or (token == stored and stored_owner is not None
                                                           and stored_owner != lock.owner_id)):
            token = await lock.raise_token_past(stored)
        self._checked_grant = (lock, token)

    async def _invalidate_cache(self) -> int:
        """Drops the cached search results that may hold this repository's hits.

        Those are the results of searches filtered to the repository and of
        searches not filtered to any repository.
        """
        from kestrune.storage.redis import get_redis

        redis = await get_redis()
        own = "repo=" + _escape_key_part(str(self.repo_name))
        doomed = []
        async for key in redis.client.scan_iter(match="search:*"):
            # search:<type>:<query>:<name>=<value>:...; parts are escaped, so
            # every ":" separates parts and no query holds a "repo=" part.
            params = [part for part in str(key).split(":")[3:] if part.startswith("repo=")]
            if not params or params[0] == own:
                doomed.append(key)
        if not doomed:
            return 0
        return int(await redis.client.delete(*doomed))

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
        self._root = root
        reply = self._detect_changes(root)
        diff = reply.get("diff") or {}
        # The state knows what the last whole-tree run saw, not what the
        # watcher or an interrupted run wrote since: the stores are compared
        # with the tree as scanned now.
        scanned = _stat_cache_paths(reply.get("stat_cache"))
        known = set(self.known_files())
        changed = set(diff.get("added", [])) | set(diff.get("modified", []))
        # Vectors made under another sparse profile are not comparable with
        # today's queries, which search only the current profile: their files
        # are embedded again, unchanged or not.
        recorded = self._recorded_generations()
        profile = self._sparse_generation(recorded)
        stale = (await self._other_profile_files(profile)) & scanned if profile else set()
        # Dense vectors of another model lie in another space, however
        # unchanged their files: all of them are embedded again.
        model = _dense_model()
        recorded_model = recorded.get(self._DENSE_ARTIFACT, {}).get("model")
        if recorded_model is not None and recorded_model != model:
            logger.info("Embedding %s again: its vectors were made by %s, not %s", self.repo_name,
                        recorded_model, model)
            stale |= scanned & known
        # Entities cut under other settings, or by an older cutter, differ
        # from what a fresh index cuts: every file is read and cut again.
        cutting = _cut_settings()
        recorded_cutting = recorded.get(self._ENTITY_ARTIFACT, {}).get("settings")
        if recorded_cutting is not None and recorded_cutting != cutting:
            logger.info("Cutting %s again: its files were cut under other settings", self.repo_name)
            stale |= scanned
        for rel_path in stale - changed:
            self._snapvault().delete(rel_path)
        to_index = sorted(changed | stale | (scanned - known))
        deleted = sorted((set(diff.get("deleted", [])) | known) - scanned)
        stats = {"added": len(diff.get("added", [])), "modified": len(diff.get("modified", [])),
                 "deleted": 0, "indexed": 0, "unchanged": 0, "skipped": 0, "errors": 0, "chunks": 0}
        # Removed together: their callers are linked again once, not once per file.
        for removed in await self.remove_files(deleted, lock=lock) if deleted else []:
            if isinstance(removed, BaseException):
                raise removed
            stats["deleted"] += 1
        group_size = max(1, int(getattr(_settings(), "index_batch_files", 32)))
        done_files: list[PreparedFile] = []
        if progress is not None:
            progress(0, len(to_index))
        for start in range(0, len(to_index), group_size):
            group = to_index[start:start + group_size]
            prepared = self._prepare_group(root, group, stats)
            for result in await self._write_files(prepared, lock):
                stats[result["status"]] = stats.get(result["status"], 0) + 1
                stats["chunks"] += result["chunks"]
            done_files.extend(f for f in prepared if f.status == "indexed")
            if progress is not None:
                progress(min(start + group_size, len(to_index)), len(to_index))
        sweep = bool(stats["deleted"] or stats["indexed"] or stats["skipped"])
        # The sweep's vector points are read while the relationships are
        # written (linking writes no point and no entity): the linking runs
        # off the event loop, which meanwhile reads the other store. Errors
        # are raised in the order of the steps.
        linked, points = await asyncio.gather(
            asyncio.to_thread(self._write_relationships, done_files),
            self._point_ids() if sweep else asyncio.sleep(0), return_exceptions=True)
        if isinstance(linked, BaseException):
            raise linked
        # Under the lock, only the files known before the run and those it
        # wrote can hold entities now.
        self._relink_callers({f.rel_path for f in done_files}, known if lock is not None else None)
        if sweep:
            repaired = await self._sweep_orphans(root, lock, points)
            stats["indexed"] += repaired
        updated = {}
        if profile:
            updated[self._SPARSE_ARTIFACT] = {"profile": profile}
        if recorded_model != model:
            updated[self._DENSE_ARTIFACT] = {"model": model}
        if recorded_cutting != cutting:
            updated[self._ENTITY_ARTIFACT] = {"settings": cutting}
        if updated:
            self._record_generations(updated)
        self._arango().save_change_detection_state(
            self.repo_name, stat_cache=reply.get("stat_cache"), trie=reply.get("trie"),
            root_hash=reply.get("root_hash") or "",
            scan_config_fingerprint=reply.get("scan_config_fingerprint") or "")
        logger.info("Indexed repository %s: %s", self.repo_name, stats)
        return stats

    async def _repo_points(self, must_not: list | None = None, with_payload=False) -> list:
        """The repository's vector points (without vectors), all pages."""
        from kestrune.storage.qdrant.models import FieldCondition, Filter, MatchValue

        store = await self._qdrant()
        chosen = Filter(must=[FieldCondition(key="repo", match=MatchValue(value=self.repo_name))],
                        must_not=must_not)
        points: list = []
        offset = None
        while True:
            records, offset = await store.client.scroll(store._collection, scroll_filter=chosen, limit=1000,
                                                        offset=offset, with_payload=with_payload, with_vectors=False)
            points.extend(records)
            if offset is None or not records:
                return points

    async def _point_ids(self) -> set[str]:
        return {str(r.id) for r in await self._repo_points()}

    # The registry's generation records: what a whole-tree run last left
    # every point and entity of the repository under (the sparse profile;
    # the dense model and the cutting settings, where an index from before
    # they were recorded counts as made under today's).
    _SPARSE_ARTIFACT = "sparse_vectors"
    _DENSE_ARTIFACT = "dense_vectors"
    _ENTITY_ARTIFACT = "entities"

    def _recorded_generations(self) -> dict[str, dict]:
        """Artifact -> its last generation record, read from the registry once per run."""
        config = self._arango().get_repo_config(self.repo_name) or {}
        return {g["artifact"]: g for g in config.get("generations") or []
                if isinstance(g, dict) and isinstance(g.get("artifact"), str)}

    def _record_generations(self, updated: dict[str, dict]) -> None:
        """Replaces the records of the artifacts `updated` (artifact -> fields), in one write."""
        arango = self._arango()
        config = arango.get_repo_config(self.repo_name) or {}
        others = [g for g in config.get("generations") or []
                  if not (isinstance(g, dict) and isinstance(g.get("artifact"), str) and g["artifact"] in updated)]
        arango.upsert_repo_config(self.repo_name, generations=others + [
            {"artifact": artifact, **fields} for artifact, fields in updated.items()])

    def _sparse_generation(self, recorded: dict[str, dict]) -> str | None:
        """The current sparse profile when the last whole-tree run did not
        leave the repository under it (None: nothing to check)."""
        from kestrune.sparse import get_sparse_service

        current = str(get_sparse_service().profile_version)
        return None if recorded.get(self._SPARSE_ARTIFACT, {}).get("profile") == current else current

    async def _other_profile_files(self, current: str) -> set[str]:
        """Files of the repository with vector points made under another sparse profile."""
        from kestrune.storage.qdrant.models import FieldCondition, MatchValue

        points = await self._repo_points(
            must_not=[FieldCondition(key="sparse_profile", match=MatchValue(value=current))], with_payload=["file"])
        return {str(r.payload["file"]) for r in points if r.payload and "file" in r.payload}

    async def _sweep_orphans(self, root: Path, lock, ids: set[str] | BaseException | None = None) -> int:
        """Makes the two stores agree on the repository's entities.

        Points without an entity (a removal interrupted before this order of
        writes, or by another writer) are removed; entities without a point
        have their files written again. Returns the files written again.
        `ids`: the repository's point ids, or the error reading them, when
        read already.
        """
        arango = self._arango()
        keys = {str(k) for k in arango._aql_list(
            "FOR e IN code_entities FILTER e.repo == @repo RETURN e._key", bind_vars={"repo": self.repo_name})}
        if ids is None:
            ids = await self._point_ids()
        elif isinstance(ids, BaseException):
            raise ids
        orphans = sorted(ids - keys)
        if orphans:
            logger.warning("Removing %d vector points of %s whose entities are gone", len(orphans), self.repo_name)
            await (await self._qdrant()).delete_by_ids(orphans)
        missing = sorted(keys - ids)
        if not missing:
            return 0
        files = sorted({str(f) for f in arango._aql_list(
            "FOR e IN code_entities FILTER e._key IN @keys RETURN e.file", bind_vars={"keys": missing})})
        logger.warning("Writing again %d files of %s whose entities have no vector points", len(files),
                       self.repo_name)
        for rel_path in files:
            self._snapvault().delete(rel_path)
        prepared = self._prepare_group(root, files, {"errors": 0})
        written = sum(1 for r in await self._write_files(prepared, lock) if r["status"] == "indexed")
        self._write_relationships(prepared)
        return written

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
