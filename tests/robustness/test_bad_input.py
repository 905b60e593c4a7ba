"""Bad input into the public functions and methods of the finished modules:
whatever the values, the number of arguments or the way they are passed,
only the exceptions that each function documents come out, results have the
documented shape, and the interpreter survives.

Adding a module is a few rows in TARGETS (and, for a coroutine function, in
COROUTINES): how to get the callable, plausible values for its parameters,
the exceptions it may raise.
"""

from __future__ import annotations

import asyncio
import contextlib
import datetime as dt
import decimal
import json
import math
import os

import httpx
import numpy as np
import pandas as pd
import pytest
import talib.abstract
from hypothesis import given
from hypothesis import strategies as st

import velmora.exceptions as vx
from fuzzkit import (
    ANYTHING, ASYNC_DISPATCH_HINTS, CLOCKS, CONFIG_KWARGS, DATEISH, DISPATCH_HINTS, ENGINES, HASHABLE, HTTP_HINTS, HUGE, NUMBERS, PLANS,
    FRAMES, SCAN_HINTS, SHORT_TEXT, SLEEPERS, SYMBOLISH, BadBool, Boom, Call, Clock, DispatchWorld, Fetch, HttpWorld,
    TalibOwnError, Target, WarningMode, check_transport, drain, draw_call, drive, fresh_configs, fuzz, keyed, mostly,
    nap, outcome, run_async, text_with_key, words_or,
)
from velmora._core import config, dispatch, pacer, planner, watchlist
from velmora._core.cache import store
from velmora._core.calendar import trading
from velmora._core.endpoints import registry
from velmora._core.normalize import schema
from velmora._core.ta import call as ta_call
from velmora._core.ta import patterns
from velmora._core.transport import http, retry

# Errors every function may raise: a call that does not fit its signature or
# an argument of the wrong type, whatever a hostile argument raises (a
# Decimal NaN refuses to be compared), and the interpreter's recursion limit
# met while turning a deeply nested value into text.
ALWAYS = (TypeError, Boom, decimal.InvalidOperation, RecursionError)
# The interpreter's errors of converting a number (int(nan), int(inf),
# float(10**400)) and of turning a huge int into text.
NUMERIC = (ValueError, OverflowError)

# --- plausible values -------------------------------------------------------

REALS = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(), NUMBERS)
SMALL_INTS = st.one_of(st.integers(-3, 12), st.integers(), st.floats(-3, 12), st.booleans())
OPS = sorted(registry.known_ops())
REGISTRY_WORDS = {
    "symbols", "symbol", "start", "end", "interval", "asset_class", "adjusted", "groups", "group", "icb",
    "icb_level", "level", "codes", "quarters", "kind", "period", "start_year", "end_year", "com_type", "section",
    "exchange", "company_type", "underlying", "active_only", "topic", "freq", "flow", "by", "funds", "fund",
    "fund_type", "structure", "cursor", "date", "issuer", "sector", "currency", "status", "outstanding", "matured",
    "maturity_from", "maturity_to", "has_bonds", "has_stock", "watchlist_id", "name",
}
REGISTRY_VALUES = st.one_of(
    SYMBOLISH, DATEISH, st.integers(-3, 9), st.sampled_from(["foreign", "individual", "FOREIGN", "1", "x", ""]),
    st.lists(st.one_of(st.integers(-1, 5), SHORT_TEXT), max_size=4), ANYTHING,
)
HEADER_NAMES = {"X-Pacer-Limit", "X-Pacer-Remaining", "X-Pacer-Reset", "x-pacer-remaining", "x-pacer-reset"}
HEADER_TEXTS = st.one_of(
    st.sampled_from(["0", "1", "100", "-5", "nan", "inf", "1e400", "30", "1700000100", "2023-11-15T05:13:20+07:00", "",
                     " 7 ", "0x10", "1_000", "1e-400", "4.5"]),
    st.integers(-10, 10**12).map(str), st.floats(allow_nan=True).map(repr),
)
HEADERS = keyed(HEADER_NAMES, mostly(HEADER_TEXTS, 4))
LIMITS = keyed({"max_concurrency", "requests_per_day", "requests_remaining", "resets_at"},
               mostly(st.one_of(st.integers(-2, 10**6), REALS, HEADER_TEXTS)))
WATCHLIST_OPS = sorted(watchlist._SHAPES) + ["watchlist.nope", "eod.ohlcv"]
ROWS = st.one_of(
    st.fixed_dictionaries({}, optional={"symbol": mostly(SHORT_TEXT), "id": ANYTHING, "name": ANYTHING,
                                        "watchlist_id": st.integers(), "added_at": ANYTHING}),
    st.lists(st.tuples(SHORT_TEXT, ANYTHING), max_size=2), ANYTHING,
)
PAYLOADS = st.fixed_dictionaries(
    {"data": mostly(st.lists(ROWS, max_size=3))},
    optional={"errors": mostly(st.dictionaries(st.one_of(SHORT_TEXT, SHORT_TEXT, HASHABLE), ANYTHING, max_size=3)),
              "meta": ANYTHING},
)
SESSIONS = st.lists(st.one_of(st.dates(), st.datetimes(), ANYTHING), max_size=6)
VN = dt.timezone(dt.timedelta(hours=7))
NOWS = st.one_of(
    st.datetimes(timezones=st.sampled_from([VN, dt.timezone.utc])).map(lambda t: lambda: t),
    st.datetimes().map(lambda t: lambda: t),
    ANYTHING.map(lambda v: lambda: v),
    st.just(lambda: (_ for _ in ()).throw(Boom("now"))),
)
TA_NAMES = ["SMA", "EMA", "RSI", "MACD", "BBANDS", "STOCH", "ATR", "MAMA", "CDLDOJI", "CDLMORNINGSTAR", "HT_DCPHASE",
            "MAVP", "OBV", "SAR", "T3", "MINMAX", "MINMAXINDEX", "ACOS"]
