"""The local vector server against the client library's local mode: the same
randomized collections, writes and queries go to both, and the answers must
agree (ids, order, payloads, scores to 1e-5)."""

from __future__ import annotations

import itertools
import os
import random
import sys

import pytest
from qdrant_client import QdrantClient, models

from servers import start_local_server

DIM = 8
REPOS = ["a", "b", "c", "d"]
TAGS = ["x", "y", "z", "w"]


def dense(rng: random.Random) -> list[float]:
    return [rng.uniform(-1, 1) for _ in range(DIM)]


def sparse(rng: random.Random) -> models.SparseVector:
    indices = rng.sample(range(40), rng.randint(1, 6))
    return models.SparseVector(indices=indices, values=[rng.uniform(0.1, 2) for _ in indices])


def payload(rng: random.Random) -> dict:
    out: dict = {"repo": rng.choice(REPOS), "n": rng.randint(0, 20)}
    if rng.random() < 0.7:
        out["tags"] = rng.sample(TAGS, rng.randint(0, 3))
    if rng.random() < 0.3:
        out["lock_token"] = None if rng.random() < 0.5 else rng.randint(0, 9)
    if rng.random() < 0.5:
        out["file"] = {"lang": rng.choice(["py", "cpp"]), "lines": rng.randint(1, 500)}
    return out


def point_id(rng: random.Random, i: int):
    # Integer ids, and UUIDs for some, so that both kinds share a collection.
    return i if i % 5 else f"{i:08x}-0000-4000-8000-{rng.getrandbits(48):012x}"


def condition(rng: random.Random) -> models.Condition:
    kind = rng.randrange(9)
    if kind == 0:
        return models.FieldCondition(key="repo", match=models.MatchValue(value=rng.choice(REPOS)))
    if kind == 1:
        return models.FieldCondition(key="tags", match=models.MatchAny(any=rng.sample(TAGS, 2)))
    if kind == 2:
        return models.FieldCondition(key="repo", match=models.MatchExcept(**{"except": rng.sample(REPOS, 2)}))
    if kind == 3:
        lo = rng.randint(0, 15)
        return models.FieldCondition(key="n", range=models.Range(gte=lo, lt=lo + rng.randint(1, 8)))
    if kind == 4:
        return models.IsEmptyCondition(is_empty=models.PayloadField(key=rng.choice(["tags", "lock_token"])))
    if kind == 5:
        return models.IsNullCondition(is_null=models.PayloadField(key="lock_token"))
    if kind == 6:
        return models.FieldCondition(key="file.lang", match=models.MatchValue(value=rng.choice(["py", "cpp"])))
    if kind == 7:
        return models.FieldCondition(key="file.lines", range=models.Range(gt=rng.uniform(0, 400)))
    return models.HasIdCondition(has_id=list(range(rng.randint(0, 20), 60, 3)))


def random_filter(rng: random.Random) -> models.Filter | None:
    if rng.random() < 0.3:
        return None
    clauses = {}
    for clause in ("must", "should", "must_not"):
        if rng.random() < 0.5:
            clauses[clause] = [condition(rng) for _ in range(rng.randint(1, 2))]
    return models.Filter(**clauses)


def random_query(rng: random.Random) -> dict:
    """Keyword arguments of query_points: dense, sparse, fused (RRF, weighted
    RRF, DBSF) or re-scored."""
    shape = rng.randrange(6)
    common = {"limit": rng.randint(1, 15), "offset": rng.choice([0, 0, 2]), "query_filter": random_filter(rng),
              "with_payload": rng.choice([True, False, ["repo", "file.lang"]])}
    dense_prefetch = models.Prefetch(query=dense(rng), using="d", limit=rng.randint(3, 30), filter=random_filter(rng))
    sparse_prefetch = models.Prefetch(query=sparse(rng), using="s", limit=rng.randint(3, 30))
    if shape == 0:
        return {**common, "query": dense(rng), "using": "d"}
    if shape == 1:
        return {**common, "query": sparse(rng), "using": "s"}
    if shape == 2:
        return {**common, "prefetch": [dense_prefetch, sparse_prefetch], "query": models.FusionQuery(fusion=models.Fusion.RRF)}
    if shape == 3:
        k = rng.randint(1, 80)
        return {**common, "prefetch": [sparse_prefetch, dense_prefetch], "query": models.RrfQuery(rrf=models.Rrf(k=k))}
    if shape == 4:
        return {**common, "prefetch": sparse_prefetch, "query": dense(rng), "using": "d"}
    return {**common, "prefetch": [dense_prefetch, sparse_prefetch], "query": models.FusionQuery(fusion=models.Fusion.DBSF)}


