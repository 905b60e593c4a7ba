"""The trading calendar: fallback rule, loaded sessions, completed sessions,
settled ranges."""

from __future__ import annotations

import datetime as dt

import pytest

from velmora._core.calendar import trading
from velmora._core.calendar.trading import TradingCalendar
from velmora.exceptions import DataError

D = dt.date
UTC = dt.timezone.utc

# The exchange holidays of each year that the fallback rule knows, written
# out independently of the module.
HOLIDAYS = {
    2024: ["2024-01-01", "2024-02-08", "2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14",
           "2024-04-18", "2024-04-29", "2024-04-30", "2024-05-01", "2024-09-02", "2024-09-03"],
    2025: ["2025-01-01", "2025-01-27", "2025-01-28", "2025-01-29", "2025-01-30", "2025-01-31",
           "2025-04-07", "2025-04-30", "2025-05-01", "2025-05-02", "2025-09-01", "2025-09-02"],
    2026: ["2026-01-01", "2026-01-02", "2026-02-16", "2026-02-17", "2026-02-18", "2026-02-19",
           "2026-02-20", "2026-04-27", "2026-04-30", "2026-05-01", "2026-09-02", "2026-09-03"],
}


def at(*fields, tz=None, sessions=None):
    """A calendar whose clock always answers the given moment."""
    moment = dt.datetime(*fields, tzinfo=tz)
    cal = TradingCalendar(now=lambda: moment)
    if sessions is not None:
        cal.load(sessions)
    return cal


def days_of(year):
    day = D(year, 1, 1)
    while day.year == year:
        yield day
        day += dt.timedelta(days=1)


# --- constants ---------------------------------------------------------------------


def test_market_zone_and_session_close():
    tz = trading.VIETNAM_TZ
    assert tz.utcoffset(None) == dt.timedelta(hours=7)
    assert tz.tzname(None) == "ICT"
    assert trading.SESSION_CLOSE == dt.time(15, 0) and trading.SESSION_CLOSE.tzinfo is None
    assert trading._MAX_SCAN_DAYS == 60


def test_fallback_holiday_tables():
    iso = [s for year in sorted(HOLIDAYS) for s in HOLIDAYS[year]]
    assert trading._FALLBACK_HOLIDAY_ISO == tuple(iso)
    assert isinstance(trading.FALLBACK_HOLIDAYS, frozenset)
    assert trading.FALLBACK_HOLIDAYS == {D.fromisoformat(s) for s in iso}
    assert len(trading.FALLBACK_HOLIDAYS) == 36
    assert trading.FALLBACK_YEARS == (2024, 2025, 2026)


# --- fallback rule -------------------------------------------------------------------


@pytest.mark.parametrize("year", sorted(HOLIDAYS))
def test_fallback_closes_weekends_and_exactly_the_listed_holidays(year):
    cal = TradingCalendar()
    closed_weekdays = [d.isoformat() for d in days_of(year) if d.weekday() < 5 and not cal.is_trading_day(d)]
    assert closed_weekdays == HOLIDAYS[year]
    assert not any(cal.is_trading_day(d) for d in days_of(year) if d.weekday() >= 5)


@pytest.mark.parametrize(
    "day, trades",
    [
        (D(2025, 1, 24), True),                      # Friday before Tết
        (D(2025, 1, 25), False),                     # Saturday
        (D(2025, 1, 27), False),                     # listed holiday, Monday
        (D(2025, 2, 3), True),                       # first session after Tết
        (dt.datetime(2025, 1, 29, 10, 0), False),    # a datetime counts as its date
        (D(2027, 2, 8), True),                       # outside the table's years
        (D(2023, 1, 2), True),
        (D(2027, 2, 6), False),
    ],
)
def test_fallback_days(day, trades):
    cal = TradingCalendar()
    assert cal.source == "fallback"
    assert cal.is_trading_day(day) is trades
    assert trading._fallback_is_trading_day(trading._as_date(day)) is trades


@pytest.mark.parametrize(
    "clock, expected",
    [
        ((2024, 2, 15, 10, 0), D(2024, 2, 7)),    # morning after the 2024 Tết break
        ((2024, 2, 15, 15, 0), D(2024, 2, 15)),
        ((2025, 1, 31, 16, 0), D(2025, 1, 24)),   # inside the 2025 Tết break
        ((2025, 2, 3, 9, 0), D(2025, 1, 24)),
        ((2026, 2, 23, 9, 0), D(2026, 2, 13)),    # after the 2026 Tết break
        ((2026, 1, 5, 9, 0), D(2025, 12, 31)),    # 1 and 2 January 2026 closed
        ((2025, 5, 5, 10, 0), D(2025, 4, 29)),    # after 30 April to 2 May
        ((2024, 9, 4, 10, 0), D(2024, 8, 30)),    # after the National Day break
    ],
)
def test_last_completed_session_across_fallback_holidays(clock, expected):
    assert at(*clock).last_completed_session() == expected


