// velmora._core.endpoints.registry
//
// The catalogue of the market-data API's operations.  Each operation id maps
// to one frozen `Operation` record: its HTTP method, its path template, the
// builders that turn a call's keyword arguments into query parameters and a
// JSON body, the dataset its response becomes, and the facts the planner and
// the transport read (key keyword, key limit, key case, paging, idempotency).
//
// The query builders are data: each is a list of query keys with the rule
// that fills it, run by one native function per builder.  The catalogue
// itself is a table turned into records in one loop at import.
#include <vm/vm.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

[[noreturn]] void raise_validation(Handle message) { vm::raise(vm::call(vm::global("ValidationError"_n), message)); }

// ---------------------------------------------------------------------------
// Values that cannot travel
// ---------------------------------------------------------------------------

// The longest encoded value a URL carries here.  The HTTP client refuses a
// URL, and each of its parts, longer than 65536 characters; 4096 of them
// are left for the base URL, the path and the cursor of a follow-up page.
constexpr Py_ssize_t kMaxUrlValue = 65536 - 4096;

// The UTF-8 text of `text`, the value of the parameter `name`.  A lone
// surrogate, which no UTF-8 encodes, cannot travel in a request: refused.
std::string_view encodable_utf8(Handle name, Handle text) {
  try {
    return vm::as_utf8(text);
  } catch (Error& e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    Ref start = vm::getattr(e.value(), "start"_n);
    Py_UCS4 unit = PyUnicode_ReadChar(text.ptr(), vm::as_ssize(start));
    if (unit == static_cast<Py_UCS4>(-1)) vm::throw_current();
    raise_validation(vm::text("`", name, "` chứa ký tự U+", vm::format_value(vm::int_(unit), "04X"), " ở vị trí ",
                              start,
                              ": một nửa cặp thay thế (surrogate) đứng lẻ, không mã hoá được sang UTF-8 nên không "
                              "gửi đi được. Thường do văn bản bị cắt hoặc giải mã sai — hãy truyền lại giá trị đúng "
                              "của `",
                              name, "`."));
  }
}

// Refuses a value of the URL whose encoded text is longer than a URL
// carries; `length` is its length in characters.
void refuse_too_long(Handle name, Py_ssize_t length, Py_ssize_t encoded) {
  if (encoded <= kMaxUrlValue) return;
  raise_validation(vm::text("`", name, "` dài ", length, " ký tự (", encoded,
                            " ký tự khi mã hoá vào địa chỉ yêu cầu), vượt quá ", kMaxUrlValue,
                            " ký tự mà một địa chỉ yêu cầu chứa được nên không gửi đi được. Hãy chia giá trị này ra "
                            "nhiều lời gọi nhỏ hơn."));
}

// How many characters `utf8` takes percent-encoded in a URL: every byte but
// letters, digits and "_.-~" takes three.
Py_ssize_t url_encoded_length(std::string_view utf8) {
  Py_ssize_t encoded = 0;
  for (unsigned char c : utf8) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
                 c == '-' || c == '~';
    encoded += plain ? 1 : 3;
  }
  return encoded;
}

// The text a query value goes out as: a text as it is, a list or tuple of
// codes joined by commas, anything else (numbers, dates, flags) as its plain
// text.  A text of a list that does not encode is refused.
Ref query_text(Handle name, Handle value) {
  if (PyUnicode_Check(value.ptr())) return value.ref();
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return vm::str_of(value);
  for (Ref& item : vm::iterate(value)) {
    if (PyUnicode_Check(item.ptr())) encodable_utf8(name, item);
  }
  return vm::join_str(","_n, value);
}

// Refuses a query value of the call that cannot travel: a text that does
// not encode, or one whose encoded form is too long.  Returns a bound of the
// encoded length: exact where it comes near the limit, else three
// characters a byte.  Only texts, lists and tuples are checked; other
// values (numbers, flags) go out as their plain text, whose bound is
// returned.
Py_ssize_t check_query_value(Handle name, Handle value) {
  bool checked = PyUnicode_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
  Ref text = query_text(name, value);
  if (!checked) return 3 * vm::len(vm::check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass")));
  std::string_view utf8 = encodable_utf8(name, text);
  const auto size = static_cast<Py_ssize_t>(utf8.size());
  if (size * 3 <= kMaxUrlValue) return size * 3;  // short enough however it encodes
  Py_ssize_t encoded = url_encoded_length(utf8);
  refuse_too_long(name, vm::len(text), encoded);
  return encoded;
}

// Refuses a query whose values, each short enough, are too long together:
// a URL carries them all.  The error names the longest values, as many as
// are too long together by themselves.
void check_query_length(Handle query) {
  struct Entry {
    Ref name;
    Py_ssize_t encoded;
  };
  std::vector<Entry> entries;
  Py_ssize_t total = 0;
  for (Ref& item : vm::iterate(vm::check(PyDict_Items(query.ptr())))) {
    auto [name, value] = vm::unpack_pair(item);
    if (vm::equal(name, "cursor"_n)) continue;
    Ref text = query_text(name, value);
    Ref utf8 = vm::check(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    Py_ssize_t encoded = url_encoded_length(vm::as_bytes(utf8));
    entries.push_back({name, encoded});
    total += encoded;
  }
  if (total <= kMaxUrlValue) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.encoded > b.encoded; });
  Ref names = vm::list();
  Py_ssize_t named = 0;
  for (const Entry& e : entries) {
    if (named > kMaxUrlValue) break;
    vm::append(names, vm::text("`", e.name, "` (", e.encoded, " ký tự)"));
    named += e.encoded;
  }
  raise_validation(vm::text("Các giá trị của ", vm::join(", "_n, names), " cùng dài ", total,
                            " ký tự khi mã hoá vào địa chỉ yêu cầu, vượt quá ", kMaxUrlValue,
                            " ký tự mà một địa chỉ yêu cầu chứa được nên không gửi đi được. Hãy chia các giá trị này "
                            "ra nhiều lời gọi nhỏ hơn."));
}

