"""A loopback HTTP/1.1 API server that misbehaves on purpose.

Every request that reaches it is one *arrival* of a logical request, named
by its key: the method, the path, the sorted query and the body.  A
schedule picks what the server does with the n-th arrival of a key (n
counted from 0), so the same keys meet the same faults however the
requests interleave:

    ok         answer from the app (a small market-data API, below)
    s500 s502 s503 s504
               that status with a JSON message; s502html with an HTML page
    r503ra     503 with Retry-After: 0.01
    r429       429 with Retry-After: 0
    r429n      429 without Retry-After
    r429long   429 with Retry-After: 120 (longer than any test's deadline)
    reset      read the request, then reset the connection (RST)
    close      read the request, then close the connection without answering
    hang       read the request and never answer (until the client leaves)
    stall      send the headers and half the body, then never send the rest
    trunc      send the headers and half the body, then close
    trickle    send the headers, then a 50-byte JSON body one byte every 30 ms
    badjson    200 whose JSON body is cut in half (a consistent length)
    html       200 with an HTML page instead of JSON
    echo500    500 whose JSON message quotes the request's headers

`arrivals` records every arrival (key, n, method, path, query, body,
headers, fault, the monotonic time it was read and the time the server's
answer, or the part of it that a fault lets out, had been handed to the
socket).  `down()` stops listening so that
connections are refused; `up()` listens again on the same port.
"""

from __future__ import annotations

import asyncio
import datetime
import json
import random
import socket
import struct
import threading
import time
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any
from urllib.parse import parse_qsl, unquote, urlencode, urlsplit

__all__ = [
    "Arrival",
    "FaultServer",
    "MarketApp",
    "Stories",
    "FAULTS",
    "eod_row",
    "nav_row",
    "weekdays",
]

PREFIX = "/v1"

# Every fault the server knows.
FAULTS = (
    "ok",
    "s500",
    "s502",
    "s503",
    "s504",
    "s502html",
    "r503ra",
    "r429",
    "r429n",
    "r429long",
    "reset",
    "close",
    "hang",
    "stall",
    "trunc",
    "trickle",
    "badjson",
    "html",
    "echo500",
)

_REASONS = {
    200: "OK",
    201: "Created",
    204: "No Content",
    404: "Not Found",
    429: "Too Many Requests",
    500: "Internal Server Error",
    502: "Bad Gateway",
    503: "Service Unavailable",
    504: "Gateway Timeout",
}

_HTML = b"<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>"


@dataclass
class Arrival:
    """One request as it reached the server, and what the server did."""

    key: str
    n: int  # how many arrivals of the same key came before this one
    method: str
    path: str  # below the /v1 prefix
    query: dict[str, str]
    body: bytes
    headers: dict[str, str]  # lower-case names
    fault: str
    at: float  # time.monotonic() when the request had been read
    # time.monotonic() when the answer (for stall and trunc its first half;
    # for reset and close the cut) had gone out; None while the server
    # holds it back (hang) or had not got there.
    answered: float | None = None

    def json(self) -> Any:
        return json.loads(self.body) if self.body else None


def request_key(method: str, path: str, query: dict[str, str], body: bytes) -> str:
    """The name of a logical request: equal for every retry of it."""
    text = f"{method} {path}"
    if query:
        text += "?" + urlencode(sorted(query.items()))
    if body:
        text += " " + body.decode("utf-8", "replace")
    return text


class Stories:
    """A seeded schedule: each key draws one story, the faults of its first
    arrivals, and is answered "ok" once its story is told.

    `stories` is a sequence of (weight, faults).  The draw depends only on
    the seed and the key, never on the order of arrivals."""

    def __init__(self, seed: object, stories: list[tuple[float, tuple[str, ...]]]) -> None:
        for _, faults in stories:
            unknown = set(faults) - set(FAULTS)
            if unknown:
                raise ValueError(f"unknown faults {sorted(unknown)}")
        self.seed = seed
        self.weights = [w for w, _ in stories]
        self.stories = [tuple(s) for _, s in stories]
        self._drawn: dict[str, tuple[str, ...]] = {}
        self._lock = threading.Lock()

    def story(self, key: str) -> tuple[str, ...]:
        with self._lock:
            drawn = self._drawn.get(key)
            if drawn is None:
                rng = random.Random(f"{self.seed}|{key}")
                drawn = self._drawn[key] = rng.choices(self.stories, self.weights)[0]
            return drawn

    def __call__(self, key: str, n: int) -> str:
        story = self.story(key)
        return story[n] if n < len(story) else "ok"


