"""A small market-data API on the loopback interface, for tests and examples.

It speaks the API's envelopes ({"data": [...], "meta": {...}}), pages with
cursors, the rate-limit headers, the handshake, daily prices of a few
symbols (deterministic, realistic values), fund NAV pages and the watchlist
operations, kept in memory.  Every route but the service status checks the
`X-API-Key` header.

    with ApiServer(api_key="vm-test-key") as server:
        client = velmora.client(api_key=server.api_key, base_url=server.base_url)

or `url = server.start()` ... `server.stop()`.  `server.requests` records
every request that reached it, in order.
"""

from __future__ import annotations

import datetime
import json
import math
import random
import re
import socket
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, unquote, urlsplit

__all__ = ["ApiServer", "Recorded", "STOCKS", "FUNDS", "QUOTE_DATE", "daily_bar", "nav_row"]

# Reference prices in VND of the symbols the server knows.
STOCKS: dict[str, int] = {
    "HPG": 27_000,
    "VCB": 92_000,
    "FPT": 125_000,
    "VNM": 66_000,
    "MWG": 55_000,
    "SSI": 33_000,
}
# Funds: organisation id and reference NAV per unit in VND.
FUNDS: dict[str, tuple[int, int]] = {
    "VESAF": (101, 25_000),
    "VCBF-BCF": (102, 32_000),
    "DCDS": (103, 80_000),
}
# The trading day whose closes the watchlist quotes show.
QUOTE_DATE = datetime.date(2024, 12, 31)
_DEFAULT_DAYS = 30
_MAX_WATCHLIST_SYMBOLS = 50
_PREFIX = "/v1"


def _tick(price: float) -> float:
    """A price rounded to the exchange's 50 VND step."""
    return float(round(price / 50) * 50)


def daily_bar(symbol: str, day: datetime.date) -> dict[str, Any]:
    """The end-of-day row of `symbol` on `day`, the same on every call."""
    rng = random.Random(f"{symbol}:{day.isoformat()}")
    t = day.toordinal()
    level = STOCKS[symbol] * (1 + 0.08 * math.sin(t / 23 + len(symbol)) + 0.03 * math.sin(t / 5))
    close = _tick(level)
    open_ = _tick(close * (1 + rng.uniform(-0.015, 0.015)))
    high = max(open_, close) + 50 * rng.randint(0, 6)
    low = min(open_, close) - 50 * rng.randint(0, 6)
    volume = rng.randint(5_000, 200_000) * 100
    return {
        "symbol": symbol,
        "date": day.isoformat(),
        "open": open_,
        "high": high,
        "low": low,
        "close": close,
        "volume": volume,
    }


def nav_row(fund: str, day: datetime.date) -> dict[str, Any]:
    """The NAV row of `fund` on `day`."""
    organization_id, base = FUNDS[fund]
    t = day.toordinal()
    nav = round(base * (1 + 0.05 * math.sin(t / 17 + organization_id)), 2)
    units = 1_000_000 + (t % 97) * 1_000
    return {
        "organization_id": organization_id,
        "fund_code": fund,
        "date": day.isoformat(),
        "nav_per_share": nav,
        "share_outstanding": float(units),
        "total_nav": round(nav * units, 2),
    }


def _weekdays(start: datetime.date, end: datetime.date) -> list[datetime.date]:
    days = []
    day = start
    while day <= end:
        if day.weekday() < 5:
            days.append(day)
        day += datetime.timedelta(days=1)
    return days


@dataclass(frozen=True)
class Recorded:
    """One request as the server received it."""

    method: str
    path: str  # below the /v1 prefix
    query: dict[str, str]
    body: Any
    headers: dict[str, str]


