"""The lookback of a TA-Lib function and the names of its output columns."""

from __future__ import annotations

import sys

import numpy as np
import pytest

from velmora.exceptions import IndicatorError, ValidationError


class Described:
    """Stands in for a TA-Lib abstract function object."""

    def __init__(self, lookback=3, error=None):
        self.lookback = lookback
        self.error = error
        self.parameters = []

    def set_parameters(self, **kwargs):
        self.parameters.append(kwargs)
        if self.error is not None:
            raise self.error


@pytest.fixture
def described(ta, monkeypatch):
    """Makes `_abstract` hand out the given stand-in and records the names asked for."""
    asked = []

    def install(obj):
        def abstract(name):
            asked.append(name)
            return obj

        monkeypatch.setattr(ta, "_abstract", abstract)
        return asked

    return install


# --- lookback --------------------------------------------------------------


@pytest.mark.parametrize(
    "name, params, expected",
    [
        ("SMA", {}, 29),
        ("SMA", {"timeperiod": 10}, 9),
        ("SMA", {"timeperiod": np.int64(10)}, 9),
        ("BBANDS", {"timeperiod": 5, "nbdevup": 1}, 4),
        ("CDLMORNINGSTAR", {}, 12),
        ("CDLDOJI", {}, 10),
    ],
)
def test_lookback_of_talib(ta, name, params, expected):
    result = ta.lookback(name, params)
    assert result == expected and type(result) is int
    assert ta.lookback(name=name, params=params) == expected


def test_lookback_with_no_parameters_keeps_talibs_defaults(ta, described):
    obj = Described(lookback=29)
    described(obj)
    assert ta.lookback("SMA", {}) == 29
    assert obj.parameters == []


def test_lookback_hands_talib_the_normalised_parameters(ta, described):
    obj = Described()
    described(obj)
    ta.lookback("BBANDS", {"timeperiod": np.int64(7), "nbdevup": 2})
    assert obj.parameters == [{"timeperiod": 7, "nbdevup": 2.0}]
    assert [type(v) for v in obj.parameters[0].values()] == [int, float]


def test_refused_parameter_stops_lookback_before_talib(ta, described):
    asked = described(Described())
    with pytest.raises(ValidationError) as info:
        ta.lookback("SMA", {"period": 3})
    assert info.value.code == "VM_TA_PARAM"
    assert str(info.value) == "`SMA` không có tham số `period`. Các tham số hợp lệ: timeperiod."
    assert asked == []


class Seven(int):
    pass


@pytest.mark.parametrize("value", [np.int64(7), np.int32(7), Seven(7)])
def test_lookback_is_a_plain_int(ta, described, value):
    described(Described(lookback=value))
    result = ta.lookback("SMA", {})
    assert result == 7 and type(result) is int


def test_lookback_errors_of_reading_pass_unchanged(ta, described):
    described(Described(lookback="many"))
    with pytest.raises(ValueError):
        ta.lookback("SMA", {})


def test_failure_to_set_parameters_is_an_indicator_error(ta, described):
    described(Described(error=TypeError("kiểu sai")))
    with pytest.raises(IndicatorError) as info:
        ta.lookback("SMA", {"timeperiod": 5})
    err = info.value
    assert (err.code, str(err)) == ("VM_TA", "`SMA` lỗi bên trong TA-Lib: kiểu sai")
    assert isinstance(err.__cause__, TypeError)


def test_unknown_name_and_missing_talib_give_their_own_errors(ta, monkeypatch):
    with pytest.raises(Exception, match="not supported") as info:
        ta.lookback("NO_SUCH_FUNCTION", {})
    assert type(info.value) is Exception
    ta._meta("SMA")
    monkeypatch.setitem(sys.modules, "talib", None)
    with pytest.raises(ImportError):
        ta.lookback("SMA", {})


