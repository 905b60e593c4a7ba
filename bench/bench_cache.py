"""Cache: hits of `Cache.get_or_fetch` against a dict look-up plus a deep copy.

    PYTHONPATH=src python bench/bench_cache.py [--scale 1.0]

A hit is one awaited `get_or_fetch` of a stored key (the copy it hands out
included); the reference is `copy.deepcopy(plain_dict[key])` of the same
value.  Values:

* a small mapping: one quote, 7 fields;
* a list of 1,000 rows, each a dict of 8 fields (an API envelope's "data");
* a table of 100,000 rows: a pandas DataFrame of daily bars (symbol, date,
  open, high, low, close, volume) with result metadata in `attrs["velmora"]`.

Batches of hits and of reference copies alternate, their order flipped every
pair; reported are the medians per operation and the median of the paired
ratios.  Single flight: 1,000 concurrent `get_or_fetch` calls of a missing
key whose fetch takes one event-loop turn; measured against the same
coordination written in plain Python (one task per key shared through a
dict, `asyncio.shield`, a deep copy for each waiter).  The fetch must run
once.
"""

from __future__ import annotations

import argparse
import asyncio
import copy
import os
import statistics
import time
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy: its BLAS threads only add noise here

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from velmora._core.cache.store import Cache, Ttl, make_key  # noqa: E402

GOAL = 1.05


def small_mapping() -> dict[str, Any]:
    return {"symbol": "HPG", "price": 27_150.0, "change": 150.0, "change_pct": 0.556,
            "volume": 18_520_300, "time": "2024-06-12T14:45:00+07:00", "session": "ATC"}


def row_list(n: int = 1000) -> list[dict[str, Any]]:
    return [{"symbol": ("HPG", "VCB", "FPT", "VNM")[i % 4], "date": f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}",
             "open": 27_000.0 + i, "high": 27_400.0 + i, "low": 26_800.0 + i, "close": 27_100.0 + i,
             "volume": 18_500_000 + i, "value": 5.02e11 + i} for i in range(n)]


