"""Running one TA-Lib function: inputs, result shapes, the empty shortcut, errors."""

from __future__ import annotations

import datetime

import numpy as np
import pandas as pd
import pytest
import talib

from velmora.exceptions import IndicatorError, ValidationError

TEN = np.arange(1.0, 11.0)
BB_NAMES = ("upperband", "middleband", "lowerband")


def conversion_message(position, error):
    return (
        f"`SMA`: đầu vào thứ {position} không đổi được sang dãy số thực ({error}). "
        "Cần một cột số; cột chuỗi hay cột ngày không dùng được cho chỉ báo."
    )


def dimension_message(position, ndim):
    return (
        f"`SMA`: đầu vào thứ {position} có {ndim} chiều, cần đúng 1. Chỉ báo tính trên MỘT chuỗi giá; "
        "nhiều mã thì dùng `df.velmora.<chỉ báo>(...)`, nó tự tách theo cột `symbol`."
    )


def length_message(name, lengths):
    return (
        f"`{name}`: các chuỗi đầu vào lệch độ dài ({lengths}). "
        "Chúng phải cùng độ dài vì mỗi vị trí là một thanh giá."
    )


# --- results ---------------------------------------------------------------


def test_array_input_gets_talibs_array_itself(ta, replace_function):
    out = np.linspace(0.0, 1.0, 10)
    sma = replace_function("SMA", result=out)
    assert ta.call("SMA", TEN, timeperiod=3) is out
    (args, kwargs), = sma.calls
    assert args[0] is TEN
    assert kwargs == {"timeperiod": 3}


def test_array_input_computes_like_talib(ta):
    np.testing.assert_array_equal(ta.call("SMA", TEN, timeperiod=3), talib.SMA(TEN, timeperiod=3))


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(TEN[::2], id="strided view"),
        pytest.param(np.ascontiguousarray(TEN[::-1]), id="contiguous"),
        pytest.param(np.frombuffer(TEN.tobytes()), id="read-only"),
    ],
)
def test_float64_arrays_reach_talib_uncopied(ta, replace_function, monkeypatch, value):
    def refuse(*args, **kwargs):
        raise AssertionError("converted an array that needed no conversion")

    sma = replace_function("SMA")
    monkeypatch.setattr(np, "asarray", refuse)
    ta.call("SMA", value, value)
    (args, _), = sma.calls
    assert args[0] is value and args[1] is value


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(np.arange(10), id="int64"),
        pytest.param(TEN.astype(">f8"), id="big-endian float64"),
        pytest.param(TEN.astype(np.float32), id="float32"),
        pytest.param(list(range(10)), id="list"),
        pytest.param(np.ma.masked_array(TEN), id="array subclass"),
    ],
)
def test_other_array_likes_are_converted_to_native_float64(ta, replace_function, value):
    sma = replace_function("SMA")
    ta.call("SMA", value)
    (args, _), = sma.calls
    received = args[0]
    assert type(received) is np.ndarray and received.dtype == np.dtype("float64") and received.dtype.isnative
    np.testing.assert_array_equal(received, np.asarray(value, dtype="float64"))


def test_series_input_gives_a_series_named_in_lower_case(ta):
    index = pd.date_range("2024-01-01", periods=10, name="date")
    result = ta.call("SMA", pd.Series(TEN, index=index), timeperiod=3)
    assert isinstance(result, pd.Series)
    assert result.name == "sma"
    assert result.index.equals(index)
    np.testing.assert_array_equal(result.to_numpy(), talib.SMA(TEN, timeperiod=3))


def test_several_outputs_over_a_series_give_named_series_in_talib_order(ta):
    index = pd.Index(list("abcdefghij"))
    result = ta.call("BBANDS", pd.Series(TEN, index=index), timeperiod=3)
    assert type(result) is tuple
    assert [s.name for s in result] == list(BB_NAMES)
    expected = talib.BBANDS(TEN, timeperiod=3)
    for series, values in zip(result, expected, strict=True):
        assert series.index.equals(index)
        np.testing.assert_array_equal(series.to_numpy(), values)


