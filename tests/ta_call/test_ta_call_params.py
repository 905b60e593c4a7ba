"""Checking and normalising the keyword parameters of a TA-Lib function."""

from __future__ import annotations

import decimal
import fractions
import sys

import numpy as np
import pytest

from velmora.exceptions import ValidationError

BB_VALID = "timeperiod, nbdevup, nbdevdn, matype"


def not_a_parameter(name, key, valid):
    return f"`{name}` không có tham số `{key}`. Các tham số hợp lệ: {valid}."


def not_an_integer(name, key, value):
    return (
        f"`{name}`: tham số `{key}` phải là số nguyên, nhận {value}. TA-Lib cắt phần thập phân "
        f"trong im lặng, nên `{key}=14.5` sẽ chạy như `{key}=14` mà không báo gì."
    )


def not_a_number(name, key, value):
    return f"`{name}`: tham số `{key}` phải là một số, nhận {value}."


@pytest.fixture
def with_bool_default(ta, monkeypatch):
    """A function description whose only parameter defaults to a bool."""
    monkeypatch.setitem(ta._META, "FLAGGED", (("real",), {"flag": True}))
    return "FLAGGED"


REFUSED = [
    ("SMA", {"timeperiod": 14.5}, not_an_integer("SMA", "timeperiod", "14.5")),
    ("SMA", {"timeperiod": 14.0}, not_an_integer("SMA", "timeperiod", "14.0")),
    ("SMA", {"timeperiod": True}, not_an_integer("SMA", "timeperiod", "True")),
    ("SMA", {"timeperiod": np.float64(3)}, not_an_integer("SMA", "timeperiod", repr(np.float64(3)))),
    ("SMA", {"timeperiod": "14"}, not_an_integer("SMA", "timeperiod", "'14'")),
    ("SMA", {"timeperiod": None}, not_an_integer("SMA", "timeperiod", "None")),
    ("BBANDS", {"nbdevup": True}, not_a_number("BBANDS", "nbdevup", "True")),
    ("BBANDS", {"nbdevup": np.True_}, not_a_number("BBANDS", "nbdevup", repr(np.True_))),
    ("BBANDS", {"nbdevup": "2"}, not_a_number("BBANDS", "nbdevup", "'2'")),
    ("BBANDS", {"nbdevup": decimal.Decimal("2")}, not_a_number("BBANDS", "nbdevup", "Decimal('2')")),
    ("BBANDS", {"nbdevup": 1j}, not_a_number("BBANDS", "nbdevup", "1j")),
    ("BBANDS", {"matype": 1.0}, not_an_integer("BBANDS", "matype", "1.0")),
    ("SMA", {"period": 14}, not_a_parameter("SMA", "period", "timeperiod")),
    ("BBANDS", {"nbdev": 2.0}, not_a_parameter("BBANDS", "nbdev", BB_VALID)),
    ("CDLDOJI", {"penetration": 0.3}, not_a_parameter("CDLDOJI", "penetration", "không có tham số nào")),
    # the first bad keyword in the caller's order is reported, whichever test it fails
    ("SMA", {"foo": 1, "timeperiod": 1.5}, not_a_parameter("SMA", "foo", "timeperiod")),
    ("SMA", {"timeperiod": 1.5, "foo": 1}, not_an_integer("SMA", "timeperiod", "1.5")),
    ("BBANDS", {"timeperiod": 5, "nbdevup": "x", "matype": 0.5}, not_a_number("BBANDS", "nbdevup", "'x'")),
]


@pytest.mark.parametrize("name, params, message", REFUSED)
def test_refused_parameters(ta, name, params, message):
    before = dict(params)
    with pytest.raises(ValidationError) as info:
        ta._kiem_tham_so(name, params)
    err = info.value
    assert (err.code, str(err), err.__cause__) == ("VM_TA_PARAM", message, None)
    assert params == before


CALL_REFUSED = [REFUSED[i] for i in (0, 1, 2, 3, 6, 8, 12, 14, 15)]


@pytest.mark.parametrize("name, params, message", CALL_REFUSED)
def test_call_refuses_the_same_parameters(ta, replace_function, name, params, message):
    fn = replace_function(name)
    with pytest.raises(ValidationError) as info:
        ta.call(name, np.zeros(3), **params)
    assert str(info.value) == message and info.value.code == "VM_TA_PARAM"
    assert fn.calls == []