def same_points(got, want, what: str) -> None:
    assert [p.id for p in got] == [p.id for p in want], what
    for g, w in zip(got, want):
        assert g.payload == w.payload, what
        if hasattr(w, "score"):
            assert g.score == pytest.approx(w.score, rel=1e-5, abs=1e-5), what


def write_randomly(rng: random.Random, clients: list[QdrantClient], name: str) -> None:
    ids = [point_id(rng, i) for i in range(60)]
    points = [models.PointStruct(id=i, vector={"d": dense(rng), "s": sparse(rng)}, payload=payload(rng)) for i in ids]
    for client in clients:
        client.upsert(name, points[:40])
        client.upsert(name, points[40:])
    for _ in range(4):
        op = rng.randrange(4)
        chosen = rng.sample(ids, 5)
        n = rng.randint(0, 20)
        for client in clients:
            if op == 0:
                client.delete(name, points_selector=models.PointIdsList(points=chosen))
            elif op == 1:
                client.delete(name, points_selector=models.FilterSelector(filter=models.Filter(
                    must=[models.FieldCondition(key="n", match=models.MatchValue(value=n))])))
            elif op == 2:
                client.set_payload(name, payload={"n": 7, "extra": True},
                                   points=models.Filter(must=[models.FieldCondition(
                                       key="repo", match=models.MatchValue(value="b"))]))
            else:
                guard = models.Filter(should=[models.IsEmptyCondition(is_empty=models.PayloadField(key="lock_token")),
                                              models.FieldCondition(key="lock_token", range=models.Range(lt=5))])
                replacement = [models.PointStruct(id=i, vector={"d": dense(random.Random(str(i)))},
                                                  payload={"repo": "a", "n": 1, "lock_token": 5}) for i in chosen]
                client.upsert(name, replacement, update_filter=guard)


@pytest.fixture(scope="module")
def native_url():
    """The C++ server, whichever server the rest of the suite runs against."""
    server = start_local_server([os.path.join(os.path.dirname(sys.executable), "kestrune-vectordb")])
    yield server.url
    server.stop()


_names = itertools.count()


@pytest.mark.parametrize("seed", range(6))
def test_same_answers_as_local_mode(native_url: str, seed: int):
    distance = [models.Distance.COSINE, models.Distance.DOT, models.Distance.EUCLID][seed % 3]
    server = QdrantClient(url=native_url, check_compatibility=False)
    local = QdrantClient(":memory:")
    clients = [server, local]
    name = f"diff{next(_names)}"
    for client in clients:
        client.create_collection(
            name, vectors_config={"d": models.VectorParams(size=DIM, distance=distance)},
            sparse_vectors_config={"s": models.SparseVectorParams(modifier=models.Modifier.IDF)})
    write_randomly(random.Random(seed), clients, name)

    assert server.count(name).count == local.count(name).count
    got, _ = server.scroll(name, limit=100, with_vectors=True)
    want, _ = local.scroll(name, limit=100, with_vectors=True)
    same_points(got, want, "scroll")
    for g, w in zip(got, want):
        assert g.vector.keys() == w.vector.keys()
        assert g.vector["d"] == pytest.approx(w.vector["d"], rel=1e-5, abs=1e-6)
        if "s" in w.vector:
            assert g.vector["s"].indices == w.vector["s"].indices
            # The server keeps 32-bit floats, local mode Python floats.
            assert g.vector["s"].values == pytest.approx(w.vector["s"].values, rel=1e-6)

    rng = random.Random(1000 + seed)
    for round_ in range(40):
        kwargs = random_query(rng)
        what = f"seed {seed} round {round_}: {kwargs}"
        same_points(server.query_points(name, **kwargs).points, local.query_points(name, **kwargs).points, what)
        flt = random_filter(rng)
        assert server.count(name, count_filter=flt).count == local.count(name, count_filter=flt).count, flt
        page_g, next_g = server.scroll(name, scroll_filter=flt, limit=7)
        page_w, next_w = local.scroll(name, scroll_filter=flt, limit=7)
        same_points(page_g, page_w, f"scroll {flt}")
        assert next_g == next_w
    server.close()
    local.close()
