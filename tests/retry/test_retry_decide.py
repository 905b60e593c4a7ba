"""The retry policy: decision table, backoff, Retry-After and the decision record."""

from __future__ import annotations

import dataclasses
import random
import time

import pytest

from velmora._core.transport import retry

T0 = 1_700_000_000.0
DATE_T0_PLUS_30 = "Tue, 14 Nov 2023 22:13:50 GMT"
SERVER = "Retry-After cua server"
NOT_IDEMPOTENT = (
    "thao tac khong idempotent va server co the da xu ly request nay; goi lai la tao ra mot ban ghi thu hai"
)


class Top:
    """A random source that always draws the upper bound."""

    def __init__(self):
        self.calls = []

    def uniform(self, low, high):
        self.calls.append((low, high))
        return high


def test_module_constants():
    assert retry.RETRYABLE_STATUS == frozenset({429, 500, 502, 503, 504})
    assert retry.FATAL_STATUS == frozenset({400, 401, 403, 404, 409, 422, 426})
    assert retry.REJECTED_STATUS == frozenset({429})
    assert all(type(s) is frozenset for s in (retry.RETRYABLE_STATUS, retry.FATAL_STATUS, retry.REJECTED_STATUS))
    assert (retry.MAX_BACKOFF, retry.BASE_BACKOFF) == (8.0, 0.25)


BASE = dict(attempt=0, max_retries=3, status=503, remaining_budget=10.0)

DECISIONS = [
    ("attempts-used-up", dict(attempt=3), (False, 0.0, "het so lan thu")),
    ("attempts-tested-first", dict(attempt=3, remaining_budget=0.0, status=404), (False, 0.0, "het so lan thu")),
    ("no-retries-allowed", dict(max_retries=0, is_transport_error=True), (False, 0.0, "het so lan thu")),
    ("budget-zero", dict(remaining_budget=0.0), (False, 0.0, "het ngan sach thoi gian")),
    ("budget-negative", dict(remaining_budget=-1.0, status=404), (False, 0.0, "het ngan sach thoi gian")),
    ("fatal-status", dict(status=404), (False, 0.0, "HTTP 404 tat dinh, thu lai vo ich")),
    ("fatal-even-for-transport-flag", dict(status=422, is_transport_error=True),
     (False, 0.0, "HTTP 422 tat dinh, thu lai vo ich")),
    ("status-outside-both-sets", dict(status=418), (False, 0.0, "HTTP 418 khong nam trong dien thu lai")),
    ("status-501", dict(status=501, retry_after="1"), (False, 0.0, "HTTP 501 khong nam trong dien thu lai")),
    ("no-status-no-transport-error", dict(status=None), (False, 0.0, "HTTP None khong nam trong dien thu lai")),
    ("not-idempotent-after-500", dict(status=500, idempotent=False), (False, 0.0, NOT_IDEMPOTENT)),
    ("not-idempotent-request-sent", dict(status=None, is_transport_error=True, idempotent=False),
     (False, 0.0, NOT_IDEMPOTENT)),
    ("not-idempotent-after-429", dict(status=429, idempotent=False), (True, 0.25, "backoff")),
    ("not-idempotent-never-sent",
     dict(status=None, is_transport_error=True, idempotent=False, request_sent=False), (True, 0.25, "backoff")),
    ("transport-error", dict(status=None, is_transport_error=True, attempt=2), (True, 1.0, "backoff")),
    ("server-delay", dict(retry_after="2"), (True, 2.0, SERVER)),
    ("server-delay-zero-beats-backoff", dict(retry_after="0", attempt=2), (True, 0.0, SERVER)),
    ("server-delay-negative", dict(retry_after="-3"), (True, 0.0, SERVER)),
    ("server-date-in-the-past", dict(retry_after=DATE_T0_PLUS_30), (True, 0.0, SERVER)),
    ("server-delay-equal-to-budget", dict(retry_after="10"), (True, 10.0, SERVER)),
    ("server-delay-too-long", dict(retry_after="120"), (False, 0.0, "can cho 120.0s nhung chi con 10.0s")),
    ("backoff-too-long", dict(attempt=5, max_retries=9, remaining_budget=5),
     (False, 0.0, "can cho 8.0s nhung chi con 5.0s")),
    ("unreadable-retry-after", dict(retry_after="soon", attempt=1), (True, 0.5, "backoff")),
    ("infinite-retry-after", dict(retry_after="inf", attempt=1), (True, 0.5, "backoff")),
    ("nan-retry-after", dict(retry_after="nan"), (True, 0.25, "backoff")),
    ("overflowing-retry-after", dict(retry_after="1e999", attempt=2), (True, 1.0, "backoff")),
    ("overflowing-retry-after-date", dict(retry_after="Mon, 99999999999999999999 Jan 2024 00:00:00 GMT", attempt=1),
     (True, 0.5, "backoff")),
]


