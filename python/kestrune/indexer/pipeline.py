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
  its baseline is "unchanged" and writes nothing, so a baseline never
  describes other content than the stores hold: a file's old baseline is
  removed before any of its records changes, and its new one is stored only
  once all of them, relationship edges included, are written.

A file that is skipped (binary, too large, without a language, not a regular
file) holds nothing in either store: whatever an earlier version left there is
removed, and the file is recorded in `skipped_files` with its reason, so that
the set of files the index knows includes it.

Every per-file selection is by the exact repository-relative path: two files
that share a base name in different folders never touch each other's records.

Whole-tree runs detect changes with the native core against the stored
change-detection state, reconcile that with the files the stores actually hold
(files the watcher indexed are unknown to the state, and a run may have been
interrupted), compare the stores with each other (`store_check`: a store that
lost data is refilled from the tree, and the run says so in its stats'
"repairs"), remove symbol vertices no edge touches any more, and save the
new state at the end.

Writes go in this order for each group of files: the old baselines, the
fenced entity write (a superseded lock stops there), then removals of what
vanished (vector points before their entities, so an interrupted removal
leaves entities that the next run finds and removes again, never points that
no run would find), edges and vectors; once every group is written, the
relationships and then the new baselines; last, the callers in other files
are linked again. A file whose writes did not all land has no baseline and
is written again by the next run.

Every write is preceded by a check, in Redis, that the run's lock is still
its own: only entity batches carry a token the graph store refuses, and the
vector store's token filter cannot hold off points of new ids. A run records
itself in the registry as unfinished before its first write and takes itself
off when it ends well; a whole-tree run that finds unfinished runs there
(killed, failed, or whose lock was lost) cannot trust the change-detection
state: it compares every file with its baseline, links every caller again
and sweeps the stores.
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

from kestrune.indexer import chunking, store_check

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
# Symbol vertices removed per statement: each pass is one bounded statement.
_ORPHAN_SYMBOLS_PER_PASS = 10000
_ENTITY_FILES_COUNTED = ("FOR d IN code_entities FILTER d.repo == @repo COLLECT f = d.file WITH COUNT INTO n "
                         "RETURN [f, n]")
_SKIP_UPSERT = (f"FOR d IN @records UPSERT {{ _key: d._key }} INSERT d REPLACE d IN {_SKIPPED}")
_SKIP_REMOVE = (f"FOR d IN {_SKIPPED} FILTER d.repo == @repo AND d.file IN @files REMOVE d IN {_SKIPPED}")
_SKIP_COUNTS = (f"FOR d IN {_SKIPPED} FILTER d.repo == @repo COLLECT reason = d.reason "
                "WITH COUNT INTO n RETURN [reason, n]")
_BASELINES_REMOVE = ("FOR b IN file_baselines FILTER b.repo == @repo AND b.file IN @files "
                     "REMOVE b IN file_baselines")
# The registry's list of runs that began writing and have not finished: a
# run that finds one there cannot trust the change-detection state.
_RUN_OPEN = ("UPSERT { _key: @key } INSERT { _key: @key, name: @repo, unfinished_runs: [@run] } "
             "UPDATE { unfinished_runs: APPEND(OLD.unfinished_runs || [], [@run]) } IN repos")
_RUNS_CLOSE = ("FOR r IN repos FILTER r._key == @key UPDATE r WITH { unfinished_runs: "
               "(FOR x IN (r.unfinished_runs || []) FILTER x NOT IN @runs RETURN x) } IN repos")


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
    # A baseline of another content is stored: it goes before the file's records change.
    has_baseline: bool = False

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


# Exercises every part of the sparse weighting: a name field, repeated and
# compound words, a long body and words the tokenizer drops.
_WEIGHTING_PROBE = ("read_config\x1fdef read_config(path): return parseConfig(open(path).read()) # a "
                    + "word " * 200 + "Größe x")


