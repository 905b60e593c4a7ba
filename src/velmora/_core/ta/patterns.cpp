// velmora._core.ta.patterns
//
// The candlestick-pattern scan: the catalogue of TA-Lib's candlestick
// functions, the scan's argument checks, `quet` itself, its two warnings and
// its typed, sorted result table with the result metadata.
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
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Helpers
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


// format(value, ""): the text of a value as an f-string shows it.
Ref text_of(Handle value) { return vm::check(PyObject_Format(value.ptr(), vm::str("").ptr())); }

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
  const Py_ssize_t count = PyList_Size(wrong.ptr());
  if (count > 0) {
    Ref error = vm::exception_class("IndicatorError"_n);
    Ref first = vm::check(PyList_GetSlice(wrong.ptr(), 0, 5));
    Ref message = vm::text(count, " mẫu nến không nhận đúng bốn cột ", vm::join_str(", ", price_inputs), ": ",
                           vm::join_str(", ", first),
                           ". Bảng chỉ báo được sinh cho một phiên bản TA-Lib khác — chạy lại "
                           "`python -m codegen.snapshot_talib`.");
    vm::raise_coded(error, message, "VM_TA_UNAVAILABLE");
  }
  if (PyTuple_Size(catalogue.ptr()) > 0) set_global("_MAU_NEN"_n, catalogue);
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
  if (PyList_Size(takers.ptr()) > 0) set_global("_NHAN_PENETRATION"_n, result);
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
  if (PyBool_Check(penetration.ptr()) || !(PyLong_Check(penetration.ptr()) || PyFloat_Check(penetration.ptr()))) {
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
  Ref overrides = (!cot_ghi_de.is_none() && PyDict_Size(cot_ghi_de.ptr()) > 0) ? cot_ghi_de.ref() : vm::dict();
  Ref price_inputs = vm::global("COT_NEN"_n);
  Ref bad = vm::list();
  for (Ref key : vm::iterate(overrides)) {
    if (!vm::contains(price_inputs, key)) vm::append(bad, key);
  }
  if (PyList_Size(bad.ptr()) > 0) {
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
// Native buffers of the scan
// ---------------------------------------------------------------------------

// A C-contiguous buffer exported by a Python object, released when it goes.
class View {
 public:
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() { release(); }

  // Exports `o`; false when it has no such buffer (no error is left set).
  bool take(Handle o, bool writable = false) {
    release();
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o.ptr(), &view_, flags) == 0) {
      held_ = true;
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError)) {
      vm::throw_current();
    }
    PyErr_Clear();
    return false;
  }
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

  // The item code in native byte order ('d', 'i', 'q', ...), or 0 when the
  // items are stored in the other byte order or described otherwise.
  char code() const {
    const char* f = view_.format ? view_.format : "B";
    if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little) ||
        ((*f == '>' || *f == '!') && std::endian::native == std::endian::big)) {
      ++f;
    }
    return (f[0] != 0 && f[1] == 0) ? f[0] : 0;
  }
  bool is_float64() const { return code() == 'd' && view_.itemsize == 8; }
  // 1, 2, 4 or 8 for an integer of that size (signed when `is_signed`), else 0.
  int integer_size(bool& is_signed) const {
    const char c = code();
    if (c == 0 || !std::strchr("bhilqnBHILQN?", c)) return 0;
    is_signed = std::strchr("bhilqn", c) != nullptr;
    const Py_ssize_t s = view_.itemsize;
    return (s == 1 || s == 2 || s == 4 || s == 8) ? static_cast<int>(s) : 0;
  }
  int ndim() const { return view_.ndim; }
  Py_ssize_t itemsize() const { return view_.itemsize; }
  Py_ssize_t count() const { return view_.itemsize > 0 ? view_.len / view_.itemsize : 0; }
  template <class T>
  T* data() const {
    return static_cast<T*>(view_.buf);
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Numpy's entry points that the scan uses, read once per scan.
struct Numpy {
  Ref module, empty, asarray, contiguous, nan, intp, int64, float64, dtype;
  Numpy() : module(vm::import("numpy"_n)) {
    dtype = vm::getattr(module, "dtype"_n);
    empty = vm::getattr(module, "empty"_n);
    asarray = vm::getattr(module, "asarray"_n);
    contiguous = vm::getattr(module, "ascontiguousarray"_n);
    nan = vm::getattr(module, "nan"_n);
    intp = vm::getattr(module, "intp"_n);
    int64 = vm::getattr(module, "int64"_n);
    float64 = vm::getattr(module, "float64"_n);
  }
  // A new, uninitialised one-dimensional array, exported writable into `view`.
  Ref make(Py_ssize_t n, const char* dtype, View& view) const {
    Ref array = vm::call(empty, n, dtype);
    if (!view.take(array, true)) vm::raise(PyExc_SystemError, "numpy.empty gave no writable buffer");
    return array;
  }
  Ref kind_of(Handle array) const { return vm::getattr(vm::getattr(array, "dtype"_n), "kind"_n); }
};

// One price column as a float64 vector of `n` values, exported into `view`.
Ref price_vector(const Numpy& np, Ref array, Handle name, Py_ssize_t n, View& view) {
  if (!view.take(array) || !view.is_float64()) {
    array = vm::call_with(np.contiguous, vm::tuple(array), vm::kwargs("dtype"_n, np.float64));
    if (!view.take(array) || !view.is_float64()) vm::raise(PyExc_SystemError, "numpy gave no float64 buffer");
  }
  if (view.ndim() != 1 || view.count() != n) {
    Ref error = vm::exception_class("ValidationError"_n);
    Ref message = vm::text("`", vm::global("HAM"_n), "`: cột `", name,
                           "` phải cho đúng một giá trị số mỗi dòng (", n, " dòng), nhận ",
                           view.count(), " giá trị trong ", view.ndim(), " chiều.");
    vm::raise_coded(error, message, "VM_TA_INPUT");
  }
  return array;
}

template <class T>
void read_positions(const View& view, std::vector<Py_ssize_t>& out) {
  const T* p = view.data<T>();
  const Py_ssize_t n = view.count();
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<Py_ssize_t>(p[i]);
}

// The row positions of one group in time order, as `sap_theo_thoi_gian`
// gave them, checked against the frame's `n` rows.
void group_order(const Numpy& np, Ref order, Py_ssize_t n, std::vector<Py_ssize_t>& out) {
  View view;
  bool is_signed = false;
  if (!view.take(order) || view.ndim() > 1 || view.code() == '?' || view.integer_size(is_signed) == 0) {
    order = vm::call(np.asarray, order);
    Ref kind = np.kind_of(order);
    if (!vm::equal(kind, vm::str("i")) && !vm::equal(kind, vm::str("u"))) {
      vm::raise(PyExc_IndexError, "arrays used as indices must be of integer type");
    }
    order = vm::call_with(np.contiguous, vm::tuple(order), vm::kwargs("dtype"_n, np.intp));
    if (!view.take(order) || view.integer_size(is_signed) == 0) {
      vm::raise(PyExc_SystemError, "numpy gave no integer buffer");
    }
  }
  if (view.ndim() > 1) vm::raise(PyExc_IndexError, "the order of a group must be one-dimensional");
  switch (view.integer_size(is_signed)) {
    case 1: is_signed ? read_positions<int8_t>(view, out) : read_positions<uint8_t>(view, out); break;
    case 2: is_signed ? read_positions<int16_t>(view, out) : read_positions<uint16_t>(view, out); break;
    case 4: is_signed ? read_positions<int32_t>(view, out) : read_positions<uint32_t>(view, out); break;
    default: is_signed ? read_positions<int64_t>(view, out) : read_positions<uint64_t>(view, out); break;
  }
  for (Py_ssize_t p : out) {
    if (p < 0 || p >= n) vm::raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", p, n);
  }
}

// The rows run from out[0] up by one: the group can be handed on as views.
bool is_run(const std::vector<Py_ssize_t>& order) {
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (order[i] != order[0] + static_cast<Py_ssize_t>(i)) return false;
  }
  return true;
}

