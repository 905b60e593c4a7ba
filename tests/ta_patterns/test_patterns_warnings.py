"""The scan's two warnings: groups too short for the lookback, and missing
cells inside a group's series; their texts, and where they are issued."""

from __future__ import annotations

import pathlib
import warnings

import numpy as np
import pytest

from velmora._core.ta import patterns as P
from velmora._core.ta import split
from velmora.exceptions import DataQualityWarning

SHORT_TAIL = (
    " thanh làm đà, và khi thiếu dữ liệu TA-Lib trả về số **0** chứ không phải `NaN` — mà `0` nghĩa là 'không có "
    "mẫu'. Các nhóm đó vì thế KHÔNG sinh dòng nào, và sự vắng mặt đó không phân biệt được với 'đã quét và không thấy "
    "gì'."
)
MISSING_TAIL = (
    "). Mẫu nến so thân nến với một trung bình chạy, nên một ô thiếu đầu độc trung bình đó tới tận cuối chuỗi — đo "
    "được: một `NaN` ở thanh 1000/2000 làm 26/61 mẫu đổi kết quả, xa nhất 996 thanh sau đó. ⚠️ Khác chỉ báo, kết quả "
    "**không** thành `NaN`: các mẫu vẫn ra số, chỉ là bắt sai chỗ. Lọc bỏ hoặc vá các phiên thiếu giá trước khi quét."
)


@pytest.fixture
def listed(calls):
    """The arguments of every `split.liet_ke` call."""
    return calls(split, "liet_ke")


def groups(**sizes):
    return {label: np.arange(size) for label, size in sizes.items()}


def test_groups_of_at_most_the_lookback_are_short(warned, listed):
    P._canh_bao_nhom_ngan("symbol", groups(AAA=4, BBB=5, CCC=0), 4)
    assert warned == [f"`patterns`: 2 nhóm theo `symbol` ngắn hơn 5 dòng: AAA, CCC. Mẫu nến dài nhất trong lần quét này cần 4{SHORT_TAIL}"]
    assert listed == [(["AAA", "CCC"],)]


@pytest.mark.parametrize(("can", "sizes"), [(0, {"A": 1, "B": 7}), (4, {"A": 5}), (4, {})])
def test_nothing_is_issued_without_a_short_group(warned, can, sizes):
    P._canh_bao_nhom_ngan("symbol", groups(**sizes), can)
    assert warned == []


def test_every_short_group_is_listed_and_labels_are_shown_as_text(warned, listed):
    labels = {1: np.arange(2), None: np.arange(3), "C": [0], 4.5: (), "E": [1], "F": [2], "G": [3]}
    P._canh_bao_nhom_ngan("icb", labels, 9.9)
    assert listed == [(["1", "None", "C", "4.5", "E", "F", "G"],)]
    assert warned[0].startswith("`patterns`: 7 nhóm theo `icb` ngắn hơn 10 dòng: 1, None, C, 4.5, E, F, G. ")
    assert warned[0].endswith("cần 9" + SHORT_TAIL)


def test_the_grouping_text_stands_right_after_the_word(warned, monkeypatch):
    monkeypatch.setattr(split, "ten_nhom", lambda key: f"<{key}>")
    P._canh_bao_nhom_ngan(None, groups(A=1), 3)
    assert warned[0].startswith("`patterns`: 1 nhóm<None> ngắn hơn 4 dòng: A. ")


def test_short_group_arguments_have_declared_types():
    with pytest.raises(TypeError, match="'vi_tri'"):
        P._canh_bao_nhom_ngan("symbol", [("A", [1])], 3)
    with pytest.raises(TypeError, match="'can'"):
        P._canh_bao_nhom_ngan("symbol", {}, "3")


def test_missing_cells_name_at_most_five_groups_and_count_all(warned, listed):
    hong = list("ABCDEFG")
    P._canh_bao_o_thieu(hong)
    assert listed == [(hong, 5)]
    assert warned == [f"`patterns`: 7 nhóm có ô thiếu ở GIỮA chuỗi OHLC (A, B, C, D, E và 2 nhóm khác{MISSING_TAIL}"]


def test_no_missing_cells_issue_nothing(warned, monkeypatch):
    imported = []
    monkeypatch.setattr(split, "liet_ke", lambda *a: imported.append(a))
    P._canh_bao_o_thieu([])
    P._canh_bao_nhom_ngan(None, {}, 10)
    assert warned == [] and imported == []


def test_scan_warnings_are_data_quality_warnings_at_the_callers_line(known_frame):
    short = known_frame.groupby("symbol").head(10)
    short.loc[short.index[3], "open"] = np.nan
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        P.quet(short, ("engulfing", "doji"))  # the line that the warnings name
    assert [w.category for w in caught] == [DataQualityWarning, DataQualityWarning]
    short_warning, missing_warning = caught
    assert str(short_warning.message).startswith(
        "`patterns`: 2 nhóm theo `symbol` ngắn hơn 11 dòng: BBB, AAA. Mẫu nến dài nhất trong lần quét này cần 10 "
    )
    assert str(missing_warning.message).startswith("`patterns`: 1 nhóm có ô thiếu ở GIỮA chuỗi OHLC (")
    lines = pathlib.Path(__file__).read_text(encoding="utf-8").splitlines()
    for w in caught:
        assert w.filename == __file__
        assert "P.quet(short" in lines[w.lineno - 1]
