"""Repeating the layer's paths many times leaks neither objects nor memory."""

import asyncio
import dataclasses
import gc
import tracemalloc
import weakref

import pytest


class Token:
    pass


class Pause:
    def __await__(self):
        return (yield "paused")


async def fails():
    await asyncio.sleep(0)
    raise ValueError("bad")


def exercise(probe, live):
    t = Token()
    live.add(t)
    # binding, conversions, errors
    probe.mixed(t, t, c=2.5, e="x")
    probe.variadic("n", t, t, k=t)
    for bad in (lambda: probe.typed(t), lambda: probe.keyword_only(x=t), lambda: probe.returns_str(t),
                lambda: probe.no_args(t)):
        try:
            bad()
        except TypeError:
            pass
    probe.lookup({}, t)
    try:
        probe.wrap_error(lambda: {}[t])
    except ValueError:
        pass
    # classes
    p = probe.Point(1.0, 2.0, [t])
    dataclasses.replace(p.scaled(2), y=t)
    probe.Counter(1).bump()
    # coroutines by hand: finished, closed unstarted, closed suspended, thrown into
    c = probe.await_it(Pause())
    c.send(None)
    try:
        c.send(t)
    except StopIteration:
        pass
    probe.echo(t).close()
    c = probe.await_noted(Pause(), [t])
    c.send(None)
    c.close()
    c = probe.await_noted(Pause(), [])
    c.send(None)
    try:
        c.throw(KeyError(t))
    except KeyError:
        pass
    c = probe.await_noted(Pause(), [t])
    c.send(None)
    del c  # collected while suspended

    async def under_asyncio():
        await probe.nested(5)
        await probe.catch_value_error(fails())
        await asyncio.gather(probe.echo(t), probe.sleep_then(0, t))
        task = asyncio.ensure_future(probe.await_noted(asyncio.sleep(10), [t]))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        try:
            await probe.raise_after(probe.echo(t))
        except LookupError:
            pass

    return under_asyncio()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def sanitized():
    """Under AddressSanitizer freed memory waits in quarantine before it is
    reused, so the resident size of the process says nothing about leaks."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def test_repeated_use_leaks_nothing(probe):
    live = weakref.WeakSet()
    loop = asyncio.new_event_loop()
    try:
        def round_(n):
            for _ in range(n):
                loop.run_until_complete(exercise(probe, live))
            gc.collect()

        round_(200)  # warm up caches and free lists
        rss_before = resident_bytes()
        round_(2000)
        rss_growth = resident_bytes() - rss_before
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        objects_before = len(gc.get_objects())
        round_(2000)
        growth = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        assert len(live) == 0
        assert len(gc.get_objects()) - objects_before < 50
        assert growth < 64 * 1024, f"traced memory grew by {growth} bytes"
        # native allocations (frames, bound arguments) are not traced: the
        # process as a whole must not grow either
        if not sanitized():
            assert rss_growth < 2 * 1024 * 1024, f"resident memory grew by {rss_growth} bytes"
    finally:
        loop.close()
