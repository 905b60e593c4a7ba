"""The query and body builders: exact outputs, key order and errors."""

from __future__ import annotations

import datetime

import pytest

from velmora._core.endpoints import registry as reg
from velmora.exceptions import ValidationError

D = datetime.date(2024, 3, 5)
ALL_SYMBOL_GROUPS = ",".join(reg._SYMBOL_GROUPS)
ALL_DERIVATIVE_GROUPS = ",".join(reg._DERIVATIVE_GROUPS)
ALL_SECTOR_GROUPS = ",".join(reg._SECTOR_GROUPS)


def csv_empty(name, example):
    return (f"`{name}` rỗng. Bỏ trống để không lọc theo tiêu chí này, "
            f"hoặc liệt kê ra ví dụ `{name}={example}`.")


# builder, keywords, the builder's result as ordered (key, value) pairs.
CASES = [
    # market data
    ("_eod_params", {"symbols": "HPG"},
     [("symbols", "HPG"), ("start", None), ("end", None), ("interval", "1d"), ("asset_class", None),
      ("adjusted", True)]),
    ("_eod_params", {"symbols": ["A"], "start": D, "end": "2024-04-01", "interval": "1min",
                     "asset_class": "index", "adjusted": "no", "cursor": "c"},
     [("symbols", ["A"]), ("start", "2024-03-05"), ("end", "2024-04-01"), ("interval", "1min"),
      ("asset_class", "index"), ("adjusted", True)]),
    ("_eod_params", {"symbols": "A", "interval": "", "adjusted": None},
     [("symbols", "A"), ("start", None), ("end", None), ("interval", "1d"), ("asset_class", None),
      ("adjusted", False)]),
    ("_eod_params", {"symbols": "A", "interval": None, "adjusted": 0},
     [("symbols", "A"), ("start", None), ("end", None), ("interval", "1d"), ("asset_class", None),
      ("adjusted", False)]),
    ("_eod_aggregate_params", {"symbols": "A", "adjusted": False, "interval": 0},
     [("symbols", "A"), ("start", None), ("end", None), ("interval", "1d"), ("asset_class", None)]),
    ("_investor_params", {"symbols": "A", "group": "Foreign"},
     [("symbols", "A"), ("groups", "Foreign"), ("start", None), ("end", None), ("interval", "1d"),
      ("asset_class", None)]),
    ("_investor_params", {"symbols": "A", "groups": None, "asset_class": "derivative"},
     [("symbols", "A"), ("groups", ALL_DERIVATIVE_GROUPS), ("start", None), ("end", None),
      ("interval", "1d"), ("asset_class", "derivative")]),
    ("_investor_params", {"symbols": "A", "groups": None, "asset_class": "Derivative"},
     [("symbols", "A"), ("groups", ALL_SYMBOL_GROUPS), ("start", None), ("end", None),
      ("interval", "1d"), ("asset_class", "Derivative")]),
    ("_investor_params", {"symbols": "A", "groups": "Foreign, foreign,PROPRIETARY", "group": "x"},
     [("symbols", "A"), ("groups", "foreign,proprietary"), ("start", None), ("end", None),
      ("interval", "1d"), ("asset_class", None)]),
    ("_sector_investor_params", {"icb": "8300", "groups": None},
     [("icb", "8300"), ("icb_level", 4), ("groups", ALL_SECTOR_GROUPS), ("start", None), ("end", None),
      ("interval", "1d")]),
    ("_sector_investor_params", {"icb": "8300", "icb_level": "3", "group": "foreign", "asset_class": "x"},
     [("icb", "8300"), ("icb_level", 3), ("groups", "foreign"), ("start", None), ("end", None),
      ("interval", "1d")]),
    ("_sector_ohlcv_params", {"icb": ["8300"], "icb_level": 0, "start": D},
     [("icb", ["8300"]), ("icb_level", 4), ("start", "2024-03-05"), ("end", None), ("interval", "1d")]),
    ("_basis_params", {"symbols": "VN30F1M", "cursor": "c", "groups": [], "interval": "1h"},
     [("symbols", "VN30F1M"), ("start", None), ("end", None)]),
    ("_intraday_params", {"symbols": "A", "interval": ""},
     [("symbols", "A"), ("start", None), ("end", None), ("interval", "1min"), ("asset_class", None)]),
    ("_intraday_params", {"symbols": "A", "interval": "5min", "asset_class": "stock"},
     [("symbols", "A"), ("start", None), ("end", None), ("interval", "5min"), ("asset_class", "stock")]),
    ("_ticks_params", {"symbol": "hpg", "date": D, "symbols": "X"},
     [("symbol", "hpg"), ("date", "2024-03-05"), ("asset_class", None)]),
    # company reports
    ("_statement_params", {"symbols": "A"},
     [("symbols", "A"), ("kind", None), ("period", None), ("start_year", None), ("end_year", None),
      ("quarters", None)]),
    ("_statement_params", {"symbols": "A", "kind": "bs", "period": "q", "start_year": "2020",
                           "end_year": 2023, "quarters": [1, 3]},
     [("symbols", "A"), ("kind", "bs"), ("period", "q"), ("start_year", "2020"), ("end_year", 2023),
      ("quarters", "1,3")]),
    ("_line_item_params", {"com_type": "bank", "kind": "bs"}, [("com_type", "bank"), ("kind", "bs")]),
    ("_indicator_params", {"symbols": "A", "codes": "ROE, nim,,roe", "groups": ["Valuation"]},
     [("symbols", "A"), ("codes", "roe,nim"), ("groups", "valuation"), ("period", None),
      ("start_year", None), ("end_year", None), ("quarters", None)]),
    ("_indicator_params", {"symbols": "A", "codes": ["ROE", "NIM"], "quarters": "4"},
     [("symbols", "A"), ("codes", "roe,nim"), ("groups", None), ("period", None),
      ("start_year", None), ("end_year", None), ("quarters", "4")]),
    ("_indicator_catalog_params", {}, [("com_type", None), ("groups", None)]),
    ("_period_params", {"symbols": "A", "kind": "x"}, [("symbols", "A")]),
    ("_note_params", {"symbols": "A", "section": "s1", "quarters": (2, 2)},
     [("symbols", "A"), ("section", "s1"), ("start_year", None), ("end_year", None), ("quarters", "2")]),
    ("_note_section_params", {"symbols": "A", "section": "x"}, []),
    # reference data
    ("_catalog_params", {},
     [("exchange", None), ("icb", None), ("kind", None), ("company_type", None), ("icb_level", None),
      ("underlying", None), ("active_only", None)]),
    ("_catalog_params", {"exchange": "HOSE", "icb": [8300, "8355"], "kind": "stock", "company_type": "bank",
                         "level": "2", "underlying": "hpg,fpt ,HPG", "active_only": False, "icb_level": 9},
     [("exchange", "HOSE"), ("icb", "8300,8355"), ("kind", "stock"), ("company_type", "bank"),
      ("icb_level", 2), ("underlying", "HPG,FPT"), ("active_only", False)]),
    ("_catalog_params", {"level": 0},
     [("exchange", None), ("icb", None), ("kind", None), ("company_type", None), ("icb_level", 0),
      ("underlying", None), ("active_only", None)]),
    ("_macro_indicator_params", {"topic": "FDI", "freq": "m"}, [("topic", "FDI"), ("freq", "m")]),
    ("_macro_series_params", {"codes": "cpi", "start": D}, [("codes", "cpi"), ("start", "2024-03-05"), ("end", None)]),
    ("_omo_params", {"kind": "Bill, reverse_repo", "freq": "d"},
     [("kind", "Bill,reverse_repo"), ("start", None), ("end", None), ("freq", "d")]),
    ("_trade_params", {"flow": "export", "by": "partner", "end": D},
     [("flow", "export"), ("by", "partner"), ("start", None), ("end", "2024-03-05"), ("freq", None)]),
    ("_fund_catalog_params", {}, [("funds", None), ("fund_type", None), ("structure", None)]),
    ("_fund_nav_params", {"funds": ["VCBF"], "cursor": "abc"},
     [("funds", ["VCBF"]), ("start", None), ("end", None), ("cursor", "abc")]),
    ("_fund_holdings_params", {"fund": "VCBF", "date": "2024-01"}, [("fund", "VCBF"), ("date", "2024-01")]),
    ("_fund_holders_params", {"symbols": "HPG"}, [("symbols", "HPG"), ("date", None)]),
    ("_fund_managers_params", {"fund": "VCBF", "funds": "x"}, [("fund", "VCBF")]),
    ("_bond_params", {"issuer": "VIC,NVL", "symbol": "hpg", "codes": ["AGGH2122001"], "matured": 0,
                      "maturity_from": D, "maturity_to": "2030-01-01"},
     [("codes", "aggh2122001"), ("issuer", "vic,nvl"), ("symbol", "HPG"), ("sector", None),
      ("currency", None), ("status", None), ("outstanding", None), ("matured", 0),
      ("maturity_from", "2024-03-05"), ("maturity_to", "2030-01-01")]),
    ("_bond_issuer_params", {"codes": "VIC", "symbol": ["vic", "Vic"], "has_bonds": True},
     [("codes", "vic"), ("symbol", "VIC"), ("sector", None), ("has_bonds", True), ("has_stock", None)]),
]