// values[order] as a new float64 array.
Ref gather(const Numpy& np, const double* values, const std::vector<Py_ssize_t>& order) {
  View out;
  Ref array = np.make(static_cast<Py_ssize_t>(order.size()), "float64", out);
  double* dst = out.data<double>();
  for (std::size_t i = 0; i < order.size(); ++i) dst[i] = values[order[i]];
  return array;
}

// The hits of a scan: row position, pattern code and signal of each, written
// straight into the three result arrays.  The arrays grow in place
// (`ndarray.resize`, a realloc underneath) and are cut to the hit count at
// the end, so they are allocated once and copied at most once, when the
// groups' runs of hits must be put in another order.
class Hits {
 public:
  Hits(const Numpy& np, Py_ssize_t capacity) : np_(np), capacity_(std::max<Py_ssize_t>(capacity, 256)) {
    position_ = np.make(capacity_, "int64", position_view_);
    code_ = np.make(capacity_, "int32", code_view_);
    signal_ = np.make(capacity_, "int32", signal_view_);
  }

  // Room for `more` hits after the ones written.
  void reserve(Py_ssize_t more) {
    if (used_ + more > capacity_) resize(std::max(capacity_ + capacity_ / 2, used_ + more));
  }
  int64_t* position() const { return position_view_.data<int64_t>() + used_; }
  int32_t* code() const { return code_view_.data<int32_t>() + used_; }
  int32_t* signal() const { return signal_view_.data<int32_t>() + used_; }
  Py_ssize_t used() const { return used_; }
  void advance(Py_ssize_t written) { used_ += written; }

