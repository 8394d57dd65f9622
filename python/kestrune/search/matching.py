"""Whether a query has an answer in the index at all.

A hybrid search always ranks something first, so "no match" is a separate
judgement, made from two kinds of evidence:

- Words. A compound name in the query (snake_case or camelCase: something a
  person types only as a name) asks for that very name, in whichever naming
  style. If none of the query's names occurs whole in the index, the words
  the query shares with the index are at best fragments of a name that is
  not there; a removed `parseDurationMs` still shares "parse" and "duration"
  with its neighbours. A query without names counts as matching words when
  any of its words occurs.
- Meaning. Without matching words, a query that describes something still
  has an answer when the nearest chunk is close in meaning: its cosine
  similarity reaches DENSE_FLOOR. A query of names alone describes nothing:
  how close a bare name is to some chunk measures how alike the names look
  (most names of one code base look alike to the model), not whether the
  chunk answers it, so such a lookup has no answer once its names are absent.
  A query of one word is such a lookup too: one word describes nothing, and
  measured on real code an invented word lies closer to data tables (emoji
  names, colour lists) than a real but absent word lies to anything.
"""

from __future__ import annotations

import re

# Sentence-embedding models give unrelated texts small positive cosine
# similarities (all-MiniLM-L6-v2: mostly below 0.2), while a question and the
# code that answers it score clearly higher; 0.35 lies between the two, so a
# nearest chunk below it is merely the least unrelated one.
DENSE_FLOOR = 0.35

# The sparse tokenizer's words: runs of Unicode letters, digits and
# underscores (str patterns make \w Unicode's). Its camel-case split and its
# lower-casing are ASCII's alone.
_WORD = re.compile(r"\w+")
_HUMP = re.compile(r"[a-z0-9][A-Z]")
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def words(text: str) -> list[str]:
    """The words of `text` as the sparse tokenizer finds them, before it splits names."""
    return _WORD.findall(text)


def ascii_lower(text: str) -> str:
    """`text` lower-cased as the sparse tokenizer lower-cases: ASCII letters only."""
    return text.translate(_ASCII_LOWER)


def compound_names(query: str) -> list[str]:
    """The snake_case and camelCase words of `query`, in order, once each."""
    names = [w for w in words(query)
             if any(c.isalpha() for c in w) and ("_" in w.strip("_") or _HUMP.search(w))]
    return list(dict.fromkeys(names))


def _whole_name_index(service, name: str) -> int | None:
    """The sparse index of `name` as one token: the code tokenizer yields a
    compound word whole (lower-cased) besides its parts, so the whole token
    is what the word's vector holds beyond its lower-cased parts' vector.
    Both are embedded as a body (after an empty name field), whose words
    make no terms of a name as written."""
    lowered = ascii_lower(name)
    whole = set(service.embed_single("\x1f" + lowered).indices)
    if "_" not in lowered.strip("_"):  # lower-cased, a camelCase name is one word
        return next(iter(whole)) if len(whole) == 1 else None
    only = whole - set(service.embed_single("\x1f" + lowered.replace("_", " ")).indices)
    return next(iter(only)) if len(only) == 1 else None


def spellings(name: str) -> list[str]:
    """`name` in the spellings of other naming styles: one name is one
    sequence of words, whether a language writes it parse_duration or
    parseDuration."""
    snake = ascii_lower(re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", "_", name))
    return list(dict.fromkeys([ascii_lower(name), snake, snake.replace("_", "")]))


async def _any_name_occurs(names: list[str], filters: dict | None) -> bool:
    from kestrune.sparse import get_sparse_service
    from kestrune.storage.qdrant import get_qdrant
    from kestrune.storage.qdrant.models import SparseVector

    service = get_sparse_service()
    indices = sorted({i for i in (_whole_name_index(service, s) for n in names for s in spellings(n))
                      if i is not None})
    if not indices:
        return False
    store = await get_qdrant()
    conditions = dict(filters or {}, sparse_profile=service.profile_version)
    found = await store.client.query_points(
        collection_name=store._collection, query=SparseVector(indices=indices, values=[1.0] * len(indices)),
        using=store.SPARSE_VECTOR_NAME, limit=1, query_filter=store._build_filter(conditions), with_payload=False)
    return bool(found.points)


async def no_match_reason(query: str, filters: dict | None) -> str | None:
    """Why `query` has no answer under `filters`; None when it may have one."""
    from kestrune.search.hybrid import hybrid_search

    names = compound_names(query)
    if names:
        if await _any_name_occurs(names, filters):
            return None
        missing = f"no name of the query ({', '.join(names)}) occurs in the index"
        if all(w in names or len(w) < 2 for w in words(query)):
            return f"no hits: {missing}"
    else:
        if await hybrid_search(query, 1, filters, rerank=False, query_type="sparse"):
            return None
        found = words(query)
        if len(found) == 1:
            return f"no hits: the query's one word ({found[0]}) occurs nowhere in the index"
        missing = "no query word occurs in the index"
    nearest = await hybrid_search(query, 1, filters, rerank=False, query_type="dense")
    best = float(nearest[0].get("score") or 0.0) if nearest else None
    if best is not None and best >= DENSE_FLOOR:
        return None
    shown = "none" if best is None else f"{best:.2f}"
    return f"no hits: {missing} and the best meaning similarity is {shown} (below {DENSE_FLOOR})"
