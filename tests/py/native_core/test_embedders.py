"""Sparse and dense embeddings and the reranker: deterministic, and closer
for related texts than for unrelated ones."""

from __future__ import annotations

import json
import math

import pytest

import kestrune_core_py as core


def profile(**overrides):
    p = {"version": "v2", "max_text_chars": 16000, "code_pretokenize": True, "min_token_len": 2}
    p.update(overrides)
    return json.dumps(p)


def sparse(text, **overrides):
    return json.loads(core.sparse_embed_single(text, profile(**overrides)))


def sparse_cosine(a, b):
    da, db = dict(zip(a["indices"], a["values"])), dict(zip(b["indices"], b["values"]))
    dot = sum(v * db.get(k, 0.0) for k, v in da.items())
    na = math.sqrt(sum(v * v for v in da.values()))
    nb = math.sqrt(sum(v * v for v in db.values()))
    return dot / (na * nb) if na and nb else 0.0


def dense(text, model="hash-384"):
    return json.loads(core.local_embed_single(text, model))


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b))


K1, B, PIVOT = 1.2, 0.75, 64  # the saturated weighting's constants


def saturated(tf, length, name_length=0):
    name = 6 * (K1 + 1) / name_length if name_length else 0.0
    return tf * (K1 + 1) / (tf + K1 * (1 - B + B * length / PIVOT)) + name


@pytest.mark.parametrize("version", ["v1", "v2", "v3", "v4", "custom"])
def test_sparse_vector_shape_and_weights(version):
    v = sparse("alpha beta alpha gamma alpha beta", version=version)
    assert v == sparse("alpha beta alpha gamma alpha beta", version=version)
    assert v["indices"] == sorted(set(v["indices"]))
    assert all(0 <= i < 2**32 for i in v["indices"])
    if version in ("v1", "v2"):
        raw = [1 + math.log(3), 1 + math.log(2), 1.0]  # log term frequencies; v1 indexes hold them unscaled
        norm = math.sqrt(sum(w * w for w in raw)) if version == "v2" else 1.0
        expected = [w / norm for w in raw]
    else:  # every other name: saturated term frequencies, the length against the pivot
        expected = [saturated(tf, 6) for tf in (3, 2, 1)]
        # A sentence's words as written are no terms; only a name query's are.
    assert sorted(v["values"]) == pytest.approx(sorted(expected))
    assert (v["truncated"], v["original_chars"], v["used_chars"]) == (False, 33, 33)
    assert sparse("") == {"indices": [], "values": [], "truncated": False, "original_chars": 0, "used_chars": 0}


@pytest.mark.parametrize("version, named", [("v1", False), ("v2", False), ("v3", True), ("v4", True),
                                            ("custom", True)])
def test_the_name_field_weighs_above_the_body(version, named):
    """"name\x1fbody": the saturated weighting adds a name weight to the
    name's words; the log-tf profiles never had a name field and leave it out."""
    v = sparse("read_config\x1fdef read_config(path):\n    return path", version=version)
    body = sparse("def read_config(path):\n    return path", version=version)
    if not named:
        assert v["indices"] == body["indices"] and v["values"] == body["values"]
        return
    weights = dict(zip(v["indices"], v["values"]))
    length = 7  # def, read_config (whole and its two parts), path, return, path
    for word, tf in (("read", 1), ("read_config", 1)):
        assert weights[sparse(word)["indices"][0]] == pytest.approx(saturated(tf, length, name_length=3))
    assert weights[sparse("path")["indices"][0]] == pytest.approx(saturated(2, length))
    written = set(v["indices"]) - set(sparse("read_config\x1fdef read_config(path):\n    return path",
                                                version="v3")["indices"])
    if version == "v3":
        assert written == set()
    else:  # the name as written: one more name token's weight, and the query's word as written meets it
        (term,) = written
        assert weights[term] == pytest.approx(6 * (K1 + 1) / 3)
        assert term in sparse(" read_config\n", version=version)["indices"]
        assert term in sparse("cfg.read_config", version=version)["indices"]
        assert term not in sparse("Read_Config", version=version)["indices"]
        assert term not in sparse("where is read_config", version=version)["indices"]