@pytest.mark.parametrize("builder, kw, expected", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_builder_output_and_key_order(builder, kw, expected):
    snapshot = dict(kw)
    result = getattr(reg, builder)(kw)
    assert type(result) is dict
    assert list(result.items()) == expected
    assert kw == snapshot


@pytest.mark.parametrize("op_id, kw, query", [
    ("eod.ohlcv", {"symbols": "HPG"}, {"symbols": "HPG", "interval": "1d", "adjusted": True}),
    ("reporting.statements", {"symbols": "A"}, {"symbols": "A"}),
    ("meta.symbols", {}, {}),
    ("reporting.indicator_catalog", {}, {}),
    ("funds.list", {}, {}),
    ("reporting.note_sections", {"symbols": "A"}, None),
    ("reporting.indicators", {"symbols": "A", "codes": None}, {"symbols": "A"}),
    ("meta.sectors", {"level": None}, {}),
])
def test_queries_built_through_the_catalogue(op_id, kw, query):
    assert reg.resolve_op(op_id).build_params(kw) == query


# builder, keywords, expected exception type, its args (or None to skip).
ERRORS = [
    ("_eod_params", {"start": D}, KeyError, ("symbols",)),
    ("_ticks_params", {"symbols": "A"}, KeyError, ("symbol",)),
    ("_sector_ohlcv_params", {"symbols": "A"}, KeyError, ("icb",)),
    ("_investor_params", {"symbols": "A"}, KeyError, ("group",)),
    ("_investor_params", {"symbols": "A", "groups": []}, ValidationError, None),
    ("_sector_investor_params", {"icb": "1", "icb_level": "x"}, ValueError, None),
    ("_line_item_params", {"com_type": "bank"}, KeyError, ("kind",)),
    ("_line_item_params", {"kind": "bs"}, KeyError, ("com_type",)),
    ("_indicator_params", {"codes": []}, KeyError, ("symbols",)),
    ("_indicator_params", {"symbols": "A", "codes": " , ,", "groups": []}, ValidationError,
     (csv_empty("codes", "'roe,nim'"),)),
    ("_indicator_params", {"symbols": "A", "codes": []}, ValidationError, (csv_empty("codes", "'roe,nim'"),)),
    ("_indicator_params", {"symbols": "A", "groups": ""}, ValidationError,
     (csv_empty("groups", "'valuation,growth'"),)),
    ("_indicator_catalog_params", {"groups": []}, ValidationError, (csv_empty("groups", "'valuation,growth'"),)),
    ("_statement_params", {"symbols": "A", "quarters": []}, ValidationError,
     ("`quarters` rỗng. Bỏ trống để lấy tất cả các quý, hoặc liệt kê ra ví dụ `quarters=[1, 3]`.",)),
    ("_catalog_params", {"icb": [], "level": "x"}, ValidationError, (csv_empty("icb", "'8300,8355'"),)),
    ("_catalog_params", {"level": "x"}, ValueError, None),
    ("_catalog_params", {"level": [1]}, TypeError, None),
    ("_catalog_params", {"underlying": ","}, ValidationError, (csv_empty("underlying", "'HPG,FPT'"),)),
    ("_macro_indicator_params", {"topic": []}, ValidationError, (csv_empty("topic", "'fdi,cpi'"),)),
    ("_macro_series_params", {}, KeyError, ("codes",)),
    ("_omo_params", {"kind": []}, ValidationError, (csv_empty("kind", "'bill,reverse_repo'"),)),
    ("_fund_nav_params", {"cursor": "c"}, KeyError, ("funds",)),
    ("_fund_holdings_params", {"funds": "x"}, KeyError, ("fund",)),
    ("_fund_holders_params", {}, KeyError, ("symbols",)),
    ("_fund_managers_params", {}, KeyError, ("fund",)),
    ("_bond_params", {"codes": [], "issuer": []}, ValidationError,
     (csv_empty("codes", "'AGGH2122001,BCMBond_20.01'"),)),
    ("_bond_params", {"issuer": [" "], "symbol": []}, ValidationError, (csv_empty("issuer", "'VIC,NVL'"),)),
    ("_bond_params", {"symbol": []}, ValidationError, (csv_empty("symbol", "'HPG,VIC'"),)),
    ("_bond_issuer_params", {"codes": ""}, ValidationError, (csv_empty("codes", "'VIC,NVL'"),)),
    ("_bond_issuer_params", {"symbol": ""}, ValidationError, (csv_empty("symbol", "'HPG,VIC'"),)),
    ("_eod_params", {"symbols": "A", "start": 5.5, "end": type("S", (str,), {})("x")}, TypeError, None),
]


@pytest.mark.parametrize("builder, kw, error, args", ERRORS, ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_builder_errors(builder, kw, error, args):
    with pytest.raises(error) as info:
        getattr(reg, builder)(kw)
    assert type(info.value) is error
    if args is not None:
        assert info.value.args == args
    assert info.value.__cause__ is None


def test_a_bad_icb_level_is_reported_before_a_missing_group():
    with pytest.raises(ValueError):
        reg._sector_investor_params({"icb": "1", "icb_level": "x"})
    with pytest.raises(KeyError, match="group"):
        reg._sector_investor_params({"icb": "1", "icb_level": "2"})


class Kw(dict):
    pass


BUILDERS = sorted(name for name in vars(reg) if name.endswith("_params") and name.startswith("_"))


def test_there_are_27_builders():
    assert len(BUILDERS) == 27


@pytest.mark.parametrize("builder", BUILDERS)
def test_builders_accept_only_a_plain_dict(builder):
    fn = getattr(reg, builder)
    for kw, got in ((None, "NoneType"), ([], "list"), (Kw(symbols="A"), "Kw")):
        with pytest.raises(TypeError) as info:
            fn(kw)
        assert str(info.value).startswith(f"Argument 'kw' has incorrect type (expected dict, got {got})")
    assert fn.__name__ == builder and fn.__qualname__ == builder
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'kw'"):
        fn()
    with pytest.raises(TypeError, match="unexpected keyword argument 'kwargs'"):
        fn(kwargs={})
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        fn({}, {})


def test_builders_take_kw_by_name():
    assert reg._period_params(kw={"symbols": "A"}) == {"symbols": "A"}


def test_note_section_params_always_returns_a_new_empty_dict():
    a, b = reg._note_section_params({}), reg._note_section_params({"x": 1})
    assert a == b == {} and a is not b
    with pytest.raises(TypeError, match="Argument 'kw'"):
        reg._note_section_params([])


def test_hostile_values_raise_python_errors():
    class Hostile:
        def __bool__(self):
            raise ArithmeticError("bool")

        def __eq__(self, other):
            raise LookupError("eq")

        __hash__ = object.__hash__

    with pytest.raises(ArithmeticError):
        reg._eod_params({"symbols": "A", "interval": Hostile()})
    with pytest.raises(LookupError):
        reg._investor_params({"symbols": "A", "asset_class": Hostile()})
    with pytest.raises(ArithmeticError):
        reg._sector_ohlcv_params({"icb": "1", "icb_level": Hostile()})


# --- watchlist bodies --------------------------------------------------------------


@pytest.mark.parametrize("op_id, key", [
    ("watchlist.create", "name"), ("watchlist.rename", "name"),
    ("watchlist.add", "symbols"), ("watchlist.replace", "symbols"),
])
def test_watchlist_body_builders(op_id, key):
    fn = reg.resolve_op(op_id).json
    value = ["HPG", "FPT"] if key == "symbols" else "Danh mục"
    body = fn({key: value, "watchlist_id": 3, "other": 1})
    assert body == {key: value} and body[key] is value
    assert fn(kw={key: value}) == {key: value}
    with pytest.raises(KeyError) as info:
        fn({"watchlist_id": 3})
    assert type(info.value) is KeyError and info.value.args == (key,)


def test_watchlist_body_builders_read_any_item_lookup():
    class Lookup:
        def __getitem__(self, key):
            if key == "name":
                return "via lookup"
            raise IndexError(key)

    assert reg.resolve_op("watchlist.create").json(Lookup()) == {"name": "via lookup"}
    with pytest.raises(IndexError):
        reg.resolve_op("watchlist.add").json(Lookup())
    with pytest.raises(TypeError):
        reg.resolve_op("watchlist.add").json(None)
