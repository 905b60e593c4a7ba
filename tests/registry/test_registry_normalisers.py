"""The value normalisers and the calendar's query function."""

from __future__ import annotations

import datetime
from typing import get_args

import pytest

from velmora import typing as vt
from velmora._core.endpoints import registry as reg
from velmora.exceptions import ValidationError

CSV_EMPTY = ("`{0}` rỗng. Bỏ trống để không lọc theo tiêu chí này, "
             "hoặc liệt kê ra ví dụ `{0}={1}`.")
QUARTERS_EMPTY = ("`quarters` rỗng. Bỏ trống để lấy tất cả các quý, "
                  "hoặc liệt kê ra ví dụ `quarters=[1, 3]`.")
GROUPS_EMPTY = ("`groups` rỗng. Bỏ trống để lấy đầy đủ các nhóm, "
                "hoặc liệt kê ra ví dụ `groups=['foreign', 'proprietary']`.")


def test_group_sets_and_default_level():
    assert reg._SYMBOL_GROUPS == get_args(vt.InvestorGroup)
    assert reg._SECTOR_GROUPS == get_args(vt.SectorInvestorGroup)
    assert reg._DERIVATIVE_GROUPS == get_args(vt.DerivativeInvestorGroup)
    assert all(type(g) is tuple for g in (reg._SYMBOL_GROUPS, reg._SECTOR_GROUPS, reg._DERIVATIVE_GROUPS))
    assert reg._DEFAULT_ICB_LEVEL == 4


# --- _as_csv --------------------------------------------------------------------


@pytest.mark.parametrize("value, upper, lower, expected", [
    ("hpg, fpt,HPG ,", True, False, "HPG,FPT"),
    (["ROE", " Nim", "roe"], False, True, "roe,nim"),
    ("ROE, Nim", False, True, "roe,nim"),
    ([1, 2, 1], False, False, "1,2"),
    (("b", "a", "b"), False, False, "b,a"),
    ((x for x in ["x", " X ", "x"]), False, False, "x,X"),
])
def test_as_csv_normalises_lists(value, upper, lower, expected):
    assert reg._as_csv(value, name="codes", example="'a'", upper=upper, lower=lower) == expected


def test_as_csv_keeps_case_and_takes_flags_by_truth():
    assert reg._as_csv("Fdi,cpi", name="topic", example="'x'", upper=0) == "Fdi,cpi"
    assert reg._as_csv("a", name="n", example="e", upper="yes") == "A"


@pytest.mark.parametrize("value", ["", " , ,", [" ", ""], [], ()])
def test_as_csv_empty_list_message(value):
    with pytest.raises(ValidationError) as info:
        reg._as_csv(value, name="symbol", example="'HPG,VIC'", upper=True)
    assert info.value.args == (CSV_EMPTY.format("symbol", "'HPG,VIC'"),)
    assert info.value.__cause__ is None


def test_as_csv_both_cases():
    assert reg._as_csv(None, name="n", example="e", upper=True, lower=True) is None
    with pytest.raises(ValueError) as info:
        reg._as_csv([], name="n", example="e", upper=True, lower=True)
    assert type(info.value) is ValueError
    assert info.value.args == ("`upper` va `lower` khong the cung `True`.",)


def test_as_csv_argument_errors():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        reg._as_csv(5, name="n", example="e", upper=False)
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got NoneType\)"):
        reg._as_csv(None, name=None, example=1, upper=False)
    with pytest.raises(TypeError, match=r"Argument 'example' has incorrect type \(expected str, got int\)"):
        reg._as_csv(None, name="n", example=1, upper=False)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'upper'"):
        reg._as_csv("a", name="n", example="e")


# --- _as_quarters -------------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    ([1, 3], "1,3"), ("1, 3,1", "1,3"), ([7], "7"), (None, None), ("Q1,q1", "Q1,q1"),
])
def test_as_quarters(value, expected):
    assert reg._as_quarters(value) == expected