  // A run of hits written together: its first hit and how many.
  struct Run {
    Py_ssize_t start, count;
  };

  // Puts the runs, which cover every hit written, in the order given.
  void arrange(const std::vector<Run>& runs) {
    View views[3];
    Ref arrays[3] = {np_.make(capacity_, "int64", views[0]), np_.make(capacity_, "int32", views[1]),
                     np_.make(capacity_, "int32", views[2])};
    const View* sources[3] = {&position_view_, &code_view_, &signal_view_};
    const std::size_t sizes[3] = {sizeof(int64_t), sizeof(int32_t), sizeof(int32_t)};
    for (int i = 0; i < 3; ++i) {
      char* to = views[i].data<char>();
      const char* from = sources[i]->data<char>();
      for (const Run& run : runs) {
        const std::size_t bytes = static_cast<std::size_t>(run.count) * sizes[i];
        std::memcpy(to, from + static_cast<std::size_t>(run.start) * sizes[i], bytes);
        to += bytes;
      }
    }
    position_view_.release();
    code_view_.release();
    signal_view_.release();
    position_ = std::move(arrays[0]);
    code_ = std::move(arrays[1]);
    signal_ = std::move(arrays[2]);
    if (!position_view_.take(position_, true) || !code_view_.take(code_, true) || !signal_view_.take(signal_, true)) {
      vm::raise(PyExc_SystemError, "numpy gave no writable buffer");
    }
  }

  // The three arrays, cut to the hits written: (positions, codes, signals).
  Ref finish() {
    resize(used_);
    return vm::tuple(position_, code_, signal_);
  }

 private:
  void resize(Py_ssize_t capacity) {
    Ref* arrays[] = {&position_, &code_, &signal_};
    View* views[] = {&position_view_, &code_view_, &signal_view_};
    for (int i = 0; i < 3; ++i) {
      views[i]->release();
      vm::call_with(vm::getattr(*arrays[i], "resize"_n), vm::tuple(capacity), vm::kwargs("refcheck"_n, false));
      if (!views[i]->take(*arrays[i], true)) vm::raise(PyExc_SystemError, "numpy gave no writable buffer");
    }
    capacity_ = capacity;
  }

  const Numpy& np_;
  Py_ssize_t capacity_;
  Py_ssize_t used_ = 0;
  Ref position_, code_, signal_;
  View position_view_, code_view_, signal_view_;
};

// The hits of one group as TA-Lib gives them, pattern after pattern: the bar
// of each (its offset in the group's time order) and its signal.  Kept
// between groups so that its room is allocated once.
class GroupHits {
 public:
  void clear() {
    used_ = 0;
    starts_.clear();
  }
  // The hits written from now on belong to the next pattern.
  void next_pattern() { starts_.push_back(used_); }

