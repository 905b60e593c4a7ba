"""More callers than a window's quota, sharing one transport, in virtual time.

The server (an `httpx.MockTransport`) allows `limit` requests in each window
of `WINDOW` virtual seconds and says so in every answer; one over the quota
gets 429.  The bucket's clock and sleeper are virtual: time moves only when
every caller waits, to the earliest moment one of them waits for, so the
outcome does not depend on how fast the machine runs.  The bucket's window
constants are compressed to the server's window.

After the first window, where the bucket lets every request through until
it learns the quota, no request may be refused, and each window must be used
to at least 95 % of its quota.
"""

from __future__ import annotations

import asyncio
import heapq

import httpx
import pytest

from velmora._core import pacer
from velmora._core.config import resolve
from velmora._core.transport.http import Transport

T0 = 1_700_000_000.0
WINDOW = 4.0
LATENCY = 0.005  # virtual seconds the server takes to answer


class VirtualTime:
    """A clock and a sleeper for `callers` tasks: a sleep ends when time
    reaches it, and time moves once all callers sleep."""

    def __init__(self, callers: int) -> None:
        self.t = T0
        self.callers = callers
        self.sleeping = 0
        self.wakes: list = []
        self.order = 0
        self.all_asleep = asyncio.Event()

    def __call__(self) -> float:
        return self.t

    async def sleep(self, seconds: float) -> None:
        wake = asyncio.get_running_loop().create_future()
        self.order += 1
        heapq.heappush(self.wakes, (self.t + max(0.0, seconds), self.order, wake))
        self.sleeping += 1
        if self.sleeping == self.callers:
            self.all_asleep.set()
        try:
            await wake
        finally:
            self.sleeping -= 1

    async def run_until(self, end: float) -> None:
        while True:
            await self.all_asleep.wait()
            self.all_asleep.clear()
            if self.sleeping < self.callers:
                continue
            at, _, wake = heapq.heappop(self.wakes)
            if at > end:
                return
            self.t = max(self.t, at)
            wake.set_result(None)


class QuotaServer:
    """Counts accepted and refused requests per window."""

    def __init__(self, vt: VirtualTime, limit: int) -> None:
        self.vt, self.limit = vt, limit
        self.windows: dict[int, list[int]] = {}

    async def __call__(self, request: httpx.Request) -> httpx.Response:
        await self.vt.sleep(LATENCY)
        k = int((self.vt.t - T0) // WINDOW)
        counts = self.windows.setdefault(k, [0, 0])
        headers = {"X-Pacer-Limit": str(self.limit),
                   "X-Pacer-Reset": f"{T0 + (k + 1) * WINDOW - self.vt.t:.3f}"}
        if counts[0] < self.limit:
            counts[0] += 1
            headers["X-Pacer-Remaining"] = str(self.limit - counts[0])
            return httpx.Response(200, json={"data": []}, headers=headers)
        counts[1] += 1
        headers |= {"X-Pacer-Remaining": "0", "Retry-After": "1"}
        return httpx.Response(429, json={"message": "quota"}, headers=headers)


@pytest.fixture
def compressed(monkeypatch):
    """The bucket's window is the server's."""
    monkeypatch.setattr(pacer, "WINDOW_SECONDS", WINDOW)
    monkeypatch.setattr(pacer, "_EXHAUSTED_RESET_FLOOR", 5.0 * WINDOW / 86400)


@pytest.mark.parametrize("limit, callers", [(50, 64), (200, 256), (50, 8)])
async def test_no_429_after_the_first_window_and_the_quota_used(compressed, limit, callers):
    vt = VirtualTime(callers)
    server = QuotaServer(vt, limit)
    t = Transport(resolve(api_key="test-key", base_url="http://api.test/v1", max_retries=0,
                          transport=httpx.MockTransport(server)))
    t.bucket = pacer.TokenBucket(clock=vt, sleep=vt.sleep)

    async def caller():
        while True:
            try:
                await t.request("GET", "/quotes")
            except Exception:
                await vt.sleep(0)

    windows = 4
    tasks = [asyncio.ensure_future(caller()) for _ in range(callers)]
    try:
        await asyncio.wait_for(vt.run_until(T0 + (windows + 1) * WINDOW), 120)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await t.aclose()
    later = [server.windows.get(k, [0, 0]) for k in range(1, windows + 1)]
    assert [refused for _, refused in later] == [0] * windows, server.windows
    assert min(accepted for accepted, _ in later) >= 0.95 * limit, server.windows


async def test_a_window_admits_no_more_than_its_quota(clock, sleeps, learn):
    # Used up, 30 s before its end; 3 requests a window, bursts of 2.  The
    # callers beyond the next window's 3 are admitted against the one after.
    bucket = pacer.TokenBucket(clock=clock, sleep=sleeps, capacity=2)
    learn(bucket, remaining=0, reset=30, limit=3)
    for _ in range(7):
        await bucket.acquire(budget=1e6)
    day, step = 86400.0, 86400.0 / 3
    assert sleeps.calls == pytest.approx([30, 30, 30 + step, 30 + day, 30 + day, 30 + day + step, 30 + 2 * day])
    clock.t = T0 + 30
    bucket._advance(clock.t)
    assert (bucket._remaining, bucket._tokens, bucket._pending_next_window) == (0.0, -1.0, 4.0)
    clock.t = bucket._reset_at
    bucket._advance(clock.t)
    assert (bucket._remaining, bucket._tokens, bucket._pending_next_window) == (0.0, -1.0, 1.0)


async def test_callers_waiting_at_once_are_spaced_evenly_over_the_window(bucket, sleeps, learn):
    # 50 left for 100 s, bursts of 16: the 34 beyond the burst share the
    # window evenly, the last of them at its end, the next window's first.
    learn(bucket, remaining=50, reset=100, limit=1000)
    for _ in range(16 + 34):
        await bucket.acquire(budget=100)
    assert sleeps.calls == pytest.approx([k * 100 / 34 for k in range(1, 35)])
    assert (bucket._remaining, bucket._pending_next_window) == (1.0, 1.0)
