"""The transport on every event loop that anyio and httpx run on (asyncio and
trio), against the loopback server: answers, retries, failures and the
bound of an attempt within the deadline."""

from __future__ import annotations

import asyncio
import time

import pytest
import trio

from velmora import exceptions as exc
from velmora._core.transport import http as transport_http

from .conftest import Monotonic

pytestmark = pytest.mark.anyio


async def test_retry_then_success(server, make, anyio_backend):
    server.script("/a", server.reply(429, {"message": "slow down"}, {"Retry-After": "0"}), server.reply(200, [1]))
    t = make(server.base_url)
    assert await t.request("GET", "/a") == [1]
    assert len(server.seen) == 2


async def test_refused_connection(refused_url, make, anyio_backend):
    t = make(refused_url, max_retries=1)
    with pytest.raises(exc.ConnectionFailedError, match=f"^Không kết nối được tới {refused_url}: "):
        await t.request("GET", "/a")
    assert t._last_failure is not None


async def test_read_timeout_of_a_hung_server(server, make, anyio_backend):
    server.script("/a", server.reply(hang=True))
    t = make(server.base_url, timeout=0.2, max_retries=0)
    with pytest.raises(exc.RequestTimeoutError, match=r"^Request hết thời gian chờ sau 0\.2s\.$"):
        await t.request("GET", "/a")


class SpendingBucket:
    """Lets each attempt go once the whole budget it is offered has passed on
    the injected clock, as a bucket that waits for its next token may."""

    def __init__(self, clock: Monotonic) -> None:
        self.clock = clock
        self.budgets: list[float] = []

    async def acquire(self, *, budget: float) -> None:
        self.budgets.append(budget)
        self.clock.t += budget

    def observe(self, headers) -> None:
        pass


async def test_attempt_is_bounded_by_the_time_left_after_the_bucket(server, make, monkeypatch, anyio_backend):
    # Each byte of the answer comes well within the read timeout, so only the
    # bound of the whole attempt ends it.  The bucket has used the whole
    # deadline before the request goes: what is left is one timeout, not the
    # deadline plus one timeout.
    clock = Monotonic()
    monkeypatch.setattr(transport_http, "time", clock)
    server.script("/a", server.reply(trickle=0.05))
    deadline, timeout = 5.0, 0.5
    t = make(server.base_url, deadline=deadline, timeout=timeout, max_retries=0)
    t.bucket = bucket = SpendingBucket(clock)
    start = time.monotonic()
    with pytest.raises(exc.RequestTimeoutError) as info:
        await t.request("GET", "/a")
    elapsed = time.monotonic() - start
    assert isinstance(info.value.__cause__, TimeoutError)
    assert bucket.budgets == [deadline]
    # About one timeout; a bound taken before the bucket's wait would let the
    # attempt run at least the deadline plus one timeout.
    assert elapsed < deadline


async def test_runs_on_the_loop_it_names(anyio_backend):
    if anyio_backend == "trio":
        trio.lowlevel.current_task()  # refused outside a trio task
    else:
        asyncio.current_task()  # refused outside a running asyncio loop
