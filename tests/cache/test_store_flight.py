"""One fetch per key however many callers wait: joining, cancelling,
failing and refreshing."""

from __future__ import annotations

import asyncio
import gc
import weakref

import pytest


async def spawn(cache, key, fetch, n=1, **kwargs):
    """Starts `n` callers and lets them reach the shared fetch."""
    tasks = [asyncio.create_task(cache.get_or_fetch(key, 60, fetch, **kwargs)) for _ in range(n)]
    await asyncio.sleep(0)
    return tasks


async def test_hit_answers_without_suspending(store, key, returning):
    cache = store.Cache()
    await cache.get_or_fetch(key(), 60, returning({"v": 1}))
    coro = cache.get_or_fetch(key(), 60, returning(None))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == {"v": 1}


async def test_many_callers_share_one_fetch_and_get_their_own_copies(store, key, gate):
    cache = store.Cache()
    fetch = gate({"rows": [1, 2]})
    callers = await spawn(cache, key(), fetch, n=10)
    assert list(cache._inflight) == [key()]
    fetch.open()
    results = await asyncio.gather(*callers)
    assert fetch.calls == 1
    assert all(r == {"rows": [1, 2]} for r in results)
    assert len({id(r) for r in results} | {id(r["rows"]) for r in results}) == 20
    assert cache.stats() | {"bytes": 0} == {"hits": 0, "misses": 10, "entries": 1, "bytes": 0, "evictions": 0}
    assert cache._inflight == {}


async def test_joining_callers_arguments_play_no_part(store, key, gate, returning):
    cache = store.Cache()
    fetch = gate("first")
    [first] = await spawn(cache, key(), fetch)
    [second] = await spawn(cache, key(), returning("second"), store_if=lambda value: False)
    fetch.open()
    assert await asyncio.gather(first, second) == ["first", "first"]
    assert cache._entries[key()].value == "first"


async def test_registration_is_gone_before_the_value_is_stored(store, key, returning):
    cache = store.Cache()
    seen = []
    await cache.get_or_fetch(key(), 60, returning(1), store_if=lambda value: seen.append(dict(cache._inflight)) or True)
    assert seen == [{}]


async def test_cancelled_caller_leaves_the_fetch_running(store, key, gate):
    cache = store.Cache()
    fetch = gate([1])
    leaving, staying = await spawn(cache, key(), fetch, n=2)
    await fetch.started.wait()
    leaving.cancel()
    await asyncio.sleep(0)
    fetch.open()
    assert await staying == [1]
    with pytest.raises(asyncio.CancelledError):
        await leaving
    assert fetch.calls == 1 and cache.stats()["entries"] == 1


async def test_value_is_stored_when_every_caller_left(store, key, gate):
    cache = store.Cache()
    fetch = gate("v")
    [only] = await spawn(cache, key(), fetch)
    await fetch.started.wait()
    only.cancel()
    task = cache._inflight[key()]
    fetch.open()
    assert await task == "v"
    assert cache._entries[key()].value == "v"


async def test_cancelled_fetch_reaches_every_caller_and_stores_nothing(store, key, gate, returning):
    cache = store.Cache()
    fetch = gate("v")
    callers = await spawn(cache, key(), fetch, n=3)
    await fetch.started.wait()
    cache._inflight[key()].cancel()
    results = await asyncio.gather(*callers, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results)
    assert cache._inflight == {} and cache.stats()["entries"] == 0
    assert await cache.get_or_fetch(key(), 60, returning("again")) == "again"


async def test_fetch_cancelled_before_it_started_does_not_block_the_key(store, key, gate, returning):
    cache = store.Cache()
    fetch = gate("v")
    [caller] = await spawn(cache, key(), fetch)
    cache._inflight[key()].cancel()  # not yet run: it never gets to clean up after itself
    with pytest.raises(asyncio.CancelledError):
        await caller
    assert fetch.calls == 0
    assert await cache.get_or_fetch(key(), 60, returning("again")) == "again"
    assert cache._inflight == {}


class Failure(Exception):
    pass


async def test_failed_fetch_raises_the_same_error_everywhere_and_stores_nothing(store, key, gate, returning):
    cache = store.Cache()
    error = Failure("down")
    fetch = gate(error=error)
    callers = await spawn(cache, key(), fetch, n=4)
    fetch.open()
    results = await asyncio.gather(*callers, return_exceptions=True)
    assert all(r is error for r in results)
    assert cache._inflight == {} and cache.stats()["entries"] == 0
    assert await cache.get_or_fetch(key(), 60, returning("ok")) == "ok"
    assert cache.stats()["misses"] == 5


