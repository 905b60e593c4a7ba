"""Answers that are not envelopes: whatever is not a mapping is refused as a
schema mismatch before anything is read from it, on a first or a follow-up
page, alone or among other chunks, and through a real engine over HTTP."""

from __future__ import annotations

import collections
import types

import pytest

from velmora.exceptions import SchemaMismatchError

NOT_ENVELOPES = [
    pytest.param(None, id="null"),
    pytest.param(123, id="number"),
    pytest.param(True, id="true"),
    pytest.param("maintenance", id="text"),
    pytest.param([{"symbol": "HPG", "close": 27_000}], id="rows"),
    pytest.param([["data", []]], id="pairs"),
]


def mismatch(received):
    return (
        f"Response không đúng hình dạng envelope: thiếu mảng `data`. Nhận được {received}. "
        "Thường là do `base_url` đang trỏ tới một API khác — hãy kiểm tra `VELMORA_BASE_URL`."
    )


def first_page(body):
    """Every chunk answers `body` at once."""
    return {"server": lambda codes, cursor: body}


def follow_up(body):
    """The first page is fine and points on; the second is `body`."""
    return {
        "server": lambda codes, cursor: body if cursor else {"data": [codes], "meta": {"next_cursor": "c1"}},
        "follow_cursor": True,
    }


def middle_chunk(body):
    """Three chunks of one code; only "B" answers `body`."""
    return {
        "server": lambda codes, cursor: body if codes == "B" else {"data": [codes]},
        "limits": {"max_symbols_per_request": 1},
    }


@pytest.mark.parametrize("where, codes, calls", [
    (first_page, ["A"], 1),
    (follow_up, ["A"], 2),
    (middle_chunk, ["A", "B", "C"], 3),
])
@pytest.mark.parametrize("body", NOT_ENVELOPES)
async def test_answer_that_is_not_a_mapping_is_a_schema_mismatch(planner, make_engine, body, where, codes,
                                                                 calls):
    setup = where(body)
    follow_cursor = setup.pop("follow_cursor", False)
    engine = make_engine(**setup)
    with pytest.raises(SchemaMismatchError) as info:
        await planner.gather_pages(engine, "eod.ohlcv", symbols=codes, params={}, follow_cursor=follow_cursor)
    assert str(info.value) == mismatch(type(body).__name__)
    assert len(engine.calls) == calls


@pytest.mark.parametrize("body", NOT_ENVELOPES)
def test_refusal_matches_the_watchlists(body):
    from velmora._core import planner, watchlist

    with pytest.raises(SchemaMismatchError) as from_watchlist:
        watchlist.shape("watchlist.list", body)
    assert str(from_watchlist.value) == mismatch(type(body).__name__)
    assert planner.SchemaMismatchError is SchemaMismatchError


async def test_refused_answer_is_not_read(planner, make_engine):
    reads = []

    class Pairs(list):
        def __iter__(self):
            reads.append("__iter__")
            return super().__iter__()

        def __getitem__(self, index):
            reads.append("__getitem__")
            return super().__getitem__(index)

        def keys(self):
            reads.append("keys")
            return []

    engine = make_engine(server=lambda codes, cursor: Pairs([("data", [codes])]))
    with pytest.raises(SchemaMismatchError, match="Nhận được Pairs\\."):
        await planner.gather_pages(engine, "eod.ohlcv", symbols=["A"], params={})
    assert reads == []


class ReadOnly(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Envelope(dict):
    pass


@pytest.mark.parametrize("make", [
    pytest.param(dict, id="dict"),
    pytest.param(Envelope, id="dict-subclass"),
    pytest.param(lambda **items: types.MappingProxyType(items), id="mapping-proxy"),
    pytest.param(ReadOnly, id="abstract-mapping"),
])
async def test_any_mapping_is_a_page_copied_into_a_dict(planner, make_engine, make):
    answers = {None: make(data=[1], meta={"next_cursor": "c1"}), "c1": make(data=[2])}
    engine = make_engine(server=lambda codes, cursor: answers[cursor])
    pages = await planner.gather_pages(engine, "funds.nav", symbols=["A"], params={}, follow_cursor=True)
    assert pages == [{"data": [1], "meta": {"next_cursor": "c1"}}, {"data": [2]}]
    assert all(type(page) is dict for page in pages)


# --- through the engine over loopback HTTP -----------------------------------------


@pytest.fixture(scope="module")
def odd_server():
    """The loopback API, whose daily prices answer whatever `body` is set to."""
    from loopback_api import ApiServer

    class OddServer(ApiServer):
        body = None

        def _eod(self, query):
            return self.body

    with OddServer() as server:
        yield server


@pytest.mark.parametrize("body", NOT_ENVELOPES)
async def test_fetch_over_http_refuses_a_body_that_is_not_an_envelope(odd_server, clean_velmora_environment,
                                                                      body):
    from velmora._core.config import resolve
    from velmora._core.engine import Engine

    odd_server.body = body
    engine = Engine(resolve(api_key=odd_server.api_key, base_url=odd_server.base_url))
    try:
        with pytest.raises(SchemaMismatchError) as info:
            await engine.fetch("eod.ohlcv", symbols="hpg", start="2024-12-02", end="2024-12-06")
    finally:
        await engine.aclose()
    assert str(info.value) == mismatch(type(body).__name__)
    assert odd_server.requests_to("/market-data/eod/ohlcv")[-1].query["symbols"] == "HPG"