// Refuses a body whose texts do not all encode, naming the entry of the
// body that holds the first such text.  Texts are looked for in dicts
// (keys too), lists and tuples, a few levels deep.
void check_body_texts(Handle name, Handle value, int depth) {
  if (PyUnicode_Check(value.ptr())) {
    encodable_utf8(name, value);
    return;
  }
  constexpr int kDeepest = 16;
  if (depth >= kDeepest) return;
  if (PyDict_Check(value.ptr())) {
    for (Ref& item : vm::iterate(vm::call_method(value, "items"_n))) {
      auto [key, inner] = vm::unpack_pair(item);
      check_body_texts(name, key, depth + 1);
      check_body_texts(name, inner, depth + 1);
    }
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (Ref& item : vm::iterate(value)) check_body_texts(name, item, depth + 1);
  }
}

// kw.get(key) of an exact dict.
Ref get_or_none(Handle kw, Handle key) {
  Ref v = vm::dict_get(kw, key);
  return v ? v : vm::none();
}

// The interpreter's integer conversion; an exact int stays as it is.
Ref to_int(Handle value) {
  if (vm::is_int(value)) return value.ref();
  return vm::check(PyNumber_Long(value.ptr()));
}

// ---------------------------------------------------------------------------
// Value normalisers
// ---------------------------------------------------------------------------

enum class Case : unsigned char { Keep, Upper, Lower };

// The list rule: a text is split at commas, anything else is iterated; each
// item becomes a stripped text in the given case; empty items and repeats
// (the first kept) are dropped.  Returns the items joined by commas, or an
// empty Ref when nothing was left.
Ref join_list(Handle value, Case letter_case) {
  Ref pieces = PyUnicode_Check(value.ptr()) ? vm::check(PyUnicode_Split(value.ptr(), ","_n.ptr(), -1)) : value.ref();
  Ref taken = vm::list();
  Ref seen = vm::set();
  for (Ref& piece : vm::iterate(pieces)) {
    Ref text = vm::is_str(piece) ? piece : vm::str_of(piece);
    text = vm::call_method(text, "strip"_n);
    if (vm::len(text) == 0) continue;
    if (letter_case == Case::Upper) text = vm::call_method(text, "upper"_n);
    else if (letter_case == Case::Lower) text = vm::call_method(text, "lower"_n);
    if (vm::contains(seen, text)) continue;
    vm::set_add(seen, text);
    vm::append(taken, text);
  }
  if (vm::len(taken) == 0) return {};
  return vm::join(","_n, taken);
}

// A list filter's value as comma-joined text in the requested case; None
// stays None, and a value that leaves nothing is refused with an example of
// the filter written out.
Ref _as_csv(Handle value, Handle name, Handle example, bool upper, bool lower) {
  if (value.is_none()) return vm::none();
  if (upper && lower) vm::raise(PyExc_ValueError, "`upper` va `lower` khong the cung `True`.");
  Ref joined = join_list(value, upper ? Case::Upper : lower ? Case::Lower : Case::Keep);
  if (!joined) {
    raise_validation(vm::text("`", name, "` rỗng. Bỏ trống để không lọc theo tiêu chí này, hoặc liệt kê ra ví dụ `",
                              name, "=", example, "`."));
  }
  return joined;
}

// The quarters filter as comma-joined text; None stays None, and a value
// that leaves nothing is refused.
Ref _as_quarters(Handle value) {
  if (value.is_none()) return vm::none();
  Ref joined = join_list(value, Case::Keep);
  if (!joined) {
    raise_validation(
        vm::str("`quarters` rỗng. Bỏ trống để lấy tất cả các quý, hoặc liệt kê ra ví dụ `quarters=[1, 3]`."));
  }
  return joined;
}

// The investor groups of a call as comma-joined lower-case text: `groups`
// when given (None for every group of `full`), else the single `group`.
Ref _as_groups(Handle kw, Handle full) {
  Ref groups = vm::dict_get(kw, "groups"_n);
  if (!groups) {
    Ref group = vm::getitem(kw, "group"_n);
    return vm::is_str(group) ? group : vm::str_of(group);
  }
  if (groups.is_none()) return vm::join(","_n, full);
  Ref joined = join_list(groups, Case::Lower);
  if (!joined) {
    raise_validation(vm::str("`groups` rỗng. Bỏ trống để lấy đầy đủ các nhóm, hoặc liệt kê ra ví dụ "
                             "`groups=['foreign', 'proprietary']`."));
  }
  return joined;
}

// A date filter as text: a str as it is, a date or datetime as its ISO date
// (the first ten characters of isoformat()), anything else through str();
// before its declared result is checked.
Ref _as_date(Handle value) {
  if (value.is_none()) return vm::none();
  if (PyUnicode_Check(value.ptr())) return value.ref();
  Ref isoformat = vm::getattr_opt(value, "isoformat"_n);
  if (isoformat && !isoformat.is_none()) {
    Ref text = vm::call(isoformat);
    Ref first_ten = vm::check(PySlice_New(nullptr, vm::int_(10).ptr(), nullptr));
    return vm::getitem(text, first_ten);
  }
  return vm::str_of(value);
}