  void reserve(Py_ssize_t more) {
    if (used_ + more > static_cast<Py_ssize_t>(bar_.size())) {
      const std::size_t size = std::max(bar_.size() + bar_.size() / 2, static_cast<std::size_t>(used_ + more));
      bar_.resize(size);
      signal_.resize(size);
    }
  }
  Py_ssize_t* bar() { return bar_.data() + used_; }
  int32_t* signal() { return signal_.data() + used_; }
  void advance(Py_ssize_t written) { used_ += written; }

  // Writes the group's hits after those of the earlier groups, ordered by
  // bar and, at one bar, by pattern in `by_name` order (pattern codes, each
  // once); `order` maps bars to row positions.
  void write_sorted(const std::vector<Py_ssize_t>& order, const std::vector<int32_t>& by_name, Hits& hits) {
    if (used_ == 0) return;
    const std::size_t bars = order.size();
    slots_.assign(bars + 1, 0);
    for (Py_ssize_t k = 0; k < used_; ++k) ++slots_[static_cast<std::size_t>(bar_[k]) + 1];
    for (std::size_t b = 1; b <= bars; ++b) slots_[b] += slots_[b - 1];
    hits.reserve(used_);
    int64_t* position = hits.position();
    int32_t* codes = hits.code();
    int32_t* signal = hits.signal();
    for (int32_t code : by_name) {
      const auto p = static_cast<std::size_t>(code);
      const Py_ssize_t end = p + 1 < starts_.size() ? starts_[p + 1] : used_;
      for (Py_ssize_t k = starts_[p]; k < end; ++k) {
        const auto b = static_cast<std::size_t>(bar_[k]);
        const Py_ssize_t to = slots_[b]++;
        position[to] = order[b];
        codes[to] = code;
        signal[to] = signal_[k];
      }
    }
    hits.advance(used_);
  }

 private:
  Py_ssize_t used_ = 0;
  std::vector<Py_ssize_t> starts_;
  std::vector<Py_ssize_t> bar_;
  std::vector<int32_t> signal_;
  std::vector<Py_ssize_t> slots_;
};

enum class Sign { Any, Positive, Negative };

template <Sign S, class T>
inline bool is_hit(T v) {
  if constexpr (S == Sign::Any) return v != 0;
  else if constexpr (S == Sign::Positive) return v > 0;
  else if constexpr (std::is_signed_v<T>) return v < 0;
  else return false;
}

// Sixteen items of which none is nonzero.
template <class T>
inline bool zero_block(const T* p) {
  T any = 0;
  for (int j = 0; j < 16; ++j) any |= p[j];
  return any == 0;
}

