"""The cache store: construction, expiry, budgets, copies and counters."""

from __future__ import annotations

import asyncio
import inspect
import logging
import math
import threading
import time

import pandas as pd
import pytest

from velmora.exceptions import ValidationError


# --- construction -----------------------------------------------------------


def test_defaults_and_initial_state(store):
    cache = store.Cache()
    assert list(vars(cache)) == [
        "_max_entries", "_max_bytes", "_clock", "_lock", "_entries", "_inflight",
        "_bytes", "_hits", "_misses", "_evictions",
    ]
    assert (cache._max_entries, cache._max_bytes) == (512, 268435456)
    assert cache._clock is time.monotonic
    assert cache.stats() == {"hits": 0, "misses": 0, "entries": 0, "bytes": 0, "evictions": 0}
    assert list(cache.stats()) == ["hits", "misses", "entries", "bytes", "evictions"]


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"max_entries": 0}, "`max_entries` phải ít nhất là 1, nhận được 0."),
        ({"max_bytes": -5}, "`max_bytes` phải ít nhất là 1, nhận được -5."),
        ({"max_entries": 0, "max_bytes": 0}, "`max_entries` phải ít nhất là 1, nhận được 0."),
        ({"max_entries": 0.7}, "`max_entries` phải ít nhất là 1, nhận được 0."),
        ({"max_bytes": False}, "`max_bytes` phải ít nhất là 1, nhận được 0."),
    ],
)
def test_budgets_below_one_are_refused(store, kwargs, message):
    with pytest.raises(ValidationError) as info:
        store.Cache(**kwargs)
    assert str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize(("given", "kept"), [(2.9, 2), (True, 1), (7, 7)])
def test_budgets_are_converted_to_int(store, given, kept):
    cache = store.Cache(max_entries=given, max_bytes=given)
    assert (cache._max_entries, cache._max_bytes) == (kept, kept)
    assert type(cache._max_entries) is int


def test_constructor_argument_errors(store):
    with pytest.raises(TypeError, match=r"Argument 'max_entries' has incorrect type \(expected int, got str\)"):
        store.Cache(max_entries="10")
    with pytest.raises(TypeError, match="positional"):
        store.Cache(10)


def test_get_or_fetch_is_a_coroutine_function_checked_at_the_call(store, key, returning):
    cache = store.Cache()
    assert inspect.iscoroutinefunction(store.Cache.get_or_fetch)
    assert asyncio.iscoroutinefunction(cache.get_or_fetch)
    assert inspect.iscoroutinefunction(store.Cache._fetch_once)
    with pytest.raises(TypeError, match="must be real number, not str"):
        cache.get_or_fetch(key(), "60", returning(1))  # raised before any coroutine exists
    with pytest.raises(TypeError, match="must be real number, not NoneType"):
        cache.get_or_fetch(key(), None, returning(1))


# --- expiry -------------------------------------------------------------------


async def test_entry_expires_exactly_at_its_deadline(store, clock, key, returning):
    cache = store.Cache(clock=clock)
    assert await cache.get_or_fetch(key(), 10, returning("v1")) == "v1"
    assert cache._entries[key()].expires_at == 1010.0
    clock.now = 1009.999
    assert await cache.get_or_fetch(key(), 10, returning("v2")) == "v1"
    clock.now = 1010.0
    assert await cache.get_or_fetch(key(), 10, returning("v3")) == "v3"
    assert cache.stats() == {"hits": 1, "misses": 2, "entries": 1, "bytes": cache._bytes, "evictions": 0}


async def test_time_to_live_runs_from_the_store(store, clock, key):
    cache = store.Cache(clock=clock)

    async def slow():
        clock.now += 5  # the fetch takes five seconds
        return "v"

    await cache.get_or_fetch(key(), 10, slow)
    assert cache._entries[key()].expires_at == 1015.0


@pytest.mark.parametrize("ttl", [0, -3.5])
async def test_non_positive_ttl_is_never_served(store, clock, key, returning, ttl):
    cache = store.Cache(clock=clock)
    await cache.get_or_fetch(key(), ttl, returning("a"))
    assert cache.stats()["entries"] == 1  # stored, but already stale
    assert await cache.get_or_fetch(key(), ttl, returning("b")) == "b"
    assert cache.stats()["hits"] == 0


async def test_infinite_ttl_never_expires(store, clock, key, returning):
    cache = store.Cache(clock=clock)
    await cache.get_or_fetch(key(), math.inf, returning("a"))
    clock.now = 1e300
    assert await cache.get_or_fetch(key(), 1, returning("b")) == "a"