// _as_date with its declared result enforced, for the builders.
Ref as_date(Handle value) { return vm::direct<_as_date>("_as_date"_n, value); }

// The ICB level of a sector query: `icb_level` when it is true, else the
// default level, as an int.
Ref _as_icb_level(Handle kw) {
  Ref level = vm::dict_get(kw, "icb_level"_n);
  if (!level || !vm::truthy(level)) level = vm::global("_DEFAULT_ICB_LEVEL"_n);
  return to_int(level);
}

// The query of "meta.calendar": its start and end dates as text.
Ref calendar_query(Handle kw) {
  Ref start = as_date(vm::call_method(kw, "get"_n, "start"_n));
  Ref end = as_date(vm::call_method(kw, "get"_n, "end"_n));
  Ref query = vm::dict();
  vm::dict_set(query, "start"_n, start);
  vm::dict_set(query, "end"_n, end);
  return query;
}

// ---------------------------------------------------------------------------
// Query builders
// ---------------------------------------------------------------------------

// How one query key is filled from the call's keywords.
enum class Rule : unsigned char {
  Required,  // kw[key], unchanged
  Optional,  // kw.get(key), unchanged
  Date,      // _as_date(kw.get(key))
  Csv,       // _as_csv(kw.get(key), name=key, example=text, case as given)
  Quarters,  // _as_quarters(kw.get(key))
  Interval,  // kw.get(key) when it is true, else the fallback text
  Adjusted,  // bool(kw.get(key, True))
  Groups,    // _as_groups(kw, the builder's group set)
  IcbLevel,  // _as_icb_level(kw)
  Level,     // int(kw["level"]), None when absent or None
};

struct QueryKey {
  const char* key;
  Rule rule;
  const char* text = nullptr;  // the example of a list filter, the fallback of an interval
  Case letter_case = Case::Keep;
};

// Which investor groups `groups=None` stands for.
enum class GroupSet : unsigned char { None, ByAssetClass, Sector };

struct QueryBuilder {
  const char* name;
  std::span<const QueryKey> keys;
  GroupSet groups = GroupSet::None;
};

using R = Rule;

// Market data.
constexpr QueryKey kEodKeys[] = {{"symbols", R::Required},         {"start", R::Date},
                                 {"end", R::Date},                 {"interval", R::Interval, "1d"},
                                 {"asset_class", R::Optional},     {"adjusted", R::Adjusted}};
constexpr QueryKey kEodAggregateKeys[] = {{"symbols", R::Required},
                                          {"start", R::Date},
                                          {"end", R::Date},
                                          {"interval", R::Interval, "1d"},
                                          {"asset_class", R::Optional}};
constexpr QueryKey kInvestorKeys[] = {{"symbols", R::Required}, {"groups", R::Groups},
                                      {"start", R::Date},       {"end", R::Date},
                                      {"interval", R::Interval, "1d"}, {"asset_class", R::Optional}};
constexpr QueryKey kSectorInvestorKeys[] = {{"icb", R::Required}, {"icb_level", R::IcbLevel},
                                            {"groups", R::Groups}, {"start", R::Date},
                                            {"end", R::Date},     {"interval", R::Interval, "1d"}};
constexpr QueryKey kSectorOhlcvKeys[] = {{"icb", R::Required},
                                         {"icb_level", R::IcbLevel},
                                         {"start", R::Date},
                                         {"end", R::Date},
                                         {"interval", R::Interval, "1d"}};
constexpr QueryKey kBasisKeys[] = {{"symbols", R::Required}, {"start", R::Date}, {"end", R::Date}};
constexpr QueryKey kIntradayKeys[] = {{"symbols", R::Required},
                                      {"start", R::Date},
                                      {"end", R::Date},
                                      {"interval", R::Interval, "1min"},
                                      {"asset_class", R::Optional}};
constexpr QueryKey kTicksKeys[] = {{"symbol", R::Required}, {"date", R::Date}, {"asset_class", R::Optional}};

// Company reports.
constexpr QueryKey kStatementKeys[] = {{"symbols", R::Required},   {"kind", R::Optional},
                                       {"period", R::Optional},    {"start_year", R::Optional},
                                       {"end_year", R::Optional},  {"quarters", R::Quarters}};
constexpr QueryKey kLineItemKeys[] = {{"com_type", R::Required}, {"kind", R::Required}};
constexpr QueryKey kIndicatorKeys[] = {{"symbols", R::Required},
                                       {"codes", R::Csv, "'roe,nim'", Case::Lower},
                                       {"groups", R::Csv, "'valuation,growth'", Case::Lower},
                                       {"period", R::Optional},
                                       {"start_year", R::Optional},
                                       {"end_year", R::Optional},
                                       {"quarters", R::Quarters}};
constexpr QueryKey kIndicatorCatalogKeys[] = {{"com_type", R::Optional},
                                              {"groups", R::Csv, "'valuation,growth'", Case::Lower}};
constexpr QueryKey kPeriodKeys[] = {{"symbols", R::Required}};
constexpr QueryKey kNoteKeys[] = {{"symbols", R::Required},
                                  {"section", R::Optional},
                                  {"start_year", R::Optional},
                                  {"end_year", R::Optional},
                                  {"quarters", R::Quarters}};

// Reference data.
constexpr QueryKey kCatalogKeys[] = {{"exchange", R::Optional},
                                     {"icb", R::Csv, "'8300,8355'"},
                                     {"kind", R::Optional},
                                     {"company_type", R::Optional},
                                     {"icb_level", R::Level},
                                     {"underlying", R::Csv, "'HPG,FPT'", Case::Upper},
                                     {"active_only", R::Optional}};
