"""One logical request: success, error statuses and their retries, timeouts,
connection failures, TLS failures, non-idempotent operations, the bucket and
the error catalogue, and the arguments of `request`."""

from __future__ import annotations

import asyncio
import types

import httpx
import pytest

from velmora import exceptions as exc
from velmora._core.transport import http as transport_http


def mocked(make, handler, **settings):
    """A transport whose HTTP client answers from `handler(request)`."""
    return make("http://api.test/v1", transport=httpx.MockTransport(handler), **settings)


# --- success ----------------------------------------------------------------------


async def test_success_returns_the_json_and_204_returns_none(server, make):
    server.script("/quote", server.reply(200, {"VNM": 71.5}))
    server.script("/watchlists/3", server.reply(204))
    t = make(server.base_url)
    assert await t.request("GET", "/quote") == {"VNM": 71.5}
    assert await t.request("DELETE", "/watchlists/3") is None


async def test_2xx_that_is_not_json_is_not_retried_and_counts_as_success(server, make, sleeps):
    server.script("/a", server.reply(503), server.reply(200, b"<html>portal</html>", {"X-Request-Id": "r-9"}))
    t = make(server.base_url)
    t._last_failure = exc.ConnectionFailedError("earlier")
    with pytest.raises(exc.DecodingError) as info:
        await t.request("GET", "/a")
    assert (info.value.status_code, info.value.request_id) == (200, "r-9")
    assert isinstance(info.value.__cause__, ValueError)
    assert len(server.seen) == 2 and len(sleeps.calls) == 1
    assert t._breaker._consecutive_failures == 0 and t._last_failure is None


# Deeper than the JSON decoder recurses, on every interpreter.
NESTED = b"[" * 100_000 + b"]" * 100_000


async def test_body_nested_too_deep_for_the_decoder_on_a_success(server, make):
    server.script("/a", server.reply(200, NESTED, {"X-Request-Id": "r-3"}))
    t = make(server.base_url)
    with pytest.raises(exc.DecodingError) as info:
        await t.request("GET", "/a")
    assert (info.value.status_code, info.value.request_id) == (200, "r-3")
    assert isinstance(info.value.__cause__, RecursionError)
    assert t._breaker._consecutive_failures == 0 and t._last_failure is None


async def test_body_nested_too_deep_for_the_decoder_keeps_a_5xx_a_server_error(server, make):
    server.script("/a", server.reply(503, NESTED, {"X-Request-Id": "r-4"}))
    t = make(server.base_url, max_retries=0)
    with pytest.raises(exc.ServerError) as info:
        await t.request("GET", "/a")
    assert (info.value.status_code, info.value.request_id) == (503, "r-4")


# --- error statuses ---------------------------------------------------------------


async def test_429_waits_for_retry_after_then_succeeds(server, make, sleeps):
    server.script("/a", server.reply(429, {"message": "slow down"}, {"Retry-After": "2"}), server.reply(200, [1]))
    t = make(server.base_url)
    assert await t.request("GET", "/a") == [1]
    assert sleeps.calls == [2.0]
    assert t._breaker._consecutive_failures == 0


async def test_5xx_is_retried_then_given_up_with_the_last_error(server, make, sleeps, decisions):
    server.script(
        "/a",
        server.reply(502, b"Bad gateway"),
        server.reply(503, {"message": "maintenance"}, {"X-Request-Id": "r-1"}),
    )
    t = make(server.base_url, max_retries=2)
    with pytest.raises(exc.ServerError) as info:
        await t.request("GET", "/a")
    e = info.value
    assert (e.status_code, e.request_id) == (503, "r-1") and "maintenance" in str(e)
    assert e.__cause__ is None
    assert len(server.seen) == 3 and len(sleeps.calls) == 2
    assert all(0.0 <= d <= 0.25 * 2**i for i, d in enumerate(sleeps.calls))
    assert [kw["attempt"] for kw, _ in decisions] == [0, 1, 2]
    assert [kw["status"] for kw, _ in decisions] == [502, 503, 503]
    assert decisions[-1][1].reason == "het so lan thu"
    assert t._breaker._consecutive_failures == 3 and t._last_failure is None


