"""The core's JSON writer against json.dumps, in each form the modules use."""

from __future__ import annotations

import enum
import json
import math

import pytest

from kestrune import _testing as t

MAX_DEPTH = 1000


class IntE(enum.IntEnum):
    A = 1


class StrE(str, enum.Enum):
    S = "s"


class MyStr(str):
    pass


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyList(list):
    pass


class MyTuple(tuple):
    pass


class ItemsDict(dict):
    """json.dumps asks a dict subclass for its items(); the writer reads the dict."""

    def items(self):
        return [("other", 0)]


FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 123.0, 100000.0, 1e15, 1e16, 1e17, 123456789012345680.0, 1e-4, 1e-5,
    1.5e-7, 5e-324, 1.7976931348623157e308, math.pi, 2.5e22, -2.5e-22, 9007199254740993.0,
]
STRINGS = [
    "", "plain", 'q"b\\s/', "\n\r\t\b\f\x00\x1f\x7f\x80", "é", "ÿ" * 40, "€uro", "\U0001d11e",
    "mix é € \U0001f600 end", "\u2028\u2029", "x" * 100 + '"' + "y" * 30,
]
VALUES = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63), 2**64 - 1, *FLOATS, *STRINGS,
    [], {}, (), (1, "a"), [1, [2, [3, {}]]], [1.0, 2, 3.5, "x", 4.0, None, 5.5],
    {"b": 1, "a": 2, "é": 3, "\U0001d11e": 4, "z": 5},
    {1: "i", 2.5: "f", True: "t", None: "n", False: "F", 2**70: "big", 1e16: "e", -0.0: "z"},
    {"1": "s", 1: "i"},
    IntE.A, StrE.S, MyStr("sub"), MyInt(5), MyFloat(2.5), MyList([1, 2]), MyTuple((1, 2)),
    {IntE.A: 1, MyStr("k"): 2, MyFloat(1.5): 3, MyInt(7): 4}, {"k": [IntE.A, StrE.S]},
]
NON_FINITE = [float("nan"), float("inf"), float("-inf")]


def mixed_keys(value) -> bool:
    return isinstance(value, dict) and len({type(k) for k in value}) > 1


PYTHON_CASES = [(v, False) for v in VALUES + NON_FINITE + [[1.0, *NON_FINITE]]]
PYTHON_CASES += [(v, True) for v, _ in PYTHON_CASES if not mixed_keys(v)]  # json.dumps cannot order those


@pytest.mark.parametrize("value, sort_keys", PYTHON_CASES, ids=repr)
def test_python_form_is_json_dumps(value, sort_keys):
    assert t.dumps(value, sort_keys) == json.dumps(value, sort_keys=sort_keys)
    assert t.write_json(value, form="python", sort_keys=sort_keys, escape_lone_surrogates=True) == json.dumps(
        value, sort_keys=sort_keys)


@pytest.mark.parametrize("value, sort_keys", PYTHON_CASES, ids=repr)
def test_python_utf8_form_is_json_dumps_without_ensure_ascii(value, sort_keys):
    expected = json.dumps(value, sort_keys=sort_keys, ensure_ascii=False)
    assert t.write_json(value, form="python_utf8", sort_keys=sort_keys) == expected


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_wire_form_with_repr_floats_is_compact_utf8_json_dumps(value):
    expected = json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    assert t.write_json(value) == expected


@pytest.mark.parametrize(
    "value, shortest, point",
    [
        (1.0, "1", "1.0"), (-0.0, "-0", "-0.0"), (123.0, "123", "123.0"), (100000.0, "1e+05", "1e+05"),
        (0.1, "0.1", "0.1"), (1e15, "1e+15", "1e+15"), (1e16, "1e+16", "1e+16"), (1e-4, "1e-04", "1e-04"),
        (1e-5, "1e-05", "1e-05"), (1234567.0, "1234567", "1234567.0"), (5e-324, "5e-324", "5e-324"),
        (123456789012345680.0, "123456789012345680", "123456789012345680.0"), (2.5e22, "2.5e+22", "2.5e+22"),
    ],
)
def test_wire_float_forms(value, shortest, point):
    assert t.write_json([value, value], floats="shortest") == f"[{shortest},{shortest}]"
    assert t.write_json([value, value], floats="point") == f"[{point},{point}]"
    assert float(shortest) == value and float(point) == value
    # Outside a run of floats (a lone value, a dict member) the text is the same.
    assert t.write_json({"v": value}, floats="point") == f'{{"v":{point}}}'


