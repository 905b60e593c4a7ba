"""A minimal HTTP/1.1 server on 127.0.0.1 for the request-side benchmarks.

It runs in its own process, so that its work does not share the benchmark's
interpreter, and speaks just enough HTTP/1.1 (keep-alive, Content-Length
bodies, no chunked requests) to answer the API's envelopes quickly:

    GET /v1/echo                      a fixed envelope of 10 daily bars, with
                                      rate-limit headers of an unlimited quota
    GET /v1/paced                     a quota of `limit` requests per window of
                                      `window` seconds, told in the rate-limit
                                      headers; over it: 429 with Retry-After
    GET /v1/quotes?symbols=A,B,...    one row per code after `latency` seconds;
                                      more than `max_symbols` codes: 400
    GET /v1/handshake                 {"limits": {"max_symbols_per_request": ...}}
    GET /control/paced?limit=&window= starts a new quota clock, clears counts
    GET /control/quotes?latency=&max_symbols=
    GET /control/stats                counts of the paced and quotes routes

    with LoopbackServer() as server:
        server.base_url      # "http://127.0.0.1:<port>/v1"
        server.control("paced", limit=100, window=5)
        server.control("stats")
"""

from __future__ import annotations

import asyncio
import json
import math
import os
import subprocess
import sys
import time
import urllib.request
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

# --- the client side -------------------------------------------------------------


class LoopbackServer:
    """Starts the server in a child process and stops it on exit."""

    def __init__(self, cpu: int | None = None) -> None:
        self.cpu = cpu
        self.port = 0
        self._proc: subprocess.Popen[str] | None = None

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    def start(self) -> LoopbackServer:
        args = [sys.executable, os.path.abspath(__file__), "--serve"]
        if self.cpu is not None:
            args += ["--cpu", str(self.cpu)]
        self._proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        assert self._proc.stdout is not None
        line = self._proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError(f"loopback server did not start: {line!r}")
        self.port = int(line.split()[1])
        return self

    def stop(self) -> None:
        if self._proc is not None and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc = None

    def control(self, what: str, **query: Any) -> dict[str, Any]:
        """Calls a control route with a blocking request and returns its JSON."""
        text = "&".join(f"{k}={v}" for k, v in query.items())
        url = f"http://127.0.0.1:{self.port}/control/{what}" + (f"?{text}" if text else "")
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.loads(answer.read())

    def __enter__(self) -> LoopbackServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


# --- the server side -------------------------------------------------------------

_REASONS = {200: b"OK", 400: b"Bad Request", 404: b"Not Found", 429: b"Too Many Requests"}


def _response(status: int, body: bytes, extra: list[tuple[str, str]] = ()) -> bytes:
    head = [b"HTTP/1.1 %d %s" % (status, _REASONS[status]),
            b"Content-Type: application/json",
            b"Content-Length: %d" % len(body)]
    head += [f"{k}: {v}".encode() for k, v in extra]
    return b"\r\n".join(head) + b"\r\n\r\n" + body


