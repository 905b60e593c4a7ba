"""The hot paths of the finished modules, repeated many times after a
warm-up, keep neither objects nor memory: the objects passed through them
are all freed, the number of objects the collector tracks does not grow,
and neither does traced, malloc'd or resident memory.

Each round passes a fresh `Probe` through every path (as a value the
functions hand back, store, copy or put in an error), on the success and the
failure side. The transport's requests (over a mock server) and the
candlestick scan, slower per round, run as a second set with fewer rounds.
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import os
import pathlib
import tracemalloc
import types
import warnings
import weakref

import anyio
import httpx
import numpy as np
import pandas as pd
import pytest

import velmora.exceptions as vx
from velmora._core import config, pacer, planner, watchlist
from velmora._core.cache import store
from velmora._core.endpoints import registry
from velmora._core.ta import call as ta_call
from velmora._core.ta import patterns
from velmora._core.transport import http

LIVE: weakref.WeakSet = weakref.WeakSet()


class Probe:
    """Every instance, copies made by copy.deepcopy included, is counted."""

    def __new__(cls, *args, **kwargs):
        self = super().__new__(cls)
        LIVE.add(self)
        return self


# --- fakes -------------------------------------------------------------------


class Clock:
    """Epoch seconds moving by `step` at each reading, from the same start in
    every round, so that every round computes the same times."""

    def __init__(self, step: float = 0.01) -> None:
        self.t = 1_700_000_000.0
        self.step = step

    def __call__(self) -> float:
        self.t += self.step
        return self.t


async def no_sleep(seconds: float) -> None:
    await asyncio.sleep(0)


class Engine:
    """Chunks of two codes; with follow_cursor, two pages per chunk."""

    config = types.SimpleNamespace(max_concurrency=2)

    def __init__(self, probe) -> None:
        self.probe = probe

    async def ensure_handshake(self):
        return {"limits": {"max_symbols_per_request": 2}}

    async def call(self, op_id, **kwargs):
        await asyncio.sleep(0)
        last = kwargs.get("cursor") is not None
        return {"data": [self.probe], "meta": {"next_cursor": None if last else "c1", "truncated": last}}


# --- one round of every hot path -----------------------------------------------

OPERATIONS = [
    ("eod.ohlcv", {"symbols": "HPG,VCB", "start": "2024-01-02", "end": "2024-03-01", "adjusted": False}),
    ("eod.investor.flow", {"symbols": "HPG", "groups": ["foreign", "proprietary"]}),
    ("reporting.indicators", {"symbols": "HPG", "codes": ["ROE", "nim"], "quarters": [1, 3]}),
    ("meta.symbols", {"icb": ["8300", "8355"], "level": "2", "underlying": "hpg,fpt"}),
    ("watchlist.remove", {"watchlist_id": 7, "symbol": "HPG"}),
    ("watchlist.add", {"watchlist_id": 7, "symbols": ["HPG", "VCB"]}),
]
PRICES = np.linspace(10.0, 20.0, 300)
SERIES = pd.Series(PRICES, index=pd.RangeIndex(5, 305))
ENVELOPE_ROWS = [{"id": 1, "name": "a"}]


def registry_round(probe) -> None:
    for op_id, kwargs in OPERATIONS:
        op = registry.resolve_op(op_id)
        kw = {**kwargs, "asset_class": probe}
        op.build_params(kw)
        op.build_json(kw)
        op.build_path(kw)
    for bad in ({"symbols": "HPG", "groups": []}, {}):  # ValidationError, KeyError
        try:
            registry.resolve_op("eod.investor.flow").build_params({**bad, "asset_class": probe})
        except (vx.ValidationError, KeyError):
            pass
    try:
        registry.resolve_op("eod.ohlcv").build_params(probe)  # refused by the argument check
    except TypeError:
        pass
    try:
        registry.resolve_op("no.such.op")
    except registry.UnknownOperationError:
        pass


def config_round(probe) -> None:
    config.resolve(api_key="k" * 20, base_url="http://h/v1/", timeout=5, max_concurrency=2.5, transport=probe)
    try:
        config.resolve(api_key="a b")
    except vx.ConfigurationError:
        pass
    config.Config("k").with_limits(max_concurrency=1)


def shape_round(probe) -> None:
    watchlist.shape("watchlist.list", {"data": [{"id": 1, "p": probe}, {"id": 2}]})
    watchlist.shape("watchlist.create", {"data": [{"id": 3, "p": probe}]})
    watchlist.shape("watchlist.add", {"data": [{"symbol": "HPG"}], "errors": {"XYZ": {"code": "unknown"}}})
    watchlist.normalize({"watchlist_id": 4, "name": " x ", "symbols": ["hpg", "vcb", "hpg"], "other": probe})
    watchlist.short_circuit("watchlist.add", {"symbols": []})
    try:
        watchlist.shape("watchlist.rename", {"data": [], "p": probe})
    except vx.SchemaMismatchError:
        pass


def ta_round(probe) -> None:
    ta_call.call("SMA", PRICES, timeperiod=5)
    ta_call.call("MACD", PRICES)
    ta_call.call("BBANDS", SERIES, timeperiod=10)
    ta_call.lookback("SMA", {"timeperiod": 7})
    try:
        ta_call.call("SMA", np.zeros((2, 2)))
    except vx.ValidationError:
        pass
    try:
        ta_call.call("SMA", PRICES, timeperiod=probe)
    except vx.ValidationError:
        pass


class Context:
    """What lives across rounds: a loop and a warm cache."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.cache = store.Cache(max_entries=4, clock=Clock())
        self.hot_key = store.make_key("eod.ohlcv", "GET", "/eod", {"symbols": "HPG"})
        self.n = 0

    async def async_round(self, probe) -> None:
        self.n += 1

        async def fetch():
            await asyncio.sleep(0)
            return {"rows": [1, 2, 3], "p": Probe()}

        async def failing():
            raise vx.ServerError("down", request_id=str(probe))

        cache = self.cache
        for _ in range(3):  # hits: each a deep copy with a copied probe
            await cache.get_or_fetch(self.hot_key, 3600.0, fetch)
        key = store.make_key("eod.ohlcv", "GET", "/eod", {"n": self.n % 8, "p": [1, 2]})
        await asyncio.gather(*(cache.get_or_fetch(key, 60.0, fetch) for _ in range(3)))  # one flight, evictions
        try:
            await cache.get_or_fetch(store.make_key("x", "GET", "/x", None), 60.0, failing)
        except vx.ServerError:
            pass
        cache.stats()

        bucket = pacer.TokenBucket(clock=Clock(step=0.0), sleep=no_sleep, capacity=2)
        bucket.observe({"X-Pacer-Limit": "100", "X-Pacer-Remaining": "50", "X-Pacer-Reset": "30"})
        bucket.seed({"max_concurrency": 2, "requests_per_day": 1000, "requests_remaining": 900})
        for _ in range(4):  # the last ones wait for tokens
            await bucket.acquire(budget=30.0)
        try:
            bucket.observe({"X-Pacer-Remaining": "0", "X-Pacer-Reset": "3600"})
            await bucket.acquire(budget=0.5)
        except (vx.PacerError, vx.DailyQuotaExceededError):
            pass
        bucket.state

        engine = Engine(probe)
        await planner.gather_pages(engine, "eod.ohlcv", symbols=["A", "B", "C", "D", "E"], params={"x": probe})
        await planner.gather_pages(engine, "funds.nav", symbols=["F"], params={}, key="funds", follow_cursor=True)
        planner.normalize_symbols(["hpg", " vcb ", "hpg"], limit=5)

    def round(self) -> None:
        probe = Probe()
        registry_round(probe)
        config_round(probe)
        shape_round(probe)
        ta_round(probe)
        self.loop.run_until_complete(self.async_round(probe))

    def rounds(self, n: int) -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(n):
                self.round()
        gc.collect()

    def held(self) -> int:
        """Probes rightly alive between rounds: every stored value holds one."""
        return self.cache.stats()["entries"]

    def close(self) -> None:
        self.cache.clear()
        self.loop.close()


