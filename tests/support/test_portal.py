"""The portal that blocking sessions run on."""

import asyncio
import signal
import subprocess
import sys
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


# The signal goes to the portal's own thread: only the caller's waiting in
# slices notices it, long before the coroutine's hour-long sleep would end.
_INTERRUPTED_ELSEWHERE = """
import asyncio, signal, threading
from velmora._core.runtime.portal import Portal

# as in a terminal, even when the parent ignores SIGINT (a background job)
signal.signal(signal.SIGINT, signal.default_int_handler)
portal = Portal()

async def long_call():
    loop_thread = threading.get_ident()
    asyncio.get_running_loop().call_later(0.2, signal.pthread_kill, loop_thread, signal.SIGINT)
    await asyncio.sleep(3600)

try:
    portal.call(long_call)
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
def test_ctrl_c_reaches_a_blocked_caller_even_when_another_thread_receives_it(tmp_path):
    script = tmp_path / "program.py"
    script.write_text(_INTERRUPTED_ELSEWHERE, encoding="utf-8")
    # The timeout only guards against a hung run: a caller that misses the
    # signal waits for the hour-long sleep.
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.stdout == "interrupted\n", f"status {done.returncode}, stdout {done.stdout!r}, stderr:\n{done.stderr}"
