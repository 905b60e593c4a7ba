"""A transport reads each rate-limit header of a response once, for its
`rate_limit` record and for its bucket, and its bucket learns exactly what
`observe` would have learned from the same headers."""

from __future__ import annotations

import httpx
import pytest

from velmora._core import pacer
from velmora._core.config import resolve
from velmora._core.transport.http import Transport

T0 = 1_700_000_000.0

HEADER_SETS = [
    {"X-Pacer-Limit": "1000", "X-Pacer-Remaining": "640", "X-Pacer-Reset": "3600"},
    {"x-pacer-limit": " 100 ", "X-PACER-REMAINING": "7.5"},
    {"X-Pacer-Remaining": "-3", "X-Pacer-Reset": "+12"},
    {"X-Pacer-Limit": "", "X-Pacer-Remaining": "many", "X-Pacer-Reset": "soon"},
    {"X-Pacer-Remaining": "0", "X-Pacer-Reset": "2"},
    {"X-Pacer-Remaining": "1e3", "X-Pacer-Reset": str(T0 + 50)},
    {"X-Pacer-Remaining": "inf", "Content-Type": "application/json"},
    {},
]


@pytest.fixture
def transport(clock, sleeps):
    t = Transport(resolve(api_key="test-key", base_url="http://127.0.0.1:9"))
    t.bucket = pacer.TokenBucket(clock=clock, sleep=sleeps)
    return t


@pytest.fixture
def header_reads(monkeypatch):
    """Counts the lookups made in the HTTP client's header mapping."""
    reads = []
    lookup = httpx.Headers.get

    def get(self, key, default=None):
        reads.append(key)
        return lookup(self, key, default)

    monkeypatch.setattr(httpx.Headers, "get", get)
    return reads


@pytest.mark.parametrize("first", HEADER_SETS)
@pytest.mark.parametrize("second", HEADER_SETS[:2] + HEADER_SETS[-1:])
async def test_bucket_learns_what_observe_would(transport, clock, sleeps, fields, first, second):
    twin = pacer.TokenBucket(clock=clock, sleep=sleeps)
    for headers in (first, second):
        response = httpx.Response(200, headers=headers)
        transport._absorb_headers(response)
        twin.observe(response.headers)
        assert fields(transport.bucket) == fields(twin)
        clock.t += 1.5
        await transport.bucket.acquire(budget=100)
        await twin.acquire(budget=100)
        assert fields(transport.bucket) == fields(twin)
    assert sleeps.calls[::2] == sleeps.calls[1::2]


def test_each_header_is_read_once(transport, header_reads):
    transport._absorb_headers(httpx.Response(200, headers=HEADER_SETS[0]))
    assert header_reads == ["X-Pacer-Limit", "X-Pacer-Remaining", "X-Pacer-Reset"]
    assert transport.rate_limit == {"limit": 1000, "remaining": 640, "reset": 3600}
    assert transport.bucket._remaining == 640.0


class OwnBucket(pacer.TokenBucket):
    def observe(self, headers):
        self.seen = headers


class Recorder:
    def observe(self, headers):
        self.seen = headers


@pytest.mark.parametrize("make", [lambda clock: OwnBucket(clock=clock), lambda clock: Recorder()],
                         ids=["subclass", "stand-in"])
def test_a_bucket_of_another_kind_gets_the_header_mapping(transport, clock, make):
    transport.bucket = bucket = make(clock)
    response = httpx.Response(200, headers=HEADER_SETS[0])
    transport._absorb_headers(response)
    assert bucket.seen is response.headers
    assert transport.rate_limit == {"limit": 1000, "remaining": 640, "reset": 3600}


def test_another_header_mapping_goes_through_observe(transport):
    class Response:
        headers = {"x-pacer-REMAINING": "12"}  # found only by the bucket's scan in any letter case

    transport._absorb_headers(Response())
    assert transport.rate_limit == {}
    assert transport.bucket._remaining == 12.0 and transport.bucket._known is True


def test_a_table_of_other_headers_leaves_the_bucket_its_own_reading(transport, monkeypatch, header_reads):
    from velmora._core.transport import http

    monkeypatch.setattr(http, "_RATE_LIMIT_HEADERS", (("X-Other-Limit", "limit"), ("X-Pacer-Reset", "reset")))
    transport._absorb_headers(httpx.Response(200, headers={"X-Other-Limit": "5", **HEADER_SETS[0]}))
    assert transport.rate_limit == {"limit": 5, "reset": 3600}
    assert (transport.bucket._limit, transport.bucket._remaining) == (1000.0, 640.0)
    assert header_reads[:2] == ["X-Other-Limit", "X-Pacer-Reset"] and len(header_reads) == 5
