"""The engine of one client session: the core's modules wired into a client.

`call` sends one operation as one transport request and returns the decoded
JSON; `fetch` plans the requests of a table operation (handshake limits,
chunks of the key list, pages), keeps the typed table in the session's cache
for a time to live that fits the operation's data, and returns a copy of it;
`watchlist` checks the arguments of a watchlist operation, answers an empty
addition without a request and shapes the response.  The handshake, made
once per engine, tells the server's per-request key limit and seeds the
transport's token bucket with the account's limits.

An engine serves one event loop: the loop of the coroutine that built it.
"""

from __future__ import annotations

import asyncio
import datetime
from collections.abc import Mapping
from typing import Any

from velmora._core.cache.store import Cache, Ttl, make_key
from velmora._core.endpoints.registry import resolve_op
from velmora._core.planner import gather_pages, normalize_symbols

__all__ = ["Engine"]

# The operation that opens the conversation with the server: it checks the
# API key and answers the account's limits.
_HANDSHAKE_OP = "auth.validate"

# Time-to-live class of each operation's table, by operation id or by family
# prefix (ending in a dot); the first match wins.
_TTL_CLASSES: tuple[tuple[str, str], ...] = (
    ("intraday.ticks", "LIVE_TICK"),
    ("intraday.", "LIVE_INTRADAY"),
    ("eod.", "LIVE_EOD"),
    ("reporting.", "STATEMENTS"),
    ("macro.omo", "MACRO_LIVE"),
    ("macro.indicators", "STATIC"),
    ("macro.", "MACRO_PERIODIC"),
    ("funds.nav", "FUNDS_NAV"),
    ("funds.holdings", "STATEMENTS"),
    ("funds.holders", "STATEMENTS"),
    ("funds.", "STATIC"),
    ("bonds.", "STATIC"),
    ("meta.", "STATIC"),
    ("watchlist.", "LIVE_TICK"),
)
_DEFAULT_TTL = "LIVE_EOD"

# Dates are market dates: a range that ended before today's market date no
# longer changes.
_MARKET_TZ = datetime.timezone(datetime.timedelta(hours=7))


