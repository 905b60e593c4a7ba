"""A request abandoned while it waits for an answer that never comes (its
event loop closed under it) leaves nothing that the garbage collector cannot
reclaim: the time bound of its attempt holds the task that runs it."""

from __future__ import annotations

import asyncio
import gc
import weakref

import httpx

from velmora._core.config import Config
from velmora._core.transport import http as transport_http


def test_request_abandoned_while_waiting_for_its_answer_is_collected():
    waiting = []

    async def never_answers(request):
        waiting.append(request)
        await asyncio.Event().wait()

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # the pending task's note when it goes
    transport = transport_http.Transport(
        Config("sk-test", base_url="http://api.test/v1", transport=httpx.MockTransport(never_answers))
    )
    task = loop.create_task(transport.request("GET", "/quote"))

    async def until_sent():
        while not waiting:
            await asyncio.sleep(0)

    loop.run_until_complete(until_sent())
    assert not task.done()  # waiting for its answer
    gone = weakref.ref(task)
    loop.close()
    del task, transport, loop, waiting
    gc.collect()
    assert gone() is None
