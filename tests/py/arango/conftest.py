"""A connected graph store on a database of its own, per test."""

from __future__ import annotations

from arango_store_fixtures import arango_settings, route_counts, store  # noqa: F401


def sent(before: dict, after: dict) -> dict:
    """Routes whose count grew between two readings, with the growth."""
    return {k: v - before.get(k, 0) for k, v in after.items() if v != before.get(k, 0)}


def put(store, *entities):
    for e in entities:
        store.upsert_entity(dict(e))
