"""Requests the bucket admitted that the server has not counted yet.

A reported remaining count leaves out the requests still asleep in `acquire`
and those in flight; the bucket lists them with their send times and admits
against the current window only what the report leaves for new requests.
Requests on their way when the window turns may be counted by the server in
either window: the new one counts them until their answers say otherwise.
"""

from __future__ import annotations

import pytest

from velmora._core import pacer
from velmora.exceptions import DailyQuotaExceededError

T0 = 1_700_000_000.0


def send_times(bucket) -> list[float]:
    return list(bucket._uncounted)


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
            # Its debt of 6, spread with the 5 left after it over the time left.
            assert sleeps.calls[-1] == pytest.approx(6 / (11 / 100))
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
        paced._uncounted.append(T0 + 500.0)  # admitted for a later window
        clock.t = T0 + 0.5  # none sent yet
        report(paced, 10, 99.5)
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
        paced._uncounted[:] = [T0 + 1, T0 + 2, T0 + 3, T0 + 50]
        clock.t = T0 + 10
        return paced

    def test_a_response_answers_one_request_on_its_way(self, in_flight):
        report(in_flight, 50, 90)
        assert send_times(in_flight) == [T0 + 1, T0 + 2, T0 + 50]
        assert in_flight._allowance == 50.0 - 3

    @pytest.mark.parametrize("answers", [1, 2, 3])
    def test_requests_answered_in_order_stay_counted_until_all_are_answered(self, in_flight, answers):
        # Each answer reports one more request counted; those still on their
        # way are not, whatever answers came before theirs.
        for k in range(answers):
            report(in_flight, 50 - k, 90)
        on_their_way = 3 - answers
        assert len(in_flight._uncounted) == on_their_way + 1
        assert in_flight._allowance == (50 - answers + 1) - on_their_way - 1

    def test_any_response_counts_even_without_limits(self, in_flight):
        in_flight.observe({})
        assert send_times(in_flight) == [T0 + 1, T0 + 2, T0 + 50]

    def test_requests_not_yet_sent_are_never_taken(self, in_flight):
        for remaining in (50, 49, 48, 47, 46):
            report(in_flight, remaining, 90)
        assert send_times(in_flight) == [T0 + 50]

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
    async def test_requests_admitted_against_the_next_window_count_once(self, overflowed, clock):
        bucket = overflowed
        assert send_times(bucket) == [T0 + 30, T0 + 30, T0 + 31]
        clock.t = T0 + 30.5
        bucket._advance(clock.t)
        # Two are on their way, one still to go out; the new window's
        # remaining requests already leave out all three.
        assert send_times(bucket) == [T0 + 30, T0 + 30, T0 + 31]
        assert bucket._allowance == bucket._remaining == 86400 - 3
        # A report answers one of the two on their way and leaves out the other two.
        report(bucket, 86398, 86400, limit=86400)
        assert bucket._allowance == 86398 - 2

    async def test_roll_gives_the_new_window_its_remaining_requests(self, paced, clock, sleeps):
        report(paced, 0, 100)
        await paced.acquire(budget=100)  # admitted against the next window
        clock.t = T0 + 101
        await paced.acquire()
        assert paced._allowance == 1000 - 1 - 1
        assert sleeps.calls == [100.0]  # the second went out at once


class TestWindowTurn:
    """A request the bucket admitted just before its window turned, still on
    its way when it turns."""

    @pytest.fixture
    async def straddling(self, bucket, learn, clock, sleeps):
        learn(bucket, remaining=10, reset=100, limit=1000)
        clock.t = T0 + 99.9
        await bucket.acquire()
        assert sleeps.calls == [] and send_times(bucket) == [T0 + 99.9]
        clock.t = T0 + 100.1
        return bucket

    async def test_it_counts_against_the_new_window(self, straddling, clock, sleeps):
        await straddling.acquire()
        assert sleeps.calls == []
        assert straddling._remaining == 1000 - 1
        assert straddling._allowance == 1000 - 1 - 1
        assert send_times(straddling) == [T0 + 99.9, T0 + 100.1]

    async def test_the_new_window_admits_nothing_it_promised_to_it(self, straddling, clock, sleeps):
        # One request left in the new window, and it is the one on its way.
        straddling._limit = 1.0
        await straddling.acquire(budget=86400 * 2)
        assert sleeps.calls == [pytest.approx(86400)]
        assert straddling._pending_next_window == 1.0

    @pytest.mark.parametrize("remaining, reset, counted_in_new", [("9", "0", False), ("999", "86399.9", True)])
    async def test_its_answer_says_which_window_counted_it(self, straddling, clock, remaining, reset, counted_in_new):
        straddling._advance(clock.t)
        new_window_end = straddling._reset_at
        clock.t = T0 + 100.2
        straddling.observe({"X-Pacer-Limit": "1000", "X-Pacer-Remaining": remaining, "X-Pacer-Reset": reset})
        assert straddling._uncounted == []
        if counted_in_new:  # the report is the new window's, and covers it
            assert (straddling._remaining, straddling._allowance) == (999.0, 999.0)
            assert straddling._reset_at == pytest.approx(T0 + 100.2 + 86399.9)
        else:  # the old window's report: it frees its place in the new one and changes nothing else
            assert (straddling._remaining, straddling._allowance) == (1000.0, 1000.0)
            assert straddling._reset_at == new_window_end

    async def test_server_window_turning_first_keeps_it_counted(self, bucket, learn, clock, sleeps):
        # The server's new window is reported before the bucket's own reset;
        # two requests sent before it are still on their way.
        learn(bucket, remaining=10, reset=100, limit=1000)
        clock.t = T0 + 99.8
        for _ in range(2):
            await bucket.acquire()
        clock.t = T0 + 99.95
        report(bucket, 999, 86400)
        assert bucket._allowance == 999 - 1 and bucket._reset_at == T0 + 99.95 + 86400
        report(bucket, 8, 0.05)  # the other one was counted in the old window
        assert (bucket._remaining, bucket._allowance) == (999.0, 999.0)
        assert bucket._reset_at == T0 + 99.95 + 86400 and bucket._uncounted == []

    async def test_one_never_answered_is_dropped_when_the_window_turns_again(self, straddling, clock):
        straddling._advance(clock.t)
        assert send_times(straddling) == [T0 + 99.9]
        clock.t = straddling._reset_at + 1
        straddling._advance(clock.t)
        assert straddling._uncounted == [] and straddling._allowance == 1000.0