@pytest.mark.parametrize("query", ["FindTable", "find_table", "where does FindTable open the table file"])
def test_a_name_ranks_its_definition_above_one_liners_and_callers(query):
    """The definition of a name outranks a one-liner sharing a word of it and
    a caller that names it over and over (scores: dot products with IDF from
    these documents, as the index computes them)."""
    definition = ("FindTable\x1fStatus TableCache::FindTable(uint64_t file_number, uint64_t file_size,\n"
                  "                             Cache::Handle** handle) {\n"
                  "  Status s;\n  char buf[sizeof(file_number)];\n  EncodeFixed64(buf, file_number);\n"
                  "  Slice key(buf, sizeof(buf));\n  *handle = cache_->Lookup(key);\n"
                  "  if (*handle == nullptr) {\n    std::string fname = TableFileName(dbname_, file_number);\n"
                  "    RandomAccessFile* file = nullptr;\n    s = env_->NewRandomAccessFile(fname, &file);\n"
                  "    if (s.ok()) s = Table::Open(options_, file, file_size, &table);\n  }\n  return s;\n}\n")
    one_liner = "~Table\x1fTable::~Table() { delete rep_; }\n"
    caller = ("Get\x1fStatus TableCache::Get(uint64_t file_number, uint64_t file_size) {\n"
              "  Status s = FindTable(file_number, file_size, &handle);\n"
              "  if (!s.ok()) s = FindTable(file_number, file_size, &handle);\n"
              "  return s;\n}\n")
    test = "TableCacheTest.FindTable\x1fTEST(TableCacheTest, FindTable) {\n  ASSERT_OK(FindTable(1, 2));\n}\n"
    for version in ("v3", "v4"):
        order, scores = ranked({"definition": definition, "one-liner": one_liner, "caller": caller, "test": test},
                               query, version)
        assert order[0] == "definition", (version, scores)


def ranked(texts: dict[str, str], query: str, version: str) -> tuple[list[str], dict[str, float]]:
    """The names of `texts` by their score for `query`: dot products with IDF
    from these documents, as the index computes them."""
    docs = {name: sparse(text, version=version) for name, text in texts.items()}
    df = {}
    for d in docs.values():
        for i in d["indices"]:
            df[i] = df.get(i, 0) + 1
    n = len(docs)
    q = sparse(query, version=version)

    def score(doc):
        weights = dict(zip(doc["indices"], doc["values"]))
        return sum(qv * weights.get(i, 0.0) * math.log(1 + (n - df.get(i, 0) + 0.5) / (df.get(i, 0) + 0.5))
                   for i, qv in zip(q["indices"], q["values"]))

    scores = {name: score(d) for name, d in docs.items()}
    return sorted(docs, key=lambda name: -scores[name]), scores


# Two names that differ only in case: the fixture's short body makes it the
# first choice of the lower-cased words whichever way the query is written.
SESSION = {
    "class": "Session[0]\x1fclass Session(nodes.Collector):\n    def __init__(self, config):\n"
             "        super().__init__(path=config.rootpath, config=config, session=self)\n"
             "        self.testsfailed = 0\n        self.shouldstop = False\n"
             "        self._setupstate = SetupState()\n        self.trace = config.trace.root.get('collection')\n",
    "fixture": "session\x1fdef session(request):\n    return request.node.session\n",
}
@pytest.mark.parametrize("texts, query, first", [
    (SESSION, "Session", "class"),
    (SESSION, "session", "fixture"),
])
def test_a_name_as_written_meets_only_names_written_alike(texts, query, first):
    order, scores = ranked(texts, query, "v4")
    assert order[0] == first, scores


@pytest.mark.parametrize(
    "text, same_as, options",
    [
        ("getUserName", "getusername get user name", {}),
        ("parseHTTPRequest", "parsehttprequest parse http request", {}),
        ("getUserName", "getusername", {"code_pretokenize": False}),
        ("max_text_chars", "max text chars", {"code_pretokenize": False}),
        ("a bb ccc", "ccc", {"min_token_len": 3}),
        ("a bb ccc", "bb ccc", {}),
        ("Ünïcode wörds", "ünïcode wörds".replace("ü", "Ü"), {}),
    ],
)
def test_tokenization(text, same_as, options):
    a, b = sparse(text, **options), sparse(same_as, **options)
    assert (a["indices"], a["values"]) == (b["indices"], b["values"])


def test_snake_case_yields_its_parts_and_the_whole():
    whole = set(sparse("max_text_chars")["indices"])
    parts = [sparse(w)["indices"][0] for w in ("max", "text", "chars")]
    assert set(parts) < whole and len(whole) == 4


def sparse_dot(query, doc):
    weights = dict(zip(doc["indices"], doc["values"]))
    return sum(v * weights.get(k, 0.0) for k, v in zip(query["indices"], query["values"]))


def test_a_long_chunk_does_not_outrank_the_short_one_a_query_describes():
    """Each word of a long chunk must weigh less: a container that holds the
    function, and repeats the query's words in its other members, is a worse
    answer than the function itself."""
    function = "def read_config(path):\n    return parse(open(path))\n"
    container = "class Settings:\n" + function + "".join(
        f"    def option_{w}(self):\n        return self.config.read('{w}')\n"
        for w in ("alpha", "beta", "gamma", "delta", "epsilon", "zeta"))
    query = sparse("read the config file")
    assert sparse_dot(query, sparse(function)) > sparse_dot(query, sparse(container))
    # The same text twice is the same chunk: only proportions count (v2).
    assert sparse_dot(query, sparse(function * 2)) == pytest.approx(sparse_dot(query, sparse(function)), rel=0.2)
    # Saturated term frequencies: the function's name weighs above the words
    # the container repeats.
    query = sparse("read the config file", version="v3")
    function, container = sparse("read_config\x1f" + function, version="v3"), sparse(
        "Settings\x1f" + container, version="v3")
    assert sparse_dot(query, function) > sparse_dot(query, container)


