"""The circuit breaker: closed, open and half-open states."""

from __future__ import annotations

import dataclasses

import pytest

from velmora._core.transport.retry import CircuitBreaker


def breaker_after(times, **options):
    breaker = CircuitBreaker(**options)
    for t in times:
        breaker.record_failure(now=t)
    return breaker


def test_record_shape():
    breaker = CircuitBreaker()
    assert [f.name for f in dataclasses.fields(breaker)] == ["threshold", "reset_after", "_consecutive_failures",
                                                              "_opened_at"]
    assert CircuitBreaker.__annotations__ == {"threshold": "int", "reset_after": "float",
                                              "_consecutive_failures": "int", "_opened_at": "float | None"}
    assert repr(breaker) == "CircuitBreaker(threshold=5, reset_after=10.0, _consecutive_failures=0, _opened_at=None)"
    assert CircuitBreaker(2, 1.0) == CircuitBreaker(threshold=2, reset_after=1.0)
    assert not hasattr(breaker, "__dict__")
    with pytest.raises(TypeError, match="unhashable"):
        hash(breaker)


def test_closed_until_the_threshold():
    breaker = breaker_after([1, 2, 3, 4])
    assert breaker.is_open(now=4) is False
    assert (breaker._consecutive_failures, breaker._opened_at) == (4, None)
    assert CircuitBreaker().is_open(now=-1e9) is False


class TestOpenAndHalfOpen:
    @pytest.fixture
    def opened(self):
        return breaker_after([1, 2, 3, 4, 100])

    def test_opens_at_the_threshold_and_stays_open_until_reset_after(self, opened):
        assert opened._opened_at == 100.0 and type(opened._opened_at) is float
        assert opened.is_open(now=109.99) is True
        assert opened.is_open(now=99) is True  # a clock before the opening: still open

    def test_half_open_answer_leaves_one_failure_to_reopen(self, opened):
        assert opened.is_open(now=110.0) is False
        assert (opened._consecutive_failures, opened._opened_at) == (4, None)
        assert opened.is_open(now=110.5) is False  # every attempt goes ahead while half-open
        opened.record_failure(now=111)
        assert opened._opened_at == 111.0
        assert opened.is_open(now=120.9) is True

    def test_success_after_half_open_clears_the_count(self, opened):
        opened.is_open(now=110.0)
        opened.record_success()
        opened.record_failure(now=111)
        assert (opened._consecutive_failures, opened._opened_at) == (1, None)

    def test_failures_while_open_keep_the_opening_time(self, opened):
        opened.record_failure(now=101)
        opened.record_failure(now=102)
        assert (opened._consecutive_failures, opened._opened_at) == (7, 100.0)

    def test_success_closes_at_once(self, opened):
        opened.record_success()
        assert (opened._consecutive_failures, opened._opened_at) == (0, None)
        assert opened.is_open(now=101) is False


def test_threshold_one_opens_on_every_failure():
    breaker = breaker_after([1], threshold=1)
    assert breaker.is_open(now=5) is True
    assert breaker.is_open(now=11) is False
    assert breaker._consecutive_failures == 0
    breaker.record_failure(now=12)
    assert (breaker._consecutive_failures, breaker._opened_at) == (1, 12.0)


class TestArguments:
    def test_now_must_be_real_and_nothing_changes(self):
        breaker = breaker_after([1, 2, 3, 4, 5])
        before = dataclasses.astuple(breaker)
        with pytest.raises(TypeError, match="^must be real number, not str$"):
            breaker.is_open(now="20")
        with pytest.raises(TypeError, match="^must be real number, not str$"):
            breaker.record_failure(now="20")
        assert dataclasses.astuple(breaker) == before

    @pytest.mark.parametrize(
        "call",
        [lambda b: b.is_open(20), lambda b: b.is_open(), lambda b: b.record_failure(now=1, extra=2),
         lambda b: b.record_success(1)],
    )
    def test_arity_errors(self, call):
        with pytest.raises(TypeError):
            call(CircuitBreaker())