def _json(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def _echo_body() -> bytes:
    rows = [
        {"symbol": "HPG", "date": f"2024-06-{d:02d}", "open": 27000 + d * 50, "high": 27400 + d * 50,
         "low": 26800 + d * 50, "close": 27100 + d * 50, "volume": 18_500_000 + d * 1000}
        for d in range(3, 13)
    ]
    return _json({"data": rows, "meta": {"next_cursor": None, "truncated": False}})


# An effectively unlimited quota: the client's bucket learns it and never waits.
_OPEN_QUOTA = [("X-Pacer-Limit", "1000000000"), ("X-Pacer-Remaining", "1000000000"), ("X-Pacer-Reset", "60")]
_ECHO = _response(200, _echo_body(), _OPEN_QUOTA)


class State:
    def __init__(self) -> None:
        self.limit = 100
        self.window = 5.0
        self.t0 = time.time()
        self.windows: dict[int, list[int]] = {}  # window index -> [accepted, refused]
        self.latency = 0.02
        self.max_symbols = 20
        self.quotes = 0
        self.quotes_refused = 0
        self.quotes_active = 0
        self.quotes_peak = 0

    def paced(self) -> bytes:
        now = time.time()
        k = int((now - self.t0) // self.window)
        counts = self.windows.setdefault(k, [0, 0])
        reset = self.t0 + (k + 1) * self.window - now
        if counts[0] < self.limit:
            counts[0] += 1
            remaining = self.limit - counts[0]
            return _response(200, b'{"data":[],"meta":{}}', [
                ("X-Pacer-Limit", str(self.limit)), ("X-Pacer-Remaining", str(remaining)),
                ("X-Pacer-Reset", f"{reset:.3f}")])
        counts[1] += 1
        return _response(429, b'{"error":"rate_limited"}', [
            ("X-Pacer-Limit", str(self.limit)), ("X-Pacer-Remaining", "0"),
            ("X-Pacer-Reset", f"{reset:.3f}"), ("Retry-After", str(max(1, math.ceil(reset))))])


STATE = State()
_TIMER_LEAD = 0.0015


class Http(asyncio.Protocol):
    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        self.buf = b""

    def data_received(self, data: bytes) -> None:
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buf[:end]
            length = 0
            lower = head.lower()
            at = lower.find(b"\r\ncontent-length:")
            if at >= 0:
                stop = lower.find(b"\r\n", at + 2)
                length = int(lower[at + 17: stop if stop >= 0 else None])
            if len(self.buf) < end + 4 + length:
                return
            self.buf = self.buf[end + 4 + length:]
            line = head[: head.find(b"\r\n")] if b"\r\n" in head else head
            self.handle(line.split(b" ")[1].decode())

    def handle(self, target: str) -> None:
        if target == "/v1/echo":
            self.transport.write(_ECHO)
            return
        if target == "/v1/paced":
            self.transport.write(STATE.paced())
            return
        if target.startswith("/v1/quotes?"):
            self.quotes(target[11:])
            return
        url = urlsplit(target)
        query = {k: v[-1] for k, v in parse_qs(url.query).items()}
        if url.path == "/v1/handshake":
            self.transport.write(_response(200, _json({"limits": {"max_symbols_per_request": STATE.max_symbols}})))
        elif url.path == "/control/paced":
            STATE.limit = int(query.get("limit", STATE.limit))
            STATE.window = float(query.get("window", STATE.window))
            STATE.t0 = time.time()
            STATE.windows = {}
            self.transport.write(_response(200, _json({"t0": STATE.t0})))
        elif url.path == "/control/quotes":
            STATE.latency = float(query.get("latency", STATE.latency))
            STATE.max_symbols = int(query.get("max_symbols", STATE.max_symbols))
            STATE.quotes = STATE.quotes_refused = STATE.quotes_peak = 0
            self.transport.write(_response(200, b"{}"))
        elif url.path == "/control/stats":
            stats = {
                "t0": STATE.t0, "window": STATE.window, "limit": STATE.limit,
                "windows": {str(k): v for k, v in sorted(STATE.windows.items())},
                "quotes": STATE.quotes, "quotes_refused": STATE.quotes_refused, "quotes_peak": STATE.quotes_peak,
            }
            self.transport.write(_response(200, _json(stats)))
        else:
            self.transport.write(_response(404, b'{"error":"not_found"}'))

    def quotes(self, query: str) -> None:
        symbols = ""
        for pair in query.split("&"):
            if pair.startswith("symbols="):
                symbols = pair[8:].replace("%2C", ",").replace("%2c", ",")
                if "%" in symbols:
                    symbols = unquote(symbols)
        codes = [c for c in symbols.split(",") if c]
        if len(codes) > STATE.max_symbols:
            STATE.quotes_refused += 1
            self.transport.write(_response(400, b'{"error":"too_many_symbols"}'))
            return
        STATE.quotes += 1
        STATE.quotes_active += 1
        STATE.quotes_peak = max(STATE.quotes_peak, STATE.quotes_active)
        body = b'{"data":[' + ",".join('{"symbol":"%s","price":10000}' % c for c in codes).encode() \
            + b'],"meta":{}}'

        loop = asyncio.get_running_loop()
        due = loop.time() + STATE.latency

        def answer() -> None:
            # The loop's timers fire up to about a millisecond late (the
            # selector's timeout is rounded up to whole milliseconds), so the
            # timer is set early and the rest of the latency is waited here.
            while time.monotonic() < due:
                pass
            STATE.quotes_active -= 1
            if not self.transport.is_closing():
                self.transport.write(_response(200, body))

        loop.call_at(due - _TIMER_LEAD, answer)


async def _serve() -> None:
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Http, "127.0.0.1", 0, backlog=1024)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    async with server:
        await server.serve_forever()


def main() -> None:
    if "--cpu" in sys.argv:
        cpu = int(sys.argv[sys.argv.index("--cpu") + 1])
        try:
            os.sched_setaffinity(0, {cpu})
        except (AttributeError, OSError):
            pass
    try:
        asyncio.run(_serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    if "--serve" in sys.argv:
        main()
    else:
        print(__doc__)
