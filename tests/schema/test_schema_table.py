"""The table `DATASETS` and the markers `DYNAMIC_UNITS`: counts, invariants and
a handful of exact facts of single datasets."""

from __future__ import annotations

from collections import Counter

import pytest

from velmora._core.normalize.schema import DATASETS, DYNAMIC_UNITS, Column, Dataset

HCM = "Asia/Ho_Chi_Minh"
ZONED = "datetime64[ns, Asia/Ho_Chi_Minh]"

# id, number of columns, sort keys; in insertion order.
INDEX = [
    ("eod.ohlcv", 7, ("symbol", "date")),
    ("eod.sector_ohlcv", 10, ("icb", "date")),
    ("eod.investor_flow", 9, ("symbol", "date", "group")),
    ("eod.investor_sector_flow", 11, ("icb", "date", "group")),
    ("eod.supply_demand", 8, ("symbol", "date")),
    ("eod.active_volume", 5, ("symbol", "date")),
    ("eod.basis", 7, ("symbol", "date")),
    ("intraday.ohlcv", 7, ("symbol", "time")),
    ("intraday.ticks", 6, ("symbol", "time")),
    ("intraday.net_active_value", 10, ("symbol", "time")),
    ("intraday.basis", 7, ("symbol", "time")),
    ("reporting.statement", 12, ()),
    ("reporting.line_item", 7, ("company_type", "kind", "order_index")),
    ("reporting.period", 4, ("symbol", "year", "quarter")),
    ("reporting.indicator", 10, ()),
    ("reporting.indicator_catalog", 7, ()),
    ("reporting.note", 11, ()),
    ("reporting.note_section", 9, ()),
    ("meta.symbol", 10, ("symbol",)),
    ("meta.sector", 4, ("level", "icb")),
    ("meta.warrant", 10, ("symbol",)),
    ("macro.indicator", 10, ("code",)),
    ("macro.series", 8, ("code", "date")),
    ("macro.omo", 8, ("date", "kind")),
    ("macro.trade", 7, ("date", "partner", "product")),
    ("funds.profile", 28, ("fund_code", "organization_id")),
    ("funds.nav", 14, ("fund_code", "organization_id", "date")),
    ("funds.holding", 8, ("fund_code", "organization_id", "asset_code")),
    ("funds.holder", 7, ("symbol", "fund_code", "organization_id")),
    ("funds.manager", 4, ("fund_code", "organization_id", "position_name", "full_name")),
    ("bonds.bond", 30, ("bond_code",)),
    ("bonds.issuer", 19, ("issuer_code",)),
    ("watchlist.quote", 18, ("sort_index", "symbol")),
    ("ta.patterns", 6, ("symbol", "date", "pattern")),
    ("ta.patterns_intraday", 6, ("symbol", "time", "pattern")),
]

ALL = [(ds, col) for ds in DATASETS.values() for col in ds.columns]


def col(dataset: str, name: str) -> Column:
    (found,) = [c for c in DATASETS[dataset].columns if c.name == name]
    return found


# --- shape of the table -----------------------------------------------------------


def test_table_holds_35_datasets_in_index_order_with_their_counts_and_sorts():
    assert type(DATASETS) is dict
    assert [(k, len(v.columns), v.sort) for k, v in DATASETS.items()] == INDEX
    assert len(ALL) == 344


def test_every_entry_is_a_dataset_of_columns_keyed_by_its_name():
    for key, ds in DATASETS.items():
        assert type(ds) is Dataset and ds.name == key
        assert type(ds.columns) is tuple and type(ds.sort) is tuple
        for c in ds.columns:
            assert type(c) is Column
            assert type(c.name) is str and type(c.dtype) is str and type(c.nullable) is bool
            assert c.unit is None or type(c.unit) is str
            assert c.tz is None or type(c.tz) is str


def test_every_dataset_has_column_records_of_its_own():
    assert len({id(c) for _, c in ALL}) == 344
    ohlcv, meta = col("eod.ohlcv", "symbol"), col("meta.symbol", "symbol")
    assert ohlcv == meta and hash(ohlcv) == hash(meta) and ohlcv is not meta
    assert ohlcv != col("bonds.bond", "symbol")
    assert col("bonds.bond", "symbol").nullable is True