@pytest.mark.parametrize("value", [[], "", " ,"])
def test_as_quarters_empty_message(value):
    with pytest.raises(ValidationError) as info:
        reg._as_quarters(value)
    assert info.value.args == (QUARTERS_EMPTY,)


# --- _as_groups -------------------------------------------------------------------------

FULL = ("foreign", "proprietary", "individual")


@pytest.mark.parametrize("kw, expected", [
    ({"group": "foreign"}, "foreign"),
    ({"group": "Foreign"}, "Foreign"),
    ({"group": None}, "None"),
    ({"group": 3}, "3"),
    ({"groups": None, "group": "x"}, "foreign,proprietary,individual"),
    ({"groups": " Foreign,PROPRIETARY,foreign"}, "foreign,proprietary"),
    ({"groups": ["Retail"]}, "retail"),
])
def test_as_groups(kw, expected):
    assert reg._as_groups(kw, FULL) == expected


def test_as_groups_errors():
    with pytest.raises(KeyError) as info:
        reg._as_groups({}, FULL)
    assert type(info.value) is KeyError and info.value.args == ("group",)
    with pytest.raises(ValidationError) as info:
        reg._as_groups({"groups": []}, FULL)
    assert info.value.args == (GROUPS_EMPTY,)
    with pytest.raises(TypeError, match=r"Argument 'full' has incorrect type \(expected tuple, got list\)"):
        reg._as_groups({"group": "x"}, list(FULL))
    with pytest.raises(TypeError, match=r"Argument 'kw' has incorrect type \(expected dict, got NoneType\)"):
        reg._as_groups(None, None)


# --- _as_date ---------------------------------------------------------------------------


class IsoNone:
    isoformat = None

    def __str__(self):
        return "iso-none"


class Text(str):
    pass


@pytest.mark.parametrize("value, expected", [
    (datetime.date(2024, 3, 5), "2024-03-05"),
    (datetime.datetime(2024, 3, 5, 14, 30, tzinfo=datetime.timezone.utc), "2024-03-05"),
    ("05/03/2024", "05/03/2024"),
    (20240305, "20240305"),
    (IsoNone(), "iso-none"),
    (None, None),
])
def test_as_date(value, expected):
    assert reg._as_date(value) == expected


def test_as_date_refuses_results_that_are_not_plain_text():
    with pytest.raises(TypeError, match=r"Expected str, got .*Text"):
        reg._as_date(Text("2024-01-01"))

    class OddIso:
        def isoformat(self):
            return [1, 2]

    with pytest.raises(TypeError, match="Expected str, got list"):
        reg._as_date(OddIso())

    class Broken:
        @property
        def isoformat(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        reg._as_date(Broken())


# --- _as_icb_level -----------------------------------------------------------------------


@pytest.mark.parametrize("kw, expected", [
    ({}, 4), ({"icb_level": 0}, 4), ({"icb_level": None}, 4), ({"icb_level": ""}, 4),
    ({"icb_level": "2"}, 2), ({"icb_level": 3}, 3), ({"icb_level": 2.9}, 2), ({"icb_level": True}, 1),
])
def test_as_icb_level(kw, expected):
    result = reg._as_icb_level(kw)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("level, error", [("x", ValueError), ([2], TypeError)])
def test_as_icb_level_conversion_errors(level, error):
    with pytest.raises(error):
        reg._as_icb_level({"icb_level": level})


# --- the calendar's query function ---------------------------------------------------------


def test_calendar_query_function():
    fn = reg.resolve_op("meta.calendar").params
    assert fn.__qualname__ == "<lambda>"
    assert fn({}) == {"start": None, "end": None}
    result = fn(kw={"start": datetime.date(2024, 1, 2)})
    assert list(result.items()) == [("start", "2024-01-02"), ("end", None)]

    class Getter:
        def get(self, key):
            return {"start": "s", "end": "e"}[key]

    assert fn(Getter()) == {"start": "s", "end": "e"}
    assert reg.resolve_op("meta.calendar").build_params({"end": "2024-12-31"}) == {"end": "2024-12-31"}
