"""The size limit and the stored form of a baseline's text (no server needed)."""

from __future__ import annotations

import base64
import zlib

import pytest

import kestrune.indexer.snapvault as snapvault_module
from kestrune.indexer.snapvault import Snapvault
from snapvault_fixtures import debug_lines  # noqa: F401

DECODE_FAILED = "Failed to decode file baseline payload: %s"
SETTING = "ast_delta_baseline_max_file_kb"
ABSENT = object()


def reference_payload(text: str) -> str:
    return base64.b64encode(zlib.compress(text.encode("utf-8"), 3)).decode("ascii")


@pytest.mark.parametrize("value, limit", [
    (ABSENT, 262_144),
    (None, 0),
    (False, 0),
    ("", 0),
    (0, 0),
    (-1, 0),
    (-0.5, 0),
    (0.5, 0),
    (1.9, 1024),
    (1, 1024),
    (True, 1024),
    (" 3 ", 3072),
    ("0", 0),
    ("-2", 0),
    (256, 262_144),
    (2**60, 2**70),
])
def test_size_limit_table(settings, value, limit):
    if value is ABSENT:
        delattr(settings, SETTING)
    else:
        setattr(settings, SETTING, value)
    assert Snapvault("demo")._max_file_bytes() == limit


@pytest.mark.parametrize("value, error", [("abc", ValueError), ("1.5", ValueError), ([1], TypeError)])
def test_size_limit_refuses_what_int_refuses(settings, value, error):
    setattr(settings, SETTING, value)
    with pytest.raises(error):
        Snapvault("demo")._max_file_bytes()


def test_size_limit_is_read_at_every_call(settings):
    vault = Snapvault("demo")
    settings.ast_delta_baseline_max_file_kb = 2
    assert vault._max_file_bytes() == 2048
    settings.ast_delta_baseline_max_file_kb = 3
    assert vault._max_file_bytes() == 3072


def test_size_limit_reads_the_bound_settings_and_lets_other_errors_through(monkeypatch):
    class Broken:
        @property
        def ast_delta_baseline_max_file_kb(self):
            raise RuntimeError("settings backend down")

    class Bare:
        pass

    monkeypatch.setattr(snapvault_module, "settings", Bare())
    assert Snapvault("demo")._max_file_bytes() == 262_144
    monkeypatch.setattr(snapvault_module, "settings", Broken())
    with pytest.raises(RuntimeError, match="settings backend down"):
        Snapvault("demo")._max_file_bytes()


ROUND_TRIP_TEXTS = [
    "",
    "x",
    "a\r\nb\r\n",
    "only\rcarriage\rreturns",
    "\tindented\twith\ttabs\n",
    "outside the BMP: \U0001F600 \U0001D11E \U00010348\n",
    "naïve café — €\u0000 nul and \ufeff BOM",
    "def f(x):\n    return x  # " + "🙂" * 3000 + "\n" * 500,
]


@pytest.mark.parametrize("text", ROUND_TRIP_TEXTS, ids=range(len(ROUND_TRIP_TEXTS)))
def test_round_trip_matches_zlib_level_3_in_base64(text):
    vault = Snapvault("demo")
    payload = vault._compress_text(text)
    assert payload == reference_payload(text)
    assert payload and payload.isascii() and "\n" not in payload
    back = vault._decompress_text(payload)
    assert back == text and type(back) is str


def test_compress_refuses_text_utf8_cannot_encode():
    vault = Snapvault("demo")
    with pytest.raises(UnicodeEncodeError):
        vault._compress_text("lone \ud800 surrogate")
    for not_text in (b"bytes", None, 3):
        with pytest.raises(TypeError):
            vault._compress_text(not_text)


def _zlib_b64(raw: bytes) -> str:
    return base64.b64encode(zlib.compress(raw, 3)).decode()


DECODE_FAILURES = {
    "empty": "",
    "not ascii": reference_payload("fine") + "é",
    "not zlib": base64.b64encode(b"plain bytes, no zlib header").decode(),
    "not utf-8": _zlib_b64(b"caf\xe9"),
    "surrogate bytes": _zlib_b64(b"\xed\xa0\x80"),
    "truncated stream": base64.b64encode(zlib.compress(b"x" * 5000, 3)[:-4]).decode(),
    "bad padding": reference_payload("abc").rstrip("="),
    "not text": None,
    "bytes": reference_payload("abc").encode(),
}


@pytest.mark.parametrize("payload", DECODE_FAILURES.values(), ids=DECODE_FAILURES.keys())
def test_decode_failures_give_none_and_one_debug_line(debug_lines, payload):
    assert Snapvault("demo")._decompress_text(payload) is None
    [(msg, args)] = debug_lines()
    assert msg == DECODE_FAILED and len(args) == 1
    if isinstance(payload, str) and len(payload) > 4:
        assert payload not in str(args[0])


def python_decode(payload: str):
    """What the stored form's reading gives in Python itself, or None."""
    try:
        return zlib.decompress(base64.b64decode(payload.encode("ascii"))).decode("utf-8")
    except Exception:
        return None


LENIENT_TEXTS = ["lenient \U0001F600 reading\n" * 7, "ab", "abc\r\n", ""]


@pytest.mark.parametrize("noise", [
    lambda p: p[:4] + "\n" + p[4:] + "\n",
    lambda p: " ".join(p),
    lambda p: p[:6] + "!*~" + p[6:],
    lambda p: p + "=" * 3 + "ignored after the padding",
    lambda p: p.rstrip("="),
    lambda p: p + "A",
    lambda p: "=" + p,
], ids=["newlines", "spaces", "foreign", "after padding", "no padding", "extra char", "leading pad"])
@pytest.mark.parametrize("text", LENIENT_TEXTS, ids=range(len(LENIENT_TEXTS)))
def test_decode_reads_as_python_does(debug_lines, noise, text):
    payload = noise(reference_payload(text))
    expected = python_decode(payload)
    assert Snapvault("demo")._decompress_text(payload) == expected
    assert len(debug_lines()) == (expected is None)


def test_decoding_ignores_bytes_after_the_stream():
    raw = zlib.compress(b"kept", 3) + b"trailing"
    assert Snapvault("demo")._decompress_text(base64.b64encode(raw).decode()) == "kept"


def test_constructor_keeps_any_name_unchanged():
    for name in ("demo", "", "org/repo", None, 42):
        assert Snapvault(name)._repo_name is name
    assert Snapvault(repo_name="named")._repo_name == "named"
    with pytest.raises(TypeError):
        Snapvault()
    with pytest.raises(TypeError):
        Snapvault("a", "b")


def test_module_binds_accessor_settings_and_logger():
    import logging

    from kestrune.config import settings
    from kestrune.storage.arango import get_arango

    assert snapvault_module.get_arango is get_arango
    assert snapvault_module.settings is settings
    assert snapvault_module.logger is logging.getLogger("kestrune.indexer.snapvault")
