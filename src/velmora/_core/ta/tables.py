"""The input columns of every TA-Lib function, as the installed TA-Lib
describes them.

`COT_VAO` maps each function name to the tuple of the columns that feed its
inputs, in TA-Lib's order, as TA-Lib's abstract interface names them: "open",
"high", "low", "close", "volume" for prices, or the column a plain series is
taken from by default ("close" for SMA, "periods" for MAVP's periods).  The
table is read once, when this module is first imported, and is read-only
afterwards.
"""

from __future__ import annotations

from types import MappingProxyType
from typing import Mapping

__all__ = ["COT_VAO"]


def _doc_bang() -> Mapping[str, tuple[str, ...]]:
    from talib import abstract, get_functions

    bang: dict[str, tuple[str, ...]] = {}
    for ten in get_functions():
        ten_vao: list[str] = []
        for gia_tri in abstract.Function(ten).info["input_names"].values():
            # A price input lists the columns it takes; a plain series names
            # its one column.
            if isinstance(gia_tri, (list, tuple)):
                ten_vao.extend(str(x) for x in gia_tri)
            else:
                ten_vao.append(str(gia_tri))
        bang[ten] = tuple(ten_vao)
    return MappingProxyType(bang)


COT_VAO: Mapping[str, tuple[str, ...]] = _doc_bang()
