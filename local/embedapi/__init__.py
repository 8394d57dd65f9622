"""A small OpenAI-compatible embeddings server for tests and local use.

Vectors are deterministic: the same text and dimension always give the same
unit vector. See ``server.py`` for the switches that inject failures.
"""
