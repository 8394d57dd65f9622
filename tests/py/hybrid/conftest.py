"""Fixtures of the hybrid-search suite: every neighbour real and on its own
test state (a Redis database, a vector collection, the local embeddings
server, the native core), plus observers of what each of them received."""

from __future__ import annotations

import asyncio
import logging
import uuid

import pytest
import redis as reference

import kestrune.embeddings as embeddings
import kestrune.sparse as sparse
import kestrune.storage.qdrant as qdrant
import kestrune.storage.redis as kr
from kestrune import observability

from embeddings.conftest import RecordingCore, spans  # noqa: F401  (fixture)

DIM = 8
PROFILE = "v1"

# The corpus: distinct texts, so that a query equal to one text finds it
# first by dense similarity and shares words with it for the sparse side.
CORPUS = [dict(zip(("id", "text", "file", "language", "repo"), row)) for row in [
    (1, "def parse_config(path): load the yaml config file", "cfg.py", "python", "r1"),
    (2, "def write_config(path, data): dump the config file", "cfg.py", "python", "r1"),
    (3, "func ParseFlags(args []string) parses command line flags", "main.go", "go", "r1"),
    (4, "class Cache: keeps parsed config entries in memory", "cache.py", "python", "r2"),
    (5, "fn tokenize(input: &str) splits source text into tokens", "lex.rs", "rust", "r2"),
    (6, "def render(template): fill the html template", "web.py", "python", "r2"),
]]


def cache_key(settings, key: str) -> str:
    """A search's cache key as the search writes it: `key` is "type:query:params"
    (params as the caller's), and the search adds the collection and the store
    its hits came from."""
    kind, query, params = key.split(":", 2)
    store = settings.qdrant_url.replace("%", "%25").replace(":", "%3A").replace("=", "%3D")
    source = f"collection={settings.qdrant_collection}:database={store}"
    return f"search:{kind}:{query}:{source}" + (f":{params}" if params else "")


def hybrid_spans():
    return observability.finished_spans("search.hybrid")


@pytest.fixture
def env(settings, redis_url, vectordb, embedapi, monkeypatch, spans):
    """Settings that point every neighbour at this test's servers, with no
    process-wide client or service left from another test."""
    settings.redis_url = redis_url
    settings.qdrant_url = vectordb.url
    settings.qdrant_collection = vectordb.collection
    settings.qdrant_api_key = None
    settings.qdrant_quantization_enabled = False
    settings.embedding_provider = "openai"
    settings.embedding_dimension = DIM
    settings.sparse_profile_version = PROFILE
    settings.rerank_enabled = False
    settings.rerank_top_k = 50
    settings.rerank_model = "lexical"
    for module, name in ((kr, "_redis_cache"), (qdrant, "_qdrant_storage"),
                         (embeddings, "_embedding_service"), (sparse, "_sparse_service")):
        monkeypatch.setattr(module, name, None)
    yield settings


@pytest.fixture
async def store(env, vectordb):
    """The process-wide vector store, connected (collection created)."""
    s = await qdrant.get_qdrant()
    yield s
    await s.close()
    cache = kr._redis_cache
    if cache is not None:
        await cache.close()


async def put_points(store, entities):
    """Stores entities as the indexing pipeline does: dense vectors from the
    embedding service, sparse ones under the current profile."""
    texts = [e["text"] for e in entities]
    dense = await embeddings.get_embedding_service().encode_async(texts)
    service = sparse.get_sparse_service()
    vectors = [qdrant.SparseVector(indices=r.indices, values=r.values) for r in service.embed_batch(texts)]
    rows = [{"sparse_profile": service.profile_version, **e} for e in entities]
    await store.upsert_hybrid(rows, dense, vectors)


@pytest.fixture
async def corpus(store, vectordb, embedapi):
    """The corpus stored; the servers' request logs start after it."""
    await put_points(store, CORPUS)
    vectordb.mark()
    embedapi.reset()
    return CORPUS


@pytest.fixture
def observer(redis_url):
    """An independent client of the test's Redis database."""
    client = reference.Redis.from_url(redis_url, decode_responses=True)
    yield client
    client.close()


@pytest.fixture
def core(monkeypatch):
    """The native core, recorded, installed where `import kestrune_core_py` finds it."""
    import sys

    import kestrune_core_py

    recorder = RecordingCore(kestrune_core_py)
    monkeypatch.setitem(sys.modules, "kestrune_core_py", recorder)
    monkeypatch.setattr(sparse, "kestrune_core_py", recorder)
    return recorder


@pytest.fixture
def log(caplog):
    """log(level=None): this module's log lines of the test."""
    caplog.set_level(logging.DEBUG, logger="kestrune.search.hybrid")

    def read(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == "kestrune.search.hybrid" and (level is None or r.levelno == level)]

    return read


def store_queries(vectordb):
    """Bodies of the point queries the vector server received."""
    return [r["body"] for r in vectordb.requests() if r["path"].endswith("/points/query")]


def uid() -> str:
    return str(uuid.uuid4())


async def wait_for(predicate, timeout: float = 30.0):
    """Polls `predicate` until it holds; fails after a generous deadline."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        assert loop.time() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)