def test_several_outputs_over_an_array_give_talibs_tuple(ta, replace_function):
    out = (np.zeros(10), np.ones(10), np.full(10, 2.0))
    replace_function("BBANDS", result=out)
    assert ta.call("BBANDS", TEN) is out


def test_only_the_first_input_decides_the_shape(ta):
    other = pd.Series(TEN[::-1], index=range(100, 110))
    bare = ta.call("CORREL", TEN, other, timeperiod=3)
    assert type(bare) is np.ndarray

    first = pd.Series(TEN, index=range(10, 20))
    wrapped = ta.call("CORREL", first, other, timeperiod=3)
    assert wrapped.index.equals(first.index)
    np.testing.assert_array_equal(wrapped.to_numpy(), talib.CORREL(TEN, TEN[::-1], timeperiod=3))


def test_missing_values_of_a_series_become_nan(ta, replace_function):
    sma = replace_function("SMA")
    ta.call("SMA", pd.Series([1.0, None, 3.0, pd.NA], dtype="Float64"))
    (args, _), = sma.calls
    np.testing.assert_array_equal(np.isnan(args[0]), [False, True, False, True])


# --- the all-empty shortcut and calls without inputs -----------------------


@pytest.mark.parametrize(
    "name, inputs, dtypes",
    [
        ("SMA", 1, ["float64"]),
        ("BBANDS", 1, ["float64"] * 3),
        ("CDLDOJI", 4, ["int32"]),
    ],
)
def test_empty_inputs_are_answered_without_talib(ta, replace_function, name, inputs, dtypes):
    fn = replace_function(name, error=AssertionError("TA-Lib called"))
    result = ta.call(name, *[np.array([])] * inputs)
    arrays = list(result) if isinstance(result, tuple) else [result]
    assert type(result) is (tuple if len(dtypes) > 1 else np.ndarray)
    assert [a.dtype.name for a in arrays] == dtypes
    assert all(a.shape == (0,) for a in arrays)
    assert fn.calls == []


def test_empty_series_gives_an_empty_series_on_its_index(ta, replace_function):
    fn = replace_function("SMA", error=AssertionError("TA-Lib called"))
    index = pd.DatetimeIndex([], name="date")
    result = ta.call("SMA", pd.Series([], index=index, dtype="float64"))
    assert isinstance(result, pd.Series) and result.name == "sma" and result.dtype == "float64"
    assert result.index is index or result.index.equals(index)
    assert len(result) == 0 and fn.calls == []


def test_no_input_calls_talib_with_the_parameters_alone(ta, replace_function):
    out = np.array([1.0])
    fn = replace_function("SMA", result=out)
    assert ta.call("SMA", timeperiod=np.int64(4)) is out
    assert fn.calls == [((), {"timeperiod": 4})]
    assert type(fn.calls[0][1]["timeperiod"]) is int


def test_name_given_as_a_keyword_runs_without_inputs(ta):
    with pytest.raises(IndicatorError) as info:
        ta.call(name="SMA")
    assert info.value.code == "VM_TA"
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value) == f"`SMA` lỗi bên trong TA-Lib: {info.value.__cause__}"


