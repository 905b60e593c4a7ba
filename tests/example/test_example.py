"""The README's example: it runs by itself against its loopback API server,
prints its sections, ends with status 0 and leaves no file behind; and the
server's data that it relies on is consistent."""

from __future__ import annotations

import datetime
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from velmora.exceptions import ValidationError

from loopback_api import HISTORY_START, HOLIDAYS, QUOTE_DATE, STOCKS, ApiServer, daily_bar, trading_days

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
SECTIONS = [
    "== Loopback API and session",
    "== Trading calendar",
    "== Daily prices (eod.ohlcv)",
    "== Watchlist round trip",
    "== Indicators (TA-Lib through ta.call)",
    "== Candlestick scan (ta.patterns.quet)",
    "== Session state",
    "== Closing",
]


def _files(directory: Path) -> set[str]:
    return {p.relative_to(directory).as_posix() for p in directory.rglob("*")}


class Run:
    """One run of the example in a subprocess with a home, a working
    directory and a temporary directory of its own."""

    def __init__(self, base: Path, extra_env: dict[str, str] | None = None, prepare=None) -> None:
        self.home, self.work, self.scratch = base / "home", base / "work", base / "tmp"
        for directory in (self.home, self.work, self.scratch):
            directory.mkdir()
        if prepare is not None:
            prepare(self)
        self.before = {d: _files(d) for d in (self.home, self.work, self.scratch)}
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("XDG_", "VELMORA_")) and k not in ("APPDATA", "LOCALAPPDATA", "PYTHONWARNINGS")
        }
        # The run happens elsewhere than the tests' directory: relative
        # entries of PYTHONPATH (PYTHONPATH=src) are made absolute.
        if env.get("PYTHONPATH"):
            env["PYTHONPATH"] = os.pathsep.join(str(Path(p).resolve()) for p in env["PYTHONPATH"].split(os.pathsep) if p)
        env.update(
            HOME=str(self.home),
            USERPROFILE=str(self.home),
            TMPDIR=str(self.scratch),
            TEMP=str(self.scratch),
            TMP=str(self.scratch),
            PYTHONIOENCODING="utf-8",
        )
        env.update(extra_env or {})
        done = subprocess.run(
            [sys.executable, str(DEMO)], cwd=self.work, env=env, capture_output=True, text=True,
            encoding="utf-8", timeout=120,
        )  # fmt: skip
        self.returncode, self.out, self.err = done.returncode, done.stdout, done.stderr

    def __str__(self) -> str:
        """The run as a failure message shows it: its status, output and errors."""
        return f"exit status {self.returncode}\n--- stdout:\n{self.out}\n--- stderr:\n{self.err}"

    def line(self, pattern: str) -> re.Match:
        """The first match of `pattern` (a regular expression) in the output."""
        found = re.search(pattern, self.out, re.MULTILINE)
        assert found is not None, f"no line matches {pattern!r} in the run:\n{self}"
        return found


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return Run(tmp_path_factory.mktemp("demo"))


def test_the_example_ends_cleanly_and_prints_every_section(run):
    assert run.returncode == 0, str(run)
    assert run.err == "", str(run)
    positions = [run.out.find(section) for section in SECTIONS]
    assert -1 not in positions, str(run)
    assert positions == sorted(positions), str(run)
    assert run.out.rstrip().endswith("sandbox removed"), str(run)


def test_the_example_leaves_no_file_in_home_working_or_temporary_directory(run):
    assert run.returncode == 0, str(run)
    for directory, before in run.before.items():
        assert _files(directory) == before, f"{directory.name} changed"
    # The calendar cache went to the redirected cache directory, not to the home's.
    run.line(r"^saved to the cache file <sandbox>/cache/velmora/calendar\.json; read back: (\d+) sessions$")