def table(n: int = 100_000) -> pd.DataFrame:
    rng = np.random.default_rng(3)
    symbols = np.array([f"S{i:03d}" for i in range(100)], dtype=object)
    close = 20_000.0 + rng.random(n) * 10_000.0
    frame = pd.DataFrame({
        "symbol": np.repeat(symbols, n // 100),
        "date": np.tile(pd.bdate_range("2020-01-01", periods=n // 100).values, 100),
        "open": close - 50.0, "high": close + 200.0, "low": close - 200.0, "close": close,
        "volume": rng.integers(10_000, 5_000_000, n),
    })
    frame.attrs["velmora"] = {"dataset": "eod.ohlcv", "units": {"open": "VND", "high": "VND", "low": "VND",
                                                                "close": "VND", "volume": "shares"}, "ta": []}
    return frame


async def hits(value: Any, batch: int, pairs: int) -> tuple[float, float, float]:
    """Median seconds per hit and per reference copy, median paired ratio."""
    cache = Cache()
    key = make_key("eod.ohlcv", "GET", "/eod/ohlcv", {"symbols": "HPG", "start": "2020-01-01"})

    async def fetch() -> Any:
        return value

    await cache.get_or_fetch(key, Ttl.HISTORY, fetch)
    plain = {key: value}
    ttl = Ttl.HISTORY
    get_or_fetch = cache.get_or_fetch
    deepcopy = copy.deepcopy

    async def ours() -> float:
        start = time.perf_counter()
        for _ in range(batch):
            await get_or_fetch(key, ttl, fetch)
        return (time.perf_counter() - start) / batch

    def theirs() -> float:
        start = time.perf_counter()
        for _ in range(batch):
            deepcopy(plain[key])
        return (time.perf_counter() - start) / batch

    await ours()
    theirs()
    a: list[float] = []
    b: list[float] = []
    for pair in range(pairs):
        if pair % 2:
            b.append(theirs())
            a.append(await ours())
        else:
            a.append(await ours())
            b.append(theirs())
    stats = cache.stats()
    assert stats["misses"] == 1, stats
    return statistics.median(a), statistics.median(b), statistics.median(x / y for x, y in zip(a, b))


class PlainSingleFlight:
    """The reference: single flight written directly in Python."""

    def __init__(self) -> None:
        self.entries: dict[Any, Any] = {}
        self.inflight: dict[Any, asyncio.Task] = {}

    async def get_or_fetch(self, key: Any, fetch: Any) -> Any:
        if key in self.entries:
            return copy.deepcopy(self.entries[key])
        task = self.inflight.get(key)
        if task is None:
            task = asyncio.get_running_loop().create_task(self._fetch_once(key, fetch))
            self.inflight[key] = task
        return copy.deepcopy(await asyncio.shield(task))

    async def _fetch_once(self, key: Any, fetch: Any) -> Any:
        try:
            value = await fetch()
        finally:
            if self.inflight.get(key) is asyncio.current_task():
                del self.inflight[key]
        self.entries[key] = value
        return value


async def single_flight(value: Any, waiters: int, pairs: int) -> tuple[float, float, float, int]:
    calls = 0

    async def fetch() -> Any:
        nonlocal calls
        calls += 1
        await asyncio.sleep(0)
        return value

    async def ours() -> float:
        cache = Cache()
        key = make_key("quote.live", "GET", "/quotes", {"symbols": "HPG"})
        start = time.perf_counter()
        results = await asyncio.gather(*(cache.get_or_fetch(key, Ttl.LIVE_TICK, fetch) for _ in range(waiters)))
        elapsed = time.perf_counter() - start
        assert len(results) == waiters and results[0] == value and results[0] is not results[1]
        return elapsed

    async def theirs() -> float:
        flight = PlainSingleFlight()
        key = make_key("quote.live", "GET", "/quotes", {"symbols": "HPG"})
        start = time.perf_counter()
        results = await asyncio.gather(*(flight.get_or_fetch(key, fetch) for _ in range(waiters)))
        elapsed = time.perf_counter() - start
        assert len(results) == waiters
        return elapsed

    await ours()
    await theirs()
    calls = 0
    a: list[float] = []
    b: list[float] = []
    for pair in range(pairs):
        if pair % 2:
            b.append(await theirs())
            a.append(await ours())
        else:
            a.append(await ours())
            b.append(await theirs())
    fetches_per_flight = calls / (2 * pairs)
    return (statistics.median(a), statistics.median(b), statistics.median(x / y for x, y in zip(a, b)),
            fetches_per_flight)


def _time(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


def run(scale: float = 1.0) -> list[dict]:
    pairs = max(5, round(15 * scale)) | 1
    cases = [
        ("small mapping (7 fields)", small_mapping(), 2000, None),
        ("1,000-row list of rows", row_list(), 20, GOAL),
        ("100,000-row table", table(), 10, GOAL),
    ]
    rows = []
    for label, value, batch, goal in cases:
        ours, theirs, ratio = asyncio.run(hits(value, batch, pairs))
        rows.append({
            "benchmark": f"cache hit, {label}",
            "measured": f"{_time(ours)}/hit",
            "reference": f"{_time(theirs)} (dict + deepcopy)",
            "ratio": ratio,
            "goal": f"<= {goal:.2f}x" if goal else "— (overhead shown)",
            "met": (ratio <= goal) if goal else None,
        })
    ours, theirs, ratio, fetches = asyncio.run(single_flight(small_mapping(), 1000, pairs))
    rows.append({
        "benchmark": "cache single flight, 1,000 waiters",
        "measured": f"{_time(ours)}, {fetches:g} fetch",
        "reference": f"{_time(theirs)} (plain-Python single flight)",
        "ratio": ratio,
        "goal": "1 fetch",
        "met": fetches == 1,
    })
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the number of batch pairs")
    args = parser.parse_args()
    from table import print_table

    print_table(run(args.scale))


if __name__ == "__main__":
    main()
