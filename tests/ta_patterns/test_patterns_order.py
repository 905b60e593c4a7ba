"""The order of the result rows: the table equals the one built in hit order
and then sorted by pandas (key, time, pattern name; stable, missing values
last), whatever the kinds of the key and time columns, the order of the hits
and their ties; and the scan hands its hits over already in that order."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

from velmora._core.normalize.schema import DATASETS
from velmora._core.ta import patterns as P

MAU = ("CDLHAMMER", "CDLDOJI", "CDLENGULFING", "CDLDOJI")  # a name twice: ties on the pattern


def slow_table(frame, dataset, key, time, mau, p_vt, p_ma, p_tin):
    """The table built column by column in hit order, then sorted by pandas."""
    dtypes = {c.name: c.dtype for c in DATASETS[dataset].columns}
    names = np.array(list(mau), dtype=object)
    shown = np.array([P._ten_hien_thi(m) for m in mau], dtype=object)
    columns = [frame[c].take(p_vt).reset_index(drop=True).rename(c) for c in ([key] if key else []) + [time]]
    columns += [
        pd.Series(names[p_ma], dtype=dtypes["pattern"], name="pattern"),
        pd.Series(shown[p_ma], dtype=dtypes["ten_mau"], name="ten_mau"),
        pd.Series(p_tin, dtype=dtypes["signal"], name="signal"),
        pd.Series(np.where(p_tin > 0, *P.CHIEU), dtype=dtypes["direction"], name="direction"),
    ]
    table = pd.concat(columns, axis=1)
    if len(table) == 0:
        return table
    return table.sort_values(([key] if key else []) + [time, "pattern"]).reset_index(drop=True)


def outcome(build, *args):
    try:
        return build(*args)
    except Exception as error:  # the two ways must fail alike
        return (type(error), str(error))


def assert_same(fast, slow):
    if isinstance(slow, tuple):
        assert fast == slow
    else:
        assert not isinstance(fast, tuple), fast
        pd.testing.assert_frame_equal(fast, slow)


# Eight rows with missing keys (None and NaN), duplicate and missing times.
KEYS = ["B", None, "A", "A", np.nan, "B", "A", None]
TIMES = ["2024-01-02", "2024-01-01", "2024-01-03", "2024-01-03", "2024-01-01", "2024-01-01", None, "2024-01-02"]

KEY_COLUMNS = {
    "object": pd.Series(KEYS, dtype=object),
    "str": pd.Series(KEYS, dtype="str"),
    "string": pd.Series(KEYS, dtype="string"),
    "category, reversed": pd.Series(pd.Categorical(KEYS, categories=["B", "A"])),
    "int": pd.Series([3, 1, 2, 2, 1, 3, 2, 0]),
    "uint8": pd.Series([3, 1, 2, 2, 1, 3, 2, 0], dtype="uint8"),
    "float, NaN and -0.0": pd.Series([0.5, np.nan, -0.0, 0.0, np.inf, -np.inf, np.nan, 0.5]),
    "float32": pd.Series([0.5, np.nan, 2, 2, 1, 0.5, 2, np.nan], dtype="float32"),
    "bool": pd.Series([True, False, True, True, False, True, False, False]),
    "Int64 with NA": pd.Series([2, None, 1, 1, None, 2, 1, 0], dtype="Int64"),
    "mixed objects": pd.Series(["B", 1, "A", 2.5, None, "B", 3, None], dtype=object),
    "str subclass": pd.Series([np.str_(k) if isinstance(k, str) else k for k in KEYS], dtype=object),
    "datetime with NaT": pd.Series(pd.to_datetime(TIMES)),
}

TIME_COLUMNS = {
    "datetime with NaT": pd.Series(pd.to_datetime(TIMES)),
    "zone-aware": pd.Series(pd.to_datetime(TIMES).tz_localize("Asia/Ho_Chi_Minh")),
    "period": pd.Series(pd.PeriodIndex(TIMES, freq="D")),
    "timedelta": pd.Series(pd.to_timedelta([2, 1, 3, 3, 1, 1, None, 2], unit="D")),
    "text": pd.Series(TIMES, dtype=object),
    "int": pd.Series([2, 1, 3, 3, 1, 1, -5, 2]),
}


def frame_of(key, time):
    return pd.DataFrame({"symbol": key.array, "date": time.array, "x": range(8)}, index=list("hgfedcba"))


def random_hits(seed, count=120, rows=8):
    rng = np.random.default_rng(seed)
    return (
        rng.integers(0, rows, count).astype(np.int64),
        rng.integers(0, len(MAU), count).astype(np.int32),
        rng.choice(np.array([-200, -100, 100, 200], dtype=np.int32), count),
    )


def sorted_hits(frame, by, hits, pattern=True):
    """The hits sorted as the table is, by the columns `by` and (when
    `pattern`) the pattern name: in the table's own order, as the scan hands
    them over, when `by` is the key and time columns."""
    p_vt, p_ma, p_tin = hits
    order = pd.DataFrame(index=range(len(p_vt)))
    for c in by:
        order[c] = frame[c].take(p_vt).reset_index(drop=True)
    order["pattern"] = pd.Series(np.array(MAU)[p_ma], dtype="string")
    perm = order.sort_values(by + ["pattern"] if pattern else by).index.to_numpy()
    return p_vt[perm], p_ma[perm], p_tin[perm]


# How the hits are handed to the table builder: at random, in the table's
# order, or ordered by every sort column but one (so that a column compared
# wrongly as tied shows as a table out of order).
ARRANGEMENTS = {
    "at random": None,
    "in table order": (["symbol", "date"], True),
    "all but the key": (["date"], True),
    "all but the time": (["symbol"], True),
    "all but the pattern": (["symbol", "date"], False),
}


def arranged(frame, name, hits, key="symbol"):
    if ARRANGEMENTS[name] is None:
        return hits
    by, pattern = ARRANGEMENTS[name]
    try:
        return sorted_hits(frame, [c for c in by if c != "symbol" or key], hits, pattern)
    except TypeError:
        pytest.skip("keys that pandas cannot order")


@pytest.mark.parametrize("key_kind", list(KEY_COLUMNS))
@pytest.mark.parametrize("arrangement", list(ARRANGEMENTS))
def test_the_table_equals_the_sorted_one_for_every_kind_of_key(key_kind, arrangement):
    frame = frame_of(KEY_COLUMNS[key_kind], TIME_COLUMNS["datetime with NaT"])
    hits = arranged(frame, arrangement, random_hits(1))
    args = (frame, "ta.patterns", "symbol", "date", MAU, *hits)
    assert_same(outcome(P._dung_frame, *args), outcome(slow_table, *args))


@pytest.mark.parametrize("time_kind", list(TIME_COLUMNS))
@pytest.mark.parametrize("key", ["symbol", None])
@pytest.mark.parametrize("arrangement", list(ARRANGEMENTS))
def test_the_table_equals_the_sorted_one_for_every_kind_of_time(time_kind, key, arrangement):
    frame = frame_of(KEY_COLUMNS["object"], TIME_COLUMNS[time_kind])
    hits = arranged(frame, arrangement, random_hits(2), key)
    args = (frame, "ta.patterns", key, "date", MAU, *hits)
    assert_same(outcome(P._dung_frame, *args), outcome(slow_table, *args))


@pytest.mark.parametrize(
    ("key_kind", "time_kind"),
    [(k, "datetime with NaT") for k in KEY_COLUMNS] + [("object", t) for t in TIME_COLUMNS if t != "datetime with NaT"],
)
def test_two_neighbours_out_of_place_are_put_back(key_kind, time_kind):
    # The hits in table order but for one pair of neighbours, at each place
    # in turn: a row compared wrongly shows as a table out of order.
    frame = frame_of(KEY_COLUMNS[key_kind], TIME_COLUMNS[time_kind])
    hits = arranged(frame, "in table order", random_hits(4, count=40))
    for i in range(len(hits[0]) - 1):
        swapped = [h.copy() for h in hits]
        for h in swapped:
            h[[i, i + 1]] = h[[i + 1, i]]
        args = (frame, "ta.patterns", "symbol", "date", MAU, *swapped)
        assert_same(outcome(P._dung_frame, *args), outcome(slow_table, *args))


def test_ties_keep_the_order_of_the_hits():
    # One row hit three times under one name: the signals tell the rows apart.
    frame = frame_of(KEY_COLUMNS["str"], TIME_COLUMNS["datetime with NaT"])
    p_vt = np.array([2, 2, 2, 0, 0], dtype=np.int64)
    for p_ma, p_tin in [([1, 3, 1], [100, -100, 200]), ([3, 1, 3], [-200, 100, -100])]:
        hits = (p_vt, np.array(p_ma + [1, 3], dtype=np.int32), np.array(p_tin + [1, 2], dtype=np.int32))
        table = P._dung_frame(frame, "ta.patterns", "symbol", "date", MAU, *hits)
        assert table["signal"].tolist() == p_tin + [1, 2]
        pd.testing.assert_frame_equal(table, slow_table(frame, "ta.patterns", "symbol", "date", MAU, *hits))


@pytest.mark.parametrize(
    "hits",
    [
        pytest.param((np.array([5, -1, 0]), np.array([-1, 0, -4], dtype=np.int32)), id="negative positions and codes"),
        pytest.param((np.array([1, 0, 2], dtype=np.int32), np.array([2, 0, 1], dtype=np.int8)), id="narrow integers"),
        pytest.param(([3, 1, 0], [0, 1, 2]), id="lists"),
        pytest.param((np.array([1, 0]), np.array([0, 4], dtype=np.int32)), id="code out of range"),
        pytest.param((np.array([1, 8]), np.array([0, 1], dtype=np.int32)), id="position out of range"),
        pytest.param((np.array([1, 0, 2]), np.array([0.0, 1.0, 2.0])), id="float codes"),
        pytest.param((np.array([0, 1, 2]), np.array([2, 1], dtype=np.int32)), id="fewer codes than positions"),
        pytest.param((np.array([2, 1]), np.array([2, 1, 0], dtype=np.int32)), id="more codes than positions"),
    ],
)
def test_odd_hit_arrays_give_what_the_sort_gives(hits):
    frame = frame_of(KEY_COLUMNS["str"], TIME_COLUMNS["datetime with NaT"])
    p_vt, p_ma = hits
    p_tin = np.array([100, -100, 200][: len(p_vt)], dtype=np.int32)
    args = (frame, "ta.patterns", "symbol", "date", MAU, p_vt, p_ma, p_tin)
    assert_same(outcome(P._dung_frame, *args), outcome(slow_table, *args))


@pytest.mark.parametrize(
    ("key", "time", "renamed"),
    [("pattern", "date", {"symbol": "pattern"}), ("symbol", "signal", {"date": "signal"}), ("symbol", "symbol", {})],
)
@pytest.mark.parametrize("count", [0, 40])
def test_a_name_held_twice_fails_or_not_as_the_sort_does(key, time, renamed, count):
    frame = frame_of(KEY_COLUMNS["str"], TIME_COLUMNS["datetime with NaT"]).rename(columns=renamed)
    hits = [h[:count] for h in random_hits(3)]
    args = (frame, "ta.patterns", key, time, MAU, *hits)
    assert_same(outcome(P._dung_frame, *args), outcome(slow_table, *args))


def scan_and_hand_over(calls, frame, **kw):
    """The scan's result and the arguments it gave the table builder."""
    seen = calls(P, "_dung_frame")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = P.quet(frame, **kw)
    return result, seen[0]


