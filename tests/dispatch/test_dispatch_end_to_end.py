"""Blocking and asynchronous sessions against the loopback API server."""

from __future__ import annotations

import datetime
import threading

import pytest

from testserver import FUNDS, ApiServer, daily_bar, nav_row
from velmora._core.normalize.schema import DATASETS
from velmora.exceptions import ConfigurationError, PartialDataWarning

START, END = datetime.date(2024, 12, 2), datetime.date(2024, 12, 6)  # Monday to Friday
NAV_START, NAV_END = datetime.date(2024, 10, 1), datetime.date(2024, 12, 31)


def _weekdays(start, end):
    days = [start + datetime.timedelta(days=n) for n in range((end - start).days + 1)]
    return [d for d in days if d.weekday() < 5]


def _new_threads(before):
    return set(threading.enumerate()) - before


def _portal_threads():
    return [t for t in threading.enumerate() if t.name == "velmora-portal"]


def _assert_typed(table, dataset_id):
    schema = DATASETS[dataset_id]
    assert list(table.columns) == [c.name for c in schema.columns]
    assert [str(table[c.name].dtype) for c in schema.columns] == [c.dtype for c in schema.columns]
    assert table.attrs["velmora"]["dataset"] == dataset_id


async def scenario(dispatch, server, token, run):
    """Prices, paged fund NAVs, a watchlist round trip and the accessors.

    `run(entry, op_id, **kwargs)` makes the session's call `entry` ("call",
    "fetch" or "watchlist") and is awaited."""
    # A multi-symbol table: three codes, at most two per request.
    table = await run("fetch", "eod.ohlcv", symbols="hpg, vcb,FPT,hpg", start=START, end=END.isoformat())
    _assert_typed(table, "eod.ohlcv")
    expected = [daily_bar(s, d) for s in ("FPT", "HPG", "VCB") for d in _weekdays(START, END)]
    assert len(table) == 15
    assert list(table["symbol"]) == [r["symbol"] for r in expected]
    assert [d.date() for d in table["date"]] == [datetime.date.fromisoformat(r["date"]) for r in expected]
    for column in ("open", "high", "low", "close", "volume"):
        assert list(table[column]) == [float(r[column]) for r in expected]
    assert table.attrs["velmora"]["units"]["close"] == "VND"
    assert table.attrs["velmora"]["units"]["volume"] == "share"
    sent = sorted(r.query["symbols"] for r in server.requests_to("/market-data/eod/ohlcv"))
    assert sent == ["FPT,HPG", "VCB"]
    assert server.requests_to("/market-data/eod/ohlcv")[0].query["start"] == START.isoformat()

    # The same request, written otherwise, is served from the cache as a copy.
    table.loc[0, "close"] = -1.0
    again = await run("fetch", "eod.ohlcv", symbols=["FPT", "VCB", "HPG"], start="2024-12-02", end=END)
    assert again["close"].iloc[0] == expected[0]["close"]
    assert len(server.requests_to("/market-data/eod/ohlcv")) == 2
    assert dispatch.cache_stats(token) | {"bytes": 0} == {"hits": 1, "misses": 1, "entries": 1, "bytes": 0, "evictions": 0}

    # A paginated table: every page of every chunk is followed.
    nav = await run("fetch", "funds.nav", funds="VESAF,DCDS,VCBF-BCF", start=NAV_START, end=NAV_END)
    _assert_typed(nav, "funds.nav")
    days = _weekdays(NAV_START, NAV_END)
    assert len(nav) == 3 * len(days)
    assert nav["nav_per_share"].iloc[0] == nav_row(sorted(FUNDS)[0], days[0])["nav_per_share"]
    followed = [r.query.get("cursor") for r in server.requests_to("/funds/nav")]
    assert followed.count(None) == 2 and len(followed) > 4

    # The watchlist operations, kept by the server.
    created = await run("watchlist", "watchlist.create", name="Danh mục")
    wid = created["id"]
    assert created == {"id": wid, "name": "Danh mục", "symbol_count": 0}
    with pytest.warns(PartialDataWarning, match="1 mã không ghi được vào danh mục: XXX"):
        written = await run("watchlist", "watchlist.add", watchlist_id=wid, symbols="hpg, XXX,vnm")
    assert written == ["HPG", "VNM"]
    quotes = await run("watchlist", "watchlist.symbols", watchlist_id=wid)
    _assert_typed(quotes, "watchlist.quote")
    assert list(quotes["symbol"]) == ["HPG", "VNM"]
    assert quotes["close"].iloc[0] == daily_bar("HPG", datetime.date(2024, 12, 31))["close"]
    renamed = await run("watchlist", "watchlist.rename", watchlist_id=wid, name="Ngân hàng")
    assert renamed["name"] == "Ngân hàng"
    assert await run("watchlist", "watchlist.remove", watchlist_id=wid, symbol="hpg") is None
    assert await run("watchlist", "watchlist.replace", watchlist_id=wid, symbols=["ssi", "fpt"]) == ["SSI", "FPT"]
    served = len(server.requests)
    assert await run("watchlist", "watchlist.add", watchlist_id=wid, symbols=[]) == []
    assert len(server.requests) == served, "an empty addition needs no request"
    assert await run("watchlist", "watchlist.list") == [{"id": wid, "name": "Ngân hàng", "symbol_count": 2}]
    assert await run("watchlist", "watchlist.delete", watchlist_id=wid) is None
    assert await run("watchlist", "watchlist.list") == []

    # A plain call answers the decoded JSON.
    assert (await run("call", "meta.status"))["data"] == [{"status": "ok", "version": "1"}]

    # The handshake was made once and seeded the bucket with the account's limits.
    assert len(server.requests_to("/auth/validate")) == 1
    assert all(r.headers["x-api-key"] == server.api_key for r in server.requests)
    state = dispatch.bucket_state(token)
    assert state["known"] == 1.0 and state["limit"] == 10_000.0
    assert state["capacity"] == 2.0 * server.max_concurrency
    assert dispatch.rate_limit(token) == {"limit": 10_000, "remaining": 10_000 - len(server.requests), "reset": server.window_seconds}
    assert dispatch.base_url(token) == server.base_url
    assert dispatch.cache_clear(token) is None
    assert dispatch.cache_stats(token)["entries"] == 0


