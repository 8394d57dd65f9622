"""The installed type stubs give the documented types of the vector store's
queries, scans and counts, of the dense embedding service and of commit
processing, not `object`."""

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
    # Methods of CommitProcessor and module functions alike.
    "git/commits.pyi": {
        "process_commits": "Coroutine[Any, Any, dict[str, Any]]",
        "ingest_commits": "Coroutine[Any, Any, dict[str, Any]]",
        "summarize_commits": "Coroutine[Any, Any, dict[str, Any]]",
        "embed_missing_commits": "Coroutine[Any, Any, dict[str, Any]]",
        "get_file_history": "list[dict[str, Any]]",
        "process_repository_commits": "Coroutine[Any, Any, dict[str, Any]]",
        "get_arango": "kestrune.storage.arango.ArangoClient",
    },
}

CLASS = {"storage/qdrant/__init__.pyi": "QdrantStorage", "embeddings.pyi": "EmbeddingService",
         "git/commits.pyi": "CommitProcessor"}


def functions(stub: str, cls: str) -> dict[str, ast.FunctionDef]:
    """The functions of the stub's class `cls` and of the module itself."""
    tree = ast.parse((ROOT / stub).read_text())
    [node] = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls]
    return {f.name: f for f in node.body + tree.body if isinstance(f, ast.FunctionDef)}


@pytest.mark.parametrize("stub, method, annotation",
                         [(s, m, a) for s, methods in EXPECTED.items() for m, a in methods.items()])
def test_stub_declares_the_documented_type(stub, method, annotation):
    assert ast.unparse(functions(stub, CLASS[stub])[method].returns) == annotation


def test_commit_processing_stub_types_every_parameter():
    for name, function in functions("git/commits.pyi", "CommitProcessor").items():
        arguments = function.args.args[1:] if function.args.args and function.args.args[0].arg == "self" \
            else function.args.args
        annotations = [ast.unparse(a.annotation) for a in arguments] + [ast.unparse(function.returns)]
        assert not [a for a in annotations if "object" in a], name