def test_the_calendar_comes_from_the_api_and_names_the_last_session(run):
    sessions = trading_days(datetime.date(2024, 1, 1), datetime.date(2025, 12, 31))
    found = run.line(r"^from the API \(meta\.calendar\): (\d+) sessions, (\S+) \.\. (\S+)$")
    assert found.groups() == (str(len(sessions)), str(sessions[0]), str(sessions[-1]))
    assert run.line(r"^saved to the cache file .*read back: (\d+) sessions$").group(1) == str(len(sessions))
    run.line(r"^source: backend$")
    run.line(rf"^last completed session at {QUOTE_DATE} 17:00 ICT: {QUOTE_DATE}$")
    run.line(rf"^last completed session at {QUOTE_DATE} 10:00 ICT: {sessions[sessions.index(QUOTE_DATE) - 1]}$")
    run.line(r"^2024-09-02 \(Mon\) is a trading day: False$")


def test_the_prices_cover_120_sessions_in_chunks_and_come_again_from_the_cache(run):
    window = trading_days(HISTORY_START, QUOTE_DATE)[-120:]
    run.line(r"^table: 720 rows x 7 columns, dataset eod\.ohlcv$")
    run.line(r"^columns: symbol:string, date:datetime64\[ns\], open:float64, .*volume:float64$")
    run.line(
        rf"^symbols: FPT, HPG, MWG, SSI, VCB, VNM; 120 sessions {window[0]} \.\. {window[-1]}; "
        r"rows per symbol match the calendar: True$"
    )
    run.line(r"^requests: 2 \(FPT,HPG,MWG,SSI; VCB,VNM\)$")
    first = daily_bar("FPT", window[0])
    run.line(rf"^  FPT {window[0]}  open {first['open']:,.0f}  high {first['high']:,.0f}  .*close {first['close']:,.0f}")
    run.line(r"^again, codes written otherwise: same table True, new requests 0$")


def test_the_watchlist_round_trip(run):
    run.line(r"^created: \{'id': 1, 'name': 'Danh mục mẫu', 'symbol_count': 0\}$")
    run.line(r"^adding 'hpg, fpt, XYZ, ssi': XYZ is no listed code, on purpose")
    run.line(r"^added: \['HPG', 'FPT', 'SSI'\]$")
    run.line(r"^  PartialDataWarning: 1 mã không ghi được vào danh mục: XYZ")
    run.line(r"^quotes: 3 rows x 18 columns, dataset watchlist\.quote$")
    close = daily_bar("FPT", QUOTE_DATE)["close"]
    run.line(rf"^  FPT  close {close:,.0f}  change ")
    run.line(r"^removed FPT: the watchlist now holds \['HPG', 'SSI'\]$")
    run.line(r"^deleted watchlist 1: watchlists left \[\]$")


def test_the_indicators_match_the_servers_closes(run):
    window = trading_days(HISTORY_START, QUOTE_DATE)[-120:]
    for symbol in STOCKS:
        closes = [daily_bar(symbol, day)["close"] for day in window]
        sma = sum(closes[-20:]) / 20
        found = run.line(rf"^{symbol}\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$")
        assert found.group(1) == f"{closes[-1]:,.0f}"
        assert found.group(2) == f"{sma:,.0f}"
        assert 0.0 <= float(found.group(3)) <= 100.0  # RSI
    run.line(r"^outputs: sma \(101 values\), rsi, MACD: macd, macdsignal, macdhist$")


def test_the_scan_finds_patterns(run):
    found = run.line(r"^all (\d+) patterns: (\d+) hits of (\d+) patterns in 6 symbols \(tang (\d+), giam (\d+)\), lookback (\d+)")
    catalogue, hits, kinds, up, down, _ = map(int, found.groups())
    assert hits > 0 and 1 < kinds <= catalogue and up > 0 and down > 0 and up + down == hits
    run.line(rf"^on {QUOTE_DATE}:\n  [A-Z]{{3}}  CDL")
    bullish = run.line(r"^CDLENGULFING, CDLHAMMER, CDLMORNINGSTAR \(tang, penetration 0\.3\): (\d+) hits$")
    assert 0 < int(bullish.group(1)) < hits
    run.line(rf"^the last 3 of those {bullish.group(1)} hits:\n(  [A-Z]{{3}} \d{{4}}-\d\d-\d\d  .* \+\d+\n){{3}}")


