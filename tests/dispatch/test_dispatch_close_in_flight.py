"""Closing a session while other threads' (or tasks') calls are in flight.

The loopback API holds every price request until the test lets it go, so the
calls are known to be waiting for their answers when the session closes; one
more call reaches the engine just as it is released (the engine is made to
hold it until then).  Each call in flight must end with the session's closed
error (or, for a blocking call that the portal's shutdown reaches first, the
portal's), the connections must be closed by the time the close returns, and
nothing may be left for the garbage collector to warn about."""

from __future__ import annotations

import asyncio
import gc
import sys
import threading
import types
import warnings
from pathlib import Path

import pytest

from testserver import STOCKS, ApiServer
from velmora._core.runtime.portal import PortalClosedError

# Only a guard against a hung test; the verdict never depends on it.
HANG = 60.0
CALLERS = 8
PRICES = "/v1/market-data/eod/ohlcv"
LATE = "meta.health"  # the operation of the call that comes as the engine is released


class HeldApi(ApiServer):
    """The loopback API, holding each price request until `release` is set;
    `arrived` counts the held requests."""

    def __init__(self, **settings):
        super().__init__(**settings)
        self.arrived = threading.Semaphore(0)
        self.release = threading.Event()

    def _handle(self, method, target, headers, raw_body):
        if target.startswith(PRICES):
            self.arrived.release()
            self.release.wait(HANG)
        return super()._handle(method, target, headers, raw_body)

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]


@pytest.fixture
def held_api():
    # The bucket, seeded from the handshake, lets every caller's request go at once.
    with HeldApi(max_concurrency=CALLERS) as api:
        yield api
        api.release.set()


def fetch_arguments(n: int) -> dict:
    """A price table of its own for caller `n`: one request, no cache entry shared."""
    return {"symbols": [sorted(STOCKS)[n % len(STOCKS)]], "start": "2024-01-02", "end": f"2024-03-{n + 1:02d}"}


def hold_late_call(session) -> threading.Event:
    """Makes the session's engine hold its next `LATE` call until the engine
    has been released, then send it, and finish its release only once that
    call has ended.  The event returned is set once the call is held."""
    engine = session.engine
    send, release = engine.call, engine.aclose
    held = threading.Event()
    late = types.SimpleNamespace()

    async def call(op_id, **kwargs):
        if op_id != LATE or held.is_set():
            return await send(op_id, **kwargs)
        late.go, late.done = asyncio.Event(), asyncio.Event()
        held.set()
        await late.go.wait()
        try:
            return await send(op_id, **kwargs)
        finally:
            late.done.set()

    async def aclose():
        await release()
        late.go.set()
        await late.done.wait()

    engine.call, engine.aclose = call, aclose
    return held


def established_to(port: int) -> list[str]:
    """The client ends of the established TCP connections to 127.0.0.1:`port`."""
    ends = []
    for row in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        local, remote, state = row.split()[1:4]
        if int(remote.split(":")[1], 16) == port and state == "01":
            ends.append(local)
    return ends


pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the TCP table of /proc")


def assert_ended_by_the_close(dispatch, outcomes) -> None:
    closed_errors = (dispatch.InvalidTokenError, PortalClosedError)
    strays = [o for o in outcomes if not isinstance(o, closed_errors)]
    assert not strays, f"calls in flight ended otherwise: {strays!r}"
    for outcome in outcomes:
        if isinstance(outcome, dispatch.InvalidTokenError):
            assert str(outcome).startswith("Phiên đã đóng trong khi lời gọi đang chạy")


def resource_warnings(seen) -> list[str]:
    return [str(w.message) for w in seen if issubclass(w.category, ResourceWarning)]


def test_close_ends_the_blocking_calls_in_flight_and_their_connections(dispatch, held_api):
    token = dispatch.new_session(api_key=held_api.api_key, base_url=held_api.base_url)
    late_held = hold_late_call(token)
    outcomes: list[object] = [None] * (CALLERS + 1)

    def caller(n: int) -> None:
        try:
            if n == CALLERS:
                outcomes[n] = dispatch.call(token, LATE)
            else:
                outcomes[n] = dispatch.fetch(token, "eod.ohlcv", **fetch_arguments(n))
        except BaseException as error:  # noqa: BLE001 - whatever ends the call is the verdict
            outcomes[n] = error

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(CALLERS + 1)]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for thread in threads:
            thread.start()
        for _ in range(CALLERS):
            assert held_api.arrived.acquire(timeout=HANG), "the calls never reached the server"
        assert late_held.wait(HANG), "the late call never reached the engine"
        dispatch.close(token)
        still_open = established_to(held_api.port)
        for thread in threads:
            thread.join(HANG)
        assert not any(thread.is_alive() for thread in threads), "a caller still waits after the close"
        gc.collect()
    assert still_open == [], "connections left open when close returned"
    assert_ended_by_the_close(dispatch, outcomes)
    assert resource_warnings(seen) == []


async def test_aclose_ends_the_tasks_calls_in_flight_and_their_connections(dispatch, held_api):
    token = await dispatch.new_async_session(api_key=held_api.api_key, base_url=held_api.base_url)
    late_held = hold_late_call(token)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        calls = [asyncio.ensure_future(dispatch.afetch(token, "eod.ohlcv", **fetch_arguments(n))) for n in range(CALLERS)]
        calls.append(asyncio.ensure_future(dispatch.acall(token, LATE)))
        for _ in range(CALLERS):
            assert await asyncio.to_thread(held_api.arrived.acquire, True, HANG), "the calls never reached the server"
        assert await asyncio.to_thread(late_held.wait, HANG), "the late call never reached the engine"
        await dispatch.aclose(token)
        still_open = established_to(held_api.port)
        async with asyncio.timeout(HANG):
            outcomes = await asyncio.gather(*calls, return_exceptions=True)
        gc.collect()
    assert still_open == [], "connections left open when aclose returned"
    assert_ended_by_the_close(dispatch, outcomes)
    for outcome in outcomes:
        assert type(outcome) is dispatch.InvalidTokenError and outcome.__cause__ is not None
    assert resource_warnings(seen) == []


async def test_a_call_cancelled_by_its_caller_stays_cancelled(dispatch, held_api):
    # The close turns only its own stop into the session's error: a caller's
    # cancellation of its call goes on as a cancellation.
    token = await dispatch.new_async_session(api_key=held_api.api_key, base_url=held_api.base_url)
    call = asyncio.ensure_future(dispatch.afetch(token, "eod.ohlcv", **fetch_arguments(0)))
    assert await asyncio.to_thread(held_api.arrived.acquire, True, HANG)
    call.cancel()
    with pytest.raises(asyncio.CancelledError):
        await call
    assert dispatch._get(token) is token
    await dispatch.aclose(token)
