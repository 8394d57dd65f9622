"""IndexingPipeline on single files: cutting, both stores, baselines, fencing."""

from __future__ import annotations

import pytest

from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import REPO, write, index, index_env, repo_dir  # noqa: F401  (fixtures)

PY = '''import os
from pkg.util import helper


class Greeter:
    def greet(self, name):
        return helper(name)


def main():
    Greeter().greet("x")
'''

JS = '''import { helper } from "./util";

export function run(a) {
  return helper(a);
}

const twice = (x) => run(run(x));

class Box {
  open() { return twice(1); }
}
'''

GO = '''package main

import "fmt"

type Server struct{}

func (s *Server) Start() { fmt.Println("up") }

func main() { (&Server{}).Start() }
'''

# `.h` is C's extension: a header that holds C++ is parsed, and so labelled, as C++.
CPP_H = "namespace app {\nclass Box {\n public:\n  int Get() const { return v_; }\n  int v_;\n};\n}  // namespace app\n"
C_H = "static inline int twice(int x) { return 2 * x; }\n"
PROTO = "syntax = \"proto3\";\n" + "".join(f"message M{i} {{ int32 x = 1; }}\n" for i in range(7))


@pytest.mark.parametrize(
    "rel, text, language, expected",
    [
        ("src/app.py", PY, "python",
         [("Greeter", "class"), ("greet", "method"), ("main", "function")]),
        ("web/app.js", JS, "javascript",
         [("run", "function"), ("twice", "function"), ("Box", "class"), ("open", "method")]),
        ("cmd/main.go", GO, "go",
         [("Server", "class"), ("Start", "method"), ("main", "function")]),
        ("include/box.h", CPP_H, "cpp", [("Box", "class"), ("Get", "method")]),
        ("include/twice.h", C_H, "c", [("twice", "function")]),
        # No grammar for this language: line windows named after the file.
        ("api/m.proto", PROTO, "protobuf", [("m.proto[0]", "chunk"), ("m.proto[1]", "chunk")]),
    ],
)
async def test_files_are_cut_embedded_and_stored_in_both_stores(index, repo_dir, settings, rel, text, language,
                                                                expected):
    from kestrune.indexer.pipeline import IndexingPipeline

    settings.chunk_window_lines = 4
    path = write(repo_dir, rel, text)
    result = await IndexingPipeline(REPO).index_file(path, repo_root=repo_dir)

    assert result["status"] == "indexed"
    assert result["chunks"] == len(expected)
    stored = index.entities(rel)
    assert sorted((e["name"], e["type"]) for e in stored) == sorted(expected)
    assert {e["language"] for e in stored} == {language}
    points = index.points(rel)
    assert {p["payload"]["language"] for p in points} == {language}
    assert sorted(p["id"] for p in points) == sorted(e["_key"] for e in stored)
    assert all(p["payload"]["text"] for p in points)
    # File vertex, one file-contains edge per entity, and the baseline of the text.
    assert index.count("files", repo=REPO, path=rel) == 1
    assert index.count("file_contains", repo=REPO) == len(stored)
    assert index.baseline(rel)["language"] == language