def test_blocking_session_end_to_end(dispatch):
    import asyncio

    before = set(threading.enumerate())
    with ApiServer(max_symbols_per_request=2, max_concurrency=3, page_size=40) as server:
        token = dispatch.new_session(api_key=server.api_key, base_url=server.base_url + "/")
        assert len(_portal_threads()) == 1

        async def run(entry, op_id, /, **kwargs):
            return getattr(dispatch, entry)(token, op_id, **kwargs)

        asyncio.run(scenario(dispatch, server, token, run))
        dispatch.close(token)
        assert _portal_threads() == []
        with pytest.raises(dispatch.InvalidTokenError):
            dispatch.fetch(token, "eod.ohlcv", symbols="HPG")
    assert _new_threads(before) == set()


async def test_async_session_end_to_end(dispatch):
    before = set(threading.enumerate())
    with ApiServer(max_symbols_per_request=2, max_concurrency=3, page_size=40) as server:
        token = await dispatch.new_async_session(api_key=server.api_key, base_url=server.base_url)
        assert _portal_threads() == []

        async def run(entry, op_id, /, **kwargs):
            return await getattr(dispatch, "a" + entry)(token, op_id, **kwargs)

        await scenario(dispatch, server, token, run)
        await dispatch.aclose(token)
        with pytest.raises(dispatch.InvalidTokenError):
            await dispatch.afetch(token, "eod.ohlcv", symbols="HPG")
    assert _new_threads(before) == set()


def test_a_refused_key_fails_the_call_and_leaves_the_session_usable(dispatch):
    before = set(threading.enumerate())
    with ApiServer() as server:
        token = dispatch.new_session(api_key="wrong-key", base_url=server.base_url)
        try:
            with pytest.raises(ConfigurationError, match="HTTP 401") as info:
                dispatch.fetch(token, "eod.ohlcv", symbols="HPG")
            assert info.value.status_code == 401
            assert dispatch.call(token, "meta.health")["data"] == [{"healthy": True}]
            assert dispatch.cache_stats(token)["entries"] == 0
        finally:
            dispatch.close(token)
    assert _new_threads(before) == set()


def test_a_failing_engine_build_leaves_no_portal_thread(dispatch, tmp_path):
    before = set(threading.enumerate())
    with pytest.raises(OSError):
        # The transport cannot load a CA bundle that does not exist.
        dispatch.new_session(api_key="k-123", ca_bundle=str(tmp_path / "missing.pem"))
    assert _new_threads(before) == set()
