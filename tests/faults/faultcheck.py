"""What each fault of the server must turn into, and the checks that the
fault tests share: every logical request ends in its result or in the
error its last attempt calls for, within its deadline, and a request that
may have had an effect is never sent again."""

from __future__ import annotations

import asyncio
import math
import time
from dataclasses import dataclass
from typing import Any

import httpx
from faultserver import Arrival

from velmora import exceptions as exc

# Per-attempt timeout and deadline of a logical request, in seconds.  The
# timeout is far longer than a busy machine takes to carry a request and its
# answer over loopback, so that only the faults that hold the answer back
# (hang, stall) outlast it; a verdict that a slow machine could still sway
# is judged from what the server and the client recorded.
TIMEOUT = 1.0
DEADLINE = 3.0
# The backoff caps the tests run with (attempt 0 and the largest).
BASE_BACKOFF = 0.005
MAX_BACKOFF = 0.02

# The error (exact class, status code) that the last attempt's fault calls
# for; "ok" calls for the result.
EXPECTED: dict[str, tuple[type[Exception], int | None] | None] = {
    "ok": None,
    "s500": (exc.ServerError, 500),
    "s502": (exc.ServerError, 502),
    "s503": (exc.ServerError, 503),
    "s504": (exc.ServerError, 504),
    "s502html": (exc.ServerError, 502),
    "r503ra": (exc.ServerError, 503),
    "echo500": (exc.ServerError, 500),
    "r429": (exc.RateLimitError, 429),
    "r429n": (exc.RateLimitError, 429),
    "r429long": (exc.RateLimitError, 429),
    "reset": (exc.ConnectionFailedError, None),
    "close": (exc.ConnectionFailedError, None),
    "trunc": (exc.ConnectionFailedError, None),
    "hang": (exc.RequestTimeoutError, None),
    "stall": (exc.RequestTimeoutError, None),
    "badjson": (exc.DecodingError, 200),
    "html": (exc.DecodingError, 200),
}

# Faults after which another attempt may follow: for any request, and for a
# request that must not be repeated once the server may have acted on it
# (only a 429 proves that the server did nothing).
RETRIED_AFTER = frozenset(
    {"s500", "s502", "s503", "s504", "s502html", "r503ra", "echo500", "r429", "r429n", "reset", "close", "trunc", "hang", "stall"}
)
RETRIED_AFTER_UNSAFE = frozenset({"r429", "r429n"})

BREAKER_NOTE = (
    "\n\n  (Client đang tạm ngưng gọi để khỏi đâm vào một backend có vẻ đã hỏng — sẽ tự thăm dò lại sau vài "
    "giây. Lỗi trên là thất bại gần nhất.)"
)
BREAKER_OPEN = "Backend đang không phản hồi (circuit breaker đang mở). Client sẽ tự thăm dò lại sau vài giây."


def is_breaker_refusal(error: BaseException) -> bool:
    """Whether `error` is an open breaker's refusal, checking its form."""
    text = str(error)
    if text == BREAKER_OPEN:
        assert type(error) is exc.ServerError and error.request_id is None and error.__cause__ is None
        return True
    if text.endswith(BREAKER_NOTE):
        remembered = error.__cause__
        assert type(error) in (exc.RequestTimeoutError, exc.ConnectionFailedError)
        assert type(remembered) is type(error)
        assert text == str(remembered) + BREAKER_NOTE
        assert BREAKER_NOTE not in str(remembered)  # the note is added once, to a copy
        return True
    return False


class LagMeter:
    """Measures how late the event loop wakes up while requests run: the
    scheduling delay that a request's wall time may carry on top of its
    deadline and one attempt's timeout.  Every late wake-up is kept, so that
    the delay within one attempt can be told from the worst of the run."""

    TICK = 0.005

    def __init__(self) -> None:
        self.worst = 0.0
        self.stalls: list[tuple[float, float]] = []  # (slept from, woke at) of late wake-ups
        self._task: asyncio.Task | None = None

    async def _measure(self) -> None:
        while True:
            before = time.monotonic()
            await asyncio.sleep(self.TICK)
            woke = time.monotonic()
            late = woke - before - self.TICK
            if late > self.TICK:
                self.stalls.append((before, woke))
            self.worst = max(self.worst, late)

    def worst_between(self, since: float, until: float) -> float:
        """The longest the loop was held up in a wake-up overlapping [since, until]."""
        return max((woke - slept - self.TICK for slept, woke in self.stalls if slept <= until and woke >= since), default=0.0)

    async def __aenter__(self) -> LagMeter:
        self._task = asyncio.ensure_future(self._measure())
        return self

    async def __aexit__(self, *exc: object) -> None:
        assert self._task is not None
        self._task.cancel()
        try:
            await self._task
        except asyncio.CancelledError:
            pass


@dataclass
class Attempt:
    """One attempt as the HTTP client saw it: when it was handed over, when
    it ended, and whether it ended by running out of time."""

    start: float
    end: float = math.inf
    timed_out: bool = False


class AttemptLog:
    """Records, on the client's side, each attempt of a transport handed to
    the HTTP client, by the logical request it belongs to."""

    def __init__(self, client: Any, rid_of: Any) -> None:
        self.attempts: dict[str, list[Attempt]] = {}
        real = client.request

        async def request(method, url, **kwargs):
            attempt = Attempt(time.monotonic())
            self.attempts.setdefault(rid_of(method, url, kwargs), []).append(attempt)
            try:
                return await real(method, url, **kwargs)
            except (httpx.TimeoutException, asyncio.CancelledError):
                # The HTTP client's own timeouts, or the transport's bound
                # on the attempt as a whole cancelling it.
                attempt.timed_out = True
                raise
            finally:
                attempt.end = time.monotonic()

        client.request = request

    def of(self, rid: str) -> list[Attempt]:
        return self.attempts.get(rid, [])


