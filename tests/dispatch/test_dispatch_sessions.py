"""Opening sessions, the registry and the token check."""

from __future__ import annotations

import asyncio
import os

import pytest

from velmora.exceptions import ConfigurationError

KEY = "k-123"
NOT_PUBLIC = "`velmora._core` không có API công khai. Dùng `velmora.client()`."


# --- the session record ----------------------------------------------------------------


def test_session_record_keeps_its_parts_and_its_process_and_checks_nothing(dispatch):
    cls = dispatch._Session
    assert cls.__bases__ == (object,)
    assert cls.__slots__ == ("portal", "engine", "config", "pid")
    by_name = cls(config="c", engine="e", portal=None)
    assert (by_name.portal, by_name.engine, by_name.config) == (None, "e", "c")
    assert by_name.pid == os.getpid()
    with pytest.raises(AttributeError):
        by_name.extra = 1
    assert not hasattr(by_name, "__dict__")
    with pytest.raises(TypeError):
        cls(1, 2)


# --- the token check ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["none", "object", "unregistered session", "closed session", "other object's id"])
def test_get_refuses_everything_but_an_open_session(dispatch, fakes, kind):
    if kind == "none":
        token = None
    elif kind == "object":
        token = object()
    elif kind == "unregistered session":
        token = dispatch._Session(None, None, None)
    elif kind == "closed session":
        token = dispatch.new_session(api_key=KEY)
        dispatch.close(token)
    else:
        # Something else is registered under the token's identity.
        token = object()
        fakes.sessions[id(token)] = dispatch._Session(None, None, None)
    before = dict(fakes.sessions)
    with pytest.raises(dispatch.InvalidTokenError) as info:
        dispatch._get(token)
    assert info.value.args == (NOT_PUBLIC,)
    assert isinstance(info.value, RuntimeError)
    assert fakes.sessions == before


def test_the_registry_is_looked_up_at_each_use(dispatch, monkeypatch):
    token = dispatch._Session(None, None, None)
    monkeypatch.setattr(dispatch, "_SESSIONS", {id(token): token})
    assert dispatch._get(token) is token


# --- blocking sessions -------------------------------------------------------------------


def test_new_session_builds_the_engine_on_its_portal_and_registers_last(dispatch, fakes):
    session = dispatch.new_session(api_key=KEY, base_url="https://h.example/v1/", max_retries=1)
    assert type(session) is dispatch._Session
    (portal,) = fakes.portals
    (engine,) = fakes.engines
    assert session.portal is portal and session.engine is engine
    assert session.config is engine.config and session.config.api_key == KEY
    assert fakes.resolved == [{"api_key": KEY, "base_url": "https://h.example/v1/", "max_retries": 1}]
    assert engine.loop is portal.loop, "the engine must be built on the portal's loop"
    assert len(portal.calls) == 1 and not portal.is_closed
    assert fakes.sessions == {id(session): session}
    assert dispatch._get(session) is session


def test_new_session_refuses_positional_arguments_before_resolving(dispatch, fakes):
    with pytest.raises(TypeError, match=r"new_session\(\) takes 0 positional arguments but 1 was given"):
        dispatch.new_session({"api_key": KEY})
    assert fakes.resolved == [] and fakes.portals == []


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"api_key": KEY, "bogus": 1}, TypeError),
        ({"api_key": KEY, "timeout": "slow"}, TypeError),
        ({}, ConfigurationError),
    ],
)
def test_errors_of_resolve_propagate_before_a_portal_exists(dispatch, fakes, kwargs, error):
    with pytest.raises(error):
        dispatch.new_session(**kwargs)
    assert fakes.portals == [] and fakes.sessions == {}


def test_an_engine_that_fails_to_build_closes_the_portal_and_registers_nothing(dispatch, fakes):
    fakes.engine_error = failure = LookupError("no engine")
    with pytest.raises(LookupError) as info:
        dispatch.new_session(api_key=KEY)
    assert info.value is failure
    (portal,) = fakes.portals
    assert portal.closes == 1 and portal.is_closed
    assert fakes.sessions == {}


def test_a_failed_registration_releases_the_engine_and_the_portal(dispatch, fakes, monkeypatch):
    failure = MemoryError()

    class Refusing(dict):
        def __setitem__(self, key, value):
            raise failure

    monkeypatch.setattr(dispatch, "_SESSIONS", Refusing())
    with pytest.raises(MemoryError) as info:
        dispatch.new_session(api_key=KEY)
    assert info.value is failure
    (portal,), (engine,) = fakes.portals, fakes.engines
    assert engine.acloses == 1 and engine.aclose_loop is portal.loop
    assert portal.is_closed


def test_a_portal_that_fails_to_close_after_a_failed_build_reports_both(dispatch, fakes, monkeypatch):
    fakes.engine_error = build_error = LookupError("no engine")
    close_error = OSError("stuck")

    class StuckPortal(fakes.Portal):
        def close(self):
            super().close()
            raise close_error

    monkeypatch.setattr(dispatch, "Portal", StuckPortal)
    with pytest.raises(OSError) as info:
        dispatch.new_session(api_key=KEY)
    assert info.value is close_error
    assert info.value.__context__ is build_error


def test_two_sessions_with_the_same_keywords_are_distinct(dispatch, fakes):
    first = dispatch.new_session(api_key=KEY)
    second = dispatch.new_session(api_key=KEY)
    assert first is not second
    assert first.engine is not second.engine and first.portal is not second.portal
    dispatch.close(first)
    assert dispatch._get(second) is second
    with pytest.raises(dispatch.InvalidTokenError):
        dispatch._get(first)


# --- asynchronous sessions -----------------------------------------------------------------


async def test_new_async_session_builds_on_the_callers_loop_without_suspending(dispatch, fakes):
    coro = dispatch.new_async_session(api_key=KEY)
    assert fakes.resolved == []
    with pytest.raises(StopIteration) as done:
        coro.send(None)  # one step runs it to the end
    session = done.value.value
    (engine,) = fakes.engines
    assert session.portal is None and session.engine is engine
    assert engine.loop is asyncio.get_running_loop()
    assert fakes.portals == []
    assert dispatch._get(session) is session


async def test_new_async_session_not_awaited_does_nothing(dispatch, fakes):
    coro = dispatch.new_async_session(api_key=KEY)
    coro.close()
    assert fakes.resolved == [] and fakes.engines == [] and fakes.sessions == {}


async def test_new_async_session_binding_errors_come_from_the_call(dispatch, fakes):
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        dispatch.new_async_session(KEY)


@pytest.mark.parametrize("where", ["resolve", "engine"])
async def test_new_async_session_errors_come_from_the_await(dispatch, fakes, where):
    kwargs = {} if where == "resolve" else {"api_key": KEY}
    if where == "engine":
        fakes.engine_error = LookupError("no engine")
    coro = dispatch.new_async_session(**kwargs)
    with pytest.raises(ConfigurationError if where == "resolve" else LookupError):
        await coro
    assert fakes.sessions == {}


async def test_a_failed_async_registration_releases_the_engine(dispatch, fakes, monkeypatch):
    def refuse(portal, engine, config):
        raise MemoryError

    monkeypatch.setattr(dispatch, "_Session", refuse)
    with pytest.raises(MemoryError):
        await dispatch.new_async_session(api_key=KEY)
    assert fakes.engines[0].acloses == 1
    assert fakes.sessions == {}
