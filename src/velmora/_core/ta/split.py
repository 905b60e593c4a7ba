"""Grouping and column helpers of the candlestick scan.

The scan (`velmora._core.ta.patterns.quet`) asks this module, in order: which
column holds the time (`cot_thoi_gian`), which column keys the groups
(`chon_cot_khoa`), the row positions of each group (`vi_tri_nhom`), the price
columns (`lay_cot`), whether the rows can be ordered (`kiem_thu_tu`), each
group's rows in time order (`sap_theo_thoi_gian`) and whether a group's series
misses cells before its end (`kiem_nan_giua`).  `ten_nhom`, `liet_ke` and
`canh_bao` word and issue its warnings.

Row positions are 0-based positions of the frame's rows, never index labels.
"""

from __future__ import annotations

import os
import sys
import warnings
from typing import TYPE_CHECKING, Any, Hashable, Iterable

if TYPE_CHECKING:
    import numpy as np
    from pandas import DataFrame, Series

__all__ = [
    "COT_THOI_GIAN",
    "COT_KHOA_TU_DONG",
    "NHAN_CA_BANG",
    "cot_thoi_gian",
    "chon_cot_khoa",
    "vi_tri_nhom",
    "lay_cot",
    "kiem_thu_tu",
    "sap_theo_thoi_gian",
    "kiem_nan_giua",
    "ten_nhom",
    "liet_ke",
    "canh_bao",
]

# Accepted time columns, in the order they are looked for: "date" holds daily
# rows, the others intraday rows.
COT_THOI_GIAN = ("date", "time", "datetime")

# Key columns chosen when the caller leaves `by` out, in the order they are
# looked for.
COT_KHOA_TU_DONG = ("symbol", "icb")

# The label of the one group of an ungrouped scan.
NHAN_CA_BANG = "cả bảng"

# The package directory: frames inside it are skipped when a warning looks
# for the caller's line.
_GOI = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))) + os.sep


def _cac_cot(frame: DataFrame) -> str:
    return ", ".join(str(c) for c in frame.columns)


def _co_cot(frame: DataFrame, ten: Any) -> bool:
    try:
        return ten in frame.columns
    except TypeError:  # an unhashable name is no column
        return False


def cot_thoi_gian(frame: DataFrame) -> str | None:
    """The first accepted time column that the frame has, or None."""
    for ten in COT_THOI_GIAN:
        if _co_cot(frame, ten):
            return ten
    return None


def chon_cot_khoa(frame: DataFrame, by: Any) -> str | None:
    """The key column: `by` itself when it names a column, none for None, the
    first of `COT_KHOA_TU_DONG` that the frame has for Ellipsis."""
    if by is Ellipsis:
        for ten in COT_KHOA_TU_DONG:
            if _co_cot(frame, ten):
                return ten
        return None
    if by is None:
        return None
    if not isinstance(by, str):
        raise TypeError(f"by must be a column name (str) or None, got {type(by).__name__}")
    if not _co_cot(frame, by):
        from velmora.exceptions import ValidationError

        raise ValidationError(
            f"Không có cột `{by}` để tách nhóm (`by`). Các cột đang có: {_cac_cot(frame)}. "
            "Bỏ hẳn `by` để tự chọn cột mã, hoặc `by=None` để quét cả bảng như một chuỗi.",
            code="VM_TA_INPUT",
        )
    return str(by)


def vi_tri_nhom(frame: DataFrame, khoa: str | None) -> dict[Hashable, np.ndarray]:
    """Group label to the group's row positions (ascending), groups in the
    order of their first row; a missing key value makes a group of its own.
    Without a key, one group of every row labelled `NHAN_CA_BANG`."""
    import numpy as np
    import pandas as pd

    if khoa is None:
        return {NHAN_CA_BANG: np.arange(len(frame), dtype=np.intp)}
    ma, nhan = pd.factorize(frame[khoa], use_na_sentinel=False)
    if len(ma) < 2 or bool((ma[1:] >= ma[:-1]).all()):
        thu_tu = np.arange(len(ma), dtype=np.intp)  # the groups already lie in runs
    else:
        thu_tu = np.argsort(ma, kind="stable").astype(np.intp, copy=False)
    ranh_gioi = np.cumsum(np.bincount(ma, minlength=len(nhan)))[:-1]
    return dict(zip(list(nhan), np.split(thu_tu, ranh_gioi)))


def lay_cot(frame: DataFrame, ten: Any, ham: str) -> Series:
    """The numeric column `ten` of the frame."""
    from pandas.api.types import is_numeric_dtype

    from velmora.exceptions import ValidationError

    if not _co_cot(frame, ten):
        raise ValidationError(
            f"`{ham}` cần cột `{ten}` nhưng frame không có. Các cột đang có: {_cac_cot(frame)}. "
            "Nếu giá nằm ở cột tên khác, chỉ cho thư viện bằng `cot_ghi_de`.",
            code="VM_TA_INPUT",
        )
    cot = frame[ten]
    if getattr(cot, "ndim", 1) != 1:
        raise ValidationError(
            f"`{ham}`: frame có nhiều cột cùng tên `{ten}`, không biết lấy cột nào. Đổi tên hoặc bỏ bớt trước khi quét.",
            code="VM_TA_INPUT",
        )
    if not is_numeric_dtype(cot.dtype):
        raise ValidationError(
            f"`{ham}`: cột `{ten}` phải là cột số, nhận kiểu {cot.dtype}. Ép kiểu cột đó sang số trước khi quét.",
            code="VM_TA_INPUT",
        )
    return cot


