"""A Qdrant-compatible REST server for tests and local use.

Every request is parsed with the Qdrant client library's REST models and
executed by the library's local mode, so filters, scoring and fusion follow
Qdrant's own semantics. See ``server.py`` for the endpoints.
"""
