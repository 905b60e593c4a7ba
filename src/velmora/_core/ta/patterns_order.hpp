// velmora._core.ta.patterns: the order of the result rows.
//
// A part of patterns.cpp, included by it alone (its names stay private to
// that module).  The result table is sorted by key, time and pattern name;
// the scan hands its hits over already in that order, and what is here tells
// whether they are, reading each input column once, so that the table is
// sorted only when a row is out of place or when that cannot be told.
#pragma once

#include <vm/vm.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "patterns_arrays.hpp"

namespace {

using namespace vm::prelude;

// How the result table's sort orders the values of one input column, read
// once from the whole column so that two rows are compared by position.  The
// sort takes numbers as they are (NaN last, all NaN alike), datetimes,
// timedeltas and periods by their instant (NaT last), categories in their
// declared order and text by code point, missing values last and alike.  A
// column of any other kind is not read, and a text column may still hold a
// value that is neither text nor missing: such rows compare as `unknown`,
// and the sort itself must then decide.
class ColumnOrder {
 public:
  static constexpr int unknown = 2;

  // False when the column's kind is none of those above.
  bool read(const Numpy& np, Handle column) {
    Ref dtype = vm::getattr_opt(column, "dtype"_n);
    if (!dtype) return false;
    Ref pandas = vm::import("pandas"_n);
    Ref kind = vm::getattr_opt(dtype, "kind"_n);
    const bool numpy_dtype = vm::isinstance(dtype, np.dtype);
    if (numpy_dtype && kind && vm::is_str(kind) && vm::contains("iubf"_n, kind)) {
      return read_numbers(vm::call_method(column, "to_numpy"_n), false, 0);
    }
    if (vm::isinstance(dtype, vm::getattr(pandas, "CategoricalDtype"_n))) {
      Ref codes = vm::getattr(vm::getattr(column, "cat"_n), "codes"_n);
      return read_numbers(vm::call_method(codes, "to_numpy"_n), true, -1);
    }
    const bool text = (numpy_dtype && kind && vm::equal(kind, "O"_n)) ||
                      vm::isinstance(dtype, vm::getattr(pandas, "StringDtype"_n));
    if (text) {
      objects_ = vm::call_method(column, "to_numpy"_n);
      if (!objects_view_.take(objects_) || objects_view_.code() != 'O' || objects_view_.ndim() != 1) return false;
      items_ = objects_view_.data<PyObject*>();
      na_ = vm::getattr(pandas, "NA"_n);
      kind_ = Kind::Text;
      return true;
    }
    if (Ref asi8 = vm::getattr_opt(vm::getattr(column, "array"_n), "asi8"_n)) {
      return read_numbers(asi8, true, std::numeric_limits<int64_t>::min());
    }
    return false;
  }

