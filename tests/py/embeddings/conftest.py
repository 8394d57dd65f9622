from __future__ import annotations

import logging

import pytest

from kestrune import observability
from recording_core import RecordingCore


@pytest.fixture
def spans():
    """The tracing module, with no finished spans left from earlier tests."""
    observability.clear_spans()
    yield observability
    observability.clear_spans()


@pytest.fixture
def dense(embedapi, settings):
    """Builds an EmbeddingService against the local server after setting `values`."""
    from kestrune.embeddings import EmbeddingService

    def build(**values):
        values.setdefault("embedding_dimension", 8)
        for name, value in values.items():
            setattr(settings, name, value)
        return EmbeddingService()

    return build


@pytest.fixture
def debug_lines(caplog):
    """Messages logged by kestrune.embeddings (debug and up), read after the call."""
    caplog.set_level(logging.DEBUG, logger="kestrune.embeddings")

    def read():
        return [r.getMessage() for r in caplog.records if r.name == "kestrune.embeddings"]

    return read


@pytest.fixture
def core(monkeypatch):
    """A RecordingCore installed where the services import the native core."""
    import sys

    import kestrune_core_py
    import kestrune.sparse

    recorder = RecordingCore(kestrune_core_py)
    monkeypatch.setitem(sys.modules, "kestrune_core_py", recorder)
    monkeypatch.setattr(kestrune.sparse, "kestrune_core_py", recorder)
    return recorder
