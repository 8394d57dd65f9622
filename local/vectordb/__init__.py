"""A Qdrant-compatible REST server over the client library's local mode
(``python -m kestrune._local.vectordb``): the peer the C++ server
``kestrune-vectordb`` is compared with.

Every request is parsed with the Qdrant client library's REST models and
executed by the library's local mode, so filters, scoring and fusion follow
Qdrant's own semantics. See ``server.py`` for the endpoints.
"""
