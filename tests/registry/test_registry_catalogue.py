"""The operation catalogue, row by row, and the lookup of operations."""

from __future__ import annotations

import dataclasses

import pytest

from velmora._core.endpoints import registry as reg

# id, method, path, query builder, body, dataset, key_param, max_keys,
# upper_keys, paginated, idempotent, requires_auth.
# Query builder: a module function's name, "default" or "calendar".
# Body: "default", "name" or "symbols".
CATALOGUE = [
    ("meta.status", "GET", "/meta", "default", "default", None, "symbols", None, True, False, True, False),
    ("meta.health", "GET", "/health", "default", "default", None, "symbols", None, True, False, True, False),
    ("auth.validate", "POST", "/auth/validate", "default", "default", None, "symbols", None, True, False, True, True),
    ("meta.calendar", "GET", "/meta/calendar", "calendar", "default", None, "symbols", None, True, False, True, True),
    ("meta.symbols", "GET", "/meta/symbols", "_catalog_params", "default", "meta.symbol", None, None, True, False, True, True),
    ("meta.sectors", "GET", "/meta/sectors", "_catalog_params", "default", "meta.sector", None, None, True, False, True, True),
    ("meta.warrants", "GET", "/meta/warrants", "_catalog_params", "default", "meta.warrant", None, None, True, False, True, True),
    ("macro.indicators", "GET", "/macro/indicators", "_macro_indicator_params", "default", "macro.indicator", None, None, True, False, True, True),
    ("macro.series", "GET", "/macro/series", "_macro_series_params", "default", "macro.series", "codes", None, False, False, True, True),
    ("macro.omo", "GET", "/macro/omo", "_omo_params", "default", "macro.omo", None, None, True, False, True, True),
    ("macro.trade", "GET", "/macro/trade", "_trade_params", "default", "macro.trade", None, None, True, False, True, True),
    ("funds.list", "GET", "/funds", "_fund_catalog_params", "default", "funds.profile", "funds", None, False, False, True, True),
    ("funds.nav", "GET", "/funds/nav", "_fund_nav_params", "default", "funds.nav", "funds", None, False, True, True, True),
    ("funds.holdings", "GET", "/funds/holdings", "_fund_holdings_params", "default", "funds.holding", "fund", 1, False, False, True, True),
    ("funds.holders", "GET", "/funds/holders", "_fund_holders_params", "default", "funds.holder", "symbols", None, True, False, True, True),
    ("funds.managers", "GET", "/funds/managers", "_fund_managers_params", "default", "funds.manager", "fund", 1, False, False, True, True),
    ("bonds.list", "GET", "/bonds", "_bond_params", "default", "bonds.bond", None, None, True, False, True, True),
    ("bonds.issuers", "GET", "/bonds/issuers", "_bond_issuer_params", "default", "bonds.issuer", None, None, True, False, True, True),
    ("eod.ohlcv", "GET", "/market-data/eod/ohlcv", "_eod_params", "default", "eod.ohlcv", "symbols", None, True, False, True, True),
    ("eod.supply_demand", "GET", "/market-data/eod/supply-demand", "_eod_aggregate_params", "default", "eod.supply_demand", "symbols", None, True, False, True, True),
    ("eod.active_volume", "GET", "/market-data/eod/active-volume", "_eod_aggregate_params", "default", "eod.active_volume", "symbols", None, True, False, True, True),
    ("eod.investor.flow", "GET", "/market-data/eod/investor/flow", "_investor_params", "default", "eod.investor_flow", "symbols", None, True, False, True, True),
    ("eod.investor.sector_flow", "GET", "/market-data/eod/investor/sector-flow", "_sector_investor_params", "default", "eod.investor_sector_flow", "icb", None, True, False, True, True),
    ("eod.sector.ohlcv", "GET", "/market-data/eod/sector/ohlcv", "_sector_ohlcv_params", "default", "eod.sector_ohlcv", "icb", None, True, False, True, True),
    ("eod.derivative.basis", "GET", "/market-data/eod/derivative/basis", "_basis_params", "default", "eod.basis", "symbols", None, True, False, True, True),
    ("intraday.derivative.basis", "GET", "/market-data/intraday/derivative/basis", "_basis_params", "default", "intraday.basis", "symbols", None, True, False, True, True),
    ("intraday.ohlcv", "GET", "/market-data/intraday/ohlcv", "_intraday_params", "default", "intraday.ohlcv", "symbols", None, True, False, True, True),
    ("intraday.ticks", "GET", "/market-data/intraday/ticks", "_ticks_params", "default", "intraday.ticks", "symbol", 1, True, False, True, True),
    ("intraday.net_active_value", "GET", "/market-data/intraday/net-active-value", "_intraday_params", "default", "intraday.net_active_value", "symbols", None, True, False, True, True),
    ("reporting.statements", "GET", "/reporting/statements", "_statement_params", "default", "reporting.statement", "symbols", None, True, False, True, True),
    ("reporting.line_items", "GET", "/reporting/line-items", "_line_item_params", "default", "reporting.line_item", None, None, True, False, True, True),
    ("reporting.indicators", "GET", "/reporting/indicators", "_indicator_params", "default", "reporting.indicator", "symbols", None, True, False, True, True),
    ("reporting.indicator_catalog", "GET", "/reporting/indicator-catalog", "_indicator_catalog_params", "default", "reporting.indicator_catalog", None, None, True, False, True, True),
    ("reporting.periods", "GET", "/reporting/periods", "_period_params", "default", "reporting.period", "symbols", None, True, False, True, True),
    ("reporting.notes", "GET", "/reporting/notes", "_note_params", "default", "reporting.note", "symbols", None, True, False, True, True),
    ("reporting.note_sections", "GET", "/reporting/notes-sections", "_note_section_params", "default", "reporting.note_section", None, None, True, False, True, True),
    ("watchlist.list", "GET", "/watchlists", "default", "default", None, None, None, True, False, True, True),
    ("watchlist.create", "POST", "/watchlists", "default", "name", None, None, None, True, False, False, True),
    ("watchlist.rename", "PATCH", "/watchlists/{watchlist_id}", "default", "name", None, None, None, True, False, True, True),
    ("watchlist.delete", "DELETE", "/watchlists/{watchlist_id}", "default", "default", None, None, None, True, False, True, True),
    ("watchlist.symbols", "GET", "/watchlists/{watchlist_id}", "default", "default", "watchlist.quote", None, None, True, False, True, True),
    ("watchlist.add", "POST", "/watchlists/{watchlist_id}/symbols", "default", "symbols", None, None, None, True, False, True, True),
    ("watchlist.replace", "PUT", "/watchlists/{watchlist_id}/symbols", "default", "symbols", None, None, None, True, False, True, True),
    ("watchlist.remove", "DELETE", "/watchlists/{watchlist_id}/symbols/{symbol}", "default", "default", None, None, None, True, False, True, True),
]