def test_non_str_key_is_shown_as_text(ta):
    with pytest.raises(ValidationError, match="không có tham số `1`"):
        ta._kiem_tham_so("SMA", {1: 2})


@pytest.mark.parametrize(
    "name, params, expected",
    [
        ("SMA", {}, {}),
        ("SMA", {"timeperiod": 5}, {"timeperiod": 5}),
        ("SMA", {"timeperiod": np.int64(5)}, {"timeperiod": 5}),
        ("SMA", {"timeperiod": np.uint8(7)}, {"timeperiod": 7}),
        ("BBANDS", {"nbdevup": 2}, {"nbdevup": 2.0}),
        ("BBANDS", {"nbdevup": np.float32(1.5)}, {"nbdevup": 1.5}),
        ("BBANDS", {"nbdevup": fractions.Fraction(1, 4)}, {"nbdevup": 0.25}),
        ("CDLMORNINGSTAR", {"penetration": 0}, {"penetration": 0.0}),
        (
            "BBANDS",
            {"matype": np.int16(1), "nbdevdn": 1, "timeperiod": 9},
            {"matype": 1, "nbdevdn": 1.0, "timeperiod": 9},
        ),
    ],
)
def test_accepted_parameters_are_converted_to_the_type_of_their_default(ta, name, params, expected):
    assert ta._kiem_tham_so(name, params) is None
    result = ta._chuan_hoa(name, params)
    assert result == expected and result is not params
    assert list(result) == list(params)
    for key, value in result.items():
        assert type(value) is type(ta._meta(name)[1][key])


def test_exact_values_are_kept_as_they_are(ta):
    value = 123456789
    pen = 0.25
    result = ta._chuan_hoa("BBANDS", {"timeperiod": value, "nbdevup": pen})
    assert result["timeperiod"] is value and result["nbdevup"] is pen


def test_empty_parameters_still_read_the_description(ta):
    with pytest.raises(Exception, match="not supported"):
        ta._kiem_tham_so("NO_SUCH_FUNCTION", {})
    with pytest.raises(Exception, match="not supported"):
        ta._chuan_hoa("NO_SUCH_FUNCTION", {})


def test_bool_default_accepts_numbers_but_not_bools(ta, with_bool_default):
    name = with_bool_default
    for value in (1, 0.5, np.int64(2)):
        ta._kiem_tham_so(name, {"flag": value})
        assert ta._chuan_hoa(name, {"flag": value})["flag"] is value
    with pytest.raises(ValidationError) as info:
        ta._kiem_tham_so(name, {"flag": True})
    assert str(info.value) == not_a_number(name, "flag", "True")


def test_normalising_leaves_unknown_keys_alone_and_lets_conversion_errors_through(ta):
    value = object()
    assert ta._chuan_hoa("SMA", {"other": value})["other"] is value
    with pytest.raises(ValueError):
        ta._chuan_hoa("SMA", {"timeperiod": "x"})
    with pytest.raises(TypeError):
        ta._chuan_hoa("BBANDS", {"nbdevup": None})


def test_numbers_are_judged_through_the_module_binding(ta, monkeypatch):
    class Numbers:
        class Integral:
            pass

        Real = Integral

    monkeypatch.setattr(ta, "numbers", Numbers)
    with pytest.raises(ValidationError, match="phải là số nguyên, nhận 5"):
        ta._kiem_tham_so("SMA", {"timeperiod": 5})


def test_unimportable_exceptions_fail_before_anything_else(ta, monkeypatch):
    monkeypatch.setitem(sys.modules, "velmora.exceptions", None)
    with pytest.raises(ImportError):
        ta._kiem_tham_so("NO_SUCH_FUNCTION", {})


@pytest.mark.parametrize("fn", ["_kiem_tham_so", "_chuan_hoa"])
@pytest.mark.parametrize(
    "args, match",
    [
        (("SMA", None), "'params'"),
        (("SMA", [("timeperiod", 3)]), "'params'"),
        ((b"SMA", {}), "'name'"),
        (("SMA",), "missing 1 required positional argument"),
    ],
)
def test_argument_types(ta, fn, args, match):
    with pytest.raises(TypeError, match=match):
        getattr(ta, fn)(*args)


def test_dict_subclass_is_refused(ta):
    class Params(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got Params"):
        ta._kiem_tham_so("SMA", Params())
