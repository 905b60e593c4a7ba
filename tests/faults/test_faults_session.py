"""Sessions against the faulty server: calls and watchlist writes end in
their result or their documented error within the deadline, a watchlist
is never created twice, and tables fetched in chunks and pages through
failing requests hold every row exactly once, from the cache as well as
from single-flight fetches."""

from __future__ import annotations

import asyncio
import collections
import datetime
import functools
import threading
import time

import pytest
from faultcheck import (
    BREAKER_NOTE,
    DEADLINE,
    MAX_BACKOFF,
    TIMEOUT,
    AttemptLog,
    LagMeter,
    check_outcome,
    run_all,
    timed,
)
from faultserver import MarketApp, Stories, eod_row, nav_row, weekdays

from velmora import exceptions as exc
from velmora._core.transport import http as transport_http
from velmora._core.transport import retry

START = datetime.date(2024, 3, 1)
END = datetime.date(2024, 3, 29)
SYMBOLS = [f"S{i:02d}" for i in range(45)]
FUNDS = ["FA", "FB", "FC", "FD", "FE", "FF"]

# Stories that a request survives with three retries within the deadline.
SURVIVABLE = [
    (6, ()),
    (2, ("s503",)),
    (2, ("s500", "s502", "s504")),
    (2, ("r429",)),
    (1, ("r429n", "r503ra")),
    (2, ("reset",)),
    (1, ("close", "trunc")),
    (1, ("hang",)),
    (1, ("stall", "s503")),
]

# A deadline that those stories fit in even on a busy machine: the longest
# takes one timeout and two short attempts.
SURVIVABLE_DEADLINE = 3 * TIMEOUT

# Stories of the mass test: some end in errors.
MIXED = SURVIVABLE + [
    (2, ("s503",) * 4),
    (1, ("r429long",)),
    (1, ("badjson",)),
    (1, ("html",)),
    (1, ("hang", "hang", "hang")),
    (1, ("s503", "reset", "trunc", "close")),
]


def expected_eod(symbols, start=START, end=END):
    return [eod_row(s, d) for s in sorted(symbols) for d in weekdays(start, end)]


def table_rows(table):
    """The rows of an eod.ohlcv table, as the server's dicts."""
    rows = []
    for rec in table.to_dict("records"):
        rows.append(
            {
                "symbol": rec["symbol"],
                "date": rec["date"].date().isoformat(),
                **{c: rec[c] for c in ("open", "high", "low", "close", "volume")},
            }
        )
    return rows


def assert_each_row_once(table, symbols, start=START, end=END):
    pairs = list(zip(table["symbol"], table["date"]))
    assert len(pairs) == len(set(pairs)), "a (symbol, date) came twice"
    assert table_rows(table) == expected_eod(symbols, start, end)


# --- calls and watchlist writes -------------------------------------------------------------


def rid_of(arrival):
    if arrival.path == "/watchlists":
        return arrival.json()["name"]
    return f"{arrival.query['symbols']}|{arrival.query['end']}"


