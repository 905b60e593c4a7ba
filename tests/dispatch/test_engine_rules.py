"""The engine's choices that the end-to-end runs do not show: how long a
table stays fresh, and how query values are written."""

from __future__ import annotations

import datetime

import pytest

from velmora._core import engine
from velmora._core.cache.store import Ttl

TODAY = datetime.datetime.now(engine._MARKET_TZ).date()
LAST_YEAR = (TODAY - datetime.timedelta(days=365)).isoformat()


@pytest.mark.parametrize(
    "op_id, query, ttl",
    [
        ("eod.ohlcv", {"end": LAST_YEAR}, Ttl.HISTORY),
        ("eod.ohlcv", {"end": datetime.date.fromisoformat(LAST_YEAR)}, Ttl.HISTORY),
        ("eod.ohlcv", {"end": TODAY.isoformat()}, Ttl.LIVE_EOD),  # today's session may still change
        ("eod.ohlcv", {"start": LAST_YEAR}, Ttl.LIVE_EOD),
        ("eod.ohlcv", None, Ttl.LIVE_EOD),
        ("eod.investor.flow", {"end": "not a date"}, Ttl.LIVE_EOD),
        ("intraday.ticks", {"end": LAST_YEAR}, Ttl.LIVE_TICK),
        ("intraday.ohlcv", None, Ttl.LIVE_INTRADAY),
        ("reporting.statements", None, Ttl.STATEMENTS),
        ("macro.omo", None, Ttl.MACRO_LIVE),
        ("macro.series", None, Ttl.MACRO_PERIODIC),
        ("macro.indicators", None, Ttl.STATIC),
        ("funds.nav", None, Ttl.FUNDS_NAV),
        ("funds.list", None, Ttl.STATIC),
        ("meta.symbols", None, Ttl.STATIC),
        ("watchlist.symbols", None, Ttl.LIVE_TICK),
    ],
)
def test_each_table_gets_a_fitting_time_to_live(op_id, query, ttl):
    assert engine._ttl(op_id, query) == ttl


def test_query_values_are_written_as_the_api_reads_them():
    query = engine._query(
        {"symbols": ["HPG", "VCB"], "adjusted": True, "flag": False, "start": datetime.date(2024, 1, 2), "n": 3}
    )
    assert query == {"symbols": "HPG,VCB", "adjusted": "true", "flag": "false", "start": "2024-01-02", "n": 3}
    assert engine._query(None) is None
