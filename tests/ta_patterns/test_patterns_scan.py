"""The scan `quet` from end to end: hits of known frames, the order of its
steps and refusals, intraday frames, and groups with missing prices."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import talib
from talib import abstract

from velmora._core.ta import call as bridge
from velmora._core.ta import patterns as P
from velmora._core.ta import split
from velmora.exceptions import DataQualityWarning, IndicatorError, ValidationError

PAIR = ("engulfing", "doji")


def test_known_hits_of_a_shuffled_two_symbol_frame(known_frame, kit):
    result = P.quet(known_frame, PAIR)
    assert kit.rows(result) == kit.KNOWN_HITS
    assert list(result.columns) == ["symbol", "date", "pattern", "ten_mau", "signal", "direction"]
    assert result.index.equals(pd.RangeIndex(len(kit.KNOWN_HITS)))
    assert result["symbol"].dtype == known_frame["symbol"].dtype
    assert result["date"].dtype == known_frame["date"].dtype
    assert [str(result[c].dtype) for c in ("pattern", "ten_mau", "signal", "direction")] == [
        "string", "string", "int32", "string"
    ]


@pytest.mark.parametrize(("direction", "signs"), [(None, {100, -100}), ("Tăng", {100}), (" GIAM", {-100})])
def test_direction_keeps_the_signals_of_its_sign(known_frame, kit, direction, signs):
    result = P.quet(known_frame, PAIR, direction=direction)
    expected = [hit for hit in kit.KNOWN_HITS if hit[4] in signs]
    assert kit.rows(result) == expected
    assert result.attrs["velmora"]["ta"][-1]["params"]["direction"] == (P._chuan_hoa_chieu(direction))


def test_the_scan_agrees_with_talib_group_by_group(kit):
    frames = [kit.random_candles(s, 160, seed) for seed, s in enumerate(["VNM", "FPT", "HPG"])]
    frame = kit.shuffled(pd.concat(frames), seed=11)
    expected = []
    for one in frames:
        prices = [one[c].to_numpy() for c in ("open", "high", "low", "close")]
        for name in P._mau_nen():
            out = getattr(talib, name)(*prices)
            shown = abstract.Function(name).info["display_name"]
            for i in np.flatnonzero(out):
                sig = int(out[i])
                expected.append((one["symbol"].iat[0], one["date"].iat[i], name, shown, sig, "tang" if sig > 0 else "giam"))
    expected.sort(key=lambda r: (r[0], r[1], r[2]))
    result = P.quet(frame)
    assert len(expected) > 100
    assert kit.rows(result) == expected


def test_a_scan_without_hits_returns_the_typed_empty_table(known_frame):
    result = P.quet(known_frame, "CDLMORNINGSTAR")
    assert len(result) == 0
    assert list(result.columns) == ["symbol", "date", "pattern", "ten_mau", "signal", "direction"]
    assert result["date"].dtype == known_frame["date"].dtype
    assert [str(t) for t in result.dtypes.iloc[2:]] == ["string", "string", "int32", "string"]
    record = result.attrs["velmora"]["ta"][-1]
    assert record["columns"] == list(result.columns) and record["patterns"] == ["CDLMORNINGSTAR"]


def test_an_ungrouped_scan_has_no_key_column(known_frame, kit):
    one = known_frame[known_frame["symbol"] == "AAA"].drop(columns="symbol")
    result = P.quet(one, PAIR)
    assert list(result.columns) == ["date", "pattern", "ten_mau", "signal", "direction"]
    assert kit.rows(result) == [hit[1:] for hit in kit.KNOWN_HITS if hit[0] == "AAA"]
    assert result.attrs["velmora"]["ta"][-1]["by"] is None


def test_by_names_the_key_column(known_frame, kit):
    frame = known_frame.rename(columns={"symbol": "icb"})
    result = P.quet(frame, PAIR, by="icb")
    assert list(result.columns)[:2] == ["icb", "date"]
    assert kit.rows(result) == kit.KNOWN_HITS


def test_overridden_input_columns_are_read(known_frame, kit):
    frame = known_frame.rename(columns={"close": "adj_close"})
    result = P.quet(frame, PAIR, cot_ghi_de={"close": "adj_close"})
    assert kit.rows(result) == kit.KNOWN_HITS
    assert result.attrs["velmora"]["ta"][-1]["inputs"] == ["open", "high", "low", "adj_close"]


@pytest.mark.parametrize(
    ("time_col", "tz", "dataset"),
    [("time", "Asia/Ho_Chi_Minh", "ta.patterns_intraday"), ("datetime", None, "ta.patterns_intraday")],
)
def test_intraday_frames_keep_their_time_column_and_zone(kit, time_col, tz, dataset):
    def bars(symbol, candles):
        return kit.candles(symbol, candles, time_col=time_col, start="2024-03-01 09:15", freq="min", tz=tz)

    frame = kit.shuffled(pd.concat([bars("BBB", kit.CANDLES_BBB), bars("AAA", kit.CANDLES_AAA)]))
    result = P.quet(frame, PAIR)
    assert list(result.columns)[:2] == ["symbol", time_col]
    assert result[time_col].dtype == frame[time_col].dtype
    start = pd.Timestamp("2024-03-01 09:15", tz=tz)
    expected = [(s, start + (t - kit.day(0)) / 1440, *rest) for s, t, *rest in kit.KNOWN_HITS]
    assert kit.rows(result) == expected
    assert result.attrs["velmora"]["dataset"] == dataset
    assert result.attrs["velmora"]["units"][time_col] is None


def test_penetration_reaches_talib_as_a_float(known_frame, monkeypatch):
    seen = []
    real = bridge.call

    def spy(name, *inputs, **params):
        seen.append((name, params))
        return real(name, *inputs, **params)

    monkeypatch.setattr(bridge, "call", spy)
    result = P.quet(known_frame, ["doji", "morningstar"], penetration=1)
    assert {(name, tuple(p.items())) for name, p in seen} == {
        ("CDLDOJI", ()), ("CDLMORNINGSTAR", (("penetration", 1.0),))
    }
    assert type(seen[1][1]["penetration"]) is float
    assert result.attrs["velmora"]["ta"][-1]["params"] == {"penetration": 1.0, "direction": None}


def test_lookback_is_the_largest_of_the_scanned_patterns(known_frame):
    result = P.quet(known_frame, ["engulfing", "hammer", "morningstar"], penetration=0.2)
    expected = max(bridge.lookback(n, p) for n, p in [("CDLENGULFING", {}), ("CDLHAMMER", {}),
                                                        ("CDLMORNINGSTAR", {"penetration": 0.2})])
    assert result.attrs["velmora"]["ta"][-1]["lookback"] == expected == 12


# --- refusals, in their order ---------------------------------------------------------


def test_declared_types_are_checked_before_anything_else(known_frame):
    no_time = known_frame.drop(columns="date")
    for kwargs, name in [({"direction": 1}, "direction"), ({"cot_ghi_de": []}, "cot_ghi_de"),
                         ({"penetration": "1"}, "penetration")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            P.quet(no_time, [], **kwargs)
    with pytest.raises(TypeError):
        P.quet(known_frame, PAIR, "tang")


def test_argument_errors_come_in_order_before_the_frame_is_looked_at(known_frame):
    no_time = known_frame.drop(columns="date")
    with pytest.raises(ValidationError, match="^`which` rỗng"):
        P.quet(no_time, [], direction="up", penetration=-1.0, cot_ghi_de={"x": "y"})
    with pytest.raises(ValidationError, match="^`direction` phải là"):
        P.quet(no_time, direction="up", penetration=-1.0, cot_ghi_de={"x": "y"})
    with pytest.raises(ValidationError, match="^`penetration` phải là một số hữu hạn"):
        P.quet(no_time, penetration=-1.0, cot_ghi_de={"x": "y"})
    with pytest.raises(ValidationError, match="^`cot_ghi_de` có khoá"):
        P.quet(no_time, cot_ghi_de={"x": "y"})


def test_a_frame_without_a_time_column_is_refused(known_frame):
    frame = known_frame.drop(columns="date")
    frame[7] = 1.0
    with pytest.raises(ValidationError) as info:
        P.quet(frame)
    assert info.value.code == "VM_TA_INPUT"
    assert str(info.value) == (
        "`patterns` cần một cột thời gian (`date` hoặc `time` hoặc `datetime`) nhưng frame không có. Một lần bắt mẫu "
        "mà không biết nó rơi vào phiên nào thì không dùng được vào việc gì. Các cột đang có: symbol, open, high, "
        "low, close, 7."
    )


def test_a_key_column_the_scan_writes_is_refused(known_frame):
    with pytest.raises(ValidationError, match="^Không tách nhóm theo cột `signal`"):
        P.quet(known_frame.rename(columns={"symbol": "signal"}), PAIR, by="signal")


@pytest.mark.parametrize("penetration", [-0.5, float("nan")])
def test_a_bad_penetration_fails_before_any_warning(known_frame, warned, penetration):
    short = known_frame.groupby("symbol").head(4)
    with pytest.raises(ValidationError) as info:
        P.quet(short, "morningstar", penetration=penetration)
    assert info.value.code == "VM_TA_PARAM"
    assert warned == []


def test_an_empty_catalogue_fails_at_the_lookback(known_frame, monkeypatch):
    monkeypatch.setattr(P, "_mau_nen", lambda: ())
    with pytest.raises(ValueError, match="empty"):
        P.quet(known_frame)


def test_talib_failures_pass_through_unchanged(known_frame, monkeypatch):
    def failing(name, *inputs, **params):
        raise IndicatorError("boom", code="VM_TA")

    monkeypatch.setattr(bridge, "call", failing)
    with pytest.raises(IndicatorError, match="^boom$"):
        P.quet(known_frame, PAIR)


# --- groups: order and missing prices ----------------------------------------------------


def test_each_group_reaches_talib_in_time_order(known_frame, kit, monkeypatch):
    seen = {}
    real = bridge.call

    def spy(name, *inputs, **params):
        seen.setdefault(len(inputs[0]), inputs[3].copy())
        return real(name, *inputs, **params)

    monkeypatch.setattr(bridge, "call", spy)
    P.quet(known_frame, PAIR)
    assert list(seen[17]) == [c for _, _, _, c in kit.CANDLES_AAA]
    assert list(seen[16]) == [c for _, _, _, c in kit.CANDLES_BBB]


def test_missing_cells_are_checked_in_time_order_only_when_some_are_missing(known_frame, monkeypatch):
    checked = []
    real = split.kiem_nan_giua
    monkeypatch.setattr(split, "kiem_nan_giua", lambda v, g, h: checked.append((g, v.copy())) or real(v, g, h))
    P.quet(known_frame, PAIR)
    assert checked == []

    frame = known_frame.copy()
    frame.loc[(frame["symbol"] == "AAA") & (frame["date"] == "2024-03-06"), "high"] = np.nan
    with pytest.warns(DataQualityWarning, match=r"^`patterns`: 1 nhóm có ô thiếu ở GIỮA chuỗi OHLC \(AAA\)\. "):
        P.quet(frame, PAIR)
    by_group = dict(checked)
    assert set(by_group) == {"AAA", "BBB"}
    assert np.flatnonzero(np.isnan(by_group["AAA"])).tolist() == [5]
    assert not np.isnan(by_group["BBB"]).any() and set(by_group["BBB"]) == {0.0}


def test_a_group_without_one_complete_bar_is_named_and_does_not_stop_the_scan(known_frame, kit, monkeypatch):
    # A TA-Lib that refuses series holding nothing but missing prices.
    real = bridge.call
    called = []

    def strict(name, *inputs, **params):
        called.append(len(inputs[0]))
        if all(np.isnan(x).all() for x in inputs):
            raise IndicatorError(f"`{name}` lỗi bên trong TA-Lib: inputs are all NaN", code="VM_TA")
        return real(name, *inputs, **params)

    monkeypatch.setattr(bridge, "call", strict)
    empty = kit.candles("CCC", [(1.0, 1.0, 1.0, 1.0)] * 15)
    empty[["open", "high", "low", "close"]] = np.nan
    frame = kit.shuffled(pd.concat([known_frame, empty]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = P.quet(frame, PAIR)
    assert kit.rows(result) == kit.KNOWN_HITS
    assert 15 not in called
    (warning,) = caught
    assert str(warning.message).startswith("`patterns`: 1 nhóm có ô thiếu ở GIỮA chuỗi OHLC (CCC). ")


def test_a_group_missing_only_some_prices_of_every_bar_is_skipped_too(known_frame, kit, monkeypatch):
    half = kit.candles("CCC", [(1.0, 2.0, 0.5, 1.5)] * 15)
    half.loc[::2, "open"] = np.nan
    half.loc[1::2, "close"] = np.nan
    called = []
    real = bridge.call
    monkeypatch.setattr(bridge, "call", lambda n, *i, **p: called.append(len(i[0])) or real(n, *i, **p))
    with pytest.warns(DataQualityWarning, match=r"\(CCC\)"):
        result = P.quet(pd.concat([known_frame, half]), PAIR)
    assert 15 not in called
    assert kit.rows(result) == kit.KNOWN_HITS


# --- the native loop against hooks that misbehave --------------------------------------------


@pytest.mark.parametrize(
    ("hook", "replacement", "error"),
    [
        ("order", lambda pos, t: np.asarray(pos) + 10_000, IndexError),
        ("order", lambda pos, t: np.asarray(pos) - 10_000, IndexError),
        ("order", lambda pos, t: np.asarray(pos, dtype=float), IndexError),
        ("order", lambda pos, t: "abc", IndexError),
        ("call", lambda n, *i, **p: np.ones(len(i[0]) + 3, dtype=np.int32), IndexError),
        ("call", lambda n, *i, **p: np.full(len(i[0]), 0.5), TypeError),
        ("call", lambda n, *i, **p: None, TypeError),
    ],
)
def test_misbehaving_hooks_raise_instead_of_crashing(known_frame, monkeypatch, hook, replacement, error):
    owner, name = (split, "sap_theo_thoi_gian") if hook == "order" else (bridge, "call")
    monkeypatch.setattr(owner, name, replacement)
    with pytest.raises(error):
        P.quet(known_frame, PAIR)


@pytest.mark.parametrize(
    "output",
    [
        lambda n: [0] * (n - 1) + [100],
        lambda n: np.r_[np.zeros(n - 1, dtype=np.int64), 100],
        lambda n: np.r_[np.zeros(n - 1, dtype=np.int8), 100].astype(">i4"),
        lambda n: np.r_[np.zeros(n - 1, dtype=np.int32), 100][::-1][::-1],
        lambda n: pd.Series(np.r_[np.zeros(n - 1, dtype=np.int32), 100]),
    ],
)
def test_outputs_of_other_integer_shapes_are_read_alike(known_frame, kit, monkeypatch, output):
    monkeypatch.setattr(bridge, "call", lambda name, *inputs, **params: output(len(inputs[0])))
    result = P.quet(known_frame, "doji")
    assert kit.rows(result)[0] == ("AAA", kit.day(16), "CDLDOJI", "Doji", 100, "tang")
    assert len(result) == 2


@pytest.mark.parametrize(
    ("values", "count", "ndim"),
    [
        (lambda n: np.ones(n - 1), lambda n: n - 1, 1),
        (lambda n: np.ones((n, 2)), lambda n: 2 * n, 2),
        (lambda n: np.float64(1.0), lambda n: 1, 0),
    ],
)
def test_a_price_column_of_the_wrong_shape_is_refused_by_name(known_frame, monkeypatch, values, count, ndim):
    real = split.lay_cot
    n = len(known_frame)

    class Column:
        def to_numpy(self, **kw):
            return values(n)

    def lay_cot(frame, name, function):
        return Column() if name == 7 else real(frame, name, function)

    monkeypatch.setattr(split, "lay_cot", lay_cot)
    with pytest.raises(ValidationError) as err:
        P.quet(known_frame, PAIR, cot_ghi_de={"close": 7})
    assert str(err.value) == (
        f"`patterns`: cột `7` phải cho đúng một giá trị số mỗi dòng ({n} dòng), nhận {count(n)} giá trị trong "
        f"{ndim} chiều."
    )
    assert err.value.code == "VM_TA_INPUT"