# --- loaded sessions ---------------------------------------------------------------


def test_loaded_span_decides_inside_fallback_outside():
    cal = TradingCalendar()
    cal.load([D(2025, 3, 3), D(2025, 3, 5)])
    assert cal.source == "backend"
    assert cal._sessions == frozenset({D(2025, 3, 3), D(2025, 3, 5)})
    assert cal._range == (D(2025, 3, 3), D(2025, 3, 5))
    assert cal.is_trading_day(D(2025, 3, 3))
    assert not cal.is_trading_day(D(2025, 3, 4))      # weekday inside the span, not listed
    assert cal.is_trading_day(D(2025, 3, 6))          # after the span: fallback
    assert cal.is_trading_day(D(2025, 2, 28))         # before the span: fallback
    assert not cal.is_trading_day(D(2025, 3, 8))


def test_listed_weekend_and_listed_fallback_holiday_trade():
    cal = TradingCalendar()
    cal.load([D(2025, 1, 24), D(2025, 1, 25), D(2025, 1, 27), D(2025, 2, 3)])
    assert cal.is_trading_day(D(2025, 1, 25))
    assert cal.is_trading_day(D(2025, 1, 27))
    assert not cal.is_trading_day(D(2025, 1, 28))


def test_load_normalises_and_replaces():
    cal = TradingCalendar()
    cal.load(iter([dt.datetime(2025, 3, 3, 10, 0), D(2025, 3, 5), D(2025, 3, 5)]))
    assert cal._sessions == frozenset({D(2025, 3, 3), D(2025, 3, 5)})
    assert all(type(d) is D for d in cal._sessions)
    assert cal._range == (D(2025, 3, 3), D(2025, 3, 5))

    cal.load([D(2025, 6, 2)])                      # no merge with the previous list
    assert cal._sessions == frozenset({D(2025, 6, 2)})
    assert cal._range == (D(2025, 6, 2), D(2025, 6, 2))
    assert cal.is_trading_day(D(2025, 3, 4))

    cal.load([])
    assert cal.source == "fallback"
    assert cal._sessions == frozenset() and cal._range is None


def _failing_iterable():
    yield D(2025, 1, 2)
    raise RuntimeError("feed broke")


@pytest.mark.parametrize(
    "bad, error",
    [
        (lambda: [D(2025, 1, 2), "2025-01-03"], TypeError),    # cannot be ordered against a date
        (lambda: [D(2025, 1, 2), 20250103], TypeError),
        (lambda: [D(2025, 1, 2), ["2025-01-03"]], TypeError),  # unhashable
        (_failing_iterable, RuntimeError),
        (lambda: 42, TypeError),                               # not iterable
    ],
)
@pytest.mark.parametrize("loaded_before", [None, [D(2025, 3, 3), D(2025, 3, 5)]])
def test_failed_load_leaves_calendar_unchanged(bad, error, loaded_before):
    cal = TradingCalendar()
    if loaded_before is not None:
        cal.load(loaded_before)
    sessions, span, source = cal._sessions, cal._range, cal.source
    with pytest.raises(error):
        cal.load(bad())
    assert cal._sessions is sessions
    assert cal._range is span
    assert cal.source == source


def test_constructor_state_and_annotations():
    cal = TradingCalendar()
    assert cal._now is trading._default_now
    assert cal._sessions == frozenset() and cal._range is None
    tick = object()
    assert TradingCalendar(now=tick)._now is tick        # neither tested nor called
    with pytest.raises(TypeError):
        TradingCalendar(lambda: None)
    assert type(cal).__mro__ == (TradingCalendar, object)
    ann = TradingCalendar.__dict__
    assert ann["__init__"].__annotations__ == {"now": "Callable[[], datetime] | None", "return": "None"}
    assert ann["load"].__annotations__ == {"sessions": "Sequence[date]", "return": "None"}
    assert ann["source"].fget.__annotations__ == {"return": "str"}
    assert ann["is_settled"].__annotations__ == {"end": "date | None", "return": "bool"}
    assert ann["_step"].__annotations__ == {"day": "date", "direction": "int", "return": "date"}
    assert trading._as_date.__annotations__ == {}


