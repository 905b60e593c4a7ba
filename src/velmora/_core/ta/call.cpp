// velmora._core.ta.call
//
// The one door through which the technical-analysis code reaches TA-Lib:
// the lazy import of the wrapper module `talib`, the lookup of a function by
// its TA-Lib name, the cached metadata of a function, the indicator call with
// its input and parameter checks, the lookback and the output column names.
//
// The module's functions call each other through the module namespace, so a
// rebound one takes effect at once; while the namespace still holds the
// module's own function, it runs directly, with every check of its signature
// but without a round trip through Python's calling machinery (`call` is the
// hot path of the pattern scan).
#include <vm/vm.hpp>

#include <algorithm>
#include <vector>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// Keyword arguments for a call: an exact dict as it is, any other mapping
// copied into one.
Ref as_kwargs(Handle mapping) {
  if (vm::is_dict(mapping)) return mapping.ref();
  Ref d = vm::dict();
  vm::check_int(PyDict_Merge(d.ptr(), mapping.ptr(), 1));
  return d;
}

// Calls `visit(key, value)` for each entry of an exact dict, in order; both
// are held while `visit` runs.
template <class Visit>
void each_entry(Handle dict, Visit visit) {
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict.ptr(), &pos, &k, &v)) visit(Ref::borrow(k), Ref::borrow(v));
}

// `mapping.get(key)` for the default table, empty when the key is absent.
Ref default_of(Handle table, Handle key) {
  if (vm::is_dict(table)) return vm::dict_get(table, key);
  Ref v = vm::call_method(table, "get"_n, key, vm::none());
  return v.is_none() ? Ref() : v;
}

Ref numpy_ndarray() { return vm::getattr(vm::import("numpy"_n), "ndarray"_n); }

// ---------------------------------------------------------------------------
// TA-Lib access and metadata
// ---------------------------------------------------------------------------

// The module talib, imported at every call; an IndicatorError when it
// cannot be imported.
Ref _talib() {
  try {
    return vm::import("talib"_n);
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Ref cls = vm::exception_class("IndicatorError"_n);
    Ref message = vm::text("Không nạp được TA-Lib: ", e.value(),
                           ". Cài lại bằng: pip install --force-reinstall ta-lib");
    vm::raise_coded_from(cls, message, "VM_TA_UNAVAILABLE", e);
  }
}

// TA-Lib's function object named `name`.
Ref _ham(Handle name) {
  Ref talib = vm::direct<_talib>("_talib"_n);
  Ref fn = vm::getattr_opt(talib, name);
  if (!fn || fn.is_none()) {
    Ref cls = vm::exception_class("IndicatorError"_n);
    Ref message = vm::text("TA-Lib bản đang cài không có hàm `", name,
                           "`. Bản chỉ báo của thư viện này được sinh cho một phiên bản TA-Lib khác.");
    vm::raise_coded(cls, message, "VM_TA_UNAVAILABLE");
  }
  return fn;
}

// A new talib.abstract.Function(name).
Ref _abstract(Handle name) {
  // `from talib import abstract`: a TA-Lib that cannot be imported fails
  // here with the import system's own error.
  Ref abstract = vm::import_from("talib"_n, "abstract"_n);
  return vm::call(vm::getattr(abstract, "Function"_n), name);
}

// (output names, parameter defaults) of the function `name`, cached for the
// life of the process.
Ref _meta(Handle name) {
  Ref cache = vm::global("_META"_n);
  Ref entry = vm::is_dict(cache) ? vm::dict_get(cache, name)
                                 : (vm::contains(cache, name) ? vm::getitem(cache, name) : Ref());
  if (entry) return entry;
  Ref info = vm::getattr(vm::direct<_abstract>("_abstract"_n, name), "info"_n);
  Ref outputs = vm::check(PySequence_Tuple(vm::getitem(info, "output_names"_n).ptr()));
  Ref defaults = vm::call(vm::type_object(&PyDict_Type), vm::getitem(info, "parameters"_n));
  entry = vm::tuple(outputs, defaults);
  vm::setitem(cache, name, entry);
  return entry;
}

// The output names and the default table, the two halves of `_meta(name)`.
Ref output_names(Handle name) { return vm::check(PySequence_GetItem(vm::direct<_meta>("_meta"_n, name).ptr(), 0)); }
Ref default_table(Handle name) { return vm::check(PySequence_GetItem(vm::direct<_meta>("_meta"_n, name).ptr(), 1)); }

