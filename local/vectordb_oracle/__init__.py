"""A Qdrant-compatible REST server over the client library's local mode
(``python -m kestrune._local.vectordb_oracle``): the peer the C++ server
``kestrune-vectordb`` is compared with.

Every request is parsed with the Qdrant client library's REST models and
executed by the library's local mode, so filters, scoring and fusion follow
Qdrant's own semantics. See ``server.py`` for the endpoints.
"""

from __future__ import annotations

import sys

# Packages of the optional dependency group "vectordb" (pyproject.toml).
_NEEDED = ("qdrant_client", "pydantic")


def main(argv: list[str] | None = None) -> int:
    """Entry point of ``python -m kestrune._local.vectordb_oracle``: a missing
    package is named in one line."""
    try:
        from .server import main as serve
    except ModuleNotFoundError as exc:
        missing = (exc.name or "").partition(".")[0]
        if missing not in _NEEDED:
            raise
        sys.exit(f"kestrune-vectordb: the Python package '{missing}' is missing; "
                 "install it with: pip install 'kestrune[vectordb]'")
    return serve(argv)
