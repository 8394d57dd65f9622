"""The value cache's JSON text is exactly json.dumps' and reads as json.loads."""

from __future__ import annotations

import enum
import json
import math
import random

import pytest
import redis as reference

from kestrune import _testing


class Color(enum.IntEnum):
    RED = 1


class Text(str):
    pass


VALUES = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**70, 1.0, -0.0, 0.1, 1e16, 1e-5, 123456789.123,
    float("nan"), float("inf"), float("-inf"), "", "plain", 'q"b\\s/', "\n\r\t\b\f\x00\x1f\x7f",
    "é€𝄞", "\ud800 lone", [], {}, (1, "a"), [1, [2, [3, {}]]],
    {"b": 1, "a": 2}, {1: "i", 2.5: "f", True: "t", None: "n", float("nan"): "x"},
    Color.RED, Text("sub"), {"k": Color.RED}, [{"deep": [[[[[]]]]]}],
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_dumps_matches_the_json_module(value):
    assert _testing.redis_json_dumps(value) == json.dumps(value)


# Cache entries written by earlier versions: the text must stay byte for byte
# what it was, so that stored entries keep their keys' meaning and readers of
# the raw text see no change.
GOLDEN = [
    ({"hits": [{"id": "00000000-0000-0000-0000-000000000001", "score": 0.87, "name": "parse_block",
                "start_line": 10, "text": 'def f(x):\n    return "x"\t# é €\n'}], "total": 1},
     '{"hits": [{"id": "00000000-0000-0000-0000-000000000001", "score": 0.87, "name": "parse_block", '
     '"start_line": 10, "text": "def f(x):\\n    return \\"x\\"\\t# \\u00e9 \\u20ac\\n"}], "total": 1}'),
    ([1.0, -0.0, 0.1, 1e16, 1e-05, 123456789.123, 2**63 - 1, -(2**63), 2**70, True, False, None],
     "[1.0, -0.0, 0.1, 1e+16, 1e-05, 123456789.123, 9223372036854775807, -9223372036854775808, "
     "1180591620717411303424, true, false, null]"),
    ([float("nan"), float("inf"), float("-inf")], "[NaN, Infinity, -Infinity]"),
    ({"é": "\U0001d11e", "\ud800": "a\udfffb", "ctrl": "\x00\x1f\x7f\u2028"},
     '{"\\u00e9": "\\ud834\\udd1e", "\\ud800": "a\\udfffb", "ctrl": "\\u0000\\u001f\\u007f\\u2028"}'),
    ({1: "i", 2.5: "f", True: "t", None: "n", 2**70: "big", float("nan"): "x"},
     '{"1": "t", "2.5": "f", "null": "n", "1180591620717411303424": "big", "NaN": "x"}'),
    (((1, "a"), [], {}, [[[{}]]]), '[[1, "a"], [], {}, [[[{}]]]]'),
    ("plain", '"plain"'),
]


@pytest.mark.parametrize("value, text", GOLDEN, ids=range(len(GOLDEN)))
def test_cache_text_is_byte_identical_to_earlier_entries(value, text):
    assert _testing.redis_json_dumps(value) == text


@pytest.mark.parametrize("value, text", GOLDEN[:2], ids=range(2))
async def test_stored_entries_are_byte_identical(cache, redis_url, value, text):
    raw = reference.Redis.from_url(redis_url)
    try:
        await cache.set("golden", value)
        assert raw.get("golden") == text.encode()
    finally:
        raw.close()


@pytest.mark.parametrize("depth", [1000, 1001])
def test_one_depth_limit_for_cache_values(depth):
    value: list = []
    for _ in range(depth - 1):
        value = [value]
    if depth <= 1000:
        assert _testing.redis_json_dumps(value) == "[" * depth + "]" * depth
    else:
        with pytest.raises(ValueError, match="^JSON value nested too deeply$"):
            _testing.redis_json_dumps(value)


def test_dumps_errors_are_the_json_module_errors():
    loop: list = []
    loop.append(loop)
    for bad, error in [(loop, ValueError), ({(1, 2): 1}, TypeError), (object(), TypeError), ({1j}, TypeError)]:
        with pytest.raises(error) as ours:
            _testing.redis_json_dumps(bad)
        with pytest.raises(error) as theirs:
            json.dumps(bad)
        assert str(ours.value) == str(theirs.value)


TEXTS = [
    "0", "-0", "-0.0", "1e3", "1E+3", "2.5e-3", "12345678901234567890123", "[1, 2.0, -3]",
    ' {"a" : [true, false, null], "a": 2, "b": "x"} ', '"\\u00e9\\ud834\\udd1e\\/"', '"\\ud800"',
    "NaN", "-Infinity", "[Infinity]", '"tab\\tnew\\nline"', '{"k": {"k": {"k": []}}}',
]
BAD_TEXTS = ["", "[1,]", "01", "1.", "-", "nul", '"\x01"', '"\\x"', "[1] x", "{1: 2}", "'a'", "-NaN"]


@pytest.mark.parametrize("text", TEXTS)
def test_loads_matches_the_json_module(text):
    ours, theirs = _testing.redis_json_loads(text), json.loads(text)
    assert json.dumps(ours) == json.dumps(theirs) and type(ours) is type(theirs)


@pytest.mark.parametrize("text", BAD_TEXTS)
def test_loads_errors_are_the_json_module_errors(text):
    with pytest.raises(json.JSONDecodeError) as ours:
        _testing.redis_json_loads(text)
    with pytest.raises(json.JSONDecodeError) as theirs:
        json.loads(text)
    assert str(ours.value) == str(theirs.value)


def random_value(rng: random.Random, depth: int = 0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randint(-(2**66), 2**66)
    if kind == 2:
        return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-30, 30), math.pi])
    if kind in (3, 4, 5):
        return "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0, 0x2FFF), rng.randrange(0x10000, 0x10FFF)]))
                       for _ in range(rng.randrange(12)))
    if kind in (6, 7):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {random_value(rng, 9) if rng.random() < 0.8 else rng.randrange(9): random_value(rng, depth + 1)
            for _ in range(rng.randrange(5))}


def test_random_values_round_trip_like_the_json_module():
    rng = random.Random(7)
    for _ in range(2000):
        value = random_value(rng)
        try:
            expected = json.dumps(value)
        except TypeError:
            continue
        text = _testing.redis_json_dumps(value)
        assert text == expected
        assert json.dumps(_testing.redis_json_loads(text)) == json.dumps(json.loads(text))


def test_special_characters_at_every_position_of_a_word():
    # The codec scans eight bytes at a time: put each kind of character that
    # ends a plain run at every offset around the word boundaries.
    specials = ['"', "\\", "\n", "\x00", "\x1f", "\x7f", "~", " ", "é", "\u20ac", "\U0001d11e", "\x80"]
    for length in range(0, 20):
        for at in range(length + 1):
            for special in specials:
                text = "a" * at + special + "b" * (length - at)
                encoded = _testing.redis_json_dumps(text)
                assert encoded == json.dumps(text)
                assert _testing.redis_json_loads(encoded) == text
                raw = json.dumps(text, ensure_ascii=False)
                if "\x00" not in raw and "\x1f" not in raw and "\n" not in raw:
                    assert _testing.redis_json_loads(raw) == json.loads(raw)
                assert _testing.redis_json_loads(json.dumps({text: 1})) == {text: 1}