def _sparse_weighting(service) -> str:
    """What the sparse vectors of `service` are made of: its profile and the
    vector it makes of a probe text, as one digest. A weighting changed under
    an unchanged profile name changes the digest."""
    probe = service.embed_single(_WEIGHTING_PROBE)
    text = json.dumps([service._profile_json, list(probe.indices), [f"{v:.6g}" for v in probe.values]])
    return hashlib.sha256(text.encode()).hexdigest()[:16]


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
        # The run recorded as unfinished in the registry (opened by its first
        # write) and the depth of the public calls it spans.
        self._run_id: str | None = None
        self._run_depth = 0
        # The point ids written under the lock grant of `_points_token`.
        self._points_token: int | None = None
        self._points_written: set = set()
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
        return PreparedFile(rel_path, "pending", content=content, language=cut.language or language,
                            entities=entities, relationships=relationships, has_baseline=record is not None)

    # -- embedding ---------------------------------------------------------------

    async def _embed(self, texts: list[str], sparse_texts: list[str] | None = None) -> tuple[list, list, str]:
        """Dense vectors (batched by the service), sparse vectors (of `sparse_texts`
        when given) and the sparse profile.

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
        sparse = sparse_service.embed_batch(texts if sparse_texts is None else sparse_texts)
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
            await self._held(lock)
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
        # The filter holds off only points of existing ids: new ids are
        # written whatever token they carry. It also holds off this grant's
        # own points (same token, not a lower one): a file written twice under
        # one grant (changed again while a watcher batch ran) has its points
        # of the first write removed, so that the second lands.
        if token != self._points_token:
            self._points_token, self._points_written = token, set()
        again = [p["id"] for p in points if p["id"] in self._points_written] if token is not None else []
        if again:
            await self._held(lock)
            await store.delete_by_ids(again)
        await self._held(lock)
        await store.upsert_hybrid(points, dense, vectors, update_filter=update_filter)
        if token is not None:
            self._points_written.update(p["id"] for p in points)

    async def _write_files(self, files: list[PreparedFile], lock) -> list[dict]:
        """Embeds and writes prepared files; their relationships, then their
        baselines, are the caller's to write (calls are linked once every
        file of the call has its entities).

        Skipped files lose whatever an earlier version of them left in the
        stores and are recorded with their reason.
        """
        pending = [f for f in files if f.status == "pending"]
        skipped = [f for f in files if f.status == "skipped"]
        if pending or skipped:
            if lock is not None:
                await self._assert_writable(lock)
            await self._held(lock)
            self._open_run()
            arango = self._arango()
            previous = self._previous_keys(arango, [f.rel_path for f in pending + skipped])
            await self._record_skips(arango, skipped, previous, lock)
        if pending:
            entities = [e for f in pending for e in f.entities]
            dense, sparse, profile = await self._embed([chunking.dense_text(e) for e in entities],
                                                       [chunking.sparse_text(e) for e in entities])
            # A baseline describes what the stores hold for its file: the
            # old one goes before any record of the file changes, and the
            # new one is stored once all of them, edges included, are written.
            await self._held(lock)
            self._drop_baselines(arango, [f.rel_path for f in pending if f.has_baseline])
            vanished = self._replace_graph_records(arango, pending, lock, previous)
            if vanished:
                await self._held(lock)
                await (await self._qdrant()).delete_by_ids(vanished)
                self._linked_files.update(str(f) for f in arango._aql_list(_LINKED_TO_QUERY, bind_vars={
                    "ids": [f"code_entities/{key}" for key in vanished], "repo": self.repo_name}) if f is not None)
                await self._held(lock)
                arango.delete_entities_by_ids(vanished)
            await self._held(lock)
            self._write_edges(arango, pending)
            await self._write_vectors(entities, dense, sparse, profile, lock, [])
            for f in pending:
                f.status = "indexed"
        return [f.result() for f in files]

    @staticmethod
    async def _held(lock) -> None:
        """Right before a write of the run: the lock is still its own, as Redis says now.

        The graph store refuses entity batches of a superseded token; the
        other writes (edges, points of new ids, baselines, skip records)
        carry no token the stores could check, so none of them is sent
        without this check.
        """
        if lock is not None:
            await lock.assert_held(force=True)

    def _drop_baselines(self, arango, rel_paths: list[str]) -> None:
        if rel_paths:
            arango._aql_list(_BASELINES_REMOVE, bind_vars={"repo": self.repo_name, "files": rel_paths})

    async def _write_baselines(self, files: list[PreparedFile], lock) -> None:
        """Stores the baselines of the files written now, whose records are all
        written; raises when one within the size limit was not stored (its
        file has none then, and is written again by the next run)."""
        files = [f for f in files if f.status == "indexed"]
        vault = self._snapvault()
        limit = vault._max_file_bytes()
        group_size = max(1, int(getattr(_settings(), "index_batch_files", 32)))
        for start in range(0, len(files), group_size):
            group = files[start:start + group_size]
            due = sum(1 for f in group
                      if limit <= 0 or len(f.content.encode("utf-8", errors="surrogatepass")) <= limit)
            await self._held(lock)
            stored = vault.upsert_batch([(f.rel_path, f.content, f.language) for f in group])
            if stored < due:
                raise RuntimeError(f"Stored {stored} of {due} file baselines of {self.repo_name}")

    # -- runs that did not finish -----------------------------------------------------

    def _open_run(self) -> None:
        """Records the run as unfinished before its first write (once per run)."""
        if self._run_id is None:
            import uuid

            run = uuid.uuid4().hex
            arango = self._arango()
            arango._aql_list(_RUN_OPEN, bind_vars={"key": arango._sanitize_key(str(self.repo_name)),
                                                   "repo": self.repo_name, "run": run})
            self._run_id = run

    def _unfinished_runs(self) -> list[str]:
        """The runs of the repository that began writing and did not finish."""
        config = self._arango().get_repo_config(self.repo_name) or {}
        return [str(r) for r in config.get("unfinished_runs") or []]

    def _enter_run(self) -> None:
        self._run_depth += 1

    def _leave_run(self, finished: bool, also: list[str] | None = None) -> None:
        """Ends a public call; the outermost one of a finished run takes the run
        (and `also`, runs whose leftovers it has repaired) off the unfinished list."""
        self._run_depth -= 1
        if self._run_depth:
            return
        run, self._run_id = self._run_id, None
        done = list(also or []) + ([run] if run else [])
        if finished and done:
            arango = self._arango()
            arango._aql_list(_RUNS_CLOSE, bind_vars={"key": arango._sanitize_key(str(self.repo_name)),
                                                     "runs": done})

    async def _record_skips(self, arango, skipped: list[PreparedFile], previous: dict[str, list[str]],
                            lock=None) -> None:
        """Empties the stores of files that are now skipped; records them with their reason."""
        if skipped:
            baselines = self._baseline_files(arango, [f.rel_path for f in skipped])
            for f in skipped:
                if previous.get(f.rel_path) or f.rel_path in baselines:
                    await self._held(lock)
                    await self._purge(arango, f.rel_path)
            if not _has(arango, _SKIPPED):
                arango.db.create_collection(_SKIPPED)
            records = [{"_key": _skip_key(self.repo_name, f.rel_path), "repo": self.repo_name,
                        "file": f.rel_path, "reason": f.reason} for f in skipped]
            await self._held(lock)
            arango._aql_list(_SKIP_UPSERT, bind_vars={"records": records})
        now_skipped = {f.rel_path for f in skipped}
        forgotten = [rel for rel in previous if rel not in now_skipped]
        if forgotten:
            await self._held(lock)
        self._forget_skips(arango, forgotten)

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
        """Removes the file's baseline, points, entities, edges and vertex.

        The baseline goes first, so that no baseline outlives the records it
        describes; then the points: an interruption leaves entities, which
        the next run finds by path and removes with their points.
        """
        self._snapvault().delete(rel_path)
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
        return removed

    def known_files(self) -> list[str]:
        """Every file the index holds anything of: entities, a baseline or a skip record."""
        return sorted(set().union(*self._known_files_by_kind()[0].values()))

    def _known_files_by_kind(self) -> tuple[dict[str, set[str]], int]:
        """Record collection -> the files it holds records of; and the number
        of entities, counted by the same statement."""
        arango = self._arango()
        known: dict[str, set[str]] = {}
        entities = 0
        for collection, aql in _KNOWN_FILES_QUERIES.items():
            known[collection] = set()
            if not _has(arango, collection):
                continue
            if collection == "code_entities":
                for f, n in arango._aql_list(_ENTITY_FILES_COUNTED, bind_vars={"repo": self.repo_name}):
                    entities += int(n)
                    if isinstance(f, str):
                        known[collection].add(f)
            else:
                known[collection].update(f for f in arango._aql_list(aql, bind_vars={"repo": self.repo_name})
                                         if isinstance(f, str))
        return known, entities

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

    async def _relink_callers(self, written: set[str], known: set[str] | None = None, lock=None,
                              everything: bool = False) -> None:
        """Links again the calls of files other than `written` that may call a changed name.

        A call is linked to an entity that bears the called name anywhere in
        the repository, so an entity that appears, changes or goes changes the
        edges of files that did not change themselves. Their calls are cut
        again from their baselines (the text their entities were made of).
        `known`: files that may hold entities besides `written`, when the
        caller knows them (none: nothing is linked again). `everything`: every
        other file is linked again (after a run that did not finish, which
        changed names the stores no longer tell).
        """
        names = sorted(n for n in self._changed_names if n)
        # Their edges to entities that went are gone: the files are linked
        # again whatever the searches below find.
        linked = self._linked_files - written
        self._changed_names.clear()
        self._names_of.clear()
        self._linked_files = set()
        if not (names or linked or everything) or (known is not None and not known - written):
            return
        arango = self._arango()
        others = sorted({str(f) for f in arango._aql_list(_KNOWN_FILES_QUERIES["code_entities"],
                                                          bind_vars={"repo": self.repo_name})} - written)
        if not others and not linked:
            return
        if everything or len(names) > _CALLER_SEARCH_NAMES:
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
        if not relinked:
            return
        await self._held(lock)
        arango.delete_relationships_by_files_and_line_ranges([f.rel_path for f in relinked], _LINE_RANGE_ALL,
                                                             repo=self.repo_name)
        await self._held(lock)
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
        self._enter_run()
        finished = False
        try:
            out, unread = await self._index_files(paths, repo_root, lock)
            # A file that could not be read wrote nothing; any other error may
            # have left a file's writes part done.
            finished = not any(isinstance(r, Exception) for i, r in enumerate(out) if i not in unread)
            if self._run_depth == 1:  # a watcher batch: a whole-tree run cleans up at its end
                await self._remove_orphan_symbols(lock)
            return out
        finally:
            self._leave_run(finished)

    async def _index_files(self, paths: list[Path], repo_root: Path | None, lock) -> tuple[list, set[int]]:
        """The results of `index_files`, and the positions of the files that failed before any write."""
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
        unread = {i for i, r in enumerate(out) if r is not None}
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
            if any(f.status == "indexed" for _, f in written):
                await self._held(lock)
            self._write_relationships([f for _, f in written])
        except LockLostError:
            raise
        except Exception as e:
            if len(written) == 1:
                out[written[0][0]] = e
            else:
                for i, f in written:
                    try:
                        await self._held(lock)
                        self._write_relationships([f])
                    except LockLostError:
                        raise
                    except Exception as alone:
                        out[i] = alone
        try:
            await self._write_baselines([f for i, f in written if not isinstance(out[i], Exception)], lock)
        except LockLostError:
            raise
        except Exception as e:
            for i, f in written:
                if f.status == "indexed" and not isinstance(out[i], Exception):
                    out[i] = e
        try:
            # Unchanged files had no edge written now: they are searched as callers.
            await self._relink_callers({f.rel_path for _, f in written if f.status == "indexed"}, lock=lock)
        except LockLostError:
            raise
        except Exception as e:
            out = [r if isinstance(r, Exception) else e for r in out]
            unread = set()
        return out, unread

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
        self._enter_run()
        finished = False
        try:
            out = await self._remove_files(rel_paths, lock)
            finished = not any(isinstance(r, Exception) for r in out)
            if self._run_depth == 1:
                await self._remove_orphan_symbols(lock)
            return out
        finally:
            self._leave_run(finished)

    async def _remove_files(self, rel_paths: list[str], lock) -> list:
        from kestrune.storage.redis import LockLostError

        if lock is not None:
            await self._assert_writable(lock)
        arango = self._arango()
        out: list[Any] = []
        for rel_path in rel_paths:
            await self._held(lock)
            self._open_run()
            try:
                out.append({"file": rel_path, "status": "removed", "chunks": await self._purge(arango, rel_path)})
            except LockLostError:
                raise
            except Exception as e:
                out.append(e)
        try:
            removed = [r["file"] for r in out if not isinstance(r, Exception)]
            if removed:
                await self._held(lock)
            self._forget_skips(arango, removed)
            await self._relink_callers(set(), lock=lock)
        except LockLostError:
            raise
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
        # The state a run leaves while it writes (see index_repository): the
        # run before this one ended before its end.
        reply["interrupted"] = bool(state) and not state.get("scan_config_fingerprint")
        return reply

    async def index_repository(self, repo_root: Path, lock=None,
                               progress: Callable[[int, int], None] | None = None) -> dict:
        """Initial or catch-up index of a whole tree; returns counts per outcome.

        A run that finds runs recorded as unfinished (interrupted, failed,
        or whose lock was lost) compares every file of the tree with its
        baseline, whatever the change-detection state says, and sweeps the
        stores; finishing, it takes those runs off the list.
        """
        self._enter_run()
        finished = False
        unfinished: list[str] = []
        try:
            unfinished = self._unfinished_runs()
            stats = await self._index_repository(repo_root, lock, progress, bool(unfinished))
            await self._held(lock)
            finished = True
            return stats
        finally:
            self._leave_run(finished, unfinished)

    async def _index_repository(self, repo_root: Path, lock, progress: Callable[[int, int], None] | None,
                                recheck: bool) -> dict:
        root = Path(repo_root)
        self._root = root
        reply = self._detect_changes(root)
        diff = reply.get("diff") or {}
        # The state knows what the last whole-tree run saw, not what the
        # watcher or an interrupted run wrote since: the stores are compared
        # with the tree as scanned now.
        scanned = _stat_cache_paths(reply.get("stat_cache"))
        known_by_kind, entity_count = self._known_files_by_kind()
        known = set().union(*known_by_kind.values())
        changed = set(diff.get("added", [])) | set(diff.get("modified", []))
        # Vectors made under another sparse profile are not comparable with
        # today's queries, which search only the current profile: their files
        # are embedded again, unchanged or not.
        recorded = self._recorded_generations()
        profile = self._sparse_generation(recorded)
        stale = (await self._other_profile_files(profile["profile"])) & scanned if profile else set()
        last_sparse = recorded.get(self._SPARSE_ARTIFACT)
        if profile and last_sparse is not None and last_sparse.get("weighting") != profile["weighting"]:
            # A profile's name stays while the weighting under it may change:
            # vectors of another weighting (or of one not recorded) are embedded
            # again whatever they are named. An index from before generations
            # were recorded is judged by the names on its points alone.
            stale |= scanned & known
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
        if recheck:
            logger.warning("An earlier run of %s did not finish: every file is compared with its baseline",
                           self.repo_name)
        to_index = sorted(changed | stale | (scanned - known) | (scanned if recheck else set()))
        deleted = sorted((set(diff.get("deleted", [])) | known) - scanned)
        if to_index or deleted:
            # The saved state says which tree the stores hold: once this run
            # writes, they hold neither that tree nor yet this one. Until the
            # run saves the new state at its end, none is usable, so that a
            # run after an interruption compares every file with its
            # baseline (a checkout back to the saved tree changes no stat).
            if lock is not None:
                await self._assert_writable(lock)
            self._arango().save_change_detection_state(self.repo_name)
        # Their baselines go, so that they are written again, not found unchanged.
        self._drop_baselines(self._arango(), sorted(stale - changed))
        stats = {"added": len(diff.get("added", [])), "modified": len(diff.get("modified", [])),
                 "deleted": 0, "indexed": 0, "unchanged": 0, "skipped": 0, "errors": 0, "chunks": 0}
        notes = []
        if reply.get("interrupted"):
            # Relationship edges are written once every file of a run is
            # stored: files an interrupted run wrote kept their baselines but
            # may lack their edges. Every file is linked again (those this
            # run writes are linked as written).
            relink = known_by_kind["code_entities"] & scanned
            self._linked_files |= relink
            notes.append(f"repaired: the last run was interrupted; calls and imports of {len(relink)} files "
                         "linked again")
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
        wrote = bool(stats["deleted"] or stats["indexed"] or stats["skipped"] or recheck)
        # The stores are compared while the relationships are written
        # (linking writes no point and no entity): the linking runs off the
        # event loop, which meanwhile reads the other store. After writes,
        # every point id is read; otherwise their count decides. Errors are
        # raised in the order of the steps.
        store = await self._qdrant()
        if done_files:
            await self._held(lock)
        linked, points = await asyncio.gather(
            asyncio.to_thread(self._write_relationships, done_files),
            store_check.point_files(store, self.repo_name) if wrote else store_check.point_count(store, self.repo_name),
            return_exceptions=True)
        if isinstance(linked, BaseException):
            raise linked
        await self._write_baselines(done_files, lock)
        # Under the lock, only the files known before the run and those it
        # wrote can hold entities now.
        await self._relink_callers({f.rel_path for f in done_files}, known if lock is not None else None, lock,
                                   everything=recheck)
        if isinstance(points, BaseException):
            raise points
        # Without writes, the entities counted at the start are those of now.
        damage = await store_check.find_damage(self._arango(), store, self.repo_name, points, scanned,
                                               set(to_index), None if wrote else entity_count)
        # Files this run read stand as written; the others' baselines are checked.
        damage.baselines_missing = store_check.baseline_gaps(
            root, known_by_kind["code_entities"], known_by_kind["file_baselines"], known_by_kind[_SKIPPED],
            scanned - set(to_index), self._snapvault()._max_file_bytes())
        if damage:
            await self._repair(root, lock, damage, known | set(to_index), stats)
            notes.extend(damage.notes())
        if notes:
            stats["repairs"] = notes
        await self._remove_orphan_symbols(lock)
        updated = {}
        if profile:
            updated[self._SPARSE_ARTIFACT] = profile
        if recorded_model != model:
            updated[self._DENSE_ARTIFACT] = {"model": model}
        if recorded_cutting != cutting:
            updated[self._ENTITY_ARTIFACT] = {"settings": cutting}
        await self._held(lock)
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
        # In artifact order: a record caught up step by step reads as a fresh one.
        records = others + [{"artifact": artifact, **fields} for artifact, fields in updated.items()]
        records.sort(key=lambda g: str(g.get("artifact")) if isinstance(g, dict) else "")
        arango.upsert_repo_config(self.repo_name, generations=records)

    def _sparse_generation(self, recorded: dict[str, dict]) -> dict | None:
        """The current sparse profile and weighting when the last whole-tree
        run did not leave the repository under both (None: nothing to check)."""
        from kestrune.sparse import get_sparse_service

        service = get_sparse_service()
        current = {"profile": str(service.profile_version), "weighting": _sparse_weighting(service)}
        last = recorded.get(self._SPARSE_ARTIFACT, {})
        same = all(last.get(key) == value for key, value in current.items())
        return None if same else current

    async def _other_profile_files(self, current: str) -> set[str]:
        """Files of the repository with vector points made under another sparse profile."""
        from kestrune.storage.qdrant.models import FieldCondition, MatchValue

        points = await self._repo_points(
            must_not=[FieldCondition(key="sparse_profile", match=MatchValue(value=current))], with_payload=["file"])
        return {str(r.payload["file"]) for r in points if r.payload and "file" in r.payload}

    async def _repair(self, root: Path, lock, damage: store_check.Damage, known: set[str], stats: dict) -> None:
        """Removes the records no entity stands behind and writes the damaged
        files again from the tree, counting them in `stats`.

        Their baselines go first: an interrupted repair leaves the files
        without one, so that the next run writes them again.
        """
        arango = self._arango()
        for note in damage.notes():
            logger.warning("%s: %s", self.repo_name, note)
        if lock is not None:
            await self._assert_writable(lock)
        if damage.orphan_points:
            await self._held(lock)
            await (await self._qdrant()).delete_by_ids(damage.orphan_points)
        if damage.dangling_contains:
            await self._held(lock)
            arango._aql_list("FOR c IN file_contains FILTER c._key IN @keys REMOVE c IN file_contains",
                             bind_vars={"keys": damage.dangling_contains})
        files = sorted(damage.files())
        if not files:
            return
        await self._held(lock)
        self._drop_baselines(arango, files)
        prepared = self._prepare_group(root, files, stats)
        for result in await self._write_files(prepared, lock):
            if result["status"] in ("indexed", "skipped"):
                stats[result["status"]] += 1
                stats["chunks"] += result["chunks"]
        await self._held(lock)
        self._write_relationships(prepared)
        await self._write_baselines(prepared, lock)
        await self._relink_callers({f.rel_path for f in prepared if f.status == "indexed"},
                                   known if lock is not None else None, lock)

    async def _remove_orphan_symbols(self, lock) -> int:
        """Removes the repository's symbol vertices that no relationship edge touches.

        Edges written or removed by a run leave behind the symbol vertices
        only they touched; a fresh index holds none such. Another writer of
        the repository could link a vertex between the statement's test and
        its removal: under the lock, it runs only while the lock is held.
        """
        arango = self._arango()
        if not _has(arango, "symbol_nodes"):
            return 0
        if lock is not None:
            await self._assert_writable(lock)
        await self._held(lock)
        removed = 0
        while True:
            n = int(arango.cleanup_orphan_symbol_nodes(self.repo_name, _ORPHAN_SYMBOLS_PER_PASS))
            removed += n
            if n < _ORPHAN_SYMBOLS_PER_PASS:
                return removed
            await self._held(lock)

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
