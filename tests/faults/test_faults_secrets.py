"""A recognisable API key taken through every failure of the faulty
server, in blocking and asynchronous sessions: it appears in no message,
representation, printed traceback, log record (every logger at debug
level, the HTTP client's included), warning or text printed to the
console."""

from __future__ import annotations

import asyncio
import datetime
import functools
import logging
import sys
import traceback
import warnings

import pytest
from errorchain import chain
from faultcheck import BREAKER_NOTE, BREAKER_OPEN, TIMEOUT
from faultserver import FAULTS, MarketApp

from velmora import exceptions as exc
from velmora._core.transport import http as transport_http
from velmora._core.transport import retry

KEY = "vm-SECRET-7f3a9c"
# What gives the key away, in any quoting: its distinctive tail.
TELL = "7f3a9c"

START = datetime.date(2024, 3, 1)
END = datetime.date(2024, 3, 8)

# Every way the server fails, each the whole life of a request.
FAILURES = [f for f in FAULTS if f not in ("ok", "echo500", "trickle")]

# One request at a time: half the shared timeout is still far beyond what a
# busy machine takes to answer one, and halves what each hang costs.  The
# deadline leaves a handshake that hangs once room for the next attempt.
ONE_TIMEOUT = TIMEOUT / 2
DEADLINE = 1.5 * ONE_TIMEOUT


def code_of(fault: str) -> str:
    return f"Z{FAILURES.index(fault):02d}Z"


def schedule(key: str, n: int) -> str:
    """The fault named by the request's code, on every attempt; handshakes
    fail twice first, watchlists named after a fault fail as it says."""
    for fault in FAILURES:
        if code_of(fault) in key or f'"name":"{fault}"' in key.replace(" ", ""):
            return fault
    if "/auth/validate" in key:
        return ("reset", "hang")[n] if n < 2 else "ok"
    return "ok"


def shown(error: BaseException) -> str:
    """Every text form of an error and of the errors chained to it."""
    texts = ["".join(traceback.format_exception(error))]
    for e in chain(error):
        texts += [str(e), repr(e), repr(e.args), repr(getattr(e, "__dict__", {}))]
        texts += [repr(getattr(e, "__notes__", ""))]
    return "\n".join(texts)


class Exposure:
    """Everything a failing session may have let out, as text."""

    def __init__(self) -> None:
        self.texts: list[str] = []
        self.records: list[logging.LogRecord] = []
        self.errors: list[BaseException] = []

    def error(self, error: BaseException) -> None:
        self.errors.append(error)
        self.texts.append(shown(error))

    def add(self, *objects: object) -> None:
        for obj in objects:
            self.texts += [repr(obj), str(obj)]

    def assert_clean(self) -> None:
        leaks = [text for text in self.texts if TELL in text.lower()]
        assert not leaks, leaks[0]


class _Keep(logging.Handler):
    def __init__(self, exposure: Exposure) -> None:
        super().__init__(logging.DEBUG)
        self.exposure = exposure
        self.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        self.exposure.records.append(record)
        self.exposure.texts += [self.format(record), repr(record.args), repr(record.__dict__)]


@pytest.fixture
def exposure(monkeypatch, capfd):
    found = Exposure()
    handler = _Keep(found)
    root = logging.getLogger()
    names = ["", "httpx", "httpcore", "velmora", "velmora.cache", "asyncio"]
    levels = {name: logging.getLogger(name).level for name in names}
    for name in names:
        logging.getLogger(name).setLevel(logging.DEBUG)
    root.addHandler(handler)
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            yield found
        finally:
            root.removeHandler(handler)
            for name, level in levels.items():
                logging.getLogger(name).setLevel(level)
    found.texts += [f"{w.category.__name__}: {w.message} {w.filename}" for w in caught]
    found.texts += [f"{u.exc_value!r} {u.err_msg} {u.object!r}" for u in unraisable]
    out, err = capfd.readouterr()
    found.texts += [out, err]
    found.assert_clean()


def no_breaker(monkeypatch):
    monkeypatch.setattr(transport_http, "CircuitBreaker", functools.partial(retry.CircuitBreaker, threshold=10**9))


async def test_async_session_through_every_failure(serve, open_session, dispatch, exposure, monkeypatch):
    no_breaker(monkeypatch)
    server = serve(schedule, MarketApp(max_symbols_per_request=2))
    token = await open_session(server.base_url, api_key=KEY, timeout=ONE_TIMEOUT, deadline=DEADLINE)
    for fault in FAILURES:
        with pytest.raises(exc.VelmoraError) as info:
            await dispatch.acall(token, "eod.ohlcv", symbols=code_of(fault), start=START, end=END)
        exposure.error(info.value)
        with pytest.raises(exc.VelmoraError) as info:
            await dispatch.awatchlist(token, "watchlist.create", name=fault)
        exposure.error(info.value)
    # A table: the handshake fails twice and is retried, then one chunk of
    # three fails for good.
    with pytest.raises(exc.VelmoraError) as info:
        await dispatch.afetch(token, "eod.ohlcv", symbols=["HPG", "VCB", code_of("trunc")], start=START, end=END)
    exposure.error(info.value)
    table = await dispatch.afetch(token, "eod.ohlcv", symbols="HPG,VCB", start=START, end=END)
    assert len(table) == 2 * 6
    exposure.add(table, table.attrs)
    # Every kind of error came out.
    kinds = {type(e) for e in exposure.errors}
    assert kinds >= {
        exc.ServerError,
        exc.RateLimitError,
        exc.ConnectionFailedError,
        exc.RequestTimeoutError,
        exc.DecodingError,
    }
    engine = token.engine
    exposure.add(token, token.config, engine, engine.config, engine._transport, vars(engine._transport))
    exposure.add(dispatch.bucket_state(token), dispatch.rate_limit(token), dispatch.cache_stats(token))
    exposure.add(dispatch._SESSIONS)
    assert len(server.arrivals) > 2 * len(FAILURES)
    # The HTTP client's own records were caught too.
    assert any(r.name.startswith("httpcore") and r.levelno == logging.DEBUG for r in exposure.records)
    assert any(r.name == "httpx" for r in exposure.records)
    # The key did go out, in its header, with every request.
    assert all(a.headers["x-api-key"] == KEY for a in server.arrivals)