def symbols_frame(kit, count=5, bars=120):
    return pd.concat([kit.random_candles(f"S{i}", bars, seed=i) for i in range(count)], ignore_index=True)


def with_key(frame, kind):
    codes = pd.factorize(frame["symbol"])[0]
    symbol = frame["symbol"].to_numpy(dtype=object)
    keys = {
        "str": frame["symbol"],
        "missing": pd.Series(np.where(codes == 1, None, symbol), dtype=object),
        "category, reversed": pd.Categorical(symbol, categories=sorted(set(symbol), reverse=True)),
        "int, descending": 100 - codes,
        "float with NaN": np.where(codes == 2, np.nan, codes * -1.5),
        "string with NA": pd.array(np.where(codes == 0, None, symbol).tolist(), dtype="string"),
        "Int64 with NA": pd.array(np.where(codes == 3, None, 9 - codes).tolist(), dtype="Int64"),
    }
    return frame.assign(symbol=keys[kind])


@pytest.mark.parametrize(
    "kind", ["str", "missing", "category, reversed", "int, descending", "float with NaN", "string with NA", "Int64 with NA"]
)
def test_the_scan_of_shuffled_rows_equals_the_sorted_table(calls, kit, kind):
    frame = kit.shuffled(with_key(symbols_frame(kit), kind), seed=5)
    result, handed = scan_and_hand_over(calls, frame)
    assert len(result) > 100
    pd.testing.assert_frame_equal(result, slow_table(*handed))


