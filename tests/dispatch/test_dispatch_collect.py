"""A dispatch coroutine suspended inside the engine, in a reference cycle
through the engine, is collected once nothing else holds it.

What the coroutine keeps across its await (the engine, its bound method)
must be visible to the garbage collector: a reference it cannot see makes
the whole cycle look alive for ever."""

from __future__ import annotations

import asyncio
import gc
import weakref

import pytest


class StuckEngine:
    """Every method waits on a future that never completes."""

    def __init__(self, loop):
        self.pending = loop.create_future()
        self.keep = None

    async def call(self, op_id, **kwargs):
        await self.pending

    fetch = watchlist = call

    async def aclose(self):
        await self.pending


class CapturingPortal:
    """Starts what it is asked to run, keeps it suspended and returns None."""

    closed = False

    def call(self, fn):
        self.running = fn()
        self.running.send(None)

    def close(self):
        pass


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


@pytest.fixture
def registry(monkeypatch, dispatch):
    sessions = {}
    monkeypatch.setattr(dispatch, "_SESSIONS", sessions)
    return sessions


def open_session(dispatch, registry, engine, portal=None):
    session = dispatch._Session(portal, engine, None)
    registry[id(session)] = session
    return session


def suspend_awaited(dispatch, registry, engine, name):
    token = open_session(dispatch, registry, engine)
    running = getattr(dispatch, name)(token, "eod.ohlcv", symbols="HPG")
    running.send(None)
    registry.clear()
    return running


def suspend_on_portal(dispatch, registry, engine, name):
    portal = CapturingPortal()
    token = open_session(dispatch, registry, engine, portal)
    assert getattr(dispatch, name)(token, "eod.ohlcv", symbols="HPG") is None
    registry.clear()
    return portal.running


def suspend_aclose(dispatch, registry, engine, name):
    token = open_session(dispatch, registry, engine)
    running = dispatch.aclose(token)
    running.send(None)
    assert registry == {}
    return running


def suspend_failed_open(dispatch, registry, engine, name, monkeypatch):
    def refuse(*args):
        raise ValueError("no session")

    made = [engine]  # handed out once: the stand-in keeps no reference to it
    monkeypatch.setattr(dispatch, "Engine", lambda config: made.pop())
    monkeypatch.setattr(dispatch, "_Session", refuse)
    running = dispatch.new_async_session(api_key="k-123")
    running.send(None)  # the engine is being released after the failure
    return running


CASES = [
    ("acall", suspend_awaited),
    ("afetch", suspend_awaited),
    ("awatchlist", suspend_awaited),
    ("call", suspend_on_portal),
    ("fetch", suspend_on_portal),
    ("aclose", suspend_aclose),
    ("new_async_session", suspend_failed_open),
]


@pytest.mark.usefixtures("clean_velmora_environment")
@pytest.mark.parametrize(("name", "suspend"), CASES, ids=[name for name, _ in CASES])
def test_a_suspended_coroutine_in_a_cycle_through_the_engine_is_collected(
    dispatch, registry, loop, monkeypatch, name, suspend
):
    engine = StuckEngine(loop)
    if suspend is suspend_failed_open:
        running = suspend(dispatch, registry, engine, name, monkeypatch)
    else:
        running = suspend(dispatch, registry, engine, name)
    # The cycle: the coroutine holds the engine, the engine the coroutine.
    engine.keep = running
    gone = weakref.ref(engine)
    del engine, running
    gc.collect()
    assert gone() is None, gc.get_referrers(gone())
