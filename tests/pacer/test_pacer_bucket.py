"""Pacing by the token bucket: construction, reservations, windows, state, locking."""

from __future__ import annotations

import asyncio
import inspect
import threading
import time
from fractions import Fraction

import pytest

from velmora._core import pacer
from velmora.exceptions import DailyQuotaExceededError, PacerError

T0 = 1_700_000_000.0
FLOAT_FIELDS = ("_capacity", "_max_wait", "_limit", "_remaining", "_tokens", "_reset_at", "_updated_at",
                "_pending_next_window")


class TestConstruction:
    def test_defaults(self):
        bucket = pacer.TokenBucket()
        assert bucket._capacity == 16.0
        assert bucket._max_wait == 60.0
        assert bucket._known is False
        assert bucket._clock is time.time
        assert bucket._sleep is None
        assert isinstance(bucket._lock, type(threading.Lock()))
        assert bucket._reset_at - bucket._updated_at == pacer.WINDOW_SECONDS

    @pytest.mark.parametrize(
        "capacity, expected",
        [(None, 16.0), (0, 16.0), (0.0, 16.0), (0.5, 1.0), (-3, 1.0), (100, 100.0), (float("nan"), 1.0),
         (True, 1.0), (Fraction(5, 2), 2.5)],
    )
    def test_capacity(self, capacity, expected):
        bucket = pacer.TokenBucket(capacity=capacity)
        assert bucket._capacity == expected
        assert bucket._tokens == expected

    @pytest.mark.parametrize("max_wait, expected", [(-5, 0.0), (0, 0.0), (float("nan"), 0.0), (7, 7.0), (2.5, 2.5)])
    def test_max_wait(self, max_wait, expected):
        assert pacer.TokenBucket(max_wait=max_wait)._max_wait == expected

    def test_argument_errors(self):
        with pytest.raises(TypeError, match=r"^Argument 'capacity' has incorrect type \(expected float, got str\)$"):
            pacer.TokenBucket(capacity="8")
        with pytest.raises(TypeError, match=r"^must be real number, not str$"):
            pacer.TokenBucket(max_wait="8")
        with pytest.raises(TypeError, match="positional"):
            pacer.TokenBucket(time.time)

    def test_fields_hold_floats_even_from_an_int_clock(self):
        bucket = pacer.TokenBucket(clock=lambda: 1000, capacity=4)
        assert bucket._updated_at == 1000.0
        assert bucket._reset_at == 87400.0
        assert all(type(getattr(bucket, name)) is float for name in FLOAT_FIELDS)

    def test_new_bucket_state(self, bucket, fields):
        before = fields(bucket)
        state = bucket.state
        assert list(state.items()) == [
            ("known", 0.0), ("limit", 0.0), ("remaining", 0.0), ("tokens", 16.0), ("capacity", 16.0),
            ("reset_at", T0 + 86400), ("reset_in", 86400.0), ("rate", 0.0),
        ]
        assert all(type(v) is float for v in state.values())
        assert fields(bucket) == before
        assert bucket.state is not state

    async def test_unknown_bucket_lets_everything_through(self, bucket, sleeps, fields):
        before = fields(bucket)
        for _ in range(40):
            assert await bucket.acquire(budget=0) is None
        assert fields(bucket) == before
        assert sleeps.calls == []


