"""The table builder: schema dtypes, column and row order, time zones, units and attrs."""

from __future__ import annotations

import datetime

import pandas as pd
import pytest

from velmora._core.normalize import frame
from velmora._core.normalize.schema import DATASETS
from velmora.exceptions import SchemaMismatchError

META = {"unit": "VND", "volume_unit": "share", "value_unit": "kVND"}


def sample(column, i):
    """A valid wire value of `column` for row `i`."""
    dtype = column.dtype
    if dtype == "string":
        return f"v{i}"
    if dtype.startswith("datetime64"):
        return f"2024-01-0{1 + i}T09:15:00+07:00" if column.tz else f"2024-01-0{1 + i}"
    if dtype in ("bool", "boolean"):
        return i % 2 == 0
    if dtype.lower().startswith("int"):
        return i + 1
    return i + 0.5


def envelope(rows, meta=META):
    return {"data": rows, "meta": meta}


def expected_unit(column):
    if column.unit and column.unit.startswith("$"):
        return META[column.unit.split(".")[1]]
    return column.unit


@pytest.mark.parametrize("dataset_id", list(DATASETS))
def test_every_dataset_gets_its_schema_dtypes_order_and_units(dataset_id):
    dataset = DATASETS[dataset_id]
    rows = [{c.name: sample(c, i) for c in dataset.columns} for i in range(3)]
    table = frame.build(dataset_id, [envelope(rows)])
    assert list(table.columns) == list(dataset.names)
    assert [str(t) for t in table.dtypes] == [c.dtype for c in dataset.columns]
    assert len(table) == 3 and isinstance(table.index, pd.RangeIndex) and table.index.start == 0
    assert table.attrs["velmora"] == {
        "dataset": dataset_id,
        "units": {c.name: expected_unit(c) for c in dataset.columns},
    }
    empty = frame.build(dataset_id, [{"data": []}])
    assert len(empty) == 0 and list(empty.columns) == list(dataset.names)
    assert [str(t) for t in empty.dtypes] == [c.dtype for c in dataset.columns]


def test_watchlist_quote_rows_sorted_missing_members_and_extras():
    rows = [
        {"symbol": "VNM", "sort_index": 2, "tradeable": True, "close": 61000, "return_1w_rank": 3, "extra": "x"},
        {"symbol": "HPG", "sort_index": 1, "tradeable": False, "close": None},
        {"symbol": "ACB", "sort_index": 2, "tradeable": True},
    ]
    table = frame.build("watchlist.quote", [envelope(rows)])
    assert table["symbol"].tolist() == ["HPG", "ACB", "VNM"]  # by sort_index, then symbol
    assert "extra" not in table.columns
    assert table["sort_index"].dtype == "int32" and table["tradeable"].dtype == "bool"
    assert table["close"].isna().tolist() == [True, True, False] and table["close"].iloc[2] == 61000.0
    assert table["return_1w_rank"].tolist()[2] == 3 and table["return_1w_rank"].isna().sum() == 2
    assert table["return_1w_rank"].dtype == "Int32" and table["change"].isna().all()


def test_rows_of_several_envelopes_keep_their_order_under_a_stable_sort():
    first = envelope([{"symbol": "B", "date": "2024-01-02", "open": 1}, {"symbol": "A", "date": "2024-01-02", "open": 2}])
    second = envelope([{"symbol": "A", "date": "2024-01-02", "open": 3}, {"symbol": "A", "date": "2024-01-01", "open": 4}])
    table = frame.build("eod.ohlcv", [first, {"data": []}, second])
    assert table["open"].tolist() == [4.0, 2.0, 3.0, 1.0]
    assert table.index.tolist() == [0, 1, 2, 3]


def test_missing_sort_values_go_last():
    rows = [{"code": None, "date": "2024-01-01"}, {"code": "B", "date": "2024-01-01"}, {"code": "A"}]
    table = frame.build("macro.series", [envelope(rows)])
    assert table["code"].tolist()[:2] == ["A", "B"] and table["code"].isna().tolist() == [False, False, True]


def test_datasets_without_sort_keep_the_response_order():
    rows = [{"symbol": s, "year": 2024, "quarter": 1, "item_id": 1, "level": 1, "order_index": 1} for s in "CAB"]
    assert frame.build("reporting.statement", [envelope(rows)])["symbol"].tolist() == ["C", "A", "B"]


def test_zone_aware_times_are_converted_to_the_column_zone():
    rows = [
        {"symbol": "HPG", "time": "2024-01-02T09:15:00+07:00"},
        {"symbol": "HPG", "time": "2024-01-02T02:14:00Z"},  # 09:14 in Hanoi
        {"symbol": "HPG", "time": "2024-01-02T09:16:00"},  # no offset: market time
        {"symbol": "HPG", "time": "2024-01-02T04:17:30.5+02:00"},
    ]
    table = frame.build("intraday.ticks", [envelope(rows)])
    assert str(table["time"].dtype) == "datetime64[ns, Asia/Ho_Chi_Minh]"
    assert [t.isoformat() for t in table["time"]] == [
        "2024-01-02T09:14:00+07:00",
        "2024-01-02T09:15:00+07:00",
        "2024-01-02T09:16:00+07:00",
        "2024-01-02T09:17:30.500000+07:00",
    ]


