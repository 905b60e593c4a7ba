// velmora._core.normalize.schema
//
// The column schemas of the result tables: the frozen records `Column` and
// `Dataset`, the unit markers `DYNAMIC_UNITS` and the table `DATASETS` from
// dataset id to `Dataset`.  Everything is built once, at import, from the
// data below, and is read-only afterwards.
#include <vm/vm.hpp>

#include <array>
#include <span>

namespace {
using namespace vm::prelude;

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

// One column: name, pandas dtype, unit (nullptr: none), whether it may hold
// missing values, time zone of a zone-aware timestamp (nullptr: none).
struct ColumnSpec {
  // Becomes `Column.name` and is the spelling by which `DatasetSpec::sort` refers to a column, so
  // renaming a column means changing both places. Nothing compares the two while the table is
  // built. It must not be nullptr: table_text would turn that into None, while the field is
  // declared as `str`.
  const char* name;
  // Case matters to pandas here. "int8", "int16", "int32" and "bool" are NumPy types with no place
  // for a missing value, so the table pairs them with kNotNull. "Int32", "Int64", "Float64" and
  // "boolean" are the pandas extension types, which can hold a missing value. "float64" shows a
  // gap as NaN, so it can go with kNullable.
  const char* dtype;
  // Holds one of three things: nullptr for no fixed unit, a literal such as "VND" or "pct", or a
  // "$" marker from kDynamicUnits. Where a dataset has a `unit` column of its own, as
  // "macro.series" does, the `value` column has nullptr here because the unit is given row by row.
  const char* unit;
  // Stated apart from the dtype, because the dtype alone does not settle it: `n_stocks` is "Int32"
  // and nullable, while `node_count` is "Int64" and not. When setting this to kNullable, check
  // that the dtype can hold a missing value.
  bool nullable;
  // For a zone-aware column the zone is written twice, here and inside the dtype text, as in
  // "datetime64[ns, Asia/Ho_Chi_Minh]" with kHcm. The two must agree. Columns of plain
  // "datetime64[ns]" have no zone and carry nullptr, which reaches Python as None.
  const char* tz;
};

// One dataset: its id, its columns in table order and the columns that order
// its rows (unused places are nullptr).
struct DatasetSpec {
  // Serves both as the key in `DATASETS` and as `Dataset.name`. Ids have to differ from one
  // another, since a dict keeps one value for each key.
  const char* id;
  // A view and not a copy: it holds a pointer and a length into one of the arrays above the table.
  // Those arrays have static storage, so the view stays valid for the life of the program; binding
  // it to a temporary would leave it dangling. The length comes from the array type, so kEodOhlcv
  // gives 7 without a count to maintain.
  std::span<const ColumnSpec> columns;
  // The first key is the most significant. Places left out of the braces are value-initialised, so
  // {"symbol", "date"} is stored as "symbol", "date", nullptr, nullptr, and {} as four nullptrs.
  // "funds.manager" uses all four places; a fifth key would not compile until the array size is
  // raised.
  std::array<const char*, 4> sort;
};

// Named so that a row of the table can be read without counting positions; a bare true between two
// pointers would say little.
constexpr bool kNullable = true;
// Describes what the schema promises about the column. Nothing in the building code looks at data
// or enforces it; the flag is only passed on to `Column.nullable`.
constexpr bool kNotNull = false;
// Must stay the same text as the zone inside the "datetime64[ns, ...]" dtypes. Those are separate
// string literals, so changing this constant alone would leave `dtype` and `tz` naming different
// zones.
constexpr const char* kHcm = "Asia/Ho_Chi_Minh";

// A unit that begins with "$" is a marker: the unit comes with the response,
// in the member named by the dotted path after the "$".
constexpr const char* kDynamicUnits[] = {"$meta.unit", "$meta.value_unit", "$meta.volume_unit"};

// "eod.ohlcv"
constexpr ColumnSpec kEodOhlcv[] = {
    {"symbol", "string",         nullptr,             kNotNull,  nullptr},
    {"date",   "datetime64[ns]", nullptr,             kNotNull,  nullptr},
    {"open",   "float64",        "$meta.unit",        kNullable, nullptr},
    {"high",   "float64",        "$meta.unit",        kNullable, nullptr},
    {"low",    "float64",        "$meta.unit",        kNullable, nullptr},
    {"close",  "float64",        "$meta.unit",        kNullable, nullptr},
    {"volume", "float64",        "$meta.volume_unit", kNullable, nullptr},
};
// "eod.sector_ohlcv"
constexpr ColumnSpec kEodSectorOhlcv[] = {
    {"icb",       "string",         nullptr,             kNotNull,  nullptr},
    {"icb_name",  "string",         nullptr,             kNullable, nullptr},
    {"icb_level", "int8",           nullptr,             kNotNull,  nullptr},
    {"date",      "datetime64[ns]", nullptr,             kNotNull,  nullptr},
    {"open",      "float64",        "$meta.unit",        kNullable, nullptr},
    {"high",      "float64",        "$meta.unit",        kNullable, nullptr},
    {"low",       "float64",        "$meta.unit",        kNullable, nullptr},
    {"close",     "float64",        "$meta.unit",        kNullable, nullptr},
    {"volume",    "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"n_stocks",  "Int32",          nullptr,             kNullable, nullptr},
};
// "eod.investor_flow"
constexpr ColumnSpec kEodInvestorFlow[] = {
    {"symbol",      "string",         nullptr,             kNotNull,  nullptr},
    {"date",        "datetime64[ns]", nullptr,             kNotNull,  nullptr},
    {"group",       "string",         nullptr,             kNotNull,  nullptr},
    {"buy_value",   "float64",        "$meta.unit",        kNullable, nullptr},
    {"sell_value",  "float64",        "$meta.unit",        kNullable, nullptr},
    {"net_value",   "float64",        "$meta.unit",        kNullable, nullptr},
    {"buy_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"sell_volume", "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"net_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
};
// "eod.investor_sector_flow"
constexpr ColumnSpec kEodInvestorSectorFlow[] = {
    {"icb",         "string",         nullptr,             kNotNull,  nullptr},
    {"icb_name",    "string",         nullptr,             kNullable, nullptr},
    {"icb_level",   "Int64",          nullptr,             kNullable, nullptr},
    {"date",        "datetime64[ns]", nullptr,             kNotNull,  nullptr},
    {"group",       "string",         nullptr,             kNotNull,  nullptr},
    {"buy_value",   "float64",        "$meta.unit",        kNullable, nullptr},
    {"sell_value",  "float64",        "$meta.unit",        kNullable, nullptr},
    {"net_value",   "float64",        "$meta.unit",        kNullable, nullptr},
    {"buy_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"sell_volume", "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"net_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
};
// "eod.supply_demand"
constexpr ColumnSpec kEodSupplyDemand[] = {
    {"symbol",            "string",         nullptr,             kNotNull,  nullptr},
    {"date",              "datetime64[ns]", nullptr,             kNotNull,  nullptr},
    {"buy_order_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"sell_order_volume", "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"net_order_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"buy_order_count",   "Int64",          nullptr,             kNullable, nullptr},
    {"sell_order_count",  "Int64",          nullptr,             kNullable, nullptr},
    {"net_order_count",   "Int64",          nullptr,             kNullable, nullptr},
};
// "eod.active_volume"
constexpr ColumnSpec kEodActiveVolume[] = {
    {"symbol",             "string",         nullptr,             kNotNull,  nullptr},
    {"date",               "datetime64[ns]", nullptr,             kNotNull,  nullptr},
    {"active_buy_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"active_sell_volume", "float64",        "$meta.volume_unit", kNullable, nullptr},
    {"net_active_volume",  "float64",        "$meta.volume_unit", kNullable, nullptr},
};
// "eod.basis"
constexpr ColumnSpec kEodBasis[] = {
    {"symbol",       "string",         nullptr,       kNotNull,  nullptr},
    {"index_symbol", "string",         nullptr,       kNotNull,  nullptr},
    {"date",         "datetime64[ns]", nullptr,       kNotNull,  nullptr},
    {"future_close", "float64",        "index_point", kNullable, nullptr},
    {"spot_close",   "float64",        "index_point", kNullable, nullptr},
    {"basis",        "float64",        "index_point", kNullable, nullptr},
    {"basis_pct",    "float64",        "pct",         kNullable, nullptr},
};
// "intraday.ohlcv"
constexpr ColumnSpec kIntradayOhlcv[] = {
    {"symbol", "string",                           nullptr,             kNotNull,  nullptr},
    {"time",   "datetime64[ns, Asia/Ho_Chi_Minh]", nullptr,             kNotNull,  kHcm},
    {"open",   "float64",                          "$meta.unit",        kNullable, nullptr},
    {"high",   "float64",                          "$meta.unit",        kNullable, nullptr},
    {"low",    "float64",                          "$meta.unit",        kNullable, nullptr},
    {"close",  "float64",                          "$meta.unit",        kNullable, nullptr},
    {"volume", "float64",                          "$meta.volume_unit", kNullable, nullptr},
};
// "intraday.ticks"
constexpr ColumnSpec kIntradayTicks[] = {
    {"symbol", "string",                           nullptr,             kNotNull,  nullptr},
    {"time",   "datetime64[ns, Asia/Ho_Chi_Minh]", nullptr,             kNotNull,  kHcm},
    {"price",  "float64",                          "$meta.unit",        kNullable, nullptr},
    {"volume", "float64",                          "$meta.volume_unit", kNullable, nullptr},
    {"side",   "string",                           nullptr,             kNullable, nullptr},
    {"value",  "float64",                          "$meta.value_unit",  kNullable, nullptr},
};
// "intraday.net_active_value"
constexpr ColumnSpec kIntradayNetActiveValue[] = {
    {"symbol",         "string",                           nullptr,             kNotNull,  nullptr},
    {"time",           "datetime64[ns, Asia/Ho_Chi_Minh]", nullptr,             kNotNull,  kHcm},
    {"buy_value",      "float64",                          "$meta.unit",        kNullable, nullptr},
    {"sell_value",     "float64",                          "$meta.unit",        kNullable, nullptr},
    {"net_value",      "float64",                          "$meta.unit",        kNullable, nullptr},
    {"auction_value",  "float64",                          "$meta.unit",        kNullable, nullptr},
    {"buy_volume",     "float64",                          "$meta.volume_unit", kNullable, nullptr},
    {"sell_volume",    "float64",                          "$meta.volume_unit", kNullable, nullptr},
    {"net_volume",     "float64",                          "$meta.volume_unit", kNullable, nullptr},
    {"auction_volume", "float64",                          "$meta.volume_unit", kNullable, nullptr},
};
// "intraday.basis"
constexpr ColumnSpec kIntradayBasis[] = {
    {"symbol",       "string",                           nullptr,       kNotNull,  nullptr},
    {"index_symbol", "string",                           nullptr,       kNotNull,  nullptr},
    {"time",         "datetime64[ns, Asia/Ho_Chi_Minh]", nullptr,       kNotNull,  kHcm},
    {"future_close", "float64",                          "index_point", kNullable, nullptr},
    {"spot_close",   "float64",                          "index_point", kNullable, nullptr},
    {"basis",        "float64",                          "index_point", kNullable, nullptr},
    {"basis_pct",    "float64",                          "pct",         kNullable, nullptr},
};
// "reporting.statement"
constexpr ColumnSpec kReportingStatement[] = {
    {"symbol",       "string",  nullptr,      kNotNull,  nullptr},
    {"company_type", "string",  nullptr,      kNotNull,  nullptr},
    {"kind",         "string",  nullptr,      kNotNull,  nullptr},
    {"year",         "int16",   nullptr,      kNotNull,  nullptr},
    {"quarter",      "int8",    nullptr,      kNotNull,  nullptr},
    {"period_label", "string",  nullptr,      kNotNull,  nullptr},
    {"item_id",      "int32",   nullptr,      kNotNull,  nullptr},
    {"line_item",    "string",  nullptr,      kNotNull,  nullptr},
    {"parent_id",    "Int32",   nullptr,      kNullable, nullptr},
    {"level",        "int8",    nullptr,      kNotNull,  nullptr},
    {"order_index",  "int32",   nullptr,      kNotNull,  nullptr},
    {"value",        "float64", "$meta.unit", kNullable, nullptr},
};
// "reporting.line_item"
constexpr ColumnSpec kReportingLineItem[] = {
    {"company_type", "string", nullptr, kNotNull,  nullptr},
    {"kind",         "string", nullptr, kNotNull,  nullptr},
    {"item_id",      "int32",  nullptr, kNotNull,  nullptr},
    {"line_item",    "string", nullptr, kNotNull,  nullptr},
    {"parent_id",    "Int32",  nullptr, kNullable, nullptr},
    {"level",        "int8",   nullptr, kNotNull,  nullptr},
    {"order_index",  "int32",  nullptr, kNotNull,  nullptr},
};
// "reporting.period"
constexpr ColumnSpec kReportingPeriod[] = {
    {"symbol",       "string", nullptr, kNotNull, nullptr},
    {"year",         "int16",  nullptr, kNotNull, nullptr},
    {"quarter",      "int8",   nullptr, kNotNull, nullptr},
    {"period_label", "string", nullptr, kNotNull, nullptr},
};
// "reporting.indicator"
constexpr ColumnSpec kReportingIndicator[] = {
    {"symbol",       "string",  nullptr, kNotNull,  nullptr},
    {"company_type", "string",  nullptr, kNotNull,  nullptr},
    {"year",         "int16",   nullptr, kNotNull,  nullptr},
    {"quarter",      "int8",    nullptr, kNotNull,  nullptr},
    {"period_label", "string",  nullptr, kNotNull,  nullptr},
    {"period_type",  "string",  nullptr, kNotNull,  nullptr},
    {"code",         "string",  nullptr, kNotNull,  nullptr},
    {"group",        "string",  nullptr, kNotNull,  nullptr},
    {"unit",         "string",  nullptr, kNotNull,  nullptr},
    {"value",        "float64", nullptr, kNullable, nullptr},
};
// "reporting.indicator_catalog"
constexpr ColumnSpec kReportingIndicatorCatalog[] = {
    {"company_type",     "string",  nullptr, kNotNull,  nullptr},
    {"code",             "string",  nullptr, kNotNull,  nullptr},
    {"label",            "string",  nullptr, kNotNull,  nullptr},
    {"group",            "string",  nullptr, kNotNull,  nullptr},
    {"unit",             "string",  nullptr, kNotNull,  nullptr},
    {"formula",          "string",  nullptr, kNotNull,  nullptr},
    {"higher_is_better", "boolean", nullptr, kNullable, nullptr},
};
// "reporting.note"
constexpr ColumnSpec kReportingNote[] = {
    {"symbol",       "string",  nullptr,      kNotNull,  nullptr},
    {"company_type", "string",  nullptr,      kNotNull,  nullptr},
    {"section",      "string",  nullptr,      kNotNull,  nullptr},
    {"code",         "string",  nullptr,      kNotNull,  nullptr},
    {"parent_code",  "string",  nullptr,      kNullable, nullptr},
    {"line_item",    "string",  nullptr,      kNotNull,  nullptr},
    {"level",        "int8",    nullptr,      kNotNull,  nullptr},
    {"order_index",  "int32",   nullptr,      kNotNull,  nullptr},
    {"year",         "int16",   nullptr,      kNotNull,  nullptr},
    {"quarter",      "int8",    nullptr,      kNotNull,  nullptr},
    {"value",        "float64", "$meta.unit", kNullable, nullptr},
};
// "reporting.note_section"
constexpr ColumnSpec kReportingNoteSection[] = {
    {"section",             "string",  nullptr, kNotNull,  nullptr},
    {"code",                "string",  nullptr, kNotNull,  nullptr},
    {"label",               "string",  nullptr, kNotNull,  nullptr},
    {"company_type",        "string",  nullptr, kNotNull,  nullptr},
    {"node_count",          "Int64",   nullptr, kNotNull,  nullptr},
    {"organization_count",  "Int64",   nullptr, kNotNull,  nullptr},
    {"first_year",          "Int32",   nullptr, kNullable, nullptr},
    {"last_year",           "Int32",   nullptr, kNullable, nullptr},
    {"full_year_equals_q4", "boolean", nullptr, kNullable, nullptr},
};
// "meta.symbol"
constexpr ColumnSpec kMetaSymbol[] = {
    {"symbol",       "string", nullptr, kNotNull,  nullptr},
    {"exchange",     "string", nullptr, kNullable, nullptr},
    {"kind",         "string", nullptr, kNotNull,  nullptr},
    {"company_type", "string", nullptr, kNullable, nullptr},
    {"icb_level4",   "string", nullptr, kNullable, nullptr},
    {"icb_name4",    "string", nullptr, kNullable, nullptr},
    {"icb_level2",   "string", nullptr, kNullable, nullptr},
    {"icb_name2",    "string", nullptr, kNullable, nullptr},
    {"name",         "string", nullptr, kNullable, nullptr},
    {"short_name",   "string", nullptr, kNullable, nullptr},
};
// "meta.sector"
constexpr ColumnSpec kMetaSector[] = {
    {"icb",        "string", nullptr, kNotNull,  nullptr},
    {"level",      "int8",   nullptr, kNotNull,  nullptr},
    {"name_vi",    "string", nullptr, kNullable, nullptr},
    {"parent_icb", "string", nullptr, kNullable, nullptr},
};
// "meta.warrant"
constexpr ColumnSpec kMetaWarrant[] = {
    {"symbol",            "string",         nullptr, kNotNull,  nullptr},
    {"underlying",        "string",         nullptr, kNullable, nullptr},
    {"issuer",            "string",         nullptr, kNullable, nullptr},
    {"exercise_price",    "float64",        "VND",   kNullable, nullptr},
    {"conversion_ratio",  "float64",        nullptr, kNullable, nullptr},
    {"issue_price",       "float64",        "VND",   kNullable, nullptr},
    {"shares_issued",     "float64",        nullptr, kNullable, nullptr},
    {"listing_date",      "datetime64[ns]", nullptr, kNullable, nullptr},
    {"last_trading_date", "datetime64[ns]", nullptr, kNullable, nullptr},
    {"maturity_date",     "datetime64[ns]", nullptr, kNullable, nullptr},
};
// "macro.indicator"
constexpr ColumnSpec kMacroIndicator[] = {
    {"code",           "string",         nullptr, kNotNull,  nullptr},
    {"name",           "string",         nullptr, kNotNull,  nullptr},
    {"topic",          "string",         nullptr, kNotNull,  nullptr},
    {"frequency",      "string",         nullptr, kNotNull,  nullptr},
    {"unit",           "string",         nullptr, kNullable, nullptr},
    {"is_cumulative",  "bool",           nullptr, kNotNull,  nullptr},
    {"point_count",    "Int64",          nullptr, kNotNull,  nullptr},
    {"non_null_count", "Int64",          nullptr, kNotNull,  nullptr},
    {"first_date",     "datetime64[ns]", nullptr, kNullable, nullptr},
    {"last_date",      "datetime64[ns]", nullptr, kNullable, nullptr},
};
// "macro.series"
constexpr ColumnSpec kMacroSeries[] = {
    {"code",          "string",         nullptr, kNotNull,  nullptr},
    {"name",          "string",         nullptr, kNotNull,  nullptr},
    {"frequency",     "string",         nullptr, kNotNull,  nullptr},
    {"period",        "string",         nullptr, kNotNull,  nullptr},
    {"date",          "datetime64[ns]", nullptr, kNotNull,  nullptr},
    {"value",         "float64",        nullptr, kNullable, nullptr},
    {"unit",          "string",         nullptr, kNullable, nullptr},
    {"is_cumulative", "bool",           nullptr, kNotNull,  nullptr},
};
// "macro.omo"
constexpr ColumnSpec kMacroOmo[] = {
    {"kind",      "string",         nullptr, kNotNull,  nullptr},
    {"name",      "string",         nullptr, kNotNull,  nullptr},
    {"direction", "string",         nullptr, kNullable, nullptr},
    {"tenor",     "string",         nullptr, kNullable, nullptr},
    {"frequency", "string",         nullptr, kNotNull,  nullptr},
    {"date",      "datetime64[ns]", nullptr, kNotNull,  nullptr},
    {"value",     "float64",        nullptr, kNullable, nullptr},
    {"unit",      "string",         nullptr, kNullable, nullptr},
};
// "macro.trade"
constexpr ColumnSpec kMacroTrade[] = {
    {"flow",    "string",         nullptr, kNotNull,  nullptr},
    {"partner", "string",         nullptr, kNullable, nullptr},
    {"product", "string",         nullptr, kNullable, nullptr},
    {"period",  "string",         nullptr, kNotNull,  nullptr},
    {"date",    "datetime64[ns]", nullptr, kNotNull,  nullptr},
    {"value",   "float64",        nullptr, kNullable, nullptr},
    {"unit",    "string",         nullptr, kNotNull,  nullptr},
};
// "funds.profile"
constexpr ColumnSpec kFundsProfile[] = {
    {"organization_id",        "Int64",          nullptr, kNotNull,  nullptr},
    {"fund_code",              "string",         nullptr, kNotNull,  nullptr},
    {"name",                   "string",         nullptr, kNullable, nullptr},
    {"short_name",             "string",         nullptr, kNullable, nullptr},
    {"fund_type",              "string",         nullptr, kNotNull,  nullptr},
    {"fund_structure",         "string",         nullptr, kNotNull,  nullptr},
    {"management_org",         "string",         nullptr, kNullable, nullptr},
    {"monitoring_org",         "string",         nullptr, kNullable, nullptr},
    {"schedule",               "string",         nullptr, kNullable, nullptr},
    {"rating",                 "float64",        nullptr, kNullable, nullptr},
    {"rating_title",           "string",         nullptr, kNullable, nullptr},
    {"register_date",          "datetime64[ns]", nullptr, kNullable, nullptr},
    {"min_invest",             "float64",        "VND",   kNullable, nullptr},
    {"total_nav",              "float64",        "VND",   kNullable, nullptr},
    {"nav_per_share_adjusted", "float64",        "VND",   kNullable, nullptr},
    {"foreign_ratio",          "float64",        "ratio", kNullable, nullptr},
    {"nav_first_date",         "datetime64[ns]", nullptr, kNullable, nullptr},
    {"nav_last_date",          "datetime64[ns]", nullptr, kNullable, nullptr},
    {"nav_point_count",        "Int64",          nullptr, kNotNull,  nullptr},
    {"holding_last_date",      "datetime64[ns]", nullptr, kNullable, nullptr},
    {"holding_period_count",   "Int64",          nullptr, kNotNull,  nullptr},
    {"logo_url",               "string",         nullptr, kNullable, nullptr},
    {"website",                "string",         nullptr, kNullable, nullptr},
    {"address",                "string",         nullptr, kNullable, nullptr},
    {"profile",                "string",         nullptr, kNullable, nullptr},
    {"business_strategy",      "string",         nullptr, kNullable, nullptr},
    {"investment_target",      "string",         nullptr, kNullable, nullptr},
    {"customer_target",        "string",         nullptr, kNullable, nullptr},
};
// "funds.nav"
constexpr ColumnSpec kFundsNav[] = {
    {"organization_id",        "Int64",          nullptr, kNotNull,  nullptr},
    {"fund_code",              "string",         nullptr, kNotNull,  nullptr},
    {"date",                   "datetime64[ns]", nullptr, kNotNull,  nullptr},
    {"share_outstanding",      "float64",        "share", kNullable, nullptr},
    {"nav_per_share",          "float64",        "VND",   kNullable, nullptr},
    {"nav_per_share_adjusted", "float64",        "VND",   kNullable, nullptr},
    {"nav_change_ratio",       "float64",        "ratio", kNullable, nullptr},
    {"total_nav",              "float64",        "VND",   kNullable, nullptr},
    {"fund_flow",              "float64",        "VND",   kNullable, nullptr},
    {"foreign_volume",         "float64",        "share", kNullable, nullptr},
    {"foreign_ratio",          "float64",        "ratio", kNullable, nullptr},
    {"close_price_adjusted",   "float64",        "VND",   kNullable, nullptr},
    {"discount",               "float64",        "VND",   kNullable, nullptr},
    {"discount_ratio",         "float64",        "ratio", kNullable, nullptr},
};
// "funds.holding"
constexpr ColumnSpec kFundsHolding[] = {
    {"organization_id", "Int64",          nullptr, kNotNull,  nullptr},
    {"fund_code",       "string",         nullptr, kNotNull,  nullptr},
    {"date",            "datetime64[ns]", nullptr, kNotNull,  nullptr},
    {"asset_code",      "string",         nullptr, kNotNull,  nullptr},
    {"asset_name",      "string",         nullptr, kNullable, nullptr},
    {"asset_type",      "string",         nullptr, kNotNull,  nullptr},
    {"weight_ratio",    "float64",        "ratio", kNullable, nullptr},
    {"quantity",        "float64",        nullptr, kNullable, nullptr},
};
// "funds.holder"
constexpr ColumnSpec kFundsHolder[] = {
    {"organization_id", "Int64",          nullptr, kNotNull,  nullptr},
    {"fund_code",       "string",         nullptr, kNotNull,  nullptr},
    {"fund_short_name", "string",         nullptr, kNullable, nullptr},
    {"symbol",          "string",         nullptr, kNotNull,  nullptr},
    {"date",            "datetime64[ns]", nullptr, kNotNull,  nullptr},
    {"weight_ratio",    "float64",        "ratio", kNullable, nullptr},
    {"quantity",        "float64",        "share", kNullable, nullptr},
};
// "funds.manager"
constexpr ColumnSpec kFundsManager[] = {
    {"organization_id", "Int64",  nullptr, kNotNull, nullptr},
    {"fund_code",       "string", nullptr, kNotNull, nullptr},
    {"full_name",       "string", nullptr, kNotNull, nullptr},
    {"position_name",   "string", nullptr, kNotNull, nullptr},
};
// "bonds.bond"
constexpr ColumnSpec kBondsBond[] = {
    {"bond_code",                "string",         nullptr, kNotNull,  nullptr},
    {"symbol",                   "string",         nullptr, kNullable, nullptr},
    {"issuer",                   "string",         nullptr, kNullable, nullptr},
    {"issuer_name",              "string",         nullptr, kNullable, nullptr},
    {"trading_code",             "string",         nullptr, kNullable, nullptr},
    {"isin",                     "string",         nullptr, kNullable, nullptr},
    {"interest_period",          "string",         nullptr, kNullable, nullptr},
    {"currency",                 "string",         nullptr, kNullable, nullptr},
    {"business_sector",          "string",         nullptr, kNullable, nullptr},
    {"bond_status",              "string",         nullptr, kNullable, nullptr},
    {"registration_status",      "string",         nullptr, kNullable, nullptr},
    {"interest_type",            "string",         nullptr, kNullable, nullptr},
    {"rate_type",                "string",         nullptr, kNullable, nullptr},
    {"principal_payment_method", "string",         nullptr, kNullable, nullptr},
    {"interest_payment_method",  "string",         nullptr, kNullable, nullptr},
    {"coupon_rate_pct",          "Float64",        "pct",   kNullable, nullptr},
    {"issue_date",               "datetime64[ns]", nullptr, kNullable, nullptr},
    {"maturity_date",            "datetime64[ns]", nullptr, kNullable, nullptr},
    {"issued_volume",            "Float64",        nullptr, kNullable, nullptr},
    {"outstanding_volume",       "Float64",        nullptr, kNullable, nullptr},
    {"par_value_mvnd",           "Float64",        "mVND",  kNullable, nullptr},
    {"par_value_usd",            "Float64",        "USD",   kNullable, nullptr},
    {"issued_value_mvnd",        "Float64",        "mVND",  kNullable, nullptr},
    {"issued_value_usd",         "Float64",        "USD",   kNullable, nullptr},
    {"outstanding_value_mvnd",   "Float64",        "mVND",  kNullable, nullptr},
    {"outstanding_value_usd",    "Float64",        "USD",   kNullable, nullptr},
    {"convertible",              "boolean",        nullptr, kNullable, nullptr},
    {"secured",                  "boolean",        nullptr, kNullable, nullptr},
    {"green",                    "boolean",        nullptr, kNullable, nullptr},
    {"with_warrant",             "boolean",        nullptr, kNullable, nullptr},
};
// "bonds.issuer"
constexpr ColumnSpec kBondsIssuer[] = {
    {"issuer_code",            "string",         nullptr, kNotNull,  nullptr},
    {"name",                   "string",         nullptr, kNullable, nullptr},
    {"short_name",             "string",         nullptr, kNullable, nullptr},
    {"symbol",                 "string",         nullptr, kNullable, nullptr},
    {"exchange",               "string",         nullptr, kNullable, nullptr},
    {"tax_code",               "string",         nullptr, kNullable, nullptr},
    {"legal_form",             "string",         nullptr, kNullable, nullptr},
    {"public_company_type",    "string",         nullptr, kNullable, nullptr},
    {"business_sector",        "string",         nullptr, kNullable, nullptr},
    {"credit_rating",          "string",         nullptr, kNullable, nullptr},
    {"rating_agency",          "string",         nullptr, kNullable, nullptr},
    {"rating_date",            "datetime64[ns]", nullptr, kNullable, nullptr},
    {"charter_capital_mvnd",   "Float64",        "mVND",  kNullable, nullptr},
    {"bond_count",             "Int64",          nullptr, kNotNull,  nullptr},
    {"outstanding_bond_count", "Int64",          nullptr, kNotNull,  nullptr},
    {"outstanding_value_mvnd", "Float64",        "mVND",  kNullable, nullptr},
    {"outstanding_value_usd",  "Float64",        "USD",   kNullable, nullptr},
    {"first_issue_date",       "datetime64[ns]", nullptr, kNullable, nullptr},
    {"nearest_maturity_date",  "datetime64[ns]", nullptr, kNullable, nullptr},
};
// "watchlist.quote"
constexpr ColumnSpec kWatchlistQuote[] = {
    {"symbol",         "string",  nullptr,      kNotNull,  nullptr},
    {"sort_index",     "int32",   nullptr,      kNotNull,  nullptr},
    {"tradeable",      "bool",    nullptr,      kNotNull,  nullptr},
    {"close",          "float64", "$meta.unit", kNullable, nullptr},
    {"change",         "float64", "$meta.unit", kNullable, nullptr},
    {"change_ratio",   "float64", "ratio",      kNullable, nullptr},
    {"return_1w",      "float64", "ratio",      kNullable, nullptr},
    {"return_2w",      "float64", "ratio",      kNullable, nullptr},
    {"return_1m",      "float64", "ratio",      kNullable, nullptr},
    {"return_3m",      "float64", "ratio",      kNullable, nullptr},
    {"return_6m",      "float64", "ratio",      kNullable, nullptr},
    {"return_1y",      "float64", "ratio",      kNullable, nullptr},
    {"return_1w_rank", "Int32",   nullptr,      kNullable, nullptr},
    {"return_2w_rank", "Int32",   nullptr,      kNullable, nullptr},
    {"return_1m_rank", "Int32",   nullptr,      kNullable, nullptr},
    {"return_3m_rank", "Int32",   nullptr,      kNullable, nullptr},
    {"return_6m_rank", "Int32",   nullptr,      kNullable, nullptr},
    {"return_1y_rank", "Int32",   nullptr,      kNullable, nullptr},
};
// "ta.patterns"
constexpr ColumnSpec kTaPatterns[] = {
    {"symbol",    "string",         nullptr,  kNotNull, nullptr},
    {"date",      "datetime64[ns]", nullptr,  kNotNull, nullptr},
    {"pattern",   "string",         nullptr,  kNotNull, nullptr},
    {"ten_mau",   "string",         nullptr,  kNotNull, nullptr},
    {"signal",    "int32",          "signal", kNotNull, nullptr},
    {"direction", "string",         nullptr,  kNotNull, nullptr},
};
// "ta.patterns_intraday"
constexpr ColumnSpec kTaPatternsIntraday[] = {
    {"symbol",    "string",                           nullptr,  kNotNull, nullptr},
    {"time",      "datetime64[ns, Asia/Ho_Chi_Minh]", nullptr,  kNotNull, kHcm},
    {"pattern",   "string",                           nullptr,  kNotNull, nullptr},
    {"ten_mau",   "string",                           nullptr,  kNotNull, nullptr},
    {"signal",    "int32",                            "signal", kNotNull, nullptr},
    {"direction", "string",                           nullptr,  kNotNull, nullptr},
};

// The order of the rows is the order in which `DATASETS` is filled, and a Python dict iterates in
// that order. To add a dataset, define its ColumnSpec array above and add a row here; the array
// converts to the span by itself. The order of the sort keys counts: "meta.sector" goes by `level`
// first and by `icb` within a level. An empty {} means that no ordering is declared and ends up as
// an empty tuple, not as None.
constexpr DatasetSpec kDatasets[] = {
    {"eod.ohlcv", kEodOhlcv, {"symbol", "date"}},
    {"eod.sector_ohlcv", kEodSectorOhlcv, {"icb", "date"}},
    {"eod.investor_flow", kEodInvestorFlow, {"symbol", "date", "group"}},
    {"eod.investor_sector_flow", kEodInvestorSectorFlow, {"icb", "date", "group"}},
    {"eod.supply_demand", kEodSupplyDemand, {"symbol", "date"}},
    {"eod.active_volume", kEodActiveVolume, {"symbol", "date"}},
    {"eod.basis", kEodBasis, {"symbol", "date"}},
    {"intraday.ohlcv", kIntradayOhlcv, {"symbol", "time"}},
    {"intraday.ticks", kIntradayTicks, {"symbol", "time"}},
    {"intraday.net_active_value", kIntradayNetActiveValue, {"symbol", "time"}},
    {"intraday.basis", kIntradayBasis, {"symbol", "time"}},
    {"reporting.statement", kReportingStatement, {}},
    {"reporting.line_item", kReportingLineItem, {"company_type", "kind", "order_index"}},
    {"reporting.period", kReportingPeriod, {"symbol", "year", "quarter"}},
    {"reporting.indicator", kReportingIndicator, {}},
    {"reporting.indicator_catalog", kReportingIndicatorCatalog, {}},
    {"reporting.note", kReportingNote, {}},
    {"reporting.note_section", kReportingNoteSection, {}},
    {"meta.symbol", kMetaSymbol, {"symbol"}},
    {"meta.sector", kMetaSector, {"level", "icb"}},
    {"meta.warrant", kMetaWarrant, {"symbol"}},
    {"macro.indicator", kMacroIndicator, {"code"}},
    {"macro.series", kMacroSeries, {"code", "date"}},
    {"macro.omo", kMacroOmo, {"date", "kind"}},
    {"macro.trade", kMacroTrade, {"date", "partner", "product"}},
    {"funds.profile", kFundsProfile, {"fund_code", "organization_id"}},
    {"funds.nav", kFundsNav, {"fund_code", "organization_id", "date"}},
    {"funds.holding", kFundsHolding, {"fund_code", "organization_id", "asset_code"}},
    {"funds.holder", kFundsHolder, {"symbol", "fund_code", "organization_id"}},
    {"funds.manager", kFundsManager, {"fund_code", "organization_id", "position_name", "full_name"}},
    {"bonds.bond", kBondsBond, {"bond_code"}},
    {"bonds.issuer", kBondsIssuer, {"issuer_code"}},
    {"watchlist.quote", kWatchlistQuote, {"sort_index", "symbol"}},
    {"ta.patterns", kTaPatterns, {"symbol", "date", "pattern"}},
    {"ta.patterns_intraday", kTaPatternsIntraday, {"symbol", "time", "pattern"}},
};

// ---------------------------------------------------------------------------
// Dataset.names
// ---------------------------------------------------------------------------

// The name of each column, in order, made afresh at every access.
Ref names(Handle self) {
  // The names are derived from `columns` on each read and not stored, so they cannot drift from
  // it. A frozen record with slots also has no instance dict in which a cached result could be
  // kept.
  Ref columns = vm::getattr(self, "columns"_n);
  // Datasets built by make_datasets hold a tuple and take this path. The test is needed because a
  // dataclass does not enforce its annotations: Python code may construct a `Dataset` with, say, a
  // list of columns, and the tuple calls below would be wrong for that.
  if (vm::is_tuple(columns)) {
    // Reading the length once is enough. A tuple cannot change size, even if fetching an attribute
    // in the loop runs Python code. For an empty tuple n is 0, the loop is skipped and the result
    // is an empty tuple.
    Py_ssize_t n = vm::len(columns);
    // The new tuple starts with n null slots, so it must not reach other code until the loop has
    // filled them all. If an attribute lookup fails halfway, dropping the partly filled tuple is
    // still allowed, as CPython skips null slots when it frees one.
    Ref out = vm::check(PyTuple_New(n));
    // Slot i of the result takes the name of column i, which keeps the names in table order. For
    // "eod.active_volume" n is 5, and the loop puts "symbol" in slot 0 and "net_active_volume" in
    // slot 4.
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PyTuple_GetItem returns a borrowed reference, so the column is wrapped in a Handle and not
      // in an owning Ref, which would give back a reference that was never taken. The column stays
      // alive during the lookup because `columns` holds the tuple.
      Ref name = vm::getattr(Handle(PyTuple_GetItem(columns.ptr(), i)), "name"_n);
      // PyTuple_SetItem takes over the reference it is given, also when it fails. Hence release():
      // if `name` kept its ownership, the same reference would be given up twice. The call also
      // requires that nobody else holds the tuple yet, which is true while `out` is its sole
      // owner.
      vm::check_int(PyTuple_SetItem(out.ptr(), i, name.release()));
    }
    // By now each slot is filled, so the tuple may be seen by Python code.
    return out;
  }
  // Any other iterable of columns.
  Ref out = vm::list();
  // The length of a general iterable is not known in advance, so the names are collected in a list
  // that grows, in iteration order. A list of two columns named "open" and "close" gives the list
  // "open", "close".
  for (Ref& column : vm::iterate(columns)) vm::append(out, vm::getattr(column, "name"_n));
  // PyList_AsTuple copies the list into a new tuple, so both paths return the type that the
  // property's signature promises, whatever kind of container `columns` was.
  return vm::check(PyList_AsTuple(out.ptr()));
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// A text of the table as a shared interned str, or None.
Ref table_text(const char* s) { return s ? vm::name(s) : vm::none(); }

// The result lets a reader of a `Column` tell by a membership test whether its unit is a marker to
// be looked up in the response or a literal one: "$meta.unit" is in the set, "VND" is not. Each
// "$" text used as a unit in the table must therefore also stand in kDynamicUnits; a new marker
// has to be added in both places.
Ref make_dynamic_units() {
  Ref markers = vm::list();
  // The list is only a stepping stone: a frozenset cannot be added to once it exists, so the
  // markers are gathered first and converted in one go.
  for (const char* marker : kDynamicUnits) vm::append(markers, table_text(marker));
  // A frozenset has no order and cannot be changed, which suits a constant shared by all importers
  // of the module. Code that needs the markers in a fixed order cannot take it from here.
  return vm::frozenset(markers);
}

// Each dataset gets Column records of its own, also where another dataset
// lists the same definition.
Ref make_datasets() {
  // The two classes are looked up by name among the module's globals, so exec must have added both
  // `Column` and `Dataset` before this function runs. They are fetched once, ahead of the loops,
  // and not again for each record.
  Ref column_cls = vm::global("Column"_n);
  Ref dataset_cls = vm::global("Dataset"_n);
  Ref datasets = vm::dict();
  // One pass makes one dataset from the inside out: first its columns, then its sort keys, then
  // the record that holds both. The order is forced by the records being frozen, since a `Dataset`
  // cannot be given its columns after it has been constructed.
  for (const DatasetSpec& spec : kDatasets) {
    // The tuple is made at its final size, with null slots that the inner loop fills. The cast is
    // there because size() is unsigned while PyTuple_New takes a signed Py_ssize_t.
    Ref columns = vm::check(PyTuple_New(static_cast<Py_ssize_t>(spec.columns.size())));
    // The range loop over the specs has no index of its own, so the slot number is kept here. It
    // moves on once for each column stored and ends equal to the size of the tuple, with no slot
    // left null.
    Py_ssize_t i = 0;
    for (const ColumnSpec& c : spec.columns) {
      // The arguments are positional and must follow the order in which exec declares the fields
      // of `Column`: name, dtype, unit, nullable, tz. Swapping two text fields on one side only
      // would raise no error and would mislabel the columns. The `volume` row of "eod.ohlcv"
      // becomes Column("volume", "float64", "$meta.volume_unit", True, None).
      Ref column = vm::call(column_cls, table_text(c.name), table_text(c.dtype), table_text(c.unit), c.nullable,
                            table_text(c.tz));
      // The tuple takes over the reference, so it is released from `column` first, as in names
      // above. The postfix increment uses the current slot and then moves to the next: the first
      // column goes to slot 0 and leaves `i` at 1.
      vm::check_int(PyTuple_SetItem(columns.ptr(), i++, column.release()));
    }
    // How many of the four places are used is known only after going through them, so the keys go
    // into a list first and are turned into a tuple below.
    Ref sort = vm::list();
    for (const char* key : spec.sort) {
      // Skips the unused places. Without the test, table_text would turn each nullptr into None,
      // and the sort tuple of "eod.basis" would be ("symbol", "date", None, None) and not
      // ("symbol", "date"). If all four places are nullptr the list stays empty.
      if (key) vm::append(sort, table_text(key));
    }
    // Made once and used twice, as the record's `name` and as its key in the dict, so the two
    // cannot differ.
    Ref id = table_text(spec.id);
    // Passed by keyword, so here the order is free but the words must match the field names
    // declared in exec. The empty tuple stands for no positional arguments. `names` is not passed,
    // as it is a property worked out from `columns` and not a field.
    Ref dataset = vm::call_with(dataset_cls, vm::tuple(),
                                vm::kwargs("name"_n, id, "columns"_n, columns, "sort"_n,
                                           vm::check(PyList_AsTuple(sort.ptr()))));
    // Reached only when the record is complete. Storing under an id that is already present would
    // replace the earlier dataset and keep its place in the order, which is why the ids in
    // kDatasets have to be distinct.
    vm::dict_set(datasets, id, dataset);
  }
  // The function has no effect outside itself until it returns, so a failure along the way leaves
  // no half-filled table in the module; exec publishes the finished dict.
  return datasets;
}

// Fills the module when it is imported, and the order of the steps matters: the dataclass
// decorator, then the two record classes, then the tables made from them. The tables are built in
// full here and not on first use, so an error in building them shows up at import.
void exec(vm::Module& m) {
  // Comes ahead of the class builders because both end in a dataclass step, which relies on this
  // decorator.
  m.import_name("dataclasses", "dataclass");
  // The options are shared by both classes. With frozen=True, assigning to a field of a finished
  // record raises an error, which matters because the records are shared by everyone who imports
  // the module. It also makes dataclass generate a hash from the fields, next to the default
  // equality. With slots=True the records have no instance dict, so no stray attributes can be
  // added.
  Ref record = vm::kwargs("frozen"_n, true, "slots"_n, true);
  // The order of the fields is the constructor's positional order, on which the call in
  // make_datasets depends. `tz` has to stay last, or be followed only by fields with defaults:
  // dataclass refuses a field without a default after one that has it. The default lets Python
  // code leave out the zone for a column that has none.
  m.add("Column", vm::ClassBuilder("Column")
                      .field("name", "str")
                      .field("dtype", "str")
                      .field("unit", "str | None")
                      .field("nullable", "bool")
                      .field("tz", "str | None", vm::none())
                      .dataclass(record));
  // All three fields are required. `names` is bound to the C++ function above as a property, so it
  // takes no part in the constructor, in equality or in the hash. The annotations are plain text
  // and are not checked when a record is made. Hashing a `Dataset` works as long as `columns` and
  // `sort` are tuples, as make_datasets passes them; a list there would make it unhashable.
  m.add("Dataset", vm::ClassBuilder("Dataset")
                       .field("name", "str")
                       .field("columns", "tuple[Column, ...]")
                       .field("sort", "tuple[str, ...]")
                       .property<names>("names(self) -> tuple[str, ...]")
                       .dataclass(record));
  // Needs neither of the classes, only the marker texts, so unlike the next step it could stand
  // anywhere in this function.
  m.add("DYNAMIC_UNITS", make_dynamic_units());
  // Must stay after both classes have been added, because make_datasets finds `Column` and
  // `Dataset` through the module's globals.
  m.add("DATASETS", make_datasets());
}

}  // namespace

// Stands outside the unnamed namespace, since the interpreter finds an extension module through an
// exported init function, and names inside such a namespace are not visible to other translation
// units. `schema` is the last part of the dotted module name given at the top, `exec` is the
// function that fills the module, and the text is its docstring.
VELMORA_MODULE(schema, exec, "The column schemas of the result tables, by dataset.")
