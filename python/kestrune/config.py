"""Host settings: every key the native modules read, with defaults that point at
local servers on 127.0.0.1. The comment above each group names, for every key,
the file that reads it (paths below src/kestrune) and when.

Each key can be overridden by an environment variable ``KESTRUNE_<KEY>`` (upper
case) read when this module is imported. The object is plain: tests may set or
delete attributes, and the modules read them at call time.
"""

from __future__ import annotations

import json
import math
import os
import sys
from typing import Any

DEFAULTS: dict[str, Any] = {
    # Graph store (ArangoDB). storage/arango/client.cpp reads arango_url, arango_user,
    # arango_password, arango_timeout and arango_db when a client connects;
    # storage/arango/dependencies.cpp reads graph_depth_limit and graph_results_limit
    # at every dependency query that gives no depth or limit.
    "arango_url": "http://127.0.0.1:8529",
    "arango_user": "root",
    "arango_password": "",
    "arango_db": "kestrune",
    "arango_timeout": 60.0,
    "graph_depth_limit": 1,
    "graph_results_limit": 50,
    # Runtime state (Redis). storage/redis/cache.cpp: redis_url at connect, cache_ttl
    # when a RedisCache is made; storage/redis/locks.cpp: lock_ttl at every lock call
    # that gives no lifetime; storage/redis/index_lock.cpp: lock_wait_timeout,
    # lock_enforcement and lock_verify_interval_seconds when an IndexLock is made,
    # lock_wait_poll_interval between attempts, lock_heartbeat_interval between beats.
    "redis_url": "redis://127.0.0.1:6379/0",
    "cache_ttl": 3600,
    "lock_ttl": 300,
    "lock_wait_timeout": 600,
    "lock_wait_poll_interval": 1.0,
    "lock_heartbeat_interval": 60.0,
    "lock_enforcement": "strict",
    "lock_verify_interval_seconds": 10,
    # Feature gate and scan configuration. pathsieve/scan_config.cpp reads all four at
    # every build_scan_config call.
    "builtin_ignore_replace": False,
    "builtin_ignore_patterns": [],
    "extra_ignore_patterns": [],
    "ignore_mode": "gitignore+kestrune",
    # Embeddings. embeddings/local_service.cpp: embedding_provider in
    # get_embedding_service, local_embedding_model and embedding_batch_size when a
    # LocalEmbeddingService is made; embeddings/dense_service.cpp: embedding_model,
    # embedding_batch_size, embedding_dimension, embedding_timeout,
    # embedding_max_retries, embedding_api_base and embedding_api_key when an
    # EmbeddingService is made; sparse/sparse_service.cpp: sparse_profile_version,
    # sparse_max_text_chars and code_pretokenize when a SparseEmbeddingService is
    # made, sparse_profile_version again at every profile_version call.
    "embedding_provider": "openai",
    "embedding_model": "text-embedding-3-small",
    "embedding_dimension": 1536,
    "embedding_batch_size": 32,
    "embedding_timeout": 60.0,
    "embedding_max_retries": 3,
    "embedding_api_base": None,
    "embedding_api_key": None,
    # A model directory, a model id (org/name) looked up in the local model
    # cache and downloaded from model_hub_url unless model_downloads is off, or
    # hash-<dimension> for lexical feature hashing. The default is the packaged
    # all-MiniLM-L6-v2 that kestrune/local_model.py extracts. A download ends
    # with an error after model_download_timeout seconds in all, and a model
    # larger than model_download_max_mb MiB (or than the free space) is not
    # fetched. The native core (host/native_core/module.cpp) reads these four
    # from this object when a model it is asked for is not in the cache.
    "local_embedding_model": os.path.join(sys.prefix, "share", "kestrune", "models", "all-MiniLM-L6-v2"),
    "model_hub_url": "https://huggingface.co",
    "model_downloads": True,
    "model_download_timeout": 3600.0,
    "model_download_max_mb": 4096,
    # Names how sparse vectors are made; a new way of making them takes a new
    # version (v1: log term frequencies, v2: scaled to unit length, v3:
    # saturated term frequencies with a name field, v4 and any other name: v3
    # and a term per word of a name as written), and a catch-up index embeds
    # again what an older one, or another weighting, made.
    "sparse_profile_version": "v4",
    "sparse_max_text_chars": 16000,
    "code_pretokenize": True,
    # Vector store (Qdrant). storage/qdrant/storage_schema.cpp: qdrant_collection
    # (and embedding_dimension when the embedding service has no dimension) when a
    # QdrantStorage is made, qdrant_url and qdrant_api_key at connect,
    # qdrant_quantization_enabled when the collection is created.
    "qdrant_url": "http://127.0.0.1:6333",
    "qdrant_api_key": None,
    "qdrant_collection": "kestrune_code",
    "qdrant_quantization_enabled": False,
    # Search. kestrune.search.hybrid reads rerank_enabled, rerank_top_k and
    # rerank_model at every search.
    "rerank_enabled": False,
    "rerank_top_k": 50,
    "rerank_model": "lexical",
    # Content baselines and commits. indexer/snapvault.cpp reads
    # ast_delta_baseline_max_file_kb at every _max_file_bytes call (256 when the
    # attribute is missing); kestrune.git.commits reads commit_diff_max_chars when a
    # commit is summarized.
    "ast_delta_baseline_max_file_kb": 256,
    "commit_diff_max_chars": 4000,
    # Commit summarizer. kestrune/llm.py reads these at every summary: an
    # OpenAI-compatible chat endpoint when both llm_api_base and llm_model are set,
    # else extractive summaries offline.
    "llm_api_base": None,
    "llm_model": None,
    "llm_api_key": None,
    "llm_timeout": 60.0,
    "llm_max_retries": 3,
    # File watcher. kestrune.watcher reads extra_language_mappings when a watch starts
    # and at every path it filters.
    "extra_language_mappings": {},
    # Indexing pipeline (kestrune/indexer/pipeline.py, read at each file or run):
    # largest file indexed (KiB, 0 = no limit), the longest
    # entity before it is split into chunks, the line window of files without
    # a grammar, and how many files a whole-tree run embeds and writes at once.
    "index_max_file_kb": 1024,
    "chunk_max_lines": 150,
    "chunk_window_lines": 60,
    "index_batch_files": 32,
    # Native runtime. core/aio/pool.cpp reads aio_io_threads (threads of the I/O pool
    # that runs blocking native work) when the pool starts.
    "aio_io_threads": 16,
}