class _Refusal(Exception):
    def __init__(self, status: int, message: str, headers: dict[str, str] | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.headers = headers or {}


@dataclass
class _Watchlist:
    id: int
    name: str
    symbols: list[str] = field(default_factory=list)

    def record(self) -> dict[str, Any]:
        return {"id": self.id, "name": self.name, "symbol_count": len(self.symbols)}


class ApiServer:
    """The API on 127.0.0.1 with a port of the system's choosing."""

    def __init__(
        self,
        *,
        api_key: str = "vm-test-key",
        max_symbols_per_request: int = 20,
        max_concurrency: int = 4,
        requests_per_day: int = 10_000,
        window_seconds: int = 60,
        page_size: int = 50,
    ) -> None:
        self.api_key = api_key
        self.max_symbols_per_request = max_symbols_per_request
        self.max_concurrency = max_concurrency
        self.requests_per_day = requests_per_day
        self.window_seconds = window_seconds
        self.page_size = page_size
        self.requests: list[Recorded] = []
        self._lock = threading.Lock()
        self._watchlists: dict[int, _Watchlist] = {}
        self._next_id = 1
        self._served = 0
        self._httpd: _Server | None = None
        self._thread: threading.Thread | None = None

    # --- lifecycle -------------------------------------------------------------

    @property
    def base_url(self) -> str:
        if self._httpd is None:
            raise RuntimeError("the server is not running")
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}{_PREFIX}"

    def start(self) -> str:
        """Starts serving and returns the base URL."""
        if self._httpd is None:
            self._httpd = _Server(("127.0.0.1", 0), _Handler)
            self._httpd.api = self  # type: ignore[attr-defined]
            self._thread = threading.Thread(
                target=self._httpd.serve_forever, kwargs={"poll_interval": 0.02}, name="api-server", daemon=True
            )
            self._thread.start()
        return self.base_url

    def stop(self) -> None:
        """Stops serving: open connections are cut and their threads joined."""
        if self._httpd is None:
            return
        self._httpd.shutdown()
        self._httpd.cut_connections()
        self._httpd.server_close()
        assert self._thread is not None
        self._thread.join()
        self._httpd = None
        self._thread = None

    def __enter__(self) -> ApiServer:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # --- inspection ------------------------------------------------------------

    def requests_to(self, path: str) -> list[Recorded]:
        """The recorded requests to `path` (below /v1), in order."""
        with self._lock:
            return [r for r in self.requests if r.path == path]

    # --- dispatch --------------------------------------------------------------

    def _handle(self, method: str, target: str, headers: dict[str, str], raw_body: bytes):
        split = urlsplit(target)
        path = unquote(split.path)
        query = {k: v[-1] for k, v in parse_qs(split.query, keep_blank_values=True).items()}
        try:
            body = json.loads(raw_body) if raw_body else None
        except ValueError:
            body = raw_body.decode("latin-1")
        with self._lock:
            self._served += 1
            remaining = max(0, self.requests_per_day - self._served)
            relative = path[len(_PREFIX):] if path.startswith(_PREFIX + "/") else path
            self.requests.append(Recorded(method, relative, query, body, headers))
            limit_headers = {
                "X-Pacer-Limit": str(self.requests_per_day),
                "X-Pacer-Remaining": str(remaining),
                "X-Pacer-Reset": str(self.window_seconds),
                "X-Request-Id": f"req-{self._served}",
            }
            try:
                if not path.startswith(_PREFIX + "/"):
                    raise _Refusal(404, f"no route for {path}")
                if relative not in ("/meta", "/health") and headers.get("x-api-key") != self.api_key:
                    raise _Refusal(401, "invalid API key")
                if self._served > self.requests_per_day:
                    raise _Refusal(429, "quota exhausted", {"Retry-After": str(self.window_seconds)})
                status, payload = self._route(method, relative, query, body, remaining)
            except _Refusal as refusal:
                limit_headers.update(refusal.headers)
                status, payload = refusal.status, {"message": str(refusal)}
        return status, payload, limit_headers

    def _route(self, method: str, path: str, query: dict[str, str], body: Any, remaining: int):
        if method == "GET" and path == "/meta":
            return 200, {"data": [{"status": "ok", "version": "1"}], "meta": {}}
        if method == "GET" and path == "/health":
            return 200, {"data": [{"healthy": True}], "meta": {}}
        if method == "POST" and path == "/auth/validate":
            return 200, self._handshake(remaining)
        if method == "GET" and path == "/market-data/eod/ohlcv":
            return 200, self._eod(query)
        if method == "GET" and path == "/funds/nav":
            return 200, self._nav(query)
        if path == "/watchlists":
            if method == "GET":
                return 200, {"data": [w.record() for w in sorted(self._watchlists.values(), key=lambda w: w.id)]}
            if method == "POST":
                return 201, {"data": [self._create(body).record()]}
        match = re.fullmatch(r"/watchlists/([^/]+)(/symbols(?:/([^/]+))?)?", path)
        if match:
            return self._watchlist_route(method, match.group(1), match.group(2), match.group(3), body)
        raise _Refusal(404, f"no route for {method} {path}")

    # --- handshake and market data -------------------------------------------------

    def _handshake(self, remaining: int) -> dict[str, Any]:
        resets = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=self.window_seconds)
        return {
            "data": [{"valid": True, "plan": "test"}],
            "limits": {
                "max_symbols_per_request": self.max_symbols_per_request,
                "max_concurrency": self.max_concurrency,
                "requests_per_day": self.requests_per_day,
                "requests_remaining": remaining,
                "resets_at": resets.strftime("%Y-%m-%dT%H:%M:%SZ"),
            },
        }

    def _codes(self, query: dict[str, str], name: str) -> list[str]:
        raw = query.get(name, "")
        codes = [c.strip() for c in raw.split(",") if c.strip()]
        if not codes:
            raise _Refusal(422, f"`{name}` is required")
        if len(codes) > self.max_symbols_per_request:
            raise _Refusal(422, f"at most {self.max_symbols_per_request} codes per request")
        return codes

    @staticmethod
    def _range(query: dict[str, str]) -> tuple[datetime.date, datetime.date]:
        try:
            end = datetime.date.fromisoformat(query["end"]) if query.get("end") else QUOTE_DATE
            start = (
                datetime.date.fromisoformat(query["start"])
                if query.get("start")
                else end - datetime.timedelta(days=_DEFAULT_DAYS)
            )
        except ValueError as exc:
            raise _Refusal(400, f"bad date: {exc}") from None
        if start > end:
            raise _Refusal(400, "start is after end")
        return start, end

    def _eod(self, query: dict[str, str]) -> dict[str, Any]:
        codes = self._codes(query, "symbols")
        start, end = self._range(query)
        rows, errors = [], {}
        for code in codes:
            if code not in STOCKS:
                errors[code] = {"code": "unknown_symbol"}
                continue
            rows.extend(daily_bar(code, day) for day in _weekdays(start, end))
        envelope: dict[str, Any] = {"data": rows, "meta": {"unit": "VND", "volume_unit": "share"}}
        if errors:
            envelope["errors"] = errors
        return envelope

    def _nav(self, query: dict[str, str]) -> dict[str, Any]:
        codes = self._codes(query, "funds")
        start, end = self._range(query)
        rows = [nav_row(code, day) for code in codes if code in FUNDS for day in _weekdays(start, end)]
        offset = 0
        cursor = query.get("cursor")
        if cursor:
            if not re.fullmatch(r"p\d+", cursor):
                raise _Refusal(400, "bad cursor")
            offset = int(cursor[1:])
        page = rows[offset : offset + self.page_size]
        more = offset + self.page_size < len(rows)
        meta = {"next_cursor": f"p{offset + self.page_size}" if more else None, "truncated": more}
        return {"data": page, "meta": meta}

    # --- watchlists ------------------------------------------------------------------

    @staticmethod
    def _name(body: Any) -> str:
        name = body.get("name") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name.strip():
            raise _Refusal(422, "`name` is required")
        return name

    @staticmethod
    def _requested(body: Any) -> list[str]:
        symbols = body.get("symbols") if isinstance(body, dict) else None
        if not isinstance(symbols, list) or not all(isinstance(s, str) for s in symbols):
            raise _Refusal(422, "`symbols` must be a list of codes")
        return symbols

    def _create(self, body: Any) -> _Watchlist:
        watchlist = _Watchlist(self._next_id, self._name(body))
        self._watchlists[watchlist.id] = watchlist
        self._next_id += 1
        return watchlist

    def _watchlist_route(self, method: str, raw_id: str, symbols_part: str | None, symbol: str | None, body: Any):
        watchlist = self._watchlists.get(int(raw_id)) if raw_id.isdigit() else None
        if watchlist is None:
            raise _Refusal(404, "watchlist not found")
        if symbols_part is None:
            if method == "GET":
                return 200, self._quotes(watchlist)
            if method == "PATCH":
                watchlist.name = self._name(body)
                return 200, {"data": [watchlist.record()]}
            if method == "DELETE":
                del self._watchlists[watchlist.id]
                return 204, None
        elif symbol is None:
            if method in ("POST", "PUT"):
                return 200, self._write(watchlist, self._requested(body), replace=method == "PUT")
        elif method == "DELETE":
            if symbol not in watchlist.symbols:
                raise _Refusal(404, f"{symbol} is not in the watchlist")
            watchlist.symbols.remove(symbol)
            return 204, None
        raise _Refusal(405, "method not allowed")

    def _write(self, watchlist: _Watchlist, requested: list[str], *, replace: bool) -> dict[str, Any]:
        kept = [] if replace else list(watchlist.symbols)
        written, errors = [], {}
        for code in requested:
            if code not in STOCKS:
                errors[code] = {"code": "unknown_symbol"}
            elif code in kept:
                written.append(code)
            elif len(kept) >= _MAX_WATCHLIST_SYMBOLS:
                errors[code] = "limit_exceeded"
            else:
                kept.append(code)
                written.append(code)
        watchlist.symbols = kept
        envelope: dict[str, Any] = {"data": [{"symbol": code} for code in written]}
        if errors:
            envelope["errors"] = errors
        return envelope

    def _quotes(self, watchlist: _Watchlist) -> dict[str, Any]:
        previous = QUOTE_DATE - datetime.timedelta(days=1)
        while previous.weekday() >= 5:
            previous -= datetime.timedelta(days=1)
        rows = []
        for index, code in enumerate(watchlist.symbols):
            close = daily_bar(code, QUOTE_DATE)["close"]
            before = daily_bar(code, previous)["close"]
            rows.append(
                {
                    "symbol": code,
                    "sort_index": index,
                    "tradeable": True,
                    "close": close,
                    "change": close - before,
                    "change_ratio": round((close - before) / before, 6),
                }
            )
        return {"data": rows, "meta": {"unit": "VND"}}


class _Server(ThreadingHTTPServer):
    """One thread per connection; closing the server joins them all."""

    daemon_threads = False
    block_on_close = True

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._open: set[socket.socket] = set()
        self._open_lock = threading.Lock()

    def track(self, connection: socket.socket, *, opened: bool) -> None:
        with self._open_lock:
            (self._open.add if opened else self._open.discard)(connection)

    def cut_connections(self) -> None:
        """Ends kept-alive connections that a client left open."""
        with self._open_lock:
            connections = list(self._open)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10  # an idle kept-alive connection ends after this many seconds
    disable_nagle_algorithm = True  # headers and body go out at once, without waiting for an ACK

    def setup(self) -> None:
        super().setup()
        self.server.track(self.connection, opened=True)  # type: ignore[attr-defined]

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.track(self.connection, opened=False)  # type: ignore[attr-defined]

    def _serve(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        api: ApiServer = self.server.api  # type: ignore[attr-defined]
        status, payload, extra = api._handle(self.command, self.path, headers, raw)
        data = b"" if status == 204 else json.dumps(payload, ensure_ascii=False).encode()
        self.send_response(status)
        for name, value in extra.items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _serve

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass
