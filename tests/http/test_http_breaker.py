"""The circuit breaker as the transport feeds and asks it: what counts as a
failure, the refusals while it is open and their messages."""

from __future__ import annotations

import httpx
import pytest

from velmora import exceptions as exc

NOTE = (
    "\n\n  (Client đang tạm ngưng gọi để khỏi đâm vào một backend có vẻ đã hỏng — sẽ tự thăm dò lại sau vài giây."
    " Lỗi trên là thất bại gần nhất.)"
)
OPEN = "Backend đang không phản hồi (circuit breaker đang mở). Client sẽ tự thăm dò lại sau vài giây."


class Bucket:
    def __init__(self):
        self.acquired = 0

    async def acquire(self, *, budget):
        self.acquired += 1

    def observe(self, headers):
        pass


async def test_error_statuses_open_the_breaker_without_being_remembered(server, make):
    server.script("/a", server.reply(503, {"message": "down"}))
    t = make(server.base_url, max_retries=0)
    t.bucket = bucket = Bucket()
    for _ in range(5):
        with pytest.raises(exc.ServerError) as info:
            await t.request("GET", "/a")
        assert "down" in str(info.value)
    assert t._last_failure is None
    with pytest.raises(exc.ServerError) as info:
        await t.request("GET", "/a")
    e = info.value
    assert type(e) is exc.ServerError
    assert (str(e), e.request_id, e.__cause__) == (OPEN, None, None)
    assert len(server.seen) == 5 and bucket.acquired == 5


@pytest.mark.parametrize(
    "failure, cls",
    [(httpx.ReadTimeout("slow"), exc.RequestTimeoutError), (httpx.ConnectError("refused"), exc.ConnectionFailedError)],
)
async def test_open_breaker_repeats_the_remembered_failure_with_the_note(make, failure, cls):
    sent = []

    def handler(request):
        sent.append(request)
        raise failure

    t = make("http://api.test/v1", transport=httpx.MockTransport(handler), max_retries=0)
    for _ in range(5):
        with pytest.raises(cls):
            await t.request("GET", "/a")
    remembered = t._last_failure
    text = str(remembered)
    refusals = []
    for _ in range(2):
        with pytest.raises(cls) as info:
            await t.request("GET", "/a")
        refusals.append(info.value)
    for e in refusals:
        assert type(e) is cls and e is not remembered
        assert str(e) == text + NOTE  # the note is added once, however often it refuses
        assert e.__cause__ is remembered
    assert t._last_failure is remembered and str(remembered) == text
    assert len(sent) == 5 and t._breaker._consecutive_failures == 5


async def test_a_retry_that_finds_the_breaker_open_ends_with_the_breaker_error(make, sleeps):
    t = make("http://api.test/v1", transport=httpx.MockTransport(lambda r: httpx.Response(503)), max_retries=3)
    t._breaker._consecutive_failures = 4
    with pytest.raises(exc.ServerError) as info:
        await t.request("GET", "/a")
    assert str(info.value) == OPEN
    assert len(sleeps.calls) == 1


@pytest.mark.parametrize(
    "statuses, count",
    [([500, 429], 0), ([429, 500], 1), ([502, 404, 503], 1), ([500, 501, 504], 3), ([503, 200], 0)],
)
async def test_what_the_breaker_counts(make, statuses, count):
    answers = iter(statuses)
    t = make(
        "http://api.test/v1",
        transport=httpx.MockTransport(lambda r: httpx.Response(next(answers), json={})),
        max_retries=0,
    )
    for _ in statuses:
        try:
            await t.request("GET", "/a")
        except exc.VelmoraError:
            pass
    assert t._breaker._consecutive_failures == count


async def test_breaker_lets_a_trial_through_after_reset_after(make, clock):
    answers = iter([httpx.Response(500)] * 5 + [httpx.Response(200, json="ok")])
    t = make("http://api.test/v1", transport=httpx.MockTransport(lambda r: next(answers)), max_retries=0)
    for _ in range(5):
        with pytest.raises(exc.ServerError):
            await t.request("GET", "/a")
    clock.t += 9.9
    with pytest.raises(exc.ServerError, match="circuit breaker"):
        await t.request("GET", "/a")
    clock.t += 0.1
    assert await t.request("GET", "/a") == "ok"
    assert t._breaker._opened_at is None and t._breaker._consecutive_failures == 0
