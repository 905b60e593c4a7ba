"""Fixtures for the response cache: the module, a hand-driven clock and
fixed value sizes."""

from __future__ import annotations

import asyncio

import pytest

from velmora._core.cache import store as store_module


@pytest.fixture
def store():
    return store_module


class Clock:
    """A clock that moves only when told to."""

    def __init__(self, now: float = 1000.0) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def sizes(monkeypatch):
    """Charges each stored value what `sizes[value]` says (values are
    strings); anything else costs 1 byte."""
    table: dict[str, int] = {}
    monkeypatch.setattr(store_module, "_sizeof", lambda value: table.get(value, 1))
    return table


class Gate:
    """A fetch that waits until opened, counting its calls."""

    def __init__(self, value=None, error: BaseException | None = None) -> None:
        self.value = value
        self.error = error
        self.calls = 0
        self.started = asyncio.Event()
        self.opened = asyncio.Event()

    async def __call__(self):
        self.calls += 1
        self.started.set()
        await self.opened.wait()
        if self.error is not None:
            raise self.error
        return self.value

    def open(self) -> None:
        self.opened.set()


@pytest.fixture
def gate():
    return Gate


@pytest.fixture
def key():
    def make(name: str = "k"):
        return store_module.make_key("op." + name, "GET", "/" + name, None)

    return make


@pytest.fixture
def returning():
    """A fetch that returns its value at once."""

    def make(value):
        async def fetch():
            return value

        return fetch

    return make