def test_a_lookup_of_an_unknown_id_is_the_dicts_key_error():
    with pytest.raises(KeyError) as info:
        DATASETS["quote"]
    assert info.value.args == ("quote",)
    assert DATASETS["watchlist.quote"].name == "watchlist.quote"


def test_dynamic_units_are_the_three_markers():
    assert type(DYNAMIC_UNITS) is frozenset
    assert DYNAMIC_UNITS == {"$meta.unit", "$meta.value_unit", "$meta.volume_unit"}


# --- counts -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("dtype", "nullable", "not_nullable"),
    [
        ("string", 62, 88),
        ("float64", 91, 0),
        ("datetime64[ns]", 14, 14),
        ("Int64", 4, 13),
        ("Float64", 12, 0),
        ("Int32", 11, 0),
        ("int8", 0, 9),
        ("int32", 0, 8),
        ("boolean", 6, 0),
        (ZONED, 0, 5),
        ("int16", 0, 4),
        ("bool", 0, 3),
    ],
)
def test_columns_per_dtype_and_nullability(dtype, nullable, not_nullable):
    counts = Counter((c.dtype, c.nullable) for _, c in ALL)
    assert (counts[(dtype, True)], counts[(dtype, False)]) == (nullable, not_nullable)


def test_only_twelve_dtypes_are_used():
    assert len({c.dtype for _, c in ALL}) == 12


def test_columns_per_unit():
    assert Counter(c.unit for _, c in ALL) == {
        None: 249,
        "$meta.unit": 27,
        "$meta.volume_unit": 20,
        "$meta.value_unit": 1,
        "ratio": 13,
        "VND": 11,
        "index_point": 6,
        "mVND": 5,
        "USD": 4,
        "pct": 3,
        "share": 3,
        "signal": 2,
    }


def test_names_are_unique_per_dataset_and_shared_as_counted():
    for ds in DATASETS.values():
        assert len(set(ds.names)) == len(ds.names), ds.name
    per_dataset = Counter(name for ds in DATASETS.values() for name in ds.names)
    assert len(per_dataset) == 192
    assert sum(1 for n in per_dataset.values() if n > 1) == 60


# --- invariants ---------------------------------------------------------------------


def test_sort_keys_name_distinct_non_nullable_columns_of_their_dataset():
    nullable_keys = []
    for ds in DATASETS.values():
        assert len(set(ds.sort)) == len(ds.sort), ds.name
        by_name = {c.name: c for c in ds.columns}
        for key in ds.sort:
            assert key in by_name, (ds.name, key)
            if by_name[key].nullable:
                nullable_keys.append((ds.name, key))
    assert nullable_keys == [("macro.trade", "partner"), ("macro.trade", "product")]


def test_exactly_five_report_tables_have_an_empty_sort():
    assert [k for k, ds in DATASETS.items() if ds.sort == ()] == [
        "reporting.statement",
        "reporting.indicator",
        "reporting.indicator_catalog",
        "reporting.note",
        "reporting.note_section",
    ]


def test_time_zone_is_set_exactly_on_the_zoned_time_columns():
    zoned = [(ds.name, c.name) for ds, c in ALL if c.tz is not None]
    assert zoned == [
        ("intraday.ohlcv", "time"),
        ("intraday.ticks", "time"),
        ("intraday.net_active_value", "time"),
        ("intraday.basis", "time"),
        ("ta.patterns_intraday", "time"),
    ]
    for ds, c in ALL:
        assert (c.tz == HCM) == (c.dtype == ZONED), (ds.name, c.name)
        assert c.tz in (None, HCM)
        if c.tz:
            assert not c.nullable


def test_date_columns_are_naive_and_required_and_other_dates_nullable():
    for ds, c in ALL:
        if c.name == "date":
            assert (c.dtype, c.nullable) == ("datetime64[ns]", False), ds.name
        elif c.name.endswith("_date"):
            assert (c.dtype, c.nullable) == ("datetime64[ns]", True), (ds.name, c.name)


