"""A gather_pages abandoned while its engine call waits (its event loop closed
under it) leaves nothing that the garbage collector cannot reclaim, even when
what the call waits on leads back to the task that runs it."""

from __future__ import annotations

import asyncio
import gc
import types
import weakref

import pytest


class StuckEngine:
    """An engine whose calls answer `answered` pages, each linked to the next
    by a cursor and holding the engine, then never answer again: it keeps the
    futures its calls wait on, whose callbacks lead back to the waiting task."""

    def __init__(self, per_request, answered):
        self.limits = {"max_symbols_per_request": per_request}
        self.config = types.SimpleNamespace(max_concurrency=2)
        self.answered = answered
        self.waiting: list[asyncio.Future] = []

    async def ensure_handshake(self):
        return {"limits": self.limits}

    async def call(self, op_id, *, symbols, cursor=None, **params):
        n = 0 if cursor is None else int(cursor[1:])
        if n < self.answered:
            return {"data": [self], "meta": {"next_cursor": f"c{n + 1}"}}
        future = asyncio.get_running_loop().create_future()
        self.waiting.append(future)
        return await future


# Closing a chunk that waits for a permit releases the permits of the others
# on a closed loop, which reports "Event loop is closed" as unraisable (as a
# coroutine written in Python does).
_WAITS_FOR_A_PERMIT = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")


@pytest.mark.parametrize(
    "codes, per_request, answered, calls",
    [
        pytest.param(["A"], 1, 0, 1, id="one chunk, first page"),
        pytest.param(["A"], 1, 2, 1, id="one chunk, after two pages"),
        pytest.param(["A", "B"], 1, 1, 2, id="two chunks, after a page each"),
        pytest.param(["A", "B", "C"], 1, 0, 2, id="third chunk waiting for a permit", marks=_WAITS_FOR_A_PERMIT),
    ],
)
def test_abandoned_gather_is_collected(planner, codes, per_request, answered, calls):
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # the pending tasks' notes when they go
    engine = StuckEngine(per_request, answered)
    task = loop.create_task(planner.gather_pages(engine, "eod.ohlcv", symbols=codes, params={"p": 1},
                                                 follow_cursor=True))

    async def until_the_calls_wait():
        while len(engine.waiting) < calls:
            await asyncio.sleep(0)

    loop.run_until_complete(until_the_calls_wait())
    assert not task.done()
    gone = weakref.ref(task)
    loop.close()
    del task, engine, loop
    gc.collect()
    assert gone() is None