def test_default_clock_is_aware_market_time():
    before = dt.datetime.now(UTC)
    now = trading._default_now()
    after = dt.datetime.now(UTC)
    assert now.utcoffset() == dt.timedelta(hours=7)
    assert before <= now <= after


# --- last completed session ------------------------------------------------------------


@pytest.mark.parametrize(
    "clock, tz, expected",
    [
        ((2025, 3, 12, 14, 59, 59), None, D(2025, 3, 11)),
        ((2025, 3, 12, 14, 59, 59, 999999), None, D(2025, 3, 11)),
        ((2025, 3, 12, 15, 0, 0), None, D(2025, 3, 12)),
        ((2025, 3, 12, 23, 59), None, D(2025, 3, 12)),
        ((2025, 3, 10, 10, 0), None, D(2025, 3, 7)),           # Monday morning
        ((2025, 3, 15, 16, 0), None, D(2025, 3, 14)),          # Saturday
        ((2025, 1, 24, 15, 30), None, D(2025, 1, 24)),         # naive: already market time
        ((2025, 1, 24, 8, 30), UTC, D(2025, 1, 24)),           # 15:30 in UTC+7
        ((2025, 1, 24, 7, 59), UTC, D(2025, 1, 23)),           # 14:59 in UTC+7
        ((2025, 1, 24, 8, 0), UTC, D(2025, 1, 24)),            # 15:00 in UTC+7
        ((2025, 1, 24, 17, 0), UTC, D(2025, 1, 24)),           # Saturday 00:00 in UTC+7
        ((2025, 1, 23, 23, 30), dt.timezone(dt.timedelta(hours=-5)), D(2025, 1, 23)),  # 11:30 next day
    ],
)
def test_last_completed_session(clock, tz, expected):
    assert at(*clock, tz=tz).last_completed_session() == expected


def test_now_vn_keeps_naive_wall_time_and_converts_aware():
    naive = at(2025, 1, 24, 15, 30)._now_vn()
    assert naive == dt.datetime(2025, 1, 24, 15, 30, tzinfo=trading.VIETNAM_TZ)
    assert naive.tzinfo is trading.VIETNAM_TZ
    aware = at(2025, 1, 24, 8, 30, tz=UTC)._now_vn()
    assert aware.tzinfo is trading.VIETNAM_TZ
    assert (aware.hour, aware.minute) == (15, 30)


def test_clock_read_once_per_question_and_errors_propagate():
    reads = []

    def tick():
        reads.append(1)
        return dt.datetime(2025, 3, 12, 10, 0)

    cal = TradingCalendar(now=tick)
    cal.last_completed_session()
    assert len(reads) == 1
    cal.is_settled(D(2025, 3, 12))
    assert len(reads) == 2

    def broken():
        raise LookupError("no clock")

    with pytest.raises(LookupError, match="no clock"):
        TradingCalendar(now=broken).last_completed_session()
    with pytest.raises(AttributeError):
        TradingCalendar(now=lambda: "10:00").is_settled(D(2025, 3, 12))


# --- settled ranges --------------------------------------------------------------------


@pytest.mark.parametrize(
    "clock, end, settled",
    [
        ((2025, 3, 12, 10, 0), D(2025, 3, 11), True),
        ((2025, 3, 12, 10, 0), D(2025, 3, 12), False),
        ((2025, 3, 12, 15, 0), D(2025, 3, 12), True),
        ((2025, 3, 12, 15, 0), dt.datetime(2025, 3, 12, 9, 0), True),
        ((2025, 3, 12, 15, 0), D(2025, 3, 13), False),
        ((2025, 3, 14, 15, 0), D(2025, 3, 15), True),    # Friday closed: the weekend is settled
        ((2025, 3, 14, 15, 0), D(2025, 3, 16), True),
        ((2025, 3, 14, 15, 0), D(2025, 3, 17), False),
        ((2025, 3, 14, 14, 0), D(2025, 3, 15), False),
        ((2025, 1, 24, 15, 0), D(2025, 2, 2), True),     # Tết break after a closed session
        ((2025, 1, 24, 15, 0), D(2025, 2, 3), False),
    ],
)
def test_is_settled_on_trading_days(clock, end, settled):
    assert at(*clock).is_settled(end) is settled


