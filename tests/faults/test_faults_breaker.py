"""The circuit breaker of a transport against a failing server: it opens
after five failures in a row, refuses at once while open (repeating the
last transport failure, or a plain server error), lets requests through
ten seconds later, and closes on a success.  The transport's clock is
the real monotonic clock plus a shift the tests move forward."""

from __future__ import annotations

import asyncio
import time

import pytest
from faultcheck import BREAKER_NOTE, BREAKER_OPEN, EXPECTED, run_all, timed

from velmora import exceptions as exc
from velmora._core.transport import http as transport_http

THRESHOLD = 5
RESET_AFTER = 10.0


class ShiftedClock:
    """time.monotonic(), plus a shift."""

    def __init__(self) -> None:
        self.shift = 0.0

    def monotonic(self) -> float:
        return time.monotonic() + self.shift


@pytest.fixture
def clock(monkeypatch):
    c = ShiftedClock()
    monkeypatch.setattr(transport_http, "time", c)
    return c


class Script:
    """Answers the arrivals of the one key these tests use, in order; "ok"
    once the script is played."""

    def __init__(self, *faults: str) -> None:
        self.faults = list(faults)

    def __call__(self, key: str, n: int) -> str:
        return self.faults[n] if n < len(self.faults) else "ok"


async def send(t):
    return await t.request("GET", "/items")


def at_once(coro):
    """Runs `coro` in one step, as the event loop would first run it: it
    must end (with its value or its error) without waiting for anything."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise AssertionError("it waited instead of ending at once")


# Failures that the transport remembers, and the error statuses it does not.
REMEMBERED = ["reset", "close", "trunc", "hang", "stall"]
NOT_REMEMBERED = ["s500", "s503", "s502html", "r503ra"]


@pytest.mark.parametrize("fault", REMEMBERED + NOT_REMEMBERED)
async def test_opens_after_threshold_failures_and_closes_on_a_trial_success(serve, make_transport, clock, fault):
    server = serve(Script(*[fault] * THRESHOLD))
    # Short timeouts for the hung answers, long ones for the others.
    t = make_transport(server.base_url, max_retries=0, timeout=0.05 if fault in ("hang", "stall") else 1.0)
    cls, _ = EXPECTED[fault]
    failures = []
    for _ in range(THRESHOLD):
        with pytest.raises(cls) as info:
            await send(t)
        failures.append(info.value)
    assert len(server.arrivals) == THRESHOLD

    # Open: refused at once, nothing sent; the refusal repeats the last
    # remembered failure with the note, or is the plain server error.
    for shift in (0.0, RESET_AFTER - 0.05):
        clock.shift = shift
        with pytest.raises(exc.VelmoraError) as info:
            at_once(send(t))
        refusal = info.value
        if fault in REMEMBERED:
            assert type(refusal) is cls
            assert refusal.__cause__ is failures[-1] is t._last_failure
            assert str(refusal) == str(failures[-1]) + BREAKER_NOTE
        else:
            assert type(refusal) is exc.ServerError
            assert str(refusal) == BREAKER_OPEN and refusal.request_id is None and refusal.__cause__ is None
    assert len(server.arrivals) == THRESHOLD

    # reset_after later a trial goes through; its success closes the breaker.
    clock.shift = RESET_AFTER
    assert (await send(t))["echo"]["path"] == "/items"
    assert t._last_failure is None
    assert len(server.arrivals) == THRESHOLD + 1
    # Closed with a clean count: four more failures leave it closed.
    server.schedule = Script(*[fault] * THRESHOLD, "ok", *[fault] * (THRESHOLD - 1))
    for _ in range(THRESHOLD - 1):
        with pytest.raises(cls):
            await send(t)
    assert (await send(t))["echo"]["path"] == "/items"
    assert len(server.arrivals) == 2 * THRESHOLD + 1


@pytest.mark.parametrize("fault", ["reset", "s503"])
async def test_a_failed_trial_opens_it_again_at_once(serve, make_transport, clock, fault):
    server = serve(Script(*[fault] * (THRESHOLD + 1)))
    t = make_transport(server.base_url, max_retries=0, timeout=1.0)
    for _ in range(THRESHOLD):
        with pytest.raises(exc.VelmoraError):
            await send(t)
    clock.shift = RESET_AFTER
    with pytest.raises(exc.VelmoraError) as info:
        await send(t)  # the trial reaches the server and fails
    assert BREAKER_NOTE not in str(info.value) and str(info.value) != BREAKER_OPEN
    assert len(server.arrivals) == THRESHOLD + 1
    with pytest.raises(exc.VelmoraError) as info:
        await send(t)
    assert str(info.value).endswith(BREAKER_NOTE) or str(info.value) == BREAKER_OPEN
    assert len(server.arrivals) == THRESHOLD + 1
    # The new opening counts from the trial's failure.
    clock.shift = 2 * RESET_AFTER - 0.05
    with pytest.raises(exc.VelmoraError):
        await send(t)
    assert len(server.arrivals) == THRESHOLD + 1
    clock.shift = 2 * RESET_AFTER + 0.05
    assert (await send(t))["echo"]["path"] == "/items"


@pytest.mark.parametrize("between", ["r429", "r429n", "r429long", "ok", "badjson", "html"])
async def test_answers_below_500_break_the_run_of_failures(serve, make_transport, clock, between):
    failing = ["s503", "reset", "close", "trunc"]
    script = Script(*failing, between, *failing, "s500")
    server = serve(script)
    t = make_transport(server.base_url, max_retries=0, timeout=1.0)
    for _ in script.faults:
        try:
            await send(t)
        except exc.VelmoraError as error:
            assert BREAKER_NOTE not in str(error) and str(error) != BREAKER_OPEN
    assert len(server.arrivals) == len(script.faults)
    # Five failures in a row since the answer: open.  What it repeats is
    # the last transport failure, the truncated body (error statuses are
    # never remembered).
    with pytest.raises(exc.ConnectionFailedError) as info:
        await send(t)
    assert len(server.arrivals) == len(script.faults)
    assert info.value.__cause__ is t._last_failure
    assert str(info.value) == str(t._last_failure) + BREAKER_NOTE
    assert "peer closed connection without sending complete message body" in str(t._last_failure)

async def test_a_retry_that_finds_the_breaker_open_ends_with_its_refusal(serve, make_transport, clock):
    server = serve(Script(*["reset"] * 20))
    t = make_transport(server.base_url, max_retries=10, deadline=5.0, timeout=1.0)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await send(t)
    assert str(info.value).endswith(BREAKER_NOTE)
    assert info.value.__cause__ is t._last_failure
    assert len(server.arrivals) == THRESHOLD


async def test_half_open_lets_every_concurrent_request_through(serve, make_transport, clock):
    server = serve(lambda key, n: "s503" if key.endswith("rid=fail") else "ok")
    t = make_transport(server.base_url, max_retries=0)
    for _ in range(THRESHOLD):
        with pytest.raises(exc.ServerError):
            await t.request("GET", "/items", params={"rid": "fail"})
    refused = await run_all([timed(str(i), True, t.request("GET", "/items", params={"rid": str(i)})) for i in range(10)], 10)
    assert all(str(o.error) == BREAKER_OPEN for o in refused)
    clock.shift = RESET_AFTER
    answered = await asyncio.gather(*(t.request("GET", "/items", params={"rid": str(i)}) for i in range(10)))
    assert [a["echo"]["query"]["rid"] for a in answered] == [str(i) for i in range(10)]
    assert len(server.arrivals) == THRESHOLD + 10
