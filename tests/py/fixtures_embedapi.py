"""The local embeddings server (kestrune-embedapi) for the test session.

`embedapi` gives each test a freshly reset server and points the settings at
it; `start_embedapi` starts a private server with extra switches.
"""

from __future__ import annotations

import contextlib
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

    def __init__(self, server: Server, api_key: str | None = None) -> None:
        self.server = server
        self.api_key = api_key

    @property
    def base_url(self) -> str:
        return self.server.url + "/v1"

    def _call(self, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Authorization": f"Bearer {self.api_key}"} if self.api_key else {}
        req = urllib.request.Request(self.server.url + path, data=data, headers=headers,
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
    """A private server; with "--api-key K" among `switches` its control sends K."""
    key = switches[switches.index("--api-key") + 1] if "--api-key" in switches else None
    return EmbedApi(start_local_server([*embedapi_command(), *switches]), key)


@contextlib.contextmanager
def guarded_embedapi(key: str):
    """A private server that requires `key`: a reply proves the key travelled right."""
    api = start_embedapi("--api-key", key)
    try:
        yield api
    finally:
        api.server.stop()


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