  // -1, 0 or 1 as the value at row `a` sorts before, alike or after the one
  // at row `b`; `unknown` when that cannot be told here.
  int compare(Py_ssize_t a, Py_ssize_t b) const {
    switch (kind_) {
      case Kind::Signed: {
        const int64_t x = signed_[static_cast<std::size_t>(a)], y = signed_[static_cast<std::size_t>(b)];
        if (has_missing_ && (x == missing_ || y == missing_)) return missing_order(x == missing_, y == missing_);
        return sign(x, y);
      }
      case Kind::Unsigned: return sign(unsigned_[static_cast<std::size_t>(a)], unsigned_[static_cast<std::size_t>(b)]);
      case Kind::Float: {
        const double x = float_[static_cast<std::size_t>(a)], y = float_[static_cast<std::size_t>(b)];
        if (std::isnan(x) || std::isnan(y)) return missing_order(std::isnan(x), std::isnan(y));
        return sign(x, y);
      }
      case Kind::Text: break;
    }
    PyObject* x = items_[a];
    PyObject* y = items_[b];
    if (x == y) return 0;
    const bool x_missing = is_missing(x), y_missing = is_missing(y);
    if (x_missing || y_missing) return missing_order(x_missing, y_missing);
    if (!vm::is_str(x) || !vm::is_str(y)) return unknown;
    const int c = PyUnicode_Compare(x, y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

 private:
  enum class Kind { Signed, Unsigned, Float, Text };

  template <class T>
  static int sign(T x, T y) {
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  static int missing_order(bool x_missing, bool y_missing) {
    return x_missing == y_missing ? 0 : (x_missing ? 1 : -1);
  }
  bool is_missing(PyObject* o) const {
    return o == Py_None || o == na_.ptr() || (PyFloat_Check(o) && std::isnan(PyFloat_AsDouble(o)));
  }

  // A numeric buffer; `missing`, when `has_missing`, is the integer that
  // stands for a missing value.
  bool read_numbers(Handle array, bool has_missing, int64_t missing) {
    vm::Buffer view;
    if (!view.take(array) || view.ndim() != 1) return false;
    has_missing_ = has_missing;
    missing_ = missing;
    if (view.is_float64()) {
      kind_ = Kind::Float;
      float_.assign(view.data<const double>(), view.data<const double>() + view.count());
      return true;
    }
    if (view.code() == 'f' && view.itemsize() == 4) {
      kind_ = Kind::Float;
      float_.assign(view.data<const float>(), view.data<const float>() + view.count());
      return true;
    }
    bool is_signed = false;
    const bool integers = view.visit_integers([&](const auto* items) {
      using T = std::remove_cvref_t<decltype(*items)>;
      is_signed = std::is_signed_v<T>;
      if constexpr (std::is_signed_v<T>) signed_.assign(items, items + view.count());
      else unsigned_.assign(items, items + view.count());
    });
    if (!integers) return false;
    kind_ = is_signed ? Kind::Signed : Kind::Unsigned;
    return !(has_missing && !is_signed);
  }

  Kind kind_ = Kind::Signed;
  std::vector<int64_t> signed_;
  std::vector<uint64_t> unsigned_;
  std::vector<double> float_;
  bool has_missing_ = false;
  int64_t missing_ = 0;
  Ref objects_, na_;
  vm::Buffer objects_view_;
  PyObject* const* items_ = nullptr;
};

// The pattern codes 0 .. count - 1 ordered as the sort orders the patterns'
// values in `column` (a table of one row per code), alike ones in code
// order; with each code's rank, alike values sharing one.  False when the
// column's order cannot be told here.
bool pattern_ranks(const Numpy& np, Handle column, Py_ssize_t count, std::vector<int32_t>& by_name,
                   std::vector<int32_t>& rank) {
  ColumnOrder values;
  if (!values.read(np, column)) return false;
  by_name.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) by_name[static_cast<std::size_t>(i)] = static_cast<int32_t>(i);
  bool known = true;
  std::stable_sort(by_name.begin(), by_name.end(), [&](int32_t a, int32_t b) {
    const int c = values.compare(a, b);
    if (c == ColumnOrder::unknown) known = false;
    return c == -1;
  });
  if (!known) return false;
  rank.assign(static_cast<std::size_t>(count), 0);
  for (std::size_t i = 1; i < by_name.size(); ++i) {
    const int32_t before = rank[static_cast<std::size_t>(by_name[i - 1])];
    rank[static_cast<std::size_t>(by_name[i])] = values.compare(by_name[i - 1], by_name[i]) == 0 ? before : before + 1;
  }
  return true;
}

// Whether the rows of the result table, built in hit order, are already in
// the order of its sort by key (when `key` is given), time and pattern name,
// which is stable: then the sort leaves every row where it is.  False also
// when that cannot be told here, and the sort must run.
bool already_sorted(const Numpy& np, Handle frame, Handle key, Handle time, Handle names, Handle p_vt,
                    Handle p_ma) {
  std::vector<Py_ssize_t> rows, codes;
  if (!read_integers(p_vt, rows) || !read_integers(p_ma, codes) || rows.size() != codes.size()) return false;
  const Py_ssize_t n = vm::len(frame);
  const Py_ssize_t count = vm::len(names);
  // Every position was taken already, so each lies in range, counted from
  // the end when negative.
  for (Py_ssize_t& r : rows) r += r < 0 ? n : 0;
  for (Py_ssize_t& c : codes) c += c < 0 ? count : 0;

  std::vector<int32_t> by_name, rank;
  if (!pattern_ranks(np, names, count, by_name, rank)) return false;
  ColumnOrder key_order, time_order;
  const bool keyed = !key.is_none();
  if (keyed && !key_order.read(np, vm::getitem(frame, key))) return false;
  if (!time_order.read(np, vm::getitem(frame, time))) return false;

  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Py_ssize_t a = rows[i - 1], b = rows[i];
    if (a != b) {
      int c = keyed ? key_order.compare(a, b) : 0;
      if (c == 0) c = time_order.compare(a, b);
      if (c == ColumnOrder::unknown || c > 0) return false;
      if (c < 0) continue;
    }
    if (rank[static_cast<std::size_t>(codes[i - 1])] > rank[static_cast<std::size_t>(codes[i])]) return false;
  }
  return true;
}

}  // namespace
