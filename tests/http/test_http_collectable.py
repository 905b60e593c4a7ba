"""A request abandoned with its event loop (closed under it) leaves nothing
that the garbage collector cannot reclaim: neither while it waits to retry,
when the failure it keeps leads back to the task that runs it, nor while it
waits for an answer that never comes, when the time bound of its attempt
holds that task."""

from __future__ import annotations

import asyncio
import gc
import weakref

import httpx

from velmora._core.config import Config
from velmora._core.transport import http as transport_http
from velmora._core.transport.retry import RetryDecision


def abandoned_request_is_collected(handler, reached) -> None:
    """Runs a request on a loop of its own until `reached()` holds, closes the
    loop with the request pending, and checks that its task is collected."""
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # the pending task's note when it goes
    transport = transport_http.Transport(
        Config("sk-test", base_url="http://api.test/v1", transport=httpx.MockTransport(handler))
    )
    task = loop.create_task(transport.request("GET", "/quote"))

    async def until_reached():
        while not reached(transport):
            await asyncio.sleep(0)

    loop.run_until_complete(until_reached())
    assert not task.done()
    gone = weakref.ref(task)
    loop.close()
    del task, transport, loop
    gc.collect()
    assert gone() is None


def _failure_leading_back_to_its_task(request):
    error = httpx.ReadTimeout("no answer", request=request)
    error.host_task = asyncio.current_task()  # as a cancel scope in a traceback's frame holds it
    raise error


def test_request_abandoned_while_waiting_to_retry_is_collected(monkeypatch):
    monkeypatch.setattr(transport_http, "decide", lambda **_: RetryDecision(True, 3600.0, "backoff"))
    abandoned_request_is_collected(
        _failure_leading_back_to_its_task, lambda transport: transport._last_failure is not None
    )


def test_request_abandoned_while_waiting_for_its_answer_is_collected():
    waiting = []

    async def never_answers(request):
        waiting.append(request)
        await asyncio.Event().wait()

    abandoned_request_is_collected(never_answers, lambda transport: bool(waiting))
    waiting.clear()