def _raise_at_once():
    raise Failure("at once")


@pytest.mark.parametrize(
    ("fetch", "error"),
    [(_raise_at_once, Failure), (lambda: 42, TypeError), (lambda: None, TypeError)],
    ids=["raises", "returns-int", "returns-none"],
)
async def test_fetch_that_cannot_be_awaited_fails_cleanly(store, key, fetch, error):
    cache = store.Cache()
    with pytest.raises(error):
        await cache.get_or_fetch(key(), 60, fetch)
    assert cache._inflight == {} and cache.stats()["entries"] == 0


@pytest.mark.parametrize("swallow", [True, False])
async def test_failure_nobody_awaits_is_not_reported(store, key, gate, monkeypatch, swallow):
    if not swallow:  # shows that the check below can see an unretrieved failure
        monkeypatch.setattr(store, "_swallow", lambda task: None)
    loop = asyncio.get_running_loop()
    reports = []
    previous = loop.get_exception_handler()
    loop.set_exception_handler(lambda loop, context: reports.append(context))
    try:
        cache = store.Cache()
        fetch = gate(error=Failure("down"))
        [caller] = await spawn(cache, key(), fetch)
        await fetch.started.wait()
        caller.cancel()
        fetch.open()
        for _ in range(5):
            await asyncio.sleep(0)
        del caller, fetch
        gc.collect()
    finally:
        loop.set_exception_handler(previous)
    assert bool(reports) is not swallow


async def test_refresh_fetches_again_while_others_keep_hitting(store, key, gate, returning):
    cache = store.Cache()
    await cache.get_or_fetch(key(), 60, returning("old"))
    fetch = gate("new")
    [refresher] = await spawn(cache, key(), fetch, refresh=True)
    assert await cache.get_or_fetch(key(), 60, returning("unused")) == "old"
    [joiner] = await spawn(cache, key(), returning("unused"), refresh=True)
    fetch.open()
    assert await asyncio.gather(refresher, joiner) == ["new", "new"]
    assert fetch.calls == 1
    assert await cache.get_or_fetch(key(), 60, returning("unused")) == "new"
    assert cache.stats() | {"bytes": 0} == {"hits": 2, "misses": 3, "entries": 1, "bytes": 0, "evictions": 0}


async def test_clear_during_a_fetch_keeps_its_value(store, key, gate, returning):
    cache = store.Cache()
    await cache.get_or_fetch(key("other"), 60, returning("x"))
    fetch = gate("v")
    [caller] = await spawn(cache, key(), fetch)
    cache.clear()
    assert cache.stats()["entries"] == 0 and cache.stats()["misses"] == 2
    fetch.open()
    assert await caller == "v"
    assert list(cache._entries) == [key()]


class Probe:
    """Something a fetch holds on to, watched through a weak reference."""


@pytest.mark.parametrize("callers", [1, 3], ids=["starter", "starter-and-joiners"])
async def test_callers_dropped_while_waiting_are_collected_with_what_they_held(store, key, callers):
    # A caller waiting on a fetch that never ends forms a cycle with it (the
    # shared task's callbacks lead back to the waiting caller); once nothing
    # outside refers to the cache or its callers, the collector must be able
    # to free the whole of it.
    loop = asyncio.get_running_loop()
    previous = loop.get_exception_handler()
    loop.set_exception_handler(lambda loop, context: None)  # "destroyed but pending" is expected here
    try:
        cache = store.Cache()
        probe = Probe()
        never = loop.create_future()

        async def fetch(held=probe):
            return await never

        tasks = await spawn(cache, key(), fetch, n=callers)
        for _ in range(3):
            await asyncio.sleep(0)
        assert all(not t.done() for t in tasks) and list(cache._inflight) == [key()]
        watched = [weakref.ref(probe), weakref.ref(cache._inflight[key()])]
        watched += [weakref.ref(t.get_coro()) for t in tasks]
        del cache, probe, never, fetch, tasks
        gc.collect()
        assert [w() for w in watched] == [None] * len(watched)
    finally:
        loop.set_exception_handler(previous)