# --- the transport and the candlestick scan -------------------------------------


class Server:
    """A mock API: each path answers in its own way; "/retry" fails with a
    503 every other time."""

    def __init__(self) -> None:
        self.retries = 0

    def __call__(self, request: httpx.Request) -> httpx.Response:
        path = request.url.path.rsplit("/", 1)[-1]
        if path == "ok":
            return httpx.Response(200, json={"data": [{"a": 1}], "meta": {}},
                                  headers={"X-Pacer-Limit": "100", "X-Request-Id": "r-1"})
        if path == "empty":
            return httpx.Response(204)
        if path == "bad":  # a 2xx body that is not JSON: DecodingError
            return httpx.Response(200, content=b"<html>")
        if path == "gone":  # an error status: the catalogue's error
            return httpx.Response(404, json={"message": "no such thing"})
        if path == "down":  # a client error, retried once: ConnectionFailedError
            raise httpx.ConnectError("connection refused", request=request)
        self.retries += 1
        return httpx.Response(503 if self.retries % 2 else 200, json={}, headers={"Retry-After": "0"})


def candle_frame() -> pd.DataFrame:
    """Two symbols of 24 seeded random candles each, rows interleaved."""
    rng = np.random.default_rng(7)
    parts = []
    for symbol in ("AAA", "BBB"):
        close = 50 + np.cumsum(rng.normal(0, 1, 24))
        open_ = close + rng.normal(0, 0.8, 24)
        parts.append(pd.DataFrame({
            "symbol": symbol, "date": pd.date_range("2024-03-01", periods=24, freq="D"), "open": open_,
            "high": np.maximum(open_, close) + np.abs(rng.normal(0, 0.5, 24)),
            "low": np.minimum(open_, close) - np.abs(rng.normal(0, 0.5, 24)), "close": close}))
    return pd.concat(parts, ignore_index=True).sort_values("date", kind="stable", ignore_index=True)


