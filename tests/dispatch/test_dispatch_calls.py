"""Forwarding calls to a session's engine, and reading its state."""

from __future__ import annotations

import asyncio

import pytest

KEY = "k-123"
NOT_PUBLIC = "`velmora._core` không có API công khai. Dùng `velmora.client()`."
BLOCKING = ["call", "fetch", "watchlist"]
AWAITABLE = ["acall", "afetch", "awatchlist"]


class TextSubclass(str):
    pass


class DictSubclass(dict):
    pass


@pytest.fixture
def session(dispatch, fakes):
    return dispatch.new_session(api_key=KEY, base_url="https://h.example/v1//")


@pytest.fixture
async def async_session(dispatch, fakes):
    return await dispatch.new_async_session(api_key=KEY)


# --- blocking calls ----------------------------------------------------------------------


@pytest.mark.parametrize("name", BLOCKING)
def test_blocking_calls_run_the_engine_on_the_portals_loop(dispatch, session, name):
    caller_keywords = {"symbols": "HPG", "start": None}
    result = getattr(dispatch, name)(session, "eod.ohlcv", **caller_keywords)
    assert result == (name, "eod.ohlcv", caller_keywords)
    ((method, op_id, kwargs, loop),) = session.engine.seen
    assert (method, op_id, kwargs) == (name, "eod.ohlcv", caller_keywords)
    assert loop is session.portal.loop


def test_token_and_op_id_bind_by_name_and_never_reach_the_engine(dispatch, session):
    dispatch.fetch(op_id="x.y", token=session, page=2)
    assert session.engine.seen[0][:3] == ("fetch", "x.y", {"page": 2})


def test_the_engine_gets_its_own_keywords(dispatch, session):
    async def meddle(op_id, **kwargs):
        kwargs["symbols"] = "changed"
        kwargs.clear()
        return "ok"

    session.engine.call = meddle
    mine = {"symbols": "HPG"}
    assert dispatch.call(session, "eod.ohlcv", **mine) == "ok"
    assert mine == {"symbols": "HPG"}


@pytest.mark.parametrize("name", BLOCKING)
def test_engine_errors_reach_the_caller_unchanged_and_the_session_stays_open(dispatch, session, name):
    session.engine.errors[name] = failure = LookupError("boom")
    with pytest.raises(LookupError) as info:
        getattr(dispatch, name)(session, "eod.ohlcv")
    assert info.value is failure
    assert dispatch._get(session) is session


@pytest.mark.parametrize("name", BLOCKING + AWAITABLE)
@pytest.mark.parametrize("op_id", [TextSubclass("eod.ohlcv"), None, 5])
def test_op_id_must_be_exactly_a_str_before_the_token_is_looked_at(dispatch, monkeypatch, name, op_id):
    looked = []
    monkeypatch.setattr(dispatch, "_get", lambda token: looked.append(token))
    with pytest.raises(TypeError, match=r"'op_id'.*expected str, got " + type(op_id).__name__):
        getattr(dispatch, name)(object(), op_id)
    assert looked == []


@pytest.mark.parametrize("name", BLOCKING)
def test_blocking_calls_refuse_an_invalid_token_before_the_portal(dispatch, session, name):
    dispatch.close(session)
    calls = len(session.portal.calls)
    with pytest.raises(dispatch.InvalidTokenError, match="không có API công khai"):
        getattr(dispatch, name)(session, "eod.ohlcv")
    assert len(session.portal.calls) == calls


@pytest.mark.parametrize("name, twin", list(zip(BLOCKING, AWAITABLE)))
async def test_blocking_calls_refuse_an_asynchronous_session(dispatch, async_session, name, twin):
    with pytest.raises(RuntimeError, match=rf"`await {twin}\(\.\.\.\)`") as info:
        getattr(dispatch, name)(async_session, "eod.ohlcv")
    assert not isinstance(info.value, dispatch.InvalidTokenError)
    assert async_session.engine.seen == []
    assert dispatch._get(async_session) is async_session


def test_blocking_calls_go_through_the_patched_token_check(dispatch, session, monkeypatch):
    seen = []

    def check(token):
        seen.append(token)
        return session

    monkeypatch.setattr(dispatch, "_get", check)
    stranger = object()
    assert dispatch.call(stranger, "meta.status")[0] == "call"
    assert seen == [stranger]


# --- awaitable calls -----------------------------------------------------------------------


@pytest.mark.parametrize("name, method", list(zip(AWAITABLE, BLOCKING)))
async def test_awaitable_calls_run_the_engine_on_the_callers_loop(dispatch, async_session, name, method):
    result = await getattr(dispatch, name)(async_session, "watchlist.add", watchlist_id=3, symbols=["HPG"])
    assert result == (method, "watchlist.add", {"watchlist_id": 3, "symbols": ["HPG"]})
    assert async_session.engine.seen[0][3] is asyncio.get_running_loop()


