"""Fixtures of the fault-injection tests: the faulty loopback server,
transports and sessions built on the tests' timeout and deadline, and a short
backoff."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from faultcheck import BASE_BACKOFF, DEADLINE, MAX_BACKOFF, TIMEOUT  # noqa: E402
from faultserver import FaultServer  # noqa: E402

from velmora._core.config import Config  # noqa: E402
from velmora._core.transport import http as transport_http  # noqa: E402
from velmora._core.transport import retry  # noqa: E402


@pytest.fixture(autouse=True)
def clean_environment(clean_velmora_environment):
    """Sessions see no VELMORA_* variable and no configuration file."""


@pytest.fixture(autouse=True)
def short_backoff(monkeypatch):
    """Retries wait for real, but a few milliseconds at most (the retry
    policy reads its backoff caps from its module at each decision)."""
    monkeypatch.setattr(retry, "BASE_BACKOFF", BASE_BACKOFF)
    monkeypatch.setattr(retry, "MAX_BACKOFF", MAX_BACKOFF)


@pytest.fixture
def serve():
    """Starts fault servers; every one is stopped at the end of the test."""
    started = []

    def start(schedule, app=None):
        server = FaultServer(schedule, app)
        server.start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
async def make_transport():
    """Builds transports on the tests' timeouts; closes them at the end."""
    made = []

    def build(base_url, *, api_key="vm-test-key", **settings):
        settings = {"timeout": TIMEOUT, "deadline": DEADLINE, "max_retries": 3, **settings}
        t = transport_http.Transport(Config(api_key, base_url=base_url, **settings))
        made.append(t)
        return t

    yield build
    for t in made:
        await t.aclose()



@pytest.fixture
def dispatch():
    from velmora._core import dispatch

    return dispatch


@pytest.fixture
async def open_session(dispatch):
    """Opens asynchronous sessions on the tests' timeouts; closes them at the end."""
    opened = []

    async def open_(base_url, *, api_key="vm-test-key", **settings):
        settings = {"timeout": TIMEOUT, "deadline": DEADLINE, "max_retries": 3, **settings}
        token = await dispatch.new_async_session(api_key=api_key, base_url=base_url, **settings)
        opened.append(token)
        return token

    yield open_
    for token in opened:
        await dispatch.aclose(token)