SCANNED = ("doji", "engulfing", "harami", "spinningtop")


class WireAndScanContext:
    """What lives across rounds: a loop, a transport over the mock API
    (one retry, waits that take no time) and a price table."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.transport = http.Transport(config.Config(
            "k" * 20, base_url="http://api.test/v1", transport=httpx.MockTransport(Server()), max_retries=1))
        # The tables are rebuilt from copies of their columns every round:
        # pandas keeps track of the views taken of a table's index and
        # values on the table and its arrays, in lists that it prunes only now
        # and then.
        frame = candle_frame()
        self.columns = {name: frame[name].to_numpy() for name in frame.columns}
        # one symbol's rows, contiguous and in time order, a cell missing
        single = frame[frame["symbol"] == "BBB"].drop(columns="symbol")
        self.single_columns = {name: single[name].to_numpy(copy=True) for name in single.columns}
        self.single_columns["close"][5] = np.nan
        hits = patterns.quet(frame, SCANNED)
        assert len(hits) > 0 and set(hits["direction"]) == {"tang", "giam"}, "the table must hold hits of both signs"

    async def requests(self, probe) -> None:
        request = self.transport.request
        await request("GET", "/ok", params={"symbols": "HPG,VCB", "n": 2})
        await request("POST", "/empty", json={"name": "x", "symbols": ["HPG"]}, idempotent=False)
        await request("GET", "/retry")
        for path, error in (("/bad", vx.DecodingError), ("/gone", vx.VelmoraError),
                            ("/down", vx.ConnectionFailedError)):
            try:
                await request("GET", path)
            except error:
                pass
        for bad in ({"params": {"p": probe}}, {"json": {"p": probe}}):  # refused by the client before sending
            try:
                await request("GET", "/ok", **bad)
            except TypeError:
                pass
        # values that the integer conversion refuses
        self.transport._absorb_headers(httpx.Response(200, headers={"X-Pacer-Limit": " 100 ", "X-Pacer-Reset": "x"}))

    def scan(self, probe) -> None:
        frame = pd.DataFrame({name: values.copy() for name, values in self.columns.items()})
        frame.attrs["velmora"] = {"dataset": "eod.ohlcv", "ta": [{"p": probe}]}  # copied into the result
        patterns.quet(frame, SCANNED)  # groups gathered from interleaved rows
        # an ungrouped scan over views of the columns: one sign, the missing-cells warning
        single = pd.DataFrame({name: values.copy() for name, values in self.single_columns.items()})
        patterns.quet(single, ["doji", "CDLENGULFING"], direction="giam", by=None)
        for bad in ({"which": ["doji", probe]}, {"cot_ghi_de": {"close": probe}}, {"by": probe},
                    {"direction": probe}):
            try:
                patterns.quet(frame, **bad)
            except (vx.ValidationError, TypeError):
                pass

    def round(self) -> None:
        probe = Probe()
        self.loop.run_until_complete(self.requests(probe))
        self.scan(probe)

    def rounds(self, n: int) -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(n):
                self.round()
        gc.collect()

    def held(self) -> int:
        return 0

    def close(self) -> None:
        self.loop.run_until_complete(self.transport.aclose())
        self.loop.close()


# --- measures ------------------------------------------------------------------


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def malloc_in_use() -> int | None:
    """Bytes that malloc has handed out and not taken back (the heap and its
    own mappings), native allocations included; None without glibc 2.33."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def sanitized() -> bool:
    """Under the sanitizers freed memory sits in quarantine and malloc is
    ASan's own: resident and malloc'd bytes say nothing there."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


@pytest.fixture
def no_retry_waits(monkeypatch):
    async def no_wait(delay):
        await asyncio.sleep(0)

    monkeypatch.setattr(anyio, "sleep", no_wait)


def growth_by_site(settle, run) -> tuple[list[tracemalloc.StatisticDiff], ...]:
    """Runs `settle`, then `run` twice, under tracemalloc; for each run, the
    places whose live blocks grew in number during it, most first. Tracing
    starts before `settle` so that the bounded caches that keep turning over
    (the interpreter's, the libraries') hold traced blocks on both sides of
    each comparison; and blocks are counted by place, because a leak is
    blocks piling up at one place, while a total would also count the
    one-off resize of a big table. A leak piles up in both runs; a pool that
    is pruned only now and then (pandas' lists of the views taken of a
    table, whose pruning follows the collector, and so the event loop's
    timing) grows in one run and shrinks in the next."""
    tracemalloc.start(1)
    try:
        settle()
        snapshots = [tracemalloc.take_snapshot()]
        for _ in range(2):
            run()
            snapshots.append(tracemalloc.take_snapshot())
    finally:
        tracemalloc.stop()
    return tuple(sorted((d for d in after.compare_to(before, "lineno") if d.count_diff > 0),
                        key=lambda d: -d.count_diff)
                 for before, after in zip(snapshots, snapshots[1:]))


def piled_in_both(first: list[tracemalloc.StatisticDiff],
                  second: list[tracemalloc.StatisticDiff]) -> list[tracemalloc.StatisticDiff]:
    """The places of `first` that grew in `second` too, each with the smaller
    of its two growths."""
    later = {d.traceback: d for d in second}
    both = []
    for d in first:
        e = later.get(d.traceback)
        if e is not None:
            both.append(d if (d.count_diff, d.size_diff) <= (e.count_diff, e.size_diff) else e)
    return sorted(both, key=lambda d: -d.count_diff)


# Each set of hot paths: its rounds per phase, the rounds that settle the
# traced pools before they are compared, the probes its context holds between
# rounds, and how many blocks per round may pile up at one place in another
# library's code. The memory bounds below are for 600 rounds, scaled down for
# fewer. (The scan runs much of pandas, numpy and TA-Lib, whose own pools and
# the finalizers that the collector runs at whatever line it interrupts keep
# filling for a few hundred rounds, at up to about one block per round at
# one place; the same code run from Python alone does the same. Blocks at the
# package's own lines and the tests' lines, which is where what native code
# allocates is traced, are held to one per round.)
HOT_PATHS = [
    pytest.param(Context, 600, 200, 4, 1, id="registry-config-watchlist-ta-cache-pacer-planner"),
    pytest.param(WireAndScanContext, 100, 50, 0, 2, id="transport-and-scan"),
]
OWN_CODE = (str(pathlib.Path(http.__file__).parents[2]), str(pathlib.Path(__file__).parent))


@pytest.mark.parametrize("make, rounds, settle, warm_held, foreign_per_round", HOT_PATHS)
def test_hot_paths_keep_neither_objects_nor_memory(make, rounds, settle, warm_held, foreign_per_round,
                                                    no_retry_waits):
    context = make()
    try:
        check_rounds(context, rounds, settle, warm_held, foreign_per_round)
    finally:
        context.close()
    gc.collect()
    assert len(LIVE) == 0, f"{len(LIVE)} probes outlived the hot paths' own objects"


def check_rounds(context, rounds: int, settle: int, warm_held: int, foreign_per_round: int) -> None:
    scale = rounds / 600
    # Warm up until the free lists, the event loop's and the libraries'
    # internal tables and the modules' first-use caches have settled.
    context.rounds(rounds)
    assert len(LIVE) == context.held() == warm_held, f"{len(LIVE)} probes alive after the warm-up"

    # Two equal batches: a leak grows the heap and the process in each; the
    # allocator settling (after what earlier code left in it, a table
    # resized once, an arena taken) grows them in one at most.
    rss_growths, heap_growths = [], []
    for _ in range(2):
        rss_before, heap_before = resident_bytes(), malloc_in_use()
        context.rounds(rounds)
        rss_growths.append(resident_bytes() - rss_before)
        if heap_before is not None:
            heap_growths.append(malloc_in_use() - heap_before)

    objects_before = len(gc.get_objects())
    batches = growth_by_site(lambda: context.rounds(settle), lambda: context.rounds(rounds))
    object_growth = len(gc.get_objects()) - objects_before
    sites = piled_in_both(*batches)

    assert len(LIVE) == context.held(), f"{len(LIVE) - context.held()} probe objects outlived their round"
    assert object_growth < 200, f"the collector tracks {object_growth} more objects after {2 * rounds} rounds"
    top = "; ".join(f"{d.traceback}: +{d.count_diff} blocks, +{d.size_diff} B" for d in sites[:3])
    for d in sites:
        own = d.traceback[0].filename.startswith(OWN_CODE)
        assert d.count_diff < rounds * (1 if own else foreign_per_round), \
            f"blocks pile up at {d.traceback}, {d.count_diff / rounds:.1f} per round: {top}"
    piled = sum(d.size_diff for d in sites if d.count_diff >= 20)
    assert piled < 128 * 1024 * scale, f"traced memory grew by {piled} bytes in {rounds} rounds: {top}"
    if not sanitized():
        # native allocations (bound arguments, coroutine frames, texts made in
        # C++) are not all traced: malloc's own count and the process must
        # not grow either
        if heap_growths:
            assert min(heap_growths) < 256 * 1024 * scale, \
                f"malloc'd memory grew by {heap_growths} bytes in each of two batches of {rounds} rounds"
        assert min(rss_growths) < 3 * 1024 * 1024 * scale, \
            f"resident memory grew by {rss_growths} bytes in each of two batches of {rounds} rounds"