@pytest.mark.parametrize("name", AWAITABLE)
async def test_awaitable_calls_look_at_the_token_only_when_awaited(dispatch, async_session, name):
    await dispatch.aclose(async_session)
    coro = getattr(dispatch, name)(async_session, "eod.ohlcv")
    with pytest.raises(dispatch.InvalidTokenError) as info:
        await coro
    assert info.value.args == (NOT_PUBLIC,)


@pytest.mark.parametrize("name", AWAITABLE)
async def test_awaitable_engine_errors_propagate_unchanged(dispatch, async_session, name):
    async_session.engine.errors[name[1:]] = failure = ValueError("bad")
    with pytest.raises(ValueError) as info:
        await getattr(dispatch, name)(async_session, "x")
    assert info.value is failure
    assert dispatch._get(async_session) is async_session


@pytest.mark.parametrize("name, twin", list(zip(AWAITABLE, BLOCKING)))
async def test_awaitable_calls_refuse_a_blocking_session(dispatch, fakes, name, twin):
    session = await asyncio.to_thread(dispatch.new_session, api_key=KEY)
    with pytest.raises(RuntimeError, match=rf"`{twin}\(\.\.\.\)`"):
        await getattr(dispatch, name)(session, "eod.ohlcv")
    assert session.engine.seen == []
    assert dispatch._get(session) is session


# --- accessors -------------------------------------------------------------------------------


def _set_state(session, accessor, value):
    if accessor == "cache_stats":
        session.engine.cache.stats_value = value
    else:
        setattr(session.engine, accessor, value)


@pytest.mark.parametrize("accessor", ["bucket_state", "rate_limit", "cache_stats"])
def test_dict_accessors_return_the_engines_own_dict_or_none(dispatch, session, accessor):
    state = {"limit": 5}
    _set_state(session, accessor, state)
    assert getattr(dispatch, accessor)(session) is state
    _set_state(session, accessor, None)
    assert getattr(dispatch, accessor)(session) is None


@pytest.mark.parametrize("accessor", ["bucket_state", "rate_limit", "cache_stats"])
@pytest.mark.parametrize(
    "value, shown",
    [
        (DictSubclass(), f"{DictSubclass.__module__}.DictSubclass"),
        ([("limit", 5)], "list"),
        ("limit", "str"),
    ],
)
def test_dict_accessors_refuse_anything_but_a_plain_dict(dispatch, session, accessor, value, shown):
    _set_state(session, accessor, value)
    with pytest.raises(TypeError) as info:
        getattr(dispatch, accessor)(session)
    assert str(info.value) == f"Expected dict, got {shown}"
    assert dispatch._get(session) is session


@pytest.mark.parametrize("cleared", [None, 42, "anything"])
def test_cache_clear_returns_none_whatever_clear_returns(dispatch, session, cleared):
    session.engine.cache.clear_value = cleared
    assert dispatch.cache_clear(token=session) is None
    assert session.engine.cache.clears == 1


def test_base_url_is_the_resolved_one(dispatch, session):
    assert dispatch.base_url(session) == "https://h.example/v1"


@pytest.mark.parametrize(
    "value, shown", [(TextSubclass("https://x/v1"), f"{TextSubclass.__module__}.TextSubclass"), (b"https://x", "bytes")]
)
def test_base_url_refuses_anything_but_a_plain_str(dispatch, fakes, value, shown):
    config = type("Cfg", (), {"base_url": value})()
    token = dispatch._Session(None, None, config)
    fakes.sessions[id(token)] = token
    with pytest.raises(TypeError) as info:
        dispatch.base_url(token)
    assert str(info.value) == f"Expected str, got {shown}"


def test_base_url_may_be_none(dispatch, fakes):
    token = dispatch._Session(None, None, type("Cfg", (), {"base_url": None})())
    fakes.sessions[id(token)] = token
    assert dispatch.base_url(token) is None


@pytest.mark.parametrize("accessor", ["bucket_state", "rate_limit", "cache_stats", "cache_clear", "base_url"])
def test_accessors_refuse_an_invalid_token(dispatch, session, accessor):
    dispatch.close(session)
    with pytest.raises(dispatch.InvalidTokenError):
        getattr(dispatch, accessor)(session)
    assert session.engine.cache.clears == 0


def test_cache_errors_propagate_unchanged(dispatch, session):
    failure = OSError("locked")

    def stats():
        raise failure

    session.engine.cache.stats = stats
    with pytest.raises(OSError) as info:
        dispatch.cache_stats(session)
    assert info.value is failure