async def test_expired_entries_count_until_removed(store, clock, key, returning, sizes):
    sizes.update(a=30, b=50)
    cache = store.Cache(clock=clock)
    await cache.get_or_fetch(key("a"), 1, returning("a"))
    await cache.get_or_fetch(key("b"), 1, returning("b"))
    clock.now += 100
    assert cache.stats() == {"hits": 0, "misses": 2, "entries": 2, "bytes": 80, "evictions": 0}
    await cache.get_or_fetch(key("a"), 1, returning("a"))  # the stale "a" is replaced
    assert cache.stats()["entries"] == 2 and cache.stats()["bytes"] == 80


# --- budgets -------------------------------------------------------------------


async def test_one_entry_budget_evicts_the_older_key(store, key, returning):
    cache = store.Cache(max_entries=1)
    await cache.get_or_fetch(key("a"), 60, returning("a"))
    await cache.get_or_fetch(key("b"), 60, returning("b"))
    assert list(cache._entries) == [key("b")]
    assert cache.stats()["entries"] == 1 and cache.stats()["evictions"] == 1


async def test_least_recently_used_goes_first(store, key, returning):
    cache = store.Cache(max_entries=2)
    await cache.get_or_fetch(key("a"), 60, returning("a"))
    await cache.get_or_fetch(key("b"), 60, returning("b"))
    assert await cache.get_or_fetch(key("a"), 60, returning("x")) == "a"  # "a" is now the most recent
    await cache.get_or_fetch(key("c"), 60, returning("c"))
    assert list(cache._entries) == [key("a"), key("c")]


async def test_byte_budget_evicts_until_within(store, key, returning, sizes):
    sizes.update(a=40, b=40, c=30)
    cache = store.Cache(max_bytes=100)
    for name in "abc":
        await cache.get_or_fetch(key(name), 60, returning(name))
    assert list(cache._entries) == [key("b"), key("c")]
    assert cache.stats() | {"misses": 0} == {"hits": 0, "misses": 0, "entries": 2, "bytes": 70, "evictions": 1}
    sizes["d"] = 30  # exactly at the budget: nothing goes
    await cache.get_or_fetch(key("d"), 60, returning("d"))
    assert cache.stats()["bytes"] == 100 and cache.stats()["evictions"] == 1


async def test_value_larger_than_the_budget_empties_the_cache(store, clock, key, returning, sizes):
    sizes.update(a=10, b=10, stale=10, huge=500)
    cache = store.Cache(max_bytes=100, clock=clock)
    await cache.get_or_fetch(key("stale"), 1, returning("stale"))
    clock.now += 5
    await cache.get_or_fetch(key("a"), 60, returning("a"))
    await cache.get_or_fetch(key("b"), 60, returning("b"))
    assert await cache.get_or_fetch(key("huge"), 60, returning("huge")) == "huge"
    # The stale entry is swept without counting; "a", "b" and the huge value are evicted.
    assert cache.stats() | {"misses": 0} == {"hits": 0, "misses": 0, "entries": 0, "bytes": 0, "evictions": 3}


async def test_expired_entries_are_swept_before_live_ones_are_evicted(store, clock, key, returning):
    cache = store.Cache(max_entries=2, clock=clock)
    await cache.get_or_fetch(key("live"), 60, returning("live"))
    await cache.get_or_fetch(key("stale"), 1, returning("stale"))
    clock.now += 10
    await cache.get_or_fetch(key("new"), 60, returning("new"))
    assert list(cache._entries) == [key("live"), key("new")]
    assert cache.stats()["evictions"] == 0


async def test_real_sizes_are_charged_once_per_store(store, key, returning, monkeypatch):
    calls = []
    real = store._sizeof
    monkeypatch.setattr(store, "_sizeof", lambda value: calls.append(value) or real(value))
    cache = store.Cache()
    value = {"rows": [{"symbol": "VNM", "close": 70.5}]}
    await cache.get_or_fetch(key(), 60, returning(value))
    for _ in range(3):
        await cache.get_or_fetch(key(), 60, returning(None))
    assert calls == [value]
    assert cache.stats()["bytes"] == real(value) > 0


# --- copies ---------------------------------------------------------------------


def _append_row(value):
    value["rows"].append("changed")


def _change_item(value):
    value[0]["a"] = "changed"


@pytest.mark.parametrize(
    ("make", "mutate"),
    [(lambda: {"rows": [1, 2]}, _append_row), (lambda: [{"a": 1}], _change_item)],
    ids=["dict", "list"],
)
async def test_readers_get_copies_they_cannot_share(store, key, returning, make, mutate):
    cache = store.Cache()
    original = make()
    first = await cache.get_or_fetch(key(), 60, returning(original))
    second = await cache.get_or_fetch(key(), 60, returning(None))
    assert first == second == make() and first is not original and second is not first
    mutate(first)
    mutate(second)
    assert await cache.get_or_fetch(key(), 60, returning(None)) == make()
    assert cache._entries[key()].value is original and original == make()