TA_META = {n: talib.abstract.Function(n) for n in TA_NAMES}
TA_PARAM_NAMES = sorted({p for f in TA_META.values() for p in f.parameters})
TA_NAME = words_or(TA_NAMES * 3 + ["sma", "NOPE", "", "__name__", "abstract", "SMA\x00"], SHORT_TEXT)
TA_VALUES = st.one_of(st.integers(-2, 60), st.integers(-2, 60), st.floats(-1, 60), st.sampled_from(
    [float("nan"), float("inf"), 10**30, True]), st.builds(np.int64, st.integers(-5, 50)), NUMBERS, ANYTHING)
BAD_SERIES = st.one_of(
    st.builds(lambda n: pd.Series(["a"] * n), st.integers(1, 3)),
    st.builds(lambda: np.zeros((3, 2))),
    st.builds(lambda: np.array([1, "x"], dtype=object)),
    st.lists(st.one_of(st.floats(allow_nan=True), st.integers()), max_size=5),
    ANYTHING,
)


def series_of(n: int):
    return st.one_of(
        st.builds(lambda f: np.full(n, f), st.floats(allow_nan=True, allow_infinity=True)),
        st.just(np.linspace(1.0, 2.0, n)),
        st.just(pd.Series(np.arange(n, dtype="float64") + 1.0, index=pd.RangeIndex(3, 3 + n))),
        st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=n, max_size=n),
    )


def ta_calls(draw) -> Call:
    """call(name, *inputs, **params): mostly the function's own number of
    inputs, of one length, and its own parameters."""
    name = draw(TA_NAME)
    meta = TA_META.get(name)
    count = sum(len(v) if isinstance(v, list) else 1 for v in meta.input_names.values()) if meta is not None \
        else draw(st.integers(0, 4))
    count = max(0, count + draw(st.sampled_from([0, 0, 0, 0, -1, 1])))
    n = draw(st.sampled_from([0, 1, 5, 40, 200]))
    inputs = [draw(st.one_of(*[series_of(n)] * 4, BAD_SERIES)) for _ in range(count)]
    words = list(meta.parameters) if meta is not None and meta.parameters else TA_PARAM_NAMES
    params = draw(st.dictionaries(words_or(words, SHORT_TEXT), TA_VALUES, max_size=3))
    shape = draw(st.sampled_from(["fit"] * 10 + ["no-name", "name-twice"]))
    if shape == "no-name":
        return Call((), params, False)
    if shape == "name-twice":
        return Call((name, *inputs), {**params, "name": name}, False)
    return Call((name, *inputs), params, True)


def is_finite_float_or_none(v):
    return v is None or (type(v) is float and math.isfinite(v))


def is_list_of_str(v):
    return type(v) is list and all(type(s) is str for s in v)


def fresh_bucket(draw):
    return pacer.TokenBucket(clock=Clock(), sleep=nap, capacity=draw(st.one_of(st.none(), st.floats(0, 20))),
                             max_wait=draw(st.floats(-1, 100)))


def fresh_breaker(draw):
    # The record stores what it is given: its methods meet the odd values.
    return retry.CircuitBreaker(threshold=draw(mostly(st.integers(-1, 6))), reset_after=draw(mostly(st.floats(-1, 20))),
                                _consecutive_failures=draw(mostly(st.integers(0, 9))),
                                _opened_at=draw(mostly(st.one_of(st.none(), st.floats(-10, 10)))))


def fresh_calendar(draw):
    cal = trading.TradingCalendar(now=draw(NOWS))
    if draw(st.booleans()):
        cal.load(draw(st.lists(st.dates(dt.date(2023, 1, 1), dt.date(2026, 12, 31)), max_size=30)))
    return cal


def dataset_names(draw):
    column = st.builds(schema.Column, SHORT_TEXT, st.just("float64"), st.none(), st.booleans())
    columns = draw(mostly(st.lists(column, max_size=3).map(tuple)))
    return lambda: schema.Dataset(name="x", columns=columns, sort=()).names


SETTING_VALUES = st.one_of(st.integers(), st.floats(allow_nan=True), st.booleans(), st.text(max_size=8),
                           st.lists(st.integers(), max_size=2))
SETTING_KEYS = st.sampled_from(["api_key", "base_url", "timeout", "max_concurrency", "max_retries", "deadline",
                                "locale", "ca_bundle"])
PROFILE_FILES = st.one_of(
    st.binary(max_size=40),
    st.text(max_size=40).map(lambda t: t.encode("utf-8", "surrogatepass")),
    st.fixed_dictionaries({}, optional={
        "default": st.one_of(st.dictionaries(SETTING_KEYS, SETTING_VALUES, max_size=4), st.integers()),
        "profile": st.one_of(st.dictionaries(st.sampled_from(["p", "x"]), st.one_of(
            st.dictionaries(SETTING_KEYS, SETTING_VALUES, max_size=2), st.integers())), st.text(max_size=4)),
    }).map(lambda doc: _toml(doc).encode("utf-8", "surrogatepass")),
)


def _toml(doc) -> str:
    def value(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, float) and not math.isfinite(v):
            return "nan" if math.isnan(v) else ("inf" if v > 0 else "-inf")
        return json.dumps(v)

    lines = []
    for table, body in doc.items():
        if not isinstance(body, dict):
            lines.append(f"{table} = {value(body)}")
            continue
        lines.append(f"[{table}]")
        for key, item in body.items():
            if isinstance(item, dict):
                lines.append(f"{key} = {{ " + ", ".join(f"{k} = {value(v)}" for k, v in item.items()) + " }")
            else:
                lines.append(f"{key} = {value(item)}")
    return "\n".join(lines)


def resolve_with_file(draw):
    """resolve, with a drawn profile file in the working directory."""
    with open("velmora.toml", "wb") as f:
        f.write(draw(PROFILE_FILES))
    return config.resolve


def remove_profile_file(fn, ok, value):
    """The drawn profile file goes with its example: the sessions that later
    rows open resolve their settings without it."""
    os.remove("velmora.toml")