# The range of each numeric key: an integer from the first to the second
# bound (None: no upper bound), a number of seconds above the first. A value
# outside fails at its first use deep inside a module (a division by zero, a
# server's refusal), so it is refused where it is read.
RANGES: dict[str, tuple[float, float | None]] = {
    "arango_timeout": (0, None), "graph_depth_limit": (1, None), "graph_results_limit": (1, None),
    "cache_ttl": (1, None), "lock_ttl": (1, None), "lock_wait_timeout": (0, None),
    "lock_wait_poll_interval": (0, None), "lock_heartbeat_interval": (0, None),
    "lock_verify_interval_seconds": (0, None),
    "embedding_dimension": (1, None), "embedding_batch_size": (1, None), "embedding_timeout": (0, None),
    "embedding_max_retries": (0, None), "sparse_max_text_chars": (1, None),
    "rerank_top_k": (1, None), "ast_delta_baseline_max_file_kb": (0, None), "commit_diff_max_chars": (0, None),
    "llm_timeout": (0, None), "llm_max_retries": (0, None),
    "index_max_file_kb": (0, None), "chunk_max_lines": (1, None), "chunk_window_lines": (1, None),
    "index_batch_files": (1, None), "aio_io_threads": (1, 1024),
    "model_download_timeout": (0, None), "model_download_max_mb": (1, None),
}


class SettingError(ValueError):
    """An environment variable whose text is no value of its setting."""


def _coerce(raw: str, default: Any) -> Any:
    """Turn an environment text into the type of the key's default; ValueError
    (a short reason) when it is none."""
    if isinstance(default, bool):
        lowered = raw.strip().lower()
        if lowered in ("1", "true", "yes", "on"):
            return True
        if lowered in ("0", "false", "no", "off", ""):
            return False
        raise ValueError("not a boolean (true/false, yes/no, on/off, 1/0)")
    if isinstance(default, int):
        try:
            return int(raw)
        except ValueError:
            raise ValueError("not an integer") from None
    if isinstance(default, float):
        try:
            value = float(raw)
        except ValueError:
            raise ValueError("not a number") from None
        if not math.isfinite(value):
            raise ValueError("not a finite number")
        return value
    if isinstance(default, (list, dict)):
        try:
            value = json.loads(raw)
        except ValueError as e:
            raise ValueError(f"not JSON ({e})") from None
        if not isinstance(value, type(default)):
            raise ValueError(f"not a JSON {'list' if isinstance(default, list) else 'object'}")
        return value
    return raw


def _read(variable: str, raw: str, key: str, default: Any) -> Any:
    try:
        value = _coerce(raw, default)
    except ValueError as e:
        raise SettingError(f"{variable}={raw!r} is {e}") from None
    low, high = RANGES.get(key, (None, None))
    if low is None:
        return value
    if isinstance(default, float):
        if value <= low:
            raise SettingError(f"{variable}={raw!r} is out of range: it must be more than {low:g}")
    elif value < low or (high is not None and value > high):
        bound = f"from {low} to {high}" if high is not None else f"at least {low}"
        raise SettingError(f"{variable}={raw!r} is out of range: it must be {bound}")
    return value


class Settings:
    """Plain attribute bag; ``Settings()`` reads the environment once. A
    variable that holds no value of its key, or one out of the key's range,
    raises SettingError naming the variable and what it must be."""

    def __init__(self, environ: dict[str, str] | None = None) -> None:
        env = os.environ if environ is None else environ
        for key, default in DEFAULTS.items():
            variable = "KESTRUNE_" + key.upper()
            raw = env.get(variable)
            value = default if raw is None else _read(variable, raw, key, default)
            if isinstance(value, (list, dict)) and raw is None:
                value = json.loads(json.dumps(value))  # private copy of mutable defaults
            setattr(self, key, value)

    def __repr__(self) -> str:
        secret = ("password", "key", "token")
        shown = {
            k: ("***" if any(s in k for s in secret) and v else v)
            for k, v in vars(self).items()
        }
        return f"Settings({shown})"


settings = Settings()