def test_is_settled_none_is_false():
    assert at(2025, 3, 12, 15, 0).is_settled(None) is False


HOLIDAY_CASES = [
    # built-in holiday (Wednesday), nothing loaded: unconfirmed until 15:00
    ((10, 0), None, {D(2026, 9, 1): True, D(2026, 9, 2): False, D(2026, 9, 3): False, D(2026, 9, 30): False}),
    ((15, 0), None, {D(2026, 9, 2): True, D(2026, 9, 3): True, D(2026, 9, 4): False}),
    # a loaded list whose span covers the day and omits it confirms the holiday
    ((10, 0), [D(2026, 9, 1), D(2026, 9, 3), D(2026, 9, 4)], {D(2026, 9, 2): True, D(2026, 9, 3): False}),
    # a loaded list that ends before the holiday leaves it unconfirmed
    ((10, 0), [D(2026, 8, 31), D(2026, 9, 1)], {D(2026, 9, 1): True, D(2026, 9, 2): False}),
]


@pytest.mark.parametrize("time_of_day, sessions, expected", HOLIDAY_CASES)
def test_is_settled_on_a_built_in_holiday(time_of_day, sessions, expected):
    cal = at(2026, 9, 2, *time_of_day, tz=trading.VIETNAM_TZ, sessions=sessions)
    assert {end: cal.is_settled(end) for end in expected} == expected


@pytest.mark.parametrize(
    "sessions, today, unverified",
    [
        (None, D(2026, 9, 2), True),                                   # built-in holiday
        (None, D(2026, 9, 1), False),                                  # trading day
        (None, D(2026, 9, 5), False),                                  # Saturday
        ([D(2026, 9, 1), D(2026, 9, 3)], D(2026, 9, 2), False),       # confirmed by the span
        ([D(2026, 8, 3), D(2026, 8, 5)], D(2026, 8, 4), False),       # ordinary weekday left out of the list
        ([D(2026, 8, 3), D(2026, 8, 5)], D(2026, 9, 2), True),
    ],
)
def test_today_is_unverified_holiday(sessions, today, unverified):
    cal = TradingCalendar()
    if sessions:
        cal.load(sessions)
    assert cal._today_is_unverified_holiday(today) is unverified


# --- scan window -------------------------------------------------------------------------

GAP = [D(2025, 1, 2), D(2025, 6, 2)]


def test_no_session_within_the_window_raises_data_error():
    cal = at(2025, 4, 10, 10, 0, sessions=GAP)
    with pytest.raises(DataError) as info:
        cal.last_completed_session()
    assert str(info.value) == (
        "Không tìm được phiên giao dịch nào trong 60 ngày quanh 2025-04-10. "
        "Lịch giao dịch đang dùng có vẻ hỏng."
    )
    assert info.value.__cause__ is None
    with pytest.raises(DataError):
        cal.is_settled(D(2025, 4, 1))


@pytest.mark.parametrize(
    "day, direction, expected",
    [
        (D(2025, 3, 3), -1, D(2025, 1, 2)),     # 60 days back: still found
        (D(2025, 3, 4), -1, None),              # 61 days back
        (D(2025, 4, 3), 1, D(2025, 6, 2)),      # 60 days ahead
        (D(2025, 4, 2), 1, None),               # 61 days ahead
        (D(2025, 1, 2), 1, None),               # the start day itself is never tested
        (D(2025, 4, 3), 1.7, D(2025, 6, 2)),    # integer conversion of the direction
        (D(2025, 4, 3), True, D(2025, 6, 2)),
    ],
)
def test_step_window(day, direction, expected):
    cal = TradingCalendar()
    cal.load(GAP)
    if expected is None:
        with pytest.raises(DataError, match=f"60 ngày quanh {day.isoformat()}\\."):
            cal._step(day, direction)
    else:
        assert cal._step(day, direction) == expected


def test_step_direction_must_be_a_number():
    with pytest.raises(TypeError, match="direction"):
        TradingCalendar()._step(D(2025, 3, 3), "1")


def test_step_reads_the_window_size_at_each_call(monkeypatch):
    monkeypatch.setattr(trading, "_MAX_SCAN_DAYS", 2)
    cal = TradingCalendar()
    with pytest.raises(DataError, match="trong 2 ngày quanh 2025-03-07"):
        cal._step(D(2025, 3, 7), 1)          # Saturday and Sunday only
    assert cal._step(D(2025, 3, 8), 1) == D(2025, 3, 10)