class TestPacing:
    async def test_debt_is_spread_over_the_time_left(self, bucket, sleeps, learn):
        learn(bucket, remaining=100, reset=1000)
        bucket._tokens = 0.5
        await bucket.acquire()
        assert bucket._remaining == 99.0
        assert bucket._tokens == -0.5
        assert sleeps.calls == [pytest.approx(5.0251, abs=1e-4)]  # 0.5 of the 99.5 still to go in 1000 s

    async def test_burst_then_each_wait_reflects_the_debt_before_it(self, bucket, sleeps, learn):
        learn(bucket, remaining=1000, reset=1000)
        for _ in range(16):
            await bucket.acquire()
        assert sleeps.calls == []
        await bucket.acquire()
        await bucket.acquire()
        assert sleeps.calls == [pytest.approx(1000 / 984), pytest.approx(2000 / 984)]

    def test_refill_is_capped_and_never_runs_backwards(self, bucket, clock, learn):
        learn(bucket, remaining=1000, reset=1000)
        bucket._tokens = 0.0
        clock.t = T0 + 10
        assert bucket.state["tokens"] == pytest.approx(10 * 1000 / 990)
        bucket._advance(T0 + 10)
        committed = bucket._tokens
        clock.t = T0 + 2  # the clock went back
        assert bucket.state["tokens"] == committed
        clock.t = T0 + 500
        assert bucket.state["tokens"] == 16.0

    async def test_wait_equal_to_the_budget_is_admitted(self, bucket, sleeps, learn):
        learn(bucket, remaining=100, reset=1000)
        bucket._tokens = 0.5
        wait = 0.5 / (99.5 / 1000.0)
        await bucket.acquire(budget=wait)
        assert sleeps.calls == [wait]

    async def test_longer_wait_is_a_pacing_error_and_nothing_is_reserved(self, bucket, sleeps, learn, fields):
        learn(bucket, remaining=100, reset=1000)
        bucket._tokens = 0.5
        before = fields(bucket)
        with pytest.raises(PacerError) as info:
            await bucket.acquire(budget=5)
        assert info.value.retry_after == 0.5 / (99.5 / 1000.0)
        assert "cần chờ 5.0s" in str(info.value) and "Còn 100 request" in str(info.value)
        assert fields(bucket) == before
        assert sleeps.calls == []

    async def test_missing_budget_falls_back_to_max_wait(self, clock, sleeps, learn):
        bucket = pacer.TokenBucket(clock=clock, sleep=sleeps, max_wait=5)
        learn(bucket, remaining=100, reset=1000)
        bucket._tokens = 0.5
        with pytest.raises(PacerError, match=r"chỉ còn 5\.0s"):
            await bucket.acquire()

    @pytest.mark.parametrize("budget", [0, -1, float("nan")])
    async def test_budgets_that_allow_no_wait(self, bucket, clock, sleeps, learn, budget):
        learn(bucket, remaining=100, reset=1000)
        bucket._tokens = 1.0
        await bucket.acquire(budget=budget)  # a whole token: goes out at once
        assert (bucket._remaining, bucket._tokens, sleeps.calls) == (99.0, 0.0, [])
        clock.t = T0 + 1
        committed = bucket._projected(clock.t)
        with pytest.raises(PacerError) as info:
            await bucket.acquire(budget=budget)
        assert "chỉ còn 0.0s" in str(info.value)
        assert (bucket._remaining, bucket._reset_at, bucket._tokens) == pytest.approx(committed)
        assert bucket._updated_at == clock.t

    async def test_last_request_of_the_window_in_debt_goes_out_with_the_next_window(self, bucket, sleeps, learn):
        # Its turn comes at the reset: the server counts it in the next
        # window, and so does the bucket.
        learn(bucket, remaining=1, reset=40)
        bucket._tokens = 0.5
        await bucket.acquire(budget=60)
        assert sleeps.calls == [40.0]
        assert (bucket._remaining, bucket._tokens, bucket._pending_next_window) == (1.0, 0.5, 1.0)

    async def test_last_request_in_debt_beyond_the_budget_is_a_pacing_error(self, bucket, sleeps, learn):
        learn(bucket, remaining=1, reset=40)
        bucket._tokens = 0.5
        with pytest.raises(PacerError) as info:
            await bucket.acquire(budget=10)
        assert info.value.retry_after == 40.0
        assert "cần chờ 40.0s" in str(info.value) and "Còn 1 request" in str(info.value)
        assert (bucket._remaining, bucket._tokens, sleeps.calls) == (1.0, 0.5, [])


class TestNextWindow:
    async def test_requests_are_admitted_against_the_next_window(self, bucket, sleeps, learn):
        learn(bucket, remaining=0, reset=30, limit=86400)
        for _ in range(16):
            await bucket.acquire(budget=60)
        assert sleeps.calls == [30.0] * 16
        assert bucket._pending_next_window == 16.0
        await bucket.acquire(budget=60)
        assert sleeps.calls[-1] == 31.0
        assert bucket._pending_next_window == 17.0

    async def test_overflow_beyond_the_budget_is_a_pacing_error(self, bucket, learn):
        learn(bucket, remaining=0, reset=30, limit=86400)
        for _ in range(16):
            await bucket.acquire(budget=60)
        with pytest.raises(PacerError) as info:
            await bucket.acquire(budget=30.5)
        assert info.value.retry_after == 31.0
        assert "Còn 0 request cho tới 2023-11-15T05:13:50+07:00." in str(info.value)
        assert bucket._pending_next_window == 16.0

    async def test_reset_beyond_the_budget_is_the_daily_quota_error(self, bucket, sleeps, learn, fields):
        learn(bucket, remaining=0, reset=120)
        before = fields(bucket)
        with pytest.raises(DailyQuotaExceededError) as info:
            await bucket.acquire(budget=60)
        assert info.value.resets_at == "2023-11-15T05:15:20+07:00"
        assert fields(bucket) == before
        assert sleeps.calls == []

    async def test_window_rolls_with_the_requests_admitted_ahead(self, bucket, clock, learn, fields):
        learn(bucket, remaining=0, reset=30, limit=1000)
        for _ in range(3):
            await bucket.acquire()
        clock.t = T0 + 31
        before = fields(bucket)
        state = bucket.state  # the roll as it would be, not committed
        assert (state["remaining"], state["tokens"], state["reset_at"]) == (997.0, 13.0, clock.t + 86400)
        assert fields(bucket) == before
        bucket._advance(clock.t)
        assert bucket._remaining == 997.0
        assert bucket._tokens == 13.0
        assert bucket._reset_at == clock.t + 86400
        assert bucket._pending_next_window == 0.0

    async def test_roll_beyond_the_capacity_leaves_a_debt(self, overflowed, clock):
        clock.t = T0 + 30
        overflowed._advance(clock.t)
        assert (overflowed._remaining, overflowed._tokens) == (86397.0, -1.0)


