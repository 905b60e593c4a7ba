// velmora._core.ta.patterns
//
// The candlestick-pattern scan: the scan's argument checks, `quet` itself
// step by step, its two warnings and its typed, sorted result table with the
// result metadata.  Three parts sit beside this file, each included here
// alone:
//
//   patterns_catalogue.hpp  the catalogue of TA-Lib's candlestick functions,
//                           and the module look-ups every part uses
//   patterns_arrays.hpp     the scan's native buffers and arrays: price
//                           columns, group orders, TA-Lib outputs, the hits
//   patterns_order.hpp      the order of the result rows, read from the
//                           input columns
//
// Module constants, sibling functions and the catalogue caches are looked up
// in the module namespace at each use.  TA-Lib is reached only through the TA
// bridge `velmora._core.ta.call`; grouping, ordering and warnings come from
// `velmora._core.ta.split`.
//
// The scan's inner loop is native: the four price columns are read once as
// float64 buffers, each group goes to TA-Lib as views of them (or as one
// gathered copy when its rows are not already contiguous and in time order),
// and each TA-Lib output is walked once through its buffer.  The hits go into
// the three result arrays already in the order of the result table (key,
// time, pattern name); the table builder checks that order and sorts only a
// table whose rows are out of it.
#include <vm/vm.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "patterns_catalogue.hpp"
#include "patterns_arrays.hpp"
#include "patterns_order.hpp"

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Scan arguments
// ---------------------------------------------------------------------------

// text.strip().upper()
Ref folded_name(Handle text) { return vm::call_method(vm::call_method(text, "strip"_n), "upper"_n); }

// The patterns to scan, in first-seen order: the whole catalogue for None,
// else each name folded and found with or without its `CDL` prefix.
Ref _chon_mau(Handle which) {
  Ref error = vm::exception_class("ValidationError"_n);
  Ref catalogue = sibling("_mau_nen"_n);
  if (which.is_none()) return catalogue;

  Ref items = PyUnicode_Check(which.ptr()) ? vm::tuple(which) : as_list(which);
  if (vm::len(items) == 0) {
    Ref message = vm::text("`which` rỗng nên sẽ không có mẫu nào được quét. Bỏ hẳn `which` để quét cả ",
                           vm::len(catalogue), " mẫu, hoặc kể tên các mẫu bạn cần.");
    vm::raise_coded(error, message, "VM_TA_PARAM");
  }
  Ref known = vm::frozenset(catalogue);
  Ref chosen = vm::list();
  Ref seen = vm::set();
  for (Ref item : vm::iterate(items)) {
    if (!PyUnicode_Check(item.ptr())) {
      Ref message = vm::text("`which` phải là tên mẫu dạng chuỗi, nhận ", vm::repr(item), ".");
      vm::raise_coded(error, message, "VM_TA_PARAM");
    }
    Ref name = folded_name(item);
    if (!vm::contains(known, name)) name = vm::text("CDL", name);
    if (!vm::contains(known, name)) {
      // The name as passed, as an exact str (a str subclass keeps its text).
      Ref as_passed = vm::check(PyUnicode_FromObject(item.ptr()));
      vm::raise_coded(error, sibling("_khong_co_mau"_n, as_passed, catalogue), "VM_TA_PARAM");
    }
    if (!vm::contains(seen, name)) {
      vm::set_add(seen, name);
      vm::append(chosen, name);
    }
  }
  return vm::check(PyList_AsTuple(chosen.ptr()));
}

// The message for a name outside the catalogue, with the closest names as
// suggestions.
Ref _khong_co_mau(Handle muc, Handle tat_ca) {
  Ref close = vm::getattr(vm::import("difflib"_n), "get_close_matches"_n);
  Ref name = folded_name(muc);
  auto matches = [&](Handle word) {
    return vm::call_with(close, vm::tuple(word, tat_ca), vm::kwargs("n"_n, 3, "cutoff"_n, 0.6));
  };
  Ref suggestions = matches(name);
  if (vm::len(suggestions) == 0) suggestions = matches(vm::text("CDL", name));
  Ref hint = vm::len(suggestions) > 0 ? vm::text(" Có phải ý bạn là ", vm::join(", ", suggestions), "?") : vm::str("");
  return vm::text("Không có mẫu nến nào tên `", muc, "`.", hint, " Thư viện quét đúng ", vm::len(tat_ca),
                  " mẫu `CDL*` của TA-Lib; xem `velmora.ta.pattern` để có danh sách đầy đủ.");
}

// The text trimmed, lower-cased and stripped of its Vietnamese diacritics.
Ref _khong_dau(Handle text) {
  Ref unicodedata = vm::global("unicodedata"_n);
  Ref lowered = vm::call_method(vm::call_method(text, "strip"_n), "lower"_n);
  Ref decomposed = vm::call_method(unicodedata, "normalize"_n, "NFD", lowered);
  Ref combining = vm::getattr(unicodedata, "combining"_n);
  Ref kept = vm::list();
  for (Ref ch : vm::iterate(decomposed)) {
    if (!vm::truthy(vm::call(combining, ch))) vm::append(kept, ch);
  }
  return vm::call_method(vm::join("", kept), "replace"_n, "đ", "d");
}

