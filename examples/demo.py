"""velmora's native core at work, against a market-data API of its own.

The example starts the loopback API server beside it (`loopback_api.py`,
on 127.0.0.1 only), opens a blocking session through the core's door
`velmora._core.dispatch` and, through it:

1. loads the exchange's trading calendar from the API, keeps it in the
   calendar cache file and asks for the last completed session;
2. fetches the daily prices of six symbols over the 120 sessions that end
   there, as one typed table (the server takes at most four codes per
   request, so the core splits the list), then again from the cache;
3. makes a watchlist round trip: create, add (one unknown code, on purpose,
   to show the partial-failure warning), quotes, remove, delete;
4. runs TA-Lib indicators over the closes and scans the prices for
   candlestick patterns;
5. shows the session's rate-limit, token-bucket and cache state, then
   closes the session and the server.

It runs in a few seconds and writes nothing outside a temporary directory:
the per-user cache and configuration directories point into it while the
example runs, and `VELMORA_*` settings of the environment are set aside.

    python examples/demo.py
"""

from __future__ import annotations

import contextlib
import datetime
import os
import sys
import tempfile
import warnings
from collections.abc import Iterator
from pathlib import Path

import velmora
from velmora._core import dispatch
from velmora._core.calendar import trading
from velmora._core.ta.call import call
from velmora._core.ta.patterns import quet
from velmora.exceptions import PartialDataWarning

sys.dont_write_bytecode = True  # the example leaves no bytecode cache beside it either
from loopback_api import QUOTE_DATE, ApiServer  # noqa: E402

SYMBOLS = ("HPG", "VCB", "FPT", "VNM", "MWG", "SSI")
SESSIONS = 120
# The loopback market stands still after the session of QUOTE_DATE; the
# calendar is asked as of that evening, in the market's wall time.
MARKET_EVENING = datetime.datetime.combine(QUOTE_DATE, datetime.time(17, 0))


@contextlib.contextmanager
def sandbox() -> Iterator[Path]:
    """A temporary directory that holds every per-user file of the run.

    While it is open, the cache and configuration directories (and the home
    directory, which some platforms use for the cache whatever the
    environment says) point into it, the working directory is inside it (no
    `velmora.toml` of the caller's directory is read), `VELMORA_*` settings
    are set aside and loopback requests bypass any proxy.  Everything is put
    back, and the directory removed, on the way out."""
    saved_environment = dict(os.environ)
    saved_directory = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="velmora-demo-") as name:
        root = Path(name)
        try:
            for variable in [v for v in os.environ if v.startswith("VELMORA_")]:
                del os.environ[variable]
            for variable, place in (
                ("XDG_CACHE_HOME", "cache"),
                ("XDG_CONFIG_HOME", "config"),
                ("LOCALAPPDATA", "cache"),
                ("APPDATA", "config"),
                ("HOME", "home"),
                ("USERPROFILE", "home"),
            ):
                os.environ[variable] = str(root / place)
            bypass = [h for h in os.environ.get("NO_PROXY", "").split(",") if h] + ["127.0.0.1", "localhost"]
            os.environ["NO_PROXY"] = os.environ["no_proxy"] = ",".join(bypass)
            os.chdir(root)
            yield root
        finally:
            os.chdir(saved_directory)
            os.environ.clear()
            os.environ.update(saved_environment)


def heading(text: str) -> None:
    print(f"\n== {text}")


def vnd(value: float) -> str:
    return f"{value:,.0f}"


def show_calendar(token: object, root: Path) -> tuple[trading.TradingCalendar, list[datetime.date]]:
    """Loads the calendar (cache file first, else the API) and asks it about sessions."""
    heading("Trading calendar")
    sessions = trading.load_cached()
    if sessions is None:
        answer = dispatch.call(token, "meta.calendar")
        sessions = [datetime.date.fromisoformat(row["date"]) for row in answer["data"]]
        trading.save_cached(sessions)
        print(f"from the API (meta.calendar): {len(sessions)} sessions, {sessions[0]} .. {sessions[-1]}")
        reread = trading.load_cached()
        where = trading.cache_path().relative_to(root).as_posix()
        print(f"saved to the cache file <sandbox>/{where}; read back: {len(reread or [])} sessions")
    else:
        print(f"from the cache file: {len(sessions)} sessions, {sessions[0]} .. {sessions[-1]}")

    calendar = trading.TradingCalendar(now=lambda: MARKET_EVENING)
    calendar.load(sessions)
    morning = trading.TradingCalendar(now=lambda: MARKET_EVENING.replace(hour=10))
    morning.load(sessions)
    print(f"source: {calendar.source}")
    print(f"last completed session at {MARKET_EVENING:%Y-%m-%d %H:%M} ICT: {calendar.last_completed_session()}")
    print(f"last completed session at {MARKET_EVENING:%Y-%m-%d} 10:00 ICT: {morning.last_completed_session()}")
    holiday = datetime.date(2024, 9, 2)
    print(f"{holiday} ({holiday:%a}) is a trading day: {calendar.is_trading_day(holiday)}")
    return calendar, sessions