def test_truncation_counts_characters():
    text = "é" * 5 + " alpha beta gamma delta"
    v = sparse(text, max_text_chars=12)
    assert (v["truncated"], v["original_chars"], v["used_chars"]) == (True, 28, 12)
    head = sparse(text[:12], max_text_chars=12)
    assert (v["indices"], v["values"]) == (head["indices"], head["values"])
    assert sparse(text, max_text_chars=None)["truncated"] is False


def test_sparse_batch_matches_singles_in_order():
    texts = ["def load_config(path)", "", "class Renderer"]
    out = json.loads(core.sparse_embed_batch(json.dumps(texts), profile()))
    assert out["embeddings"] == [sparse(t) for t in texts]
    assert json.loads(core.sparse_embed_batch("[]", profile())) == {"embeddings": []}
    for bad_texts, bad_profile in [("[1]", profile()), ("{}", profile()), ("[]", "nope"), ("[]", "[]")]:
        with pytest.raises(ValueError):
            core.sparse_embed_batch(bad_texts, bad_profile)


def test_sparse_related_texts_are_closer():
    query = sparse("parse http request headers")
    related = sparse("def parse_http_request(raw):\n    headers = parse_headers(raw)")
    unrelated = sparse("matrix multiplication kernel for the gpu")
    assert sparse_cosine(query, related) > sparse_cosine(query, unrelated)


@pytest.mark.parametrize(
    "model, dimension",
    [("hash-384", 384), ("hash-768", 768), ("hash-16", 16)],
)
def test_dense_dimension_and_norm(model, dimension):
    v = dense("hello world", model)
    assert len(v) == dimension
    assert math.sqrt(sum(x * x for x in v)) == pytest.approx(1.0, abs=1e-5)
    assert v == dense("hello world", model)
    empty = dense("", model)
    assert math.sqrt(sum(x * x for x in empty)) == pytest.approx(1.0, abs=1e-5)


@pytest.mark.parametrize("model", ["no-such-model", "model-4", "", "hash-99999", "hash-4", "kestrune-local-384", "a/../b"])
def test_unknown_model_is_refused(model):
    with pytest.raises(ValueError):
        core.local_embed_single("text", model)


def test_dense_related_texts_are_closer():
    query = dense("read the configuration file")
    related = dense("def read_config_file(path): return open(path).read()")
    unrelated = dense("render sprites onto the canvas each frame")
    assert cosine(query, related) > cosine(query, unrelated) + 0.1
    assert cosine(dense("getUserName"), dense("get_user_name")) > 0.5


def test_dense_batch_matches_singles():
    texts = ["alpha", "beta gamma", ""]
    req = json.dumps({"texts": texts, "model": "hash-384", "batch_size": 2})
    out = json.loads(core.local_embed_batch(req))
    assert out["vectors"] == [dense(t) for t in texts]
    assert out["dimension"] == 384
    for bad in ["{}", json.dumps({"texts": "x", "model": "hash-384"}),
                json.dumps({"texts": [], "model": "hash-384", "batch_size": 0})]:
        with pytest.raises(ValueError):
            core.local_embed_batch(bad)


def rerank(query, documents):
    return json.loads(core.rerank_scores(json.dumps({"query": query, "documents": documents, "model": "lexical"})))


def test_rerank_orders_by_relevance():
    docs = [
        "render sprites onto the canvas",
        "def load_user_profile(user_id): return db.get(user_id)",
        "",
        "user profile cache: load profile once per user",
    ]
    out = rerank("load user profile", docs)
    order = [s["index"] for s in out["scores"]]
    assert sorted(order) == [0, 1, 2, 3]
    assert set(order[:2]) == {1, 3}
    assert order[2:] == [0, 2]  # equal (zero) scores keep document order
    scores = [s["score"] for s in out["scores"]]
    assert scores == sorted(scores, reverse=True)
    assert out == rerank("load user profile", docs)
    assert rerank("anything", []) == {"scores": [], "model": "lexical"}
    with pytest.raises(ValueError):
        core.rerank_scores(json.dumps({"query": "q", "documents": [1]}))


def test_handshake_offers_every_capability():
    caps = json.loads(core.handshake())["capabilities"]
    assert sorted(caps) == [
        "commit_history", "custom_language_mappings", "ignore_builtin_replace", "local_dense", "local_rerank",
    ]