// The direction a scan keeps: "tang", "giam" (written with or without
// diacritics, in any case) or None for both.
Ref _chuan_hoa_chieu(Handle direction) {
  Ref error = vm::exception_class("ValidationError"_n);
  if (direction.is_none()) return vm::none();
  Ref directions = vm::global("CHIEU"_n);
  if (PyUnicode_Check(direction.ptr())) {
    Ref exact = vm::check(PyUnicode_FromObject(direction.ptr()));
    Ref fold = sibling("_khong_dau"_n, exact);
    if (vm::contains(directions, fold)) return fold;
  }
  Ref accepted = vm::list();
  for (Ref value : vm::iterate(directions)) vm::append(accepted, vm::repr(value));
  Ref message = vm::text("`direction` phải là ", vm::join(" hoặc ", accepted), ", nhận ", vm::repr(direction),
                         ". `'tang'` giữ các mẫu có `signal` dương, `'giam'` giữ các mẫu âm; bỏ hẳn "
                         "`direction` để lấy cả hai.");
  vm::raise_coded(error, message, "VM_TA_PARAM");
}

// Each pattern's TA-Lib keywords: the penetration for those that take it,
// once it is checked to be a finite, non-negative number that some pattern
// being scanned takes.
Ref _tham_so(Handle mau, Handle penetration) {
  Ref error = vm::exception_class("ValidationError"_n);
  Ref accepting = sibling("_nhan_penetration"_n);
  Ref names = as_list(mau);
  Ref result = vm::dict();
  if (penetration.is_none()) {
    for (Ref name : vm::iterate(names)) vm::setitem(result, name, vm::dict());
    return result;
  }
  if (vm::is_bool(penetration) || !(PyLong_Check(penetration.ptr()) || PyFloat_Check(penetration.ptr()))) {
    Ref message = vm::text("`penetration` phải là một số, nhận ", vm::repr(penetration), ".");
    vm::raise_coded(error, message, "VM_TA_PARAM");
  }
  // TA-Lib lets a NaN through its range check and then finds nothing, and
  // refuses a negative value only once the scan is under way.
  Ref value = vm::check(PyNumber_Float(penetration.ptr()));
  const double v = vm::as_double(value);
  if (!std::isfinite(v) || v < 0.0) {
    Ref message = vm::text("`penetration` phải là một số hữu hạn, không âm, nhận ", vm::repr(penetration),
                           ". Đó là tỉ lệ của thân nến mà nến sau phải lấn vào (TA-Lib mặc định 0.3 hoặc 0.5).");
    vm::raise_coded(error, message, "VM_TA_PARAM");
  }
  Py_ssize_t takers = 0;
  for (Ref name : vm::iterate(names)) takers += vm::contains(accepting, name) ? 1 : 0;
  if (takers == 0) {
    Ref sorted = as_list(accepting);
    vm::check_int(PyList_Sort(sorted.ptr()));
    Ref message = vm::text("`penetration=", penetration,
                           "` không có tác dụng gì trong lần quét này: không mẫu nào trong ",
                           vm::len(names), " mẫu đang quét nhận tham số đó. Chỉ ",
                           vm::len(accepting), " mẫu nhận: ", vm::join(", ", sorted), ".");
    vm::raise_coded(error, message, "VM_TA_PARAM");
  }
  for (Ref name : vm::iterate(names)) {
    vm::setitem(result, name, vm::contains(accepting, name) ? vm::kwargs("penetration"_n, value) : vm::dict());
  }
  return result;
}

// The names of the four price columns: TA-Lib's input names, each replaced
// by its override when one is given.
Ref _cot_vao(Handle frame, Handle cot_ghi_de) {
  (void)frame;  // the columns are looked up when the scan reads them
  Ref error = vm::exception_class("ValidationError"_n);
  Ref overrides = (!cot_ghi_de.is_none() && vm::len(cot_ghi_de) > 0) ? cot_ghi_de.ref() : vm::dict();
  Ref price_inputs = vm::global("COT_NEN"_n);
  Ref bad = vm::list();
  for (Ref key : vm::iterate(overrides)) {
    if (!vm::contains(price_inputs, key)) vm::append(bad, key);
  }
  if (vm::len(bad) > 0) {
    vm::check_int(PyList_Sort(bad.ptr()));
    Ref message = vm::text("`cot_ghi_de` có khoá không dùng được: ", vm::join(", ", bad),
                           ". Khoá phải là tên đối số của TA-Lib — ", vm::join(", ", price_inputs),
                           " — còn giá trị mới là tên cột trong frame của bạn.");
    vm::raise_coded(error, message, "VM_TA_INPUT");
  }
  Ref columns = vm::list();
  for (Ref name : vm::iterate(price_inputs)) {
    Ref chosen = vm::dict_get(overrides, name);
    vm::append(columns, chosen ? chosen : name);
  }
  return columns;
}