# --- the app: what the server answers when it behaves ----------------------------


def weekdays(start: datetime.date, end: datetime.date) -> list[datetime.date]:
    days = []
    day = start
    while day <= end:
        if day.weekday() < 5:
            days.append(day)
        day += datetime.timedelta(days=1)
    return days


def _unit(*parts: object) -> float:
    """A number in [0, 1) fixed by `parts`."""
    return zlib.crc32("|".join(map(str, parts)).encode()) / 2**32


def eod_row(symbol: str, day: datetime.date) -> dict[str, Any]:
    """The daily bar of `symbol` on `day`, the same on every call."""
    close = 10_000 + round(_unit(symbol, day, "c") * 90_000 / 50) * 50
    open_ = close + round((_unit(symbol, day, "o") - 0.5) * 20) * 50
    return {
        "symbol": symbol,
        "date": day.isoformat(),
        "open": float(open_),
        "high": float(max(open_, close) + 100),
        "low": float(min(open_, close) - 100),
        "close": float(close),
        "volume": float(1_000 + int(_unit(symbol, day, "v") * 1e6)),
    }


def nav_row(fund: str, day: datetime.date) -> dict[str, Any]:
    """The NAV row of `fund` on `day`."""
    nav = round(10_000 + _unit(fund, day) * 30_000, 2)
    units = 1_000_000.0 + (day.toordinal() % 97) * 1_000
    return {
        "organization_id": zlib.crc32(fund.encode()) % 1000,
        "fund_code": fund,
        "date": day.isoformat(),
        "nav_per_share": nav,
        "share_outstanding": units,
        "total_nav": round(nav * units, 2),
    }


class MarketApp:
    """The answers of a healthy API: the handshake, daily bars, paged fund
    NAVs, watchlist creation, and an echo of anything else."""

    def __init__(self, *, max_symbols_per_request: int = 20, max_concurrency: int = 8, page_size: int = 50) -> None:
        self.max_symbols_per_request = max_symbols_per_request
        self.max_concurrency = max_concurrency
        self.page_size = page_size
        self.watchlists: dict[int, str] = {}
        self._lock = threading.Lock()

    def __call__(self, method: str, path: str, query: dict[str, str], body: Any) -> tuple[int, Any]:
        if method == "POST" and path == "/auth/validate":
            # No remaining count: the token bucket stays out of the way.
            limits = {
                "max_symbols_per_request": self.max_symbols_per_request,
                "max_concurrency": self.max_concurrency,
            }
            return 200, {"data": [{"valid": True}], "limits": limits}
        if method == "GET" and path == "/market-data/eod/ohlcv":
            start, end = _range(query)
            rows = [eod_row(s, d) for s in _codes(query, "symbols") for d in weekdays(start, end)]
            return 200, {"data": rows, "meta": {"unit": "VND", "volume_unit": "share"}}
        if method == "GET" and path == "/funds/nav":
            start, end = _range(query)
            rows = [nav_row(f, d) for f in _codes(query, "funds") for d in weekdays(start, end)]
            offset = int(query.get("cursor", "p0")[1:] or 0)
            more = offset + self.page_size < len(rows)
            meta = {"next_cursor": f"p{offset + self.page_size}" if more else None, "truncated": more}
            return 200, {"data": rows[offset : offset + self.page_size], "meta": meta}
        if method == "POST" and path == "/watchlists":
            with self._lock:
                ident = len(self.watchlists) + 1
                self.watchlists[ident] = body["name"]
            return 201, {"data": [{"id": ident, "name": body["name"], "symbol_count": 0}]}
        return 200, {"data": [], "echo": {"method": method, "path": path, "query": query, "body": body}}


def _codes(query: dict[str, str], name: str) -> list[str]:
    return [c for c in query.get(name, "").split(",") if c]