constexpr QueryKey kMacroIndicatorKeys[] = {{"topic", R::Csv, "'fdi,cpi'"}, {"freq", R::Optional}};
constexpr QueryKey kMacroSeriesKeys[] = {{"codes", R::Required}, {"start", R::Date}, {"end", R::Date}};
constexpr QueryKey kOmoKeys[] = {
    {"kind", R::Csv, "'bill,reverse_repo'"}, {"start", R::Date}, {"end", R::Date}, {"freq", R::Optional}};
constexpr QueryKey kTradeKeys[] = {
    {"flow", R::Optional}, {"by", R::Optional}, {"start", R::Date}, {"end", R::Date}, {"freq", R::Optional}};
constexpr QueryKey kFundCatalogKeys[] = {{"funds", R::Optional}, {"fund_type", R::Optional}, {"structure", R::Optional}};
constexpr QueryKey kFundNavKeys[] = {{"funds", R::Required}, {"start", R::Date}, {"end", R::Date}, {"cursor", R::Optional}};
constexpr QueryKey kFundHoldingsKeys[] = {{"fund", R::Required}, {"date", R::Date}};
constexpr QueryKey kFundHoldersKeys[] = {{"symbols", R::Required}, {"date", R::Date}};
constexpr QueryKey kFundManagersKeys[] = {{"fund", R::Required}};
constexpr QueryKey kBondKeys[] = {{"codes", R::Csv, "'AGGH2122001,BCMBond_20.01'", Case::Lower},
                                  {"issuer", R::Csv, "'VIC,NVL'", Case::Lower},
                                  {"symbol", R::Csv, "'HPG,VIC'", Case::Upper},
                                  {"sector", R::Optional},
                                  {"currency", R::Optional},
                                  {"status", R::Optional},
                                  {"outstanding", R::Optional},
                                  {"matured", R::Optional},
                                  {"maturity_from", R::Date},
                                  {"maturity_to", R::Date}};
constexpr QueryKey kBondIssuerKeys[] = {{"codes", R::Csv, "'VIC,NVL'", Case::Lower},
                                        {"symbol", R::Csv, "'HPG,VIC'", Case::Upper},
                                        {"sector", R::Optional},
                                        {"has_bonds", R::Optional},
                                        {"has_stock", R::Optional}};

constexpr QueryBuilder kQueryBuilders[] = {
    {"_eod_params", kEodKeys},
    {"_eod_aggregate_params", kEodAggregateKeys},
    {"_investor_params", kInvestorKeys, GroupSet::ByAssetClass},
    {"_sector_investor_params", kSectorInvestorKeys, GroupSet::Sector},
    {"_sector_ohlcv_params", kSectorOhlcvKeys},
    {"_basis_params", kBasisKeys},
    {"_intraday_params", kIntradayKeys},
    {"_ticks_params", kTicksKeys},
    {"_statement_params", kStatementKeys},
    {"_line_item_params", kLineItemKeys},
    {"_indicator_params", kIndicatorKeys},
    {"_indicator_catalog_params", kIndicatorCatalogKeys},
    {"_period_params", kPeriodKeys},
    {"_note_params", kNoteKeys},
    {"_note_section_params", {}},
    {"_catalog_params", kCatalogKeys},
    {"_macro_indicator_params", kMacroIndicatorKeys},
    {"_macro_series_params", kMacroSeriesKeys},
    {"_omo_params", kOmoKeys},
    {"_trade_params", kTradeKeys},
    {"_fund_catalog_params", kFundCatalogKeys},
    {"_fund_nav_params", kFundNavKeys},
    {"_fund_holdings_params", kFundHoldingsKeys},
    {"_fund_holders_params", kFundHoldersKeys},
    {"_fund_managers_params", kFundManagersKeys},
    {"_bond_params", kBondKeys},
    {"_bond_issuer_params", kBondIssuerKeys},
};
constexpr std::size_t kQueryBuilderCount = std::size(kQueryBuilders);

// The keys with their texts as interned names, made once at import and kept
// for the life of the process, as the layer keeps its own.
struct PreparedKey {
  vm::Name key;
  vm::Name text;  // empty when the rule has none
  Rule rule;
  Case letter_case;
};
std::array<std::vector<PreparedKey>, kQueryBuilderCount> g_prepared;

// Made whole, then put in place: an import that failed part-way and is tried
// again starts from empty tables, never from what the failed one left.
void prepare_query_keys() {
  std::array<std::vector<PreparedKey>, kQueryBuilderCount> prepared;
  for (std::size_t i = 0; i < kQueryBuilderCount; ++i) {
    for (const QueryKey& k : kQueryBuilders[i].keys) {
      vm::Name text = k.text ? vm::lasting_name(k.text) : vm::Name(nullptr);
      prepared[i].push_back({vm::lasting_name(k.key), text, k.rule, k.letter_case});
    }
  }
  g_prepared = std::move(prepared);
}

