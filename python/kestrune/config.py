"""Host settings: every key the native modules read, with defaults that point at
local servers on 127.0.0.1.

Each key can be overridden by an environment variable ``KESTRUNE_<KEY>`` (upper
case) read when this module is imported. The object is plain: tests may set or
delete attributes, and the modules read them at call time.
"""

from __future__ import annotations

import json
import os
from typing import Any

DEFAULTS: dict[str, Any] = {
    # Graph store (ArangoDB)
    "arango_url": "http://127.0.0.1:8529",
    "arango_user": "root",
    "arango_password": "",
    "arango_db": "kestrune",
    "arango_timeout": 60.0,
    "graph_depth_limit": 1,
    "graph_results_limit": 50,
    # Runtime state (Redis)
    "redis_url": "redis://127.0.0.1:6379/0",
    "cache_ttl": 3600,
    "lock_ttl": 300,
    "lock_wait_timeout": 600,
    "lock_wait_poll_interval": 1.0,
    "lock_heartbeat_interval": 60.0,
    "lock_enforcement": "strict",
    "lock_verify_interval_seconds": 10,
    # Feature gate and scan configuration
    "builtin_ignore_replace": False,
    "builtin_ignore_patterns": [],
    "extra_ignore_patterns": [],
    "ignore_mode": "gitignore+kestrune",
    # Embeddings
    "embedding_provider": "openai",
    "embedding_model": "text-embedding-3-small",
    "embedding_dimension": 1536,
    "embedding_batch_size": 32,
    "embedding_timeout": 60.0,
    "embedding_max_retries": 3,
    "embedding_api_base": None,
    "embedding_api_key": None,
    "local_embedding_model": "kestrune-local-384",
    "sparse_profile_version": "v1",
    "sparse_max_text_chars": 16000,
    "code_pretokenize": True,
    # Vector store (Qdrant)
    "qdrant_url": "http://127.0.0.1:6333",
    "qdrant_api_key": None,
    "qdrant_collection": "kestrune_code",
    "qdrant_quantization_enabled": False,
    # Search
    "rerank_enabled": False,
    "rerank_top_k": 50,
    "rerank_model": "lexical",
    # Content baselines and commits
    "ast_delta_baseline_max_file_kb": 256,
    "commit_diff_max_chars": 4000,
    # Commit summarizer (kestrune.llm): an OpenAI-compatible chat endpoint when both
    # llm_api_base and llm_model are set, else extractive summaries offline.
    "llm_api_base": None,
    "llm_model": None,
    "llm_api_key": None,
    "llm_timeout": 60.0,
    "llm_max_retries": 3,
    # File watcher
    "extra_language_mappings": {},
    # Native runtime: threads of the I/O pool that runs blocking native work.
    "aio_io_threads": 16,
}


def _coerce(raw: str, default: Any) -> Any:
    """Turn an environment text into the type of the key's default."""
    if isinstance(default, bool):
        lowered = raw.strip().lower()
        if lowered in ("1", "true", "yes", "on"):
            return True
        if lowered in ("0", "false", "no", "off", ""):
            return False
        raise ValueError(f"not a boolean: {raw!r}")
    if isinstance(default, int):
        return int(raw)
    if isinstance(default, float):
        return float(raw)
    if isinstance(default, (list, dict)):
        return json.loads(raw)
    return raw


class Settings:
    """Plain attribute bag; ``Settings()`` reads the environment once."""

    def __init__(self, environ: dict[str, str] | None = None) -> None:
        env = os.environ if environ is None else environ
        for key, default in DEFAULTS.items():
            raw = env.get("KESTRUNE_" + key.upper())
            value = default if raw is None else _coerce(raw, default)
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