def test_dtypes_without_missing_values_are_never_nullable_and_float64_is_only_in_bonds():
    for ds, c in ALL:
        if c.dtype in ("int8", "int16", "int32", "bool"):
            assert not c.nullable, (ds.name, c.name)
    assert {ds.name for ds, c in ALL if c.dtype == "Float64"} == {"bonds.bond", "bonds.issuer"}


def test_markers_are_the_only_units_starting_with_a_dollar():
    markers = {c.unit for _, c in ALL if c.unit and c.unit.startswith("$")}
    assert markers == DYNAMIC_UNITS


@pytest.mark.parametrize(
    ("predicate", "unit"),
    [
        (lambda ds, c: c.name.endswith("_mvnd"), "mVND"),
        (lambda ds, c: c.name.endswith("_usd"), "USD"),
        (lambda ds, c: ds.name.startswith(("eod.", "intraday.")) and (c.name == "volume" or c.name.endswith("_volume")),
         "$meta.volume_unit"),
        (lambda ds, c: ds.name == "intraday.ticks" and c.name == "value", "$meta.value_unit"),
        (lambda ds, c: ds.name.startswith("ta.") and c.name == "signal", "signal"),
    ],
    ids=["mvnd", "usd", "volume", "tick-value", "signal"],
)
def test_units_follow_the_column_names(predicate, unit):
    matching = {(ds.name, c.name) for ds, c in ALL if predicate(ds, c)}
    carrying = {(ds.name, c.name) for ds, c in ALL if c.unit == unit}
    assert matching == carrying and matching


def test_price_and_amount_columns_carry_the_unit_marker():
    money = {"open", "high", "low", "close", "price", "change",
             "buy_value", "sell_value", "net_value", "auction_value"}
    carriers = {(ds.name, c.name) for ds, c in ALL if c.unit == "$meta.unit"}
    assert {n for _, n in carriers} == money | {"value"}
    assert {d for d, n in carriers if n == "value"} == {"reporting.statement", "reporting.note"}


# --- columns that share a name but not their definition -----------------------------


@pytest.mark.parametrize(
    ("name", "definitions"),
    [
        ("icb_level", {"eod.sector_ohlcv": ("int8", None, False), "eod.investor_sector_flow": ("Int64", None, True)}),
        ("value", {
            "intraday.ticks": ("float64", "$meta.value_unit", True),
            "reporting.statement": ("float64", "$meta.unit", True),
            "reporting.note": ("float64", "$meta.unit", True),
            "reporting.indicator": ("float64", None, True),
            "macro.series": ("float64", None, True),
            "macro.omo": ("float64", None, True),
            "macro.trade": ("float64", None, True),
        }),
        ("unit", {
            "reporting.indicator": ("string", None, False),
            "reporting.indicator_catalog": ("string", None, False),
            "macro.trade": ("string", None, False),
            "macro.indicator": ("string", None, True),
            "macro.series": ("string", None, True),
            "macro.omo": ("string", None, True),
        }),
        ("name", {
            "meta.symbol": ("string", None, True),
            "funds.profile": ("string", None, True),
            "bonds.issuer": ("string", None, True),
            "macro.indicator": ("string", None, False),
            "macro.series": ("string", None, False),
            "macro.omo": ("string", None, False),
        }),
        ("direction", {
            "macro.omo": ("string", None, True),
            "ta.patterns": ("string", None, False),
            "ta.patterns_intraday": ("string", None, False),
        }),
        ("quantity", {"funds.holding": ("float64", None, True), "funds.holder": ("float64", "share", True)}),
    ],
)
def test_shared_names_keep_each_datasets_definition(name, definitions):
    found = {ds.name: (c.dtype, c.unit, c.nullable) for ds, c in ALL if c.name == name}
    assert found == definitions


def test_symbol_is_nullable_only_in_the_bond_tables():
    symbols = [(ds.name, c) for ds, c in ALL if c.name == "symbol"]
    for dataset, c in symbols:
        assert (c.dtype, c.unit, c.tz) == ("string", None, None)
        assert c.nullable is dataset.startswith("bonds.")
    assert sum(c.nullable for _, c in symbols) == 2