@pytest.mark.parametrize("floats", ["repr", "shortest", "point"])
@pytest.mark.parametrize("value", NON_FINITE, ids=repr)
def test_wire_form_refuses_non_finite_floats_but_not_such_keys(value, floats):
    for where in (value, [1.0, value], [value], {"k": value}, ["x", value]):
        with pytest.raises(ValueError, match="^Out of range float values are not JSON compliant$"):
            t.write_json(where, floats=floats)
    assert t.write_json({value: 1}, floats=floats) == json.dumps({value: 1}, separators=(",", ":"))


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, 2**70, -(2**100), 10**40])
def test_ints_beyond_64_bits_are_digits_or_overflow(value):
    assert t.write_json([value]) == f"[{value}]"
    assert t.write_json({value: value}, form="python") == json.dumps({value: value})
    with pytest.raises(OverflowError, match="^int too large to convert to JSON$"):
        t.write_json([value], big_int_digits=False)
    with pytest.raises(OverflowError):
        t.dumps(value)
    assert t.write_json({value: 1}, big_int_digits=False) == f'{{"{value}":1}}'  # keys are text


LONE_SURROGATES = ["\ud800", "a\udfffb", "é\ud800", "\U0001f600\udc00", "\udbff" * 3]


@pytest.mark.parametrize("text", LONE_SURROGATES, ids=repr)
def test_lone_surrogates_are_escaped_only_where_json_dumps_is_the_rule(text):
    assert t.write_json(text, form="python", escape_lone_surrogates=True) == json.dumps(text)
    assert t.write_json({text: [text]}, form="python", escape_lone_surrogates=True) == json.dumps({text: [text]})
    for call in (lambda: t.write_json(text), lambda: t.write_json(["ok", {"k": text}]),
                 lambda: t.write_json(text, form="python"), lambda: t.dumps([text])):
        with pytest.raises(UnicodeEncodeError):
            call()


def test_a_surrogate_pair_is_one_code_point():
    assert t.write_json("\ud834\udd1e", form="python", escape_lone_surrogates=True) == json.dumps("\ud834\udd1e")


def test_special_characters_at_every_position_in_each_representation():
    # Plain runs are scanned a word at a time; the str's own representation
    # (1, 2 or 4 bytes a character) decides the path.
    specials = ['"', "\\", "\n", "\x00", "\x1f", "\x7f", "~", " ", "é", "\u20ac", "\U0001d11e", "\x80"]
    for width in ["a", "ÿ", "\u0101", "\U0001f600"]:
        for length in range(0, 18):
            for at in range(length + 1):
                for special in specials:
                    text = width * at + special + "b" * (length - at)
                    assert t.write_json(text, form="python") == json.dumps(text)
                    assert t.write_json(text) == json.dumps(text, ensure_ascii=False)


def test_subclasses_keep_today_behaviour():
    # As their base; a dict subclass is read as a dict, not through items().
    assert t.write_json(ItemsDict(a=1)) == '{"a":1}'
    assert t.dumps(ItemsDict(a=1)) == '{"a": 1}'
    # With exact types only, a subclass is not the writer's.
    for value in [MyStr("s"), MyInt(1), MyFloat(1.0), MyList(), MyTuple(), ItemsDict(), [IntE.A]]:
        with pytest.raises(TypeError, match="is not JSON serializable"):
            t.write_json(value, form="python", exact_types=True)
    assert t.write_json({MyStr("k"): 1, IntE.A: 2}, form="python", exact_types=True) == '{"k": 1, "1": 2}'