@pytest.mark.parametrize("status, cls", [(404, exc.ValidationError), (401, exc.ConfigurationError)])
async def test_fatal_status_is_not_retried(server, make, sleeps, status, cls):
    server.script("/a", server.reply(status, {"message": "no"}))
    t = make(server.base_url)
    with pytest.raises(cls):
        await t.request("GET", "/a")
    assert len(server.seen) == 1 and sleeps.calls == []
    assert t._breaker._consecutive_failures == 0


async def test_error_statuses_reach_the_catalogue_as_it_expects(make, monkeypatch):
    built = []

    def build(**kw):
        built.append(kw)
        return exc.ValidationError("refused")

    monkeypatch.setattr(transport_http, "catalog", types.SimpleNamespace(build=build))
    answers = iter(
        [
            httpx.Response(409, json={"error": "exists"}, headers={"X-Request-Id": "r-5", "Retry-After": "4"}),
            httpx.Response(418, text="teapot"),
        ]
    )
    t = mocked(make, lambda request: next(answers))
    for _ in range(2):
        with pytest.raises(exc.ValidationError):
            await t.request("GET", "/a")
    assert built == [
        {"status": 409, "body": {"error": "exists"}, "request_id": "r-5", "retry_after_header": "4"},
        {"status": 418, "body": "teapot", "request_id": None, "retry_after_header": None},
    ]


@pytest.mark.parametrize("result, name", [(None, "NoneType"), (3, "int"), (exc.ServerError, "type")])
async def test_catalogue_result_that_is_not_an_exception_is_refused(
    make, monkeypatch, sleeps, result, name
):
    # The first attempt's 503 gets a real error and is retried; the second
    # gets the bad result, which must not be hidden by the first error.
    results = iter([exc.ServerError("first"), result])
    monkeypatch.setattr(transport_http, "catalog", types.SimpleNamespace(build=lambda **kw: next(results)))
    calls = []

    def handler(request):
        calls.append(request)
        return httpx.Response(503)

    t = mocked(make, handler)
    with pytest.raises(TypeError, match=rf"Exception.*\b{name}\b"):
        await t.request("GET", "/a")
    assert len(calls) == 2 and len(sleeps.calls) == 1
    assert t._breaker._consecutive_failures == 2  # each 503 was counted before the catalogue ran


# --- transport failures -----------------------------------------------------------


async def test_read_timeout(server, make, decisions):
    server.script("/slow", server.reply(hang=True))
    t = make(server.base_url, timeout=0.05, max_retries=0)
    with pytest.raises(exc.RequestTimeoutError) as info:
        await t.request("GET", "/slow")
    e = info.value
    assert str(e) == "Request hết thời gian chờ sau 0.05s."
    assert isinstance(e.__cause__, httpx.ReadTimeout)
    assert t._last_failure is e and t._breaker._consecutive_failures == 1
    (kw, decision), = decisions
    assert (kw["status"], kw["is_transport_error"], kw["request_sent"]) == (None, True, True)
    assert decision.reason == "het so lan thu"


async def test_refused_connection_is_retried_then_raised(refused_url, make, sleeps, decisions):
    t = make(refused_url, max_retries=1)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await t.request("GET", "/a")
    e = info.value
    assert type(e) is exc.ConnectionFailedError
    assert str(e) == f"Không kết nối được tới {refused_url}: {e.__cause__}"
    assert isinstance(e.__cause__, httpx.ConnectError)
    assert len(sleeps.calls) == 1 and t._breaker._consecutive_failures == 2
    assert t._last_failure is e
    assert [kw["request_sent"] for kw, _ in decisions] == [False, False]


