"""Fixtures of the candlestick-scan tests: price frames built from candles,
a frame whose hits are known, a recorder for the scan's warnings."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from velmora._core.ta import split

# Twelve quiet white candles, then what each symbol does.
_QUIET = [(10, 11.2, 9.8, 11)] * 12
# AAA: a black candle, a bullish engulfing (bar 13), two dojis (bars 14, 15).
CANDLES_AAA = _QUIET + [(11.5, 11.6, 10.4, 10.5), (10.2, 12.2, 10.1, 12.0), (12, 12.3, 11.9, 12.1),
                        (12.1, 12.6, 11.6, 12.1), (12.1, 12.5, 11.9, 12.4)]
# BBB: a doji (bar 12), a white candle, a bearish engulfing (bar 14).
CANDLES_BBB = _QUIET + [(12, 12.2, 11.8, 12.05), (10.5, 11.6, 10.4, 11.5), (11.8, 11.9, 10.0, 10.2),
                        (10.2, 10.3, 9.9, 10.0)]
DAY0 = pd.Timestamp("2024-03-01")


def candles(symbol, bars, *, time_col="date", start=DAY0, freq="D", tz=None):
    """A table of one symbol's candles (open, high, low, close) in time order."""
    o, h, l, c = (np.array(x, dtype="float64") for x in zip(*bars))
    times = pd.date_range(start, periods=len(bars), freq=freq, tz=tz)
    return pd.DataFrame({"symbol": symbol, time_col: times, "open": o, "high": h, "low": l, "close": c})


def random_candles(symbol, n, seed, **kw):
    rng = np.random.default_rng(seed)
    close = 50 + np.cumsum(rng.normal(0, 1, n))
    open_ = close + rng.normal(0, 0.6, n)
    high = np.maximum(open_, close) + np.abs(rng.normal(0, 0.5, n))
    low = np.minimum(open_, close) - np.abs(rng.normal(0, 0.5, n))
    return candles(symbol, list(zip(open_, high, low, close)), **kw)


def shuffled(frame, seed=3):
    """The rows in a random order, under index labels that are not positions."""
    out = frame.sample(frac=1, random_state=seed)
    out.index = [f"r{i}" for i in range(len(out) - 1, -1, -1)]
    return out


@pytest.fixture
def known_frame():
    """Two symbols whose engulfing and doji hits are known, rows shuffled."""
    return shuffled(pd.concat([candles("BBB", CANDLES_BBB), candles("AAA", CANDLES_AAA)]))


def day(i):
    return DAY0 + pd.Timedelta(days=i)


# The known frame's hits for which=("engulfing", "doji"), in result order.
KNOWN_HITS = [
    ("AAA", day(13), "CDLENGULFING", "Engulfing Pattern", 100, "tang"),
    ("AAA", day(14), "CDLDOJI", "Doji", 100, "tang"),
    ("AAA", day(15), "CDLDOJI", "Doji", 100, "tang"),
    ("BBB", day(12), "CDLDOJI", "Doji", 100, "tang"),
    ("BBB", day(14), "CDLENGULFING", "Engulfing Pattern", -100, "giam"),
]


@pytest.fixture
def calls(monkeypatch):
    """`calls(owner, name)`: the positional arguments of every later call of
    `owner.name`, in order; the real function still runs."""

    def record(owner, name):
        seen = []
        real = getattr(owner, name)

        def recording(*args):
            seen.append(args)
            return real(*args)

        monkeypatch.setattr(owner, name, recording)
        return seen

    return record


@pytest.fixture
def warned(monkeypatch):
    """The messages that the scan hands to `split.canh_bao`, in order."""
    messages = []
    monkeypatch.setattr(split, "canh_bao", messages.append)
    return messages


def rows(frame):
    """A result table as plain tuples."""
    return [tuple(r) for r in frame.itertuples(index=False)]


@pytest.fixture
def kit():
    """The frame builders and the known hits, for the tests' own frames."""
    import types

    return types.SimpleNamespace(
        candles=candles,
        random_candles=random_candles,
        shuffled=shuffled,
        day=day,
        rows=rows,
        KNOWN_HITS=KNOWN_HITS,
        CANDLES_AAA=CANDLES_AAA,
        CANDLES_BBB=CANDLES_BBB,
    )
