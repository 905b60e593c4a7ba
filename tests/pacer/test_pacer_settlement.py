"""Every request the bucket admits is settled once: by its answer, or by the
end of an attempt that got none.

An attempt that never reached the server gives its place back at once; one
that may have reached it counts until an answer reports whether the server
counted it, and never into the next window.  Driven through the public
`Transport` on `httpx.MockTransport`, with an injected clock and sleeper.
"""

from __future__ import annotations

import asyncio

import httpx
import pytest

from velmora import exceptions as exc
from velmora._core import pacer
from velmora._core.config import resolve
from velmora._core.transport.http import Transport

T0 = 1_700_000_000.0
HOUR = 3600.0


def answer(remaining, reset, limit=1000):
    return httpx.Response(200, json={"data": []}, headers={
        "X-Pacer-Limit": str(limit), "X-Pacer-Remaining": str(remaining), "X-Pacer-Reset": str(reset)})


class Script:
    """Plays one outcome per request: an httpx.Response to answer with, an
    exception to raise, or an awaitable to wait on first."""

    def __init__(self, *outcomes) -> None:
        self.outcomes = list(outcomes)
        self.sent = 0

    async def __call__(self, request: httpx.Request) -> httpx.Response:
        self.sent += 1
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, asyncio.Event):
            await outcome.wait()
            outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture
def on_mock(clock, sleeps):
    """A transport on a scripted mock whose bucket runs on the test's clock and
    has learned 6 requests left in a window that ends in an hour."""

    def build(*outcomes):
        script = Script(*outcomes)
        t = Transport(resolve(api_key="test-key", base_url="http://api.test/v1", max_retries=0,
                              transport=httpx.MockTransport(script)))
        t.bucket = pacer.TokenBucket(clock=clock, sleep=sleeps)
        t.bucket.observe({"X-Pacer-Limit": "1000", "X-Pacer-Remaining": "6", "X-Pacer-Reset": str(HOUR)})
        return t, script

    return build


def refused():
    return httpx.ConnectError("connection refused")


# An attempt that fails before its request is written, and how the caller sees it.
NEVER_SENT = [
    pytest.param(lambda: httpx.ConnectError("refused"), exc.ConnectionFailedError, id="connect-error"),
    pytest.param(lambda: httpx.ConnectTimeout("connect"), exc.RequestTimeoutError, id="connect-timeout"),
    pytest.param(lambda: httpx.PoolTimeout("pool"), exc.RequestTimeoutError, id="pool-timeout"),
]

# An attempt that fails after its request may have reached the server.
MAY_HAVE_REACHED = [
    pytest.param(lambda: httpx.ReadTimeout("read"), exc.RequestTimeoutError, id="read-timeout"),
    pytest.param(lambda: httpx.WriteTimeout("write"), exc.RequestTimeoutError, id="write-timeout"),
    pytest.param(lambda: httpx.RemoteProtocolError("peer closed"), exc.ConnectionFailedError, id="protocol-error"),
    pytest.param(lambda: httpx.ReadError("connection reset"), exc.ConnectionFailedError, id="read-error"),
]


class TestNeverSent:
    @pytest.mark.parametrize("order", ["refused-first", "answered-first", "alternating"])
    async def test_refused_connections_leave_their_places_to_later_requests(self, on_mock, clock, order):
        # 6 left in the hour: three connections are refused, three are
        # answered, the last answer says 3 left.  Half an hour later there is
        # room for the next request.
        outcomes = {
            "refused-first": [refused(), refused(), refused(), answer(5, HOUR), answer(4, HOUR), answer(3, HOUR)],
            "answered-first": [answer(5, HOUR), answer(4, HOUR), answer(3, HOUR), refused(), refused(), refused()],
            "alternating": [refused(), answer(5, HOUR), refused(), answer(4, HOUR), refused(), answer(3, HOUR)],
        }[order]
        t, script = on_mock(*outcomes, answer(2, HOUR / 2))
        for _ in range(6):
            try:
                await t.request("GET", "/quotes")
            except exc.ConnectionFailedError:
                pass
        assert t.bucket._allowance == 3.0 and t.bucket._uncounted == []
        clock.t += HOUR / 2
        assert await t.request("GET", "/quotes") == {"data": []}
        assert script.sent == 7

    @pytest.mark.parametrize("failure, error", NEVER_SENT)
    async def test_the_place_is_free_again_at_once(self, on_mock, fields, failure, error):
        t, _ = on_mock(failure())
        before = fields(t.bucket)
        with pytest.raises(error):
            await t.request("GET", "/quotes")
        assert fields(t.bucket) == before

    async def test_a_request_refused_as_unbuildable_is_released(self, on_mock, fields):
        t, script = on_mock(answer(5, HOUR))
        before = fields(t.bucket)
        with pytest.raises(exc.APIError):
            await t.request("GET", "/funds/nav", params={"cursor": "p\ud800"})
        assert script.sent == 0 and fields(t.bucket) == before

    async def test_a_lost_request_is_not_carried_into_the_next_window(self, on_mock, clock):
        t, _ = on_mock(refused())
        clock.t += 60
        with pytest.raises(exc.ConnectionFailedError):
            await t.request("GET", "/quotes")
        clock.t += HOUR
        await t.bucket.acquire()
        assert (t.bucket._remaining, t.bucket._allowance) == (999.0, 999.0)


