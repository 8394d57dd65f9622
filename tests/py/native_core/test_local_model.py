"""Transformer embeddings of the native core against an independent reference:
a numpy forward pass over the same safetensors file, with its own tokenizers,
on the packaged all-MiniLM-L6-v2 and on a tiny ALiBi/gated-MLP checkpoint
written here. Also the model cache and its download from a local hub."""

from __future__ import annotations

import contextlib
import hashlib
import http.server
import json
import logging
import re
import struct
import threading
import time
import unicodedata
import uuid
from pathlib import Path

import numpy as np
import pytest

import kestrune_core_py as core
from kestrune import local_model

MINILM = local_model.MODEL_DIR

TEXTS = [
    "def parse_http_request(raw: bytes) -> Request:\n    headers, _, body = raw.partition(b'\\r\\n\\r\\n')",
    "Naïve café — 日本語のテキスト and Ünïcode wörds 🙂",
    "",
    "for (int i = 0; i < n; ++i) { sum += a[i] * b[i]; }",
    "read the configuration file " * 300,  # far past the token limit
    "   \t\n  ",
    # Outside the split ideographs (U+2B820), unassigned (U+0378, U+2FFFE),
    # private use, a soft hyphen (Cf) and ideographic space (Zs).
    "a\U0002B820b \U0002B920x y\u0378z w\U0002FFFE \ue000 co\u00adde\u3000end",
]


# ---------------------------------------------------------------- reference


def read_safetensors(path: Path) -> dict[str, np.ndarray]:
    raw = path.read_bytes()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + n])
    kinds = {"F32": np.float32, "F16": np.float16, "I64": np.int64}
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        array = np.frombuffer(raw[8 + n + start:8 + n + end], dtype=kinds[info["dtype"]])
        out[name] = array.reshape(info["shape"]).astype(np.float64)
    return out


