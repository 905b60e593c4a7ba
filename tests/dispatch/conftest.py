"""Stand-ins for what dispatch looks up at each use (the portal, the engine,
the registry) and the loopback API server for the end-to-end tests."""

from __future__ import annotations

import asyncio
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from testserver import ApiServer  # noqa: E402


@pytest.fixture(scope="session")
def dispatch():
    from velmora._core import dispatch

    return dispatch


@pytest.fixture(autouse=True)
def clean_environment(clean_velmora_environment):
    """Sessions see no VELMORA_* variable and no configuration file."""


class FakeCache:
    def __init__(self):
        self.stats_value = {"hits": 0}
        self.clear_value = None
        self.clears = 0

    def stats(self):
        return self.stats_value

    def clear(self):
        self.clears += 1
        return self.clear_value


def make_fakes(monkeypatch, dispatch):
    """Patches Portal, Engine, resolve and a fresh _SESSIONS into dispatch."""
    fakes = types.SimpleNamespace(
        portals=[],
        engines=[],
        resolved=[],
        sessions={},
        engine_error=None,
    )

    class FakePortal:
        """Runs each coroutine function on a loop of its own, in the calling thread."""

        def __init__(self):
            fakes.portals.append(self)
            self.loop = asyncio.new_event_loop()
            self.calls = []
            self.closes = 0
            self.is_closed = False
            self.call_error = None
            self.close_error = None
            self.closed_error = None

        @property
        def closed(self):
            if self.closed_error is not None:
                raise self.closed_error
            return self.is_closed

        def call(self, fn):
            self.calls.append(fn)
            if self.call_error is not None:
                raise self.call_error
            assert not self.is_closed, "a closed portal was asked to run something"
            return self.loop.run_until_complete(fn())

        def close(self):
            self.closes += 1
            if not self.is_closed:
                self.is_closed = True
                self.loop.close()
            if self.close_error is not None:
                raise self.close_error

    class FakeEngine:
        def __init__(self, config):
            fakes.engines.append(self)
            if fakes.engine_error is not None:
                raise fakes.engine_error
            self.config = config
            self.loop = asyncio.get_running_loop()
            self.seen = []  # (method, op_id, kwargs, loop)
            self.errors = {}  # method -> exception to raise
            self.acloses = 0
            self.aclose_loop = None
            self.aclose_error = None
            self.bucket_state = {"tokens": 3.0}
            self.rate_limit = {"limit": 100}
            self.cache = FakeCache()

        async def _serve(self, method, op_id, kwargs):
            self.seen.append((method, op_id, kwargs, asyncio.get_running_loop()))
            if method in self.errors:
                raise self.errors[method]
            return (method, op_id, dict(kwargs))

        async def call(self, op_id, **kwargs):
            return await self._serve("call", op_id, kwargs)

        async def fetch(self, op_id, **kwargs):
            return await self._serve("fetch", op_id, kwargs)

        async def watchlist(self, op_id, **kwargs):
            return await self._serve("watchlist", op_id, kwargs)

        async def aclose(self):
            self.acloses += 1
            self.aclose_loop = asyncio.get_running_loop()
            if self.aclose_error is not None:
                raise self.aclose_error

    real_resolve = dispatch.resolve

    def resolve(**kwargs):
        fakes.resolved.append(kwargs)
        return real_resolve(**kwargs)

    monkeypatch.setattr(dispatch, "Portal", FakePortal)
    monkeypatch.setattr(dispatch, "Engine", FakeEngine)
    monkeypatch.setattr(dispatch, "resolve", resolve)
    monkeypatch.setattr(dispatch, "_SESSIONS", fakes.sessions)
    fakes.Portal = FakePortal
    fakes.Engine = FakeEngine
    return fakes


@pytest.fixture
def fakes(monkeypatch, dispatch):
    made = make_fakes(monkeypatch, dispatch)
    yield made
    for portal in made.portals:
        if not portal.is_closed:
            portal.loop.close()


@pytest.fixture
def server():
    with ApiServer(max_symbols_per_request=2, max_concurrency=3, page_size=40) as api:
        yield api