// ---------------------------------------------------------------------------
// Indicator call
// ---------------------------------------------------------------------------

Ref _kiem_tham_so(Handle name, Handle params);
Ref _chuan_hoa(Handle name, Handle params);
Ref _chi_muc(Handle gia_tri);
Ref _ep_mang(Handle name, Handle gia_tri, Handle vi_tri);
Ref _ket_qua_rong(Handle name);
Ref _ten_goc(Handle name, Handle ten_output, Handle output);
Ref _boc_lai(Handle name, Handle ket_qua, Handle chi_muc);

// The first dimension of a converted input.
Py_ssize_t first_dimension(Handle array) { return vm::len(array); }

// "[3, 5]": the distinct lengths of the converted inputs in ascending order.
Ref lengths_text(Handle arrays) {
  std::vector<Py_ssize_t> lengths;
  for (Ref array : vm::iterate(arrays)) lengths.push_back(first_dimension(array));
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  Ref items = vm::list();
  for (Py_ssize_t n : lengths) vm::append(items, vm::int_(n));
  return vm::repr(items);
}

// Runs the TA-Lib function `name` over the input series with the checked and
// converted parameters; the result comes back as pandas Series on the index
// of the first input when it has one.
Ref call(Handle name, Handle inputs, Handle params) {
  auto [indicator_error, validation_error] =
      vm::import_names("velmora.exceptions"_n, "IndicatorError"_n, "ValidationError"_n);

  Ref fn = vm::direct<_ham>("_ham"_n, name);
  vm::direct<_kiem_tham_so>("_kiem_tham_so"_n, name, params);
  Ref kw = vm::direct<_chuan_hoa>("_chuan_hoa"_n, name, params);

  const Py_ssize_t count = vm::len(inputs);
  Ref index = vm::none();
  Ref arrays = vm::check(PyTuple_New(count));
  if (count > 0) {
    // Exact float64 arrays go to TA-Lib as they are: a numpy array has no
    // `index` and no `to_numpy`, and asarray would return it unchanged.
    Ref ndarray = numpy_ndarray();
    const bool own_convert = vm::holds_own<_ep_mang>("_ep_mang"_n);
    Handle first = PyTuple_GetItem(inputs.ptr(), 0);
    const bool first_is_array = vm::type_of(first).is(ndarray);
    if (!(first_is_array && vm::holds_own<_chi_muc>("_chi_muc"_n))) {
      index = vm::direct<_chi_muc>("_chi_muc"_n, first);
    }
    Py_ssize_t length = 0;
    bool unequal = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
      Handle value = PyTuple_GetItem(inputs.ptr(), i);
      Py_ssize_t n = own_convert ? vm::float64_vector_length(value, ndarray) : -1;
      Ref array;
      if (n >= 0) {
        array = value.ref();
      } else {
        array = vm::direct<_ep_mang>("_ep_mang"_n, name, value, vm::int_(i));
        n = first_dimension(array);
      }
      if (i == 0) length = n;
      else if (n != length) unequal = true;
      PyTuple_SetItem(arrays.ptr(), i, array.release());
    }
    if (unequal) {
      Ref message = vm::text("`", name, "`: các chuỗi đầu vào lệch độ dài (", lengths_text(arrays),
                             "). Chúng phải cùng độ dài vì mỗi vị trí là một thanh giá.");
      vm::raise_coded(validation_error, message, "VM_TA_INPUT");
    }
    if (length == 0) {
      Ref empty = vm::direct<_ket_qua_rong>("_ket_qua_rong"_n, name);
      return vm::direct<_boc_lai>("_boc_lai"_n, name, empty, index);
    }
  }

  Ref keywords = as_kwargs(kw);
  Ref result;
  try {
    result = vm::call_with(fn, arrays, vm::len(keywords) > 0 ? Handle(keywords) : Handle());
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Ref message = vm::text("`", name, "` lỗi bên trong TA-Lib: ", e.value());
    vm::raise_coded_from(indicator_error, message, "VM_TA", e);
  }
  return vm::direct<_boc_lai>("_boc_lai"_n, name, result, index);
}