# A parameter outside TA-Lib's range gives a lookback of -1: it is refused.
@pytest.mark.parametrize(
    "name, params, shown",
    [
        ("SMA", {"timeperiod": 0}, "`timeperiod=0`"),
        ("SMA", {"timeperiod": -5}, "`timeperiod=-5`"),
        ("SMA", {"timeperiod": np.int64(100001)}, "`timeperiod=100001`"),
        ("BBANDS", {"timeperiod": 5, "matype": 99}, "`timeperiod=5`, `matype=99`"),
        ("CDLMORNINGSTAR", {"penetration": -1}, "`penetration=-1.0`"),
    ],
)
def test_out_of_range_parameter_is_refused(ta, name, params, shown):
    with pytest.raises(ValidationError) as info:
        ta.lookback(name, params)
    err = info.value
    assert err.code == "VM_TA_PARAM"
    assert err.__cause__ is None
    assert str(err) == (
        f"`{name}`: TA-Lib không tính được lookback với tham số {shown} (nhận -1); có tham số nằm "
        "ngoài miền giá trị mà TA-Lib chấp nhận. Hãy chọn giá trị khác cho tham số đó."
    )


def test_negative_lookback_at_the_defaults_is_refused(ta, described):
    described(Described(lookback=-1))
    with pytest.raises(ValidationError, match="với tham số mặc định") as info:
        ta.lookback("SMA", {})
    assert info.value.code == "VM_TA_PARAM"


def test_zero_lookback_is_valid(ta):
    assert ta.lookback("SMA", {"timeperiod": 1}) == 0


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "args, match",
    [
        ((MyStr("SMA"), {}), "'name'"),
        (("SMA", None), "'params'"),
        (("SMA", ()), "'params'"),
        (("SMA",), "missing 1 required positional argument: 'params'"),
        (("SMA", {}, {}), "takes 2 positional arguments but 3 were given"),
    ],
)
def test_lookback_argument_errors(ta, args, match):
    with pytest.raises(TypeError, match=match):
        ta.lookback(*args)


# --- ten_cot ---------------------------------------------------------------


class Real(float):
    pass


@pytest.mark.parametrize(
    "name, params, output, expected",
    [
        ("SMA", (20,), "real", "sma_20"),
        ("SMA", None, "real", "sma"),
        ("SMA", (), "real", "sma"),
        ("SMA", [], "real", "sma"),
        ("SMA", {}, "real", "sma"),
        ("SMA", (20.0,), "real", "sma_20"),
        ("SMA", (0.5,), "real", "sma_0.5"),
        ("SMA", (0.00001,), "real", "sma_1e-05"),
        ("SMA", (1.2345678e6,), "real", "sma_1.23457e+06"),
        ("SMA", (123456.0,), "real", "sma_123456"),
        ("SMA", (float("nan"), float("inf"), float("-inf")), "real", "sma_nan_inf_-inf"),
        ("SMA", (Real(2.50),), "real", "sma_2.5"),
        ("SMA", (True,), "real", "sma_True"),
        ("SMA", (False, "ema"), "real", "sma_False_ema"),
        ("SMA", (np.int64(14), np.float64(2.0)), "real", "sma_14_2"),
        ("SMA", {"k": 99}, "real", "sma_k"),
        ("SMA", (20,), "Anything", "sma_20"),
        ("BBANDS", (20, 2.0, 2.5, 0), "upper", "upper_20_2_2.5_0"),
        ("BBANDS", (), "UpperBand", "UpperBand"),
        ("MACD", (12, 26, 9), "macdsignal", "macdsignal_12_26_9"),
        ("CDLDOJI", None, "integer", "cdldoji"),
    ],
)
def test_ten_cot(ta, name, params, output, expected):
    result = ta.ten_cot(name, params, output)
    assert result == expected and type(result) is str
    assert ta.ten_cot(name=name, params=params, output=output) == expected


def test_ten_cot_needs_a_known_function(ta):
    with pytest.raises(Exception, match="not supported"):
        ta.ten_cot("NO_SUCH_FUNCTION", (), "real")


@pytest.mark.parametrize(
    "args, match",
    [
        ((MyStr("SMA"), (), "real"), "'name'"),
        (("SMA", (), MyStr("real")), "'output'"),
        (("SMA", ()), "missing 1 required positional argument: 'output'"),
    ],
)
def test_ten_cot_argument_errors(ta, args, match):
    with pytest.raises(TypeError, match=match):
        ta.ten_cot(*args)


def test_ten_cot_lets_iteration_errors_through(ta):
    with pytest.raises(TypeError, match="not iterable"):
        ta.ten_cot("SMA", 5, "real")