class Engine:
    """One session's transport, cache and handshake."""

    def __init__(self, config: Any) -> None:
        # The transport brings the HTTP client library with it: loaded with
        # the first engine, not with the package.
        from velmora._core.transport.http import Transport

        self.config = config
        self.cache = Cache(max_entries=config.cache_max_entries, max_bytes=config.cache_max_bytes)
        self._transport = Transport(config)
        self._handshake: dict[str, Any] | None = None
        self._handshake_lock = asyncio.Lock()

    # --- state read by the session ------------------------------------------------

    @property
    def rate_limit(self) -> dict[str, int]:
        """The last rate-limit headers of the server, as the transport keeps them."""
        return self._transport.rate_limit

    @property
    def bucket_state(self) -> dict[str, float]:
        """The token bucket's state."""
        return self._transport.bucket.state

    # --- requests ------------------------------------------------------------------

    async def call(self, op_id: str, **kwargs: Any) -> Any:
        """Sends the operation `op_id` once and returns the decoded JSON answer."""
        op = resolve_op(op_id)
        path = op.build_path(kwargs)
        params = op.build_params(kwargs)
        body = op.build_json(kwargs)
        return await self._transport.request(
            op.method, path, params=_query(params), json=body, idempotent=op.idempotent
        )

    async def ensure_handshake(self) -> dict[str, Any]:
        """The server's handshake, asked once per engine (again only after a failure)."""
        if self._handshake is not None:
            return self._handshake
        async with self._handshake_lock:
            if self._handshake is None:
                self._handshake = await self._shake_hands()
        return self._handshake

    async def _shake_hands(self) -> dict[str, Any]:
        answer = await self.call(_HANDSHAKE_OP)
        handshake = dict(answer) if isinstance(answer, Mapping) else {}
        limits = handshake.get("limits")
        limits = dict(limits) if isinstance(limits, Mapping) else {}
        handshake["limits"] = limits
        self._transport.bucket.seed(limits)
        most = limits.get("max_concurrency")
        if isinstance(most, int) and not isinstance(most, bool) and most > 0:
            self.config = self.config.with_limits(max_concurrency=most)
        return handshake

    async def fetch(self, op_id: str, **kwargs: Any) -> Any:
        """The typed table of the operation `op_id`, from the cache or from the server."""
        op = resolve_op(op_id)
        if op.dataset is None:
            raise ValueError(f"`{op_id}` không trả về bảng dữ liệu nào: dùng `call` cho thao tác này.")
        key = op.key_param
        params = dict(kwargs)
        symbols = None
        if key is not None and key in params:
            value = params.pop(key)
            if value is not None:
                # The table does not depend on the order of the codes: one
                # order makes one set of requests and one cache entry.
                symbols = sorted(normalize_symbols(value, name=key, limit=op.max_keys, upper=op.upper_keys))

        # The whole request, as the server would see it in one piece, names
        # the cached table; building it also checks the arguments before
        # anything is sent.
        whole = dict(params)
        if symbols is not None:
            whole[key] = ",".join(symbols)
        path = op.build_path(whole)
        query = op.build_params(whole)
        cache_key = make_key(op_id, op.method, path, query)

        async def load() -> Any:
            from velmora._core.normalize import frame

            if symbols is None:
                await self.ensure_handshake()
                pages = [await self.call(op_id, **params)]
            else:
                pages = await gather_pages(
                    self, op_id, symbols=symbols, params=params, key=key, follow_cursor=op.paginated
                )
            return frame.build(op.dataset, pages)

        return await self.cache.get_or_fetch(cache_key, _ttl(op_id, query), load)

    async def watchlist(self, op_id: str, **kwargs: Any) -> Any:
        """Runs the watchlist operation `op_id` and returns its shaped result."""
        from velmora._core import watchlist

        if not op_id.startswith("watchlist."):
            raise ValueError(f"`{op_id}` không phải thao tác danh mục theo dõi: dùng `call` hoặc `fetch`.")
        arguments = watchlist.normalize(kwargs)
        answered, value = watchlist.short_circuit(op_id, arguments)
        if answered:
            return value
        payload = await self.call(op_id, **arguments)
        return watchlist.shape(op_id, payload)

    async def aclose(self) -> None:
        """Closes the transport's connections; its requests in flight are stopped first."""
        await self._transport.aclose()


def _query(params: dict[str, Any] | None) -> dict[str, Any] | None:
    """Query values as the API reads them: lists as comma-separated codes,
    booleans as true/false, dates in ISO form."""
    if params is None:
        return None
    return {name: _query_text(value) for name, value in params.items()}


def _query_text(value: Any) -> Any:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        return ",".join(str(item) for item in value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    return value


def _ttl(op_id: str, query: dict[str, Any] | None) -> float:
    """How long the table of `op_id` with this query stays fresh."""
    name = _DEFAULT_TTL
    for prefix, ttl_class in _TTL_CLASSES:
        if op_id == prefix or (prefix.endswith(".") and op_id.startswith(prefix)):
            name = ttl_class
            break
    if name == "LIVE_EOD" and _settled(query):
        name = "HISTORY"
    return getattr(Ttl, name)


def _settled(query: dict[str, Any] | None) -> bool:
    """True when the query asks for a range that ended before today's market date."""
    end = (query or {}).get("end")
    if isinstance(end, datetime.datetime):
        end = end.date()
    elif isinstance(end, str):
        try:
            end = datetime.date.fromisoformat(end.strip()[:10])
        except ValueError:
            return False
    if not isinstance(end, datetime.date):
        return False
    return end < datetime.datetime.now(_MARKET_TZ).date()
