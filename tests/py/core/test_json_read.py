"""The core's one-pass reader builds the same Python values as json.loads."""

from __future__ import annotations

import json
import math

import pytest

from kestrune import _testing as t

DOCUMENTS = [
    "null", "true", "0", "-0", "-0.0", "1.5e3", "0.1", "1e-400", "123456789012345678901234567890",
    "-9223372036854775809", "18446744073709551615", '""', '"plain ascii text longer than a word"',
    '"h\\u00e9llo \\ud83d\\ude00 \\n\\t\\"\\\\\\/"', '"caf\u00e9 \u20ac \U0001F600"',
    '{"a": 1, "b": 2, "a": 3}', '{"k": {"k": {"k": []}}, "k2": [{}, [], ""]}',
    '[{"id": 1, "name": "x"}, {"id": 2, "name": "y"}, {"name": "z", "id": 3}]',
    '{"\u00e9t\u00e9": "\u00e9", "long key that the key cache does not keep because it is over forty-eight bytes": 1}',
    " [1, 2.5, true, false, null] ", "[" * 500 + "]" * 500,
]


@pytest.mark.parametrize("text", DOCUMENTS, ids=lambda s: s[:40])
def test_equals_json_loads(text):
    ours = t.read_json(text.encode())
    assert ours == json.loads(text)
    assert repr(ours) == repr(json.loads(text))  # types, order and -0.0 included


def test_repeated_keys_share_one_str():
    rows = t.read_json(b'[{"name": 1}, {"name": 2}]')
    assert list(rows[0])[0] is list(rows[1])[0]


@pytest.mark.parametrize("text, python, wire, whole", [
    ("1e400", math.inf, ValueError, ValueError),
    ("NaN", math.nan, ValueError, ValueError),
    ("-Infinity", -math.inf, ValueError, ValueError),
    ("18446744073709551615", 2**64 - 1, 2**64 - 1, 2**64 - 1),
    ("18446744073709551616", 2**64, 1.8446744073709552e19, 1.8446744073709552e19),
    ("2.0", 2.0, 2.0, 2),
    ("-0.0", -0.0, -0.0, 0),
    ("1e19", 1e19, 1e19, 1e19),
    ("[0.5]", [0.5], [0.5], [0.5]),
])
def test_number_rules(text, python, wire, whole):
    for numbers, expected in (("python", python), ("wire", wire), ("wire_whole_as_int", whole)):
        if expected is ValueError:
            with pytest.raises(ValueError):
                t.read_json(text.encode(), numbers)
            continue
        got = t.read_json(text.encode(), numbers)
        if isinstance(expected, float) and math.isnan(expected):
            assert math.isnan(got)
        else:
            assert got == expected and type(got) is type(expected), (numbers, got)


@pytest.mark.parametrize("text, message", [
    (b"", "unexpected end of input"),
    (b"[1,]", "unexpected character"),
    (b'"\\ud800"', "lone surrogate in string"),
    (b'"\xff"', "invalid UTF-8 in string"),
    (b'{"\xed\xa0\x80": 1}', "invalid UTF-8 in string"),
    (b'["ok", "caf\xc3"]', "invalid UTF-8 in string"),
    (b"{} x", "trailing characters after the JSON value"),
    (b"[" * 1001 + b"]" * 1001, "JSON value nested too deeply"),
])
def test_malformed_text_raises(text, message):
    with pytest.raises(ValueError, match=message):
        t.read_json(text)


def test_keys_that_differ_in_one_byte_stay_apart():
    # Keys of every length up to past the longest the key cache keeps, each
    # beside every key that differs from it in one byte (first, middle, last,
    # and inside the overlap of the two words read from its ends), each read
    # in two rows: more keys than the cache holds, so some are pushed out.
    keys = []
    for n in range(52):
        keys.append("k" * n)
        keys.extend("k" * i + "\u00e9" + "k" * (n - i - 1) for i in range(n))
        keys.extend("k" * i + "j" + "k" * (n - i - 1) for i in range(n))
    text = json.dumps([{k: i for i, k in enumerate(keys)}] * 2)
    ours = t.read_json(text.encode())
    assert repr(ours) == repr(json.loads(text))