// Refuses a key column that the scan would overwrite or that is the time
// column.
void _kiem_cot_khoa(Handle cot_khoa, Handle cot_tg) {
  Ref error = vm::exception_class("ValidationError"_n);
  if (cot_khoa.is_none()) return;
  Ref computed = vm::global("COT_TINH"_n);
  if (vm::contains(computed, cot_khoa)) {
    Ref message = vm::text("Không tách nhóm theo cột `", cot_khoa, "` được: `", vm::global("HAM"_n),
                           "` tự sinh ra một cột tên đúng như vậy (", vm::join(", ", computed),
                           "), nên cột khoá sẽ bị đè mất trong im lặng. Đổi tên cột đó trong frame trước khi "
                           "quét.");
    vm::raise_coded(error, message, "VM_TA_INPUT");
  }
  if (vm::equal(cot_khoa, cot_tg)) {
    Ref message = vm::text("Không tách nhóm theo cột thời gian `", cot_tg,
                           "` được: mỗi nhóm sẽ chỉ còn một dòng, không mẫu nào đủ đà để bắt, và kết quả ra 0 "
                           "dòng mà không có lỗi nào. Cột khoá phải là mã hay ngành, không phải phiên.");
    vm::raise_coded(error, message, "VM_TA_INPUT");
  }
}

// ---------------------------------------------------------------------------
// The scan, step by step
// ---------------------------------------------------------------------------

// The scan's arguments once normalised.
struct Arguments {
  Ref scanned;      // the pattern names in scan order, a tuple (`mau`)
  Ref kept_sign;    // "tang", "giam" or None (`chieu`)
  Ref keywords_of;  // each pattern's TA-Lib keywords (`tham_so`)
  Ref inputs;       // the names of the four price columns (`cot_vao`)
};

// The patterns, the direction, the patterns' keywords and the price columns,
// normalised in that order: a bad `which` is reported before a bad
// `direction`, and both before anything about the frame.
Arguments normalise_arguments(Handle frame, Handle which, Handle direction, Handle penetration, Handle cot_ghi_de) {
  Arguments a;
  a.scanned = vm::check(PySequence_Tuple(sibling("_chon_mau"_n, which).ptr()));
  a.kept_sign = sibling("_chuan_hoa_chieu"_n, direction);
  a.keywords_of = sibling("_tham_so"_n, a.scanned, penetration);
  a.inputs = sibling("_cot_vao"_n, frame, cot_ghi_de);
  return a;
}

// The frame's time column; a frame without one is refused.
Ref time_column_of(Handle split, Handle frame, Handle function_name, Handle validation_error) {
  Ref time_column = vm::call_method(split, "cot_thoi_gian"_n, frame);
  if (!time_column.is_none()) return time_column;
  Ref names = vm::join_str("` hoặc `", vm::getattr(split, "COT_THOI_GIAN"_n));
  Ref columns = vm::join_str(", ", vm::getattr(frame, "columns"_n));
  Ref message = vm::text("`", function_name, "` cần một cột thời gian (`", names,
                         "`) nhưng frame không có. Một lần bắt mẫu mà không biết nó rơi vào phiên nào thì "
                         "không dùng được vào việc gì. Các cột đang có: ",
                         columns, ".");
  vm::raise_coded(validation_error, message, "VM_TA_INPUT");
}

// The result's dataset: daily bars have a "date" column, any other time
// column is intraday.
Ref dataset_of(Handle time_column) {
  return vm::str(vm::equal(time_column, "date"_n) ? "ta.patterns" : "ta.patterns_intraday");
}

// The key column that `by` chooses (None when the scan does not group),
// refused when the scan would overwrite it or when it is the time column.
Ref key_column_of(Handle split, Handle frame, Handle by, Handle time_column) {
  Ref key_column = vm::call_method(split, "chon_cot_khoa"_n, frame, by);
  sibling("_kiem_cot_khoa"_n, key_column, time_column);
  return key_column;
}

// The four price columns, each a float64 vector of the frame's rows.
struct Prices {
  Ref arrays[4];
  vm::Buffer buffers[4];
  const double* column(int i) const { return buffers[i].data<const double>(); }
};

// Reads the price columns named by `inputs`, converted once for the whole
// frame of `n` rows.
void read_prices(const Numpy& np, Handle split, Handle frame, Handle inputs, Handle function_name, Py_ssize_t n,
                 Prices& prices) {
  Py_ssize_t i = 0;
  for (Ref name : vm::iterate(inputs)) {
    if (i == 4) break;
    Ref column = vm::call_method(split, "lay_cot"_n, frame, name, function_name);
    Ref array = vm::call_with(vm::getattr(column, "to_numpy"_n), vm::tuple(),
                              vm::kwargs("dtype"_n, "float64", "na_value"_n, np.nan));
    prices.arrays[i] = price_vector(np, std::move(array), name, n, prices.buffers[i]);
    ++i;
  }
  if (i != 4) vm::raise(PyExc_ValueError, "four input columns are needed, got %zd", i);
}

// The scan's lookback: the largest of the patterns', each with its keywords.
Ref largest_lookback(Handle bridge, const Arguments& a) {
  Ref lookbacks = vm::list();
  Ref lookback_fn = vm::getattr(bridge, "lookback"_n);
  for (Ref m : vm::iterate(a.scanned)) vm::append(lookbacks, vm::call(lookback_fn, m, vm::getitem(a.keywords_of, m)));
  return vm::call(vm::builtin("max"_n), lookbacks);
}

// The rows with a missing price: one float64 per row of the frame, NaN
// where any of the four prices is missing and 0.0 elsewhere.
struct MissingCells {
  Ref array;  // none when no price is missing
  vm::Buffer buffer;
  explicit operator bool() const { return bool(array); }
  const double* rows() const { return buffer.data<const double>(); }
};