def _ma_nhom(n: int, nhom: dict[Hashable, Any]) -> np.ndarray:
    """Each row's group number, in the order of `nhom`."""
    import numpy as np

    ma = np.full(n, -1, dtype=np.intp)
    for i, vi_tri in enumerate(nhom.values()):
        ma[vi_tri] = i
    return ma


def _so_sanh_duoc(thoi_gian: Series) -> np.ndarray:
    """The times as an array whose items compare like the times: nanoseconds
    for datetimes (zone-aware ones included), the values otherwise."""
    mang = thoi_gian.array
    asi8 = getattr(mang, "asi8", None)
    return asi8 if asi8 is not None else thoi_gian.to_numpy()


def _tang_chat(ma: np.ndarray, thoi_gian: np.ndarray) -> bool:
    """Whether the rows already run by group number, then strictly by time:
    then no group holds two rows at one time."""
    if len(ma) < 2:
        return True
    try:
        sau, truoc = ma[1:], ma[:-1]
        return bool(((sau > truoc) | ((sau == truoc) & (thoi_gian[1:] > thoi_gian[:-1]))).all())
    except TypeError:
        return False


def kiem_thu_tu(frame: DataFrame, khoa: str | None, nhom: dict[Hashable, Any], ham: str) -> None:
    """Refuses rows that cannot be put in one time order: a missing time, or
    two rows of one group at the same time."""
    import pandas as pd

    from velmora.exceptions import ValidationError

    cot_tg = cot_thoi_gian(frame)
    if cot_tg is None:
        return
    thoi_gian = frame[cot_tg]
    thieu = int(thoi_gian.isna().sum())
    if thieu:
        raise ValidationError(
            f"`{ham}`: cột `{cot_tg}` có {thieu} dòng không có thời gian; không xếp được chúng vào chuỗi nến. "
            "Bỏ các dòng đó trước khi quét.",
            code="VM_TA_INPUT",
        )
    ma = _ma_nhom(len(frame), nhom)
    if _tang_chat(ma, _so_sanh_duoc(thoi_gian)):
        return
    trung = pd.DataFrame({"g": ma, "t": thoi_gian.array}).duplicated().to_numpy()
    if trung.any():
        nhan = list(nhom)
        cac_nhom = [nhan[i] for i in pd.unique(ma[trung]) if i >= 0]
        raise ValidationError(
            f"`{ham}`: {len(cac_nhom)} nhóm{ten_nhom(khoa)} có hai dòng cùng một thời điểm "
            f"({liet_ke(cac_nhom, 5)}). Mỗi thanh nến phải là một phiên riêng; bỏ các dòng trùng trước khi quét.",
            code="VM_TA_INPUT",
        )


def sap_theo_thoi_gian(vi_tri: Any, thoi_gian: np.ndarray) -> np.ndarray:
    """The positions `vi_tri` ordered by their time (stable)."""
    import numpy as np

    vi_tri = np.asarray(vi_tri, dtype=np.intp)
    tg = thoi_gian[vi_tri]
    if len(tg) < 2 or bool((tg[1:] >= tg[:-1]).all()):
        return vi_tri
    return vi_tri[np.argsort(tg, kind="stable")]


def kiem_nan_giua(gia_tri: np.ndarray, nhom: Hashable, ham: str) -> str | None:
    """The group's label as text when its series misses a cell before its last
    complete bar (every cell missing included), else None.  `gia_tri` is NaN
    where a bar misses a price, in time order; missing bars at the very end
    disturb no earlier result and are not reported."""
    import numpy as np

    thieu = np.isnan(np.asarray(gia_tri, dtype=np.float64))
    if not thieu.any():
        return None
    du = np.flatnonzero(~thieu)
    if len(du) == 0 or thieu[: du[-1]].any():
        return str(nhom)
    return None


def ten_nhom(khoa: str | None) -> str:
    """The grouping as the warnings name it, right after the word "nhóm"."""
    return "" if khoa is None else f" theo `{khoa}`"


def liet_ke(muc: Iterable[Any], gioi_han: int | None = None) -> str:
    """The items as text, separated by commas; beyond `gioi_han` only counted."""
    chu = [str(x) for x in muc]
    if gioi_han is not None and len(chu) > gioi_han:
        return ", ".join(chu[:gioi_han]) + f" và {len(chu) - gioi_han} nhóm khác"
    return ", ".join(chu)


def canh_bao(thong_diep: str) -> None:
    """Issues `thong_diep` as a DataQualityWarning at the line of the first
    caller outside the velmora package."""
    from velmora.exceptions import DataQualityWarning

    muc = 2
    khung = sys._getframe(1)
    while khung is not None and khung.f_code.co_filename.startswith(_GOI):
        khung = khung.f_back
        muc += 1
    warnings.warn(thong_diep, DataQualityWarning, stacklevel=muc)