def show_prices(token: object, server: ApiServer, window: list[datetime.date]):
    """Fetches the daily prices of SYMBOLS over `window`, twice."""
    heading("Daily prices (eod.ohlcv)")
    prices = dispatch.fetch(token, "eod.ohlcv", symbols=list(SYMBOLS), start=window[0], end=window[-1])
    requests = server.requests_to("/market-data/eod/ohlcv")
    meta = prices.attrs["velmora"]
    print(f"table: {len(prices)} rows x {len(prices.columns)} columns, dataset {meta['dataset']}")
    print("columns: " + ", ".join(f"{c}:{prices[c].dtype}" for c in prices.columns))
    print("units: " + ", ".join(f"{c}={u}" for c, u in meta["units"].items() if u))
    per_symbol = prices.groupby("symbol", sort=True).size()
    print(
        f"symbols: {', '.join(per_symbol.index)}; {SESSIONS} sessions {window[0]} .. {window[-1]}; "
        f"rows per symbol match the calendar: {bool((per_symbol == len(window)).all())}"
    )
    # The chunks go out concurrently: they are listed in code order, not in
    # the order they happened to arrive.
    print(f"requests: {len(requests)} ({'; '.join(sorted(r.query['symbols'] for r in requests))})")
    print("first rows:")
    for row in prices.head(3).itertuples(index=False):
        print(
            f"  {row.symbol} {row.date:%Y-%m-%d}  open {vnd(row.open)}  high {vnd(row.high)}  "
            f"low {vnd(row.low)}  close {vnd(row.close)}  volume {row.volume:,.0f}"
        )
    again = dispatch.fetch(
        token, "eod.ohlcv", symbols=" ssi, mwg,vnm, fpt,vcb,hpg ", start=window[0].isoformat(), end=window[-1]
    )
    served = len(server.requests_to("/market-data/eod/ohlcv")) - len(requests)
    print(f"again, codes written otherwise: same table {again.equals(prices)}, new requests {served}")
    return prices


def show_watchlist(token: object) -> None:
    """A watchlist round trip: create, add, quotes, remove, delete."""
    heading("Watchlist round trip")
    created = dispatch.watchlist(token, "watchlist.create", name="Danh mục mẫu")
    wid = created["id"]
    print(f"created: {created}")
    codes = "hpg, fpt, XYZ, ssi"
    print(f"adding {codes!r}: XYZ is no listed code, on purpose; the server refuses it and adds the others")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", PartialDataWarning)
        added = dispatch.watchlist(token, "watchlist.add", watchlist_id=wid, symbols=codes)
    print(f"added: {added}")
    for warning in caught:
        print(f"  {warning.category.__name__}: {warning.message}")
    quotes = dispatch.watchlist(token, "watchlist.symbols", watchlist_id=wid)
    print(f"quotes: {len(quotes)} rows x {len(quotes.columns)} columns, dataset {quotes.attrs['velmora']['dataset']}")
    for row in quotes.itertuples(index=False):
        print(
            f"  {row.symbol}  close {vnd(row.close)}  change {row.change:+,.0f} ({row.change_ratio:+.2%})  "
            f"1m {row.return_1m:+.2%} (rank {row.return_1m_rank})"
        )
    # Removing and deleting answer with no content: the calls return None,
    # so the example shows their effect instead.
    dispatch.watchlist(token, "watchlist.remove", watchlist_id=wid, symbol="fpt")
    left = dispatch.watchlist(token, "watchlist.symbols", watchlist_id=wid)
    print(f"removed FPT: the watchlist now holds {list(left['symbol'])}")
    dispatch.watchlist(token, "watchlist.delete", watchlist_id=wid)
    print(f"deleted watchlist {wid}: watchlists left {dispatch.watchlist(token, 'watchlist.list')}")


