"""Commit summaries for the commit processor (``kestrune.git.commits``).

``get_llm_service()`` returns the process-wide ``CommitSummarizer``; its coroutine
``summarize_commit(message, diff_summary)`` returns a short text.

- When the settings ``llm_api_base`` and ``llm_model`` are both set, the summary comes
  from an OpenAI-compatible ``{llm_api_base}/chat/completions`` endpoint, sent through
  the package's native HTTP client with the embedding service's rule for time-outs
  (``llm_timeout`` seconds per attempt) and retries (``llm_max_retries``, exponential
  backoff with jitter on connection errors, time-outs, 408, 409, 429 and 5xx,
  Retry-After honoured). The key is ``llm_api_key``, else the ``OPENAI_API_KEY``
  environment variable; it travels only in the Authorization header and is masked in
  every error, and this module never logs it. A failure raises
  ``kestrune.embeddings.EmbeddingAPIError`` (``status_code`` set for HTTP errors),
  ``EmbeddingTimeoutError``, or ``LLMReplyError`` for a 2xx reply without text; the
  commit processor then leaves the commit unsummarized for a later run.
- Otherwise the summary is extractive and needs no network: the message's subject line
  and the totals line of the diff summary.

Settings are read at every call, so the one service follows changes to them.
"""

from __future__ import annotations

import json
import logging
import os
import re

from kestrune.config import settings

logger = logging.getLogger("kestrune.llm")

SYSTEM_PROMPT = (
    "You summarize git commits for a code-search index. Answer with one or two plain "
    "sentences saying what changed and why. No preamble, no lists, no markdown."
)
_MAX_TOKENS = 160
_MAX_SUBJECT_CHARS = 200
_DIFF_TOTALS = re.compile(r"\b\d+ files? changed\b")


class LLMReplyError(Exception):
    """The chat endpoint answered 2xx without a text in choices[0].message.content."""


def extractive_summary(message: str, diff_summary: str) -> str:
    """The first non-blank line of `message` with the diff's totals line in brackets,
    e.g. "Fix the parser (2 files changed, 5 insertions(+), 1 deletion(-))"."""
    subject = next((line.strip() for line in message.splitlines() if line.strip()), "")
    if len(subject) > _MAX_SUBJECT_CHARS:
        subject = subject[: _MAX_SUBJECT_CHARS - 3].rstrip() + "..."
    totals = next(
        (line.strip() for line in reversed(diff_summary.splitlines()) if _DIFF_TOTALS.search(line)),
        "",
    )
    if subject and totals:
        return f"{subject} ({totals})"
    return subject or totals


def chat_request(model: str, message: str, diff_summary: str) -> dict:
    """The /chat/completions request body for one commit."""
    user = message.strip() + "\n\n---\nChanged files:\n" + (diff_summary.strip() or "(none)")
    return {
        "model": model,
        "messages": [
            {"role": "system", "content": SYSTEM_PROMPT},
            {"role": "user", "content": user},
        ],
        "temperature": 0,
        "max_tokens": _MAX_TOKENS,
    }


def reply_text(body: str) -> str:
    """choices[0].message.content of a chat completion reply."""
    try:
        content = json.loads(body)["choices"][0]["message"]["content"]
    except (ValueError, KeyError, IndexError, TypeError) as e:
        raise LLMReplyError(f"Chat completion reply has no message content ({type(e).__name__})") from None
    if not isinstance(content, str):
        raise LLMReplyError("Chat completion reply content is not text")
    return content


def _setting(name: str):
    value = getattr(settings, name, None)
    return value if value else None


class CommitSummarizer:
    """Summaries of single commits, from a chat endpoint when one is configured."""

    @staticmethod
    def endpoint() -> tuple[str, str] | None:
        """(chat completions URL, model) when llm_api_base and llm_model are set."""
        base, model = _setting("llm_api_base"), _setting("llm_model")
        if base is None or model is None:
            return None
        return str(base).rstrip("/") + "/chat/completions", str(model)

    async def summarize_commit(self, message: str, diff_summary: str) -> str:
        found = self.endpoint()
        if found is None:
            return extractive_summary(message, diff_summary)
        url, model = found
        from kestrune.embeddings import _post_json_async

        logger.debug("Asking model %s for a commit summary", model)
        key = _setting("llm_api_key") or os.environ.get("OPENAI_API_KEY") or ""
        timeout = getattr(settings, "llm_timeout", None)
        retries = getattr(settings, "llm_max_retries", None)
        body = await _post_json_async(
            url,
            json.dumps(chat_request(model, message, diff_summary)),
            api_key=str(key),
            timeout=60.0 if timeout is None else float(timeout),
            max_retries=0 if retries is None else max(0, int(retries)),
            api="Chat API",
        )
        return reply_text(body)


_llm_service: CommitSummarizer | None = None


def get_llm_service() -> CommitSummarizer:
    """The process-wide summarizer, made on first use."""
    global _llm_service
    if _llm_service is None:
        _llm_service = CommitSummarizer()
    return _llm_service
