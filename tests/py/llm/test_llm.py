"""The host's commit summarizer: extractive offline, and over HTTP against the
local kestrune-embedapi server's chat completions."""

from __future__ import annotations

import asyncio
import json
import logging
import socket
import urllib.error
import urllib.request

import pytest

from fixtures_embedapi import TEST_API_KEY, guarded_embedapi

from kestrune import llm
from kestrune.embeddings import EmbeddingAPIError, EmbeddingTimeoutError

DIFF = " a.py | 3 ++-\n b.py | 1 -\n 2 files changed, 2 insertions(+), 2 deletions(-)\n"


def summarize(message, diff=DIFF):
    return asyncio.run(llm.get_llm_service().summarize_commit(message, diff))


@pytest.fixture
def chat(embedapi, settings):
    """The summarizer pointed at the local server's chat endpoint."""
    settings.llm_api_base = embedapi.base_url
    settings.llm_model = "summary-model"
    settings.llm_api_key = TEST_API_KEY
    settings.llm_timeout = 10.0
    settings.llm_max_retries = 2
    return embedapi


def chat_requests(api):
    return [r for r in api.requests() if r["path"].endswith("/chat/completions")]


@pytest.mark.parametrize(
    "message, diff, expected",
    [
        ("Fix the parser\n\nLong body.", DIFF, "Fix the parser (2 files changed, 2 insertions(+), 2 deletions(-))"),
        ("\n\n  Subject after blanks  \n", "", "Subject after blanks"),
        ("", " 1 file changed, 1 insertion(+)\n rename a => b (100%)\n", "1 file changed, 1 insertion(+)"),
        ("", "", ""),
        ("x" * 300, "", "x" * 197 + "..."),
    ],
)
def test_extractive_summary_without_an_endpoint(settings, embedapi, message, diff, expected):
    settings.llm_api_base = embedapi.base_url  # a base alone is not enough: no model
    settings.llm_model = None
    assert summarize(message, diff) == expected
    assert embedapi.stats()["chat_completions"] == 0


def test_get_llm_service_is_process_wide():
    assert llm.get_llm_service() is llm.get_llm_service()