// Marks the rows with a missing price, only when there is one.
void mark_missing_cells(const Numpy& np, const Prices& prices, Py_ssize_t n, MissingCells& missing) {
  const double* o = prices.column(0);
  const double* h = prices.column(1);
  const double* l = prices.column(2);
  const double* c = prices.column(3);
  Py_ssize_t first_missing = -1;
  for (Py_ssize_t r = 0; r < n && first_missing < 0; ++r) {
    if (std::isnan(o[r]) || std::isnan(h[r]) || std::isnan(l[r]) || std::isnan(c[r])) first_missing = r;
  }
  if (first_missing < 0) return;
  missing.array = np.make(n, "float64", missing.buffer);
  double* m = missing.buffer.data<double>();
  const double nan = std::nan("");
  for (Py_ssize_t r = 0; r < n; ++r) {
    m[r] = (std::isnan(o[r]) || std::isnan(h[r]) || std::isnan(l[r]) || std::isnan(c[r])) ? nan : 0.0;
  }
}

// One pattern as the loop calls it: its name and its keywords (none when
// it takes none).
struct Pattern {
  Ref name;
  Ref keywords;
};

// The patterns in scan order; a pattern's code is its position here.
std::vector<Pattern> patterns_to_run(const Arguments& a) {
  std::vector<Pattern> patterns;
  for (Ref m : vm::iterate(a.scanned)) {
    Ref kw = vm::getitem(a.keywords_of, m);
    if (!vm::is_dict(kw)) {
      Ref copy = vm::dict();
      vm::check_int(PyDict_Merge(copy.ptr(), kw.ptr(), 1));
      kw = copy;
    }
    patterns.push_back({m, vm::len(kw) > 0 ? kw : Ref()});
  }
  return patterns;
}

// The signals that make a hit: any nonzero one, or those of the kept
// direction only.
Sign signals_kept(Handle kept_sign) {
  if (kept_sign.is_none()) return Sign::Any;
  return vm::equal(kept_sign, "tang"_n) ? Sign::Positive : Sign::Negative;
}

// The pattern codes ordered by the patterns' names, alike names in code
// order; the codes as they are unless every name is a str.
std::vector<int32_t> names_in_order(const std::vector<Pattern>& patterns) {
  std::vector<int32_t> codes(patterns.size());
  for (std::size_t p = 0; p < codes.size(); ++p) codes[p] = static_cast<int32_t>(p);
  for (const Pattern& p : patterns) {
    if (!vm::is_str(p.name)) return codes;
  }
  std::stable_sort(codes.begin(), codes.end(), [&](int32_t a, int32_t b) {
    return PyUnicode_Compare(patterns[static_cast<std::size_t>(a)].name.ptr(),
                             patterns[static_cast<std::size_t>(b)].name.ptr()) < 0;
  });
  return codes;
}

// The hits of one group, as they lie among all the hits.
struct GroupRun {
  Py_ssize_t row;  // a row of the group, which holds its key
  Hits::Run run;
};

// The group's rows in time order, as `sap_theo_thoi_gian` gives them.
void order_group(const Numpy& np, Handle order_fn, Handle group_rows, Handle times, Py_ssize_t n,
                 std::vector<Py_ssize_t>& order) {
  group_order(np, vm::call(order_fn, group_rows, times), n, order);
}

// The group's four series: views of the price columns when its rows already
// lie in time order, else one gathered copy each.
void group_series(const Numpy& np, const Prices& prices, const std::vector<Py_ssize_t>& order, Ref (&series)[4]) {
  const auto rows = static_cast<Py_ssize_t>(order.size());
  if (rows > 0 && is_run(order)) {
    for (int i = 0; i < 4; ++i) {
      series[i] = vm::check(PySequence_GetSlice(prices.arrays[i].ptr(), order[0], order[0] + rows));
    }
  } else {
    for (int i = 0; i < 4; ++i) series[i] = gather(np, prices.column(i), order);
  }
}

// Has `kiem_nan_giua` check the group's missing cells in time order and
// keeps its report.  False for a group without one complete bar: it can hold
// no pattern, and TA-Lib may refuse it, so it is named in the missing-cells
// warning instead of being scanned.
bool check_group_cells(const Numpy& np, Handle split, const MissingCells& missing,
                       const std::vector<Py_ssize_t>& order, Handle label, Handle function_name, Handle reported) {
  const double* m = missing.rows();
  Ref item = vm::call_method(split, "kiem_nan_giua"_n, gather(np, m, order), label, function_name);
  bool every_bar_missing = !order.empty();
  for (std::size_t k = 0; k < order.size() && every_bar_missing; ++k) every_bar_missing = std::isnan(m[order[k]]);
  if (!item.is_none()) vm::append(reported, item);
  if (every_bar_missing && item.is_none()) vm::append(reported, vm::str_of(label));
  return !every_bar_missing;
}

// Runs every pattern over the group's series through the bridge's `call`,
// and collects the hits of each.
void run_patterns(const Numpy& np, Handle call_fn, const std::vector<Pattern>& patterns, const Ref (&series)[4],
                  Sign sign, Py_ssize_t rows, GroupHits& group_hits) {
  group_hits.clear();
  for (const Pattern& pattern : patterns) {
    Ref args = vm::tuple(pattern.name, series[0], series[1], series[2], series[3]);
    Ref out = vm::call_with(call_fn, args, pattern.keywords);
    find_hits(np, std::move(out), pattern.name, sign, rows, group_hits);
  }
}