Ref query_value(const PreparedKey& k, Handle kw, Handle group_set) {
  switch (k.rule) {
    case Rule::Required:
      return vm::getitem(kw, k.key);
    case Rule::Optional:
      return get_or_none(kw, k.key);
    case Rule::Date:
      return as_date(get_or_none(kw, k.key));
    case Rule::Csv:
      return _as_csv(get_or_none(kw, k.key), k.key, k.text, k.letter_case == Case::Upper,
                     k.letter_case == Case::Lower);
    case Rule::Quarters:
      return _as_quarters(get_or_none(kw, k.key));
    case Rule::Interval: {
      Ref interval = vm::dict_get(kw, k.key);
      return interval && vm::truthy(interval) ? interval : k.text.ref();
    }
    case Rule::Adjusted: {
      Ref adjusted = vm::dict_get(kw, k.key);
      return vm::boolean(!adjusted || vm::truthy(adjusted));
    }
    case Rule::Groups:
      return _as_groups(kw, group_set);
    case Rule::IcbLevel:
      return _as_icb_level(kw);
    case Rule::Level: {
      Ref level = get_or_none(kw, "level"_n);
      return level.is_none() ? level : to_int(level);
    }
  }
  return vm::none();
}

// Runs builder `index` over the call's keywords: every key of its table, in
// order; the first failure ends the call.
Ref build_query(std::size_t index, Handle kw) {
  Ref group_set;
  switch (kQueryBuilders[index].groups) {
    case GroupSet::ByAssetClass: {
      bool derivative = vm::equal(get_or_none(kw, "asset_class"_n), "derivative"_n);
      group_set = vm::global(derivative ? "_DERIVATIVE_GROUPS"_n : "_SYMBOL_GROUPS"_n);
      break;
    }
    case GroupSet::Sector:
      group_set = vm::global("_SECTOR_GROUPS"_n);
      break;
    case GroupSet::None:
      break;
  }
  Ref query = vm::dict();
  for (const PreparedKey& k : g_prepared[index]) vm::dict_set(query, k.key, query_value(k, kw, group_set));
  return query;
}

// One module function per builder, named as in its table row.
template <std::size_t I>
Ref query_builder(Handle kw) {
  return build_query(I, kw);
}

template <std::size_t... I>
void def_query_builders(vm::Module& m, std::index_sequence<I...>) {
  (m.def<query_builder<I>>(std::string(kQueryBuilders[I].name) + "(kw: dict[str, Any]) -> dict[str, Any]"),
   ...);
}

// ---------------------------------------------------------------------------
// Watchlist bodies
// ---------------------------------------------------------------------------

// The body that names a watchlist (create, rename).
Ref name_body(Handle kw) {
  Ref body = vm::dict();
  vm::dict_set(body, "name"_n, vm::getitem(kw, "name"_n));
  return body;
}

// The body that lists a watchlist's symbols (add, replace).
Ref symbols_body(Handle kw) {
  Ref body = vm::dict();
  vm::dict_set(body, "symbols"_n, vm::getitem(kw, "symbols"_n));
  return body;
}

// ---------------------------------------------------------------------------
// Operation
// ---------------------------------------------------------------------------

// The default query and body function: no query, no body.
Ref nothing(Handle) { return vm::none(); }

// The query of a call: the operation's builder run over the keywords,
// without the keys whose value is None; None when the builder gives nothing.
// A value that cannot travel in a URL is refused, before anything is sent,
// and so are values that together are longer than one may be; the cursor
// of a follow-up page, which the server handed out, is sent back as it came
// (the transport names it when it cannot go).
Ref build_params(Handle self, Handle kwargs) {
  Ref built = vm::call(vm::getattr(self, "params"_n), kwargs);
  if (!vm::truthy(built)) return vm::none();
  Ref query = vm::dict();
  Py_ssize_t bound = 0;  // of the encoded length of the values checked
  for (Ref& item : vm::iterate(vm::call_method(built, "items"_n))) {
    auto [key, value] = vm::unpack_pair(item, vm::NotIterable::always);
    if (value.is_none()) continue;
    if (!vm::equal(key, "cursor"_n)) bound += check_query_value(key, value);
    vm::dict_set(query, key, value);
  }
  if (bound > kMaxUrlValue) check_query_length(query);
  return query;
}

// The JSON body of a call, as the operation's body builder makes it; a body
// with a text that does not encode is refused, naming its entry.
Ref build_json(Handle self, Handle kwargs) {
  Ref body = vm::call(vm::getattr(self, "json"_n), kwargs);
  if (PyDict_Check(body.ptr())) {
    for (Ref& item : vm::iterate(vm::call_method(body, "items"_n))) {
      auto [key, value] = vm::unpack_pair(item);
      check_body_texts(PyUnicode_Check(key.ptr()) ? Handle(key) : Handle("json"_n), value, 0);
    }
  } else {
    check_body_texts("json"_n, body, 0);
  }
  return body;
}

// A placeholder's value whose encoded text is empty, "." or ".." would turn
// its path segment into a dot segment or an empty one, which the HTTP client
// resolves: "/watchlists/7/symbols/.." would address the watchlist itself.
// Such values are refused, in the order of the placeholders; a placeholder
// without a keyword stops the check, and format_map reports it.
void refuse_dot_segments(Handle path, Handle kwargs, Handle encoded) {
  if (!PyUnicode_Check(path.ptr())) return;
  // Surrogates pass, so any path that format_map takes can be scanned.
  Ref bytes = vm::check(PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogatepass"));
  const std::string_view s = vm::as_bytes(bytes);
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '}' && i + 1 < n && s[i + 1] == '}') {
      ++i;
      continue;
    }
    if (s[i] != '{') continue;
    if (i + 1 < n && s[i + 1] == '{') {
      ++i;
      continue;
    }
    // The field's first name ends at an attribute, an index, a conversion,
    // a format spec or the closing brace.
    std::size_t start = i + 1;
    std::size_t end = start;
    while (end < n && std::strchr(".[!:}{", s[end]) == nullptr) ++end;
    std::string_view field = s.substr(start, end - start);
    int depth = 1;
    for (i = start; i < n && depth > 0; ++i) {
      if (s[i] == '{') ++depth;
      else if (s[i] == '}') --depth;
    }
    --i;
    if (field.empty() || field.find_first_not_of("0123456789") == std::string_view::npos) return;
    Ref key = vm::check(PyUnicode_DecodeUTF8(field.data(), static_cast<Py_ssize_t>(field.size()), "surrogatepass"));
    Ref text = vm::dict_get(encoded, key);
    if (!text) return;
    if (!vm::is_str(text)) continue;
    if (Ref value = vm::dict_get(kwargs, key)) {
      Ref shown = vm::is_str(value) ? value : vm::str_of(value);
      refuse_too_long(key, vm::len(shown), vm::len(text));
    }
    if (vm::len(text) != 0 && !vm::equal(text, "."_n) && !vm::equal(text, ".."_n)) continue;
    Ref value = vm::dict_get(kwargs, key);
    Ref shown = vm::repr(value ? Handle(value) : Handle(text));
    raise_validation(vm::text("`", key, "=", shown,
                              "` không dùng được trong đường dẫn: giá trị rỗng, `.` hoặc `..` sẽ làm "
                              "yêu cầu đi tới địa chỉ khác. Hãy truyền đúng giá trị của `",
                              key, "`."));
  }
}

