// velmora._core.ta.patterns: the candlestick catalogue, and the module
// look-ups that every part of the scan uses.
//
// A part of patterns.cpp, included by it alone (its names stay private to
// that module).  The catalogue is found in TA-Lib's input table once and
// kept in the module's caches `_MAU_NEN`, `_NHAN_PENETRATION` and
// `_TEN_HIEN_THI`, which are looked up in the module namespace at each use.
#pragma once

#include <vm/vm.hpp>

#include <utility>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Module look-ups
// ---------------------------------------------------------------------------

Ref split_module() { return vm::import_from("velmora._core.ta"_n, "split"_n); }
Ref bridge_module() { return vm::import_from("velmora._core.ta"_n, "call"_n); }

// Rebinds a module global (the catalogue caches).
void set_global(vm::Name name, Handle value) { vm::setattr(vm::import(vm::module_name()), name, value); }

// Calls the module function bound to `name` now.
template <class... A>
Ref sibling(vm::Name name, A&&... args) {
  return vm::call(vm::global(name), std::forward<A>(args)...);
}

Ref as_list(Handle iterable) { return vm::check(PySequence_List(iterable.ptr())); }

// ---------------------------------------------------------------------------
// Candlestick pattern catalogue
// ---------------------------------------------------------------------------

// The sorted names of TA-Lib's candlestick functions, each checked to take
// the four price columns; cached once found.
Ref _mau_nen() {
  Ref cached = vm::global("_MAU_NEN"_n);
  if (vm::truthy(cached)) return cached;

  Ref tables = vm::import_from("velmora._core.ta"_n, "tables"_n);
  Ref candidates = vm::list();
  for (Ref name : vm::iterate(vm::getattr(tables, "COT_VAO"_n))) {
    if (PyUnicode_Check(name.ptr()) &&
        vm::check_size(PyUnicode_Tailmatch(name.ptr(), "CDL"_n.ptr(), 0, PY_SSIZE_T_MAX, -1)) == 1) {
      vm::append(candidates, name);
    }
  }
  vm::check_int(PyList_Sort(candidates.ptr()));
  Ref catalogue = vm::check(PyList_AsTuple(candidates.ptr()));

  Ref price_inputs = vm::global("COT_NEN"_n);
  Ref wrong = vm::list();
  for (Ref name : vm::iterate(catalogue)) {
    Ref inputs = vm::getitem(vm::getattr(tables, "COT_VAO"_n), name);
    if (vm::compare(inputs, price_inputs, Py_NE)) vm::append(wrong, name);
  }
  const Py_ssize_t count = vm::len(wrong);
  if (count > 0) {
    Ref error = vm::exception_class("IndicatorError"_n);
    Ref first = vm::check(PyList_GetSlice(wrong.ptr(), 0, 5));
    Ref message = vm::text(count, " mẫu nến không nhận đúng bốn cột ", vm::join_str(", ", price_inputs), ": ",
                           vm::join_str(", ", first),
                           ". Bảng chỉ báo được sinh cho một phiên bản TA-Lib khác — chạy lại "
                           "`python -m codegen.snapshot_talib`.");
    vm::raise_coded(error, message, "VM_TA_UNAVAILABLE");
  }
  if (vm::len(catalogue) > 0) set_global("_MAU_NEN"_n, catalogue);
  return catalogue;
}

// The catalogue patterns that take a penetration; cached once found.
Ref _nhan_penetration() {
  Ref cached = vm::global("_NHAN_PENETRATION"_n);
  if (vm::truthy(cached)) return cached;

  Ref bridge = bridge_module();
  Ref takers = vm::list();
  for (Ref name : vm::iterate(sibling("_mau_nen"_n))) {
    Ref meta = vm::call_method(bridge, "_meta"_n, name);
    Ref defaults = vm::check(PySequence_GetItem(meta.ptr(), 1));
    if (vm::contains(defaults, "penetration"_n)) vm::append(takers, name);
  }
  Ref result = vm::frozenset(takers);
  if (vm::len(takers) > 0) set_global("_NHAN_PENETRATION"_n, result);
  return result;
}

// TA-Lib's display name of a function, cached by name.
Ref _ten_hien_thi(Handle ten) {
  Ref cache = vm::global("_TEN_HIEN_THI"_n);
  if (vm::contains(cache, ten)) return vm::getitem(cache, ten);
  Ref abstract = vm::call_method(bridge_module(), "_abstract"_n, ten);
  Ref shown = vm::str_of(vm::getitem(vm::getattr(abstract, "info"_n), "display_name"_n));
  vm::setitem(cache, ten, shown);
  return shown;
}

}  // namespace