@pytest.mark.parametrize("overrides, expected", [d[1:] for d in DECISIONS], ids=[d[0] for d in DECISIONS])
def test_decide(overrides, expected):
    decision = retry.decide(**{**BASE, **overrides}, rng=Top())
    assert type(decision) is retry.RetryDecision
    assert (decision.retry, decision.delay, decision.reason) == expected


class TestDecideArguments:
    def test_keyword_only_and_status_required(self):
        with pytest.raises(TypeError, match="positional"):
            retry.decide(0, max_retries=3, status=503, remaining_budget=1.0)
        with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'status'"):
            retry.decide(attempt=0, max_retries=3, remaining_budget=1.0)

    @pytest.mark.parametrize(
        "overrides, reason",
        [
            (dict(status=404.5), "HTTP 404 tat dinh, thu lai vo ich"),  # truncated to an int
            (dict(attempt=2.9, max_retries=3, retry_after="999"), "can cho 999.0s nhung chi con 10.0s"),
            (dict(attempt=True, max_retries=1), "het so lan thu"),
            (dict(status=None, is_transport_error=[1]), "backoff"),
            (dict(remaining_budget=10), "backoff"),
        ],
    )
    def test_conversions(self, overrides, reason):
        assert retry.decide(**{**BASE, **overrides}, rng=Top()).reason == reason

    @pytest.mark.parametrize(
        "overrides, message",
        [
            (dict(attempt="1"), r"^Argument 'attempt' has incorrect type \(expected int, got str\)$"),
            (dict(status="503"), r"^Argument 'status' has incorrect type \(expected int, got str\)$"),
            (dict(retry_after=b"2"), r"^Argument 'retry_after' has incorrect type \(expected str, got bytes\)$"),
            (dict(remaining_budget="10"), r"^must be real number, not str$"),
        ],
    )
    def test_type_errors(self, overrides, message):
        with pytest.raises(TypeError, match=message):
            retry.decide(**{**BASE, **overrides})

    def test_module_names_are_looked_up_at_each_call(self, monkeypatch):
        monkeypatch.setattr(retry, "RETRYABLE_STATUS", frozenset({418}))
        monkeypatch.setattr(retry, "backoff_delay", lambda attempt, rng=None: 1.5)
        assert retry.decide(**{**BASE, "status": 418}) == retry.RetryDecision(True, 1.5, "backoff")
        monkeypatch.setattr(retry, "parse_retry_after", lambda value: 3.0)
        assert retry.decide(**{**BASE, "status": 418}) == retry.RetryDecision(True, 3.0, SERVER)

    def test_random_source_errors_propagate(self):
        class Broken:
            def uniform(self, low, high):
                raise RuntimeError("no entropy")

        with pytest.raises(RuntimeError, match="no entropy"):
            retry.decide(**BASE, rng=Broken())


class TestBackoff:
    @pytest.mark.parametrize(
        "attempt, cap",
        [(-1, 0.125), (0, 0.25), (1, 0.5), (2, 1.0), (3, 2.0), (4, 4.0), (5, 8.0), (9, 8.0), (1023, 8.0),
         (1024, 8.0), (10**6, 8.0), (10**30, 8.0), (-(10**30), 0.0), (2.9, 1.0), (True, 0.5)],
    )
    def test_cap_of_each_attempt(self, attempt, cap):
        rng = Top()
        assert retry.backoff_delay(attempt, rng=rng) == cap
        assert rng.calls == [(0.0, cap)]
        assert all(type(v) is float for v in rng.calls[0])

    @pytest.mark.parametrize("attempt, cap", [(0, 0.25), (3, 2.0), (5, 8.0), (9, 8.0)])
    def test_full_jitter_within_the_cap(self, attempt, cap):
        delays = [retry.backoff_delay(attempt) for _ in range(200)]
        assert all(0.0 <= d <= cap for d in delays)
        assert len(set(delays)) > 1

    def test_random_source(self, monkeypatch):
        random.seed(1234)
        expected = random.uniform(0.0, 2.0)
        random.seed(1234)
        assert retry.backoff_delay(3) == expected  # the interpreter's shared generator

        class Empty(Top):
            def __bool__(self):
                return False

        empty = Empty()
        retry.backoff_delay(3, rng=empty)
        assert empty.calls == []  # a falsy source is not used

        module_source = Top()
        monkeypatch.setattr(retry, "random", module_source)
        assert retry.backoff_delay(attempt=1) == 0.5
        assert module_source.calls == [(0.0, 0.5)]

    def test_draw_is_returned_unchanged(self):
        draw = object()

        class Source:
            def uniform(self, low, high):
                return draw

        assert retry.backoff_delay(0, rng=Source()) is draw

    def test_attempt_type_error(self):
        with pytest.raises(TypeError, match=r"^Argument 'attempt' has incorrect type \(expected int, got str\)$"):
            retry.backoff_delay("1")