// The index of a pandas-like value (one with an `index` and a `to_numpy`),
// else None.
Ref _chi_muc(Handle gia_tri) {
  Ref index = vm::getattr_opt(gia_tri, "index"_n);
  if (!index || index.is_none() || PyCallable_Check(index.ptr())) return vm::none();
  Ref to_numpy = vm::getattr_opt(gia_tri, "to_numpy"_n);
  if (to_numpy && PyCallable_Check(to_numpy.ptr())) return index;
  return vm::none();
}

// The value as a one-dimensional float64 numpy array; `vi_tri` is its
// position among the inputs, for the messages.
Ref _ep_mang(Handle name, Handle gia_tri, Handle vi_tri) {
  Ref numpy = vm::import("numpy"_n);
  Ref validation_error = vm::exception_class("ValidationError"_n);
  if (vm::float64_vector_length(gia_tri, vm::getattr(numpy, "ndarray"_n)) >= 0) return gia_tri.ref();

  Ref to_numpy = vm::getattr_opt(gia_tri, "to_numpy"_n);
  Ref array;
  try {
    if (to_numpy && PyCallable_Check(to_numpy.ptr())) {
      Ref kw = vm::kwargs("dtype"_n, "float64", "na_value"_n, vm::getattr(numpy, "nan"_n));
      array = vm::call_with(to_numpy, vm::tuple(), kw);
    } else {
      array = vm::call_with(vm::getattr(numpy, "asarray"_n), vm::tuple(gia_tri), vm::kwargs("dtype"_n, "float64"));
    }
  } catch (Error& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    Ref position = vm::check(PyNumber_Add(vi_tri.ptr(), vm::int_(1).ptr()));
    Ref message = vm::text("`", name, "`: đầu vào thứ ", position, " không đổi được sang dãy số thực (", e.value(),
                           "). Cần một cột số; cột chuỗi hay cột ngày không dùng được cho chỉ báo.");
    vm::raise_coded_from(validation_error, message, "VM_TA_INPUT", e);
  }
  Ref ndim = vm::getattr(array, "ndim"_n);
  if (vm::compare(ndim, vm::int_(1), Py_NE)) {
    Ref position = vm::check(PyNumber_Add(vi_tri.ptr(), vm::int_(1).ptr()));
    Ref message = vm::text("`", name, "`: đầu vào thứ ", position, " có ", ndim,
                           " chiều, cần đúng 1. Chỉ báo tính trên MỘT chuỗi giá; nhiều mã thì dùng "
                           "`df.velmora.<chỉ báo>(...)`, nó tự tách theo cột `symbol`.");
    vm::raise_coded(validation_error, message, "VM_TA_INPUT");
  }
  return array;
}

// One empty array per output of the function: the answer for empty inputs.
Ref _ket_qua_rong(Handle name) {
  Ref numpy = vm::import("numpy"_n);
  Ref names = output_names(name);
  Ref empty = vm::getattr(numpy, "empty"_n);
  Ref arrays = vm::list();
  for (Ref output : vm::iterate(names)) {
    const char* dtype = vm::equal(output, "integer"_n) ? "int32" : "float64";
    vm::append(arrays, vm::call_with(empty, vm::tuple(0), vm::kwargs("dtype"_n, dtype)));
  }
  if (vm::len(arrays) == 1) return Ref::borrow(PyList_GetItem(arrays.ptr(), 0));
  return vm::check(PyList_AsTuple(arrays.ptr()));
}

// The column name of an output: the function's name in lower case when it
// has one output, else the output's own name.
Ref _ten_goc(Handle name, Handle ten_output, Handle output) {
  if (vm::len(ten_output) == 1) return vm::call_method(name, "lower"_n);
  return output.ref();
}

