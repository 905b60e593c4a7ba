"""Thousands of logical requests through one transport against a server
that fails in every way it can: each ends in its result or in the error
its last attempt calls for, within its deadline plus one attempt's
timeout, and none that the server may have acted on is sent twice."""

from __future__ import annotations

import collections
import functools
import math

import anyio
import pytest
from faultcheck import (
    DEADLINE,
    EXPECTED,
    MAX_BACKOFF,
    RETRIED_AFTER,
    TIMEOUT,
    AttemptLog,
    LagMeter,
    check_outcome,
    is_breaker_refusal,
    run_all,
    timed,
)
from faultserver import Stories

from velmora import exceptions as exc
from velmora._core.transport import http as transport_http
from velmora._core.transport import retry

# What can happen to one logical request: the faults of its first
# arrivals (weight, story); an arrival past its story is answered.
STORIES = [
    (30, ()),
    (5, ("s503",)),
    (4, ("s500", "s502")),
    (3, ("s504", "s503", "s500")),
    (3, ("s503",) * 5),  # a burst longer than the retries
    (4, ("r429",)),
    (3, ("r429n", "r429")),
    (2, ("r429long",)),
    (3, ("r503ra",)),
    (4, ("reset",)),
    (3, ("close",)),
    (3, ("trunc",)),
    (2, ("reset", "trunc", "close", "reset")),
    (3, ("hang",)),
    (2, ("stall",)),
    (2, ("hang", "hang", "hang")),  # longer than the deadline
    (2, ("badjson",)),
    (2, ("html",)),
    (2, ("s502html",)),
    (3, ("s503", "reset", "hang")),
    (2, ("s503", "badjson")),
    (2, ("r429", "s503", "r429n")),
]


def request_of(t, i: int, idempotent: bool):
    """The i-th logical request: a query for the idempotent ones, a body for the others."""
    rid = str(i)
    if idempotent:
        return timed(rid, True, t.request("GET", "/items", params={"rid": rid}))
    return timed(rid, False, t.request("POST", "/orders", json={"rid": rid}, idempotent=False))


def rid_of(arrival) -> str:
    return arrival.query["rid"] if arrival.method == "GET" else str(arrival.json()["rid"])


def attempt_rid(method, url, kwargs) -> str:
    params = kwargs.get("params")
    return params["rid"] if params else kwargs["json"]["rid"]


async def load(t, requests, concurrency):
    """Runs the requests on `t`, recording its attempts and the scheduling lag."""
    log = AttemptLog(t._client, attempt_rid)
    async with LagMeter() as lag:
        outcomes = await run_all(requests, concurrency)
    return outcomes, log, lag


def check_all(outcomes, log, lag, server, *, max_retries=3, deadline=DEADLINE, timeout=TIMEOUT):
    arrivals = collections.defaultdict(list)
    for arrival in server.arrivals:
        arrivals[rid_of(arrival)].append(arrival)
    assert set(arrivals) <= {o.rid for o in outcomes}
    endings = collections.Counter()
    for outcome in outcomes:
        seen = arrivals[outcome.rid]
        ending = check_outcome(
            outcome,
            seen,
            log.of(outcome.rid),
            max_retries=max_retries,
            deadline=deadline,
            timeout=timeout,
            max_backoff=MAX_BACKOFF,
            lag=lag,
        )
        if ending == "result":
            # Its own answer, not another request's.
            if seen[-1].method == "GET":
                assert outcome.result["echo"]["query"] == {"rid": outcome.rid}
            else:
                assert outcome.result["echo"]["body"] == {"rid": outcome.rid}
        endings[ending] += 1
    return endings