FIELD_DEFAULTS = {f.name: f.default for f in dataclasses.fields(reg.Operation)}


def test_catalogue_holds_the_44_ids_in_table_order():
    ids = [row[0] for row in CATALOGUE]
    assert len(ids) == 44
    assert list(reg._REGISTRY) == ids
    assert reg.known_ops() == frozenset(ids)


@pytest.mark.parametrize("row", CATALOGUE, ids=[row[0] for row in CATALOGUE])
def test_each_row_resolves_to_its_record(row):
    (op_id, method, path, query, body, dataset, key_param, max_keys,
     upper_keys, paginated, idempotent, requires_auth) = row
    op = reg.resolve_op(op_id)
    assert type(op) is reg.Operation
    assert (op.method, op.path, op.dataset, op.key_param, op.max_keys) == (method, path, dataset, key_param, max_keys)
    assert (op.upper_keys, op.paginated, op.idempotent, op.requires_auth) == (
        upper_keys, paginated, idempotent, requires_auth)
    assert type(op.max_keys) is (int if max_keys else type(None))

    if query == "default":
        assert op.params is FIELD_DEFAULTS["params"]
    elif query == "calendar":
        assert op.params.__qualname__ == "<lambda>"
    else:
        assert op.params is getattr(reg, query)
        assert op.params.__name__ == query

    if body == "default":
        assert op.json is FIELD_DEFAULTS["json"]
    else:
        assert op.json.__qualname__ == "<lambda>"
        assert op.json({body: ["X"], "watchlist_id": 1}) == {body: ["X"]}


def test_each_watchlist_body_builder_is_its_own_function():
    bodies = [reg.resolve_op(i).json for i in
              ("watchlist.create", "watchlist.rename", "watchlist.add", "watchlist.replace")]
    assert len({id(b) for b in bodies}) == 4


def test_datasets_are_distinct_and_set_on_33_operations():
    datasets = [op.dataset for op in reg._REGISTRY.values() if op.dataset is not None]
    assert len(datasets) == len(set(datasets)) == 33
    watchlist = {i: reg.resolve_op(i).dataset for i in reg.known_ops() if i.startswith("watchlist.")}
    assert watchlist.pop("watchlist.symbols") == "watchlist.quote"
    assert set(watchlist.values()) == {None} and len(watchlist) == 7