def test_naive_dates_hold_market_wall_clock_time():
    rows = [
        {"symbol": "A", "date": "2024-01-01T17:00:00Z"},  # midnight of Jan 2 in the market
        {"symbol": "B", "date": "2024-01-03T00:00:00+07:00"},
        {"symbol": "C", "date": datetime.date(2024, 1, 4)},
        {"symbol": "D", "date": "2024-01-05"},
    ]
    table = frame.build("eod.ohlcv", [envelope(rows)])
    assert str(table["date"].dtype) == "datetime64[ns]"
    assert [t.isoformat() for t in table["date"]] == [
        "2024-01-02T00:00:00", "2024-01-03T00:00:00", "2024-01-04T00:00:00", "2024-01-05T00:00:00"]


def test_units_resolution():
    # A missing unit is None; a fixed label stays; an empty envelope's metadata does not count.
    table = frame.build("funds.nav", [{"data": []}])
    assert table.attrs["velmora"]["units"]["nav_per_share"] == "VND"
    table = frame.build("eod.ohlcv", [{"data": [{"symbol": "A", "date": "2024-01-01"}]}])
    assert set(table.attrs["velmora"]["units"].values()) == {None}
    table = frame.build("eod.ohlcv", [
        {"data": [], "meta": {"unit": "USD"}},
        {"data": [{"symbol": "A", "date": "2024-01-01"}], "meta": {"unit": "VND", "volume_unit": None}},
        {"data": [{"symbol": "B", "date": "2024-01-01"}], "meta": {"unit": "VND", "volume_unit": "share"}},
    ])
    units = table.attrs["velmora"]["units"]
    assert units["close"] == "VND" and units["volume"] == "share" and units["symbol"] is None


def test_conflicting_units_are_refused():
    rows = [{"symbol": "A", "date": "2024-01-01"}]
    with pytest.raises(SchemaMismatchError, match="`open`.*'VND', 'kVND'"):
        frame.build("eod.ohlcv", [envelope(rows, {"unit": "VND"}), envelope(rows, {"unit": "kVND"})])


def test_missing_cells_of_columns_that_cannot_hold_them_use_the_nullable_dtype():
    rows = [{"symbol": "A", "sort_index": 1, "tradeable": True}, {"symbol": "B"}]
    table = frame.build("watchlist.quote", [envelope(rows)])
    assert str(table["sort_index"].dtype) == "Int32" and table["sort_index"].isna().tolist() == [False, True]
    assert str(table["tradeable"].dtype) == "boolean" and table["tradeable"].isna().tolist() == [False, True]


def test_large_integers_survive_next_to_missing_cells():
    big = 2**62 + 1
    rows = [{"fund_code": "F", "organization_id": big, "date": "2024-01-01"},
            {"fund_code": "G", "organization_id": None, "date": "2024-01-01"}]
    table = frame.build("funds.nav", [envelope(rows)])
    assert table["organization_id"].iloc[0] == big and table["organization_id"].isna().iloc[1]


@pytest.mark.parametrize(
    "dataset_id, row, column",
    [
        ("eod.ohlcv", {"symbol": "A", "date": "2024-01-01", "open": "abc"}, "open"),
        ("eod.sector_ohlcv", {"icb": "1", "date": "2024-01-01", "icb_level": 300}, "icb_level"),  # no wrap-around
        ("eod.sector_ohlcv", {"icb": "1", "date": "2024-01-01", "n_stocks": 1.5}, "n_stocks"),
        ("eod.ohlcv", {"symbol": "A", "date": 1704067200}, "date"),
        ("eod.ohlcv", {"symbol": "A", "date": "hôm qua"}, "date"),
        ("watchlist.quote", {"symbol": "A", "sort_index": 1, "tradeable": "yes"}, "tradeable"),
    ],
)
def test_unconvertible_values_name_their_column(dataset_id, row, column):
    with pytest.raises(SchemaMismatchError) as info:
        frame.build(dataset_id, [envelope([row])])
    assert f"Cột `{column}` của bảng `{dataset_id}`" in str(info.value)
    assert info.value.__cause__ is not None


@pytest.mark.parametrize(
    "envelopes, message",
    [
        ([None], "Nhận được NoneType."),
        ([{"data": {"symbol": "A"}}], "Nhận được ['data']."),
        ([{"rows": []}], "Nhận được ['rows']."),
        ([{"data": ["HPG"]}], "Dòng thứ 0 của bảng `eod.ohlcv` không phải một object JSON: nhận được str."),
    ],
)
def test_malformed_envelopes(envelopes, message):
    with pytest.raises(SchemaMismatchError) as info:
        frame.build("eod.ohlcv", envelopes)
    assert message in str(info.value)


def test_arguments():
    with pytest.raises(KeyError):
        frame.build("quote", [])
    with pytest.raises(TypeError, match="`envelopes` phải là một danh sách envelope"):
        frame.build("eod.ohlcv", {"data": []})
    # Any iterable of envelopes, and mappings that are not dicts, are accepted.
    from types import MappingProxyType

    table = frame.build("eod.ohlcv", (e for e in [{"data": [MappingProxyType({"symbol": "A", "date": "2024-01-01"})]}]))
    assert table["symbol"].tolist() == ["A"]