async def test_relationships_come_from_imports_and_calls(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    path = write(repo_dir, "src/app.py", PY)
    await IndexingPipeline(REPO).index_file(path, repo_root=repo_dir)
    rels = index.graphdb.query("FOR r IN relationships RETURN [r.type, r.from_name, r.to_name]")
    assert ["imports", "src/app.py", "os"] in rels
    assert ["imports", "src/app.py", "pkg.util"] in rels
    assert ["calls", "main", "greet"] in rels
    # `helper` is defined nowhere in the repository: no edge, no symbol vertex.
    assert not [r for r in rels if r[2] == "helper"]
    # The call to a method of this file resolves to its entity.
    resolved = index.graphdb.query(
        "FOR r IN relationships FILTER r.from_name == 'main' AND r.to_name == 'greet' RETURN r.to_kind")
    assert resolved == ["code_entity"]


async def test_a_long_entity_is_split_into_numbered_chunks(index, repo_dir, settings):
    from kestrune.indexer.pipeline import IndexingPipeline

    settings.chunk_max_lines = 5
    body = "".join(f"    x{i} = {i}\n" for i in range(12))
    path = write(repo_dir, "long.py", f"def long():\n{body}    return x0\n")
    result = await IndexingPipeline(REPO).index_file(path, repo_root=repo_dir)
    assert result == {"file": "long.py", "status": "indexed", "chunks": 3}
    assert index.names("long.py") == ["long[0]", "long[1]", "long[2]"]
    lines = [(e["start_line"], e["end_line"]) for e in index.entities("long.py")]
    assert lines == [(1, 5), (6, 10), (11, 14)]


@pytest.mark.parametrize(
    "rel, content, limit_kb, reason",
    [
        ("bin/blob.py", b"def f():\n\x00\x01\x02 binary", 1024, "binary"),
        ("big/huge.py", b"x = 1\n" * 400, 1, "too_large"),
        ("docs/notes.xyz", b"no language here\n", 1024, "no_language"),
    ],
)
async def test_skipped_files_write_nothing(index, repo_dir, settings, rel, content, limit_kb, reason):
    from kestrune.indexer.pipeline import IndexingPipeline

    settings.index_max_file_kb = limit_kb
    path = repo_dir / rel
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    result = await IndexingPipeline(REPO).index_file(path, repo_root=repo_dir)
    assert result == {"file": rel, "status": "skipped", "chunks": 0, "reason": reason}
    assert index.entities() == [] and index.points() == [] and index.baseline(rel) is None


async def test_undecodable_bytes_are_replaced(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    path = repo_dir / "latin.py"
    path.write_bytes(b"def caf\xe9():\n    return 1\n")
    result = await IndexingPipeline(REPO).index_file(path, repo_root=repo_dir)
    assert result["status"] == "indexed"
    assert "\ufffd" in index.entities("latin.py")[0]["text"]


async def test_an_unchanged_file_writes_nothing(index, repo_dir, vectordb):
    from kestrune.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(REPO)
    path = write(repo_dir, "src/app.py", PY)
    await pipeline.index_file(path, repo_root=repo_dir)
    before = index.entities()
    vectordb.mark()
    again = await pipeline.index_file(path, repo_root=repo_dir)
    assert again == {"file": "src/app.py", "status": "unchanged", "chunks": 0}
    assert vectordb.requests() == []
    assert index.entities() == before


async def test_a_changed_file_replaces_its_previous_entities(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(REPO)
    path = write(repo_dir, "src/app.py", PY)
    await pipeline.index_file(path, repo_root=repo_dir)
    path.write_text("def main():\n    return 2\n\n\ndef extra():\n    return 3\n")
    result = await pipeline.index_file(path, repo_root=repo_dir)
    assert result["chunks"] == 2
    assert index.names("src/app.py") == ["main", "extra"]
    assert sorted(p["payload"]["name"] for p in index.points("src/app.py")) == ["extra", "main"]
    assert index.count("file_contains", repo=REPO) == 2
    assert index.count("relationships", file="src/app.py") == 0


async def test_remove_file_removes_entities_points_edges_vertex_and_baseline(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(REPO)
    path = write(repo_dir, "src/app.py", PY)
    await pipeline.index_file(path, repo_root=repo_dir)
    result = await pipeline.remove_file("src/app.py")
    assert result == {"file": "src/app.py", "status": "removed", "chunks": 3}
    assert index.entities() == [] and index.points() == []
    assert index.count("files", repo=REPO) == 0
    assert index.count("file_contains", repo=REPO) == 0
    assert index.count("relationships", file="src/app.py") == 0
    assert index.baseline("src/app.py") is None


async def test_a_path_outside_the_repository_is_refused(index, repo_dir, tmp_path):
    from kestrune.indexer.pipeline import IndexingPipeline

    outside = write(tmp_path, "outside/secret.py", "def secret():\n    return 1\n")
    (repo_dir / "link.py").symlink_to(outside)
    for path in (outside, repo_dir / "link.py"):
        with pytest.raises(ValueError, match="outside the repository"):
            await IndexingPipeline(REPO).index_file(path, repo_root=repo_dir)
    assert index.entities() == []


@pytest.mark.parametrize("stage, error", [("read", "PermissionError"), ("write", "RuntimeError"),
                                          ("relationships", "RuntimeError")])
async def test_a_file_that_fails_in_a_batch_fails_alone(index, repo_dir, tmp_path, stage, error):
    """index_files: the failing file's entry is its error; the others are indexed, their calls linked."""
    from kestrune.indexer.pipeline import IndexingPipeline

    class Failing(IndexingPipeline):
        def _prepare(self, path, rel_path):
            if stage == "read" and rel_path == "bad.py":  # as a file without read permission
                raise PermissionError(13, "Permission denied", str(path))
            return super()._prepare(path, rel_path)

        async def _write_files(self, files, lock):
            if stage == "write" and any(f.rel_path == "bad.py" for f in files):
                raise RuntimeError("the store refuses bad.py")
            return await super()._write_files(files, lock)

        def _write_relationships(self, files):
            if stage == "relationships" and any(f.rel_path == "bad.py" for f in files):
                raise RuntimeError("the store refuses the edges of bad.py")
            return super()._write_relationships(files)

    texts = {"a.py": "def a():\n    return b()\n", "bad.py": "def bad():\n    return a()\n",
             "b.py": "def b():\n    return 1\n"}
    paths = [write(repo_dir, rel, text) for rel, text in texts.items()]
    outside = write(tmp_path, "outside/c.py", "def c():\n    return 1\n")
    results = await Failing(REPO).index_files(paths + [outside], repo_root=repo_dir)
    assert [r["status"] if isinstance(r, dict) else type(r).__name__ for r in results] == [
        "indexed", error, "indexed", "ValueError"]
    assert index.names("a.py") == ["a"] and index.names("b.py") == ["b"]
    # a.py calls b(), defined by another file of the same call.
    assert index.count("relationships", file="a.py") == 1
    assert ("bad.py" in index.files()) == (stage == "relationships")


async def test_a_file_that_fails_in_a_removal_batch_fails_alone(index, repo_dir):
    from kestrune.indexer.pipeline import IndexingPipeline

    class Failing(IndexingPipeline):
        async def _purge(self, arango, rel_path):
            if rel_path == "bad.py":
                raise RuntimeError("the store refuses bad.py")
            return await super()._purge(arango, rel_path)

    pipeline = Failing(REPO)
    names = ["a.py", "bad.py", "b.py"]
    for rel in names:
        await pipeline.index_file(write(repo_dir, rel, f"def {rel[:-3]}():\n    return 1\n"), repo_root=repo_dir)
    results = await pipeline.remove_files(names)
    assert [r["status"] if isinstance(r, dict) else type(r).__name__ for r in results] == [
        "removed", "RuntimeError", "removed"]
    assert index.files() == {"bad.py"}


async def test_a_superseded_lock_is_refused_by_both_stores(index, repo_dir, redis_url):
    from kestrune.storage.arango import StaleFenceTokenError
    from kestrune.storage.qdrant.models import SparseVector
    from kestrune.storage.redis import IndexLock, LockLostError, get_redis

    from kestrune.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(REPO)
    path = write(repo_dir, "src/app.py", PY)
    redis = await get_redis()
    old = IndexLock(redis, REPO)
    await old.__aenter__()
    await pipeline.index_file(path, repo_root=repo_dir, lock=old)
    old_token = old.fencing_token
    # The old holder's lock expires; a new holder indexes a newer version.
    await redis.client.delete(f"lock:index:{REPO}")
    async with IndexLock(redis, REPO) as new:
        assert new.fencing_token > old_token
        path.write_text(PY + "\n\ndef newer():\n    return 1\n")
        await pipeline.index_file(path, repo_root=repo_dir, lock=new)
    current = index.snapshot()
    points = {p["id"]: p["payload"] for p in index.points()}
    assert {p["lock_token"] for p in points.values()} == {old_token + 1}

    # The stale writer finds the lock gone before it writes anything ...
    path.write_text("def stale():\n    return 0\n")
    with pytest.raises(LockLostError):
        await pipeline.index_file(path, repo_root=repo_dir, lock=old)
    assert index.snapshot() == current
    # ... and where a write got past that check, the graph store refuses
    # its batch as a whole ...
    entities = [dict(e, text="stale text") for e in index.entities()]
    for e in entities:
        e["id"] = e["_key"]
        del e["_key"], e["_id"], e["_rev"]
    with pytest.raises(StaleFenceTokenError):
        pipeline._arango().upsert_entities_with_fencing(REPO, entities, old_token, old.owner_id)
    assert index.snapshot() == current
    # ... and the vector store keeps points written under the newer token.
    dense, sparse, profile = await pipeline._embed([e["text"] for e in entities])
    store = await pipeline._qdrant()
    await store.upsert_hybrid([dict(e, lock_token=old_token) for e in entities], dense,
                              [SparseVector(indices=list(r.indices), values=list(r.values)) for r in sparse],
                              update_filter=store.build_lock_update_filter(old_token))
    assert {p["id"]: p["payload"] for p in index.points()} == points
    await old.__aexit__(None, None, None)


SAME_NAMED = {"a/util.py": "def alpha_one():\n    return 1\n",
              "b/util.py": "def beta_two():\n    return 2\n",
              "util.py": "def gamma_three():\n    return 3\n"}


@pytest.mark.parametrize("edited", sorted(SAME_NAMED))
async def test_files_sharing_a_name_keep_each_others_records(index, repo_dir, edited):
    from kestrune.indexer.pipeline import IndexingPipeline

    pipeline = IndexingPipeline(REPO)
    for rel, text in SAME_NAMED.items():
        await pipeline.index_file(write(repo_dir, rel, text), repo_root=repo_dir)
    write(repo_dir, edited, "def edited():\n    return 0\n")
    await pipeline.index_file(repo_dir / edited, repo_root=repo_dir)
    for rel in SAME_NAMED:
        expected = ["edited"] if rel == edited else [SAME_NAMED[rel].split("(")[0][4:]]
        assert index.names(rel) == expected
        assert [p["payload"]["name"] for p in index.points(rel)] == expected
        contained = index.graphdb.query(
            "FOR f IN files FILTER f.repo == @repo AND f.path == @path "
            "FOR c IN file_contains FILTER c._from == f._id RETURN c._to", {"repo": REPO, "path": rel})
        assert contained == [f"code_entities/{e['_key']}" for e in index.entities(rel)]


def _binary(path):
    path.write_bytes(b"def f():\n\x00\x01")


def _too_large(path):
    path.write_text("x = 1\n" * 400)


def _directory(path):
    path.unlink()
    path.mkdir()


@pytest.mark.parametrize("change, reason", [(_binary, "binary"), (_too_large, "too_large"),
                                            (_directory, "not_a_file")])
async def test_a_file_that_becomes_skipped_loses_its_records(index, repo_dir, settings, change, reason):
    from kestrune.indexer.pipeline import IndexingPipeline

    settings.index_max_file_kb = 1
    pipeline = IndexingPipeline(REPO)
    path = write(repo_dir, "src/app.py", PY)
    write(repo_dir, "lib/app.py", "def kept():\n    return 1\n")
    for rel in ("src/app.py", "lib/app.py"):
        await pipeline.index_file(repo_dir / rel, repo_root=repo_dir)
    change(path)
    result = await pipeline.index_file(path, repo_root=repo_dir)
    assert result == {"file": "src/app.py", "status": "skipped", "chunks": 0, "reason": reason}
    assert index.entities("src/app.py") == [] and index.points("src/app.py") == []
    assert index.baseline("src/app.py") is None
    assert index.count("files", repo=REPO, path="src/app.py") == 0
    assert index.names("lib/app.py") == ["kept"]
    assert pipeline.known_files() == ["lib/app.py", "src/app.py"]
    assert pipeline.file_counts() == {"indexed": 1, "skipped": {reason: 1}}
    # Indexed again once it is code again; the skip record goes.
    if path.is_dir():
        path.rmdir()
    path.write_text(PY)
    assert (await pipeline.index_file(path, repo_root=repo_dir))["status"] == "indexed"
    assert pipeline.file_counts() == {"indexed": 2, "skipped": {}}
    await pipeline.remove_file("src/app.py")
    assert pipeline.known_files() == ["lib/app.py"]


@pytest.mark.parametrize("grants", [3, 1])  # stored token above the new one, or equal under another owner
async def test_a_redis_restarted_empty_does_not_fence_out_every_writer(index, repo_dir, settings, monkeypatch,
                                                                      caplog, grants):
    """Tokens restart at 1 while the stores carry the old ones: the lock moves past them once."""
    import logging

    import kestrune.storage.redis as redis_module
    from kestrune.indexer.pipeline import IndexingPipeline
    from kestrune.storage.redis import IndexLock, get_redis
    from servers import start_redis

    server = start_redis()
    try:
        settings.redis_url = f"redis://127.0.0.1:{server.port}/0"
        pipeline = IndexingPipeline(REPO)
        path = write(repo_dir, "src/app.py", PY)
        for _ in range(grants):  # tokens 1..grants reach the stores
            async with IndexLock(await get_redis(), REPO) as lock:
                path.write_text(path.read_text() + "\n")
                await pipeline.index_file(path, repo_root=repo_dir, lock=lock)
                stored = lock.fencing_token
        server.stop()
        server = start_redis(server.port)  # no persistence: the counter is gone
        monkeypatch.setattr(redis_module, "_redis_cache", None)
        caplog.set_level(logging.WARNING)
        path.write_text("def after_restart():\n    return 1\n")
        async with IndexLock(await get_redis(), REPO) as lock:
            assert lock.fencing_token == 1
            result = await pipeline.index_file(path, repo_root=repo_dir, lock=lock)
            assert lock.fencing_token == stored + 1
            write(repo_dir, "second.py", "def second():\n    return 2\n")
            await pipeline.index_file(repo_dir / "second.py", repo_root=repo_dir, lock=lock)
        assert result["status"] == "indexed"
        assert index.names("src/app.py") == ["after_restart"]
        assert {p["payload"]["lock_token"] for p in index.points()} == {stored + 1}
        assert len([r for r in caplog.records if "behind the token" in r.getMessage()]) == 1
        # The counter itself moved: the next holder needs no recovery.
        async with IndexLock(await get_redis(), REPO) as lock:
            assert lock.fencing_token == stored + 2
    finally:
        server.stop()


# A caller small enough to keep its baseline, and one above the baseline
# size limit, whose calls are read from the tree when linked again.
@pytest.mark.parametrize("caller_padding", [0, 2000])
async def test_calls_follow_the_entities_of_files_that_change_later(index, repo_dir, settings, caller_padding):
    """A call is linked by name: callers are linked again when the named entity comes, changes or goes."""
    from kestrune.indexer.pipeline import IndexingPipeline

    def call_targets() -> list[str]:
        return index.graphdb.query("FOR r IN relationships FILTER r.repo == @repo AND r.from_name == 'a' "
                                   "AND r.type == 'calls' RETURN r._to", {"repo": REPO})

    settings.ast_delta_baseline_max_file_kb = 1
    pipeline = IndexingPipeline(REPO)
    caller = "#" * caller_padding + "\ndef a():\n    return b()\n"
    await pipeline.index_file(write(repo_dir, "a.py", caller), repo_root=repo_dir)
    assert (index.baseline("a.py") is None) == (caller_padding > 1024)
    assert call_targets() == []
    for text in ("def b():\n    return 1\n", "def b():\n    return 2\n"):
        await pipeline.index_file(write(repo_dir, "lib/b.py", text), repo_root=repo_dir)
        [b] = index.entities("lib/b.py")
        assert call_targets() == [f"code_entities/{b['_key']}"]
    await pipeline.remove_file("lib/b.py")
    assert call_targets() == []


async def test_imports_follow_the_files_they_name(index, repo_dir):
    """An include outside every entity is linked again when the header it
    names gains a namesake in another folder (then ambiguous: a symbol)."""
    from kestrune.indexer.pipeline import IndexingPipeline

    def import_targets() -> list[str]:
        return index.graphdb.query("FOR r IN relationships FILTER r.repo == @repo AND r.file == 'main.c' "
                                   "AND r.type == 'imports' RETURN r.to_kind", {"repo": REPO})

    pipeline = IndexingPipeline(REPO)
    header = "#define LIMIT 4\n"
    await pipeline.index_file(write(repo_dir, "lib/util.h", header), repo_root=repo_dir)
    await pipeline.index_file(write(repo_dir, "main.c", '#include "util.h"\n\nint main(void) { return LIMIT; }\n'),
                              repo_root=repo_dir)
    assert import_targets() == ["code_entity"]
    await pipeline.index_file(write(repo_dir, "vendor/util.h", header), repo_root=repo_dir)
    assert import_targets() == ["symbol"]


@pytest.mark.parametrize("change", ["emptied", "removed"])
async def test_imports_of_entities_that_go_are_linked_again(index, repo_dir, change):
    """An include linked to a header's entity loses its edge with the entity:
    it is linked again (to a symbol), as a fresh index links it."""
    from kestrune.indexer.pipeline import IndexingPipeline

    def import_targets() -> list[str]:
        return index.graphdb.query("FOR r IN relationships FILTER r.repo == @repo AND r.file == 'main.c' "
                                   "AND r.type == 'imports' RETURN r.to_kind", {"repo": REPO})

    pipeline = IndexingPipeline(REPO)
    await pipeline.index_file(write(repo_dir, "lib/util.h", "#define LIMIT 4\n"), repo_root=repo_dir)
    await pipeline.index_file(write(repo_dir, "main.c", '#include "util.h"\n\nint main(void) { return LIMIT; }\n'),
                              repo_root=repo_dir)
    assert import_targets() == ["code_entity"]
    if change == "emptied":
        await pipeline.index_file(write(repo_dir, "lib/util.h", ""), repo_root=repo_dir)
    else:
        await pipeline.remove_file("lib/util.h")
    assert import_targets() == ["symbol"]
