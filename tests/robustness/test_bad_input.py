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
import datetime as dt
import decimal
import json
import math

import numpy as np
import pandas as pd
import pytest
import talib.abstract
from hypothesis import given
from hypothesis import strategies as st

import velmora.exceptions as vx
from fuzzkit import (
    ANYTHING, CLOCKS, DATEISH, ENGINES, HASHABLE, HUGE, NUMBERS, PLANS, SHORT_TEXT, SLEEPERS, SYMBOLISH, BadBool, Boom,
    Call, Clock, Fetch, TalibOwnError, Target, WarningMode, drain, draw_call, drive, fuzz, keyed, mostly, nap, outcome,
    run_async, words_or,
)
from velmora._core import config, pacer, planner, watchlist
from velmora._core.cache import store
from velmora._core.calendar import trading
from velmora._core.endpoints import registry
from velmora._core.normalize import schema
from velmora._core.ta import call as ta_call
from velmora._core.transport import retry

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


TIMES = st.one_of(st.floats(-5, 100), st.integers(-3, 50), st.floats(allow_nan=True, allow_infinity=True),
                  st.integers())

TARGETS = [
    # configuration
    Target("config.resolve", resolve_with_file, ALWAYS + NUMERIC + (vx.ConfigurationError, AttributeError, OSError),
           hints={"api_key": words_or(["k" * 10, " key ", "a b", "k" * 129, ""], SHORT_TEXT),
                  "base_url": words_or(["https://x.invalid/v1/", "http://h", "ftp://h", "", "h"], SHORT_TEXT),
                  **dict.fromkeys(("timeout", "deadline", "max_concurrency", "max_retries"), TIMES),
                  "profile": st.sampled_from(["p", "x", ""]), "locale": SHORT_TEXT, "ca_bundle": SHORT_TEXT},
           returns=lambda r: type(r) is config.Config),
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
]


@pytest.mark.parametrize("target", TARGETS, ids=repr)
@fuzz(60)
@given(data=st.data())
def test_only_documented_errors_come_out(target, data):
    draw = data.draw
    fn = target.make(draw)
    call = target.calls(draw) if target.calls else draw_call(draw, fn, target.hints)
    with WarningMode(draw(st.booleans())):
        ok, value = outcome(lambda: fn(*call.args, **call.kwargs), target.raises if call.fits else (TypeError,),
                            target.name)
    if ok and not call.fits:
        raise AssertionError(f"{target.name} accepted a call that does not fit its signature: {call}")
    if ok and target.returns is not None:
        assert target.returns(value), f"{target.name} returned {value!r}"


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
    def __init__(self, name, make, raises, hints, *, together=False):
        self.name, self.make, self.raises, self.hints, self.together = name, make, raises, hints, together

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
              ALWAYS + NUMERIC + (AttributeError, KeyError, vx.ValidationError, vx.DataQualityWarning),
              {"engine": ENGINES, "op_id": st.sampled_from(["eod.ohlcv", "funds.nav"]),
               "symbols": st.lists(st.sampled_from(["A", "B", "C", "D", "E"]), max_size=9),
               "params": keyed({"start", "cursor", "symbols"}, SHORT_TEXT, max_size=2),
               "key": st.sampled_from(["symbols", "fund", "cursor"]), "follow_cursor": st.booleans()}),
]


@pytest.mark.parametrize("target", COROUTINES, ids=repr)
@fuzz(80)
@given(data=st.data())
def test_coroutines_survive_every_way_of_being_driven(target, data):
    draw = data.draw
    fn = target.make(draw)
    call = draw_call(draw, fn, target.hints)
    plan = draw(PLANS)
    copies = draw(st.integers(1, 3)) if target.together and plan[0] == "run" else 1
    allowed = target.raises if call.fits else (TypeError,)

    async def main():
        made = [outcome(lambda: fn(*call.args, **call.kwargs), allowed, target.name) for _ in range(copies)]
        coros = [value for ok, value in made if ok]
        if coros and not call.fits:
            raise AssertionError(f"{target.name} accepted a call that does not fit its signature: {call}")
        for coro in coros:
            assert asyncio.iscoroutine(coro), f"{target.name} returned {coro!r}"
        if len(coros) == 1:
            await drive(coros[0], plan, allowed, target.name)
        elif coros:  # callers of one key join the same fetch
            await asyncio.gather(*(drive(c, plan, allowed, target.name) for c in coros))
            if draw(st.booleans()):  # and a later caller may be served from the cache
                again = outcome(lambda: fn(*call.args, **call.kwargs), allowed, target.name)
                if again[0]:
                    await drive(again[1], ("run", 0), allowed, target.name)
        await drain(target.name)

    with WarningMode(draw(st.booleans())):
        run_async(main())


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
