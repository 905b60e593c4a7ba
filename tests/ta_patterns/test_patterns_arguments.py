"""The scan's options: which patterns, direction, penetration, column
overrides and the key column, with their messages."""

from __future__ import annotations

import decimal

import numpy as np
import pytest

from velmora._core.ta import patterns as P
from velmora.exceptions import ValidationError

TAKERS = (
    "CDLABANDONEDBABY, CDLDARKCLOUDCOVER, CDLEVENINGDOJISTAR, CDLEVENINGSTAR, CDLMATHOLD, CDLMORNINGDOJISTAR, "
    "CDLMORNINGSTAR"
)
TAIL = " Thư viện quét đúng 61 mẫu `CDL*` của TA-Lib; xem `velmora.ta.pattern` để có danh sách đầy đủ."


def refused(call, code):
    with pytest.raises(ValidationError) as info:
        call()
    assert info.value.code == code
    assert info.value.__cause__ is None
    return str(info.value)


def test_module_constants():
    assert P.HAM == "patterns"
    assert P.COT_NEN == ("open", "high", "low", "close")
    assert P.CHIEU == ("tang", "giam")
    assert P.COT_TINH == ("pattern", "ten_mau", "signal", "direction")


# --- which ---------------------------------------------------------------------


def test_no_choice_is_the_whole_catalogue():
    assert P._chon_mau(None) is P._mau_nen()


@pytest.mark.parametrize(
    ("which", "chosen"),
    [
        ("doji", ("CDLDOJI",)),
        ([" Doji ", "cdldoji\t", "CDLDOJI"], ("CDLDOJI",)),
        (("hammer", "doji", "HAMMER", "CDLHAMMER"), ("CDLHAMMER", "CDLDOJI")),
        ({"engulfing": 1, "doji": 2}, ("CDLENGULFING", "CDLDOJI")),
        ((name for name in ["3inside", "2crows"]), ("CDL3INSIDE", "CDL2CROWS")),
    ],
)
def test_names_are_folded_prefixed_and_deduplicated_in_first_seen_order(which, chosen):
    assert P._chon_mau(which) == chosen


@pytest.mark.parametrize("which", [[], (), {}])
def test_an_empty_choice_is_refused(which):
    assert refused(lambda: P._chon_mau(which), "VM_TA_PARAM") == (
        "`which` rỗng nên sẽ không có mẫu nào được quét. Bỏ hẳn `which` để quét cả 61 mẫu, hoặc kể tên các mẫu bạn cần."
    )


def test_an_item_that_is_not_text_is_refused_after_the_items_before_it():
    assert refused(lambda: P._chon_mau(["doji", 5]), "VM_TA_PARAM") == "`which` phải là tên mẫu dạng chuỗi, nhận 5."
    # An earlier unknown name is reported first.
    assert refused(lambda: P._chon_mau(["dojj", 5]), "VM_TA_PARAM").startswith("Không có mẫu nến nào tên `dojj`.")


def test_a_choice_that_cannot_be_iterated_is_the_interpreters_type_error():
    with pytest.raises(TypeError, match="not iterable"):
        P._chon_mau(5)


@pytest.mark.parametrize(
    ("which", "hint"),
    [
        # Close only once "CDL" is put in front; the name is shown as passed.
        (" dojj ", " Có phải ý bạn là CDLDOJI, CDLDOJISTAR?"),
        ("hammr", " Có phải ý bạn là CDLHAMMER?"),
        ("morningstr", " Có phải ý bạn là CDLMORNINGSTAR, CDLMORNINGDOJISTAR?"),
        ("xyz", ""),
    ],
)
def test_an_unknown_name_gets_the_closest_names(which, hint):
    message = refused(lambda: P._chon_mau(["doji", which]), "VM_TA_PARAM")
    assert message == f"Không có mẫu nến nào tên `{which}`.{hint}{TAIL}"


def test_names_may_be_str_subclasses():
    class Name(str):
        pass

    assert P._chon_mau([Name(" doji")]) == ("CDLDOJI",)
    assert refused(lambda: P._chon_mau(Name("xyz ")), "VM_TA_PARAM") == f"Không có mẫu nến nào tên `xyz `.{TAIL}"


def test_the_empty_name_is_a_name_not_an_empty_choice():
    assert refused(lambda: P._chon_mau(""), "VM_TA_PARAM").startswith("Không có mẫu nến nào tên ``.")


def test_unknown_name_message_on_a_catalogue_of_its_own():
    catalogue = ("CDLDOJI", "CDLHAMMER", "CDLHARAMI")
    assert P._khong_co_mau(" doj1 ", catalogue) == (
        "Không có mẫu nến nào tên ` doj1 `. Có phải ý bạn là CDLDOJI? Thư viện quét đúng 3 mẫu `CDL*` của TA-Lib; "
        "xem `velmora.ta.pattern` để có danh sách đầy đủ."
    )


# --- direction ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "folded"),
    [(" Tăng ", "tang"), ("GIẢM", "giam"), ("Đường\n", "duong"), ("Ứng Dụng", "ung dung"), ("tang", "tang")],
)
def test_folding_drops_case_blanks_and_diacritics(text, folded):
    assert P._khong_dau(text) == folded


@pytest.mark.parametrize(("direction", "normalised"), [(None, None), (" Tăng ", "tang"), ("TANG", "tang"), ("giảm", "giam")])
def test_direction_is_folded_to_an_accepted_value(direction, normalised):
    result = P._chuan_hoa_chieu(direction)
    assert result == normalised
    assert result is None or type(result) is str


