"""Result tables: response envelopes turned into pandas tables typed by their schema.

`build(dataset_id, envelopes)` gathers the rows of every envelope, in order,
into one table with exactly the dataset's columns (a member that no column
names is ignored, a column that a row lacks is a missing value), converts
each column to its schema dtype, orders the rows by the dataset's sort keys
and records the dataset id and the units of its columns under
``attrs["velmora"]``.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

__all__ = ["build"]

# The market's zone: naive times are market times, and a zone-aware time in a
# naive column is read as the market's wall-clock time.
_MARKET_TZ = "Asia/Ho_Chi_Minh"

# Dtypes that cannot hold a missing value, and the nullable dtype a column
# takes instead when the response leaves some of its cells empty.
_NULLABLE_OF = {
    "int8": "Int8",
    "int16": "Int16",
    "int32": "Int32",
    "int64": "Int64",
    "uint8": "UInt8",
    "uint16": "UInt16",
    "uint32": "UInt32",
    "uint64": "UInt64",
    "bool": "boolean",
}
_NULLABLE = frozenset({"Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "boolean"})
_FLOATS = frozenset({"float64", "float32", "Float64", "Float32"})
# What pandas infers for a column that holds only texts, dates or times.
_TIME_KINDS = frozenset({"empty", "string", "date", "datetime", "datetime64"})

_ENVELOPE_MESSAGE = (
    "Response không đúng hình dạng envelope: thiếu mảng `data`. Nhận được {}. "
    "Thường là do `base_url` đang trỏ tới một API khác — hãy kiểm tra `VELMORA_BASE_URL`."
)


def build(dataset_id: str, envelopes: Iterable[Mapping[str, Any]]) -> Any:
    """The table of `dataset_id` made from the rows of `envelopes`, in order."""
    import pandas as pd

    from velmora._core.normalize.schema import DATASETS
    from velmora.exceptions import SchemaMismatchError

    dataset = DATASETS[dataset_id]
    envelopes = _as_envelope_list(envelopes)
    rows: list[Any] = []
    for envelope in envelopes:
        rows.extend(_data_of(envelope, SchemaMismatchError))
    for index, row in enumerate(rows):
        if not isinstance(row, dict):
            if not isinstance(row, Mapping):
                raise SchemaMismatchError(
                    f"Dòng thứ {index} của bảng `{dataset_id}` không phải một object JSON: "
                    f"nhận được {type(row).__name__}."
                )
            rows[index] = dict(row)

    names = list(dataset.names)
    # One object column per schema column, filled in C by pandas: no type
    # inference here, so large integers and texts reach the conversion intact.
    raw = pd.DataFrame(rows, columns=names, dtype=object) if rows else pd.DataFrame(columns=names, dtype=object)
    columns = {}
    for column in dataset.columns:
        try:
            columns[column.name] = _convert(pd, raw[column.name], column)
        except (TypeError, ValueError, OverflowError) as exc:
            raise SchemaMismatchError(
                f"Cột `{column.name}` của bảng `{dataset_id}` không chuyển được sang kiểu {column.dtype}: {exc}"
            ) from exc
    table = pd.DataFrame(columns, columns=names)
    if dataset.sort:
        table = table.sort_values(list(dataset.sort), kind="stable", na_position="last", ignore_index=True)
    else:
        table = table.reset_index(drop=True)
    table.attrs["velmora"] = {
        "dataset": dataset_id,
        "units": _units(dataset, envelopes, SchemaMismatchError),
    }
    return table


def _as_envelope_list(envelopes: Any) -> list[Any]:
    if isinstance(envelopes, (str, bytes, bytearray, Mapping)) or not isinstance(envelopes, Iterable):
        raise TypeError(
            f"`envelopes` phải là một danh sách envelope, nhận được {type(envelopes).__name__}."
        )
    return list(envelopes)


def _data_of(envelope: Any, error: type[Exception]) -> list[Any]:
    data = envelope.get("data") if isinstance(envelope, Mapping) else None
    if isinstance(data, list):
        return data
    received = repr(sorted(envelope, key=str)) if isinstance(envelope, Mapping) else type(envelope).__name__
    raise error(_ENVELOPE_MESSAGE.format(received))


def _convert(pd: Any, values: Any, column: Any) -> Any:
    """One column of objects converted to the column's dtype."""
    dtype = column.dtype
    if dtype == "string":
        return values.astype("string")
    if dtype in _FLOATS:
        return pd.to_numeric(values).astype(dtype)
    if dtype in _NULLABLE:
        return pd.Series(pd.array(values.to_numpy(dtype=object), dtype=dtype), index=values.index)
    if dtype in _NULLABLE_OF:
        # Checked through the nullable dtype (no silent wrap-around of an
        # out-of-range integer); a column with empty cells keeps that dtype.
        nullable = pd.array(values.to_numpy(dtype=object), dtype=_NULLABLE_OF[dtype])
        if nullable.isna().any():
            return pd.Series(nullable, index=values.index)
        return pd.Series(nullable.to_numpy(dtype=dtype), index=values.index)
    if dtype.startswith("datetime64"):
        return _timestamps(pd, values, column.tz)
    return values.astype(dtype)