// The path of a call: each placeholder filled with its keyword's value as
// text, percent-encoded with nothing left safe.
Ref build_path(Handle self, Handle kwargs) {
  Ref path = vm::getattr(self, "path"_n);
  if (!vm::contains(path, "{"_n)) return path;
  Ref quote = vm::global("quote"_n);
  Ref no_safe = vm::kwargs("safe"_n, "");
  Ref encoded = vm::dict();
  // A snapshot of the items: turning a value into text may run any code.
  Ref items = vm::check(PyDict_Items(kwargs.ptr()));
  for (Ref& item : vm::iterate(items)) {
    auto [key, value] = vm::unpack_pair(item);
    Ref text = vm::is_str(value) ? value : vm::str_of(value);
    if (PyUnicode_Check(text.ptr())) encodable_utf8(key, text);
    vm::dict_set(encoded, key, vm::call_with(quote, vm::tuple(text), no_safe));
  }
  refuse_dot_segments(path, kwargs, encoded);
  return vm::call_method(path, "format_map"_n, encoded);
}

// ---------------------------------------------------------------------------
// Catalogue
// ---------------------------------------------------------------------------

// The query function of "meta.calendar", which has no name of its own.
constexpr const char kCalendarQuery[] = "<lambda>";

enum class Body : unsigned char { None, Name, Symbols };

struct OperationRow {
  const char* id;
  const char* method;
  const char* path;
  const char* params;  // a query builder of the module, kCalendarQuery, or null for the default
  Body json;
  const char* dataset;    // null: None
  const char* key_param;  // null: None
  int max_keys;           // 0: None
  bool upper_keys;
  bool paginated;
  bool idempotent;
  bool requires_auth;
};

constexpr bool T = true;
constexpr bool F = false;