def write_safetensors(path: Path, tensors: dict[str, np.ndarray]) -> None:
    names = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16"}
    header, blobs, offset = {}, [], 0
    for name, array in tensors.items():
        data = np.ascontiguousarray(array).tobytes()
        header[name] = {"dtype": names[array.dtype], "shape": list(array.shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def layer_norm(x, g, b, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def gelu(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2)))


def alibi_slopes(heads):
    def pow2(n):
        start = 2 ** (-(2 ** -(np.log2(n) - 3)))
        return [start ** (i + 1) for i in range(n)]
    p = 2 ** int(np.floor(np.log2(heads)))
    return pow2(p) + pow2(2 * p)[0::2][:heads - p]


def reference_embedding(ids, w, cfg):
    """Sentence embedding: encoder, mean pooling, L2 normalisation."""
    H, heads, eps = cfg["hidden_size"], cfg["num_attention_heads"], cfg.get("layer_norm_eps", 1e-12)
    alibi = cfg.get("position_embedding_type") == "alibi"
    n, d = len(ids), H // heads
    x = w["embeddings.word_embeddings.weight"][ids] + w["embeddings.token_type_embeddings.weight"][0]
    if not alibi:
        x = x + w["embeddings.position_embeddings.weight"][:n]
    x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    bias = np.zeros((heads, n, n))
    if alibi:
        distance = np.abs(np.arange(n)[None, :] - np.arange(n)[:, None])
        bias = -np.array(alibi_slopes(heads))[:, None, None] * distance
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        lin = lambda v, name: v @ w[p + name + ".weight"].T + w.get(p + name + ".bias", 0)  # noqa: E731
        norm = lambda v, name: layer_norm(v, w[p + name + ".weight"], w[p + name + ".bias"], eps)  # noqa: E731
        q, k, v = (lin(x, f"attention.self.{m}") for m in ("query", "key", "value"))
        if p + "attention.self.layer_norm_q.weight" in w:  # query/key post-norm
            q, k = norm(q, "attention.self.layer_norm_q"), norm(k, "attention.self.layer_norm_k")
        q, k, v = (m.reshape(n, heads, d).transpose(1, 0, 2) for m in (q, k, v))
        scores = q @ k.transpose(0, 2, 1) / np.sqrt(d) + bias
        probs = np.exp(scores - scores.max(-1, keepdims=True))
        probs /= probs.sum(-1, keepdims=True)
        ctx = (probs @ v).transpose(1, 0, 2).reshape(n, H)
        attended = norm(lin(ctx, "attention.output.dense") + x, "attention.output.LayerNorm")
        inter = cfg["intermediate_size"]
        if p + "mlp.up_gated_layer.weight" in w:
            # the layer's input is added a second time, then values * gelu(gate)
            x = norm(attended + x, "layer_norm_1")
            fused = x @ w[p + "mlp.up_gated_layer.weight"].T
            x = norm(lin(fused[:, :inter] * gelu(fused[:, inter:]), "mlp.down_layer") + x, "layer_norm_2")
        elif alibi:
            fused = attended @ w[p + "mlp.gated_layers.weight"].T
            x = norm(lin(gelu(fused[:, :inter]) * fused[:, inter:], "mlp.wo") + attended, "mlp.layernorm")
        else:
            x = norm(lin(gelu(lin(attended, "intermediate.dense")), "output.dense") + attended, "output.LayerNorm")
    pooled = x.mean(0)
    return pooled / np.linalg.norm(pooled)


# The ideographs BERT splits into words of their own (its _is_chinese_char).
CJK_RANGES = [(0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0x20000, 0x2A6DF), (0x2A700, 0x2B73F), (0x2B740, 0x2B81F),
              (0x2B920, 0x2CEAF), (0xF900, 0xFAFF), (0x2F800, 0x2FA1F)]


def bert_tokens(text, vocab, limit):
    """BERT uncased: clean, split CJK, strip accents, lowercase, split on
    whitespace and punctuation, greedy WordPiece; [CLS] ... [SEP]."""
    def control(c):
        return c not in "\t\n\r" and unicodedata.category(c) in ("Cc", "Cf")

    def whitespace(c):
        return c in " \t\n\r" or unicodedata.category(c) == "Zs"

    def punct(c):
        o = ord(c)
        return 33 <= o <= 47 or 58 <= o <= 64 or 91 <= o <= 96 or 123 <= o <= 126 \
            or unicodedata.category(c).startswith("P")

    chars = []
    for c in text:
        if c in ("\0", "\ufffd") or control(c):
            continue
        c = " " if whitespace(c) else c
        chars.append(f" {c} " if any(a <= ord(c) <= b for a, b in CJK_RANGES) else c)
    clean = unicodedata.normalize("NFD", "".join(chars))
    clean = "".join(c for c in clean if unicodedata.category(c) != "Mn").lower()
    words = []
    for chunk in clean.split():
        current = ""
        for c in chunk:
            if punct(c):
                words += [current, c] if current else [c]
                current = ""
            else:
                current += c
        if current:
            words.append(current)
    ids = []
    for word in words:
        pieces, start = [], 0
        while start < len(word):
            end = len(word)
            while end > start and (("##" if start else "") + word[start:end]) not in vocab:
                end -= 1
            if end == start:
                pieces = [vocab["[UNK]"]]
                break
            pieces.append(vocab[("##" if start else "") + word[start:end]])
            start = end
        ids += pieces
    return [vocab["[CLS]"]] + ids[:limit - 2] + [vocab["[SEP]"]]


def cosine(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


# ---------------------------------------------------------------- MiniLM


@pytest.fixture(scope="module")
def minilm():
    cfg = json.loads((MINILM / "config.json").read_text())
    vocab = json.loads((MINILM / "tokenizer.json").read_text())["model"]["vocab"]
    return cfg, read_safetensors(MINILM / "model.safetensors"), vocab


def test_packaged_model_weights_are_the_published_ones():
    digest = hashlib.sha256((MINILM / "model.safetensors").read_bytes()).hexdigest()
    assert digest == local_model.WEIGHTS_SHA256


def test_minilm_matches_the_reference_forward_pass(minilm):
    cfg, weights, vocab = minilm
    reply = json.loads(core.local_embed_batch(json.dumps({"texts": TEXTS, "model": str(MINILM), "batch_size": 2})))
    assert reply["dimension"] == 384 and len(reply["vectors"]) == len(TEXTS)
    for text, got in zip(TEXTS, reply["vectors"]):
        expected = reference_embedding(bert_tokens(text, vocab, 256), weights, cfg)
        assert cosine(got, expected) >= 0.9999, text[:40]
        assert np.linalg.norm(got) == pytest.approx(1.0, abs=1e-5)
    single = json.loads(core.local_embed_single(TEXTS[0], str(MINILM)))
    assert cosine(single, reply["vectors"][0]) >= 0.99999


def test_minilm_ranks_related_code_first():
    def embed(texts):
        request = {"texts": texts, "model": str(MINILM), "batch_size": 8}
        return json.loads(core.local_embed_batch(json.dumps(request)))["vectors"]
    query, related, unrelated = embed([
        "read a json configuration file from disk",
        "def load_config(path):\n    with open(path) as f:\n        return json.load(f)",
        "def draw_sprites(canvas, sprites):\n    for s in sprites: canvas.blit(s.image, s.pos)",
    ])
    assert cosine(query, related) > cosine(query, unrelated) + 0.2


# ---------------------------------------------------------------- ALiBi variant

BPE_WORDS = ["def", "Ġreturn", "Ġself", "Ġthe", "Ġparse", "Ġvalue", "(", "):"]


def byte_chars():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def bpe_tokenizer():
    """A byte-level BPE tokenizer.json with merges that build BPE_WORDS."""
    vocab = {"<s>": 0, "</s>": 1, "<pad>": 2, "<unk>": 3}
    for c in byte_chars().values():
        vocab[c] = len(vocab)
    merges = []
    for word in BPE_WORDS:
        symbols = list(word)
        while len(symbols) > 1:
            merged = symbols[0] + symbols[1]
            if merged not in vocab:
                vocab[merged] = len(vocab)
                merges.append(f"{symbols[0]} {symbols[1]}")
            symbols = [merged] + symbols[2:]
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": 0, "content": "<s>", "special": True}, {"id": 1, "content": "</s>", "special": True}],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "RobertaProcessing", "sep": ["</s>", 1], "cls": ["<s>", 0]},
        "model": {"type": "BPE", "vocab": vocab, "merges": merges, "unk_token": None},
    }


GPT2_SPLIT = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+""")


def bpe_tokens(text, tokenizer, limit):
    """Reference byte-level BPE for ASCII text: GPT-2 split, byte mapping,
    lowest-rank merges first; <s> ... </s>."""
    vocab = tokenizer["model"]["vocab"]
    ranks = {tuple(m.split(" ")): i for i, m in enumerate(tokenizer["model"]["merges"])}
    table = byte_chars()
    ids = []
    for piece in GPT2_SPLIT.findall(text):
        symbols = [table[b] for b in piece.encode()]
        while len(symbols) > 1:
            pairs = [(ranks.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(symbols, symbols[1:]))]
            rank, i = min(pairs)
            if rank == 1 << 30:
                break
            symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
        ids += [vocab[s] for s in symbols]
    return [0] + ids[:limit - 2] + [1]


def write_alibi_model(folder: Path, seed=7, hidden=96, layout="gated_layers", inter=64) -> dict:
    """A randomly initialised ALiBi encoder with a gated MLP (6 heads: the
    slopes of a head count that is no power of two). `layout` "qk_post_norm"
    writes the tensors of the JinaBERT code models: query/key LayerNorms,
    `up_gated_layer`/`down_layer` and the norms `layer_norm_1`/`layer_norm_2`."""
    rng = np.random.default_rng(seed)
    tokenizer = bpe_tokenizer()
    H, layers, vocab_size = hidden, 2, len(tokenizer["model"]["vocab"])
    cfg = {"model_type": "bert", "hidden_size": H, "num_hidden_layers": layers, "num_attention_heads": 6,
           "intermediate_size": inter, "vocab_size": vocab_size, "max_position_embeddings": 64,
           "type_vocab_size": 2, "layer_norm_eps": 1e-12, "position_embedding_type": "alibi",
           "feed_forward_type": "geglu", "hidden_act": "gelu"}
    r = lambda *shape: (rng.standard_normal(shape) * 0.2).astype(np.float32)  # noqa: E731
    t = {"embeddings.word_embeddings.weight": r(vocab_size, H).astype(np.float16),  # widened on load
         "embeddings.token_type_embeddings.weight": r(2, H),
         "embeddings.LayerNorm.weight": 1 + r(H), "embeddings.LayerNorm.bias": r(H)}
    for i in range(layers):
        p = f"encoder.layer.{i}."
        for m in ("query", "key", "value"):
            t[p + f"attention.self.{m}.weight"], t[p + f"attention.self.{m}.bias"] = r(H, H), r(H)
        t[p + "attention.output.dense.weight"], t[p + "attention.output.dense.bias"] = r(H, H), r(H)
        t[p + "attention.output.LayerNorm.weight"], t[p + "attention.output.LayerNorm.bias"] = 1 + r(H), r(H)
        if layout == "qk_post_norm":
            for norm in ("attention.self.layer_norm_q", "attention.self.layer_norm_k", "layer_norm_1",
                         "layer_norm_2"):
                t[p + norm + ".weight"], t[p + norm + ".bias"] = 1 + r(H), r(H)
            t[p + "mlp.up_gated_layer.weight"] = r(2 * inter, H)
            t[p + "mlp.down_layer.weight"], t[p + "mlp.down_layer.bias"] = r(H, inter), r(H)
        else:
            t[p + "mlp.gated_layers.weight"] = r(2 * inter, H)
            t[p + "mlp.wo.weight"], t[p + "mlp.wo.bias"] = r(H, inter), r(H)
            t[p + "mlp.layernorm.weight"], t[p + "mlp.layernorm.bias"] = 1 + r(H), r(H)
    folder.mkdir(parents=True, exist_ok=True)
    write_safetensors(folder / "model.safetensors", t)
    (folder / "config.json").write_text(json.dumps(cfg))
    (folder / "tokenizer.json").write_text(json.dumps(tokenizer))
    return cfg


ALIBI_TEXTS = ["def parse(value): return self.value", "", "the  parse\n\n  value's (x)", "return " * 80]


# Head sizes 16 (blocked attention) and 8; sizes of 54 and 44 leave tails past
# the last full vector and the last block of four weight rows.
SIZES = [(96, 64), (48, 64), (54, 44)]


@pytest.mark.parametrize("hidden, inter", SIZES)
@pytest.mark.parametrize("layout", ["gated_layers", "qk_post_norm"])
def test_alibi_gated_variant_matches_the_reference(tmp_path, hidden, inter, layout):
    cfg = write_alibi_model(tmp_path / "alibi", hidden=hidden, layout=layout, inter=inter)
    weights = read_safetensors(tmp_path / "alibi" / "model.safetensors")
    tokenizer = json.loads((tmp_path / "alibi" / "tokenizer.json").read_text())
    request = {"texts": ALIBI_TEXTS, "model": str(tmp_path / "alibi"), "batch_size": 3}
    vectors = json.loads(core.local_embed_batch(json.dumps(request)))["vectors"]
    for text, got in zip(ALIBI_TEXTS, vectors):
        expected = reference_embedding(bpe_tokens(text, tokenizer, 64), weights, cfg)
        assert cosine(got, expected) >= 0.9999, text


# ---------------------------------------------------------------- few rows and many

# One token each in the test BPE vocabulary (after "def", with their space).
WORDS = ["return", "self", "the", "parse", "value"]


@pytest.mark.parametrize("model", ["minilm"] + [f"{layout}-{h}-{i}" for layout in ("gated_layers", "qk_post_norm")
                                                for h, i in SIZES])
def test_a_short_text_embeds_alike_alone_and_in_a_long_batch(tmp_path, model):
    """A text of a few tokens alone is multiplied weight row by weight row,
    inside a batch of many tokens by the BLAS: the sums run in another order,
    so the vectors agree closely, not bit for bit, and each text's nearest
    batch vector is its own."""
    if model == "minilm":
        path = str(MINILM)
    else:
        layout, hidden, inter = model.split("-")
        path = str(tmp_path / "m")
        write_alibi_model(tmp_path / "m", layout=layout, hidden=int(hidden), inter=int(inter))
    # 3 to 48 tokens: every count of rows the blocks leave over, up to the
    # most that take the row-by-row product
    counts = [0, 1, 2, 3, 4, 6, 9, 15, 26, 38]
    texts = [" ".join(["def"] + (WORDS[i % 5:] + WORDS * 9)[:n]) for i, n in enumerate(counts)]
    long = ["read the configuration file " * 40] * 4
    batch = json.loads(core.local_embed_batch(json.dumps({"texts": texts + long, "model": path})))["vectors"]
    batch = np.array(batch[:len(texts)])
    alone = np.array([json.loads(core.local_embed_single(text, path)) for text in texts])
    for text, a, b in zip(texts, alone, batch):
        assert cosine(a, b) >= 0.99999, text
        assert np.abs(a - b).max() <= 1e-5, text
    assert list((alone @ batch.T).argmax(1)) == list(range(len(texts)))


def _with_nan(folder: Path, name: str, row: int = 0) -> None:
    """Writes the model's weights again, all as float32, with NaN in one row of tensor `name`."""
    tensors = {k: v.astype(np.float32) for k, v in read_safetensors(folder / "model.safetensors").items()}
    tensors[name][row] = np.nan
    write_safetensors(folder / "model.safetensors", tensors)


def _with_huge(folder: Path, name: str) -> None:
    """Writes the model's weights again, all as float32, with tensor `name` near float32's largest."""
    tensors = {k: v.astype(np.float32) for k, v in read_safetensors(folder / "model.safetensors").items()}
    tensors[name][:] = 3e38
    write_safetensors(folder / "model.safetensors", tensors)


def _def_id(folder: Path) -> int:
    return json.loads((folder / "tokenizer.json").read_text())["model"]["vocab"]["def"]


@pytest.mark.parametrize(
    "damage, file, error",
    [(lambda d: (d / "config.json").write_bytes(b'{"hidden_size": "\xff"}'), "config.json",
      " is not valid UTF-8 (byte 17)"),
     (lambda d: (d / "config.json").write_text(json.dumps({k: v for k, v in json.loads(
         (d / "config.json").read_text()).items() if k != "hidden_size"})), "config.json",
      ": no integer 'hidden_size'"),
     (lambda d: (d / "tokenizer.json").write_text(json.dumps({"normalizer": None})), "tokenizer.json",
      " has no tokenizer model"),
     (lambda d: (d / "tokenizer.json").write_bytes(b'{"model": "caf\xc3"}'), "tokenizer.json",
      " is not valid UTF-8 (byte 14)"),
     (lambda d: _with_nan(d, "encoder.layer.1.attention.output.dense.weight"), "model.safetensors",
      ": tensor 'encoder.layer.1.attention.output.dense.weight' holds values that are not finite numbers"),
     (lambda d: _with_nan(d, "embeddings.word_embeddings.weight", _def_id(d)), "model.safetensors",
      ": tensor 'embeddings.word_embeddings.weight' holds values that are not finite numbers"),
     (lambda d: _with_huge(d, "encoder.layer.0.attention.output.dense.weight"), "model.safetensors",
      ": the model's values overflow (its output is not a finite number)"),
     (lambda d: (d / "modules.json").write_text(json.dumps([{"type": "Pooling", "path": str(d.parent)}])),
      "modules.json", " names a path outside the model"),
     (lambda d: (d / "modules.json").write_text(json.dumps([{"type": "Pooling", "path": "../x"}])),
      "modules.json", " names a path outside the model")],
    ids=["config-not-utf8", "config-key-missing", "tokenizer-no-model", "tokenizer-not-utf8", "nan-weight",
         "nan-in-a-row-read", "overflowing-weights", "modules-absolute-path", "modules-parent-path"],
)
def test_damaged_model_files_are_refused_naming_the_file(tmp_path, damage, file, error):
    folder = tmp_path / "model"
    write_alibi_model(folder)
    damage(folder)
    with pytest.raises(ValueError) as refused:
        core.local_embed_single("def parse", str(folder))
    assert str(folder / file) + error in str(refused.value)


def test_a_nan_row_no_text_reads_is_no_error(tmp_path):
    # The word table is checked row by row as texts read it, not all at load.
    folder = tmp_path / "model"
    write_alibi_model(folder)
    _with_nan(folder, "embeddings.word_embeddings.weight", _def_id(folder))
    assert len(json.loads(core.local_embed_single("return", str(folder)))) == 96


# ---------------------------------------------------------------- model cache and hub


@pytest.mark.parametrize("name", ["./no/such/dir", "/no/such/dir"])
def test_missing_model_directory_is_named(name):
    with pytest.raises(RuntimeError, match="no/such/dir.*config.json, model.safetensors and tokenizer.json.*"
                                           "set local_embedding_model to its path"):
        core.local_embed_single("x", name)


def test_model_id_is_found_in_the_cache(tmp_path, monkeypatch, settings):
    monkeypatch.setenv("HF_HOME", str(tmp_path))
    settings.model_downloads = False
    snapshot = tmp_path / "hub" / "models--kt--cached" / "snapshots" / "abc123"
    write_alibi_model(snapshot)
    (snapshot.parent.parent / "refs").mkdir()
    (snapshot.parent.parent / "refs" / "main").write_text("abc123")
    assert core.local_embed_single("def", "kt/cached") == core.local_embed_single("def", str(snapshot))


class Hub:
    """A model hub on 127.0.0.1 serving one model per id in the hub's URL
    layout; `damage` maps a file name to how its bytes go wrong."""

    def __init__(self, folder: Path):
        self.models: dict[str, tuple[Path, dict]] = {}
        self.advertised: dict[str, int] = {}  # file name -> the size the listing claims
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                listing = re.fullmatch(r"/api/models/(.+)/revision/main\?blobs=true", self.path)
                resolve = re.fullmatch(r"/(.+?/.+?)/resolve/rev1/(.+)", self.path)
                if listing and listing.group(1) in hub.models:
                    body = json.dumps(hub.listing(listing.group(1))).encode()
                elif resolve and resolve.group(1) in hub.models:
                    folder, damage = hub.models[resolve.group(1)]
                    body = (folder / resolve.group(2)).read_bytes()
                    if damage.get(resolve.group(2)) == "drip":  # 4 KiB/s: never too slow for a stall
                        self.send_response(200)
                        self.send_header("Content-Length", str(len(body)))
                        self.end_headers()
                        with contextlib.suppress(OSError):
                            for at in range(0, len(body), 1024):
                                self.wfile.write(body[at:at + 1024])
                                self.wfile.flush()
                                time.sleep(0.25)
                        return
                    if damage.get(resolve.group(2)) == "truncated":
                        body = body[:len(body) // 2]
                    elif damage.get(resolve.group(2)) == "altered":
                        body = body[:-1] + bytes([body[-1] ^ 1])
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def listing(self, model_id):
        folder, _ = self.models[model_id]
        siblings = []
        for path in sorted(folder.rglob("*")):
            data = path.read_bytes()
            size = self.advertised.get(path.name, len(data))
            entry = {"rfilename": path.relative_to(folder).as_posix(), "size": size}
            if path.suffix == ".safetensors":  # large files carry their SHA-256
                entry["lfs"] = {"sha256": hashlib.sha256(data).hexdigest(), "size": size}
            else:  # small ones their git blob id
                entry["blobId"] = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
            siblings.append(entry)
        return {"id": model_id, "sha": "rev1", "siblings": siblings}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def hub(tmp_path, monkeypatch, settings):
    served = Hub(tmp_path / "served")
    settings.model_hub_url = served.url
    settings.model_downloads = True
    monkeypatch.setenv("HF_HOME", str(tmp_path / "home"))
    monkeypatch.delenv("HF_HUB_OFFLINE", raising=False)
    yield served
    served.close()


@pytest.mark.parametrize(
    "damage, error",
    [({}, None),
     ({"model.safetensors": "truncated"}, "published size"),
     ({"model.safetensors": "altered"}, "published hash"),
     ({"tokenizer.json": "altered"}, "published hash")],
)
def test_download_into_the_cache_is_checked(hub, tmp_path, damage, error, caplog):
    caplog.set_level(logging.INFO, logger="kestrune.embeddings")
    model_id = f"kt/m{uuid.uuid4().hex[:8]}"  # loaded models stay loaded: one id per case
    source = tmp_path / "served" / model_id
    write_alibi_model(source)
    hub.models[model_id] = (source, damage)
    repo = tmp_path / "home" / "hub" / ("models--" + model_id.replace("/", "--"))
    if error is None:
        assert core.local_embed_single("def", model_id) == core.local_embed_single("def", str(source))
        size = sum(p.stat().st_size for p in source.iterdir())
        assert [r.getMessage() for r in caplog.records] == [
            f"Downloading local embedding model '{model_id}' from {hub.url} (first run downloads "
            f"~{size / 1e6:.1f}MB: 3 files, {size} bytes) into {repo / 'snapshots' / 'rev1'}"]
        snapshot = repo / "snapshots" / "rev1"
        assert (repo / "refs" / "main").read_text() == "rev1"
        for name in ("config.json", "tokenizer.json", "model.safetensors"):
            assert (snapshot / name).read_bytes() == (source / name).read_bytes()
        return
    with pytest.raises(RuntimeError, match=error) as failure:
        core.local_embed_single("def", model_id)
    assert f"Hub: {hub.url} (setting model_hub_url)" in str(failure.value)
    assert str(repo / "snapshots") in str(failure.value)
    assert not any(p.name.endswith(".incomplete") or p.stat().st_size == 0
                   for p in (repo / "blobs").iterdir())
    damaged = next(iter(damage))
    assert not (repo / "snapshots" / "rev1" / damaged).exists()


@pytest.mark.parametrize("switch", ["setting model_downloads", "environment HF_HUB_OFFLINE"])
def test_downloads_off_names_the_setting_and_the_places(hub, tmp_path, monkeypatch, settings, switch):
    if switch == "setting model_downloads":
        settings.model_downloads = False
    else:
        monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    model_id = f"kt/off{uuid.uuid4().hex[:8]}"
    write_alibi_model(tmp_path / "served" / model_id)
    hub.models[model_id] = (tmp_path / "served" / model_id, {})
    with pytest.raises(RuntimeError) as failure:
        core.local_embed_single("def", model_id)
    message = str(failure.value)
    assert f"downloads are off ({switch})" in message
    assert str(tmp_path / "home" / "hub") in message and "Provide the files" in message
    assert not (tmp_path / "home" / "hub" / ("models--" + model_id.replace("/", "--"))).exists()


@pytest.mark.parametrize(
    "advertised, damage, source, error",
    [(None, {"model.safetensors": "drip"}, {"model_download_timeout": 1.5},
      r"did not end within the download's 1.5 seconds \(setting model_download_timeout\)"),
     (10**12, {}, {}, r"is 10000\d{8} bytes to download, more than the limit of 4294967296 bytes "
                      r"\(setting model_download_max_mb\)"),
     (10**12, {}, {"model_download_max_mb": 10**7}, r"is 10000\d{8} bytes to download, but .*/blobs has only \d+ "
                                                    r"bytes free")],
    ids=["steady-but-endless", "over-the-limit", "over-the-free-space"],
)
def test_a_download_is_bounded_in_time_and_size(hub, tmp_path, settings, advertised, damage, source, error):
    # A hub that sends steadily (above any stall limit) but never ends, or
    # that publishes a size no disk holds: the download ends with an error
    # naming the bound, and leaves no file of the model behind.
    model_id = f"kt/b{uuid.uuid4().hex[:8]}"
    served = tmp_path / "served" / model_id
    write_alibi_model(served)
    assert (served / "model.safetensors").stat().st_size > 8 * 1024  # several seconds of dripping
    hub.models[model_id] = (served, damage)
    if advertised is not None:
        hub.advertised["model.safetensors"] = advertised
    for key, value in source.items():
        setattr(settings, key, value)
    with pytest.raises(RuntimeError, match=error):
        core.local_embed_single("def", model_id)
    blobs = tmp_path / "home" / "hub" / ("models--" + model_id.replace("/", "--")) / "blobs"
    kept = sorted(p.name for p in blobs.iterdir())
    weights = hashlib.sha256((served / "model.safetensors").read_bytes()).hexdigest()
    # Refused by size before any file is fetched; cut off with no part kept.
    assert kept == [] if advertised else weights not in kept and not any(".incomplete" in n for n in kept)


@pytest.mark.parametrize("where", ["settings", "environment"])
def test_the_model_settings_at_use_decide_and_are_named(hub, tmp_path, monkeypatch, settings, where):
    # The settings object as it is when the model loads counts (not the
    # environment at import), and a refusal names the one that decided.
    from kestrune.embeddings import LocalEmbeddingService

    monkeypatch.setenv("KESTRUNE_MODEL_HUB_URL", "http://127.0.0.1:9")  # nothing there
    model_id = f"kt/s{uuid.uuid4().hex[:8]}"
    write_alibi_model(tmp_path / "served" / model_id)
    hub.models[model_id] = (tmp_path / "served" / model_id, {})
    settings.local_embedding_model = model_id
    settings.model_hub_url = hub.url
    settings.model_downloads = False
    if where == "environment":
        # What the environment says only counts through the settings:
        # allowed there, refused by the settings object.
        monkeypatch.setenv("KESTRUNE_MODEL_DOWNLOADS", "on")
    with pytest.raises(RuntimeError, match=r"downloads are off \(setting model_downloads\)"):
        LocalEmbeddingService()
    settings.model_downloads = True
    assert LocalEmbeddingService().dimension == 96  # fetched from the settings' hub
