"""Requests the bucket admitted that the server has not counted yet.

A reported remaining count leaves out the requests still asleep in `acquire`
and those in flight; the bucket lists them with their send times and admits
against the current window only what the report leaves for new requests.
"""

from __future__ import annotations

import pytest

from velmora._core import pacer
from velmora.exceptions import DailyQuotaExceededError

T0 = 1_700_000_000.0


def send_times(bucket) -> list[float]:
    return [send_at for send_at, _ in bucket._uncounted]


def report(bucket, remaining, reset, limit=1000):
    bucket.observe({"X-Pacer-Limit": str(limit), "X-Pacer-Remaining": str(remaining), "X-Pacer-Reset": str(reset)})


@pytest.fixture
def paced(bucket, learn):
    """A known bucket with no burst left: every admission waits its turn,
    so the requests admitted are still to go out."""
    learn(bucket, remaining=100, reset=100, limit=1000)
    bucket._tokens = 0.0
    return bucket


class TestAdmission:
    async def test_each_admission_is_listed_with_its_send_time(self, paced, sleeps):
        for _ in range(3):
            await paced.acquire(budget=100)
        assert send_times(paced) == [T0 + wait for wait in sleeps.calls]
        assert sleeps.calls == sorted(sleeps.calls) and sleeps.calls[0] > 0
        assert paced._allowance == 97.0 and paced._remaining == 97.0

    @pytest.mark.parametrize("reported, goes_next", [(5, True), (6, False)])
    async def test_report_covering_only_the_unsent_requests_sends_the_next_to_the_next_window(
            self, paced, sleeps, reported, goes_next):
        for _ in range(5):
            await paced.acquire(budget=100)
        # The server still has `reported` requests, and 5 admitted ones are yet to reach it.
        report(paced, reported, 100)
        assert paced._allowance == reported - 5
        await paced.acquire(budget=1000)
        if goes_next:
            assert sleeps.calls[-1] == 100.0  # at the reset
            assert (paced._pending_next_window, paced._remaining) == (1.0, 5.0)
        else:
            assert sleeps.calls[-1] == pytest.approx(6 / (5 / 100))  # the debt of 6 at the rate of what is left
            assert (paced._pending_next_window, paced._remaining) == (0.0, 5.0)
        assert len(paced._uncounted) == 6

    async def test_without_room_for_a_long_wait_it_is_the_daily_quota_error(self, paced, fields):
        for _ in range(2):
            await paced.acquire(budget=100)
        report(paced, 2, 100)
        before = fields(paced)
        with pytest.raises(DailyQuotaExceededError):
            await paced.acquire(budget=60)
        assert fields(paced) == before

    async def test_requests_going_out_after_the_reset_do_not_use_the_current_window(self, paced, clock):
        for _ in range(3):
            await paced.acquire(budget=100)
        paced._uncounted.append((T0 + 500.0, 0.0))  # admitted for a later window
        clock.t = T0 + 1
        report(paced, 10, 99)
        assert paced._allowance == 7.0

    async def test_a_report_of_nothing_left_admits_nothing_more_now(self, paced, sleeps):
        report(paced, 0, 100)
        await paced.acquire(budget=100)
        assert sleeps.calls == [100.0] and paced._allowance == 0.0

    async def test_unknown_bucket_lists_nothing(self, bucket):
        for _ in range(5):
            await bucket.acquire()
        assert bucket._uncounted == [] and bucket._allowance == 0.0


class TestResponses:
    @pytest.fixture
    def in_flight(self, paced, clock):
        """Lists three requests sent at T0+1, T0+2, T0+3 and one still to go
        out at T0+50; the clock stands at T0+10."""
        paced._uncounted[:] = [(T0 + 1, 0.0), (T0 + 2, 0.0), (T0 + 3, 0.0), (T0 + 50, 0.0)]
        clock.t = T0 + 10
        return paced

    def test_a_response_takes_out_the_oldest_request_sent(self, in_flight):
        report(in_flight, 50, 90)
        assert in_flight._uncounted == [(T0 + 2, 1.0), (T0 + 3, 1.0), (T0 + 50, 0.0)]
        assert in_flight._allowance == 50.0 - 3

    def test_a_request_passed_by_two_more_responses_is_dropped(self, in_flight):
        # The first response is taken as the answer to T0+1, the second as
        # T0+2's; T0+3 has then seen two that were not its own.
        report(in_flight, 50, 90)
        report(in_flight, 49, 90)
        assert in_flight._uncounted == [(T0 + 50, 0.0)]
        assert in_flight._allowance == 49.0 - 1

    def test_any_response_counts_even_without_limits(self, in_flight):
        in_flight.observe({})
        assert send_times(in_flight) == [T0 + 2, T0 + 3, T0 + 50]

    def test_requests_not_yet_sent_are_never_taken(self, in_flight):
        for remaining in (50, 49, 48, 47, 46):
            report(in_flight, remaining, 90)
        assert in_flight._uncounted == [(T0 + 50, 0.0)]

    def test_account_limits_are_no_response(self, in_flight):
        in_flight.seed({"requests_remaining": 30})
        assert len(in_flight._uncounted) == 4
        assert in_flight._allowance == 30.0 - 4

    def test_response_texts_read_by_the_caller_count_like_observe(self, in_flight, clock, fields):
        twin = pacer.TokenBucket(clock=clock, sleep=in_flight._sleep)
        twin.__dict__.update({k: list(v) if isinstance(v, list) else v for k, v in fields(in_flight).items()})
        report(in_flight, 50, 90, limit=900)
        twin._observe_texts("900", "50", "90")
        assert fields(twin) == fields(in_flight)


class TestWindowRoll:
    async def test_roll_drops_what_went_out_and_keeps_what_is_still_to_go(self, overflowed, clock):
        bucket = overflowed
        assert send_times(bucket) == [T0 + 30, T0 + 30, T0 + 31]
        clock.t = T0 + 30.5
        bucket._advance(clock.t)
        assert send_times(bucket) == [T0 + 31]
        assert bucket._allowance == bucket._remaining == 86400 - 3
        # The next report leaves out the one still to go out.
        report(bucket, 86398, 86400, limit=86400)
        assert bucket._allowance == 86397.0

    async def test_roll_gives_the_new_window_its_remaining_requests(self, paced, clock, sleeps):
        report(paced, 0, 100)
        await paced.acquire(budget=100)  # admitted against the next window
        clock.t = T0 + 101
        await paced.acquire()
        assert paced._allowance == 1000 - 1 - 1
        assert sleeps.calls == [100.0]  # the second went out at once
