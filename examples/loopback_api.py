"""A small market-data API on the loopback interface, for the example and the tests.

It speaks the API's envelopes ({"data": [...], "meta": {...}}), pages with
cursors, the rate-limit headers and the handshake, and keeps its data in
memory:

    GET    /v1/meta, /v1/health                      service status (no API key needed)
    POST   /v1/auth/validate                         the handshake: the account's limits
    GET    /v1/meta/calendar?start=&end=             the exchange's sessions of 2024 and 2025
    GET    /v1/market-data/eod/ohlcv?symbols=&start=&end=
                                                     daily prices of six symbols, 2024
    GET    /v1/funds/nav?funds=&start=&end=&cursor=  fund NAVs, in pages
    GET    /v1/watchlists, POST /v1/watchlists       the watchlists: list, create
    GET    /v1/watchlists/{id}                       its symbols with their last quotes
    PATCH  /v1/watchlists/{id}, DELETE ...           rename, delete
    POST   /v1/watchlists/{id}/symbols               add codes (PUT replaces them)
    DELETE /v1/watchlists/{id}/symbols/{code}        remove one code

Every route but the service status checks the `X-API-Key` header.  The
market of this server stands still after the session of `QUOTE_DATE`: its
price history runs from the first session of 2024 to that day, the
watchlist quotes show that day's closes, and its calendar publishes the
sessions of 2024 and 2025 (weekdays except the exchange's holidays).

Prices are a deterministic random walk per symbol: overnight gaps, quiet
and restless stretches, the exchange's price steps and its 7 % daily band,
so candlestick patterns turn up as they do in real data.

    with ApiServer(api_key="vm-test-key") as server:
        token = dispatch.new_session(api_key=server.api_key, base_url=server.base_url)

or `url = server.start()` ... `server.stop()`.  `server.requests` records
every request that reached it, in order.
"""

from __future__ import annotations

import datetime
import functools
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

__all__ = [
    "ApiServer",
    "Recorded",
    "STOCKS",
    "FUNDS",
    "QUOTE_DATE",
    "HISTORY_START",
    "CALENDAR_START",
    "CALENDAR_END",
    "HOLIDAYS",
    "trading_days",
    "daily_bar",
    "nav_row",
]

# Reference prices in VND of the symbols the server knows: the closes before
# the first session of its history.
STOCKS: dict[str, int] = {
    "HPG": 27_000,
    "VCB": 92_000,
    "FPT": 125_000,
    "VNM": 66_000,
    "MWG": 55_000,
    "SSI": 33_000,
}
# Typical daily volatility (standard deviation of the daily return) and
# typical daily volume in shares of each symbol.
_VOLATILITY: dict[str, float] = {"HPG": 0.018, "VCB": 0.012, "FPT": 0.016, "VNM": 0.011, "MWG": 0.021, "SSI": 0.023}
_VOLUME: dict[str, int] = {
    "HPG": 24_000_000,
    "VCB": 2_500_000,
    "FPT": 3_800_000,
    "VNM": 3_200_000,
    "MWG": 5_500_000,
    "SSI": 16_000_000,
}
# Funds: organisation id and reference NAV per unit in VND.
FUNDS: dict[str, tuple[int, int]] = {
    "VESAF": (101, 25_000),
    "VCBF-BCF": (102, 32_000),
    "DCDS": (103, 80_000),
}
# The last session of the market: the watchlist quotes show its closes and
# the price history ends with it.
QUOTE_DATE = datetime.date(2024, 12, 31)
# The published calendar and the first session of the price history.
CALENDAR_START = datetime.date(2024, 1, 1)
CALENDAR_END = datetime.date(2025, 12, 31)
HISTORY_START = datetime.date(2024, 1, 2)
# Weekdays on which the exchange is closed, within the published calendar.
HOLIDAYS: frozenset[datetime.date] = frozenset(
    datetime.date.fromisoformat(day)
    for day in (
        "2024-01-01", "2024-02-08", "2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14",
        "2024-04-18", "2024-04-29", "2024-04-30", "2024-05-01", "2024-09-02", "2024-09-03",
        "2025-01-01", "2025-01-27", "2025-01-28", "2025-01-29", "2025-01-30", "2025-01-31",
        "2025-04-07", "2025-04-30", "2025-05-01", "2025-05-02", "2025-09-01", "2025-09-02",
    )
)  # fmt: skip
# The exchange's daily band around the previous close.
_BAND = 0.07
_DEFAULT_DAYS = 30
# The periods of the watchlist quotes' returns, in sessions back.
_RETURN_PERIODS = (("1w", 5), ("2w", 10), ("1m", 21), ("3m", 63), ("6m", 126), ("1y", 250))
_MAX_WATCHLIST_SYMBOLS = 50
_PREFIX = "/v1"


def trading_days(start: datetime.date, end: datetime.date) -> list[datetime.date]:
    """The sessions from `start` to `end` (both included) that the published
    calendar holds, in order."""
    day = max(start, CALENDAR_START)
    last = min(end, CALENDAR_END)
    days = []
    while day <= last:
        if day.weekday() < 5 and day not in HOLIDAYS:
            days.append(day)
        day += datetime.timedelta(days=1)
    return days