# --- errors ----------------------------------------------------------------


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, match",
    [
        ((), {}, "missing 1 required positional argument: 'name'"),
        ((), {"timeperiod": 3}, "missing 1 required positional argument: 'name'"),
        (("SMA", TEN), {"name": "SMA"}, "multiple values for argument 'name'"),
        ((MyStr("SMA"), TEN), {}, r"'name' has incorrect type \(expected str, got MyStr\)"),
        ((None,), {}, "'name' has incorrect type"),
    ],
)
def test_name_is_required_once_and_exactly_a_str(ta, args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        ta.call(*args, **kwargs)


def test_talib_failure_while_computing_is_an_indicator_error(ta):
    with pytest.raises(IndicatorError) as info:
        ta.call("SMA", TEN, timeperiod=0)
    err = info.value
    assert err.code == "VM_TA"
    assert type(err.__cause__) is Exception
    assert str(err) == f"`SMA` lỗi bên trong TA-Lib: {err.__cause__}"


def test_only_ordinary_exceptions_of_talib_are_converted(ta, replace_function):
    replace_function("SMA", error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        ta.call("SMA", TEN)


def test_function_talibs_abstract_interface_does_not_know(ta, monkeypatch):
    monkeypatch.setattr(talib, "NOT_DESCRIBED", lambda *a: a[0], raising=False)
    with pytest.raises(Exception, match="not supported") as info:
        ta.call("NOT_DESCRIBED", TEN)
    assert type(info.value) is Exception


@pytest.mark.parametrize(
    "lengths, text",
    [
        ((5, 3), "[3, 5]"),
        ((4, 4, 6), "[4, 6]"),
        ((0, 2), "[0, 2]"),
        ((3, 1, 2, 3), "[1, 2, 3]"),
    ],
)
def test_inputs_of_unequal_length(ta, replace_function, lengths, text):
    fn = replace_function("SMA")
    with pytest.raises(ValidationError) as info:
        ta.call("SMA", *[np.zeros(n) for n in lengths])
    assert info.value.code == "VM_TA_INPUT"
    assert str(info.value) == length_message("SMA", text)
    assert info.value.__cause__ is None
    assert fn.calls == []


def test_length_is_checked_on_series_and_lists_alike(ta):
    with pytest.raises(ValidationError, match=r"\(\[2, 3\]\)"):
        ta.call("ADD", pd.Series([1.0, 2.0, 3.0]), [1, 2])


@pytest.mark.parametrize(
    "value, error_type, error_text",
    [
        (pd.Series(["a", "b"]), ValueError, "could not convert string to float: 'a'"),
        (["1.5", "x"], ValueError, "could not convert string to float: 'x'"),
        ([1.0, object()], TypeError, None),
        (
            pd.Series([datetime.date(2024, 1, 2)]),
            TypeError,
            "float() argument must be a string or a real number, not 'datetime.date'",
        ),
    ],
)
def test_unconvertible_input_names_its_position_and_chains_the_cause(ta, value, error_type, error_text):
    with pytest.raises(ValidationError) as info:
        ta.call("SMA", value)
    err = info.value
    assert err.code == "VM_TA_INPUT"
    assert type(err.__cause__) is error_type
    if error_text is not None:
        assert str(err.__cause__) == error_text
    assert str(err) == conversion_message(1, err.__cause__)


@pytest.mark.parametrize(
    "second, ndim",
    [
        (pd.DataFrame({"a": TEN, "b": TEN}), 2),
        (np.zeros((10, 1)), 2),
        (5.0, 0),
        (np.zeros((2, 5, 1)), 3),
    ],
)
def test_input_that_is_not_one_dimensional(ta, second, ndim):
    with pytest.raises(ValidationError) as info:
        ta.call("SMA", TEN, second)
    assert info.value.code == "VM_TA_INPUT"
    assert str(info.value) == dimension_message(2, ndim)
    assert info.value.__cause__ is None


def test_plain_number_as_only_input(ta):
    with pytest.raises(ValidationError) as info:
        ta.call("SMA", 5)
    assert str(info.value) == dimension_message(1, 0)


class Exploding:
    """A pandas-like input whose conversion must never be reached."""

    def to_numpy(self, **kwargs):
        raise AssertionError("input converted")


@pytest.mark.parametrize(
    "call, raised, code, text",
    [
        pytest.param(
            lambda ta: ta.call("sma", Exploding(), timeperiod=1.5),
            IndicatorError, "VM_TA_UNAVAILABLE", "không có hàm `sma`",
            id="missing function before parameters",
        ),
        pytest.param(
            lambda ta: ta.call("SMA", Exploding(), timeperiod=1.5),
            ValidationError, "VM_TA_PARAM", "tham số `timeperiod` phải là số nguyên",
            id="parameters before inputs",
        ),
        pytest.param(
            lambda ta: ta.call("SMA", ["x"], np.zeros(3), np.zeros(4)),
            ValidationError, "VM_TA_INPUT", "đầu vào thứ 1 không đổi được",
            id="failing first input hides a length mismatch",
        ),
        pytest.param(
            lambda ta: ta.call("SMA", np.zeros(3), np.zeros((3, 3)), Exploding()),
            ValidationError, "VM_TA_INPUT", "đầu vào thứ 2 có 2 chiều",
            id="later inputs are not converted",
        ),
    ],
)
def test_first_failure_in_order_ends_the_call(ta, call, raised, code, text):
    with pytest.raises(raised) as info:
        call(ta)
    assert info.value.code == code
    assert text in str(info.value)


def test_conversion_errors_of_other_kinds_pass_unchanged(ta):
    class Odd:
        def to_numpy(self, **kwargs):
            raise KeyError("x")

    with pytest.raises(KeyError):
        ta.call("SMA", Odd())


def test_parameters_reach_talib_converted(ta):
    # TA-Lib itself refuses an int for a float parameter.
    result = ta.call("BBANDS", TEN, timeperiod=np.int64(3), nbdevup=2)
    expected = talib.BBANDS(TEN, timeperiod=3, nbdevup=2.0)
    for got, want in zip(result, expected, strict=True):
        np.testing.assert_array_equal(got, want)


def test_rebound_helpers_take_effect_at_the_next_call(ta, monkeypatch, replace_function):
    seen = []
    real = ta._ep_mang

    def converting(name, value, position):
        seen.append(position)
        return real(name, value, position)

    monkeypatch.setattr(ta, "_ep_mang", converting)
    monkeypatch.setattr(ta, "_boc_lai", lambda name, result, index: ("shaped", index))
    replace_function("ADD")
    assert ta.call("ADD", TEN, TEN) == ("shaped", None)
    assert seen == [0, 1]


# --- the private steps -----------------------------------------------------


class IndexOnly:
    index = [1, 2]


class PandasLike:
    index = "the index"

    def to_numpy(self, **kwargs):
        return TEN


class NoIndex(PandasLike):
    index = None


class BadIndex:
    @property
    def index(self):
        raise RuntimeError("index broken")


@pytest.mark.parametrize(
    "value, expected",
    [
        (TEN, None),
        ([1.0], None),
        ((1.0,), None),
        (IndexOnly(), None),
        (NoIndex(), None),
        (PandasLike(), "the index"),
    ],
)
def test_chi_muc_takes_the_index_of_pandas_like_values_only(ta, value, expected):
    assert ta._chi_muc(value) == expected
    assert ta._chi_muc(gia_tri=value) == expected


def test_chi_muc_lets_other_errors_through(ta):
    with pytest.raises(RuntimeError, match="index broken"):
        ta._chi_muc(BadIndex())


def test_chi_muc_of_a_series_is_its_index(ta):
    series = pd.Series(TEN, index=range(5, 15))
    assert ta._chi_muc(series) is series.index


@pytest.mark.parametrize("position, shown", [(0, 1), (2.9, 3), (np.int64(4), 5), (True, 2)])
def test_ep_mang_position_is_converted_to_int(ta, position, shown):
    with pytest.raises(ValidationError, match=f"đầu vào thứ {shown} "):
        ta._ep_mang("SMA", ["x"], position)


def test_ep_mang_refuses_a_position_that_is_not_a_number(ta):
    with pytest.raises(TypeError, match="'vi_tri'"):
        ta._ep_mang("SMA", TEN, "0")


def test_boc_lai_pairs_outputs_strictly(ta):
    with pytest.raises(ValueError, match="zip"):
        ta._boc_lai("BBANDS", (TEN, TEN), pd.RangeIndex(10))


def test_boc_lai_treats_a_tuple_subclass_as_a_tuple(ta):
    from collections import namedtuple

    Bands = namedtuple("Bands", "u m l")
    result = ta._boc_lai("BBANDS", Bands(TEN, TEN, TEN), pd.RangeIndex(10))
    assert [s.name for s in result] == list(BB_NAMES)


@pytest.mark.parametrize(
    "outputs, output, expected",
    [(("real",), "ignored", "sma"), (("a", "b"), "Upper", "Upper"), ((), "x", "x")],
)
def test_ten_goc(ta, outputs, output, expected):
    assert ta._ten_goc("SMA", outputs, output) == expected


def test_ten_goc_wants_an_exact_tuple(ta):
    with pytest.raises(TypeError, match="'ten_output'"):
        ta._ten_goc("SMA", ["real"], "x")