def test_chat_summary_over_http(chat, settings, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-environment")
    with guarded_embedapi(TEST_API_KEY) as api:  # any other key is refused
        settings.llm_api_base = api.base_url
        assert summarize("Fix the parser\n\nBody.") == "Summary: Fix the parser"
        (request,) = chat_requests(api)
    assert request["path"] == "/v1/chat/completions"
    assert request["headers"]["authorization"] == "[redacted]"
    body = request["json"]
    assert body["model"] == "summary-model"
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert "2 files changed" in body["messages"][1]["content"]
    assert TEST_API_KEY not in caplog.text


def test_key_falls_back_to_the_environment(chat, settings, monkeypatch):
    settings.llm_api_key = None
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env-key")
    with guarded_embedapi("sk-env-key") as api:
        settings.llm_api_base = api.base_url
        assert summarize("Env key") == "Summary: Env key"


def test_transient_failures_are_retried(chat):
    chat.faults({"status": 429, "retry_after": "0"}, {"status": 503, "retry_after": "0"})
    assert summarize("Retried") == "Summary: Retried"
    assert len(chat_requests(chat)) == 3


@pytest.mark.parametrize(
    "faults, error, status",
    [
        ([{"status": 500, "retry_after": "0"}] * 3, EmbeddingAPIError, 500),
        ([{"status": 400}], EmbeddingAPIError, 400),
        ([{"status": 429, "code": "insufficient_quota"}], EmbeddingAPIError, 429),
    ],
)
def test_failing_endpoint_raises_without_the_key(chat, faults, error, status):
    chat.faults(*faults)
    with pytest.raises(error) as caught:
        summarize("Fails")
    assert caught.value.status_code == status
    assert "Chat API error" in str(caught.value)
    assert TEST_API_KEY not in str(caught.value)
    assert len(chat_requests(chat)) == len(faults)


def test_time_out_raises_a_timeout_error(chat, settings):
    settings.llm_timeout = 0.3
    settings.llm_max_retries = 0
    chat.faults({"delay": 2})
    with pytest.raises(EmbeddingTimeoutError, match="Chat API request timed out"):
        summarize("Slow")


def test_wrong_key_is_refused_and_not_echoed(settings, monkeypatch):
    from fixtures_embedapi import start_embedapi

    api = start_embedapi("--api-key", "sk-right")
    try:
        settings.llm_api_base = api.base_url
        settings.llm_model = "m"
        settings.llm_api_key = "sk-wrong-secret"
        with pytest.raises(EmbeddingAPIError) as caught:
            summarize("Refused")
        assert caught.value.status_code == 401
        assert "sk-wrong-secret" not in str(caught.value)
    finally:
        api.server.stop()


@pytest.mark.parametrize("body", ["not-json", "no-data", "no-items", "no-embedding"])
def test_malformed_replies(chat, body):
    chat.faults({"body": body})
    with pytest.raises(llm.LLMReplyError):
        summarize("Malformed")


def test_commit_run_over_http_keeps_failed_commits_for_later(chat, tmp_path, graph_for_llm, caplog):
    from kestrune.git.commits import CommitProcessor
    from native_core.gitrepo import GitRepo

    repo = GitRepo(tmp_path / "r")
    repo.write("a.py", "x = 1\n")
    first = repo.commit("First change")
    repo.write("a.py", "x = 2\n")
    second = repo.commit("Second change")
    processor = CommitProcessor(repo.path, "llm")
    chat.faults(*[{"status": 500, "retry_after": "0"}] * 3)  # the newest commit's three attempts
    stats = asyncio.run(processor.process_commits())
    assert (stats["commits_summarized"], stats["errors"]) == (1, 0)
    assert graph_for_llm.get_commit(second, repo="llm")["summary"] is None
    assert graph_for_llm.get_commit(first, repo="llm")["summary"] == "Summary: First change"
    assert f"Could not summarize commit {second}: Chat API error 500 (after 2 retries)" in caplog.text
    assert TEST_API_KEY not in caplog.text
    stats = asyncio.run(processor.process_commits())
    assert stats["commits_summarized"] == 1
    assert graph_for_llm.get_commit(second, repo="llm")["summary"] == "Summary: Second change"


@pytest.fixture
def graph_for_llm(graphdb, graphdb_server, settings, monkeypatch):
    import kestrune.embeddings as embeddings
    import kestrune.storage.arango as arango_module

    settings.arango_url = graphdb_server.url
    settings.arango_db = graphdb.name
    settings.embedding_provider = "local"
    monkeypatch.setattr(embeddings, "_embedding_service", None)
    monkeypatch.setattr(arango_module, "_arango_client", None)
    client = arango_module.get_arango()
    yield client
    client.close()


@pytest.mark.parametrize(
    "body",
    [
        {"model": "", "messages": [{"role": "user", "content": "x"}]},
        {"model": "m", "messages": []},
        {"model": "m", "messages": [{"role": "user"}]},
        {"model": "m", "messages": "hello"},
    ],
)
def test_server_refuses_malformed_chat_requests(embedapi, body):
    req = urllib.request.Request(embedapi.server.url + "/v1/chat/completions",
                                 data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with pytest.raises(urllib.error.HTTPError) as caught:
        urllib.request.urlopen(req, timeout=10)
    assert caught.value.code == 400
    assert "error" in json.loads(caught.value.read())


DEEP = b"[" * 50000 + b"]" * 50000


@pytest.mark.parametrize(
    "path, body, status",
    [
        ("/v1/chat/completions", b'{"model": "m", "messages": ' + DEEP + b"}", 400),
        ("/v1/embeddings", b'{"model": "m", "input": ' + DEEP + b"}", 400),
        ("/v1/chat/completions", None, 413),  # announced as larger than the limit
        ("/v1/chat/completions", b"", 400),  # Content-Length: -1
    ],
    ids=["deep-chat", "deep-embeddings", "too-large", "negative-length"],
)
def test_server_refuses_hostile_bodies_and_keeps_serving(embedapi, path, body, status):
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", embedapi.server.port, timeout=30)
    length = {None: 64 * 1024 * 1024, b"": -1}.get(body, len(body or b""))
    conn.putrequest("POST", path)
    conn.putheader("Content-Type", "application/json")
    conn.putheader("Content-Length", str(length))
    conn.endheaders(body if body else None)
    reply = conn.getresponse()
    assert reply.status == status
    assert "error" in json.loads(reply.read())
    conn.close()
    assert summarize_plain(embedapi) == "Summary: still serving"


def raw_request(path: str, body: bytes, *headers: str) -> bytes:
    """A POST written by hand, so that its framing can be wrong."""
    head = "".join(f"{h}\r\n" for h in headers)
    return f"POST {path} HTTP/1.1\r\nHost: x\r\n{head}\r\n".encode() + body


def embed_request(body: dict) -> bytes:
    data = json.dumps(body).encode()
    return raw_request("/v1/embeddings", data, f"Content-Length: {len(data)}")


def faults_request(faults: list) -> bytes:
    data = json.dumps(faults).encode()  # NaN and Infinity are written as JSON extensions
    return raw_request("/_local/faults", data, f"Content-Length: {len(data)}")


@pytest.mark.parametrize(
    "request_bytes, status",
    [
        (raw_request("/v1/embeddings", b"{}\n", "Content-Length: 3", "Content-Length: 50"), 400),
        (raw_request("/v1/embeddings", b'5\r\n{"a":\r\n0\r\n\r\n', "Transfer-Encoding: chunked"), 411),
        (raw_request("/v1/embeddings", b'5\r\n{"a":\r\n0\r\n\r\n', "Transfer-Encoding: chunked",
                     "Content-Length: 3"), 411),
        (embed_request({"model": "m", "input": "x", "dimensions": 10**11}), 400),
        (embed_request({"model": "m", "input": ["x"] * 2049, "dimensions": 2048}), 400),
        (embed_request({"model": "m", "input": ["ok", "\ud800"]}), 400),
        (embed_request({"model": "m", "input": "\udc00", "encoding_format": "base64"}), 400),
        (faults_request([{"delay": float("nan")}]), 400),
        (faults_request([{"delay": float("inf")}]), 400),
        (faults_request([{"status": 500}, {"status": "abc"}]), 400),
        (faults_request([{"status": True}]), 400),
        (faults_request([{"body": "unknown"}]), 400),
    ],
    ids=["two-lengths", "chunked", "chunked-and-length", "huge-dimensions", "too-many-values",
         "lone-surrogate", "lone-surrogate-base64", "nan-delay", "infinite-delay", "text-status",
         "bool-status", "unknown-body"],
)
def test_server_refuses_bad_framing_and_unusable_values(embedapi, request_bytes, status):
    with socket.create_connection(("127.0.0.1", embedapi.server.port), timeout=30) as sock:
        sock.sendall(request_bytes)
        reply = b""
        while chunk := sock.recv(65536):  # until the whole reply is in
            reply += chunk
            head, _, body = reply.partition(b"\r\n\r\n")
            if body and len(body) >= int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0]):
                break
    assert reply.split(b" ", 2)[1] == str(status).encode(), reply
    assert "error" in json.loads(body)
    assert embedapi.stats()["pending_faults"] == 0  # a refused list queues none of its faults
    assert summarize_plain(embedapi) == "Summary: still serving"


def summarize_plain(api):
    req = urllib.request.Request(api.server.url + "/v1/chat/completions", method="POST",
                                 data=json.dumps({"model": "m", "messages": [
                                     {"role": "user", "content": "still serving"}]}).encode())
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read())["choices"][0]["message"]["content"]
