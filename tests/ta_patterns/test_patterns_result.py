"""The result table built from the hit arrays, and its metadata under
attrs["velmora"], new or carried over from the input table."""

from __future__ import annotations

import copy

import numpy as np
import pandas as pd
import pytest

from velmora._core.ta import patterns as P
from velmora.exceptions import DataQualityWarning

MAU = ("CDLHAMMER", "CDLDOJI", "CDLENGULFING")


@pytest.fixture
def frame():
    """Rows out of order, under index labels that are not positions."""
    return pd.DataFrame(
        {
            "symbol": ["BBB", "AAA", "AAA", "BBB"],
            "date": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-02", "2024-01-01"]),
            "close": [1.0, 2.0, 3.0, 4.0],
        },
        index=[30, 10, 20, 0],
    )


def hits(*triples):
    p_vt, p_ma, p_tin = zip(*triples) if triples else ((), (), ())
    return np.array(p_vt, dtype=np.int64), np.array(p_ma, dtype=np.int32), np.array(p_tin, dtype=np.int32)


def test_rows_are_taken_by_position_and_sorted_by_key_time_and_pattern_name(frame):
    # Codes: 0 hammer, 1 doji, 2 engulfing; the name, not the code, orders.
    table = P._dung_frame(frame, "ta.patterns", "symbol", "date", MAU, *hits((0, 0, -100), (2, 2, 100), (0, 1, 200), (1, 0, -1), (3, 2, 80)))
    assert [tuple(r) for r in table.itertuples(index=False)] == [
        ("AAA", pd.Timestamp("2024-01-02"), "CDLENGULFING", "Engulfing Pattern", 100, "tang"),
        ("AAA", pd.Timestamp("2024-01-03"), "CDLHAMMER", "Hammer", -1, "giam"),
        ("BBB", pd.Timestamp("2024-01-01"), "CDLENGULFING", "Engulfing Pattern", 80, "tang"),
        ("BBB", pd.Timestamp("2024-01-02"), "CDLDOJI", "Doji", 200, "tang"),
        ("BBB", pd.Timestamp("2024-01-02"), "CDLHAMMER", "Hammer", -100, "giam"),
    ]
    assert table.index.equals(pd.RangeIndex(5))
    assert table["symbol"].dtype == frame["symbol"].dtype and table["date"].dtype == frame["date"].dtype
    assert [str(t) for t in table.dtypes.iloc[2:]] == ["string", "string", "int32", "string"]


def test_without_a_key_the_table_is_sorted_by_time_then_pattern(frame):
    table = P._dung_frame(frame, "ta.patterns", None, "date", MAU, *hits((0, 0, 100), (2, 1, 100), (3, 2, -100)))
    assert list(table.columns) == ["date", "pattern", "ten_mau", "signal", "direction"]
    assert table["pattern"].tolist() == ["CDLENGULFING", "CDLDOJI", "CDLHAMMER"]


def test_an_empty_result_keeps_the_columns_and_their_types(frame):
    table = P._dung_frame(frame, "ta.patterns", "symbol", "date", MAU, *hits())
    assert len(table) == 0
    assert list(table.columns) == ["symbol", "date", "pattern", "ten_mau", "signal", "direction"]
    assert table["symbol"].dtype == frame["symbol"].dtype and table["date"].dtype == frame["date"].dtype
    assert [str(t) for t in table.dtypes.iloc[2:]] == ["string", "string", "int32", "string"]


def test_result_table_arguments_have_declared_types(frame):
    with pytest.raises(TypeError, match="'cot_khoa'"):
        P._dung_frame(frame, "ta.patterns", 1, "date", MAU, *hits())
    with pytest.raises(KeyError):
        P._dung_frame(frame, "no.such", None, "date", MAU, *hits())


# --- metadata -------------------------------------------------------------------------


def attach(result, source, **overrides):
    keywords = dict(ten_dataset="ta.patterns", cot_khoa="symbol", mau=iter(["CDLDOJI", "CDLHAMMER"]),
                    cot_vao=("open", "high", "low", "adj_close"), penetration=None, chieu="giam", lookback=np.int64(11))
    keywords.update(overrides)
    P._gan_attrs(result, source, **keywords)
    return result.attrs["velmora"]


@pytest.fixture
def result():
    return pd.DataFrame(columns=["symbol", "date", "pattern", "ten_mau", "signal", "direction"])


