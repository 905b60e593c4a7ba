"""A fake engine for the planner: handshake limits, pages with cursors,
latency held by events, failures, and a record of every call."""

from __future__ import annotations

import asyncio
import types

import pytest


def plain_pages(codes, cursor):
    """One page per chunk, no continuation."""
    return {"data": codes.split(","), "meta": {}}


def chain(length, *, truncated=False):
    """A server whose chunks have `length` pages linked by cursors c1, c2, ..."""

    def pages(codes, cursor):
        n = 1 if cursor is None else int(cursor[1:]) + 1
        meta = {"next_cursor": f"c{n}" if n < length else None}
        if truncated:
            meta["truncated"] = True
        return {"data": [codes, n], "meta": meta}

    return pages


class FakeEngine:
    def __init__(self, *, limits=None, handshake=None, max_concurrency=8, server=plain_pages, gated=()):
        self.handshake = {"limits": limits} if handshake is None else handshake
        self.handshakes = 0
        self.config_reads = 0
        self.max_concurrency = max_concurrency
        self.server = server
        self.gated = set(gated)  # codes whose calls wait until released
        self.gates: dict[str, asyncio.Event] = {}
        self.calls: list[tuple[str, dict]] = []  # in the order they were made
        self.tasks: list[asyncio.Task] = []
        self.finished: list[str] = []  # codes, in the order the answers came
        self.cancelled: list[str] = []
        self.answers: list[object] = []  # the engine's own page objects
        self.active = 0
        self.peak = 0

    @property
    def config(self):
        self.config_reads += 1
        return types.SimpleNamespace(max_concurrency=self.max_concurrency)

    async def ensure_handshake(self):
        self.handshakes += 1
        return self.handshake

    def release(self, codes):
        self.gates.setdefault(codes, asyncio.Event()).set()

    async def call(self, op_id, **kwargs):
        codes = next(iter(kwargs.values()))
        self.calls.append((op_id, kwargs))
        self.tasks.append(asyncio.current_task())
        self.active += 1
        self.peak = max(self.peak, self.active)
        try:
            if codes in self.gated:
                await self.gates.setdefault(codes, asyncio.Event()).wait()
            for _ in range(3):  # give every other ready chunk a chance to start
                await asyncio.sleep(0)
            page = self.server(codes, kwargs.get("cursor"))
            self.finished.append(codes)
            self.answers.append(page)
            return page
        except asyncio.CancelledError:
            self.cancelled.append(codes)
            raise
        finally:
            self.active -= 1

    def codes_sent(self):
        return [next(iter(kwargs.values())) for _, kwargs in self.calls]


@pytest.fixture(scope="session")
def planner():
    from velmora._core import planner

    return planner


@pytest.fixture
def make_engine():
    return FakeEngine


@pytest.fixture
def chain_of():
    return chain


@pytest.fixture
def symbols():
    """`n` distinct codes S00, S01, ..."""
    return lambda n: [f"S{i:02d}" for i in range(n)]