def _timestamps(pd: Any, values: Any, tz: str | None) -> Any:
    """ISO 8601 texts (or date and time objects) as nanosecond timestamps.

    A zone-aware column (`tz` set) receives every time converted to `tz`; a
    time without an offset is taken as a time in `tz`.  A naive column
    receives market wall-clock times: a time with an offset is converted to
    the market's zone and its zone dropped.
    """
    kind = pd.api.types.infer_dtype(values, skipna=True)
    if kind not in _TIME_KINDS and not _all_times(pd, values):
        raise ValueError(f"giá trị không phải thời điểm ISO 8601 (nhận được kiểu {kind})")
    try:
        parsed = pd.to_datetime(values, format="ISO8601")
    except ValueError:
        # Different offsets, or offsets next to naive times: one by one.
        parsed = _mixed_offsets(pd, values, tz or _MARKET_TZ)
    if parsed.dt.tz is None:
        if tz is not None:
            parsed = parsed.dt.tz_localize(tz)
    else:
        parsed = parsed.dt.tz_convert(tz or _MARKET_TZ)
        if tz is None:
            parsed = parsed.dt.tz_localize(None)
    return parsed.dt.as_unit("ns")


def _all_times(pd: Any, values: Any) -> bool:
    import datetime

    return all(
        isinstance(v, (str, datetime.date, datetime.datetime, pd.Timestamp)) for v in values[values.notna()]
    )


def _mixed_offsets(pd: Any, values: Any, zone: str) -> Any:
    stamps = []
    for value in values:
        if pd.isna(value):
            stamps.append(pd.NaT)
            continue
        stamp = pd.Timestamp(value)
        if stamp.tzinfo is None:
            stamp = stamp.tz_localize(zone)
        stamps.append(stamp.tz_convert("UTC"))
    return pd.to_datetime(pd.Series(stamps, index=values.index, dtype=object), utc=True)


def _units(dataset: Any, envelopes: list[Any], error: type[Exception]) -> dict[str, str | None]:
    """Each column's unit: its fixed label, or the value its marker names in the envelopes."""
    # Envelopes that brought rows speak for the table; empty ones only when
    # no envelope brought any.
    speaking = [e for e in envelopes if e["data"]] or envelopes
    units: dict[str, str | None] = {}
    for column in dataset.columns:
        unit = column.unit
        if isinstance(unit, str) and unit.startswith("$"):
            unit = _dynamic_unit(dataset.name, column.name, unit, speaking, error)
        units[column.name] = unit
    return units


def _dynamic_unit(dataset_id: str, name: str, marker: str, envelopes: list[Any], error: type[Exception]) -> Any:
    path = marker[1:].split(".")
    found: list[str] = []
    for envelope in envelopes:
        value = _at_path(envelope, path)
        if value is not None and value not in found:
            found.append(value)
    if len(found) > 1:
        listed = ", ".join(repr(v) for v in found)
        raise error(
            f"Các phần của bảng `{dataset_id}` báo đơn vị khác nhau cho cột `{name}` ({marker[1:]}): {listed}. "
            "Không gộp được chúng vào một bảng; hãy gọi riêng từng phần."
        )
    return found[0] if found else None


def _at_path(node: Any, path: list[str]) -> str | None:
    for key in path:
        if not isinstance(node, Mapping):
            return None
        node = node.get(key)
    if isinstance(node, str):
        return node or None
    if isinstance(node, (int, float)) and not isinstance(node, bool):
        return str(node)
    return None
