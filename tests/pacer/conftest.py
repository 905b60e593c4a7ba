"""Injected clock and sleeper for the token bucket: no test sleeps for real."""

from __future__ import annotations

import pytest

from velmora._core import pacer

T0 = 1_700_000_000.0  # 2023-11-15T05:13:20+07:00


class FakeClock:
    """Epoch seconds that move only when a test moves them."""

    def __init__(self, t: float = T0) -> None:
        self.t = t

    def __call__(self) -> float:
        return self.t


class RecordingSleep:
    """Records the waits asked for and returns at once."""

    def __init__(self) -> None:
        self.calls: list[float] = []

    async def __call__(self, seconds: float) -> None:
        self.calls.append(seconds)


@pytest.fixture
def clock() -> FakeClock:
    return FakeClock()


@pytest.fixture
def sleeps() -> RecordingSleep:
    return RecordingSleep()


@pytest.fixture
def bucket(clock, sleeps):
    return pacer.TokenBucket(clock=clock, sleep=sleeps)


def _learn(bucket, *, remaining, reset, limit=None):
    """Teaches the bucket the server's limits through response headers."""
    headers = {"X-Pacer-Remaining": str(remaining), "X-Pacer-Reset": str(reset)}
    if limit is not None:
        headers["X-Pacer-Limit"] = str(limit)
    bucket.observe(headers)


def _fields(bucket) -> dict:
    """The bucket's fields, without its lock and callables (lists copied, so
    that a later change to them shows)."""
    return {k: list(v) if isinstance(v, list) else v for k, v in vars(bucket).items()
            if k not in ("_lock", "_clock", "_sleep")}


@pytest.fixture
def learn():
    return _learn


@pytest.fixture
def fields():
    return _fields


@pytest.fixture
async def overflowed(clock, sleeps):
    """A bucket of capacity 2 whose window is used up 30 s before its end,
    with three requests admitted against the next window (the third one
    step of the next window's spacing after the reset)."""
    bucket = pacer.TokenBucket(clock=clock, sleep=sleeps, capacity=2)
    _learn(bucket, remaining=0, reset=30, limit=86400)
    for _ in range(3):
        await bucket.acquire()
    assert sleeps.calls == [30.0, 30.0, 31.0]
    return bucket
