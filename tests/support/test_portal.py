"""The portal that blocking sessions run on."""

import asyncio
import threading

import pytest

from velmora._core.runtime.portal import Portal, PortalClosedError


@pytest.fixture
def portal():
    p = Portal()
    yield p
    p.close()


def test_call_runs_on_the_portals_loop_and_returns(portal):
    caller = threading.get_ident()

    async def work():
        await asyncio.sleep(0)
        return threading.get_ident()

    assert portal.call(work) != caller


def test_call_raises_the_coroutines_exception_unchanged(portal):
    error = KeyError("k")

    async def fail():
        raise error

    with pytest.raises(KeyError) as info:
        portal.call(fail)
    assert info.value is error


def test_a_call_from_the_portals_own_thread_is_refused(portal):
    async def nested():
        async def inner():
            return 1

        return portal.call(inner)

    with pytest.raises(RuntimeError, match="luồng của portal"):
        portal.call(nested)


def test_close_is_idempotent_and_wakes_blocked_callers():
    portal = Portal()
    started = threading.Event()
    outcome = {}

    async def forever():
        started.set()
        await asyncio.sleep(3600)

    def blocked():
        try:
            portal.call(forever)
        except BaseException as e:  # noqa: BLE001 - the outcome is what is checked
            outcome["error"] = e

    t = threading.Thread(target=blocked)
    t.start()
    started.wait(5)
    portal.close()
    t.join(5)
    assert isinstance(outcome["error"], PortalClosedError)
    assert portal.closed
    portal.close()
    with pytest.raises(PortalClosedError):
        portal.call(forever)
    assert not portal._thread.is_alive()