@dataclass
class Outcome:
    """One logical request as the client saw it."""

    rid: str
    idempotent: bool
    started: float
    elapsed: float
    result: Any = None
    error: BaseException | None = None


async def timed(rid: str, idempotent: bool, coro) -> Outcome:
    started = time.monotonic()
    try:
        result = await coro
    except exc.VelmoraError as error:  # anything else fails the test
        return Outcome(rid, idempotent, started, time.monotonic() - started, error=error)
    return Outcome(rid, idempotent, started, time.monotonic() - started, result=result)


async def run_all(jobs, concurrency: int) -> list[Outcome]:
    """Awaits `jobs` (coroutines giving Outcomes), at most `concurrency` at once."""
    gate = asyncio.Semaphore(concurrency)

    async def one(job):
        async with gate:
            return await job

    return list(await asyncio.gather(*(one(job) for job in jobs)))


# Faults after which the server holds its answer back for good: an attempt
# that meets one ends only by running out of time.
HELD = frozenset({"hang", "stall"})


def check_outcome(
    outcome: Outcome,
    arrivals: list[Arrival],
    attempts: list[Attempt],
    *,
    max_retries: int,
    deadline: float,
    timeout: float,
    max_backoff: float,
    lag: LagMeter,
) -> str:
    """Checks one logical request against the attempts its transport handed
    to the HTTP client and what reached the server; returns how it ended:
    "result", "breaker", "starved" (the machine held an attempt up for as
    long as its timeout, as the records show) or the fault of its last
    attempt.  Bounds on wall time carry the worst scheduling delay `lag`
    measured meanwhile."""
    starts = [a.start for a in attempts]
    faults = [a.fault for a in arrivals]
    what = f"request {outcome.rid} ({'idempotent' if outcome.idempotent else 'not idempotent'}): "
    what += f"faults {faults}, ended with {outcome.error!r} after {outcome.elapsed:.3f}s, "
    what += f"attempts at {[round(t - outcome.started, 3) for t in starts]}, "
    what += f"lasting {[round(a.end - a.start, 3) for a in attempts]}"
    slack = lag.worst

    # Nothing reached the server but the attempts handed to the HTTP client.
    # One that did not reach it was given up on, after a whole timeout (the
    # transport never cuts an attempt shorter): the machine took longer than
    # that to carry it over loopback.  Every other timeout is accounted for
    # by an arrival.
    assert len(arrivals) <= len(attempts), what
    unread = len(attempts) - len(arrivals)
    timed_out = [a for a in attempts if a.timed_out]
    assert all(a.end - a.start >= timeout - 0.01 for a in timed_out), what + " (an attempt was cut short)"
    assert unread <= len(timed_out) - sum(f in HELD for f in faults), what + " (an attempt never reached the server)"

    # No request outlasts its deadline by more than one attempt's timeout,
    # and no attempt but the first starts once the deadline is spent.
    assert outcome.elapsed <= deadline + timeout + 0.1 + 3 * slack, what
    for start in starts[1:]:
        assert start - outcome.started <= deadline + 0.02 + slack, what + " (an attempt began after the deadline)"

    # At most max_retries + 1 attempts; a retry follows only a fault worth
    # retrying, and never repeats a request the server may have acted on.
    assert len(attempts) <= max_retries + 1, what
    assert [a.n for a in arrivals] == list(range(len(arrivals))), what
    retried_after = RETRIED_AFTER if outcome.idempotent else RETRIED_AFTER_UNSAFE
    assert all(f in retried_after for f in faults[:-1]), what

    if outcome.error is None:
        assert faults and faults[-1] == "ok", what
        return "result"
    error = outcome.error
    if is_breaker_refusal(error):
        # Refused before its first attempt, or at a retry that was due.
        assert not faults or faults[-1] in retried_after, what
        return "breaker"
    if unread and type(error) is exc.RequestTimeoutError and attempts[-1].timed_out:
        return "starved"  # its last attempt may be the one the server never read
    assert faults, what + " (no attempt reached the server)"
    expected = EXPECTED[faults[-1]]
    if type(error) is exc.RequestTimeoutError and faults[-1] not in HELD:
        # An answer that was on its way timed out: only when the records show
        # the machine held it up for half the timeout or more, the server in
        # sending it or the client's loop in taking it in.
        last, sent = attempts[-1], arrivals[-1].answered
        server_delay = (sent if sent is not None else last.end) - last.start
        client_delay = lag.worst_between(last.start, last.end)
        assert last.timed_out and max(server_delay, client_delay) >= timeout / 2, (
            what + f" (a prompt answer timed out: sent after {server_delay:.3f}s, loop held up {client_delay:.3f}s)"
        )
        return "starved"
    assert expected is not None, what
    cls, status = expected
    assert type(error) is cls, what
    if status is not None:
        assert error.status_code == status, what
    if isinstance(error, exc.TransportError):
        assert error.__cause__ is not None, what
    # A fault worth another attempt ends the request early only when the
    # time ran out (the longest wait is one backoff or a Retry-After of 0.01s).
    if faults[-1] in retried_after and faults[-1] != "r429long" and len(attempts) < max_retries + 1:
        assert outcome.elapsed >= deadline - max_backoff - 0.005, what + f" after {outcome.elapsed:.3f}s"
    return faults[-1]