// clang-format off
constexpr OperationRow kOperations[] = {
  // id                            method    path                                       query builder                 body           dataset                        key_param  max upper  page   idem  auth
  {"meta.status",                  "GET",    "/meta",                                   nullptr,                      Body::None,    nullptr,                       "symbols", 0,  T,     F,     T,    F},
  {"meta.health",                  "GET",    "/health",                                 nullptr,                      Body::None,    nullptr,                       "symbols", 0,  T,     F,     T,    F},
  {"auth.validate",                "POST",   "/auth/validate",                          nullptr,                      Body::None,    nullptr,                       "symbols", 0,  T,     F,     T,    T},
  {"meta.calendar",                "GET",    "/meta/calendar",                          kCalendarQuery,               Body::None,    nullptr,                       "symbols", 0,  T,     F,     T,    T},
  {"meta.symbols",                 "GET",    "/meta/symbols",                           "_catalog_params",            Body::None,    "meta.symbol",                 nullptr,   0,  T,     F,     T,    T},
  {"meta.sectors",                 "GET",    "/meta/sectors",                           "_catalog_params",            Body::None,    "meta.sector",                 nullptr,   0,  T,     F,     T,    T},
  {"meta.warrants",                "GET",    "/meta/warrants",                          "_catalog_params",            Body::None,    "meta.warrant",                nullptr,   0,  T,     F,     T,    T},
  {"macro.indicators",             "GET",    "/macro/indicators",                       "_macro_indicator_params",    Body::None,    "macro.indicator",             nullptr,   0,  T,     F,     T,    T},
  {"macro.series",                 "GET",    "/macro/series",                           "_macro_series_params",       Body::None,    "macro.series",                "codes",   0,  F,     F,     T,    T},
  {"macro.omo",                    "GET",    "/macro/omo",                              "_omo_params",                Body::None,    "macro.omo",                   nullptr,   0,  T,     F,     T,    T},
  {"macro.trade",                  "GET",    "/macro/trade",                            "_trade_params",              Body::None,    "macro.trade",                 nullptr,   0,  T,     F,     T,    T},
  {"funds.list",                   "GET",    "/funds",                                  "_fund_catalog_params",       Body::None,    "funds.profile",               "funds",   0,  F,     F,     T,    T},
  {"funds.nav",                    "GET",    "/funds/nav",                              "_fund_nav_params",           Body::None,    "funds.nav",                   "funds",   0,  F,     T,     T,    T},
  {"funds.holdings",               "GET",    "/funds/holdings",                         "_fund_holdings_params",      Body::None,    "funds.holding",               "fund",    1,  F,     F,     T,    T},
  {"funds.holders",                "GET",    "/funds/holders",                          "_fund_holders_params",       Body::None,    "funds.holder",                "symbols", 0,  T,     F,     T,    T},
  {"funds.managers",               "GET",    "/funds/managers",                         "_fund_managers_params",      Body::None,    "funds.manager",               "fund",    1,  F,     F,     T,    T},
  {"bonds.list",                   "GET",    "/bonds",                                  "_bond_params",               Body::None,    "bonds.bond",                  nullptr,   0,  T,     F,     T,    T},
  {"bonds.issuers",                "GET",    "/bonds/issuers",                          "_bond_issuer_params",        Body::None,    "bonds.issuer",                nullptr,   0,  T,     F,     T,    T},
  {"eod.ohlcv",                    "GET",    "/market-data/eod/ohlcv",                  "_eod_params",                Body::None,    "eod.ohlcv",                   "symbols", 0,  T,     F,     T,    T},
  {"eod.supply_demand",            "GET",    "/market-data/eod/supply-demand",          "_eod_aggregate_params",      Body::None,    "eod.supply_demand",           "symbols", 0,  T,     F,     T,    T},
  {"eod.active_volume",            "GET",    "/market-data/eod/active-volume",          "_eod_aggregate_params",      Body::None,    "eod.active_volume",           "symbols", 0,  T,     F,     T,    T},
  {"eod.investor.flow",            "GET",    "/market-data/eod/investor/flow",          "_investor_params",           Body::None,    "eod.investor_flow",           "symbols", 0,  T,     F,     T,    T},
  {"eod.investor.sector_flow",     "GET",    "/market-data/eod/investor/sector-flow",   "_sector_investor_params",    Body::None,    "eod.investor_sector_flow",    "icb",     0,  T,     F,     T,    T},
  {"eod.sector.ohlcv",             "GET",    "/market-data/eod/sector/ohlcv",           "_sector_ohlcv_params",       Body::None,    "eod.sector_ohlcv",            "icb",     0,  T,     F,     T,    T},
  {"eod.derivative.basis",         "GET",    "/market-data/eod/derivative/basis",       "_basis_params",              Body::None,    "eod.basis",                   "symbols", 0,  T,     F,     T,    T},
  {"intraday.derivative.basis",    "GET",    "/market-data/intraday/derivative/basis",  "_basis_params",              Body::None,    "intraday.basis",              "symbols", 0,  T,     F,     T,    T},
  {"intraday.ohlcv",               "GET",    "/market-data/intraday/ohlcv",             "_intraday_params",           Body::None,    "intraday.ohlcv",              "symbols", 0,  T,     F,     T,    T},
  {"intraday.ticks",               "GET",    "/market-data/intraday/ticks",             "_ticks_params",              Body::None,    "intraday.ticks",              "symbol",  1,  T,     F,     T,    T},
  {"intraday.net_active_value",    "GET",    "/market-data/intraday/net-active-value",  "_intraday_params",           Body::None,    "intraday.net_active_value",   "symbols", 0,  T,     F,     T,    T},
  {"reporting.statements",         "GET",    "/reporting/statements",                   "_statement_params",          Body::None,    "reporting.statement",         "symbols", 0,  T,     F,     T,    T},
  {"reporting.line_items",         "GET",    "/reporting/line-items",                   "_line_item_params",          Body::None,    "reporting.line_item",         nullptr,   0,  T,     F,     T,    T},
  {"reporting.indicators",         "GET",    "/reporting/indicators",                   "_indicator_params",          Body::None,    "reporting.indicator",         "symbols", 0,  T,     F,     T,    T},
  {"reporting.indicator_catalog",  "GET",    "/reporting/indicator-catalog",            "_indicator_catalog_params",  Body::None,    "reporting.indicator_catalog", nullptr,   0,  T,     F,     T,    T},
  {"reporting.periods",            "GET",    "/reporting/periods",                      "_period_params",             Body::None,    "reporting.period",            "symbols", 0,  T,     F,     T,    T},
  {"reporting.notes",              "GET",    "/reporting/notes",                        "_note_params",               Body::None,    "reporting.note",              "symbols", 0,  T,     F,     T,    T},
  {"reporting.note_sections",      "GET",    "/reporting/notes-sections",               "_note_section_params",       Body::None,    "reporting.note_section",      nullptr,   0,  T,     F,     T,    T},
  {"watchlist.list",               "GET",    "/watchlists",                             nullptr,                      Body::None,    nullptr,                       nullptr,   0,  T,     F,     T,    T},
  {"watchlist.create",             "POST",   "/watchlists",                             nullptr,                      Body::Name,    nullptr,                       nullptr,   0,  T,     F,     F,    T},
  {"watchlist.rename",             "PATCH",  "/watchlists/{watchlist_id}",              nullptr,                      Body::Name,    nullptr,                       nullptr,   0,  T,     F,     T,    T},
  {"watchlist.delete",             "DELETE", "/watchlists/{watchlist_id}",              nullptr,                      Body::None,    nullptr,                       nullptr,   0,  T,     F,     T,    T},
  {"watchlist.symbols",            "GET",    "/watchlists/{watchlist_id}",              nullptr,                      Body::None,    "watchlist.quote",             nullptr,   0,  T,     F,     T,    T},
  {"watchlist.add",                "POST",   "/watchlists/{watchlist_id}/symbols",      nullptr,                      Body::Symbols, nullptr,                       nullptr,   0,  T,     F,     T,    T},
  {"watchlist.replace",            "PUT",    "/watchlists/{watchlist_id}/symbols",      nullptr,                      Body::Symbols, nullptr,                       nullptr,   0,  T,     F,     T,    T},
  {"watchlist.remove",             "DELETE", "/watchlists/{watchlist_id}/symbols/{symbol}", nullptr,                  Body::None,    nullptr,                       nullptr,   0,  T,     F,     T,    T},
};
// clang-format on