// Writes the group's hits after those of the earlier groups, in the table's
// order (by bar, then by pattern name), and records where they lie.
void keep_group_hits(const std::vector<Py_ssize_t>& order, const std::vector<int32_t>& by_name,
                     GroupHits& group_hits, Hits& hits, std::vector<GroupRun>& runs) {
  const Py_ssize_t start = hits.used();
  group_hits.write_sorted(order, by_name, hits);
  if (hits.used() > start) runs.push_back({order[0], {start, hits.used() - start}});
}

// Puts the groups' runs of hits in the order of their keys, when the key
// column's order can be told here and differs from the groups' order (else
// the table's sort settles it).
void put_groups_in_key_order(const Numpy& np, Handle frame, Handle key_column, const std::vector<GroupRun>& runs,
                             Hits& hits) {
  if (key_column.is_none() || runs.size() <= 1) return;
  ColumnOrder keys;
  if (!keys.read(np, vm::getitem(frame, key_column))) return;
  bool known = true;
  std::vector<GroupRun> by_key = runs;
  std::stable_sort(by_key.begin(), by_key.end(), [&](const GroupRun& a, const GroupRun& b) {
    const int c = keys.compare(a.row, b.row);
    if (c == ColumnOrder::unknown) known = false;
    return c == -1;
  });
  bool moved = false;
  for (std::size_t g = 0; g < runs.size() && !moved; ++g) moved = by_key[g].run.start != runs[g].run.start;
  if (!known || !moved) return;
  std::vector<Hits::Run> arranged;
  for (const GroupRun& g : by_key) arranged.push_back(g.run);
  hits.arrange(arranged);
}

// The result table of the hits, with its metadata.
Ref result_of(Handle frame, Handle dataset, Handle key_column, Handle time_column, const Arguments& a,
              Handle penetration, Handle lookback, Hits& hits) {
  Ref joined = hits.finish();
  Handle positions = PyTuple_GetItem(joined.ptr(), 0);
  Handle codes = PyTuple_GetItem(joined.ptr(), 1);
  Handle signals = PyTuple_GetItem(joined.ptr(), 2);
  Ref result = sibling("_dung_frame"_n, frame, dataset, key_column, time_column, a.scanned, positions, codes, signals);
  vm::call_with(vm::global("_gan_attrs"_n), vm::tuple(result, frame),
                vm::kwargs("ten_dataset"_n, dataset, "cot_khoa"_n, key_column, "mau"_n, a.scanned, "cot_vao"_n,
                           a.inputs, "penetration"_n, penetration, "chieu"_n, a.kept_sign, "lookback"_n, lookback));
  return result;
}

// Scans the frame group by group and hands the hits to the table builder
// already in the table's order.
Ref quet(Handle frame, Handle which, Handle direction, Handle penetration, Handle cot_ghi_de, Handle by) {
  Numpy np;
  Ref bridge = bridge_module();
  Ref split = split_module();
  Ref validation_error = vm::exception_class("ValidationError"_n);

  const Arguments args = normalise_arguments(frame, which, direction, penetration, cot_ghi_de);
  Ref function_name = vm::global("HAM"_n);
  Ref time_column = time_column_of(split, frame, function_name, validation_error);
  Ref dataset = dataset_of(time_column);
  Ref key_column = key_column_of(split, frame, by, time_column);
  Ref groups_of_rows = vm::call_method(split, "vi_tri_nhom"_n, frame, key_column);
  const Py_ssize_t n = vm::len(frame);
  Prices prices;
  read_prices(np, split, frame, args.inputs, function_name, n, prices);
  Ref lookback = largest_lookback(bridge, args);
  sibling("_canh_bao_nhom_ngan"_n, key_column, groups_of_rows, lookback);
  vm::call_method(split, "kiem_thu_tu"_n, frame, key_column, groups_of_rows, function_name);
  Ref times = vm::call_method(vm::getitem(frame, time_column), "to_numpy"_n);
  MissingCells missing;
  mark_missing_cells(np, prices, n, missing);

  const std::vector<Pattern> patterns = patterns_to_run(args);
  const Sign sign = signals_kept(args.kept_sign);
  Ref call_fn = vm::getattr(bridge, "call"_n);
  Ref order_fn = vm::getattr(split, "sap_theo_thoi_gian"_n);
  Ref reported = vm::list();
  // The hits go out in the order of the result table: groups by key, a
  // group's hits by bar, then by pattern name.  Each group's hits are put in
  // that order as it ends; the groups' runs of hits, once all are found.
  const std::vector<int32_t> by_name = names_in_order(patterns);
  // Room at first for one hit in 16 bars of every pattern; untouched room
  // costs address space only.
  Hits hits(np, n / 16 * static_cast<Py_ssize_t>(patterns.size()));
  GroupHits group_hits;
  std::vector<GroupRun> runs;
  std::vector<Py_ssize_t> order;
  Ref groups = vm::check(PyMapping_Items(groups_of_rows.ptr()));
  for (Ref entry : vm::iterate(groups)) {
    Ref label = vm::check(PySequence_GetItem(entry.ptr(), 0));
    Ref group_rows = vm::check(PySequence_GetItem(entry.ptr(), 1));
    order_group(np, order_fn, group_rows, times, n, order);
    Ref series[4];
    group_series(np, prices, order, series);
    if (missing && !check_group_cells(np, split, missing, order, label, function_name, reported)) continue;
    run_patterns(np, call_fn, patterns, series, sign, static_cast<Py_ssize_t>(order.size()), group_hits);
    keep_group_hits(order, by_name, group_hits, hits, runs);
  }

  sibling("_canh_bao_o_thieu"_n, reported);
  put_groups_in_key_order(np, frame, key_column, runs, hits);
  return result_of(frame, dataset, key_column, time_column, args, penetration, lookback, hits);
}

