"""The deadline as the budget of the whole logical request, on an injected
monotonic clock: the handlers below advance it by the time an attempt takes,
the retry sleeper by the delay it is given."""

from __future__ import annotations

import httpx
import pytest

from velmora import exceptions as exc


class Bucket:
    def __init__(self):
        self.budgets = []

    async def acquire(self, *, budget):
        self.budgets.append(budget)

    def observe(self, headers):
        pass


def scripted(clock, steps):
    """An HTTP transport that plays `steps`: (seconds taken, response or
    exception) per attempt; records the timeouts each request carried."""
    steps = iter(steps)
    timeouts = []

    def handler(request):
        taken, outcome = next(steps)
        timeouts.append(request.extensions["timeout"])
        clock.t += taken
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    return httpx.MockTransport(handler), timeouts


async def test_hung_server_costs_no_more_than_the_deadline(make, clock, decisions):
    # Defaults: 30 s per attempt, a 60 s deadline, 3 retries.
    transport, timeouts = scripted(clock, [(30.0, httpx.ReadTimeout("hung"))] * 4)
    t = make("http://api.test/v1", transport=transport)
    start = clock.t
    with pytest.raises(exc.RequestTimeoutError):
        await t.request("GET", "/a")
    assert len(timeouts) == 2
    assert clock.t - start <= 60.25
    assert decisions[0][0]["remaining_budget"] == 30.0
    assert decisions[1][0]["remaining_budget"] <= 0.0
    assert decisions[1][1].reason == "het ngan sach thoi gian"


async def test_decision_gets_the_time_left_when_it_is_made(make, clock, decisions):
    # The second attempt starts 50 s in and fails 8 s later: 2 s are left.
    transport, timeouts = scripted(
        clock,
        [
            (50.0, httpx.Response(503, headers={"Retry-After": "0"})),
            (8.0, httpx.ReadTimeout("slow")),
            (0.0, httpx.Response(200, json={"ok": 1})),
        ],
    )
    t = make("http://api.test/v1", transport=transport)
    t.bucket = bucket = Bucket()
    assert await t.request("GET", "/a") == {"ok": 1}
    assert [kw["remaining_budget"] for kw, _ in decisions] == [10.0, 2.0]
    assert decisions[1][1].retry is True and decisions[1][1].delay <= 0.5
    # The bucket waits at most what was left when each attempt started.
    assert bucket.budgets[:2] == [60.0, 10.0]
    assert 1.5 <= bucket.budgets[2] <= 2.0
    # The time left never shortens the HTTP timeouts of an attempt.
    assert all(tm == {"connect": 10.0, "read": 30.0, "write": 30.0, "pool": 30.0} for tm in timeouts)


async def test_no_attempt_starts_once_the_deadline_is_spent(make, clock, sleeps):
    # The server asks for exactly the time left; after that wait the
    # request ends with the last failure instead of another attempt.
    transport, timeouts = scripted(
        clock, [(0.0, httpx.Response(503, headers={"Retry-After": "10", "X-Request-Id": "r-1"}))] * 2
    )
    t = make("http://api.test/v1", transport=transport, deadline=10.0)
    t.bucket = bucket = Bucket()
    with pytest.raises(exc.ServerError) as info:
        await t.request("GET", "/a")
    assert (info.value.status_code, info.value.request_id) == (503, "r-1")
    assert sleeps.calls == [10.0]
    assert len(timeouts) == 1 and bucket.budgets == [10.0]


async def test_spent_deadline_ends_a_retry_even_with_the_breaker_open(make, clock):
    # The failure opens the breaker and the wait spends the deadline: the
    # last failure is raised, not the breaker's refusal.
    transport, timeouts = scripted(clock, [(0.0, httpx.Response(503, headers={"Retry-After": "0.1"}))] * 2)
    t = make("http://api.test/v1", transport=transport, deadline=0.1)
    t._breaker._consecutive_failures = 4
    with pytest.raises(exc.ServerError) as info:
        await t.request("GET", "/a")
    assert info.value.status_code == 503 and "circuit breaker" not in str(info.value)
    assert t._breaker._opened_at is not None
    assert len(timeouts) == 1


@pytest.mark.parametrize("deadline", [0.0, -5.0])
async def test_first_attempt_always_starts(make, clock, decisions, deadline):
    answers = iter([httpx.Response(200, json=[]), httpx.Response(503)])
    t = make("http://api.test/v1", transport=httpx.MockTransport(lambda r: next(answers)), deadline=deadline)
    t.bucket = bucket = Bucket()
    assert await t.request("GET", "/a") == []
    with pytest.raises(exc.ServerError):
        await t.request("GET", "/a")
    assert bucket.budgets == [deadline, deadline]
    assert decisions[0][1].reason == "het ngan sach thoi gian"