class TestCoroutineAndLock:
    def test_budget_is_checked_when_acquire_is_called(self, bucket):
        assert inspect.iscoroutinefunction(pacer.TokenBucket.acquire)
        with pytest.raises(TypeError, match=r"^Argument 'budget' has incorrect type \(expected float, got str\)$"):
            bucket.acquire(budget="1")
        with pytest.raises(TypeError):
            bucket.acquire(1)

    async def test_reservation_happens_when_the_coroutine_first_runs(self, bucket, learn, fields):
        learn(bucket, remaining=100, reset=1000)
        before = fields(bucket)
        pending = bucket.acquire()
        assert fields(bucket) == before
        await pending
        assert bucket._remaining == 99.0

    async def test_callers_reserve_in_order_and_sleep_in_parallel_outside_the_lock(self, clock, learn):
        started = []
        release = asyncio.Event()

        async def sleep(seconds):
            started.append((seconds, bucket._lock.locked()))
            await release.wait()

        bucket = pacer.TokenBucket(clock=clock, sleep=sleep)
        learn(bucket, remaining=1000, reset=1000)
        bucket._tokens = 0.0
        tasks = [asyncio.create_task(bucket.acquire()) for _ in range(3)]
        for _ in range(100):
            if len(started) == 3:
                break
            await asyncio.sleep(0)
        assert [locked for _, locked in started] == [False, False, False]
        assert [s for s, _ in started] == pytest.approx([1.0, 2.0, 3.0])
        release.set()
        await asyncio.gather(*tasks)

    async def test_lock_is_released_when_acquire_fails(self, bucket, learn):
        learn(bucket, remaining=0, reset=120)
        with pytest.raises(DailyQuotaExceededError):
            await bucket.acquire(budget=1)
        assert not bucket._lock.locked()

        def broken_clock():
            raise RuntimeError("clock")

        bucket._clock = broken_clock
        with pytest.raises(RuntimeError, match="clock"):
            await bucket.acquire()
        assert not bucket._lock.locked()

    async def test_failed_sleep_releases_the_reservation(self, clock, learn):
        async def sleep(seconds):
            raise RuntimeError("interrupted")

        bucket = pacer.TokenBucket(clock=clock, sleep=sleep)
        learn(bucket, remaining=100, reset=1000)
        bucket._tokens = 0.5
        with pytest.raises(RuntimeError, match="interrupted"):
            await bucket.acquire()
        assert (bucket._remaining, bucket._allowance, bucket._tokens, bucket._uncounted) == (100.0, 100.0, 0.5, [])
        assert not bucket._lock.locked()

    async def test_default_sleeper_is_anyio_sleep(self, clock, learn, monkeypatch):
        import anyio

        calls = []

        async def fake_sleep(seconds):
            calls.append(seconds)

        monkeypatch.setattr(anyio, "sleep", fake_sleep)
        bucket = pacer.TokenBucket(clock=clock)
        learn(bucket, remaining=100, reset=1000)
        bucket._tokens = 0.5
        await bucket.acquire()
        assert calls == [0.5 / (99.5 / 1000.0)]

    def test_state_waits_for_the_lock_held_by_another_thread(self, bucket):
        result = []
        bucket._lock.acquire()
        reader = threading.Thread(target=lambda: result.append(bucket.state))
        reader.start()
        reader.join(0.01)
        assert reader.is_alive() and result == []
        bucket._lock.release()
        reader.join(5)
        assert result and result[0]["capacity"] == 16.0