// ---------------------------------------------------------------------------
// Scan warnings
// ---------------------------------------------------------------------------

// Warns of the groups too short to hold the longest pattern's lookback.
void _canh_bao_nhom_ngan(Handle cot_khoa, Handle vi_tri, Handle can) {
  Ref split = split_module();
  int overflow = 0;
  const long long limit = PyLong_AsLongLongAndOverflow(can.ptr(), &overflow);
  if (limit == -1 && PyErr_Occurred()) vm::throw_current();
  Ref short_groups = vm::list();
  Ref items = vm::check(PyDict_Items(vi_tri.ptr()));
  for (Ref entry : vm::iterate(items)) {
    Handle label = PyTuple_GetItem(entry.ptr(), 0);
    Handle positions = PyTuple_GetItem(entry.ptr(), 1);
    Ref text = vm::str_of(label);
    const Py_ssize_t rows = vm::len(positions);
    const bool is_short = overflow > 0 || (overflow == 0 && rows <= limit);
    if (is_short) vm::append(short_groups, text);
  }
  if (vm::len(short_groups) == 0) return;

  Ref function_name = vm::global("HAM"_n);
  const Py_ssize_t count = vm::len(short_groups);
  Ref grouping = vm::format_value(vm::call_method(split, "ten_nhom"_n, cot_khoa), "");
  Ref needed = vm::str_of(vm::check(PyNumber_Add(can.ptr(), vm::int_(1).ptr())));
  Ref listed = vm::format_value(vm::call_method(split, "liet_ke"_n, short_groups), "");
  Ref message = vm::text("`", function_name, "`: ", count, " nhóm", grouping, " ngắn hơn ", needed, " dòng: ", listed,
                         ". Mẫu nến dài nhất trong lần quét này cần ", can,
                         " thanh làm đà, và khi thiếu dữ liệu TA-Lib trả về số **0** chứ không phải `NaN` — mà "
                         "`0` nghĩa là 'không có mẫu'. Các nhóm đó vì thế KHÔNG sinh dòng nào, và sự vắng mặt "
                         "đó không phân biệt được với 'đã quét và không thấy gì'.");
  vm::call_method(split, "canh_bao"_n, message);
}

// Warns of the groups with missing cells inside their series.
void _canh_bao_o_thieu(Handle hong) {
  Ref split = split_module();
  if (!vm::truthy(hong)) return;
  Ref function_name = vm::global("HAM"_n);
  const Py_ssize_t count = vm::len(hong);
  Ref listed = vm::format_value(vm::call_method(split, "liet_ke"_n, hong, 5), "");
  Ref message = vm::text(
      "`", function_name, "`: ", count, " nhóm có ô thiếu ở GIỮA chuỗi OHLC (", listed,
      "). Mẫu nến so thân nến với một trung bình chạy, nên một ô thiếu đầu độc trung bình đó tới tận cuối chuỗi — "
      "đo được: một `NaN` ở thanh 1000/2000 làm 26/61 mẫu đổi kết quả, xa nhất 996 thanh sau đó. ⚠️ Khác chỉ "
      "báo, kết quả **không** thành `NaN`: các mẫu vẫn ra số, chỉ là bắt sai chỗ. Lọc bỏ hoặc vá các phiên thiếu "
      "giá trước khi quét.");
  vm::call_method(split, "canh_bao"_n, message);
}

// ---------------------------------------------------------------------------
// Scan result table and metadata
// ---------------------------------------------------------------------------

Ref dataset_columns(Handle ten_dataset) {
  Ref datasets = vm::import_from("velmora._core.normalize.schema"_n, "DATASETS"_n);
  return vm::getattr(vm::getitem(datasets, ten_dataset), "columns"_n);
}

// The `count` codes of `p_ma`, checked against `size` as indexing an array
// of that size checks them; false when `p_ma` is no integer buffer.
bool check_codes(Handle p_ma, Py_ssize_t size) {
  std::vector<Py_ssize_t> codes;
  if (!read_integers(p_ma, codes)) return false;
  for (Py_ssize_t c : codes) {
    if (c < -size || c >= size) {
      vm::raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", c, size);
    }
  }
  return true;
}