@pytest.mark.parametrize(
    "breaker",
    [
        pytest.param({"threshold": 10**9}, id="breaker-never-opens"),
        pytest.param({"threshold": 5, "reset_after": 0.02}, id="breaker-opens-and-recovers"),
    ],
)
async def test_every_request_ends_in_its_result_or_its_documented_error(
    serve, make_transport, monkeypatch, breaker
):
    monkeypatch.setattr(transport_http, "CircuitBreaker", functools.partial(retry.CircuitBreaker, **breaker))
    server = serve(Stories(f"transport-{breaker['threshold']}", STORIES))
    t = make_transport(server.base_url)
    jobs = [request_of(t, i, idempotent=i % 5 != 0) for i in range(1000)]
    outcomes, log, lag = await load(t, jobs, concurrency=32)
    endings = check_all(outcomes, log, lag, server)
    # The load went through every kind of ending.  How many requests the
    # open breaker turns away depends on timing, so only some must succeed.
    if breaker["threshold"] == 5:
        assert endings["result"] > 20
        assert endings["breaker"] > 0
    else:
        assert endings["result"] > 200
        assert "breaker" not in endings
        assert {"s503", "r429long", "reset", "close", "trunc", "hang", "stall", "badjson", "html"} <= set(endings)


@pytest.mark.parametrize("fault", sorted(RETRIED_AFTER - {"r429", "r429n"}))
async def test_a_request_that_may_have_acted_is_not_repeated(serve, make_transport, fault):
    server = serve(lambda key, n: fault if n == 0 else "ok")
    t = make_transport(server.base_url)
    cls, status = EXPECTED[fault]
    with pytest.raises(cls) as info:
        await t.request("POST", "/orders", json={"rid": "a"}, idempotent=False)
    assert type(info.value) is cls
    assert [a.fault for a in server.arrivals] == [fault]
    # The same request sent as idempotent is retried and answered.
    assert (await t.request("POST", "/orders", json={"rid": "b"}))["echo"]["body"] == {"rid": "b"}
    assert [a.fault for a in server.arrivals] == [fault, fault, "ok"]


@pytest.mark.parametrize("story", [("r429",), ("r429n",), ("r429", "r429n", "r429")])
async def test_a_refusal_with_429_is_retried_even_when_not_idempotent(serve, make_transport, story):
    server = serve(lambda key, n: story[n] if n < len(story) else "ok")
    t = make_transport(server.base_url)
    result = await t.request("POST", "/orders", json={"rid": "a"}, idempotent=False)
    assert result["echo"]["body"] == {"rid": "a"}
    assert [a.fault for a in server.arrivals] == [*story, "ok"]


@pytest.mark.parametrize("fault", ["badjson", "html", "r429long"])
async def test_faults_that_another_attempt_cannot_mend_end_at_once(serve, make_transport, fault):
    server = serve(lambda key, n: fault if n == 0 else "ok")
    t = make_transport(server.base_url)
    cls, status = EXPECTED[fault]
    with pytest.raises(cls) as info:
        await t.request("GET", "/items", params={"rid": "a"})
    assert info.value.status_code == status
    assert len(server.arrivals) == 1
    if fault == "r429long":
        assert info.value.retry_after == 120


@pytest.mark.parametrize(
    "timeout, deadline, max_retries",
    [(0.1, 0.25, 10), (0.1, 0.05, 10), (0.05, 0.3, 2), (0.1, 0.0, 3)],
)
@pytest.mark.parametrize("fault", ["hang", "stall"])
async def test_a_hung_server_costs_at_most_the_deadline_and_one_timeout(
    serve, make_transport, timeout, deadline, max_retries, fault
):
    server = serve(lambda key, n: fault)
    t = make_transport(server.base_url, timeout=timeout, deadline=deadline, max_retries=max_retries)
    t._breaker = retry.CircuitBreaker(threshold=10**9)
    outcomes, log, lag = await load(t, [request_of(t, i, idempotent=True) for i in range(8)], concurrency=8)
    for outcome in outcomes:
        assert type(outcome.error) is exc.RequestTimeoutError
        assert str(outcome.error) == f"Request hết thời gian chờ sau {timeout}s."
    check_all(outcomes, log, lag, server, max_retries=max_retries, deadline=deadline, timeout=timeout)
    # Attempts follow one another until the deadline, never beyond it: the
    # first always, then one more for each timeout (plus backoff) that fits.
    most = max(1, math.ceil(deadline / timeout - 1e-9))
    for outcome in outcomes:
        assert 1 <= len(log.of(outcome.rid)) <= min(most, max_retries + 1)



