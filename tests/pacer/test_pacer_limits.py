"""Learning the limits: header readers, reset parsing, observe, seed and their clamps."""

from __future__ import annotations

import threading
from decimal import Decimal

import httpx
import pytest

from velmora._core import pacer

T0 = 1_700_000_000.0
WINDOW = 86400.0


class Text:
    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


class TestAsFloat:
    @pytest.mark.parametrize(
        "raw, expected",
        [
            (None, None), (True, None), (False, None),
            (5, 5.0), (2.5, 2.5), (Decimal("1.25"), 1.25), (" 7.5 \t", 7.5), ("1e3", 1000.0), ("-4", -4.0),
            (b"5", None), ("", None), ("abc", None), ("inf", None), ("-inf", None), ("nan", None),
            ("1e400", None), (float("inf"), None), (float("nan"), None), (10**400, None),
            (Text(ValueError("x")), None), (Text(TypeError("x")), None),
        ],
    )
    def test_values(self, raw, expected):
        result = pacer._as_float(raw)
        assert result == expected
        assert result is None or type(result) is float

    def test_other_errors_propagate(self):
        with pytest.raises(RuntimeError, match="boom"):
            pacer._as_float(Text(RuntimeError("boom")))


class TestHeader:
    def test_client_mapping_ignores_letter_case(self):
        headers = httpx.Headers({"x-pacer-limit": "1000"})
        assert pacer._header(headers, "X-Pacer-Limit") == "1000"

    def test_plain_dict_is_scanned_in_any_letter_case_first_match_wins(self):
        headers = {"Content-Type": "json", "X-PACER-LIMIT": "10", "x-pacer-limit": "20"}
        assert pacer._header(headers, "X-Pacer-Limit") == "10"
        assert pacer._header(headers, "X-Pacer-Reset") is None

    @pytest.mark.parametrize("headers", [{"X-Pacer-Limit": 5}, {"x-pacer-limit": 5}])
    def test_value_must_be_a_str(self, headers):
        with pytest.raises(TypeError, match="Expected str, got int"):
            pacer._header(headers, "X-Pacer-Limit")

    def test_name_must_be_a_str(self):
        with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got bytes\)$"):
            pacer._header({}, b"X-Pacer-Limit")

    @pytest.mark.parametrize(
        "item, error, message",
        [
            (5, TypeError, "cannot unpack non-iterable int object"),
            (("a",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
            (["a", "b", "c"], ValueError, r"too many values to unpack \(expected 2\)"),
        ],
    )
    def test_items_that_are_not_pairs(self, item, error, message):
        class Headers:
            def get(self, name):
                return None

            def items(self):
                return [item]

        with pytest.raises(error, match=message):
            pacer._header(Headers(), "X-Pacer-Limit")


class TestParseReset:
    @pytest.mark.parametrize(
        "raw, expected",
        [
            (None, None), ("abc", None), ("inf", None),
            ("0", T0), ("-5", T0), ("30", T0 + 30), (" 2.5 ", T0 + 2.5),
            ("999999999", T0 + 999999999),  # just below the threshold: relative
            ("1000000000", 1e9), (2e9, 2e9),  # absolute epoch times
        ],
    )
    def test_values(self, raw, expected):
        assert pacer.parse_reset(raw, now=T0) == expected

    def test_now_is_required_and_real(self):
        assert pacer.parse_reset("10", now=5) == 15.0
        with pytest.raises(TypeError, match="must be real number, not str"):
            pacer.parse_reset("10", now="5")
        with pytest.raises(TypeError):
            pacer.parse_reset("10", T0)


class TestParseResetsAt:
    @pytest.mark.parametrize(
        "raw", ["2025-01-01T00:00:00Z", "2025-01-01T00:00:00z", "2025-01-01T07:00:00", " 2025-01-01T00:00:00+00:00 "]
    )
    def test_forms_of_one_moment(self, raw):
        assert pacer.parse_resets_at(raw) == 1735689600.0

    @pytest.mark.parametrize("raw", [None, 1735689600, "", "   ", "tomorrow", "2025-13-01T00:00:00", b"2025-01-01"])
    def test_no_moment(self, raw):
        assert pacer.parse_resets_at(raw) is None

    def test_str_subclass_counts_as_text(self):
        class Stamp(str):
            pass

        assert pacer.parse_resets_at(Stamp("2025-01-01T00:00:00Z")) == 1735689600.0


def headers(limit=None, remaining=None, reset=None):
    out = {}
    for name, value in (("X-Pacer-Limit", limit), ("X-Pacer-Remaining", remaining), ("X-Pacer-Reset", reset)):
        if value is not None:
            out[name] = value
    return out


class TestObserve:
    def test_learns_from_response_headers(self, bucket):
        bucket.observe(httpx.Headers(headers("1000", "998", "3600")))
        assert bucket._limit == 1000.0
        assert bucket._remaining == 998.0
        assert bucket._tokens == 16.0
        assert bucket._reset_at == T0 + 3600
        assert bucket._known is True

    async def test_limit_alone_leaves_the_bucket_unknown(self, bucket, sleeps):
        bucket.observe(headers(limit="1000", reset="60"))
        assert bucket._limit == 1000.0 and bucket._reset_at == T0 + 60
        assert bucket._known is False
        for _ in range(20):
            await bucket.acquire(budget=0)
        assert sleeps.calls == [] and bucket._remaining == 0.0

    @pytest.mark.parametrize("limit, expected", [("-1", 0.0), ("0", 0.0), ("500", 500.0), ("nan", 0.0)])
    def test_limit_values(self, bucket, limit, expected):
        bucket._limit = 0.0
        bucket.observe(headers(limit=limit))
        assert bucket._limit == expected

    def test_negative_limit_keeps_the_previous_one(self, bucket):
        bucket.observe(headers(limit="700"))
        bucket.observe(headers(limit="-1"))
        assert bucket._limit == 700.0

    @pytest.mark.parametrize(
        "reset, expected",
        [
            ("0", T0), ("-5", T0), ("3600", T0 + 3600),
            (str(T0 - 100), T0),  # absolute time in the past: now
            (str(T0 + 10 * WINDOW), T0 + 2 * WINDOW),  # absolute time too far ahead
            ("999999999", T0 + 2 * WINDOW),  # relative, clamped
        ],
    )
    def test_reset_is_clamped(self, bucket, reset, expected):
        bucket.observe(headers(remaining="10", reset=reset))
        assert bucket._reset_at == expected

    @pytest.mark.parametrize(
        "remaining, reset, expected",
        [("0", "2", T0 + 5), ("0", "3600", T0 + 3600), ("-3", "2", T0 + 5), ("0.5", "2", T0 + 2)],
    )
    def test_exhausted_window_ends_no_sooner_than_the_floor(self, bucket, remaining, reset, expected):
        bucket.observe(headers(remaining=remaining, reset=reset))
        assert bucket._reset_at == expected
        assert bucket._remaining == max(float(remaining), 0.0)
        assert bucket._tokens == min(16.0, max(float(remaining), 0.0))

    def test_floor_applies_to_the_reset_already_known(self, bucket, clock):
        bucket.observe(headers(remaining="10", reset="100"))
        clock.t = T0 + 99.5
        bucket.observe(headers(remaining="0"))
        assert bucket._reset_at == clock.t + 5

    @pytest.mark.parametrize("remaining", ["inf", "nan", "", "many"])
    def test_unusable_remaining_counts_as_absent(self, bucket, remaining):
        bucket.observe(headers(remaining=remaining))
        assert bucket._known is False and bucket._remaining == 0.0

    def test_every_observation_commits_the_refill(self, bucket, clock):
        bucket.observe(headers(remaining="1000", reset="1000"))
        bucket._tokens = 0.0
        clock.t = T0 + 10
        bucket.observe({})
        assert bucket._updated_at == T0 + 10
        assert bucket._tokens == pytest.approx(10 * 1000 / 990)

    def test_bad_header_value_propagates_and_releases_the_lock(self, bucket):
        with pytest.raises(TypeError, match="Expected str, got int"):
            bucket.observe({"X-Pacer-Remaining": 5})
        assert not bucket._lock.locked()

    def test_module_readers_are_looked_up_at_each_call(self, bucket, monkeypatch):
        monkeypatch.setattr(pacer, "_REMAINING_HEADER", "X-Other-Remaining")
        bucket.observe({"X-Other-Remaining": "42"})
        assert bucket._remaining == 42.0


class TestSeed:
    @pytest.mark.parametrize(
        "concurrency, capacity",
        [(4, 8.0), (20, 16.0), (0.3, 1.0), ("3", 6.0), (0, 16.0), (-2, 16.0), ("many", 16.0), (True, 16.0),
         (None, 16.0)],
    )
    def test_capacity_from_the_account_concurrency(self, bucket, concurrency, capacity):
        bucket.seed({"max_concurrency": concurrency})
        assert bucket._capacity == capacity

    def test_tokens_are_cut_to_a_smaller_capacity(self, bucket):
        bucket.seed({"max_concurrency": 2})
        assert (bucket._capacity, bucket._tokens) == (4.0, 4.0)

    def test_learns_the_account_limits(self, bucket):
        bucket.seed({"requests_per_day": "5000", "requests_remaining": 4000, "resets_at": "2023-11-15T12:00:00"})
        assert bucket._limit == 5000.0
        assert bucket._remaining == 4000.0
        assert bucket._reset_at == 1700024400.0  # noon in UTC+7
        assert bucket._known is True

    @pytest.mark.parametrize("resets_at", ["soon", 1700024400, None])
    def test_unusable_reset_keeps_the_current_one(self, bucket, resets_at):
        bucket.seed({"requests_remaining": 10, "resets_at": resets_at})
        assert bucket._reset_at == T0 + WINDOW

    def test_without_remaining_the_bucket_stays_unknown(self, bucket):
        bucket.seed({"requests_per_day": 5000, "resets_at": "2023-11-15T12:00:00+07:00"})
        assert (bucket._limit, bucket._reset_at, bucket._known) == (5000.0, 1700024400.0, False)

    def test_limits_without_get(self, bucket):
        with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
            bucket.seed([])
        assert not bucket._lock.locked()

    def test_seed_from_another_thread(self, bucket):
        worker = threading.Thread(target=bucket.seed, args=({"requests_remaining": 7},))
        worker.start()
        worker.join(5)
        assert bucket.state["remaining"] == 7.0 and bucket.state["known"] == 1.0


class TestApply:
    def test_argument_checks(self, bucket):
        with pytest.raises(TypeError, match=r"^Argument 'limit' has incorrect type \(expected float, got str\)$"):
            bucket._apply(T0, limit="1", remaining=None, reset_at=None)
        with pytest.raises(TypeError, match="must be real number, not str"):
            bucket._apply("now", limit=None, remaining=None, reset_at=None)
        with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'reset_at'"):
            bucket._apply(T0, limit=None, remaining=None)

    def test_rolls_an_ended_window_before_storing(self, bucket):
        bucket._pending_next_window = 2.0
        bucket._limit = 100.0
        bucket._apply(T0 + WINDOW, limit=None, remaining=None, reset_at=None)
        assert bucket._remaining == 98.0
        assert bucket._pending_next_window == 0.0
        assert bucket._reset_at == T0 + 2 * WINDOW