Ref text_or_none(const char* s) { return s ? vm::str(s) : vm::none(); }

// The 44 records, in table order.  Each body builder is an anonymous
// function of its own operation; the default functions are shared.
Ref make_registry(Handle default_params, Handle default_json) {
  Ref operation = vm::global("Operation"_n);
  Ref calendar = vm::make_function<calendar_query>("<lambda>(kw)");
  Ref registry = vm::dict();
  for (const OperationRow& row : kOperations) {
    Ref params = !row.params                    ? default_params.ref()
                 : row.params == kCalendarQuery ? calendar
                                                : vm::global(vm::name(row.params));
    Ref json = row.json == Body::Name      ? vm::make_function<name_body>("<lambda>(kw)")
               : row.json == Body::Symbols ? vm::make_function<symbols_body>("<lambda>(kw)")
                                           : default_json.ref();
    Ref max_keys = row.max_keys ? vm::int_(row.max_keys) : vm::none();
    Ref record = vm::call(operation, row.method, row.path, row.requires_auth, params, json, text_or_none(row.dataset),
                          text_or_none(row.key_param), max_keys, row.upper_keys, row.paginated, row.idempotent);
    vm::dict_set(registry, vm::name(row.id), record);
  }
  return registry;
}

// ---------------------------------------------------------------------------
// Lookup
// ---------------------------------------------------------------------------

// The operation of an id; an unknown id is the library's own fault.
Ref resolve_op(Handle op_id) {
  Ref registry = vm::global("_REGISTRY"_n);
  try {
    return vm::getitem(registry, op_id);
  } catch (Error& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    Ref message = vm::text("op_id không xác định: ", vm::repr(op_id),
                           ". Đây là bug của thư viện, không phải lỗi cấu hình của bạn.");
    vm::raise_from(vm::call(vm::global("UnknownOperationError"_n), message), e);
  }
}

// Every operation id of the catalogue.
Ref known_ops() { return vm::frozenset(vm::global("_REGISTRY"_n)); }

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_name("collections.abc", "Callable");
  m.import_names("dataclasses", {"dataclass", "field"});
  m.import_names("typing", {"Any", "get_args"});
  m.import_name("urllib.parse", "quote");
  m.import_name("velmora.exceptions", "ValidationError");
  m.import_names("velmora.typing", {"DerivativeInvestorGroup", "InvestorGroup", "SectorInvestorGroup"});

  Ref owner = vm::str("Operation");
  Ref default_params = vm::make_function<nothing>("<lambda>(_)", nullptr, owner);
  Ref default_json = vm::make_function<nothing>("<lambda>(_)", nullptr, owner);
  m.add("Operation",
        vm::ClassBuilder("Operation")
            .field("method", "str")
            .field("path", "str")
            .field("requires_auth", "bool", vm::boolean(true))
            .field("params", "Callable[[dict[str, Any]], dict[str, Any] | None]", default_params)
            .field("json", "Callable[[dict[str, Any]], Any]", default_json)
            .field("dataset", "str | None", vm::none())
            .field("key_param", "str | None", vm::str("symbols"))
            .field("max_keys", "int | None", vm::none())
            .field("upper_keys", "bool", vm::boolean(true))
            .field("paginated", "bool", vm::boolean(false))
            .field("idempotent", "bool", vm::boolean(true))
            .method<build_params>("build_params(self, kwargs: dict[str, Any]) -> dict[str, Any] | None")
            .method<build_json>("build_json(self, kwargs: dict[str, Any]) -> Any")
            .method<build_path>("build_path(self, kwargs: dict[str, Any]) -> str")
            .dataclass(vm::kwargs("frozen"_n, true, "slots"_n, true)));

  Ref get_args = vm::global("get_args"_n);
  m.add("_SYMBOL_GROUPS", vm::call(get_args, vm::global("InvestorGroup"_n)));
  m.add("_SECTOR_GROUPS", vm::call(get_args, vm::global("SectorInvestorGroup"_n)));
  m.add("_DERIVATIVE_GROUPS", vm::call(get_args, vm::global("DerivativeInvestorGroup"_n)));
  m.add("_DEFAULT_ICB_LEVEL", 4);

  m.def<_as_csv>("_as_csv(value: Any, *, name: str, example: str, upper: bool, lower: bool = False)"
                 " -> str | None");
  m.def<_as_quarters>("_as_quarters(value: Any) -> str | None");
  m.def<_as_groups>("_as_groups(kw: dict, full: tuple) -> str");
  m.def<_as_date>("_as_date(value: Any) -> str | None");
  m.def<_as_icb_level>("_as_icb_level(kw: dict) -> int");

  prepare_query_keys();
  def_query_builders(m, std::make_index_sequence<kQueryBuilderCount>{});

  m.add("_REGISTRY", make_registry(default_params, default_json));

  m.add("UnknownOperationError", vm::ClassBuilder("UnknownOperationError").make(vm::tuple(Handle(PyExc_KeyError))));
  m.def<resolve_op>("resolve_op(op_id: str) -> Operation");
  m.def<known_ops>("known_ops() -> frozenset[str]");
}

}  // namespace

VELMORA_MODULE(registry, exec, "The catalogue of the API's operations and the builders of their requests.")