def test_the_session_state_and_the_closing(run):
    rate = run.line(r"^rate_limit: \{'limit': 10000, 'remaining': (\d+), 'reset': 60\}$")
    served = run.line(r"^server stopped after (\d+) requests; sandbox removed$")
    # The last response's headers told the quota left after it.
    assert int(rate.group(1)) == 10_000 - int(served.group(1))
    run.line(r"^bucket: known=1, limit=10000, remaining=\d+, tokens=[\d.]+, capacity=8$")
    run.line(r"^cache: \{'hits': 1, 'misses': 1, 'entries': 1, 'bytes': \d+, 'evictions': 0\}$")
    run.line(r"^session closed: further use raises InvalidTokenError$")


def test_the_callers_settings_and_files_do_not_reach_the_example(tmp_path):
    """`VELMORA_*` variables, a broken configuration file in the working
    directory and one in the home's configuration directory are all set aside."""

    def prepare(run: Run) -> None:
        (run.work / "velmora.toml").write_text("[default\napi_key = ", encoding="utf-8")
        config = run.home / ".config" / "velmora"
        config.mkdir(parents=True)
        (config / "config.toml").write_text("not toml at all", encoding="utf-8")

    hostile = {
        "VELMORA_PROFILE": "missing",
        "VELMORA_DEADLINE": "0.000001",
        "VELMORA_MAX_RETRIES": "lots",
        "VELMORA_CA_BUNDLE": str(tmp_path / "nowhere.pem"),
    }
    run = Run(tmp_path, hostile, prepare)
    assert run.returncode == 0, str(run)
    run.line(r"^again, codes written otherwise: same table True, new requests 0$")
    for directory, before in run.before.items():
        assert _files(directory) == before


# --- the loopback server's data -------------------------------------------------------------


def _step(price: float) -> int:
    return 10 if price < 10_000 else 50 if price < 50_000 else 100


@pytest.mark.parametrize("symbol", sorted(STOCKS))
def test_daily_bars_keep_the_exchanges_rules(symbol):
    days = trading_days(HISTORY_START, QUOTE_DATE)
    previous = float(STOCKS[symbol])
    for day in days:
        bar = daily_bar(symbol, day)
        assert bar["low"] <= min(bar["open"], bar["close"]) <= max(bar["open"], bar["close"]) <= bar["high"]
        assert previous * 0.93 <= bar["low"] and bar["high"] <= previous * 1.07, day
        for name in ("open", "high", "low", "close"):
            assert bar[name] % _step(bar[name]) == 0, (day, name)
        assert bar["volume"] > 0 and bar["volume"] % 100 == 0
        previous = bar["close"]
    assert daily_bar(symbol, days[-1]) == daily_bar(symbol, days[-1])
    with pytest.raises(ValueError, match="no session"):
        daily_bar(symbol, datetime.date(2024, 9, 2))  # a holiday


def test_the_calendar_route_and_the_price_history_agree(dispatch_session):
    token, server = dispatch_session
    from velmora._core import dispatch

    answer = dispatch.call(token, "meta.calendar", start=datetime.date(2024, 8, 26), end="2024-09-06")
    days = [row["date"] for row in answer["data"]]
    assert "2024-09-02" not in days and "2024-09-03" not in days and len(days) == 8
    assert all(datetime.date.fromisoformat(d) not in HOLIDAYS for d in days)
    prices = dispatch.fetch(token, "eod.ohlcv", symbols="VNM", start="2024-08-26", end="2024-09-06")
    assert [d.date().isoformat() for d in prices["date"]] == days
    # Sessions after the market's last day have no prices yet.
    later = dispatch.call(token, "meta.calendar", start="2025-01-02", end="2025-01-03")
    assert [row["date"] for row in later["data"]] == ["2025-01-02", "2025-01-03"]
    assert len(dispatch.fetch(token, "eod.ohlcv", symbols="VNM", start="2025-01-02", end="2025-01-03")) == 0
    # The server refuses a date that is none.
    with pytest.raises(ValidationError, match=r"HTTP 400\): bad date"):
        dispatch.call(token, "meta.calendar", start="2024-13-01")


@pytest.fixture
def dispatch_session(monkeypatch, tmp_path):
    from velmora._core import dispatch

    for name in [n for n in os.environ if n.startswith("VELMORA_")]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    with ApiServer() as server:
        token = dispatch.new_session(api_key=server.api_key, base_url=server.base_url, max_retries=0)
        try:
            yield token, server
        finally:
            dispatch.close(token)