// The typed result table of the hits, sorted by key, time and pattern name
// (the sort runs only when the rows are not in that order already).
Ref _dung_frame(Handle frame, Handle ten_dataset, Handle cot_khoa, Handle cot_tg, Handle mau, Handle p_vt,
                Handle p_ma, Handle p_tin) {
  Numpy np;
  Ref pandas = vm::import("pandas"_n);
  Ref dtypes = vm::dict();
  for (Ref column : vm::iterate(dataset_columns(ten_dataset))) {
    vm::setitem(dtypes, vm::getattr(column, "name"_n), vm::getattr(column, "dtype"_n));
  }

  Ref names = as_list(mau);
  Ref shown = vm::list();
  for (Ref name : vm::iterate(names)) vm::append(shown, sibling("_ten_hien_thi"_n, name));
  Ref array = vm::getattr(np.module, "array"_n);
  Ref object_kw = vm::kwargs("dtype"_n, vm::builtin("object"_n));
  Ref shown_array = vm::call_with(array, vm::tuple(shown), object_kw);
  Ref names_array = vm::call_with(array, vm::tuple(names), object_kw);

  Ref series_cls = vm::getattr(pandas, "Series"_n);
  auto typed = [&](Handle values, vm::Name column) {
    return vm::call_with(series_cls, vm::tuple(values),
                         vm::kwargs("dtype"_n, vm::getitem(dtypes, column), "name"_n, column));
  };
  // A column of few distinct values: `few` typed once, then spread over the
  // hits by their indices into it.
  auto spread = [&](Handle few, Handle indices, vm::Name column) {
    Ref taken_values = vm::call_method(vm::getattr(few, "array"_n), "take"_n, indices);
    return vm::call_with(series_cls, vm::tuple(taken_values), vm::kwargs("name"_n, column));
  };
  auto taken = [&](Handle column) {
    Ref taken_series = vm::call_method(vm::getitem(frame, column), "take"_n, p_vt);
    Ref reset = vm::call_with(vm::getattr(taken_series, "reset_index"_n), vm::tuple(), vm::kwargs("drop"_n, true));
    return vm::call_method(reset, "rename"_n, column);
  };

  Ref columns = vm::list();
  if (!cot_khoa.is_none()) vm::append(columns, taken(cot_khoa));
  vm::append(columns, taken(cot_tg));
  // The pattern names typed once, when the codes can be read here.
  Ref few_names;
  if (check_codes(p_ma, vm::len(names))) {
    few_names = typed(names_array, "pattern"_n);
    vm::append(columns, spread(few_names, p_ma, "pattern"_n));
    vm::append(columns, spread(typed(shown_array, "ten_mau"_n), p_ma, "ten_mau"_n));
  } else {
    vm::append(columns, typed(vm::getitem(names_array, p_ma), "pattern"_n));
    vm::append(columns, typed(vm::getitem(shown_array, p_ma), "ten_mau"_n));
  }
  vm::append(columns, typed(p_tin, "signal"_n));
  Ref directions = vm::global("CHIEU"_n);
  Ref positive = vm::check(PyObject_RichCompare(p_tin.ptr(), vm::int_(0).ptr(), Py_GT));
  Ref where = vm::getattr(np.module, "where"_n);
  Ref up = vm::check(PySequence_GetItem(directions.ptr(), 0));
  Ref down = vm::check(PySequence_GetItem(directions.ptr(), 1));
  vm::Buffer positive_view;
  if (positive_view.take(positive) && positive_view.code() == '?' && positive_view.ndim() == 1) {
    // The two directions typed once; a hit takes the first when its signal
    // is positive, else the second.
    Ref both = typed(vm::call(where, vm::call(array, vm::tuple(true, false)), up, down), "direction"_n);
    vm::Buffer choice_view;
    Ref choice = np.make(positive_view.count(), "intp", choice_view);
    const bool* is_up = positive_view.data<bool>();
    Py_ssize_t* index = choice_view.data<Py_ssize_t>();
    for (Py_ssize_t i = 0; i < positive_view.count(); ++i) index[i] = is_up[i] ? 0 : 1;
    choice_view.release();
    positive_view.release();
    vm::append(columns, spread(both, choice, "direction"_n));
  } else {
    positive_view.release();
    vm::append(columns, typed(vm::call(where, positive, up, down), "direction"_n));
  }

  Ref table = vm::call_with(vm::getattr(pandas, "concat"_n), vm::tuple(columns), vm::kwargs("axis"_n, 1));
  if (vm::len(table) == 0) return table;
  Ref keys = vm::list();
  if (!cot_khoa.is_none()) vm::append(keys, cot_khoa);
  vm::append(keys, cot_tg);
  vm::append(keys, "pattern"_n);
  // The scan hands its hits over in the table's order, so that the sort has
  // nothing to move; it runs only when a row is out of place, or when that
  // cannot be told here.  A table that holds a name twice is left to the
  // sort, which refuses it.
  Ref computed = vm::global("COT_TINH"_n);
  const bool distinct = vm::len(vm::getattr(table, "columns"_n)) == vm::len(keys) + 3 &&
                        !vm::equal(cot_tg, cot_khoa) && !vm::contains(computed, cot_tg) &&
                        (cot_khoa.is_none() || !vm::contains(computed, cot_khoa));
  if (distinct && few_names && already_sorted(np, frame, cot_khoa, cot_tg, few_names, p_vt, p_ma)) return table;
  Ref sorted = vm::call_method(table, "sort_values"_n, keys);
  return vm::call_with(vm::getattr(sorted, "reset_index"_n), vm::tuple(), vm::kwargs("drop"_n, true));
}