# --- transport, sessions and candlestick scan ----------------------------------

# Whatever the creation of the HTTP client raises for odd settings comes out
# unchanged: a missing setting, an unreadable CA bundle, a URL it refuses.
CLIENT_SETUP = (AttributeError, OSError, httpx.InvalidURL)
# A logical request ends in one of the package's errors; what the HTTP client
# raises before anything is sent (a body it cannot encode, a URL or method it
# refuses) and what the mock server raises come out unchanged.
REQUEST_RAISES = ALWAYS + NUMERIC + (vx.VelmoraError, httpx.InvalidURL, AttributeError)


def transport_of(fn):
    return fn.__self__


def transport_left_sound(fn, ok, value):
    """After a request or a response of any kind the transport holds only
    sound state, and no error that comes out shows the API key."""
    check_transport(transport_of(fn))
    if not ok and not isinstance(value, Boom):
        assert text_with_key(value) is None, f"an error shows the API key: {text_with_key(value)!r}"


def keep_for_closing(fn, ok, value):
    if ok:
        HttpWorld.current.made.append(value)


def transport_method(name):
    return lambda draw: getattr(HttpWorld.current.transport(), name)


# Errors of opening a session with odd settings (those of `resolve`), of a
# token that is no open session or of the wrong kind, of a closed portal
# (all RuntimeError), and of the stand-ins, which raise Boom or are missing
# what dispatch looks for.
DISPATCH_RAISES = ALWAYS + NUMERIC + (RuntimeError, AttributeError, vx.ConfigurationError, OSError)


def is_open_session(r, *, blocking):
    return (type(r) is dispatch._Session and DispatchWorld.current.sessions.get(id(r)) is r
            and (r.portal is not None) == blocking)


def dispatch_fn(name):
    return lambda draw: getattr(dispatch, name)


# The scan's refusals, TA-Lib's, the warnings raised as errors, and what
# pandas and the grouping helpers raise for tables or hit arrays that do not
# fit (a missing column, a position out of range, a frame that is none).
SCAN_RAISES = ALWAYS + NUMERIC + (vx.ValidationError, vx.IndicatorError, vx.DataQualityWarning, AttributeError,
                                  KeyError, IndexError, TalibOwnError)


def is_scan_result(r):
    """The typed result table: the scan's own columns last, no zero
    signal, a direction that follows the signal's sign, a fresh range
    index, and metadata that ends with this scan's step."""
    if not isinstance(r, pd.DataFrame) or list(r.columns[-4:]) != list(patterns.COT_TINH):
        return False
    meta = r.attrs.get("velmora")
    signal = r["signal"].to_numpy()
    return (type(meta) is dict and meta["dataset"] in ("ta.patterns", "ta.patterns_intraday")
            and meta["ta"][-1]["function"] == "patterns" and meta["ta"][-1]["columns"] == list(r.columns)
            and list(meta["units"]) == list(r.columns)
            and bool((signal != 0).all()) and list(r["direction"]) == ["giam" if s < 0 else "tang" for s in signal]
            and r.index.equals(pd.RangeIndex(len(r))))


def scan_fn(name):
    return lambda draw: getattr(patterns, name)


def mostly_fitting(fn, build):
    """Calls of `fn` built by `build(draw)` so that their arguments fit
    together (a table and the columns, positions and codes that go with
    it), three times in four; else drawn from the signature like any other."""
    def calls(draw):
        if draw(st.integers(0, 3)) == 0:
            return draw_call(draw, fn, SCAN_HINTS)
        return build(draw)

    return calls


SOME_PATTERNS = ["CDLDOJI", "CDLENGULFING", "CDLHAMMER", "CDLMORNINGSTAR", "CDL3OUTSIDE"]


def scan_call(draw) -> Call:
    which = draw(st.one_of(
        *[st.lists(st.sampled_from(SOME_PATTERNS + ["doji", " Engulfing ", "morningstar"]), min_size=1,
                   max_size=3)] * 4,
        st.sampled_from(["doji", "engulfing"]), st.none()))
    kwargs = {"direction": draw(st.sampled_from([None, None, "tang", "giam", " Tăng "]))}
    if draw(st.booleans()):
        kwargs["penetration"] = draw(st.sampled_from([None, 0.3, 1, np.float64(0.5)]))
    if draw(st.integers(0, 3)) == 0:
        kwargs["cot_ghi_de"] = draw(st.sampled_from([None, {}, {"close": "open"}, {"low": "close", "high": "high"}]))
    if draw(st.integers(0, 3)) == 0:
        kwargs["by"] = draw(st.sampled_from([None, "symbol", "icb", ...]))
    return Call((draw(FRAMES), which), kwargs, True)


def _time_and_key(frame):
    cot_tg = next((c for c in ("date", "time", "datetime") if c in frame.columns), "date")
    cot_khoa = next((c for c in ("symbol", "icb") if c in frame.columns), None)
    return cot_tg, cot_khoa


def table_call(draw) -> Call:
    """_dung_frame with hits that lie in the table and in the pattern list."""
    frame = draw(FRAMES)
    cot_tg, cot_khoa = _time_and_key(frame)
    mau = tuple(draw(st.lists(st.sampled_from(SOME_PATTERNS), min_size=1, max_size=3, unique=True)))
    hits = draw(st.integers(0, 6)) if len(frame) else 0
    p_vt = np.array(draw(st.lists(st.integers(0, max(len(frame) - 1, 0)), min_size=hits, max_size=hits)),
                    dtype="int64")
    p_ma = np.array(draw(st.lists(st.integers(0, len(mau) - 1), min_size=hits, max_size=hits)), dtype="int32")
    p_tin = np.array(draw(st.lists(st.sampled_from([100, -100, 200, -200]), min_size=hits, max_size=hits)),
                     dtype="int32")
    dataset = "ta.patterns" if cot_tg == "date" else "ta.patterns_intraday"
    return Call((frame, dataset, cot_khoa, cot_tg, mau, p_vt, p_ma, p_tin), {}, True)


