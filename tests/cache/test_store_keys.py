"""Cache keys, canonical parameter texts and the time-to-live classes."""

from __future__ import annotations

import dataclasses
import datetime
from collections import OrderedDict

import pytest


def test_module_exports_and_key_record(store):
    assert store.__all__ == ("Cache", "CacheKey", "Ttl", "make_key")
    assert dataclasses.is_dataclass(store.CacheKey)
    assert [f.name for f in dataclasses.fields(store.CacheKey)] == ["op_id", "method", "path", "params"]
    assert store.CacheKey.__annotations__["params"] == "tuple[tuple[str, str], ...]"
    assert store.make_key.__annotations__["return"] == "CacheKey"


def test_ttl_classes_are_named_floats(store):
    expected = {
        "LIVE_EOD": 60.0, "LIVE_INTRADAY": 30.0, "LIVE_TICK": 15.0, "HISTORY": 604800.0,
        "LAGGING_EOD": 1800.0, "STATIC": 86400.0, "STATEMENTS": 43200.0, "MACRO_LIVE": 1800.0,
        "FUNDS_NAV": 1800.0, "MACRO_PERIODIC": 43200.0,
    }
    assert store.Ttl.__annotations__ == dict.fromkeys(expected, "Final")
    for name, seconds in expected.items():
        value = getattr(store.Ttl, name)
        assert type(value) is float and value == seconds
    assert store.Ttl.__slots__ == () and store.Ttl.__bases__ == (object,)


def test_key_is_frozen_hashable_and_never_a_tuple(store):
    a = store.make_key("eod.ohlcv", "get", "/eod", {"symbol": "VNM"})
    b = store.make_key("eod.ohlcv", "GET", "/eod", {"symbol": "VNM"})
    assert a == b and hash(a) == hash(b)
    assert {a: 1}[b] == 1
    assert a != ("eod.ohlcv", "GET", "/eod", (("symbol", '"VNM"'),))
    assert repr(a) == "CacheKey(op_id='eod.ohlcv', method='GET', path='/eod', params=(('symbol', '\"VNM\"'),))"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.method = "POST"
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        a < b


@pytest.mark.parametrize("params", [None, {}, {"a": None, "b": None}], ids=["none", "empty", "all-none"])
def test_missing_parameters_give_an_empty_tuple(store, params):
    assert store.make_key("x", "GET", "/p", params).params == ()


@pytest.mark.parametrize(
    ("left", "right"),
    [
        (("x", "get", "/p", {"a": 1, "b": 2}), ("x", "GET", "/p", {"b": 2, "a": 1})),
        (("x", "Get", "/p", {"v": [1, 2]}), ("x", "gEt", "/p", {"v": (1, 2)})),
        (("x", "GET", "/p", {"v": {"a": 1, "b": 2}}), ("x", "GET", "/p", {"v": {"b": 2, "a": 1}})),
        (("x", "GET", "/p", {"a": 1, "skip": None}), ("x", "GET", "/p", {"a": 1})),
        (("x", "straße", "/p", None), ("x", "STRASSE", "/p", None)),
    ],
    ids=["order", "method-case+list-tuple", "nested-dict-order", "none-dropped", "unicode-upper"],
)
def test_equal_requests_give_equal_keys(store, left, right):
    assert store.make_key(*left) == store.make_key(*right)


@pytest.mark.parametrize(
    ("left", "right"),
    [
        ({"v": "5"}, {"v": 5}),
        ({"v": 1}, {"v": 1.0}),
        ({"v": 1}, {"v": True}),
        ({"v": 0}, {}),
        ({"v": False}, {}),
        ({"v": ""}, {}),
        ({"v": []}, {}),
    ],
    ids=["str-vs-int", "int-vs-float", "int-vs-bool", "zero", "false", "empty-str", "empty-list"],
)
def test_values_that_differ_give_different_keys(store, left, right):
    assert store.make_key("x", "GET", "/p", left) != store.make_key("x", "GET", "/p", right)


def test_op_id_and_path_are_kept_as_given(store):
    base = store.make_key("eod.ohlcv", "GET", "/eod", None)
    assert store.make_key("EOD.ohlcv", "GET", "/eod", None) != base
    assert store.make_key("eod.ohlcv", "GET", "/eod/", None) != base


class Unencodable:
    def __str__(self):
        raise TypeError("no text")

    def __repr__(self):
        return "<Unencodable>"


def _circular():
    items = [1]
    items.append(items)
    return items


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ("VNM", '"VNM"'),
        ("Hà Nội", '"Hà Nội"'),
        ('a"b', '"a\\"b"'),
        (5, "5"),
        (1.5, "1.5"),
        (True, "true"),
        ((1, "a"), '[1, "a"]'),
        ({"b": 1, "a": [2]}, '{"a": [2], "b": 1}'),
        ({3}, '"{3}"'),
        (datetime.date(2024, 1, 2), '"2024-01-02"'),
        ({(1, 2): "x"}, "{(1, 2): 'x'}"),
        ({1: "a", "b": 2}, "{1: 'a', 'b': 2}"),
        (_circular(), "[1, [...]]"),
        (Unencodable(), "<Unencodable>"),
    ],
    ids=["str", "non-ascii", "escape", "int", "float", "bool", "tuple", "dict-sorted", "set", "date",
         "tuple-keys", "mixed-keys", "circular", "str-fails"],
)
def test_canonical_texts(store, value, text):
    assert store._canon(value) == text
    assert store.make_key("x", "GET", "/p", {"v": value}).params == (("v", text),)


def test_other_encoder_failures_reach_the_caller(store):
    class Broken:
        def __str__(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        store.make_key("x", "GET", "/p", {"v": Broken()})


def test_names_become_text_and_ties_order_by_value(store):
    key = store.make_key("x", "GET", "/p", {"1": "b", 1: "a", "z": 0, 2.5: 1})
    assert key.params == (("1", '"a"'), ("1", '"b"'), ("2.5", "1"), ("z", "0"))


def test_canonical_text_is_looked_up_at_each_call(store, monkeypatch):
    monkeypatch.setattr(store, "_canon", lambda value: "<" + type(value).__name__ + ">")
    assert store.make_key("x", "GET", "/p", {"a": 1}).params == (("a", "<int>"),)


class MyStr(str):
    pass


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((1, "GET", "/p", None), "Argument 'op_id' has incorrect type (expected str, got int)"),
        (("x", None, "/p", None), "Argument 'method' has incorrect type (expected str, got NoneType)"),
        (("x", "GET", MyStr("/p"), None), "Argument 'path' has incorrect type (expected str, got MyStr)"
         ". Subclasses of built-in types are refused: pass a plain str."),
        (("x", "GET", "/p", OrderedDict(a=1)), "Argument 'params' has incorrect type (expected dict, got OrderedDict)"
         ". Subclasses of built-in types are refused: pass a plain dict."),
        (("x", "GET", "/p", [("a", 1)]), "Argument 'params' has incorrect type (expected dict, got list)"),
        ((None, None, "/p", None), "Argument 'op_id' has incorrect type (expected str, got NoneType)"),
    ],
    ids=["op_id", "method-none", "path-subclass", "params-ordereddict", "params-list", "first-wins"],
)
def test_make_key_refuses_other_types(store, args, message):
    with pytest.raises(TypeError) as info:
        store.make_key(*args)
    assert str(info.value) == message


def test_make_key_takes_keywords(store):
    assert store.make_key(op_id="x", method="get", path="/p", params={"a": 1}) == store.make_key(
        "x", "GET", "/p", {"a": 1}
    )
