"""Texts and keywords of the pacing and daily-quota errors."""

from __future__ import annotations

import unicodedata

import pytest

from velmora._core import pacer
from velmora.exceptions import DailyQuotaExceededError, PacerError

T0 = 1_700_000_000.0

PACING = (
    "Client đang tự rải đều hạn mức: cần chờ {wait}s trước request kế tiếp, nhưng lời gọi này chỉ còn "
    "{budget}s ngân sách thời gian. Còn {remaining} request cho tới {reset}. Hãy giảm số mã mỗi lời gọi, "
    "hoặc tăng `deadline=` khi tạo client."
)
QUOTA = (
    "Đã dùng hết hạn mức request trong ngày. Hạn mức được đặt lại lúc {reset} — còn {duration} nữa, "
    "trong khi lời gọi này chỉ còn {budget}s ngân sách thời gian."
)


@pytest.mark.parametrize(
    "seconds, text",
    [(0, "0s"), (0.5, "0s"), (2.5, "2s"), (45.4, "45s"), (89.5, "90s"), (89.6, "90s"), (90, "2 phút"),
     (150, "2 phút"), (2700, "45 phút"), (3600, "60 phút")],
)
def test_duration_text(seconds, text):
    assert pacer._duration_text(seconds) == text


def test_duration_text_arguments():
    assert pacer._duration_text(seconds=30) == "30s"
    with pytest.raises(TypeError, match="Argument 'seconds'"):
        pacer._duration_text("30")


@pytest.mark.parametrize(
    "wait, budget, remaining, texts",
    [
        (12.34, 5, 3.0, ("12.3", "5.0", "3")),
        (29.96, 0, 0.0, ("30.0", "0.0", "0")),
        (0.25, 0.05, 2.5, ("0.2", "0.1", "2")),  # the interpreter's rounding, half to even
    ],
)
def test_pacing_error(bucket, wait, budget, remaining, texts):
    bucket._remaining = remaining
    bucket._reset_at = T0 + 1000
    error = bucket._pacing_error(wait, budget)
    assert type(error) is PacerError
    assert str(error) == PACING.format(wait=texts[0], budget=texts[1], remaining=texts[2],
                                       reset="2023-11-15T05:30:00+07:00")
    assert error.args == (str(error),)
    assert error.retry_after == wait
    assert error.__cause__ is None
    assert unicodedata.is_normalized("NFC", str(error))


@pytest.mark.parametrize(
    "reset, budget, reset_text, duration, budget_text",
    [
        (2700, 10, "2023-11-15T05:58:20+07:00", "45 phút", "10"),
        (89.5, 0, "2023-11-15T05:14:49+07:00", "90s", "0"),  # the fraction of a second is dropped
        (90, 10.5, "2023-11-15T05:14:50+07:00", "2 phút", "10"),
    ],
)
async def test_daily_quota_error(bucket, learn, reset, budget, reset_text, duration, budget_text):
    learn(bucket, remaining=0, reset=reset)
    with pytest.raises(DailyQuotaExceededError) as info:
        await bucket.acquire(budget=budget)
    error = info.value
    assert str(error) == QUOTA.format(reset=reset_text, duration=duration, budget=budget_text)
    assert error.args == (str(error),)
    assert error.resets_at == reset_text
    assert error.retry_after is None and error.__cause__ is None
    assert unicodedata.is_normalized("NFC", str(error))


@pytest.mark.parametrize(
    "reset_at, text",
    [(T0, "2023-11-15T05:13:20+07:00"), (T0 + 0.7, "2023-11-15T05:13:20+07:00"), (0.0, "1970-01-01T07:00:00+07:00")],
)
def test_reset_text(bucket, reset_at, text):
    bucket._reset_at = reset_at
    assert bucket._reset_text() == text


def test_reset_text_must_be_a_str(bucket, monkeypatch):
    class Moment:
        def isoformat(self, timespec):
            return 5

    class FakeDatetime:
        @staticmethod
        def fromtimestamp(ts, tz):
            return Moment()

    monkeypatch.setattr(pacer, "datetime", FakeDatetime)
    with pytest.raises(TypeError, match="Expected str, got int"):
        bucket._reset_text()


def test_vn_tz_is_a_fixed_offset_without_a_name():
    from datetime import datetime, timedelta

    assert pacer.VN_TZ.utcoffset(None) == timedelta(hours=7)
    assert datetime(2024, 1, 1, tzinfo=pacer.VN_TZ).isoformat() == "2024-01-01T00:00:00+07:00"
    assert pacer.VN_TZ.tzname(None) == "UTC+07:00"


@pytest.mark.parametrize("now", [3e11, 1e18])
async def test_a_reset_beyond_the_calendar_reads_as_its_last_moment(now):
    async def nap(_):
        pass

    bucket = pacer.TokenBucket(clock=lambda: now, sleep=nap)
    bucket.observe({"X-Pacer-Remaining": "0", "X-Pacer-Reset": "3600"})
    with pytest.raises((PacerError, DailyQuotaExceededError)) as info:
        await bucket.acquire(budget=1.0)
    assert "9999-12-31T23:59:59+07:00" in str(info.value)