def test_company_type_is_nullable_only_in_the_symbol_catalogue():
    found = {ds.name: c.nullable for ds, c in ALL if c.name == "company_type"}
    assert found.pop("meta.symbol") is True
    assert len(found) == 6 and not any(found.values())
    assert all(d.startswith("reporting.") for d in found)


# --- facts of single datasets ----------------------------------------------------------


def test_end_of_day_sector_table_places_its_level_before_the_date():
    assert DATASETS["eod.sector_ohlcv"].names[:4] == ("icb", "icb_name", "icb_level", "date")


@pytest.mark.parametrize(("dataset", "when"), [("eod.basis", "date"), ("intraday.basis", "time")])
def test_basis_tables(dataset, when):
    ds = DATASETS[dataset]
    assert ds.names == ("symbol", "index_symbol", when, "future_close", "spot_close", "basis", "basis_pct")
    assert [c.unit for c in ds.columns[3:]] == ["index_point"] * 3 + ["pct"]
    assert ds.sort == ("symbol", when)


def test_pattern_tables_differ_only_in_their_second_column():
    daily, intraday = DATASETS["ta.patterns"].columns, DATASETS["ta.patterns_intraday"].columns
    assert daily[0] == intraday[0] and daily[2:] == intraday[2:]
    assert daily[1] == Column("date", "datetime64[ns]", None, False, None)
    assert intraday[1] == Column("time", ZONED, None, False, HCM)
    assert [(c.name, c.dtype, c.unit) for c in daily[2:]] == [
        ("pattern", "string", None),
        ("ten_mau", "string", None),
        ("signal", "int32", "signal"),
        ("direction", "string", None),
    ]
    assert not any(c.nullable for c in daily + intraday)


def test_fund_tables_start_with_the_organization_and_sort_by_fund_then_organization():
    for key, ds in DATASETS.items():
        if not key.startswith("funds."):
            continue
        assert ds.columns[0] == Column("organization_id", "Int64", None, False, None)
        assert ds.names[1] == "fund_code"
        i = ds.sort.index("fund_code")
        assert ds.sort[i + 1] == "organization_id"
    profile = DATASETS["funds.profile"]
    assert [(c.name, c.dtype, c.nullable) for c in profile.columns[16:21]] == [
        ("nav_first_date", "datetime64[ns]", True),
        ("nav_last_date", "datetime64[ns]", True),
        ("nav_point_count", "Int64", False),
        ("holding_last_date", "datetime64[ns]", True),
        ("holding_period_count", "Int64", False),
    ]


def test_watchlist_quote_returns_and_ranks():
    ds = DATASETS["watchlist.quote"]
    assert ds.names[:3] == ("symbol", "sort_index", "tradeable")
    assert [(c.dtype, c.nullable) for c in ds.columns[1:3]] == [("int32", False), ("bool", False)]
    periods = ("1w", "2w", "1m", "3m", "6m", "1y")
    assert ds.names[6:] == tuple(f"return_{p}" for p in periods) + tuple(f"return_{p}_rank" for p in periods)
    assert {(c.dtype, c.unit, c.nullable) for c in ds.columns[6:12]} == {("float64", "ratio", True)}
    assert {(c.dtype, c.unit, c.nullable) for c in ds.columns[12:]} == {("Int32", None, True)}


def test_bond_catalogue_is_the_widest_table_and_ends_with_four_flags():
    widest = max(DATASETS.values(), key=lambda ds: len(ds.columns))
    assert widest.name == "bonds.bond" and len(widest.columns) == 30
    assert widest.columns[-4:] == tuple(Column(n, "boolean", None, True, None)
                                        for n in ("convertible", "secured", "green", "with_warrant"))
    assert col("bonds.bond", "coupon_rate_pct") == Column("coupon_rate_pct", "Float64", "pct", True, None)


def test_warrant_conversion_ratio_has_no_unit_while_its_prices_are_in_dong():
    assert col("meta.warrant", "conversion_ratio").unit is None
    assert {c.name for c in DATASETS["meta.warrant"].columns if c.unit == "VND"} == {"exercise_price", "issue_price"}