class Handed:
    """The input table of the last _gan_attrs call, and the shape of its
    metadata as it was handed in."""

    table = None
    before = None


def metadata_shape(meta):
    """What an in-place change of a metadata mapping would alter: the
    mapping itself, its keys, and each value with its length."""
    if not isinstance(meta, dict):
        return id(meta)
    return id(meta), [(k, id(v), len(v) if isinstance(v, (list, dict)) else None) for k, v in meta.items()]


def attrs_call(draw) -> Call:
    goc = draw(FRAMES)
    cot_tg, cot_khoa = _time_and_key(goc)
    columns = ([cot_khoa] if cot_khoa else []) + [cot_tg, *patterns.COT_TINH]
    ket = pd.DataFrame({c: [] for c in columns})
    Handed.table, Handed.before = goc, metadata_shape(goc.attrs.get("velmora"))
    kwargs = dict(ten_dataset="ta.patterns" if cot_tg == "date" else "ta.patterns_intraday", cot_khoa=cot_khoa,
                  mau=tuple(draw(st.lists(st.sampled_from(SOME_PATTERNS), min_size=1, max_size=2))),
                  cot_vao=["open", "high", "low", "close"],
                  penetration=draw(st.sampled_from([None, 0.3, 1])), chieu=draw(st.sampled_from([None, "tang"])),
                  lookback=draw(st.integers(0, 12)))
    return Call((ket, goc), kwargs, True)


def input_metadata_untouched(fn, ok, value):
    """The result's metadata starts from a copy: the input's stays as it was."""
    if Handed.table is not None:
        after = metadata_shape(Handed.table.attrs.get("velmora"))
        assert after == Handed.before, f"the input table's metadata changed: {Handed.before!r} -> {after!r}"
    Handed.table = None


TIMES = st.one_of(st.floats(-5, 100), st.integers(-3, 50), st.floats(allow_nan=True, allow_infinity=True),
                  st.integers())

