"""The local embeddings server (kestrune-embedapi) for the test session.

`embedapi` gives each test a freshly reset server and points the settings at
it; `start_embedapi` starts a private server with extra switches.
"""

from __future__ import annotations

import json
import os
import sys
import urllib.request

import pytest

from servers import Server, start_local_server

TEST_API_KEY = "sk-test-embedapi-7d1c0e"


def embedapi_command() -> list[str]:
    return [os.path.join(os.path.dirname(sys.executable), "kestrune-embedapi")]


class EmbedApi:
    """Control of one running server through its /_local/ endpoints."""

    def __init__(self, server: Server) -> None:
        self.server = server

    @property
    def base_url(self) -> str:
        return self.server.url + "/v1"

    def _call(self, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.server.url + path, data=data,
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def reset(self) -> None:
        self._call("/_local/reset", {})

    def faults(self, *faults: dict) -> None:
        """Queues faults; each one is used up by one API request (embeddings or chat)."""
        self._call("/_local/faults", list(faults))

    def stats(self) -> dict:
        return self._call("/_local/stats")

    def requests(self) -> list[dict]:
        """The API requests received (embeddings and chat), bodies parsed."""
        logged = self._call("/_local/requests")
        for r in logged:
            r["json"] = json.loads(r["body"])
        return logged

    def inputs(self) -> list[list[str]]:
        """The "input" of every embeddings request, in order."""
        return [r["json"]["input"] for r in self.requests() if r["path"].endswith("/embeddings")]


def start_embedapi(*switches: str) -> EmbedApi:
    return EmbedApi(start_local_server([*embedapi_command(), *switches]))


@pytest.fixture(scope="session")
def embedapi_server():
    api = start_embedapi()
    yield api
    api.server.stop()


@pytest.fixture
def embedapi(embedapi_server, settings, monkeypatch):
    """The session server, reset, with the settings pointing at it."""
    embedapi_server.reset()
    monkeypatch.delenv("OPENAI_API_BASE", raising=False)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    settings.embedding_api_base = embedapi_server.base_url
    settings.embedding_api_key = TEST_API_KEY
    settings.embedding_timeout = 10.0
    settings.embedding_max_retries = 3
    return embedapi_server