@pytest.mark.parametrize(
    ("kind", "edit"),
    [
        ("str", None),
        ("missing", None),
        ("category, reversed", None),
        ("int, descending", None),
        ("float with NaN", None),
        ("str", "zone-aware time"),
        ("str", "text time"),
        ("str", "intraday"),
        ("str", "ungrouped"),
    ],
)
@pytest.mark.parametrize("direction", [None, "giam"])
def test_the_scan_hands_its_hits_over_in_the_table_order(calls, kit, kind, edit, direction):
    frame = kit.shuffled(with_key(symbols_frame(kit), kind), seed=9)
    if edit == "zone-aware time":
        frame["date"] = frame["date"].dt.tz_localize("Asia/Ho_Chi_Minh")
    elif edit == "text time":
        frame["date"] = frame["date"].dt.strftime("%Y-%m-%d")
    elif edit == "intraday":
        frame = frame.rename(columns={"date": "time"})
    elif edit == "ungrouped":
        frame = frame[frame["symbol"] == "S3"].drop(columns="symbol")
    result, handed = scan_and_hand_over(calls, frame, direction=direction)
    frame_, dataset, key, time, mau, p_vt, p_ma, p_tin = handed
    assert len(p_vt) > 20
    # The table's rows, one by one, are the hits in the order handed over.
    assert result["signal"].tolist() == p_tin.tolist()
    assert result["pattern"].tolist() == [mau[c] for c in p_ma]
    assert result[time].tolist() == frame_[time].take(p_vt).tolist()
    pd.testing.assert_frame_equal(result, slow_table(*handed))