async def test_session_calls_end_in_their_result_or_their_error(serve, open_session, dispatch, monkeypatch):
    # A breaker that opens as usual but tries again after 20 ms.
    monkeypatch.setattr(transport_http, "CircuitBreaker", functools.partial(retry.CircuitBreaker, reset_after=0.02))
    server = serve(Stories("session-calls", MIXED))
    token = await open_session(server.base_url)

    def eod(i):
        symbol, end = SYMBOLS[i % 40], START + datetime.timedelta(days=20 + i // 40)
        rid = f"{symbol}|{end.isoformat()}"
        return timed(rid, True, dispatch.acall(token, "eod.ohlcv", symbols=symbol, start=START, end=end))

    def create(i):
        return timed(f"wl-{i}", False, dispatch.awatchlist(token, "watchlist.create", name=f"wl-{i}"))

    def attempt_rid(method, url, kwargs):
        params = kwargs.get("params")
        return kwargs["json"]["name"] if method == "POST" else f"{params['symbols']}|{params['end']}"

    log = AttemptLog(token.engine._transport._client, attempt_rid)
    jobs = [create(i) if i % 5 == 0 else eod(i) for i in range(500)]
    async with LagMeter() as lag:
        outcomes = await run_all(jobs, concurrency=32)

    arrivals = collections.defaultdict(list)
    for arrival in server.arrivals:
        arrivals[rid_of(arrival)].append(arrival)
    endings = collections.Counter()
    created = {}
    for outcome in outcomes:
        ending = check_outcome(
            outcome,
            arrivals[outcome.rid],
            log.of(outcome.rid),
            max_retries=3,
            deadline=DEADLINE,
            timeout=TIMEOUT,
            max_backoff=MAX_BACKOFF,
            lag=lag,
        )
        endings[ending] += 1
        if ending != "result":
            continue
        if outcome.idempotent:
            symbol, end = outcome.rid.split("|")
            assert outcome.result["data"] == expected_eod([symbol], START, datetime.date.fromisoformat(end))
        else:
            assert outcome.result["name"] == outcome.rid
            created[outcome.result["id"]] = outcome.rid
    # How many calls the open breaker turns away depends on timing.
    assert endings["result"] >= 10 and len(endings) > 6
    # Every watchlist the server made is the result of exactly one create,
    # and every successful create made exactly one.
    assert created == {ident: name for ident, name in server.app.watchlists.items()}


# --- tables through chunks, pages, the cache and single flight ------------------------------------


@pytest.fixture
def market(monkeypatch):
    """The API with four codes per request and pages of seven rows.  The
    breaker stays closed here: what is checked is how chunks, pages, the
    cache and single flight put the answers of retried requests together."""
    monkeypatch.setattr(transport_http, "CircuitBreaker", functools.partial(retry.CircuitBreaker, threshold=10**9))
    return MarketApp(max_symbols_per_request=4, max_concurrency=3, page_size=7)


def chunk_keys(server):
    return {k: v for k, v in server.by_key().items() if k.startswith("GET /market-data/eod/ohlcv")}


def assert_one_request_set(server, stories, symbols):
    """Each chunk of the sorted symbols was asked once: its story, then one
    answer; the chunks cover every symbol once."""
    chunks = chunk_keys(server)
    covered = []
    for key, arrivals in chunks.items():
        story = stories.story(key)
        assert [a.fault for a in arrivals] == [*story, "ok"], key
        codes = arrivals[0].query["symbols"].split(",")
        assert len(codes) <= 4
        covered += codes
    assert sorted(covered) == sorted(symbols)
    handshakes = server.to("/auth/validate")
    assert [a.fault for a in handshakes] == [*stories.story(handshakes[0].key), "ok"]


async def test_a_table_fetched_through_failing_chunks_holds_each_row_once(serve, market, open_session, dispatch):
    stories = Stories("chunks", SURVIVABLE)
    server = serve(stories, market)
    token = await open_session(server.base_url, deadline=SURVIVABLE_DEADLINE)
    table = await dispatch.afetch(token, "eod.ohlcv", symbols=SYMBOLS, start=START, end=END)
    assert_each_row_once(table, SYMBOLS)
    assert_one_request_set(server, stories, SYMBOLS)
    assert len(chunk_keys(server)) == 12

    # The same request written otherwise comes from the cache: equal data,
    # its own copy, nothing sent.
    sent = len(server.arrivals)
    table.loc[0, "close"] = -1.0
    again = await dispatch.afetch(
        token, "eod.ohlcv", symbols=",".join(s.lower() for s in reversed(SYMBOLS)), start=START, end=END.isoformat()
    )
    assert_each_row_once(again, SYMBOLS)
    assert len(server.arrivals) == sent
    stats = dispatch.cache_stats(token)
    assert (stats["hits"], stats["misses"], stats["entries"]) == (1, 1, 1)


@pytest.mark.parametrize("callers", [2, 8])
async def test_concurrent_identical_fetches_make_one_request_set(serve, market, open_session, dispatch, callers):
    stories = Stories(f"flight-{callers}", SURVIVABLE)
    server = serve(stories, market)
    token = await open_session(server.base_url, deadline=SURVIVABLE_DEADLINE)
    orders = [SYMBOLS[i:] + SYMBOLS[:i] for i in range(callers)]
    tables = await asyncio.gather(
        *(dispatch.afetch(token, "eod.ohlcv", symbols=order, start=START, end=END) for order in orders)
    )
    for table in tables:
        assert_each_row_once(table, SYMBOLS)
    assert len({id(t) for t in tables}) == callers  # each caller has its own copy
    assert_one_request_set(server, stories, SYMBOLS)
    stats = dispatch.cache_stats(token)
    assert (stats["hits"], stats["misses"], stats["entries"]) == (0, callers, 1)


def test_blocking_callers_on_many_threads_share_one_fetch(serve, market, dispatch):
    stories = Stories("threads", SURVIVABLE)
    server = serve(stories, market)
    token = dispatch.new_session(
        api_key="vm-test-key", base_url=server.base_url, timeout=TIMEOUT, deadline=SURVIVABLE_DEADLINE, max_retries=3
    )
    try:
        tables, errors = [], []
        gate = threading.Barrier(6)

        def caller(i):
            gate.wait()
            try:
                tables.append(dispatch.fetch(token, "eod.ohlcv", symbols=SYMBOLS[i:] + SYMBOLS[:i], start=START, end=END))
            except BaseException as error:  # pragma: no cover - reported below
                errors.append(error)

        threads = [threading.Thread(target=caller, args=(i,)) for i in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert errors == [] and len(tables) == 6
        for table in tables:
            assert_each_row_once(table, SYMBOLS)
        assert_one_request_set(server, stories, SYMBOLS)
        # Joined or hit, never fetched twice.
        assert dispatch.cache_stats(token)["misses"] + dispatch.cache_stats(token)["hits"] == 6
    finally:
        dispatch.close(token)


async def test_a_failed_fetch_is_not_cached_and_the_next_one_is_complete(serve, market, open_session, dispatch):
    # The chunk holding S05 fails on every attempt of the first fetch.
    def schedule(key, n):
        if "symbols=S04%2CS05" in key:
            return "s503" if n < 4 else "ok"
        return ("reset", "ok")[min(n, 1)] if "ohlcv" in key else "ok"

    server = serve(schedule, market)
    token = await open_session(server.base_url, deadline=SURVIVABLE_DEADLINE)
    with pytest.raises(exc.ServerError) as info:
        await dispatch.afetch(token, "eod.ohlcv", symbols=SYMBOLS, start=START, end=END)
    assert info.value.status_code == 503
    assert dispatch.cache_stats(token)["entries"] == 0
    await asyncio.sleep(0.3)  # the other chunks of the failed fetch finish on their own

    table = await dispatch.afetch(token, "eod.ohlcv", symbols=SYMBOLS, start=START, end=END)
    assert_each_row_once(table, SYMBOLS)
    failing = [a.fault for a in server.arrivals if "S04,S05" in a.query.get("symbols", "")]
    assert failing == ["s503"] * 4 + ["ok"]
    assert dispatch.cache_stats(token)["entries"] == 1


async def test_callers_joined_to_a_failing_fetch_share_its_error_and_its_requests(
    serve, market, open_session, dispatch
):
    def schedule(key, n):
        return "s503" if "S04%2CS05" in key and n < 4 else "ok"

    server = serve(schedule, market)
    token = await open_session(server.base_url, deadline=SURVIVABLE_DEADLINE)
    outcomes = await asyncio.gather(
        *(dispatch.afetch(token, "eod.ohlcv", symbols=SYMBOLS[i:] + SYMBOLS[:i], start=START, end=END) for i in range(3)),
        return_exceptions=True,
    )
    assert all(isinstance(o, exc.ServerError) for o in outcomes)
    assert outcomes[0] is outcomes[1] is outcomes[2]  # one fetch, one error
    failing = [a.fault for a in server.arrivals if "S04,S05" in a.query.get("symbols", "")]
    assert failing == ["s503"] * 4
    stats = dispatch.cache_stats(token)
    assert (stats["misses"], stats["entries"]) == (3, 0)


async def test_pages_fetched_through_failures_hold_each_row_once(serve, market, open_session, dispatch):
    stories = Stories("pages", SURVIVABLE)
    server = serve(stories, market)
    token = await open_session(server.base_url, deadline=SURVIVABLE_DEADLINE)
    table = await dispatch.afetch(token, "funds.nav", funds=FUNDS, start=START, end=END)
    pairs = list(zip(table["fund_code"], table["date"]))
    assert len(pairs) == len(set(pairs)) == len(FUNDS) * len(weekdays(START, END))
    expected = {(f, d.isoformat()): nav_row(f, d)["nav_per_share"] for f in FUNDS for d in weekdays(START, END)}
    got = {(f, d.date().isoformat()): v for f, d, v in zip(table["fund_code"], table["date"], table["nav_per_share"])}
    assert got == expected
    # Every page of both chunks was asked for, and each answered once.
    pages = collections.Counter()
    for key, arrivals in server.by_key().items():
        if arrivals[0].path == "/funds/nav":
            assert [a.fault for a in arrivals] == [*stories.story(key), "ok"]
            pages[arrivals[0].query["funds"]] += 1
    per_chunk = {"FA,FB,FC,FD": 4 * 21, "FE,FF": 2 * 21}
    assert dict(pages) == {funds: -(-rows // 7) for funds, rows in per_chunk.items()}


# --- the breaker, through a session ---------------------------------------------------------------


async def test_a_session_stops_calling_a_broken_backend_and_comes_back(serve, open_session, dispatch, monkeypatch):
    shift = [0.0]

    class Clock:
        @staticmethod
        def monotonic():
            return time.monotonic() + shift[0]

    monkeypatch.setattr(transport_http, "time", Clock)
    server = serve(lambda key, n: "reset" if n < 5 else "ok")
    token = await open_session(server.base_url, max_retries=0)
    call = lambda: dispatch.acall(token, "eod.ohlcv", symbols="S01", start=START, end=END)  # noqa: E731
    for _ in range(5):
        with pytest.raises(exc.ConnectionFailedError) as info:
            await call()
        assert BREAKER_NOTE not in str(info.value)
    with pytest.raises(exc.ConnectionFailedError) as info:
        await call()
    assert str(info.value).endswith(BREAKER_NOTE)
    assert len(server.arrivals) == 5
    shift[0] = 10.0
    assert (await call())["data"] == expected_eod(["S01"])
    assert (await call())["data"] == expected_eod(["S01"])
    assert len(server.arrivals) == 7

