"""Benchmark of the candlestick scan `velmora._core.ta.patterns.quet`.

    PYTHONPATH=src python bench/bench_patterns.py [--symbols 500] [--bars 2000] [--repeat 3]

Scans a daily table of random-walk prices (500 symbols x 2,000 bars by
default) for every candlestick pattern and compares, in one run:

* the floor: the same TA-Lib calls over the same arrays, split by symbol
  beforehand, in a plain Python loop;
* the scan's TA-Lib phase: from the first group to the end of the last one
  (ordering, TA-Lib calls through the bridge, hit collection);
* the whole scan without the result assembly (table building, sorting and
  metadata, timed on their own and reported per million hits);
* the whole scan, result assembly included.

With `--check`, the result is also checked (outside the timings) to be in the
order that pandas' sort by key, time and pattern gives.

Each figure is the best of `--repeat` runs.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np
import pandas as pd
import talib

from velmora._core.ta import patterns, split


def make_frame(symbols: int, bars: int, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n = symbols * bars
    step = rng.normal(0.0, 1.0, (symbols, bars))
    close = 50.0 + np.abs(np.cumsum(step, axis=1)) + rng.uniform(5, 100, (symbols, 1))
    open_ = close + rng.normal(0.0, 0.6, (symbols, bars))
    high = np.maximum(open_, close) + np.abs(rng.normal(0.0, 0.5, (symbols, bars)))
    low = np.minimum(open_, close) - np.abs(rng.normal(0.0, 0.5, (symbols, bars)))
    dates = pd.bdate_range("2015-01-01", periods=bars)
    return pd.DataFrame(
        {
            "symbol": np.repeat([f"S{i:04d}" for i in range(symbols)], bars),
            "date": np.tile(dates.values, symbols),
            "open": open_.reshape(n),
            "high": high.reshape(n),
            "low": low.reshape(n),
            "close": close.reshape(n),
            "volume": rng.integers(1_000, 1_000_000, n).astype("float64"),
        }
    )


def pre_split(frame: pd.DataFrame) -> list[tuple[np.ndarray, ...]]:
    groups = []
    for _, g in frame.groupby("symbol", sort=False):
        g = g.sort_values("date")
        groups.append(tuple(np.ascontiguousarray(g[c].to_numpy("float64")) for c in ("open", "high", "low", "close")))
    return groups


def floor(groups: list[tuple[np.ndarray, ...]], names: tuple[str, ...]) -> float:
    functions = [getattr(talib, name) for name in names]
    start = time.perf_counter()
    for o, h, l, c in groups:
        for fn in functions:
            fn(o, h, l, c)
    return time.perf_counter() - start


class Timed:
    """Wraps the scan's hooks to time its phases."""

    def __init__(self) -> None:
        self.loop_start: float | None = None
        self.loop_end = 0.0
        self.assembly = 0.0
        self.hits = 0

    def install(self, monkey: dict) -> None:
        order = split.sap_theo_thoi_gian
        missing = patterns._canh_bao_o_thieu
        build = patterns._dung_frame
        attrs = patterns._gan_attrs

        def sap_theo_thoi_gian(*args):
            if self.loop_start is None:
                self.loop_start = time.perf_counter()
            return order(*args)

        def canh_bao_o_thieu(hong):
            self.loop_end = time.perf_counter()
            return missing(hong)

        def dung_frame(*args):
            self.hits = len(args[5])
            start = time.perf_counter()
            try:
                return build(*args)
            finally:
                self.assembly += time.perf_counter() - start

        def gan_attrs(*args, **kwargs):
            start = time.perf_counter()
            try:
                return attrs(*args, **kwargs)
            finally:
                self.assembly += time.perf_counter() - start

        monkey[(split, "sap_theo_thoi_gian")] = (order, sap_theo_thoi_gian)
        monkey[(patterns, "_canh_bao_o_thieu")] = (missing, canh_bao_o_thieu)
        monkey[(patterns, "_dung_frame")] = (build, dung_frame)
        monkey[(patterns, "_gan_attrs")] = (attrs, gan_attrs)


def check(frame: pd.DataFrame) -> None:
    """The result is one that pandas' sort by key, time and pattern leaves as it is."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = patterns.quet(frame)
    resorted = result.sort_values(["symbol", "date", "pattern"]).reset_index(drop=True)
    pd.testing.assert_frame_equal(result, resorted)


def scan_once(frame: pd.DataFrame) -> tuple[float, float, float, int]:
    timed = Timed()
    monkey: dict = {}
    timed.install(monkey)
    for (owner, name), (_, new) in monkey.items():
        setattr(owner, name, new)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            result = patterns.quet(frame)
            total = time.perf_counter() - start
    finally:
        for (owner, name), (old, _) in monkey.items():
            setattr(owner, name, old)
    assert len(result) == timed.hits
    assert timed.loop_start is not None
    return total, timed.loop_end - timed.loop_start, timed.assembly, timed.hits


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=500)
    parser.add_argument("--bars", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--check", action="store_true", help="check the order of the result")
    args = parser.parse_args()

    frame = make_frame(args.symbols, args.bars)
    names = patterns._mau_nen()
    groups = pre_split(frame)
    patterns.quet(frame.head(args.bars * 2))  # warm the caches and the imports

    floors, scans = [], []
    for _ in range(args.repeat):
        floors.append(floor(groups, names))
        scans.append(scan_once(frame))
    best_floor = min(floors)
    total, loop, assembly, hits = min(scans, key=lambda s: s[0] - s[2])
    best_loop = min(s[1] for s in scans)
    best_assembly = min(s[2] for s in scans)
    without_assembly = total - assembly

    print(f"{args.symbols} symbols x {args.bars} bars, {len(names)} patterns, {hits:,} hits; best of {args.repeat}")
    print(f"floor (TA-Lib over pre-split arrays)   {best_floor:8.3f} s")
    print(f"scan, TA-Lib phase                     {best_loop:8.3f} s   {best_loop / best_floor:5.2f} x floor (goal 1.15)")
    print(
        f"scan, whole without result assembly    {without_assembly:8.3f} s   "
        f"{without_assembly / best_floor:5.2f} x floor (goal 1.30)"
    )
    print(
        f"result assembly                        {best_assembly:8.3f} s   "
        f"{best_assembly / (hits / 1e6):5.3f} s per million hits (goal 0.25)"
    )
    print(f"scan, whole                            {total:8.3f} s   {total / best_floor:5.2f} x floor (goal 1.60)")
    if args.check:
        check(frame)
        print("result in the order of pandas' sort")


if __name__ == "__main__":
    main()