// TA-Lib's result, as pandas Series on the index when there is one.
Ref _boc_lai(Handle name, Handle ket_qua, Handle chi_muc) {
  if (chi_muc.is_none()) return ket_qua.ref();
  Ref series = vm::import_from("pandas"_n, "Series"_n);
  Ref names = output_names(name);
  if (!PyTuple_Check(ket_qua.ptr())) {
    Ref first = vm::check(PySequence_GetItem(names.ptr(), 0));
    Ref label = vm::direct<_ten_goc>("_ten_goc"_n, name, names, first);
    return vm::call_with(series, vm::tuple(ket_qua), vm::kwargs("index"_n, chi_muc, "name"_n, label));
  }
  // Paired strictly, as zip(..., strict=True) does: a difference in count
  // is the interpreter's own ValueError.
  Ref pairs = vm::call_with(vm::builtin("zip"_n), vm::tuple(ket_qua, names), vm::kwargs("strict"_n, true));
  Ref out = vm::list();
  for (Ref pair : vm::iterate(pairs)) {
    Handle array = PyTuple_GetItem(pair.ptr(), 0);
    Handle label = PyTuple_GetItem(pair.ptr(), 1);
    vm::append(out, vm::call_with(series, vm::tuple(array), vm::kwargs("index"_n, chi_muc, "name"_n, label)));
  }
  return vm::check(PyList_AsTuple(out.ptr()));
}

// ---------------------------------------------------------------------------
// Indicator parameters
// ---------------------------------------------------------------------------

// "timeperiod, nbdevup, ..." or the words for none.
Ref valid_names(Handle table) {
  Ref names = vm::list();
  for (Ref key : vm::iterate(table)) vm::append(names, vm::text(key));
  if (vm::len(names) == 0) return vm::str("không có tham số nào");
  return vm::join(", ", names);
}

bool is_integer_default(Handle d) { return d && PyLong_Check(d.ptr()) && !vm::is_bool(d); }

// Whether `value` is an instance of numbers.<abc>.  While the namespace still
// holds the standard library's `numbers` bound at load (kept beside it as
// `_NUMBERS_AT_LOAD`), exact ints and floats are classified without the
// abstract classes' instance checks, whose answer for them is fixed.
bool is_number(Handle value, vm::Name abc, bool exact_int, bool exact_float) {
  Ref numbers = vm::global("numbers"_n);
  if (numbers.is(vm::global("_NUMBERS_AT_LOAD"_n))) {
    if (vm::is_int(value)) return exact_int;
    if (vm::is_float(value)) return exact_float;
  }
  return vm::isinstance(value, vm::getattr(numbers, abc));
}

// Refuses a parameter the function does not have, and a value that is not a
// number (an integer where the default is one).
Ref _kiem_tham_so(Handle name, Handle params) {
  Ref validation_error = vm::exception_class("ValidationError"_n);
  Ref table = default_table(name);
  each_entry(params, [&](Ref key, Ref value) {
    if (!vm::contains(table, key)) {
      Ref message = vm::text("`", name, "` không có tham số `", key, "`. Các tham số hợp lệ: ", valid_names(table), ".");
      vm::raise_coded(validation_error, message, "VM_TA_PARAM");
    }
    Ref d = vm::is_dict(table) ? vm::dict_get(table, key) : vm::getitem(table, key);
    if (is_integer_default(d)) {
      if (vm::is_bool(value) || !is_number(value, "Integral"_n, true, false)) {
        Ref message = vm::text("`", name, "`: tham số `", key, "` phải là số nguyên, nhận ", vm::repr(value),
                               ". TA-Lib cắt phần thập phân trong im lặng, nên `", key, "=14.5` sẽ chạy như `", key,
                               "=14` mà không báo gì.");
        vm::raise_coded(validation_error, message, "VM_TA_PARAM");
      }
    } else if (vm::is_bool(value) || !is_number(value, "Real"_n, true, true)) {
      Ref message = vm::text("`", name, "`: tham số `", key, "` phải là một số, nhận ", vm::repr(value), ".");
      vm::raise_coded(validation_error, message, "VM_TA_PARAM");
    }
  });
  return vm::none();
}

// Each value converted to the type of its parameter's default.
Ref _chuan_hoa(Handle name, Handle params) {
  Ref table = default_table(name);
  Ref result = vm::dict();
  each_entry(params, [&](Ref key, Ref value) {
    Ref d = default_of(table, key);
    if (d && !vm::is_bool(d)) {
      if (PyLong_Check(d.ptr())) {
        if (!vm::is_int(value)) value = vm::check(PyNumber_Long(value.ptr()));
      } else if (PyFloat_Check(d.ptr())) {
        if (!vm::is_float(value)) value = vm::check(PyNumber_Float(value.ptr()));
      }
    }
    vm::dict_set(result, key, value);
  });
  return result;
}