async def test_tables_come_out_as_copies_with_their_own_metadata(store, key, returning):
    table = pd.DataFrame({"close": [1.0, 2.0]})
    table.attrs["velmora"] = {"dataset": "eod.ohlcv", "ta": []}
    cache = store.Cache()
    got = await cache.get_or_fetch(key(), 60, returning(table))
    got.attrs["velmora"]["ta"].append("sma")
    got.loc[0, "close"] = 99.0
    again = await cache.get_or_fetch(key(), 60, returning(None))
    assert again.attrs["velmora"] == {"dataset": "eod.ohlcv", "ta": []}
    assert again["close"].tolist() == [1.0, 2.0]


async def test_other_values_are_shared(store, key, returning):
    value = ("a", ["b"])
    cache = store.Cache()
    assert await cache.get_or_fetch(key(), 60, returning(value)) is value
    assert await cache.get_or_fetch(key(), 60, returning(None)) is value


async def test_a_failing_copy_reaches_the_caller_after_counting(store, key, returning, monkeypatch):
    cache = store.Cache()
    await cache.get_or_fetch(key(), 60, returning([1]))
    monkeypatch.setattr(store, "_clone", lambda value: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        await cache.get_or_fetch(key(), 60, returning(None))
    assert cache.stats()["hits"] == 1


async def test_unhashable_key_is_an_error(store, returning):
    with pytest.raises(TypeError, match="unhashable"):
        await store.Cache().get_or_fetch(["not", "hashable"], 60, returning(1))


# --- store_if and failed stores --------------------------------------------------


async def test_store_if_false_keeps_the_older_entry(store, clock, key, returning):
    cache = store.Cache(clock=clock)
    await cache.get_or_fetch(key(), 60, returning({"v": 1}))
    seen = []
    got = await cache.get_or_fetch(key(), 60, returning({"v": 2}), refresh=True,
                                   store_if=lambda value: seen.append(value) or [])
    assert got == {"v": 2} and seen == [{"v": 2}]
    assert await cache.get_or_fetch(key(), 60, returning(None)) == {"v": 1}


def _refuse(value):
    raise ValueError("cannot judge")


class BadClock:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return "not a time"


@pytest.mark.parametrize("failure", ["store_if", "clock"])
async def test_failed_store_is_logged_and_the_value_still_returned(store, key, returning, caplog, failure):
    caplog.set_level(logging.DEBUG, logger="velmora.cache")
    cache = store.Cache(clock=BadClock()) if failure == "clock" else store.Cache()
    store_if = _refuse if failure == "store_if" else None
    assert await cache.get_or_fetch(key(), 60, returning({"v": 1}), store_if=store_if) == {"v": 1}
    assert cache.stats() | {"misses": 0} == {"hits": 0, "misses": 0, "entries": 0, "bytes": 0, "evictions": 0}
    [record] = [r for r in caplog.records if r.name == "velmora.cache"]
    assert record.levelno == logging.DEBUG
    assert record.getMessage() == "Không lưu được vào cache, bỏ qua."
    assert record.exc_info[0] in (ValueError, TypeError)


async def test_keep_lets_non_exceptions_through(store, key):
    def interrupt(value):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        store.Cache()._keep(key(), 1, 60, interrupt)


# --- counters, clear and the lock -------------------------------------------------


async def test_clear_keeps_counters(store, key, returning):
    cache = store.Cache(max_entries=1)
    for name in "aba":
        await cache.get_or_fetch(key(name), 60, returning(name))
    await cache.get_or_fetch(key("a"), 60, returning(None))
    cache.clear()
    assert cache.stats() == {"hits": 1, "misses": 3, "entries": 0, "bytes": 0, "evictions": 2}
    assert await cache.get_or_fetch(key("a"), 60, returning("fresh")) == "fresh"


def test_stats_and_clear_wait_for_the_lock(store):
    cache = store.Cache()
    held, release = threading.Event(), threading.Event()
    results = []

    def holder():
        with cache._lock:
            held.set()
            release.wait(5)

    def reader():
        results.append(cache.stats())
        cache.clear()
        results.append("cleared")

    threading.Thread(target=holder).start()
    held.wait(5)
    t = threading.Thread(target=reader)
    t.start()
    t.join(0.01)
    assert t.is_alive() and results == []
    release.set()
    t.join(5)
    assert results[1] == "cleared"
    with cache._lock:  # re-entrant: the owner may read its own statistics
        assert cache.stats()["entries"] == 0
