"""LocalEmbeddingService over the native core, and the provider choice."""

from __future__ import annotations

import json
import logging
from concurrent.futures import ThreadPoolExecutor

import pytest

import kestrune.embeddings as emb
from kestrune import featuregate


@pytest.fixture
def slot(monkeypatch):
    """An empty process-wide service slot, restored afterwards."""
    monkeypatch.setattr(emb, "_embedding_service", None)
    return emb


@pytest.mark.parametrize(
    "provider, cls",
    [("local", "LocalEmbeddingService"), ("Local", "EmbeddingService"),
     ("LOCAL", "EmbeddingService"), (" local", "EmbeddingService"), ("", "EmbeddingService"),
     (None, "EmbeddingService"), ("openai", "EmbeddingService")],
)
def test_provider_choice(slot, settings, provider, cls):
    settings.embedding_provider = provider
    service = slot.get_embedding_service()
    assert type(service).__name__ == cls
    settings.embedding_provider = "openai" if provider == "local" else "local"
    assert slot.get_embedding_service() is service  # kept; the setting is not read again
    assert slot._embedding_service is service


def test_missing_capability_leaves_the_slot_empty(slot, settings, core, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="kestrune.embeddings")
    monkeypatch.setattr(featuregate, "_cached_capabilities", {"commit_history", "local_rerank"})
    settings.embedding_provider = "local"
    for _ in range(2):
        with pytest.raises(RuntimeError, match=(
                r"^Vantor core capability 'local_dense' required for local embedding but not "
                r"found\. Available: \['commit_history', 'local_rerank'\]")):
            slot.get_embedding_service()
        assert slot._embedding_service is None
    assert core.calls == [] and caplog.records == []


def test_construction_probes_the_model(slot, settings, core, caplog):
    caplog.set_level(logging.INFO, logger="kestrune.embeddings")
    settings.local_embedding_model = "hash-96"
    settings.embedding_dimension = 1536  # plays no part here
    service = emb.LocalEmbeddingService()
    assert core.calls == [("local_embed_single", ("test", "hash-96"), "MainThread")]
    assert service.dimension == 96
    assert [r.getMessage() for r in caplog.records] == [
        "Loading local embedding model 'hash-96' (first run downloads ~640MB)...",
        "Local embedding model loaded: model=hash-96, dimension=96",
    ]


def test_failed_probe_builds_nothing(slot, settings, core, caplog):
    caplog.set_level(logging.INFO, logger="kestrune.embeddings")
    settings.embedding_provider = "local"
    settings.local_embedding_model = "no-such-model"
    with pytest.raises(ValueError, match="no-such-model"):
        slot.get_embedding_service()
    assert slot._embedding_service is None
    assert [r.getMessage() for r in caplog.records] == [
        "Loading local embedding model 'no-such-model' (first run downloads ~640MB)..."]


def test_encode_makes_one_native_call(settings, core):
    settings.local_embedding_model = "hash-16"
    settings.embedding_batch_size = 2
    service = emb.LocalEmbeddingService()
    core.calls.clear()
    texts = ["a", "b", "c", "d", "e"]
    vectors = service.encode(texts)
    again = service.encode(texts, task="retrieval.query")  # the task changes nothing
    assert vectors == again and len(vectors) == 5 and all(len(v) == 16 for v in vectors)
    requests = [args[0] for name, args, _ in core.calls]
    assert core.names() == ["local_embed_batch", "local_embed_batch"]
    assert requests[0] == requests[1] == json.dumps(
        {"texts": texts, "model": "hash-16", "batch_size": 2})
    assert service.encode_single("c") == vectors[2]
    assert core.calls[-1][:2] == ("local_embed_single", ("c", "hash-16"))


def test_encode_passes_the_reply_on_unchecked(settings, core):
    service = emb.LocalEmbeddingService()
    core.calls.clear()
    assert service.encode([]) == [] and service.encode(None) == []
    assert core.calls == []
    core.replies["local_embed_batch"] = json.dumps({"vectors": [[0.5]]})
    assert service.encode(["a", "b"]) == [[0.5]]
    core.replies["local_embed_batch"] = json.dumps({"other": []})
    with pytest.raises(KeyError):
        service.encode(["a"])


def test_settings_are_read_once(settings, core):
    settings.local_embedding_model = "hash-8"
    service = emb.LocalEmbeddingService()
    settings.local_embedding_model = "hash-32"
    settings.embedding_batch_size = 1
    assert len(service.encode_single("x")) == 8
    assert (service._model_name, service._batch_size) == ("hash-8", 32)


class CountingExecutor(ThreadPoolExecutor):
    """A default executor for the loop that counts what it is given."""

    def __init__(self):
        super().__init__(2, thread_name_prefix="default-executor")
        self.submitted = 0

    def submit(self, fn, *args, **kwargs):
        self.submitted += 1
        return super().submit(fn, *args, **kwargs)


async def test_coroutine_forms_run_in_the_default_executor(settings, core):
    import asyncio

    settings.local_embedding_model = "hash-16"
    settings.embedding_batch_size = 4
    service = emb.LocalEmbeddingService()
    executor = CountingExecutor()
    asyncio.get_running_loop().set_default_executor(executor)
    core.calls.clear()

    assert await service.encode_async([]) == []
    assert executor.submitted == 1 and core.calls == []  # the empty test ran on the worker

    vectors = await service.encode_async(["a", "b"], task="retrieval.query")
    assert vectors == service.encode(["a", "b"])
    single = await service.encode_single_async("a")
    assert single == vectors[0]
    name, args, thread = core.calls[-1]
    assert name == "local_embed_batch" and thread.startswith("default-executor")
    assert json.loads(args[0]) == {"texts": ["a"], "model": "hash-16", "batch_size": 4}
    assert executor.submitted == 3

    core.replies["local_embed_batch"] = json.dumps({"vectors": []})
    with pytest.raises(IndexError):
        await service.encode_single_async("a")


def test_default_settings_embed_with_the_packaged_model(slot, settings):
    """The default local model is the packaged all-MiniLM-L6-v2: 384
    dimensions, and a question lands nearer the code that answers it."""
    settings.embedding_provider = "local"
    service = slot.get_embedding_service()
    assert service.dimension == 384
    question, answer, other = service.encode([
        "open a file and read its lines",
        "def read_lines(path):\n    with open(path) as f:\n        return f.readlines()",
        "class Sprite:\n    def draw(self, canvas): canvas.blit(self.image)",
    ])
    dot = lambda a, b: sum(x * y for x, y in zip(a, b))  # noqa: E731  (unit vectors)
    assert dot(question, answer) > dot(question, other) + 0.2


def test_missing_model_fails_the_probe_naming_it(slot, settings, tmp_path):
    settings.embedding_provider = "local"
    settings.local_embedding_model = str(tmp_path / "absent")
    with pytest.raises(RuntimeError, match="absent"):
        slot.get_embedding_service()
    assert slot._embedding_service is None
