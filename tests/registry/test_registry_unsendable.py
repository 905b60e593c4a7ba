"""Values of a call that cannot travel in a request (a lone surrogate, which
no UTF-8 encodes, or a URL value too long for the HTTP client) are refused
by the builders with ValidationError naming the parameter, before anything
is sent; the server's cursor is sent back as it came."""

from __future__ import annotations

import pytest

from velmora import exceptions as exc
from velmora._core.endpoints.registry import resolve_op

LONG = "X" * 70_000
LONE = "HP\ud800G"


def build(op_id: str, kwargs: dict) -> None:
    op = resolve_op(op_id)
    op.build_path(kwargs)
    op.build_params(kwargs)
    op.build_json(kwargs)


@pytest.mark.parametrize(
    ("op_id", "kwargs", "name"),
    [
        ("intraday.ticks", {"symbol": LONE}, "symbol"),
        ("eod.ohlcv", {"symbols": ["HPG", LONE]}, "symbols"),
        ("funds.holdings", {"fund": LONE}, "fund"),
        ("funds.nav", {"funds": "VESAF", "start": LONE}, "start"),
        ("watchlist.create", {"name": LONE}, "name"),
        ("watchlist.rename", {"watchlist_id": 7, "name": LONE}, "name"),
        ("watchlist.add", {"watchlist_id": 7, "symbols": ["FPT", LONE]}, "symbols"),
        ("watchlist.remove", {"watchlist_id": 7, "symbol": LONE}, "symbol"),
    ],
)
def test_a_lone_surrogate_is_refused_naming_the_parameter(op_id, kwargs, name):
    with pytest.raises(exc.ValidationError) as info:
        build(op_id, kwargs)
    assert str(info.value).startswith(f"`{name}` chứa ký tự U+D800 ở vị trí ")
    assert info.value.__cause__ is None or isinstance(info.value.__cause__, UnicodeEncodeError)


@pytest.mark.parametrize(
    ("op_id", "kwargs", "name"),
    [
        ("intraday.ticks", {"symbol": LONG}, "symbol"),
        ("eod.ohlcv", {"symbols": ["HPG"] * 20_000}, "symbols"),  # joined by commas: too long together
        ("funds.nav", {"funds": "Đ" * 11_000}, "funds"),  # 2 bytes each, 6 characters each once encoded
        ("watchlist.remove", {"watchlist_id": 7, "symbol": LONG}, "symbol"),
    ],
)
def test_a_url_value_too_long_is_refused_naming_the_parameter(op_id, kwargs, name):
    with pytest.raises(exc.ValidationError) as info:
        build(op_id, kwargs)
    assert str(info.value).startswith(f"`{name}` dài ")
    assert "61440 ký tự" in str(info.value)


@pytest.mark.parametrize(
    ("op_id", "kwargs"),
    [
        ("intraday.ticks", {"symbol": "X" * 61_440}),  # exactly the most a value may take
        ("funds.nav", {"funds": "Đ" * 10_000}),
        ("watchlist.create", {"name": LONG}),  # a body has no URL's limit
        ("funds.nav", {"funds": "VESAF", "cursor": "p" + "9" * 70_000}),  # the server's: not checked here
        ("funds.nav", {"funds": "VESAF", "cursor": "p\ud800"}),
    ],
)
def test_values_that_can_travel_or_are_the_servers_pass(op_id, kwargs):
    build(op_id, kwargs)


@pytest.mark.parametrize(
    ("op_id", "kwargs", "named"),
    [
        # Each under the limit of one value, too long together.
        ("funds.nav", {"funds": "A" * 40_000, "start": "2" * 40_000}, ["funds", "start"]),
        ("eod.ohlcv", {"symbols": ["HPG"] * 10_000, "start": "Đ" * 4_000}, ["symbols", "start"]),
        # One long value and a short one that tips it over: both named.
        ("intraday.ticks", {"symbol": "X" * 61_440, "date": "2024-03-01"}, ["symbol", "date"]),
    ],
)
def test_a_query_too_long_as_a_whole_is_refused_naming_its_parameters(op_id, kwargs, named):
    with pytest.raises(exc.ValidationError) as info:
        build(op_id, kwargs)
    message = str(info.value)
    assert message.startswith("Các giá trị của `")
    for name in named:
        assert f"`{name}` (" in message
    assert "vượt quá 61440 ký tự" in message
    assert info.value.__cause__ is None


def test_a_query_of_short_values_beside_a_long_cursor_passes():
    # The server's cursor is sent back as it came, whatever its length.
    build("funds.nav", {"funds": "A" * 30_000, "start": "2" * 30_000, "cursor": "p" * 70_000})


async def test_a_query_too_long_as_a_whole_sends_nothing():
    from loopback_api import ApiServer

    from velmora._core import dispatch

    with ApiServer() as api:
        token = await dispatch.new_async_session(api_key=api.api_key, base_url=api.base_url, max_retries=0)
        try:
            with pytest.raises(exc.ValidationError) as info:
                await dispatch.acall(token, "funds.nav", funds="VESAF" * 8_000, start="2" * 40_000)
        finally:
            await dispatch.aclose(token)
    assert "`funds` (40000 ký tự), `start` (40000 ký tự)" in str(info.value)
    assert api.requests_to("/funds/nav") == []