def test_method_and_path_pairs_are_unique():
    pairs = [(op.method, op.path) for op in reg._REGISTRY.values()]
    assert len(set(pairs)) == 44


# --- requests built from catalogue rows -------------------------------------


def test_watchlist_remove_builds_its_path_and_nothing_else():
    op = reg.resolve_op("watchlist.remove")
    kw = {"watchlist_id": 12, "symbol": "FPT"}
    assert op.build_path(kw) == "/watchlists/12/symbols/FPT"
    assert op.build_params(kw) is None
    assert op.build_json(kw) is None


def test_calendar_builds_an_empty_query_and_status_none():
    assert reg.resolve_op("meta.calendar").build_params({}) == {}
    assert reg.resolve_op("meta.status").build_params({"symbols": "HPG"}) is None


def test_watchlist_create_sends_the_name_as_body_and_is_not_idempotent():
    op = reg.resolve_op("watchlist.create")
    kw = {"name": "Danh mục"}
    assert op.build_json(kw) == {"name": "Danh mục"}
    assert op.build_params(kw) is None
    assert op.build_path(kw) == "/watchlists"
    assert op.idempotent is False


def test_auth_validate_is_a_post_without_query_or_body():
    op = reg.resolve_op("auth.validate")
    assert op.method == "POST"
    assert op.build_params({"x": 1}) is None and op.build_json({"x": 1}) is None


def test_both_basis_operations_share_one_builder_and_differ_in_one_segment():
    eod, intra = reg.resolve_op("eod.derivative.basis"), reg.resolve_op("intraday.derivative.basis")
    assert eod.params is intra.params is reg._basis_params
    a, b = eod.path.split("/"), intra.path.split("/")
    assert [i for i, (x, y) in enumerate(zip(a, b)) if x != y] == [2]


def test_funds_nav_is_paginated_and_forwards_the_cursor():
    op = reg.resolve_op("funds.nav")
    assert op.build_params({"funds": "VCBF", "cursor": "c2"}) == {"funds": "VCBF", "cursor": "c2"}
    assert [i for i, o in reg._REGISTRY.items() if o.paginated] == ["funds.nav"]


# --- lookup ---------------------------------------------------------------------


def test_resolve_op_returns_the_same_record_every_time():
    assert reg.resolve_op("eod.ohlcv") is reg.resolve_op(op_id="eod.ohlcv") is reg._REGISTRY["eod.ohlcv"]


@pytest.mark.parametrize("op_id", ["eod", "watchlist.sync", "", "EOD.OHLCV"])
def test_unknown_operation_error(op_id):
    message = (f"op_id không xác định: {op_id!r}. "
               "Đây là bug của thư viện, không phải lỗi cấu hình của bạn.")
    with pytest.raises(reg.UnknownOperationError) as info:
        reg.resolve_op(op_id)
    err = info.value
    assert isinstance(err, KeyError)
    assert err.args == (message,)
    assert str(err) == repr(message)
    assert type(err.__cause__) is KeyError and err.__cause__.args == (op_id,)


def test_unknown_operation_error_is_a_bare_key_error_subclass():
    cls = reg.UnknownOperationError
    assert cls.__bases__ == (KeyError,)
    assert cls.__module__ == "velmora._core.endpoints.registry"
    assert set(vars(cls)) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}


class Text(str):
    pass


@pytest.mark.parametrize("op_id, got", [(None, "NoneType"), (1, "int"), (Text("eod.ohlcv"), "Text")])
def test_resolve_op_refuses_anything_but_a_str(op_id, got):
    with pytest.raises(TypeError, match=rf"Argument 'op_id' has incorrect type \(expected str, got {got}\)"):
        reg.resolve_op(op_id)


def test_resolve_op_arity():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'op_id'"):
        reg.resolve_op()
    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        reg.resolve_op(name="eod.ohlcv")


def test_known_ops_is_a_new_frozenset_each_call():
    a, b = reg.known_ops(), reg.known_ops()
    assert type(a) is frozenset and a == b and a is not b


def test_catalogue_records_cannot_be_changed():
    op = reg.resolve_op("eod.ohlcv")
    with pytest.raises(dataclasses.FrozenInstanceError):
        op.path = "/elsewhere"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del op.method
    assert op.path == "/market-data/eod/ohlcv"