TARGETS = [
    # configuration
    Target("config.resolve", resolve_with_file, ALWAYS + NUMERIC + (vx.ConfigurationError, AttributeError, OSError),
           hints={"api_key": words_or(["k" * 10, " key ", "a b", "k" * 129, ""], SHORT_TEXT),
                  "base_url": words_or(["https://x.invalid/v1/", "http://h", "ftp://h", "", "h"], SHORT_TEXT),
                  **dict.fromkeys(("timeout", "deadline", "max_concurrency", "max_retries"), TIMES),
                  "profile": st.sampled_from(["p", "x", ""]), "locale": SHORT_TEXT, "ca_bundle": SHORT_TEXT},
           returns=lambda r: type(r) is config.Config, after=remove_profile_file),
    Target("Config.with_limits", lambda draw: config.Config("key").with_limits, ALWAYS + NUMERIC,
           hints={"max_concurrency": SMALL_INTS}, returns=lambda r: type(r) is config.Config),
    Target("config.validate_api_key", lambda draw: config.validate_api_key, ALWAYS + (vx.ConfigurationError,),
           hints={"raw": SHORT_TEXT, "report": SHORT_TEXT}, returns=lambda r: type(r) is str),
    # endpoint registry
    Target("registry.resolve_op", lambda draw: registry.resolve_op, ALWAYS + (registry.UnknownOperationError,),
           hints={"op_id": words_or(OPS, SHORT_TEXT)}, returns=lambda r: type(r) is registry.Operation),
    Target("registry.known_ops", lambda draw: registry.known_ops, ALWAYS, returns=lambda r: r == frozenset(OPS)),
    Target("Operation.build_*",
           lambda draw: getattr(registry.resolve_op(draw(st.sampled_from(OPS))),
                                draw(st.sampled_from(["build_params", "build_json", "build_path"]))),
           ALWAYS + NUMERIC + (vx.ValidationError, KeyError),
           hints={"kwargs": keyed(REGISTRY_WORDS, REGISTRY_VALUES, max_size=8)}),
    # rate limiter
    Target("TokenBucket()", lambda draw: pacer.TokenBucket, ALWAYS + NUMERIC,
           hints={"clock": st.one_of(st.none(), CLOCKS, ANYTHING.map(lambda v: lambda: v)), "sleep": SLEEPERS,
                  "capacity": REALS, "max_wait": REALS},
           returns=lambda r: type(r) is pacer.TokenBucket),
    Target("TokenBucket.observe", lambda draw: fresh_bucket(draw).observe, ALWAYS + NUMERIC + (AttributeError,),
           hints={"headers": HEADERS}, returns=lambda r: r is None),
    Target("TokenBucket.seed", lambda draw: fresh_bucket(draw).seed, ALWAYS + NUMERIC + (AttributeError,),
           hints={"limits": LIMITS}, returns=lambda r: r is None),
    Target("TokenBucket.state", lambda draw: (lambda b: lambda: b.state)(fresh_bucket(draw)), ALWAYS,
           returns=lambda r: type(r) is dict and len(r) == 8 and all(type(v) is float for v in r.values())),
    Target("pacer.parse_reset", lambda draw: pacer.parse_reset, ALWAYS + NUMERIC,
           hints={"raw": HEADER_TEXTS, "now": REALS}, returns=lambda r: r is None or type(r) is float),
    Target("pacer.parse_resets_at", lambda draw: pacer.parse_resets_at, ALWAYS + NUMERIC,
           hints={"raw": st.one_of(HEADER_TEXTS, REALS)}, returns=is_finite_float_or_none),
    # retry policy
    Target("retry.backoff_delay", lambda draw: retry.backoff_delay, ALWAYS + NUMERIC + (AttributeError,),
           hints={"attempt": SMALL_INTS, "rng": st.none()}, returns=lambda r: type(r) is float),
    Target("retry.parse_retry_after", lambda draw: retry.parse_retry_after, ALWAYS + NUMERIC,
           hints={"value": words_or(
               ["0", "5", "-3", "1.5", "nan", "inf", "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 99999 07:28:00 GMT",
                "Mon, 32 Foo 2015 25:61:61 +9999", "Thu, 01 Jan 1970 00:00:00 -0000", "1e999"], SHORT_TEXT, weight=1),
                  "now": st.one_of(st.none(), REALS)},
           returns=lambda r: r is None or (type(r) is float and r >= 0)),
    Target("retry.decide", lambda draw: retry.decide, ALWAYS + NUMERIC + (AttributeError,),
           hints={"attempt": SMALL_INTS, "max_retries": SMALL_INTS,
                  "status": st.one_of(st.none(), st.integers(),
                                      st.sampled_from([200, 204, 400, 408, 429, 500, 503, 599])),
                  "retry_after": st.one_of(st.none(), st.sampled_from(["1", "nan", "x", "-1", "1e300"]), SHORT_TEXT),
                  "remaining_budget": REALS, "rng": st.none()},
           returns=lambda r: type(r) is retry.RetryDecision),
    Target("CircuitBreaker.is_open", lambda draw: fresh_breaker(draw).is_open, ALWAYS + NUMERIC,
           hints={"now": REALS}, returns=lambda r: type(r) is bool),
    Target("CircuitBreaker.record_failure", lambda draw: fresh_breaker(draw).record_failure, ALWAYS + NUMERIC,
           hints={"now": REALS}, returns=lambda r: r is None),
    Target("CircuitBreaker.record_success", lambda draw: fresh_breaker(draw).record_success, ALWAYS,
           returns=lambda r: r is None),
    # request planner
    Target("planner.normalize_symbols", lambda draw: planner.normalize_symbols,
           ALWAYS + NUMERIC + (vx.ValidationError,),
           hints={"value": SYMBOLISH, "name": st.sampled_from(["symbols", "symbol", "icb", "codes", "funds", "x"]),
                  "limit": st.one_of(st.none(), SMALL_INTS)},
           returns=is_list_of_str),
    Target("planner.chunk", lambda draw: planner.chunk, ALWAYS + NUMERIC,
           hints={"symbols": st.lists(SHORT_TEXT, max_size=12), "size": st.one_of(st.none(), SMALL_INTS)},
           returns=lambda r: type(r) is list and all(type(g) is list and g for g in r)),
    # response cache
    Target("store.make_key", lambda draw: store.make_key, ALWAYS + NUMERIC,
           hints={"op_id": SHORT_TEXT, "method": SHORT_TEXT, "path": SHORT_TEXT,
                  "params": st.one_of(st.none(), st.dictionaries(SHORT_TEXT, ANYTHING, max_size=5))},
           returns=lambda r: type(r) is store.CacheKey and isinstance(hash(r), int)),
    Target("Cache()", lambda draw: store.Cache, ALWAYS + NUMERIC + (vx.ValidationError,),
           hints={"max_entries": SMALL_INTS, "max_bytes": SMALL_INTS, "clock": st.one_of(st.none(), CLOCKS)},
           returns=lambda r: type(r) is store.Cache),
    Target("Cache.stats", lambda draw: store.Cache().stats, ALWAYS,
           returns=lambda r: list(r) == ["hits", "misses", "entries", "bytes", "evictions"]),
    Target("Cache.clear", lambda draw: store.Cache().clear, ALWAYS, returns=lambda r: r is None),
    # dataset schemas
    Target("Dataset.names", dataset_names, ALWAYS + (AttributeError,), returns=lambda r: type(r) is tuple),
    # watchlists
    Target("watchlist.normalize", lambda draw: watchlist.normalize, ALWAYS + NUMERIC + (vx.ValidationError,),
           hints={"kwargs": keyed({"watchlist_id", "name", "symbol", "symbols"},
                                  mostly(st.one_of(SYMBOLISH, st.integers(-2, 5), st.booleans())))},
           returns=lambda r: type(r) is dict),
    Target("watchlist.short_circuit", lambda draw: watchlist.short_circuit, ALWAYS,
           hints={"op_id": st.sampled_from(WATCHLIST_OPS),
                  "kwargs": keyed({"symbols"}, mostly(st.lists(SHORT_TEXT, max_size=2)))},
           returns=lambda r: r in ((True, []), (False, None))),
    Target("watchlist.shape", lambda draw: watchlist.shape,
           ALWAYS + NUMERIC + (vx.SchemaMismatchError, vx.PartialDataWarning, KeyError, AttributeError),
           hints={"op_id": st.sampled_from(WATCHLIST_OPS), "payload": PAYLOADS}),
    # trading calendar
    Target("TradingCalendar.load", lambda draw: fresh_calendar(draw).load, ALWAYS + (AttributeError, ValueError),
           hints={"sessions": SESSIONS}, returns=lambda r: r is None),
    Target("TradingCalendar.is_trading_day", lambda draw: fresh_calendar(draw).is_trading_day,
           ALWAYS + NUMERIC + (AttributeError, vx.DataError), hints={"day": st.one_of(st.dates(), st.datetimes())},
           returns=lambda r: type(r) is bool),
    Target("TradingCalendar.last_completed_session", lambda draw: fresh_calendar(draw).last_completed_session,
           ALWAYS + NUMERIC + (AttributeError, vx.DataError), returns=lambda r: type(r) is dt.date),
    Target("TradingCalendar.is_settled", lambda draw: fresh_calendar(draw).is_settled,
           ALWAYS + NUMERIC + (AttributeError, vx.DataError), hints={"end": st.one_of(st.none(), st.dates())},
           returns=lambda r: type(r) is bool),
    Target("trading.load_cached", lambda draw: trading.load_cached, ALWAYS + NUMERIC, hints={"max_age_s": REALS},
           returns=lambda r: r is None or (type(r) is list and all(type(d) is dt.date for d in r))),
    Target("trading.save_cached", lambda draw: trading.save_cached, ALWAYS + (AttributeError,),
           hints={"sessions": SESSIONS}, returns=lambda r: r is None),
    # TA-Lib bridge
    Target("ta.call", lambda draw: ta_call.call,
           ALWAYS + (OverflowError, vx.ValidationError, vx.IndicatorError, TalibOwnError), calls=ta_calls,
           returns=lambda r: isinstance(r, (np.ndarray, pd.Series)) or (
               type(r) is tuple and all(isinstance(x, (np.ndarray, pd.Series)) for x in r))),
    Target("ta.lookback", lambda draw: ta_call.lookback,
           ALWAYS + NUMERIC + (vx.ValidationError, vx.IndicatorError, TalibOwnError),
           hints={"name": TA_NAME, "params": keyed(set(TA_PARAM_NAMES), TA_VALUES, max_size=3)},
           returns=lambda r: type(r) is int),
    Target("ta.ten_cot", lambda draw: ta_call.ten_cot, ALWAYS + NUMERIC + (TalibOwnError,),
           hints={"name": TA_NAME, "params": st.one_of(st.none(), st.lists(TA_VALUES, max_size=4).map(tuple)),
                  "output": st.sampled_from(["real", "upperband", "x", ""])},
           returns=lambda r: type(r) is str),
    # HTTP transport (a fresh transport over a scripted mock server for each example)
    Target("Transport()", lambda draw: http.Transport, ALWAYS + NUMERIC + CLIENT_SETUP,
           hints={"config": st.composite(fresh_configs)()}, returns=lambda r: type(r) is http.Transport,
           world=HttpWorld, after=keep_for_closing, examples=40),
    Target("Transport._absorb_headers", transport_method("_absorb_headers"),
           ALWAYS + NUMERIC + (AttributeError, vx.PacerError), hints=HTTP_HINTS, returns=lambda r: r is None,
           world=HttpWorld, after=transport_left_sound, examples=40),
    Target("Transport._connection_error", transport_method("_connection_error"), ALWAYS, hints=HTTP_HINTS,
           returns=lambda r: type(r) in (vx.TlsVerificationError, vx.ConnectionFailedError)
           and text_with_key(r) is None, world=HttpWorld, after=transport_left_sound, examples=40),
    Target("http._safe_json", lambda draw: http._safe_json, ALWAYS + (AttributeError,), hints=HTTP_HINTS,
           examples=30),
    Target("http._decode", lambda draw: http._decode, ALWAYS + (AttributeError, vx.DecodingError), hints=HTTP_HINTS,
           examples=30),
    # session dispatch (stand-in portals and engines of drawn behaviour, a registry of the example's own)
    Target("dispatch.new_session", dispatch_fn("new_session"), DISPATCH_RAISES, hints={"**kwargs": CONFIG_KWARGS},
           returns=lambda r: is_open_session(r, blocking=True), world=DispatchWorld, examples=40),
    Target("dispatch.close", dispatch_fn("close"), DISPATCH_RAISES, hints=DISPATCH_HINTS,
           returns=lambda r: r is None, world=DispatchWorld, examples=30),
    Target("dispatch._get", dispatch_fn("_get"), DISPATCH_RAISES, hints=DISPATCH_HINTS,
           returns=lambda r: type(r) is dispatch._Session, world=DispatchWorld, examples=25),
    Target("_Session()", dispatch_fn("_Session"), ALWAYS, hints=DISPATCH_HINTS,
           returns=lambda r: type(r) is dispatch._Session, world=DispatchWorld, examples=20),
    *[Target(f"dispatch.{name}", dispatch_fn(name), DISPATCH_RAISES, hints=DISPATCH_HINTS, world=DispatchWorld,
             examples=30)
      for name in ("call", "fetch", "watchlist")],
    *[Target(f"dispatch.{name}", dispatch_fn(name), DISPATCH_RAISES, hints=DISPATCH_HINTS,
             returns=lambda r: r is None or type(r) is dict, world=DispatchWorld, examples=25)
      for name in ("bucket_state", "rate_limit", "cache_stats")],
    Target("dispatch.cache_clear", dispatch_fn("cache_clear"), DISPATCH_RAISES, hints=DISPATCH_HINTS,
           returns=lambda r: r is None, world=DispatchWorld, examples=25),
    Target("dispatch.base_url", dispatch_fn("base_url"), DISPATCH_RAISES, hints=DISPATCH_HINTS,
           returns=lambda r: r is None or type(r) is str, world=DispatchWorld, examples=25),
    # candlestick scan
    Target("patterns.quet", scan_fn("quet"), SCAN_RAISES, calls=mostly_fitting(patterns.quet, scan_call),
           returns=is_scan_result),
    Target("patterns._chon_mau", scan_fn("_chon_mau"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: type(r) is tuple and len(set(r)) == len(r) and set(r) <= set(patterns._mau_nen()),
           examples=40),
    Target("patterns._khong_co_mau", scan_fn("_khong_co_mau"), ALWAYS + NUMERIC, hints=SCAN_HINTS,
           returns=lambda r: type(r) is str, examples=25),
    Target("patterns._khong_dau", scan_fn("_khong_dau"), ALWAYS, hints=SCAN_HINTS, returns=lambda r: type(r) is str,
           examples=25),
    Target("patterns._chuan_hoa_chieu", scan_fn("_chuan_hoa_chieu"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: r in (None, "tang", "giam"), examples=30),
    Target("patterns._tham_so", scan_fn("_tham_so"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: type(r) is dict and all(v == {} or (list(v) == ["penetration"] and type(
               v["penetration"]) is float) for v in r.values()), examples=30),
    Target("patterns._cot_vao", scan_fn("_cot_vao"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: type(r) is list and len(r) == 4, examples=30),
    Target("patterns._kiem_cot_khoa", scan_fn("_kiem_cot_khoa"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: r is None, examples=20),
    Target("patterns._mau_nen", scan_fn("_mau_nen"), SCAN_RAISES,
           returns=lambda r: type(r) is tuple and len(r) > 0 and list(r) == sorted(r), examples=10),
    Target("patterns._nhan_penetration", scan_fn("_nhan_penetration"), SCAN_RAISES,
           returns=lambda r: type(r) is frozenset and r <= set(patterns._mau_nen()), examples=10),
    Target("patterns._ten_hien_thi", scan_fn("_ten_hien_thi"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: type(r) is str, examples=25),
    Target("patterns._canh_bao_nhom_ngan", scan_fn("_canh_bao_nhom_ngan"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: r is None, examples=30),
    Target("patterns._canh_bao_o_thieu", scan_fn("_canh_bao_o_thieu"), SCAN_RAISES, hints=SCAN_HINTS,
           returns=lambda r: r is None, examples=25),
    Target("patterns._dung_frame", scan_fn("_dung_frame"), SCAN_RAISES,
           calls=mostly_fitting(patterns._dung_frame, table_call),
           returns=lambda r: isinstance(r, pd.DataFrame) and list(r.columns[-4:]) == list(patterns.COT_TINH),
           examples=40),
    Target("patterns._gan_attrs", scan_fn("_gan_attrs"), SCAN_RAISES,
           calls=mostly_fitting(patterns._gan_attrs, attrs_call), returns=lambda r: r is None,
           after=input_metadata_untouched, examples=40),
]


@pytest.mark.parametrize("target", TARGETS, ids=repr)
def test_only_documented_errors_come_out(target):
    @fuzz(target.examples)
    @given(data=st.data())
    def examples(data):
        draw = data.draw
        with target.world(draw) if target.world else contextlib.nullcontext():
            fn = target.make(draw)
            call = target.calls(draw) if target.calls else draw_call(draw, fn, target.hints)
            with WarningMode(draw(st.booleans())):
                ok, value = outcome(lambda: fn(*call.args, **call.kwargs),
                                    target.raises if call.fits else (TypeError,), target.name)
            if target.after is not None:
                target.after(fn, ok, value)
            if ok and not call.fits:
                raise AssertionError(f"{target.name} accepted a call that does not fit its signature: {call}")
            if ok and target.returns is not None:
                assert target.returns(value), f"{target.name} returned {value!r}"

    examples()


# --- coroutine functions ----------------------------------------------------


def bucket_acquire(draw):
    """acquire of a bucket with a drawn clock and sleeper that may already
    have learned limits."""
    bucket = pacer.TokenBucket(clock=draw(CLOCKS), sleep=draw(SLEEPERS), capacity=draw(st.floats(0.5, 4)),
                               max_wait=draw(st.floats(0, 100)))
    for _ in range(draw(st.integers(0, 3))):
        learn = bucket.observe if draw(st.booleans()) else bucket.seed
        outcome(lambda: learn(draw(HEADERS if learn == bucket.observe else LIMITS)),
                ALWAYS + NUMERIC + (AttributeError,), "TokenBucket learning")
    return bucket.acquire


def cache_get_or_fetch(draw):
    cache = store.Cache(max_entries=draw(st.integers(1, 3)), max_bytes=draw(st.integers(1, 10**6)),
                        clock=draw(st.one_of(st.none(), CLOCKS)))
    return cache.get_or_fetch


CACHE_VALUES = st.one_of(st.dictionaries(SHORT_TEXT, ANYTHING, max_size=3), st.lists(ANYTHING, max_size=3),
                         st.builds(lambda n: pd.DataFrame({"a": range(n)}), st.integers(0, 5)), HUGE, ANYTHING)
FETCHES = st.one_of(
    st.builds(Fetch, CACHE_VALUES, fail=st.booleans(), turns=st.integers(0, 3)),
    st.sampled_from([lambda: None, lambda: 5, Boom]),
)


class Coroutine:
    def __init__(self, name, make, raises, hints, *, together=False, world=None, after=None, examples=80):
        self.name, self.make, self.raises, self.hints, self.together = name, make, raises, hints, together
        self.world, self.after, self.examples = world, after, examples

    def __repr__(self) -> str:
        return self.name


COROUTINES = [
    Coroutine("TokenBucket.acquire", bucket_acquire,
              ALWAYS + NUMERIC + (AttributeError, vx.PacerError, vx.DailyQuotaExceededError),
              {"budget": st.one_of(st.none(), st.floats(-1, 100), REALS)}),
    Coroutine("Cache.get_or_fetch", cache_get_or_fetch, ALWAYS + NUMERIC + (AttributeError,),
              {"key": st.sampled_from(["k1", "k2", ("k", 1)]), "ttl": st.one_of(st.floats(-1, 1e6), REALS),
               "fetch": FETCHES, "refresh": st.booleans(),
               "store_if": st.one_of(st.none(), st.sampled_from(
                   [lambda v: True, lambda v: False, lambda v: 1 / 0, lambda v: BadBool()]))},
              together=True),
    Coroutine("planner.gather_pages", lambda draw: planner.gather_pages,
              ALWAYS + NUMERIC + (AttributeError, KeyError, vx.ValidationError, vx.DataQualityWarning,
              vx.SchemaMismatchError),
              {"engine": ENGINES, "op_id": st.sampled_from(["eod.ohlcv", "funds.nav"]),
               "symbols": st.lists(st.sampled_from(["A", "B", "C", "D", "E"]), max_size=9),
               "params": keyed({"start", "cursor", "symbols"}, SHORT_TEXT, max_size=2),
               "key": st.sampled_from(["symbols", "fund", "cursor"]), "follow_cursor": st.booleans()}),
    Coroutine("Transport.request", transport_method("request"), REQUEST_RAISES, HTTP_HINTS, together=True,
              world=HttpWorld, after=transport_left_sound),
    Coroutine("Transport.aclose", transport_method("aclose"), ALWAYS, {}, world=HttpWorld, examples=20),
    Coroutine("dispatch.new_async_session", dispatch_fn("new_async_session"), DISPATCH_RAISES,
              {"**kwargs": CONFIG_KWARGS}, world=DispatchWorld, examples=40),
    *[Coroutine(f"dispatch.{name}", dispatch_fn(name), DISPATCH_RAISES, ASYNC_DISPATCH_HINTS, world=DispatchWorld,
                examples=40)
      for name in ("aclose", "acall", "afetch", "awatchlist")],
]


@pytest.mark.parametrize("target", COROUTINES, ids=repr)
def test_coroutines_survive_every_way_of_being_driven(target):
    async def main(draw, fn, call, plan, copies, allowed):
        made = [outcome(lambda: fn(*call.args, **call.kwargs), allowed, target.name) for _ in range(copies)]
        coros = [value for ok, value in made if ok]
        if coros and not call.fits:
            raise AssertionError(f"{target.name} accepted a call that does not fit its signature: {call}")
        for coro in coros:
            assert asyncio.iscoroutine(coro), f"{target.name} returned {coro!r}"
        ends = []
        if len(coros) == 1:
            ends.append(await drive(coros[0], plan, allowed, target.name))
        elif coros:  # callers of one key join the same fetch, requests of one transport share it
            ends += await asyncio.gather(*(drive(c, plan, allowed, target.name) for c in coros))
            if draw(st.booleans()):  # and a later caller may be served from the cache
                again = outcome(lambda: fn(*call.args, **call.kwargs), allowed, target.name)
                if again[0]:
                    ends.append(await drive(again[1], ("run", 0), allowed, target.name))
        await drain(target.name)
        if target.after is not None:
            for ok, value in ends or made:
                target.after(fn, ok, value)

    @fuzz(target.examples)
    @given(data=st.data())
    def examples(data):
        draw = data.draw
        with target.world(draw) if target.world else contextlib.nullcontext():
            fn = target.make(draw)
            call = draw_call(draw, fn, target.hints)
            plan = draw(PLANS)
            copies = draw(st.integers(1, 3)) if target.together and plan[0] == "run" else 1
            allowed = target.raises if call.fits else (TypeError,)
            with WarningMode(draw(st.booleans())):
                run_async(main(draw, fn, call, plan, copies, allowed))

    examples()


# --- callbacks that call back in -----------------------------------------------


class CallsBack:
    """Runs drawn actions on the object under test whenever it is called as
    a clock, a store_if, or asked for its size as a cached value; the
    re-entered object must stay sound (the errors of the re-entered calls
    themselves are the documented ones)."""

    def __init__(self, actions, result) -> None:
        self.actions = list(actions)
        self.result = result
        self.target = None

    def act(self) -> None:
        if self.actions:
            action = self.actions.pop(0)
            outcome(lambda: action(self.target), (Exception,), "re-entered call")

    def __call__(self, *args):
        self.act()
        return self.result() if callable(self.result) else self.result

    def __sizeof__(self):
        self.act()
        return 64


def _schedule_fetch(cache, key):
    async def other():
        return [key]

    asyncio.ensure_future(cache.get_or_fetch(key, 5.0, other))


CACHE_ACTIONS = st.lists(st.sampled_from([
    lambda c: c.clear(), lambda c: c.stats(), lambda c: c._evict(),
    lambda c: c._store("k1", [1], 1.0), lambda c: c._store("k3", CallsBack([], 0), 100.0),
    lambda c: c._discard("k1"), lambda c: c._lookup("k1"), lambda c: _schedule_fetch(c, "k2"),
]), max_size=4)
CLOCK_VALUES = st.sampled_from([0.0, 50.0, 1e9]).map(lambda t: Clock(t, 10.0))


@fuzz(60)
@given(data=st.data())
def test_cache_callbacks_that_call_back_into_the_cache(data):
    draw = data.draw
    clock = CallsBack(draw(CACHE_ACTIONS), draw(CLOCK_VALUES))
    cache = store.Cache(max_entries=draw(st.integers(1, 3)), max_bytes=draw(st.integers(1, 500)), clock=clock)
    clock.target = cache
    value = CallsBack(draw(CACHE_ACTIONS), None)
    value.target = cache
    store_if = CallsBack(draw(CACHE_ACTIONS), draw(st.booleans()))
    store_if.target = cache

    async def fetch():
        await asyncio.sleep(0)
        return value

    async def main():
        for key in draw(st.lists(st.sampled_from(["k1", "k2", "k3"]), min_size=1, max_size=4)):
            coro = cache.get_or_fetch(key, draw(st.floats(0, 100)), fetch, refresh=draw(st.booleans()),
                                      store_if=draw(st.sampled_from([None, store_if])))
            await drive(coro, ("run", 0), (Exception,), "Cache.get_or_fetch")
        await drain("Cache.get_or_fetch")
        stats = cache.stats()
        assert all(type(v) is int and v >= 0 for v in stats.values()), stats
        assert stats["entries"] <= cache._max_entries, stats

    with WarningMode(False):
        run_async(main())


@fuzz(60)
@given(data=st.data())
def test_calendar_clock_that_reloads_the_calendar(data):
    draw = data.draw
    days = st.lists(st.dates(dt.date(2024, 1, 1), dt.date(2024, 12, 31)), max_size=20)
    moment = draw(st.datetimes(dt.datetime(2024, 1, 1), dt.datetime(2024, 12, 31), timezones=st.just(VN)))
    reloads = draw(st.lists(st.one_of(days, st.just([])), max_size=3))
    cal = trading.TradingCalendar(now=lambda: (reloads and cal.load(reloads.pop(0)), moment)[1])
    if draw(st.booleans()):
        cal.load(draw(days))
    for ask in draw(st.lists(st.sampled_from([
        lambda: cal.last_completed_session(), lambda: cal.is_settled(draw(st.one_of(st.none(), st.dates()))),
        lambda: cal.is_trading_day(draw(st.dates())), lambda: cal.source,
    ]), min_size=1, max_size=4)):
        outcome(ask, ALWAYS + (vx.DataError,), "TradingCalendar")
