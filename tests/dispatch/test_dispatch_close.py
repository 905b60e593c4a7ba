"""Closing sessions: removal first, the portal always closed, errors after."""

from __future__ import annotations

import asyncio

import pytest

KEY = "k-123"


@pytest.fixture
def session(dispatch, fakes):
    return dispatch.new_session(api_key=KEY)


def test_close_releases_the_engine_through_the_portal_then_closes_it(dispatch, fakes, session):
    portal, engine = session.portal, session.engine
    assert dispatch.close(session) is None
    assert portal.calls[-1] == engine.aclose  # the bound method itself
    assert engine.acloses == 1 and engine.aclose_loop is portal.loop
    assert portal.closes == 1
    assert fakes.sessions == {}


def test_close_of_unknown_or_closed_tokens_is_quiet(dispatch, fakes, session):
    assert dispatch.close(object()) is None
    assert dispatch.close(None) is None
    dispatch.close(session)
    assert dispatch.close(session) is None
    assert session.portal.closes == 1, "a second close must not touch the portal again"
    assert session.engine.acloses == 1


def test_an_already_closed_portal_is_closed_again_without_releasing(dispatch, session):
    session.portal.close()
    dispatch.close(session)
    assert session.engine.acloses == 0
    assert session.portal.closes == 2


@pytest.mark.parametrize("step", ["release", "reading closed"])
def test_a_failed_release_propagates_after_the_portal_is_closed(dispatch, fakes, session, step):
    failure = ValueError(step)
    if step == "release":
        session.engine.aclose_error = failure
    else:
        session.portal.closed_error = failure
    with pytest.raises(ValueError) as info:
        dispatch.close(session)
    assert info.value is failure
    assert session.portal.closes == 1
    assert fakes.sessions == {}
    with pytest.raises(dispatch.InvalidTokenError):
        dispatch._get(session)


@pytest.mark.parametrize("release_fails", [False, True])
def test_a_failing_portal_close_wins_with_the_release_error_as_context(dispatch, fakes, session, release_fails):
    release_error = ValueError("release")
    close_error = OSError("close")
    if release_fails:
        session.engine.aclose_error = release_error
    session.portal.close_error = close_error
    with pytest.raises(OSError) as info:
        dispatch.close(session)
    assert info.value is close_error
    assert info.value.__context__ is (release_error if release_fails else None)
    assert fakes.sessions == {}


def test_a_portal_call_that_fails_still_closes_the_portal(dispatch, session):
    session.portal.call_error = failure = RuntimeError("portal broke")
    with pytest.raises(RuntimeError) as info:
        dispatch.close(session)
    assert info.value is failure and session.portal.closes == 1


# --- asynchronous sessions ------------------------------------------------------------


async def test_aclose_removes_then_releases_on_the_callers_loop(dispatch, fakes):
    session = await dispatch.new_async_session(api_key=KEY)
    coro = dispatch.aclose(session)
    assert dispatch._get(session) is session, "nothing happens before the await"
    assert await coro is None
    assert session.engine.acloses == 1
    assert session.engine.aclose_loop is asyncio.get_running_loop()
    assert fakes.sessions == {}
    assert await dispatch.aclose(session) is None
    assert session.engine.acloses == 1


async def test_aclose_not_awaited_removes_nothing(dispatch, fakes):
    session = await dispatch.new_async_session(api_key=KEY)
    dispatch.aclose(session).close()
    assert dispatch._get(session) is session


async def test_a_failed_async_release_propagates_and_the_session_stays_removed(dispatch, fakes):
    session = await dispatch.new_async_session(api_key=KEY)
    session.engine.aclose_error = failure = ValueError("release")
    with pytest.raises(ValueError) as info:
        await dispatch.aclose(session)
    assert info.value is failure
    assert fakes.sessions == {}


async def test_aclose_of_an_unknown_token_returns_none(dispatch, fakes):
    assert await dispatch.aclose(object()) is None


# --- the other kind of session -------------------------------------------------------------


async def test_close_refuses_an_asynchronous_session_and_leaves_it_open(dispatch, fakes):
    session = await dispatch.new_async_session(api_key=KEY)
    with pytest.raises(RuntimeError, match=r"`await aclose\(token\)`") as info:
        dispatch.close(session)
    assert not isinstance(info.value, dispatch.InvalidTokenError)
    assert dispatch._get(session) is session and session.engine.acloses == 0
    await dispatch.aclose(session)
    assert session.engine.acloses == 1


async def test_aclose_refuses_a_blocking_session_and_leaves_it_open(dispatch, fakes):
    # Built on a worker thread: the fake portal runs its loop in the calling thread.
    session = await asyncio.to_thread(dispatch.new_session, api_key=KEY)
    with pytest.raises(RuntimeError, match=r"`close\(token\)`"):
        await dispatch.aclose(session)
    assert dispatch._get(session) is session
    assert session.engine.acloses == 0 and session.portal.closes == 0
    await asyncio.to_thread(dispatch.close, session)
    assert session.engine.acloses == 1 and session.portal.closes == 1