async def test_refused_connections_are_retried_even_when_not_idempotent(refused_url, make_transport, decisions):
    t = make_transport(refused_url)
    t._breaker = retry.CircuitBreaker(threshold=10**9)
    outcomes, log, lag = await load(t, [request_of(t, i, idempotent=i % 2 == 0) for i in range(40)], 20)
    for outcome in outcomes:
        assert type(outcome.error) is exc.ConnectionFailedError
        assert str(outcome.error).startswith(f"Không kết nối được tới {refused_url}: ")
        assert outcome.elapsed <= DEADLINE + 0.1 + 3 * lag.worst
        assert len(log.of(outcome.rid)) == 4
    # Nothing reached a server, so every request used all its attempts.
    assert len(decisions) == 40 * 4
    assert all(kw["request_sent"] is False and kw["is_transport_error"] and kw["status"] is None for kw, _ in decisions)
    assert [d.retry for kw, d in decisions if kw["attempt"] < 3] == [True] * 40 * 3


async def test_refused_connections_open_the_breaker(refused_url, make_transport, decisions):
    t = make_transport(refused_url)  # the standard breaker: 5 failures, 10 s
    outcomes, log, lag = await load(t, [request_of(t, i, idempotent=i % 2 == 0) for i in range(200)], 20)
    for outcome in outcomes:
        error = outcome.error
        assert type(error) is exc.ConnectionFailedError
        if is_breaker_refusal(error):
            error = error.__cause__
        assert str(error).startswith(f"Không kết nối được tới {refused_url}: ")
    # Once open, the breaker refuses at once: only the first wave of
    # requests ever tried to connect.
    assert 5 <= len(decisions) <= 40
    assert sum(is_breaker_refusal(o.error) for o in outcomes) >= 180
    assert sum(len(a) for a in log.attempts.values()) == len(decisions)
    # The later requests were refused without an attempt, and without
    # waiting for the breaker's ten seconds to pass.
    assert all(not log.of(o.rid) and o.elapsed < 1.0 + 3 * lag.worst for o in outcomes[100:])


@pytest.mark.parametrize("idempotent", [True, False])
async def test_a_server_that_comes_back_answers_the_retry_once(serve, make_transport, monkeypatch, idempotent):
    server = serve(lambda key, n: "ok")
    server.down()
    real_sleep = anyio.sleep
    slept = []

    async def sleep(delay):
        slept.append(delay)
        if len(slept) == 2:
            server.up()
        await real_sleep(delay)

    monkeypatch.setattr(anyio, "sleep", sleep)
    t = make_transport(server.base_url, deadline=5.0)
    method = "GET" if idempotent else "POST"
    result = await t.request(method, "/orders", json={"rid": "back"}, idempotent=idempotent)
    assert result["echo"]["body"] == {"rid": "back"}
    # Two refused attempts never reached the server; the third did, once.
    assert len(slept) == 2
    assert [(a.method, a.fault) for a in server.arrivals] == [(method, "ok")]
    assert t._last_failure is None


async def test_a_trickling_answer_costs_at_most_the_deadline_and_one_timeout(serve, make_transport):
    # Each byte comes well within the read timeout; the answer takes 1.5 s.
    server = serve(lambda key, n: "trickle")
    t = make_transport(server.base_url, timeout=0.2, deadline=0.2)
    outcomes, log, lag = await load(t, [request_of(t, 0, idempotent=True)], concurrency=1)
    outcome = outcomes[0]
    assert outcome.elapsed <= 0.2 + 0.2 + 0.1 + 3 * lag.worst, f"{outcome.elapsed:.2f}s"
    assert type(outcome.error) is exc.RequestTimeoutError
