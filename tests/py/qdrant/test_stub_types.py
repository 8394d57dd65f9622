"""The installed type stubs give the documented types of the vector store's
queries, scans and counts and of the dense embedding service, not `object`."""

from __future__ import annotations

import ast
import os
import pathlib

import pytest

import kestrune

# Sanitizer runs preload the runtime (see scripts/test.sh).
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer build generates no stubs")

ROOT = pathlib.Path(kestrune.__file__).parent

EXPECTED = {
    "storage/qdrant/__init__.pyi": {
        "hybrid_search": "Coroutine[Any, Any, list[dict[str, Any]]]",
        "search": "Coroutine[Any, Any, list[dict[str, Any]]]",
        "sparse_search": "Coroutine[Any, Any, list[dict[str, Any]]]",
        "scroll_all_points": "AsyncIterator[list[models.Record]]",
        "count_points": "Coroutine[Any, Any, int]",
        "count_points_by_repo": "Coroutine[Any, Any, dict[str, int]]",
        "get_stats": "Coroutine[Any, Any, dict[str, Any]]",
    },
    "embeddings.pyi": {
        "encode": "list[list[float]]",
        "encode_single": "list[float]",
        "encode_async": "Coroutine[Any, Any, list[list[float]]]",
        "encode_single_async": "Coroutine[Any, Any, list[float]]",
        "dimension": "int",
    },
}

CLASS = {"storage/qdrant/__init__.pyi": "QdrantStorage", "embeddings.pyi": "EmbeddingService"}


def returns(stub: str, cls: str) -> dict[str, str]:
    tree = ast.parse((ROOT / stub).read_text())
    [node] = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls]
    return {f.name: ast.unparse(f.returns) for f in node.body if isinstance(f, ast.FunctionDef)}


@pytest.mark.parametrize("stub, method, annotation",
                         [(s, m, a) for s, methods in EXPECTED.items() for m, a in methods.items()])
def test_stub_declares_the_documented_type(stub, method, annotation):
    assert returns(stub, CLASS[stub])[method] == annotation