// Writes the result's metadata: the source frame's, with the dataset, the
// column units and a record of this scan added.
void _gan_attrs(Handle ket, Handle goc, Handle ten_dataset, Handle cot_khoa, Handle mau, Handle cot_vao,
                Handle penetration, Handle chieu, Handle lookback) {
  Ref deepcopy = vm::import_from("copy"_n, "deepcopy"_n);
  Ref columns_of_dataset = dataset_columns(ten_dataset);

  Ref previous = vm::call_method(vm::getattr(goc, "attrs"_n), "get"_n, "velmora"_n);
  Ref meta;
  if (PyDict_Check(previous.ptr())) {
    meta = vm::call(deepcopy, previous);
    if (!vm::is_dict(meta)) {
      Ref got = vm::qualified_type_name(meta.type());
      vm::raise(PyExc_TypeError, "Expected dict, got %U", got.ptr());
    }
  } else {
    meta = vm::dict();
  }

  Ref units = vm::dict();
  for (Ref column : vm::iterate(columns_of_dataset)) {
    vm::setitem(units, vm::getattr(column, "name"_n), vm::getattr(column, "unit"_n));
  }
  if (!vm::equal(cot_khoa, "symbol"_n)) {
    if (vm::dict_get(units, "symbol"_n)) vm::check_int(PyDict_DelItem(units.ptr(), "symbol"_n.ptr()));
    if (!cot_khoa.is_none()) vm::setitem(units, cot_khoa, vm::none());
  }

  vm::setitem(meta, "dataset"_n, ten_dataset);
  Ref column_names = as_list(vm::getattr(ket, "columns"_n));
  Ref table_units = vm::dict();
  for (Ref column : vm::iterate(column_names)) {
    Ref unit = vm::dict_get(units, column);
    vm::setitem(table_units, column, unit ? unit : vm::none());
  }
  vm::setitem(meta, "units"_n, table_units);

  if (!vm::dict_get(meta, "ta"_n)) vm::setitem(meta, "ta"_n, vm::list());
  Ref steps = vm::getitem(meta, "ta"_n);
  Ref record = vm::dict();
  vm::setitem(record, "columns"_n, column_names);
  vm::setitem(record, "function"_n, vm::global("HAM"_n));
  vm::setitem(record, "patterns"_n, as_list(mau));
  vm::setitem(record, "params"_n, vm::kwargs("penetration"_n, penetration, "direction"_n, chieu));
  vm::setitem(record, "inputs"_n, as_list(cot_vao));
  vm::setitem(record, "by"_n, cot_khoa);
  vm::setitem(record, "lookback"_n, lookback);
  vm::call_method(steps, "append"_n, record);

  vm::setitem(vm::getattr(ket, "attrs"_n), "velmora"_n, meta);
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_module("unicodedata");
  m.import_names("typing", {"TYPE_CHECKING", "Any"});

  m.add("HAM", "patterns");
  m.add("COT_NEN", vm::tuple("open", "high", "low", "close"));
  m.add("CHIEU", vm::tuple("tang", "giam"));
  m.add("COT_TINH", vm::tuple("pattern", "ten_mau", "signal", "direction"));
  m.add("_TEN_HIEN_THI", vm::dict());
  m.add("_MAU_NEN", vm::tuple());
  m.add("_NHAN_PENETRATION", vm::frozenset());

  m.def<_mau_nen>("_mau_nen() -> tuple");
  m.def<_nhan_penetration>("_nhan_penetration() -> frozenset");
  m.def<_ten_hien_thi>("_ten_hien_thi(ten: str) -> str");
  m.def<_chon_mau>("_chon_mau(which) -> tuple");
  m.def<_khong_co_mau>("_khong_co_mau(muc: str, tat_ca) -> str");
  m.def<_khong_dau>("_khong_dau(text: str) -> str");
  m.def<_chuan_hoa_chieu>("_chuan_hoa_chieu(direction) -> str | None");
  m.def<_tham_so>("_tham_so(mau, penetration) -> dict");
  m.def<_cot_vao>("_cot_vao(frame, cot_ghi_de: dict | None) -> list");
  m.def<_kiem_cot_khoa>("_kiem_cot_khoa(cot_khoa: str | None, cot_tg: str) -> None");
  m.def<quet>(
      "quet(frame, which=None, *, direction: str | None = None, penetration: float | None = None, "
      "cot_ghi_de: dict | None = None, by: Any = ...)",
      "Scans a price table for TA-Lib candlestick patterns; one row per hit.");
  m.def<_canh_bao_nhom_ngan>("_canh_bao_nhom_ngan(cot_khoa: str | None, vi_tri: dict, can: int) -> None");
  m.def<_canh_bao_o_thieu>("_canh_bao_o_thieu(hong) -> None");
  m.def<_dung_frame>(
      "_dung_frame(frame, ten_dataset: str, cot_khoa: str | None, cot_tg: str, mau, p_vt, p_ma, p_tin)");
  m.def<_gan_attrs>(
      "_gan_attrs(ket, goc, *, ten_dataset: str, cot_khoa: str | None, mau, cot_vao, penetration: float | None, "
      "chieu: str | None, lookback: int) -> None");
}

}  // namespace

VELMORA_MODULE(patterns, exec, "The candlestick-pattern scan over price tables, with its checks, warnings and result.")