@pytest.mark.parametrize("previous", [None, [1, 2], "x", "absent"])
def test_a_fresh_mapping_without_dict_metadata_on_the_input(result, previous):
    source = pd.DataFrame()
    if previous != "absent":
        source.attrs["velmora"] = previous
    meta = attach(result, source)
    assert list(meta) == ["dataset", "units", "ta"]
    assert meta["dataset"] == "ta.patterns"
    assert meta["units"] == {"symbol": None, "date": None, "pattern": None, "ten_mau": None, "signal": "signal",
                             "direction": None}
    assert meta["ta"] == [{
        "columns": ["symbol", "date", "pattern", "ten_mau", "signal", "direction"],
        "function": "patterns",
        "patterns": ["CDLDOJI", "CDLHAMMER"],
        "params": {"penetration": None, "direction": "giam"},
        "inputs": ["open", "high", "low", "adj_close"],
        "by": "symbol",
        "lookback": 11,
    }]
    step = meta["ta"][0]
    assert list(step) == ["columns", "function", "patterns", "params", "inputs", "by", "lookback"]
    assert type(step["lookback"]) is int


def test_metadata_of_the_input_is_carried_over_as_a_copy(result):
    earlier = {"columns": ["sma_20"], "function": "SMA", "params": {"timeperiod": 20}}
    source = pd.DataFrame()
    source.attrs["velmora"] = {"source": {"op": "eod.ohlcv"}, "dataset": "eod.ohlcv",
                               "units": {"close": "VND"}, "ta": [earlier]}
    before = copy.deepcopy(source.attrs["velmora"])
    meta = attach(result, source, penetration=2)
    assert list(meta) == ["source", "dataset", "units", "ta"]
    assert meta["dataset"] == "ta.patterns" and "close" not in meta["units"]
    assert meta["ta"][0] == earlier and meta["ta"][0] is not earlier
    assert meta["ta"][1]["function"] == "patterns" and meta["ta"][1]["params"]["penetration"] == 2.0
    meta["source"]["op"] = "changed"
    assert source.attrs["velmora"] == before


def test_metadata_without_ta_gets_it_at_the_end(result):
    source = pd.DataFrame()
    source.attrs["velmora"] = {"units": {}, "x": 1}
    assert list(attach(result, source)) == ["units", "x", "dataset", "ta"]


@pytest.mark.parametrize(
    ("key", "expected"),
    [("symbol", {"symbol": None}), ("icb", {"icb": None}), (None, {})],
)
def test_units_follow_the_key_column(key, expected):
    columns = ([key] if key else []) + ["time", "pattern", "ten_mau", "signal", "direction"]
    meta = attach(pd.DataFrame(columns=columns), pd.DataFrame(), ten_dataset="ta.patterns_intraday", cot_khoa=key)
    assert meta["units"] == {**expected, "time": None, "pattern": None, "ten_mau": None, "signal": "signal",
                             "direction": None}
    assert meta["ta"][0]["by"] == key


def test_a_time_column_not_in_the_schema_has_no_unit(result):
    meta = attach(pd.DataFrame(columns=["symbol", "datetime", "signal"]), pd.DataFrame(), ten_dataset="ta.patterns_intraday")
    assert meta["units"] == {"symbol": None, "datetime": None, "signal": "signal"}


class Odd(dict):
    def __deepcopy__(self, memo):
        return Odd(self)


@pytest.mark.parametrize(
    ("previous", "error", "match"),
    [
        (Odd(a=1), TypeError, "^Expected dict, got .*Odd$"),
        ({"ta": ("tuple",)}, AttributeError, "append"),
        ({"bad": (x for x in [])}, TypeError, "generator"),
    ],
)
def test_failures_leave_the_result_untouched(result, previous, error, match):
    source = pd.DataFrame()
    source.attrs["velmora"] = previous
    with pytest.raises(error, match=match):
        attach(result, source)
    assert "velmora" not in result.attrs


def test_the_scan_writes_its_metadata_onto_the_input_metadata(known_frame):
    known_frame.attrs["velmora"] = {"dataset": "eod.ohlcv", "units": {"close": "VND"}, "ta": [{"function": "SMA"}]}
    first = P.quet(known_frame, "doji")
    with pytest.warns(DataQualityWarning, match="ngắn hơn"):
        second = P.quet(first.assign(open=1.0, high=1.0, low=1.0, close=1.0), "doji")
    assert [step["function"] for step in second.attrs["velmora"]["ta"]] == ["SMA", "patterns", "patterns"]
    assert known_frame.attrs["velmora"]["ta"] == [{"function": "SMA"}]