// Collects the hits of one output of a group of `rows` bars in one pass.
// Most bars hold no pattern: the output is read sixteen items at a time,
// blocks of zeros are skipped whole, and the items of any other block are
// written out without branches, the write position moving on only past a hit.
template <Sign S, class T>
void collect(const T* out, Py_ssize_t count, Py_ssize_t rows, GroupHits& hits) {
  // An output longer than the group can only have zeros past its end.
  for (Py_ssize_t j = rows; j < count; ++j) {
    if (is_hit<S>(out[j])) vm::raise(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", j, rows);
  }
  count = std::min(count, rows);
  auto write = [&](Py_ssize_t from, Py_ssize_t to) {
    hits.reserve(to - from);
    Py_ssize_t* bar = hits.bar();
    int32_t* signal = hits.signal();
    Py_ssize_t w = 0;
    for (Py_ssize_t j = from; j < to; ++j) {
      const T v = out[j];
      bar[w] = j;
      signal[w] = static_cast<int32_t>(static_cast<int64_t>(v));
      w += is_hit<S>(v) ? 1 : 0;
    }
    hits.advance(w);
  };
  Py_ssize_t k = 0;
  for (; k + 16 <= count; k += 16) {
    if (!zero_block(out + k)) write(k, k + 16);
  }
  if (k < count) write(k, count);
}

template <class T>
void collect(const T* out, Py_ssize_t count, Sign sign, Py_ssize_t rows, GroupHits& hits) {
  switch (sign) {
    case Sign::Any: collect<Sign::Any>(out, count, rows, hits); break;
    case Sign::Positive: collect<Sign::Positive>(out, count, rows, hits); break;
    case Sign::Negative: collect<Sign::Negative>(out, count, rows, hits); break;
  }
}

// Walks one TA-Lib output once and collects its hits as the next pattern's.
void find_hits(const Numpy& np, Ref out, Handle pattern, Sign sign, Py_ssize_t rows, GroupHits& hits) {
  View view;
  bool is_signed = false;
  if (!view.take(out) || view.integer_size(is_signed) == 0) {
    out = vm::call(np.asarray, out);
    Ref kind = np.kind_of(out);
    if (!vm::equal(kind, vm::str("i")) && !vm::equal(kind, vm::str("u")) && !vm::equal(kind, vm::str("b"))) {
      Ref dtype = vm::str_of(vm::getattr(out, "dtype"_n));
      vm::raise(PyExc_TypeError, "call must return an integer array for %U, got dtype %U", pattern.ptr(),
                dtype.ptr());
    }
    out = vm::call_with(np.contiguous, vm::tuple(out), vm::kwargs("dtype"_n, np.int64));
    if (!view.take(out) || view.integer_size(is_signed) == 0) vm::raise(PyExc_SystemError, "numpy gave no buffer");
  }
  hits.next_pattern();
  const Py_ssize_t count = view.count();
  switch (view.integer_size(is_signed)) {
    case 1:
      is_signed ? collect(view.data<int8_t>(), count, sign, rows, hits)
                : collect(view.data<uint8_t>(), count, sign, rows, hits);
      break;
    case 2:
      is_signed ? collect(view.data<int16_t>(), count, sign, rows, hits)
                : collect(view.data<uint16_t>(), count, sign, rows, hits);
      break;
    case 4:
      is_signed ? collect(view.data<int32_t>(), count, sign, rows, hits)
                : collect(view.data<uint32_t>(), count, sign, rows, hits);
      break;
    default:
      is_signed ? collect(view.data<int64_t>(), count, sign, rows, hits)
                : collect(view.data<uint64_t>(), count, sign, rows, hits);
      break;
  }
}

// ---------------------------------------------------------------------------
// Order of the result rows
// ---------------------------------------------------------------------------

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
    const bool numpy_dtype = vm::check_int(PyObject_IsInstance(dtype.ptr(), np.dtype.ptr())) == 1;
    if (numpy_dtype && kind && vm::is_str(kind) && vm::contains("iubf"_n, kind)) {
      return read_numbers(vm::call_method(column, "to_numpy"_n), false, 0);
    }
    if (vm::check_int(PyObject_IsInstance(dtype.ptr(), vm::getattr(pandas, "CategoricalDtype"_n).ptr())) == 1) {
      Ref codes = vm::getattr(vm::getattr(column, "cat"_n), "codes"_n);
      return read_numbers(vm::call_method(codes, "to_numpy"_n), true, -1);
    }
    const bool text = (numpy_dtype && kind && vm::equal(kind, "O"_n)) ||
                      vm::check_int(PyObject_IsInstance(dtype.ptr(), vm::getattr(pandas, "StringDtype"_n).ptr())) == 1;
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
    if (!PyUnicode_CheckExact(x) || !PyUnicode_CheckExact(y)) return unknown;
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

  template <class From, class To>
  static void copy(const View& view, std::vector<To>& out) {
    const From* p = view.data<From>();
    out.assign(p, p + view.count());
  }

  // A numeric buffer; `missing`, when `has_missing`, is the integer that
  // stands for a missing value.
  bool read_numbers(Handle array, bool has_missing, int64_t missing) {
    View view;
    if (!view.take(array) || view.ndim() != 1) return false;
    has_missing_ = has_missing;
    missing_ = missing;
    bool is_signed = false;
    if (view.code() == 'd' && view.itemsize() == 8) {
      kind_ = Kind::Float;
      copy<double>(view, float_);
      return true;
    }
    if (view.code() == 'f' && view.itemsize() == 4) {
      kind_ = Kind::Float;
      copy<float>(view, float_);
      return true;
    }
    switch (view.integer_size(is_signed)) {
      case 1: is_signed ? copy<int8_t>(view, signed_) : copy<uint8_t>(view, unsigned_); break;
      case 2: is_signed ? copy<int16_t>(view, signed_) : copy<uint16_t>(view, unsigned_); break;
      case 4: is_signed ? copy<int32_t>(view, signed_) : copy<uint32_t>(view, unsigned_); break;
      case 8: is_signed ? copy<int64_t>(view, signed_) : copy<uint64_t>(view, unsigned_); break;
      default: return false;
    }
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
  View objects_view_;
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

// ---------------------------------------------------------------------------
// Candlestick pattern scan
// ---------------------------------------------------------------------------

// One pattern as the loop calls it: its name and its keywords (none when
// it takes none).
struct Pattern {
  Ref name;
  Ref keywords;
};

// The pattern codes ordered by the patterns' names, alike names in code
// order; the codes as they are unless every name is a str.
std::vector<int32_t> names_in_order(const std::vector<Pattern>& patterns) {
  std::vector<int32_t> codes(patterns.size());
  for (std::size_t p = 0; p < codes.size(); ++p) codes[p] = static_cast<int32_t>(p);
  for (const Pattern& p : patterns) {
    if (!PyUnicode_CheckExact(p.name.ptr())) return codes;
  }
  std::stable_sort(codes.begin(), codes.end(), [&](int32_t a, int32_t b) {
    return PyUnicode_Compare(patterns[static_cast<std::size_t>(a)].name.ptr(),
                             patterns[static_cast<std::size_t>(b)].name.ptr()) < 0;
  });
  return codes;
}

// Scans the frame group by group and hands the hits to the table builder
// already in the table's order.
Ref quet(Handle frame, Handle which, Handle direction, Handle penetration, Handle cot_ghi_de, Handle by) {
  Numpy np;
  Ref bridge = bridge_module();
  Ref split = split_module();
  Ref validation_error = vm::exception_class("ValidationError"_n);

  // Options.
  Ref scanned = vm::check(PySequence_Tuple(sibling("_chon_mau"_n, which).ptr()));
  Ref kept_sign = sibling("_chuan_hoa_chieu"_n, direction);
  Ref keywords_of = sibling("_tham_so"_n, scanned, penetration);
  Ref inputs = sibling("_cot_vao"_n, frame, cot_ghi_de);
  Ref function_name = vm::global("HAM"_n);

  // Time column, dataset, key column and groups.
  Ref time_column = vm::call_method(split, "cot_thoi_gian"_n, frame);
  if (time_column.is_none()) {
    Ref names = vm::join_str("` hoặc `", vm::getattr(split, "COT_THOI_GIAN"_n));
    Ref columns = vm::join_str(", ", vm::getattr(frame, "columns"_n));
    Ref message = vm::text("`", function_name, "` cần một cột thời gian (`", names,
                           "`) nhưng frame không có. Một lần bắt mẫu mà không biết nó rơi vào phiên nào thì "
                           "không dùng được vào việc gì. Các cột đang có: ",
                           columns, ".");
    vm::raise_coded(validation_error, message, "VM_TA_INPUT");
  }
  Ref dataset = vm::str(vm::equal(time_column, "date"_n) ? "ta.patterns" : "ta.patterns_intraday");
  Ref key_column = vm::call_method(split, "chon_cot_khoa"_n, frame, by);
  sibling("_kiem_cot_khoa"_n, key_column, time_column);
  Ref groups_of_rows = vm::call_method(split, "vi_tri_nhom"_n, frame, key_column);

  // The four price columns, converted once for the whole frame.
  const Py_ssize_t n = vm::len(frame);
  Ref prices[4];
  View price_views[4];
  {
    Py_ssize_t i = 0;
    for (Ref name : vm::iterate(inputs)) {
      if (i == 4) break;
      Ref column = vm::call_method(split, "lay_cot"_n, frame, name, function_name);
      Ref array = vm::call_with(vm::getattr(column, "to_numpy"_n), vm::tuple(),
                                vm::kwargs("dtype"_n, "float64", "na_value"_n, np.nan));
      prices[i] = price_vector(np, std::move(array), name, n, price_views[i]);
      ++i;
    }
    if (i != 4) vm::raise(PyExc_ValueError, "four input columns are needed, got %zd", i);
  }

  // Lookback: the largest over the chosen patterns.
  Ref lookbacks = vm::list();
  Ref lookback_fn = vm::getattr(bridge, "lookback"_n);
  for (Ref m : vm::iterate(scanned)) vm::append(lookbacks, vm::call(lookback_fn, m, vm::getitem(keywords_of, m)));
  Ref lookback = vm::call(vm::builtin("max"_n), lookbacks);

  sibling("_canh_bao_nhom_ngan"_n, key_column, groups_of_rows, lookback);
  vm::call_method(split, "kiem_thu_tu"_n, frame, key_column, groups_of_rows, function_name);
  Ref times = vm::call_method(vm::getitem(frame, time_column), "to_numpy"_n);

  // Missing cells: NaN where any of the four prices of a row is missing.
  const double* o = price_views[0].data<double>();
  const double* h = price_views[1].data<double>();
  const double* l = price_views[2].data<double>();
  const double* c = price_views[3].data<double>();
  Py_ssize_t first_missing = -1;
  for (Py_ssize_t r = 0; r < n && first_missing < 0; ++r) {
    if (std::isnan(o[r]) || std::isnan(h[r]) || std::isnan(l[r]) || std::isnan(c[r])) first_missing = r;
  }
  Ref missing;
  View missing_view;
  if (first_missing >= 0) {
    missing = np.make(n, "float64", missing_view);
    double* m = missing_view.data<double>();
    const double nan = std::nan("");
    for (Py_ssize_t r = 0; r < n; ++r) {
      m[r] = (std::isnan(o[r]) || std::isnan(h[r]) || std::isnan(l[r]) || std::isnan(c[r])) ? nan : 0.0;
    }
  }

  // The patterns in scan order; a pattern's code is its position here.
  std::vector<Pattern> patterns;
  for (Ref m : vm::iterate(scanned)) {
    Ref kw = vm::getitem(keywords_of, m);
    if (!vm::is_dict(kw)) {
      Ref copy = vm::dict();
      vm::check_int(PyDict_Merge(copy.ptr(), kw.ptr(), 1));
      kw = copy;
    }
    patterns.push_back({m, PyDict_Size(kw.ptr()) > 0 ? kw : Ref()});
  }
  Sign sign = Sign::Any;
  if (!kept_sign.is_none()) sign = vm::equal(kept_sign, "tang"_n) ? Sign::Positive : Sign::Negative;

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
  struct GroupRun {
    Py_ssize_t row;  // a row of the group, which holds its key
    Hits::Run run;
  };
  std::vector<GroupRun> runs;
  std::vector<Py_ssize_t> order;
  Ref groups = vm::check(PyMapping_Items(groups_of_rows.ptr()));
  for (Ref entry : vm::iterate(groups)) {
    Ref label = vm::check(PySequence_GetItem(entry.ptr(), 0));
    Ref group_rows = vm::check(PySequence_GetItem(entry.ptr(), 1));
    group_order(np, vm::call(order_fn, group_rows, times), n, order);
    const Py_ssize_t rows = static_cast<Py_ssize_t>(order.size());

    // The group's series: views when its rows already lie in time order,
    // else one gathered copy each.
    Ref series[4];
    if (rows > 0 && is_run(order)) {
      for (int i = 0; i < 4; ++i) {
        series[i] = vm::check(PySequence_GetSlice(prices[i].ptr(), order[0], order[0] + rows));
      }
    } else {
      for (int i = 0; i < 4; ++i) series[i] = gather(np, price_views[i].data<double>(), order);
    }

    if (missing) {
      const double* m = missing_view.data<double>();
      Ref item = vm::call_method(split, "kiem_nan_giua"_n, gather(np, m, order), label, function_name);
      bool every_bar_missing = rows > 0;
      for (Py_ssize_t k = 0; k < rows && every_bar_missing; ++k) every_bar_missing = std::isnan(m[order[k]]);
      if (!item.is_none()) vm::append(reported, item);
      // A group without one complete bar can hold no pattern, and TA-Lib
      // may refuse it: it is named in the missing-cells warning instead.
      if (every_bar_missing) {
        if (item.is_none()) vm::append(reported, vm::str_of(label));
        continue;
      }
    }

    group_hits.clear();
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      Ref args = vm::tuple(patterns[p].name, series[0], series[1], series[2], series[3]);
      Ref out = vm::check(PyObject_Call(call_fn.ptr(), args.ptr(), patterns[p].keywords.ptr()));
      find_hits(np, std::move(out), patterns[p].name, sign, rows, group_hits);
    }
    const Py_ssize_t start = hits.used();
    group_hits.write_sorted(order, by_name, hits);
    if (hits.used() > start) runs.push_back({order[0], {start, hits.used() - start}});
  }

  sibling("_canh_bao_o_thieu"_n, reported);

  if (!key_column.is_none() && runs.size() > 1) {
    ColumnOrder keys;
    if (keys.read(np, vm::getitem(frame, key_column))) {
      bool known = true;
      std::vector<GroupRun> by_key = runs;
      std::stable_sort(by_key.begin(), by_key.end(), [&](const GroupRun& a, const GroupRun& b) {
        const int c = keys.compare(a.row, b.row);
        if (c == ColumnOrder::unknown) known = false;
        return c == -1;
      });
      bool moved = false;
      for (std::size_t g = 0; g < runs.size() && !moved; ++g) moved = by_key[g].run.start != runs[g].run.start;
      if (known && moved) {
        std::vector<Hits::Run> arranged;
        for (const GroupRun& g : by_key) arranged.push_back(g.run);
        hits.arrange(arranged);
      }
    }
  }

  Ref joined = hits.finish();
  Handle positions = PyTuple_GetItem(joined.ptr(), 0);
  Handle codes = PyTuple_GetItem(joined.ptr(), 1);
  Handle signals = PyTuple_GetItem(joined.ptr(), 2);
  Ref result = sibling("_dung_frame"_n, frame, dataset, key_column, time_column, scanned, positions, codes, signals);
  vm::call_with(vm::global("_gan_attrs"_n), vm::tuple(result, frame),
                vm::kwargs("ten_dataset"_n, dataset, "cot_khoa"_n, key_column, "mau"_n, scanned, "cot_vao"_n, inputs,
                           "penetration"_n, penetration, "chieu"_n, kept_sign, "lookback"_n, lookback));
  return result;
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
  if (PyList_Size(short_groups.ptr()) == 0) return;

  Ref function_name = vm::global("HAM"_n);
  const Py_ssize_t count = PyList_Size(short_groups.ptr());
  Ref grouping = text_of(vm::call_method(split, "ten_nhom"_n, cot_khoa));
  Ref needed = vm::str_of(vm::check(PyNumber_Add(can.ptr(), vm::int_(1).ptr())));
  Ref listed = text_of(vm::call_method(split, "liet_ke"_n, short_groups));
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
  Ref listed = text_of(vm::call_method(split, "liet_ke"_n, hong, 5));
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

// Reads a one-dimensional integer buffer into `out`; false when `o` exports
// none.
bool read_integers(Handle o, std::vector<Py_ssize_t>& out) {
  View view;
  bool is_signed = false;
  if (!view.take(o) || view.ndim() != 1 || view.code() == '?' || view.integer_size(is_signed) == 0) return false;
  switch (view.integer_size(is_signed)) {
    case 1: is_signed ? read_positions<int8_t>(view, out) : read_positions<uint8_t>(view, out); break;
    case 2: is_signed ? read_positions<int16_t>(view, out) : read_positions<uint16_t>(view, out); break;
    case 4: is_signed ? read_positions<int32_t>(view, out) : read_positions<uint32_t>(view, out); break;
    default: is_signed ? read_positions<int64_t>(view, out) : read_positions<uint64_t>(view, out); break;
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
  View positive_view;
  if (positive_view.take(positive) && positive_view.code() == '?' && positive_view.ndim() == 1) {
    // The two directions typed once; a hit takes the first when its signal
    // is positive, else the second.
    Ref both = typed(vm::call(where, vm::call(array, vm::tuple(true, false)), up, down), "direction"_n);
    View choice_view;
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