@pytest.mark.parametrize(("direction", "shown"), [("up", "'up'"), (1, "1"), (b"tang", "b'tang'")])
def test_other_directions_are_refused(direction, shown):
    assert refused(lambda: P._chuan_hoa_chieu(direction), "VM_TA_PARAM") == (
        f"`direction` phải là 'tang' hoặc 'giam', nhận {shown}. `'tang'` giữ các mẫu có `signal` dương, `'giam'` giữ "
        "các mẫu âm; bỏ hẳn `direction` để lấy cả hai."
    )


# --- penetration ----------------------------------------------------------------


def test_no_penetration_gives_every_pattern_its_own_empty_keywords():
    params = P._tham_so(("CDLDOJI", "CDLMORNINGSTAR"), None)
    assert params == {"CDLDOJI": {}, "CDLMORNINGSTAR": {}}
    assert params["CDLDOJI"] is not params["CDLMORNINGSTAR"]


@pytest.mark.parametrize("value", [0.5, 1, np.float64(0.5), 0, 0.0])
def test_a_penetration_goes_to_the_patterns_that_take_it_as_a_float(value):
    params = P._tham_so(["CDLDOJI", "CDLMORNINGSTAR", "CDLEVENINGSTAR"], value)
    assert list(params) == ["CDLDOJI", "CDLMORNINGSTAR", "CDLEVENINGSTAR"]
    assert params["CDLDOJI"] == {}
    assert params["CDLMORNINGSTAR"] == params["CDLEVENINGSTAR"] == {"penetration": float(value)}
    assert type(params["CDLMORNINGSTAR"]["penetration"]) is float


@pytest.mark.parametrize(
    ("value", "shown"),
    [(True, "True"), ("0.3", "'0.3'"), (np.int64(1), "np.int64(1)"), (decimal.Decimal("0.3"), "Decimal('0.3')")],
)
def test_a_penetration_that_is_not_a_number_is_refused(value, shown):
    message = refused(lambda: P._tham_so(("CDLMORNINGSTAR",), value), "VM_TA_PARAM")
    assert message == f"`penetration` phải là một số, nhận {shown}."


@pytest.mark.parametrize(("value", "shown"), [(float("nan"), "nan"), (float("inf"), "inf"), (-0.1, "-0.1"), (-1, "-1")])
def test_a_penetration_that_is_not_finite_or_is_negative_is_refused(value, shown):
    message = refused(lambda: P._tham_so(("CDLMORNINGSTAR",), value), "VM_TA_PARAM")
    assert message.startswith(f"`penetration` phải là một số hữu hạn, không âm, nhận {shown}.")


def test_a_penetration_that_no_scanned_pattern_takes_is_refused():
    message = refused(lambda: P._tham_so(iter(["CDLDOJI", "CDLHAMMER"]), 1), "VM_TA_PARAM")
    assert message == (
        "`penetration=1` không có tác dụng gì trong lần quét này: không mẫu nào trong 2 mẫu đang quét nhận tham số "
        f"đó. Chỉ 7 mẫu nhận: {TAKERS}."
    )


# --- input columns and key column ----------------------------------------------------


@pytest.mark.parametrize(
    ("overrides", "columns"),
    [
        (None, ["open", "high", "low", "close"]),
        ({}, ["open", "high", "low", "close"]),
        ({"close": "adj_close"}, ["open", "high", "low", "adj_close"]),
        ({"low": 3, "open": "o"}, ["o", "high", 3, "close"]),
    ],
)
def test_input_columns_after_overrides(overrides, columns):
    assert P._cot_vao(object(), overrides) == columns


def test_override_keys_must_be_talib_input_names():
    message = refused(lambda: P._cot_vao(None, {"vol": "v", "close": "c", "Close": "C"}), "VM_TA_INPUT")
    assert message == (
        "`cot_ghi_de` có khoá không dùng được: Close, vol. Khoá phải là tên đối số của TA-Lib — open, high, low, "
        "close — còn giá trị mới là tên cột trong frame của bạn."
    )


def test_overrides_must_be_exactly_a_dict():
    from collections import OrderedDict

    with pytest.raises(TypeError, match="cot_ghi_de"):
        P._cot_vao(None, OrderedDict(close="c"))


@pytest.mark.parametrize(("key", "time"), [(None, "date"), ("symbol", "date"), ("icb", "time")])
def test_a_usable_key_column_passes(key, time):
    assert P._kiem_cot_khoa(key, time) is None


@pytest.mark.parametrize("key", ["signal", "pattern"])
def test_a_key_column_that_the_scan_writes_is_refused(key):
    message = refused(lambda: P._kiem_cot_khoa(key, key), "VM_TA_INPUT")
    assert message == (
        f"Không tách nhóm theo cột `{key}` được: `patterns` tự sinh ra một cột tên đúng như vậy (pattern, ten_mau, "
        "signal, direction), nên cột khoá sẽ bị đè mất trong im lặng. Đổi tên cột đó trong frame trước khi quét."
    )


def test_the_time_column_is_refused_as_key():
    assert refused(lambda: P._kiem_cot_khoa("date", "date"), "VM_TA_INPUT") == (
        "Không tách nhóm theo cột thời gian `date` được: mỗi nhóm sẽ chỉ còn một dòng, không mẫu nào đủ đà để bắt, "
        "và kết quả ra 0 dòng mà không có lỗi nào. Cột khoá phải là mã hay ngành, không phải phiên."
    )