class TestCancelled:
    @pytest.fixture
    def held(self, clock):
        """A sleeper that holds the request in the bucket until it is cancelled."""

        async def sleep(seconds):
            await asyncio.Event().wait()

        return sleep

    async def test_cancelled_while_paced_releases_the_request(self, on_mock, held):
        t, script = on_mock()
        t.bucket._sleep = held
        t.bucket._tokens = 0.95  # the next request waits 36 s for its turn
        task = asyncio.ensure_future(t.request("GET", "/quotes"))
        while not t.bucket._uncounted and not task.done():
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert (t.bucket._remaining, t.bucket._allowance, t.bucket._uncounted) == (6.0, 6.0, [])
        assert t.bucket._tokens == pytest.approx(0.95) and script.sent == 0

    async def test_cancelled_while_waiting_for_the_answer_still_counts(self, on_mock):
        gate = asyncio.Event()
        t, script = on_mock(gate, answer(5, HOUR))
        task = asyncio.ensure_future(t.request("GET", "/quotes"))
        while script.sent == 0 and not task.done():
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert (t.bucket._allowance, t.bucket._unanswered, t.bucket._uncounted) == (5.0, 1.0, [])


class TestMayHaveReached:
    @pytest.mark.parametrize("failure, error", MAY_HAVE_REACHED)
    @pytest.mark.parametrize("counted", [True, False])
    async def test_it_counts_until_the_next_answer_says(self, on_mock, failure, error, counted):
        # The next answer's count includes the lost request when the server
        # counted it: either way nothing is counted twice and nothing lost.
        t, _ = on_mock(failure(), answer(4 if counted else 5, HOUR))
        with pytest.raises(error):
            await t.request("GET", "/quotes")
        assert (t.bucket._allowance, t.bucket._unanswered, t.bucket._uncounted) == (5.0, 1.0, [])
        t.bucket.seed({"requests_remaining": 6})  # account limits are no answer
        assert t.bucket._allowance == 5.0
        await t.request("GET", "/quotes")
        assert (t.bucket._allowance, t.bucket._unanswered, t.bucket._uncounted) == (4.0 if counted else 5.0, 0.0, [])

    async def test_it_never_counts_into_the_next_window(self, on_mock, clock):
        t, _ = on_mock(httpx.ReadTimeout("read"))
        clock.t += 60
        with pytest.raises(exc.RequestTimeoutError):
            await t.request("GET", "/quotes")
        clock.t += HOUR
        await t.bucket.acquire()
        assert (t.bucket._remaining, t.bucket._allowance, t.bucket._unanswered) == (999.0, 999.0, 0.0)


class TestBucketAlone:
    async def test_a_release_takes_the_entry_of_its_own_request(self, bucket, learn, clock, sleeps):
        learn(bucket, remaining=100, reset=100)
        bucket._tokens = 0.0
        tickets = [await bucket._admit(budget=100) for _ in range(3)]
        assert bucket._uncounted == tickets == [T0 + wait for wait in sleeps.calls]
        bucket._release(tickets[1], sent=False)
        assert bucket._uncounted == [tickets[0], tickets[2]]
        assert (bucket._remaining, bucket._allowance) == (98.0, 98.0)

    async def test_a_request_admitted_against_the_next_window_gives_it_back(self, overflowed, clock):
        ticket = overflowed._uncounted[-1]
        overflowed._release(ticket, sent=False)
        assert overflowed._pending_next_window == 2.0
        clock.t = T0 + 30
        overflowed._advance(clock.t)
        assert overflowed._allowance == overflowed._remaining == 86400 - 2

    async def test_an_unknown_bucket_hands_out_no_ticket(self, bucket):
        assert await bucket._admit() is None

    async def test_acquire_still_returns_none(self, bucket, learn):
        learn(bucket, remaining=100, reset=100)
        assert await bucket.acquire() is None and len(bucket._uncounted) == 1


class TestWindowTurnMark:
    async def test_first_report_on_a_clock_that_stands_still_is_applied(self, bucket, learn):
        # Every request is admitted at the moment the bucket was made; the
        # report that comes back is the current window's.
        learn(bucket, remaining=500, reset=HOUR, limit=1000)
        for _ in range(2):
            await bucket.acquire()
        bucket.observe({"X-Pacer-Limit": "1000", "X-Pacer-Remaining": "10", "X-Pacer-Reset": str(HOUR)})
        assert (bucket._remaining, bucket._allowance) == (10.0, 9.0)
        assert bucket._uncounted == [T0]

    async def test_through_the_transport(self, on_mock):
        t, _ = on_mock(answer(10, HOUR), answer(9, HOUR))
        t.bucket.observe({"X-Pacer-Remaining": "500", "X-Pacer-Reset": str(HOUR)})
        for _ in range(2):
            await t.request("GET", "/quotes")
        assert (t.bucket._remaining, t.bucket._allowance, t.bucket._uncounted) == (9.0, 9.0, [])
