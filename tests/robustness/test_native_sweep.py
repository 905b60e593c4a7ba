"""Every native function of the finished modules, private ones and the
methods of their classes included (found by type, so a new function is
covered without a new line here), called with values of every kind and
every call shape: whatever it raises, it is never a crash, a SystemError or
an error raised by a native path that forgot to set one. Coroutine
functions are also closed, thrown into or run to the end.

To cover a new module, add it to MODULES (and, if its classes need
arguments to be built, to INSTANCES). Every example runs inside the
stand-in worlds of the transport and of dispatch (mock servers, stand-in
portals and engines, a registry of its own), which close what it opened.
"""

from __future__ import annotations

import asyncio
import contextlib
import datetime as dt
import importlib

import pytest
from hypothesis import given
from hypothesis import strategies as st

from fuzzkit import (
    ANYTHING, CLOCKS, CONFIG_KWARGS, DATEISH, DISPATCH_HINTS, ENGINES, HTTP_HINTS, NUMBERS, SCAN_HINTS, SHORT_TEXT,
    SYMBOLISH, Call, Clock, DispatchWorld, Fetch, HttpWorld, WarningMode, drain, draw_call, drive, fresh_configs,
    fuzz, keyed, mostly, nap, native_callables, outcome, run_async, words_or,
)

MODULES = [
    "config", "endpoints.registry", "pacer", "transport.retry", "planner", "cache.store", "normalize.schema",
    "watchlist", "calendar.trading", "ta.call", "transport.http", "dispatch", "ta.patterns",
]
LOADED = {name: importlib.import_module(f"velmora._core.{name}") for name in MODULES}
VN = dt.timezone(dt.timedelta(hours=7))


def _instances():
    m = LOADED
    return {
        "TokenBucket": lambda: m["pacer"].TokenBucket(clock=Clock(), sleep=nap),
        "Cache": lambda: m["cache.store"].Cache(clock=Clock()),
        "CircuitBreaker": lambda: m["transport.retry"].CircuitBreaker(),
        "RetryDecision": lambda: m["transport.retry"].RetryDecision(True, 1.0, "x"),
        "TradingCalendar": lambda: m["calendar.trading"].TradingCalendar(
            now=lambda: dt.datetime(2024, 5, 6, 16, tzinfo=VN)),
        "Config": lambda: m["config"].Config("key"),
        "Operation": lambda: m["endpoints.registry"].resolve_op("watchlist.remove"),
        "Dataset": lambda: m["normalize.schema"].DATASETS["eod.ohlcv"],
        "Column": lambda: m["normalize.schema"].DATASETS["eod.ohlcv"].columns[0],
        "CacheKey": lambda: m["cache.store"].make_key("a", "GET", "/a", {"b": 1}),
        "Transport": lambda: HttpWorld.current.transport(),
        "_Session": lambda: DispatchWorld.current.token("blocking"),
    }


INSTANCES = _instances()
ANY_INSTANCE = st.sampled_from(sorted(INSTANCES)).map(lambda name: INSTANCES[name]())