def show_indicators(prices) -> None:
    """SMA, RSI and MACD over each symbol's closes."""
    heading("Indicators (TA-Lib through ta.call)")
    print("symbol      close      SMA20   RSI14  MACD hist")
    for symbol, rows in prices.groupby("symbol", sort=True):
        close = rows.set_index("date")["close"]
        sma = call("SMA", close, timeperiod=20)
        rsi = call("RSI", close, timeperiod=14)
        macd, signal, hist = call("MACD", close)
        print(f"{symbol:<6} {vnd(close.iloc[-1]):>10} {vnd(sma.iloc[-1]):>10} {rsi.iloc[-1]:7.1f} {hist.iloc[-1]:10.1f}")
    print(f"outputs: {sma.name} ({sma.count()} values), {rsi.name}, MACD: {macd.name}, {signal.name}, {hist.name}")


def show_patterns(prices, last: datetime.date) -> None:
    """Scans the prices for every candlestick pattern, then for three bullish ones."""
    heading("Candlestick scan (ta.patterns.quet)")
    hits = quet(prices)
    step = hits.attrs["velmora"]["ta"][-1]
    counts = hits["direction"].value_counts()
    print(
        f"all {len(step['patterns'])} patterns: {len(hits)} hits of {hits['pattern'].nunique()} patterns "
        f"in {hits['symbol'].nunique()} symbols (tang {counts.get('tang', 0)}, giam {counts.get('giam', 0)}), "
        f"lookback {step['lookback']}, dataset {hits.attrs['velmora']['dataset']}"
    )
    print("direction: tang marks a bullish signal (signal > 0), giam a bearish one (signal < 0)")
    top = hits["pattern"].value_counts().head(5)
    print("most frequent: " + ", ".join(f"{name} {count}" for name, count in top.items()))
    print(f"on {last}:")
    for row in hits[hits["date"].dt.date == last].itertuples(index=False):
        print(f"  {row.symbol}  {row.pattern:<20} {row.ten_mau:<20} {row.signal:+d} {row.direction}")
    # direction="tăng" keeps the bullish hits only ("giảm": the bearish ones).
    bullish = quet(prices, ["Engulfing", "hammer", "cdlmorningstar"], direction="tăng", penetration=0.3)
    print(f"{', '.join(bullish.attrs['velmora']['ta'][-1]['patterns'])} (tang, penetration 0.3): {len(bullish)} hits")
    print(f"the last 3 of those {len(bullish)} hits:")
    for row in bullish.tail(3).itertuples(index=False):
        print(f"  {row.symbol} {row.date:%Y-%m-%d}  {row.ten_mau} {row.signal:+d}")


def show_state(token: object) -> None:
    heading("Session state")
    print(f"base_url: {dispatch.base_url(token)}")
    print(f"rate_limit: {dispatch.rate_limit(token)}")
    bucket = dispatch.bucket_state(token)
    print("bucket: " + ", ".join(f"{k}={bucket[k]:g}" for k in ("known", "limit", "remaining", "tokens", "capacity")))
    print(f"cache: {dispatch.cache_stats(token)}")


def main() -> int:
    if hasattr(sys.stdout, "reconfigure"):  # Vietnamese text never fails on a narrow console
        sys.stdout.reconfigure(errors="backslashreplace")
    print(f"velmora {velmora.__version__}: the native core against a loopback market-data API")
    with sandbox() as root, ApiServer(api_key="vm-demo-key", max_symbols_per_request=4) as server:
        heading("Loopback API and session")
        print(f"server: {server.base_url} (127.0.0.1 only; at most {server.max_symbols_per_request} codes per request)")
        print("per-user files: in a temporary sandbox (XDG_CACHE_HOME, XDG_CONFIG_HOME)")
        token = dispatch.new_session(
            api_key=server.api_key, base_url=server.base_url, timeout=5.0, deadline=20.0, max_retries=1
        )
        print("session: blocking, through velmora._core.dispatch")
        try:
            calendar, sessions = show_calendar(token, root)
            last = calendar.last_completed_session()
            window = [day for day in sessions if day <= last][-SESSIONS:]
            prices = show_prices(token, server, window)
            show_watchlist(token)
            show_indicators(prices)
            show_patterns(prices, last)
            show_state(token)
        finally:
            dispatch.close(token)
        heading("Closing")
        try:
            dispatch.cache_stats(token)
        except dispatch.InvalidTokenError as exc:
            print(f"session closed: further use raises {type(exc).__name__}")
        served = len(server.requests)
    print(f"server stopped after {served} requests; sandbox removed")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