async def test_tls_failure_ends_the_request_at_once(tls_server, make, sleeps, decisions):
    t = make(tls_server.base_url, max_retries=3)
    t._last_failure = remembered = exc.RequestTimeoutError("earlier")
    with pytest.raises(exc.TlsVerificationError) as info:
        await t.request("GET", "/a")
    e = info.value
    assert str(e).startswith(f"Xác thực chứng chỉ TLS thất bại khi nối tới {tls_server.base_url}.\n  Nguyên nhân gốc: ")
    assert "CERTIFICATE_VERIFY_FAILED" in str(e)
    assert str(e).endswith("\n      hoặc đặt biến môi trường VELMORA_CA_BUNDLE")
    assert isinstance(e.__cause__, httpx.ConnectError)
    assert sleeps.calls == [] and decisions == []
    assert t._breaker._consecutive_failures == 0 and t._last_failure is remembered


@pytest.mark.parametrize(
    "error, request_sent",
    [
        (httpx.ConnectTimeout("connect"), False),
        (httpx.ReadTimeout("read"), True),
        (httpx.WriteTimeout("write"), True),
        (httpx.PoolTimeout("pool"), True),
        (httpx.ConnectError("refused"), False),
        (httpx.ReadError("reset"), True),
        (httpx.RemoteProtocolError("garbage"), True),
    ],
)
async def test_what_the_policy_learns_of_a_transport_failure(make, decisions, error, request_sent):
    def handler(request):
        raise error

    t = mocked(make, handler, max_retries=0)
    expected = exc.RequestTimeoutError if isinstance(error, httpx.TimeoutException) else exc.ConnectionFailedError
    with pytest.raises(expected) as info:
        await t.request("GET", "/a")
    assert type(info.value) is expected and info.value.__cause__ is error
    (kw, _), = decisions
    assert kw == {
        "attempt": 0,
        "max_retries": 0,
        "status": None,
        "retry_after": None,
        "remaining_budget": kw["remaining_budget"],
        "is_transport_error": True,
        "idempotent": True,
        "request_sent": request_sent,
    }
    assert list(kw) == [  # in the order the policy documents them
        "attempt", "max_retries", "status", "retry_after", "remaining_budget",
        "is_transport_error", "idempotent", "request_sent",
    ]
    assert 59.0 < kw["remaining_budget"] <= 60.0
    assert t._last_failure is info.value and t._breaker._consecutive_failures == 1


# --- idempotency ------------------------------------------------------------------


async def test_non_idempotent_request_is_not_retried_once_sent(server, make, sleeps, decisions):
    server.script("/watchlists", server.reply(500, {"message": "oops"}))
    t = make(server.base_url)
    with pytest.raises(exc.ServerError):
        await t.request("POST", "/watchlists", json={"name": "x"}, idempotent=False)
    assert len(server.seen) == 1 and sleeps.calls == []
    assert decisions[0][0]["idempotent"] is False
    assert decisions[0][1].reason.startswith("thao tac khong idempotent")


async def test_non_idempotent_request_is_retried_when_the_server_did_nothing(server, make, sleeps):
    server.script("/watchlists", server.reply(429, b"", {"Retry-After": "0"}), server.reply(201, {"id": 1}))
    t = make(server.base_url)
    assert await t.request("POST", "/watchlists", json={}, idempotent=False) == {"id": 1}
    assert sleeps.calls == [0.0] and len(server.seen) == 2


async def test_non_idempotent_request_is_retried_after_a_failure_to_connect(refused_url, make, sleeps):
    t = make(refused_url, max_retries=2)
    with pytest.raises(exc.ConnectionFailedError):
        await t.request("POST", "/watchlists", json={}, idempotent=False)
    assert len(sleeps.calls) == 2


# --- the bucket -------------------------------------------------------------------


class Bucket:
    """Stands in for the token bucket: records the budgets, may refuse."""

    def __init__(self, refuse_from=None):
        self.budgets = []
        self.refuse_from = refuse_from
        self.observed = 0

    async def acquire(self, *, budget):
        self.budgets.append(budget)
        if self.refuse_from is not None and len(self.budgets) >= self.refuse_from:
            raise exc.PacerError("chậm lại", retry_after=5.0)

    def observe(self, headers):
        self.observed += 1