async def test_open_breaker_refusals_do_not_show_the_key(serve, refused_url, open_session, dispatch, exposure):
    for base_url, first in ((refused_url, "refused"), (None, "reset"), (None, "hang"), (None, "s503")):
        if base_url is None:
            base_url = serve(lambda key, n, f=first: f).base_url
        token = await open_session(base_url, api_key=KEY, max_retries=1, timeout=0.05)
        for _ in range(8):
            with pytest.raises(exc.VelmoraError) as info:
                await dispatch.acall(token, "eod.ohlcv", symbols="HPG", start=START, end=END)
            exposure.error(info.value)
        last = exposure.errors[-1]
        assert str(last).endswith(BREAKER_NOTE) or str(last) == BREAKER_OPEN
        exposure.add(token.engine._transport._last_failure, token.engine._transport._breaker)


def test_blocking_session_through_every_failure(serve, refused_url, dispatch, exposure, monkeypatch):
    no_breaker(monkeypatch)
    server = serve(schedule, MarketApp(max_symbols_per_request=2))
    for base_url in (server.base_url, refused_url):
        token = dispatch.new_session(
            api_key=KEY, base_url=base_url, timeout=ONE_TIMEOUT, deadline=DEADLINE, max_retries=2
        )
        try:
            exposure.add(token, token.config, dispatch.base_url(token))
            for fault in FAILURES[:: 1 if base_url == server.base_url else 6]:
                with pytest.raises(exc.VelmoraError) as info:
                    dispatch.call(token, "eod.ohlcv", symbols=code_of(fault), start=START, end=END)
                exposure.error(info.value)
                with pytest.raises(exc.VelmoraError) as info:
                    dispatch.watchlist(token, "watchlist.create", name=fault)
                exposure.error(info.value)
                with pytest.raises(exc.VelmoraError) as info:
                    dispatch.fetch(token, "eod.ohlcv", symbols=[code_of(fault), "HPG"], start=START, end=END)
                exposure.error(info.value)
        finally:
            dispatch.close(token)
        with pytest.raises(RuntimeError) as info:
            dispatch.call(token, "eod.ohlcv", symbols="HPG")
        exposure.error(info.value)


async def test_errors_of_the_http_client_do_not_show_the_key(serve, open_session, dispatch, exposure, monkeypatch):
    # Whatever the HTTP client reports, the key is not in the text: here
    # the client's own errors carry the request's headers in their text.
    no_breaker(monkeypatch)
    import httpx

    server = serve(lambda key, n: "ok")
    token = await open_session(server.base_url, api_key=KEY, max_retries=1)
    client = token.engine._transport._client
    real = client.request

    async def failing(method, url, **kwargs):
        request = client.build_request(method, url, **kwargs)
        headers = "; ".join(f"{k}={v}" for k, v in request.headers.items())
        for cls in (httpx.ReadError, httpx.ConnectError, httpx.ReadTimeout, httpx.RemoteProtocolError):
            if cls.__name__ == failing.next:
                raise cls(f"failed with {headers}", request=request)
        return await real(method, url, **kwargs)

    monkeypatch.setattr(client, "request", failing)
    for name in ("ReadError", "ConnectError", "ReadTimeout", "RemoteProtocolError"):
        failing.next = name
        with pytest.raises(exc.TransportError) as info:
            await dispatch.acall(token, "eod.ohlcv", symbols="HPG", start=START, end=END)
        exposure.error(info.value)
    assert len(exposure.errors) == 4


async def test_a_server_quoting_the_request_headers_does_not_show_the_key(serve, open_session, dispatch, exposure):
    server = serve(lambda key, n: "echo500")
    token = await open_session(server.base_url, api_key=KEY, max_retries=0)
    with pytest.raises(exc.ServerError) as info:
        await dispatch.acall(token, "eod.ohlcv", symbols="HPG", start=START, end=END)
    exposure.error(info.value)
    # The check the fixture makes at its end, made here so that the
    # expected failure is this test's own.
    found = [t for t in exposure.texts if TELL in t.lower()]
    exposure.texts.clear()
    assert not found, found[0]


async def test_a_key_the_http_client_cannot_send_is_refused_without_quoting_it(serve, dispatch, exposure):
    # A key pasted with non-breaking hyphens (U+2011), as documents print them.
    pasted = KEY.replace("-", "\u2011")
    server = serve(lambda key, n: "ok")
    error = None
    try:
        token = await dispatch.new_async_session(api_key=pasted, base_url=server.base_url)
    except Exception as e:  # noqa: BLE001 - what matters is its kind and text
        error = e
    else:  # pragma: no cover - the key was taken
        await dispatch.aclose(token)
    texts = shown(error) if error is not None else ""
    exposure.texts.clear()
    assert type(error) is exc.ConfigurationError
    assert TELL not in texts.lower()