// ---------------------------------------------------------------------------
// Lookback and output column names
// ---------------------------------------------------------------------------

// "`timeperiod=0`, `matype=99`", or the words for TA-Lib's defaults.
Ref parameters_text(Handle params) {
  Ref items = vm::list();
  each_entry(params, [&](Ref key, Ref value) {
    vm::append(items, vm::text("`", key, "=", vm::repr(value), "`"));
  });
  if (vm::len(items) == 0) return vm::str("mặc định");
  return vm::join(", ", items);
}

// The number of leading bars that the function consumes under `params`.
Ref lookback(Handle name, Handle params) {
  auto [indicator_error, validation_error] =
      vm::import_names("velmora.exceptions"_n, "IndicatorError"_n, "ValidationError"_n);
  vm::direct<_kiem_tham_so>("_kiem_tham_so"_n, name, params);
  Ref normalised = as_kwargs(vm::direct<_chuan_hoa>("_chuan_hoa"_n, name, params));
  Ref fn = vm::direct<_abstract>("_abstract"_n, name);
  if (vm::len(normalised) > 0) {
    try {
      vm::call_with(vm::getattr(fn, "set_parameters"_n), vm::tuple(), normalised);
    } catch (Error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      Ref message = vm::text("`", name, "` lỗi bên trong TA-Lib: ", e.value());
      vm::raise_coded_from(indicator_error, message, "VM_TA", e);
    }
  }
  Ref result = vm::check(PyNumber_Long(vm::getattr(fn, "lookback"_n).ptr()));
  // TA-Lib answers parameters outside their range with a lookback of -1.
  if (vm::lt(result, vm::int_(0))) {
    Ref message = vm::text("`", name, "`: TA-Lib không tính được lookback với tham số ", parameters_text(normalised),
                           " (nhận ", result, "); có tham số nằm ngoài miền giá trị mà TA-Lib chấp nhận. "
                           "Hãy chọn giá trị khác cho tham số đó.");
    vm::raise_coded(validation_error, message, "VM_TA_PARAM");
  }
  return result;
}

// The column name of one output with the parameter values appended, each
// after an underscore (a float in the "g" format).
Ref ten_cot(Handle name, Handle params, Handle output) {
  Ref base = vm::direct<_ten_goc>("_ten_goc"_n, name, output_names(name), output);
  if (!vm::truthy(params)) return base;
  Ref parts = vm::list();
  vm::append(parts, base);
  for (Ref item : vm::iterate(params)) {
    if (PyFloat_Check(item.ptr())) vm::append(parts, vm::format_value(item, "g"));
    else if (vm::is_str(item)) vm::append(parts, item);
    else vm::append(parts, vm::str_of(item));
  }
  return vm::join("_", parts);
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.add("_NUMBERS_AT_LOAD", m.import_module("numbers"));
  m.add("_META", vm::dict());
  m.def<_talib>("_talib()");
  m.def<_ham>("_ham(name: str)");
  m.def<_abstract>("_abstract(name: str)");
  m.def<_meta>("_meta(name: str) -> tuple");
  m.def<call>("call(name: str, *inputs, **params)",
              "Runs the TA-Lib function `name` over the input series with the given parameters.");
  m.def<_chi_muc>("_chi_muc(gia_tri)");
  m.def<_ep_mang>("_ep_mang(name: str, gia_tri, vi_tri: int)");
  m.def<_ket_qua_rong>("_ket_qua_rong(name: str)");
  m.def<_ten_goc>("_ten_goc(name: str, ten_output: tuple, output: str) -> str");
  m.def<_boc_lai>("_boc_lai(name: str, ket_qua, chi_muc)");
  m.def<_kiem_tham_so>("_kiem_tham_so(name: str, params: dict) -> None");
  m.def<_chuan_hoa>("_chuan_hoa(name: str, params: dict) -> dict");
  m.def<lookback>("lookback(name: str, params: dict) -> int",
                  "The number of leading bars that the TA-Lib function `name` consumes under `params`.");
  m.def<ten_cot>("ten_cot(name: str, params, output: str) -> str",
                 "The column name of one output of the TA-Lib function `name` with the parameter values `params`.");
}

}  // namespace

VELMORA_MODULE(call, exec, "The single door to TA-Lib: function lookup, metadata, checked indicator calls and column names.")