async def test_bucket_refusal_after_a_failed_attempt_raises_the_bucket_error(make, sleeps):
    calls = []

    def handler(request):
        calls.append(request)
        raise httpx.ReadTimeout("slow")

    t = mocked(make, handler)
    t.bucket = bucket = Bucket(refuse_from=2)
    with pytest.raises(exc.PacerError) as info:
        await t.request("GET", "/a")
    assert str(info.value) == "chậm lại" and info.value.__cause__ is None
    assert len(calls) == 1 and len(bucket.budgets) == 2
    assert t._breaker._consecutive_failures == 1  # the timeout only
    assert isinstance(t._last_failure, exc.RequestTimeoutError)


async def test_daily_quota_of_the_real_bucket_stops_the_request_before_sending(server, make):
    server.script("/a", server.reply(200, {}, {"X-Pacer-Remaining": "0", "X-Pacer-Reset": "7200"}))
    t = make(server.base_url)
    await t.request("GET", "/a")
    with pytest.raises(exc.DailyQuotaExceededError):
        await t.request("GET", "/a")
    assert len(server.seen) == 1 and t._breaker._consecutive_failures == 0


async def test_observe_sees_every_response(make, sleeps):
    answers = iter([httpx.Response(503), httpx.Response(200, json=1)])
    t = mocked(make, lambda request: next(answers))
    t.bucket = bucket = Bucket()
    assert await t.request("GET", "/a") == 1
    assert bucket.observed == 2


# --- arguments --------------------------------------------------------------------


class Params(dict):
    pass


class Method(str):
    pass


class NoTruth:
    def __bool__(self):
        raise TypeError("no truth value")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, "/a"), {}, r"'method'.*expected str, got NoneType"),
        ((Method("GET"), "/a"), {}, r"'method'.*Subclasses"),
        (("GET", b"/a"), {}, r"'path'.*expected str, got bytes"),
        (("GET", "/a"), {"params": Params()}, r"'params'.*expected dict, got Params"),
        (("GET", "/a"), {"params": [("a", 1)]}, r"'params'.*expected dict, got list"),
        (("GET", "/a", {}), {}, r"takes 3 positional arguments but 4 were given"),
        (("GET", "/a"), {"idempotent": NoTruth()}, r"no truth value"),
    ],
)
def test_arguments_are_checked_when_request_is_called(make, args, kwargs, message):
    t = make()
    with pytest.raises(TypeError, match=message):
        t.request(*args, **kwargs)


async def test_idempotent_takes_a_truth_value(make, decisions):
    t = mocked(make, lambda request: httpx.Response(500), max_retries=0)
    for value, expected in [(None, False), (0, False), ("yes", True)]:
        with pytest.raises(exc.ServerError):
            await t.request("GET", "/a", idempotent=value)
        assert decisions[-1][0]["idempotent"] is expected


async def test_max_retries_zero_never_retries(make, sleeps, decisions):
    t = mocked(make, lambda request: httpx.Response(503), max_retries=0)
    with pytest.raises(exc.ServerError):
        await t.request("GET", "/a")
    assert sleeps.calls == []
    assert (decisions[0][0]["attempt"], decisions[0][0]["max_retries"]) == (0, 0)


async def test_other_exceptions_pass_unchanged(make, sleeps):
    boom = LookupError("handler bug")

    def handler(request):
        raise boom

    t = mocked(make, handler)
    with pytest.raises(LookupError) as info:
        await t.request("GET", "/a")
    assert info.value is boom and sleeps.calls == []
    assert t._breaker._consecutive_failures == 0 and t._last_failure is None


async def test_cancellation_leaves_no_trace(server, make):
    server.script("/slow", server.reply(hang=True))
    t = make(server.base_url)
    task = asyncio.ensure_future(t.request("GET", "/slow"))
    while not server.seen:
        await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert t._breaker._consecutive_failures == 0 and t._last_failure is None