# Plausible values by parameter name, shared by every module: enough for the
# calls to get past their argument checks and into the work.
BY_NAME = {
    "name": words_or(["SMA", "MACD", "CDLDOJI", "BBANDS", "timeout", "symbols", "codes", "icb"], SHORT_TEXT),
    "kw": keyed({"symbols", "symbol", "start", "end", "groups", "group", "icb", "icb_level", "level", "codes",
                 "quarters", "funds", "fund", "watchlist_id", "name", "kind", "com_type", "underlying", "topic"},
                mostly(st.one_of(SYMBOLISH, DATEISH, st.integers(-2, 6)))),
    "kwargs": keyed({"watchlist_id", "name", "symbol", "symbols"}, mostly(st.one_of(SYMBOLISH, st.integers(-2, 6)))),
    "params": st.one_of(keyed({"timeperiod", "fastperiod", "nbdevup", "penetration", "start"}, mostly(NUMBERS)),
                        st.lists(NUMBERS, max_size=3).map(tuple)),
    "headers": keyed({"X-Pacer-Limit", "X-Pacer-Remaining", "X-Pacer-Reset"}, mostly(st.integers(-5, 10**10).map(str))),
    "limits": keyed({"max_concurrency", "requests_per_day", "requests_remaining", "resets_at"}, mostly(NUMBERS)),
    "op_id": words_or(["eod.ohlcv", "watchlist.add", "watchlist.replace", "watchlist.symbols", "watchlist.create",
                       "funds.nav"], SHORT_TEXT),
    "now": st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(),
                     st.datetimes(timezones=st.just(VN))),
    "moment": st.datetimes(timezones=st.just(VN)),
    "day": st.one_of(st.dates(), st.datetimes()), "today": st.dates(), "end": st.one_of(st.none(), st.dates()),
    "sessions": st.lists(st.dates(), max_size=5),
    "engine": ENGINES, "clock": CLOCKS, "sleep": st.just(nap),
    "fetch": st.builds(Fetch, ANYTHING, fail=st.booleans()),
    "key": st.one_of(st.sampled_from(["k", ("k", 1)]), SHORT_TEXT),
    "symbols": st.lists(SHORT_TEXT, max_size=5), "group": st.lists(SHORT_TEXT, max_size=3),
    "pages": st.lists(st.dictionaries(st.sampled_from(["data", "meta"]), ANYTHING, max_size=2), max_size=3),
    "payload": st.fixed_dictionaries({"data": st.lists(ANYTHING, max_size=3)}, optional={"errors": ANYTHING}),
    "value": ANYTHING, "raw": ANYTHING,
    **dict.fromkeys(["ttl", "seconds", "budget", "wait", "remaining", "reset_at", "max_age_s", "timeout", "deadline"],
                    st.one_of(st.floats(-5, 1e6), st.floats(allow_nan=True, allow_infinity=True), st.integers())),
}

# Plausible values of the parameters of one module's functions, over BY_NAME.
BY_MODULE = {
    "transport.http": {**HTTP_HINTS, "config": st.composite(fresh_configs)()},
    "dispatch": DISPATCH_HINTS,
    "ta.patterns": SCAN_HINTS,
}
BY_CALLABLE = {
    "dispatch:new_session": {"**kwargs": CONFIG_KWARGS},
    "dispatch:new_async_session": {"**kwargs": CONFIG_KWARGS},
}

CALLABLES = [
    (f"{module}:{qualname}", fn, owner)
    for module, loaded in LOADED.items()
    for qualname, fn, owner in native_callables(loaded)
]
RUN_PLANS = st.one_of(st.just(("close", 0)), st.just(("throw", 0)), st.just(("run", 0)),
                      st.tuples(st.sampled_from(["close", "throw"]), st.integers(1, 3)))


@pytest.mark.parametrize("qualname,fn,owner", CALLABLES, ids=[c[0] for c in CALLABLES])
@fuzz(12)
@given(data=st.data())
def test_no_native_function_breaks_on_bad_input(qualname, fn, owner, data):
    draw = data.draw
    module = qualname.split(":")[0]
    hints = {**BY_NAME, **BY_MODULE.get(module, {}), **BY_CALLABLE.get(qualname, {})}
    if owner is not None:
        own = INSTANCES.get(owner.__name__)
        hints["self"] = st.one_of(*([st.builds(own)] * 3 if own else []), ANY_INSTANCE, ANYTHING)

    async def main(call, plan):
        ok, result = outcome(lambda: fn(*call.args, **call.kwargs), (Exception,), qualname)
        if ok and asyncio.iscoroutine(result):
            await asyncio.wait_for(drive(result, plan, (Exception,), qualname), timeout=2.0)
        await drain(qualname)

    with contextlib.ExitStack() as worlds:
        worlds.enter_context(HttpWorld(draw))
        worlds.enter_context(DispatchWorld(draw, strict=False))
        call = draw_call(draw, fn, hints)
        if owner is not None and "self" in call.kwargs:
            call = Call((call.kwargs.pop("self"),) + call.args, call.kwargs, call.fits)
        plan = draw(RUN_PLANS)
        with WarningMode(draw(st.booleans())):
            run_async(main(call, plan))