def _step(price: float) -> int:
    """The exchange's price step at `price`."""
    if price < 10_000:
        return 10
    return 50 if price < 50_000 else 100


def _tick(price: float) -> float:
    """`price` rounded to the nearest price step."""
    step = _step(price)
    return float(round(price / step) * step)


def _tick_up(price: float) -> float:
    step = _step(price)
    return float(math.ceil(price / step - 1e-9) * step)


def _tick_down(price: float) -> float:
    step = _step(price)
    return float(math.floor(price / step + 1e-9) * step)


@functools.lru_cache(maxsize=None)
def _history(symbol: str) -> dict[datetime.date, dict[str, Any]]:
    """Every daily row of `symbol`, by day: the same on every run."""
    rng = random.Random(f"{symbol}:walk")
    typical = _VOLATILITY[symbol]
    variance = typical * typical
    drift = 0.0
    reference = float(STOCKS[symbol])
    rows: dict[datetime.date, dict[str, Any]] = {}
    for day in trading_days(HISTORY_START, QUOTE_DATE):
        ceiling = _tick_down(reference * (1 + _BAND))
        floor = _tick_up(reference * (1 - _BAND))
        sigma = math.sqrt(variance)
        if rng.random() < 0.06:  # the trend changes now and then
            drift = rng.gauss(0.0, 0.08 * typical)
        gap = rng.gauss(0.0, 0.25 * sigma)
        if rng.random() < 0.08:  # news overnight: a real gap
            gap += rng.choice((-1.0, 1.0)) * rng.uniform(1.0, 2.5) * sigma
        open_ = min(ceiling, max(floor, _tick(reference * (1 + gap))))
        close = min(ceiling, max(floor, _tick(open_ * (1 + drift + rng.gauss(0.0, 0.85 * sigma)))))
        high = min(ceiling, _tick_up(max(open_, close) * (1 + abs(rng.gauss(0.0, 0.4 * sigma)))))
        low = max(floor, _tick_down(min(open_, close) * (1 - abs(rng.gauss(0.0, 0.4 * sigma)))))
        change = close / reference - 1
        volume = _VOLUME[symbol] * math.exp(rng.gauss(0.0, 0.3)) * (1 + 10 * abs(change))
        rows[day] = {
            "symbol": symbol,
            "date": day.isoformat(),
            "open": open_,
            "high": high,
            "low": low,
            "close": close,
            "volume": int(volume) // 100 * 100,
        }
        # Restless days are followed by restless days.
        variance = 0.10 * typical * typical + 0.84 * variance + 0.06 * change * change
        reference = close
    return rows


def daily_bar(symbol: str, day: datetime.date) -> dict[str, Any]:
    """The end-of-day row of `symbol` on the session `day`, the same on every call."""
    try:
        return dict(_history(symbol)[day])
    except KeyError:
        raise ValueError(f"{symbol} has no session on {day.isoformat()}") from None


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
    """Monday to Friday from `start` to `end`: the days a fund states its NAV."""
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
        if method == "GET" and path == "/meta/calendar":
            return 200, self._calendar(query)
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

    def _calendar(self, query: dict[str, str]) -> dict[str, Any]:
        try:
            start = datetime.date.fromisoformat(query["start"]) if query.get("start") else CALENDAR_START
            end = datetime.date.fromisoformat(query["end"]) if query.get("end") else CALENDAR_END
        except ValueError as exc:
            raise _Refusal(400, f"bad date: {exc}") from None
        if start > end:
            raise _Refusal(400, "start is after end")
        meta = {
            "published_from": CALENDAR_START.isoformat(),
            "published_to": CALENDAR_END.isoformat(),
            "timezone": "Asia/Ho_Chi_Minh",
        }
        return {"data": [{"date": day.isoformat()} for day in trading_days(start, end)], "meta": meta}

    def _eod(self, query: dict[str, str]) -> dict[str, Any]:
        codes = self._codes(query, "symbols")
        start, end = self._range(query)
        rows, errors = [], {}
        for code in codes:
            if code not in STOCKS:
                errors[code] = {"code": "unknown_symbol"}
                continue
            history = _history(code)
            rows.extend(dict(history[day]) for day in trading_days(start, end) if day in history)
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
        sessions = trading_days(HISTORY_START, QUOTE_DATE)
        rows = []
        for index, code in enumerate(watchlist.symbols):
            closes = [daily_bar(code, day)["close"] for day in sessions]
            close, before = closes[-1], closes[-2]
            row: dict[str, Any] = {
                "symbol": code,
                "sort_index": index,
                "tradeable": True,
                "close": close,
                "change": close - before,
                "change_ratio": round((close - before) / before, 6),
            }
            for period, back in _RETURN_PERIODS:
                # A period longer than the price history has no return.
                row[f"return_{period}"] = round(close / closes[-1 - back] - 1, 6) if back < len(closes) else None
            rows.append(row)
        for period, _ in _RETURN_PERIODS:
            # Ranks within the watchlist: 1 for the best return of the period.
            ranked = sorted((r for r in rows if r[f"return_{period}"] is not None), key=lambda r: -r[f"return_{period}"])
            for row in rows:
                row[f"return_{period}_rank"] = None
            for rank, row in enumerate(ranked, start=1):
                row[f"return_{period}_rank"] = rank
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
