// velmora._core.ta.patterns: the native buffers and arrays of the scan.
//
// A part of patterns.cpp, included by it alone (its names stay private to
// that module).  The four price columns are read once as float64 buffers;
// each group goes to TA-Lib as views of them, or as one gathered copy when
// its rows are not already contiguous and in time order; each TA-Lib output
// is walked once through its buffer, and the hits go straight into the three
// result arrays (row position, pattern code, signal), in the order of the
// result table.
#pragma once

#include <vm/vm.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

using namespace vm::prelude;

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
  Ref make(Py_ssize_t n, const char* dtype, vm::Buffer& view) const {
    Ref array = vm::call(empty, n, dtype);
    if (!view.take(array, true)) vm::raise(PyExc_SystemError, "numpy.empty gave no writable buffer");
    return array;
  }
  Ref kind_of(Handle array) const { return vm::getattr(vm::getattr(array, "dtype"_n), "kind"_n); }
};

// One price column as a float64 vector of `n` values, exported into `view`.
Ref price_vector(const Numpy& np, Ref array, Handle name, Py_ssize_t n, vm::Buffer& view) {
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

// The items of an integer buffer as positions, into `out`.
void read_positions(const vm::Buffer& view, std::vector<Py_ssize_t>& out) {
  const Py_ssize_t n = view.count();
  out.resize(static_cast<std::size_t>(n));
  view.visit_integers([&](const auto* p) {
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<Py_ssize_t>(p[i]);
  });
}

// Reads a one-dimensional integer buffer (bools excepted) into `out`; false
// when `o` exports none.
bool read_integers(Handle o, std::vector<Py_ssize_t>& out) {
  vm::Buffer view;
  if (!view.take(o) || view.ndim() != 1 || view.code() == '?' || !view.holds_integers()) return false;
  read_positions(view, out);
  return true;
}

// The row positions of one group in time order, as `sap_theo_thoi_gian`
// gave them, checked against the frame's `n` rows.
void group_order(const Numpy& np, Ref order, Py_ssize_t n, std::vector<Py_ssize_t>& out) {
  vm::Buffer view;
  if (!view.take(order) || view.ndim() > 1 || view.code() == '?' || !view.holds_integers()) {
    order = vm::call(np.asarray, order);
    Ref kind = np.kind_of(order);
    if (!vm::equal(kind, vm::str("i")) && !vm::equal(kind, vm::str("u"))) {
      vm::raise(PyExc_IndexError, "arrays used as indices must be of integer type");
    }
    order = vm::call_with(np.contiguous, vm::tuple(order), vm::kwargs("dtype"_n, np.intp));
    if (!view.take(order) || !view.holds_integers()) vm::raise(PyExc_SystemError, "numpy gave no integer buffer");
  }
  if (view.ndim() > 1) vm::raise(PyExc_IndexError, "the order of a group must be one-dimensional");
  read_positions(view, out);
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
  vm::Buffer out;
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
    vm::Buffer views[3];
    Ref arrays[3] = {np_.make(capacity_, "int64", views[0]), np_.make(capacity_, "int32", views[1]),
                     np_.make(capacity_, "int32", views[2])};
    const vm::Buffer* sources[3] = {&position_view_, &code_view_, &signal_view_};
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
    vm::Buffer* views[] = {&position_view_, &code_view_, &signal_view_};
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
  vm::Buffer position_view_, code_view_, signal_view_;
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
  vm::Buffer view;
  if (!view.take(out) || !view.holds_integers()) {
    out = vm::call(np.asarray, out);
    Ref kind = np.kind_of(out);
    if (!vm::equal(kind, vm::str("i")) && !vm::equal(kind, vm::str("u")) && !vm::equal(kind, vm::str("b"))) {
      Ref dtype = vm::str_of(vm::getattr(out, "dtype"_n));
      vm::raise(PyExc_TypeError, "call must return an integer array for %U, got dtype %U", pattern.ptr(),
                dtype.ptr());
    }
    out = vm::call_with(np.contiguous, vm::tuple(out), vm::kwargs("dtype"_n, np.int64));
    if (!view.take(out) || !view.holds_integers()) vm::raise(PyExc_SystemError, "numpy gave no buffer");
  }
  hits.next_pattern();
  const Py_ssize_t count = view.count();
  view.visit_integers([&](const auto* items) { collect(items, count, sign, rows, hits); });
}

}  // namespace
