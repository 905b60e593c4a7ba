"""The pattern catalogue: TA-Lib's "CDL" functions held against the table of
inputs, the patterns that take a penetration, and the display names."""

from __future__ import annotations

import pytest
from talib import abstract

from velmora._core.ta import call as bridge
from velmora._core.ta import patterns as P
from velmora._core.ta import tables
from velmora.exceptions import IndicatorError

OHLC = ("open", "high", "low", "close")


class CountingTable(dict):
    """A table of inputs that counts how often it is walked."""

    walks = 0

    def __iter__(self):
        type(self).walks += 1
        return super().__iter__()


@pytest.fixture
def table(monkeypatch):
    """Installs a table of inputs of the test's own, with an empty cache."""

    def install(entries):
        CountingTable.walks = 0
        monkeypatch.setattr(tables, "COT_VAO", CountingTable(entries))
        monkeypatch.setattr(P, "_MAU_NEN", ())
        return tables.COT_VAO

    return install


def test_catalogue_is_every_cdl_function_of_the_table_sorted_and_cached():
    first = P._mau_nen()
    assert first == tuple(sorted(name for name in tables.COT_VAO if name.startswith("CDL")))
    assert len(first) == 61 and first[0] == "CDL2CROWS"
    assert P._mau_nen() is first


def test_the_table_is_read_from_the_installed_talib():
    assert all(tables.COT_VAO[name] == OHLC for name in P._mau_nen())
    assert tables.COT_VAO["SMA"] == ("close",)
    assert tables.COT_VAO["OBV"] == ("close", "volume")


@pytest.mark.parametrize(
    ("wrong", "count", "named"),
    [
        (["CDLC", "CDLA", "CDLB"], 3, "CDLA, CDLB, CDLC"),
        ([f"CDL{c}" for c in "GFEDCBA"], 7, "CDLA, CDLB, CDLC, CDLD, CDLE"),
    ],
)
def test_a_table_that_disagrees_is_refused_and_nothing_is_cached(table, wrong, count, named):
    entries = {name: ("close", "open", "high", "low") for name in wrong}
    entries.update({"CDLDOJI": OHLC, "SMA": ("close",), "cdlodd": ("x",)})
    table(entries)
    with pytest.raises(IndicatorError) as info:
        P._mau_nen()
    assert info.value.code == "VM_TA_UNAVAILABLE"
    assert info.value.__cause__ is None
    assert str(info.value) == (
        f"{count} mẫu nến không nhận đúng bốn cột open, high, low, close: {named}. Bảng chỉ báo được sinh cho một "
        "phiên bản TA-Lib khác — chạy lại `python -m codegen.snapshot_talib`."
    )
    assert P._MAU_NEN == ()
    with pytest.raises(IndicatorError):
        P._mau_nen()


def test_an_entry_given_as_a_list_disagrees(table):
    table({"CDLDOJI": OHLC, "CDLHAMMER": list(OHLC)})
    with pytest.raises(IndicatorError, match=r"^1 mẫu nến .*: CDLHAMMER\. "):
        P._mau_nen()


def test_only_the_upper_case_cdl_prefix_counts(table):
    table({"CDLDOJI": OHLC, "cdlhammer": ("x",), "Cdlharami": ("x",), "SMA": ("close",), "9CDL": ("x",)})
    assert P._mau_nen() == ("CDLDOJI",)


def test_a_filled_catalogue_does_not_see_later_table_changes(table):
    entries = table({"CDLDOJI": OHLC, "CDL2CROWS": OHLC})
    first = P._mau_nen()
    assert first == ("CDL2CROWS", "CDLDOJI")
    entries["CDLHAMMER"] = ("x",)
    assert P._mau_nen() is first
    assert CountingTable.walks == 1


def test_an_empty_catalogue_is_computed_again_at_every_call(table):
    table({"SMA": ("close",)})
    assert P._mau_nen() == ()
    assert P._mau_nen() == ()
    assert CountingTable.walks == 2


def test_penetration_takers_are_the_catalogue_patterns_with_that_parameter():
    expected = {name for name in P._mau_nen() if "penetration" in abstract.Function(name).info["parameters"]}
    takers = P._nhan_penetration()
    assert isinstance(takers, frozenset)
    assert takers == expected and "CDLMORNINGSTAR" in takers and "CDLDOJI" not in takers
    assert P._nhan_penetration() is takers


def test_penetration_takers_come_from_the_catalogue_only(monkeypatch):
    monkeypatch.setattr(P, "_NHAN_PENETRATION", frozenset())
    monkeypatch.setattr(P, "_mau_nen", lambda: ("CDLDOJI", "CDLEVENINGSTAR"))
    assert P._nhan_penetration() == {"CDLEVENINGSTAR"}


def test_display_names_come_from_talib_once_per_name(monkeypatch):
    monkeypatch.setattr(P, "_TEN_HIEN_THI", {})
    made = []

    class Described:
        def __init__(self, name):
            made.append(name)
            self.info = {"display_name": 42 if name == "ODD" else abstract.Function(name).info["display_name"]}

    monkeypatch.setattr(bridge, "_abstract", Described)
    assert P._ten_hien_thi("CDLDOJI") == "Doji"
    assert P._ten_hien_thi("ODD") == "42"
    assert P._ten_hien_thi("CDLDOJI") == "Doji"
    assert made == ["CDLDOJI", "ODD"]
    assert P._ten_hien_thi("SMA") == "Simple Moving Average"


def test_a_missing_display_name_stores_nothing(monkeypatch):
    monkeypatch.setattr(P, "_TEN_HIEN_THI", {})
    monkeypatch.setattr(bridge, "_abstract", lambda name: type("F", (), {"info": {}})())
    with pytest.raises(KeyError, match="display_name"):
        P._ten_hien_thi("CDLDOJI")
    assert P._TEN_HIEN_THI == {}


def test_display_name_takes_exactly_a_str():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="'ten'"):
        P._ten_hien_thi(Name("CDLDOJI"))