@pytest.mark.parametrize(
    "value, options, error, message",
    [
        (object(), {}, TypeError, "^Object of type object is not JSON serializable$"),
        ({1, 2}, {}, TypeError, "^Object of type set is not JSON serializable$"),
        ([b"x"], {}, TypeError, "^Object of type bytes is not JSON serializable$"),
        ({(1, 2): 1}, {}, TypeError, "^keys must be str, int, float, bool or None, not tuple$"),
        ({1: 1}, {"str_keys_only": True}, TypeError, "^keys must be str$"),
        ({None: 1}, {"str_keys_only": True}, TypeError, "^keys must be str$"),
    ],
)
def test_errors_are_worded_as_json_dumps_words_them(value, options, error, message):
    with pytest.raises(error, match=message):
        t.write_json(value, **options)
    if not options:
        with pytest.raises(error) as theirs:
            json.dumps(value)
        assert str(theirs.value) == message.strip("^$")


def nested(depth: int, inner=None):
    value = [] if inner is None else inner
    for _ in range(depth - 1):
        value = [value]
    return value


def nested_dicts(depth: int):
    value: dict = {}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


@pytest.mark.parametrize("form", ["wire", "python"])
def test_depth_limit_and_cycles(form):
    colon, comma = (": ", ", ") if form == "python" else (":", ",")
    for value, expected in [
        (nested(MAX_DEPTH), "[" * MAX_DEPTH + "]" * MAX_DEPTH),
        (nested(MAX_DEPTH, [1.0, "x"]), "[" * MAX_DEPTH + f'1.0{comma}"x"' + "]" * MAX_DEPTH),
        (nested_dicts(MAX_DEPTH), f'{{"k"{colon}' * (MAX_DEPTH - 1) + "{}" + "}" * (MAX_DEPTH - 1)),
    ]:
        assert t.write_json(value, form=form) == expected
    for value in (nested(MAX_DEPTH + 1), nested_dicts(MAX_DEPTH + 1), nested(MAX_DEPTH * 5), [nested(MAX_DEPTH)]):
        with pytest.raises(ValueError, match="^JSON value nested too deeply$"):
            t.write_json(value, form=form)
    loop: list = []
    loop.append(loop)
    inner: dict = {}
    outer = {"a": [1, {"b": inner}]}
    inner["back"] = outer
    deep_cycle = nested(MAX_DEPTH - 5, loop)  # the cycle begins near the limit
    for value in (loop, outer, deep_cycle, (1, [loop])):
        with pytest.raises(ValueError, match="^Circular reference detected$"):
            t.write_json(value, form=form)
    shared = [1]
    assert t.write_json([shared, shared, {"s": shared}], form=form) == json.dumps(
        [shared, shared, {"s": shared}], **({} if form == "python" else {"separators": (",", ":")}))


def test_tree_conversion_has_the_same_limit_and_words():
    assert t.dumps_tree(nested(MAX_DEPTH)) == "[" * MAX_DEPTH + "]" * MAX_DEPTH
    with pytest.raises(ValueError, match="^JSON value nested too deeply$"):
        t.dumps_tree(nested(MAX_DEPTH + 1))
    loop: list = []
    loop.append(loop)
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        t.dumps_tree([loop])


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"_key": "old", "a": 1}, '{"_key":"K/é","a":1}'),
        ({"a": 1, "_key": None, "b": [2]}, '{"a":1,"_key":"K/é","b":[2]}'),
        ({"a": {"_key": "inner"}}, '{"a":{"_key":"inner"},"_key":"K/é"}'),
        ({}, '{"_key":"K/é"}'),
    ],
)
def test_dict_with_a_member_set(value, expected):
    assert t.write_json(value, member=("_key", "K/é")) == expected


def test_sort_keys_orders_by_code_point_and_key_text():
    value = {"b": 1, "é": 2, "\U0001d11e": 3, "\uffff": 4, "a": {"z": 1, "y": 2}, "B": 5}
    assert t.write_json(value, form="python", sort_keys=True) == json.dumps(value, sort_keys=True)
    # Non-str keys order by their JSON text.
    assert t.dumps({2: "a", "10": "b", 1.5: "c", None: "d"}, True) == '{"1.5": "c", "10": "b", "2": "a", "null": "d"}'