def _range(query: dict[str, str]) -> tuple[datetime.date, datetime.date]:
    return datetime.date.fromisoformat(query["start"]), datetime.date.fromisoformat(query["end"])


# --- the server ------------------------------------------------------------------------


class FaultServer:
    """The server on 127.0.0.1: one event loop on a thread of its own, so
    that however many connections it holds, only two threads (the tests'
    and this one) share the interpreter."""

    def __init__(
        self,
        schedule: Callable[[str, int], str],
        app: Callable[[str, str, dict[str, str], Any], tuple[int, Any]] | None = None,
    ) -> None:
        self.schedule = schedule
        self.app = app if app is not None else MarketApp()
        self.arrivals: list[Arrival] = []
        self._counts: dict[str, int] = {}
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: asyncio.base_events.Server | None = None
        self._connections: set[asyncio.Task] = set()
        self.port = 0

    # --- lifecycle -------------------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}{PREFIX}"

    def start(self) -> str:
        if self._thread is None:
            self._loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self._loop.run_forever, name="fault-server", daemon=True)
            self._thread.start()
        self.up()
        return self.base_url

    def _run(self, coro) -> Any:
        assert self._loop is not None
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    def up(self) -> None:
        """Listens (again, on the same port once it has one)."""
        self._run(self._listen())

    def down(self) -> None:
        """Stops listening: new connections are refused; open ones go on."""
        self._run(self._unlisten())

    def stop(self) -> None:
        """Stops listening, cuts every open connection and ends the loop."""
        if self._thread is None:
            return
        self._run(self._shutdown())
        assert self._loop is not None
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
        self._thread = None
        self._loop = None

    async def _listen(self) -> None:
        if self._server is None:
            # A deep queue: a dropped SYN would cost the client a second.
            self._server = await asyncio.start_server(
                self._serve, "127.0.0.1", self.port, reuse_address=True, backlog=1024
            )
            self.port = self._server.sockets[0].getsockname()[1]

    async def _unlisten(self) -> None:
        server, self._server = self._server, None
        if server is not None:
            server.close()

    async def _shutdown(self) -> None:
        await self._unlisten()
        for task in list(self._connections):
            task.cancel()
        if self._connections:
            await asyncio.wait(list(self._connections), timeout=5)

    def __enter__(self) -> FaultServer:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # --- inspection -------------------------------------------------------------------

    def by_key(self) -> dict[str, list[Arrival]]:
        """The arrivals of each key, in arrival order."""
        grouped: dict[str, list[Arrival]] = {}
        with self._lock:
            for arrival in self.arrivals:
                grouped.setdefault(arrival.key, []).append(arrival)
        return grouped

    def to(self, path: str) -> list[Arrival]:
        with self._lock:
            return [a for a in self.arrivals if a.path == path]

    def faults(self) -> list[str]:
        with self._lock:
            return [a.fault for a in self.arrivals]

    # --- serving -------------------------------------------------------------------------

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        assert task is not None
        self._connections.add(task)
        try:
            while True:
                request = await _read_request(reader)
                if request is None:
                    break
                if not await self._answer(reader, writer, *request):
                    return
            writer.close()
        except (OSError, ValueError, asyncio.IncompleteReadError, asyncio.CancelledError):
            writer.transport.abort()
        finally:
            self._connections.discard(task)

    async def _answer(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        method: str,
        target: str,
        headers: dict[str, str],
        body: bytes,
    ) -> bool:
        """Answers one request as the schedule says; False when the
        connection is gone."""
        split = urlsplit(target)
        path = unquote(split.path)
        path = path[len(PREFIX) :] if path.startswith(PREFIX + "/") else path
        query = dict(parse_qsl(split.query, keep_blank_values=True))
        key = request_key(method, path, query, body)
        with self._lock:
            n = self._counts.get(key, 0)
            self._counts[key] = n + 1
        fault = self.schedule(key, n)
        arrival = Arrival(key, n, method, path, query, body, headers, fault, time.monotonic())
        with self._lock:
            self.arrivals.append(arrival)

        def answered() -> None:
            arrival.answered = time.monotonic()

        if fault == "ok":
            try:
                parsed = json.loads(body) if body else None
            except ValueError:
                parsed = body.decode("latin-1")
            status, payload = self.app(method, path, query, parsed)
            data = b"" if status == 204 else json.dumps(payload, ensure_ascii=False).encode()
            _send(writer, status, data, {"X-Request-Id": f"rq-{n}"})
        elif fault in ("s500", "s502", "s503", "s504"):
            _send_json(writer, int(fault[1:]), {"message": "Dịch vụ tạm thời gián đoạn"})
        elif fault == "s502html":
            _send(writer, 502, _HTML, {"Content-Type": "text/html"})
        elif fault == "r503ra":
            _send_json(writer, 503, {"message": "bảo trì"}, {"Retry-After": "0.01"})
        elif fault == "r429":
            _send_json(writer, 429, {"message": "chậm lại"}, {"Retry-After": "0"})
        elif fault == "r429n":
            _send_json(writer, 429, {"message": "chậm lại"})
        elif fault == "r429long":
            _send_json(writer, 429, {"message": "hết lượt"}, {"Retry-After": "120"})
        elif fault == "echo500":
            quoted = "; ".join(f"{k}: {v}" for k, v in headers.items())
            _send_json(writer, 500, {"message": f"upstream refused request with headers {quoted}"})
        elif fault == "reset":
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            answered()
            return False
        elif fault == "close":
            writer.close()
            answered()
            return False
        elif fault == "hang":
            await _wait_for_client_to_leave(reader)
            writer.transport.abort()
            return False
        elif fault in ("stall", "trunc"):
            data = json.dumps({"data": [{"n": i} for i in range(50)]}).encode()
            head = _head(200, {"Content-Type": "application/json", "Content-Length": str(len(data))})
            writer.write(head + data[: len(data) // 2])
            await writer.drain()
            answered()
            if fault == "stall":
                await _wait_for_client_to_leave(reader)
                writer.transport.abort()
            else:
                writer.close()
            return False
        elif fault == "trickle":
            data = b'{"data": []}'.ljust(50)
            writer.write(_head(200, {"Content-Type": "application/json", "Content-Length": str(len(data))}))
            answered()
            for i in range(len(data)):
                await writer.drain()
                await asyncio.sleep(0.03)
                writer.write(data[i : i + 1])
        elif fault == "badjson":
            status, payload = self.app(method, path, query, None) if method == "GET" else (200, {"data": []})
            data = json.dumps(payload).encode()
            _send(writer, 200, data[: max(1, len(data) // 2)], {"Content-Type": "application/json"})
        elif fault == "html":
            _send(writer, 200, _HTML, {"Content-Type": "text/html"})
        else:
            raise AssertionError(f"unknown fault {fault!r}")
        await writer.drain()
        if arrival.answered is None:
            answered()
        return True


async def _wait_for_client_to_leave(reader: asyncio.StreamReader) -> None:
    """Answers nothing until the client closes its end (or the server stops)."""
    while await reader.read(4096):
        pass


async def _read_request(reader: asyncio.StreamReader) -> tuple[str, str, dict[str, str], bytes] | None:
    line = await reader.readline()
    if not line:
        return None
    method, target, _version = line.decode("latin-1").split(" ", 2)
    headers: dict[str, str] = {}
    while True:
        line = await reader.readline()
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length") or 0)
    body = await reader.readexactly(length) if length else b""
    return method, target, headers, body


def _head(status: int, headers: dict[str, str]) -> bytes:
    lines = [f"HTTP/1.1 {status} {_REASONS.get(status, 'Status')}"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def _send(writer: asyncio.StreamWriter, status: int, data: bytes, headers: dict[str, str] | None = None) -> None:
    fields = {"Content-Type": "application/json; charset=utf-8"}
    fields.update(headers or {})
    if status != 204:
        fields["Content-Length"] = str(len(data))
    writer.write(_head(status, fields) + (data if status != 204 else b""))


def _send_json(writer: asyncio.StreamWriter, status: int, payload: Any, headers: dict[str, str] | None = None) -> None:
    _send(writer, status, json.dumps(payload, ensure_ascii=False).encode(), headers)
