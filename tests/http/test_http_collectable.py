"""A request abandoned while it waits to retry (its event loop closed under
it) leaves nothing that the garbage collector cannot reclaim, even when the
failure it keeps leads back to the task that runs it."""

from __future__ import annotations

import asyncio
import gc
import weakref

import httpx

from velmora._core.config import Config
from velmora._core.transport import http as transport_http
from velmora._core.transport.retry import RetryDecision


def _failure_leading_back_to_its_task(request):
    error = httpx.ReadTimeout("no answer", request=request)
    error.host_task = asyncio.current_task()  # as a cancel scope in a traceback's frame holds it
    raise error


def test_request_abandoned_while_waiting_to_retry_is_collected(monkeypatch):
    monkeypatch.setattr(transport_http, "decide", lambda **_: RetryDecision(True, 3600.0, "backoff"))
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # the pending task's note when it goes
    transport = transport_http.Transport(
        Config("sk-test", base_url="http://api.test/v1", transport=httpx.MockTransport(_failure_leading_back_to_its_task))
    )
    task = loop.create_task(transport.request("GET", "/quote"))

    async def until_the_first_failure():
        while transport._last_failure is None:
            await asyncio.sleep(0)

    loop.run_until_complete(until_the_first_failure())
    assert not task.done()  # waiting for its retry
    gone = weakref.ref(task)
    loop.close()
    del task, transport, loop
    gc.collect()
    assert gone() is None