class TestParseRetryAfter:
    @pytest.mark.parametrize(
        "value, expected",
        [
            (None, None), ("", None), ("   ", None), (" 5 ", 5.0), ("2.5", 2.5), ("1e1", 10.0), ("-3", 0.0),
            ("0", 0.0), ("soon", None), ("inf", None), ("-inf", None), ("nan", None), ("1e999", None),
            (DATE_T0_PLUS_30, 30.0),
            ("Tue, 14 Nov 2023 22:13:00 GMT", 0.0),  # before now
            ("Tue, 14 Nov 2023 22:13:50 -0000", 30.0),  # no zone: UTC
            ("Tue, 14 Nov 2023 23:14:20 +0100", 60.0),
            # Dates that cannot be read count as absent, whatever the parser
            # raises for them.
            ("Mon, 99999999999999999999 Jan 2024 00:00:00 GMT", None),
            ("Mon, 01 Jan 2024 00:00:00 +99999999999999999999", None),
            ("Mon, 01 Jan 99999 00:00:00 GMT", None),
            ("Mon, 01 Jan 2024 99:00:00 GMT", None),
        ],
    )
    def test_values(self, value, expected):
        assert retry.parse_retry_after(value, now=T0) == expected

    @pytest.mark.parametrize("error", [RuntimeError("parser bug"), LookupError("no such month"), OverflowError()])
    def test_any_error_of_the_date_parser_means_absent(self, monkeypatch, error):
        def parser(text):
            raise error

        monkeypatch.setattr(retry.email.utils, "parsedate_to_datetime", parser)
        assert retry.parse_retry_after(DATE_T0_PLUS_30, now=T0) is None

    def test_an_interrupt_in_the_date_parser_is_not_swallowed(self, monkeypatch):
        def parser(text):
            raise KeyboardInterrupt

        monkeypatch.setattr(retry.email.utils, "parsedate_to_datetime", parser)
        with pytest.raises(KeyboardInterrupt):
            retry.parse_retry_after(DATE_T0_PLUS_30, now=T0)

    def test_now_defaults_to_the_wall_clock(self, monkeypatch):
        monkeypatch.setattr(time, "time", lambda: T0 + 10)
        assert retry.parse_retry_after(DATE_T0_PLUS_30) == 20.0
        assert retry.parse_retry_after(DATE_T0_PLUS_30, now=int(T0)) == 30.0

    def test_type_errors(self):
        class Header(str):
            pass

        with pytest.raises(TypeError, match=r"^Argument 'value' has incorrect type \(expected str, got bytes\)$"):
            retry.parse_retry_after(b"5")
        with pytest.raises(TypeError, match=r"^Argument 'value' has incorrect type \(expected str, got Header\)\. Subclasses of built-in types are refused: pass a plain str\.$"):
            retry.parse_retry_after(Header("5"))
        with pytest.raises(TypeError, match=r"^Argument 'now' has incorrect type \(expected float, got str\)$"):
            retry.parse_retry_after("5", now="0")


@pytest.mark.parametrize(
    "status, request_sent, expected",
    [(None, False, True), (None, True, False), (429, True, True), (429, False, True), (500, True, False),
     (500, False, False), (404, False, False)],
)
def test_server_certainly_did_nothing(status, request_sent, expected):
    assert retry._server_certainly_did_nothing(status, request_sent=request_sent) is expected


class TestRetryDecision:
    def test_defaults_and_shape(self):
        decision = retry.RetryDecision(True)
        assert (decision.retry, decision.delay, decision.reason) == (True, 0.0, "")
        assert repr(decision) == "RetryDecision(retry=True, delay=0.0, reason='')"
        assert retry.RetryDecision.__annotations__ == {"retry": "bool", "delay": "float", "reason": "str"}
        assert not hasattr(decision, "__dict__")

    def test_frozen_equal_and_hashable(self):
        a = retry.RetryDecision(True, 1.0, "backoff")
        b = retry.RetryDecision(retry=True, delay=1.0, reason="backoff")
        assert a == b and hash(a) == hash(b)
        assert a != retry.RetryDecision(True, 2.0, "backoff")
        with pytest.raises(dataclasses.FrozenInstanceError):
            a.delay = 2.0
