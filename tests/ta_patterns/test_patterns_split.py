"""The grouping and column helpers of the scan (`velmora._core.ta.split`)."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from velmora._core.ta import split
from velmora.exceptions import ValidationError


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "symbol": ["B", "A", None, "B", "A", np.nan],
            "date": pd.to_datetime(["2024-01-02", "2024-01-02", "2024-01-01", "2024-01-01", "2024-01-01", "2024-01-02"]),
            "close": [1.0, 2, 3, 4, 5, 6],
            "name": list("uvwxyz"),
        }
    )


@pytest.mark.parametrize(
    ("columns", "time", "key"),
    [
        (["symbol", "date"], "date", "symbol"),
        (["icb", "time", "datetime"], "time", "icb"),
        (["symbol", "icb", "datetime"], "datetime", "symbol"),
        (["Date", "close"], None, None),
    ],
)
def test_time_and_automatic_key_columns(columns, time, key):
    frame = pd.DataFrame(columns=columns)
    assert split.cot_thoi_gian(frame) == time
    assert split.chon_cot_khoa(frame, ...) == key


def test_key_column_given_by_the_caller(frame):
    assert split.chon_cot_khoa(frame, None) is None
    assert split.chon_cot_khoa(frame, "name") == "name"
    with pytest.raises(ValidationError, match="^Không có cột `icb` để tách nhóm") as info:
        split.chon_cot_khoa(frame, "icb")
    assert info.value.code == "VM_TA_INPUT"
    with pytest.raises(TypeError, match="by must be"):
        split.chon_cot_khoa(frame, ["symbol"])


def test_groups_in_first_seen_order_with_ascending_positions(frame):
    groups = split.vi_tri_nhom(frame, "symbol")
    assert list(groups)[:2] == ["B", "A"]
    assert [g.tolist() for g in groups.values()] == [[0, 3], [1, 4], [2, 5]]
    (whole,) = split.vi_tri_nhom(frame, None).values()
    assert whole.tolist() == list(range(6))


def test_positions_in_time_order(frame):
    times = frame["date"].to_numpy()
    assert split.sap_theo_thoi_gian(np.array([0, 3]), times).tolist() == [3, 0]
    assert split.sap_theo_thoi_gian([1, 4, 2], times).tolist() == [4, 2, 1]


def test_duplicate_times_in_a_group_are_refused(frame):
    groups = split.vi_tri_nhom(frame, "symbol")
    split.kiem_thu_tu(frame, "symbol", groups, "patterns")
    doubled = pd.concat([frame, frame.iloc[[1]]], ignore_index=True)
    with pytest.raises(ValidationError, match=r"^`patterns`: 1 nhóm theo `symbol` có hai dòng cùng một thời điểm \(A\)"):
        split.kiem_thu_tu(doubled, "symbol", split.vi_tri_nhom(doubled, "symbol"), "patterns")
    missing = frame.assign(date=frame["date"].where(frame.index != 2))
    with pytest.raises(ValidationError, match="1 dòng không có thời gian"):
        split.kiem_thu_tu(missing, "symbol", groups, "patterns")


def test_price_columns_must_exist_and_be_numbers(frame):
    assert split.lay_cot(frame, "close", "patterns") is not None
    for name, message in [("open", "cần cột `open` nhưng frame không có"), ("name", "phải là cột số")]:
        with pytest.raises(ValidationError, match=message):
            split.lay_cot(frame, name, "patterns")


@pytest.mark.parametrize(
    ("values", "reported"),
    [
        ([0, 0, 0], False),
        ([0, np.nan, 0], True),
        ([np.nan, 0, 0], True),
        ([0, 0, np.nan, np.nan], False),
        ([np.nan, np.nan], True),
    ],
)
def test_missing_cells_before_the_last_complete_bar_are_reported(values, reported):
    item = split.kiem_nan_giua(np.array(values, dtype=float), 7, "patterns")
    assert item == ("7" if reported else None)


def test_listing_and_naming():
    assert split.liet_ke([1, "b", None]) == "1, b, None"
    assert split.liet_ke(list("abcdefg"), 5) == "a, b, c, d, e và 2 nhóm khác"
    assert split.liet_ke(list("abcde"), 5) == "a, b, c, d, e"
    assert split.ten_nhom(None) == "" and split.ten_nhom("icb") == " theo `icb`"
