// A native view of an object's memory through the buffer protocol.
//
//   vm::Buffer prices;
//   if (prices.take(array) && prices.is_float64()) {
//     const double* p = prices.data<double>();   // prices.count() items
//   }
//   vm::Buffer out;
//   if (!out.take(array, true)) ...              // writable, or false
//   positions.visit_integers([&](const auto* items) { ... });
//
// The buffer is C-contiguous, described by its item format, and held until
// release() or the end of the Buffer: while it is held the exporter keeps
// its memory where it is (a numpy array refuses to be resized).  A Buffer is
// neither copied nor moved: some exporters point into the view itself.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core.hpp"

namespace vm {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // On a thread without the GIL (one being ended at exit, see core.hpp) the
  // buffer is left to the ending process.
  ~Buffer() {
    if (held_ && detail::holds_gil()) PyBuffer_Release(&view_);
  }

  // Exports `o` (writable when asked), releasing what was held before; false
  // when `o` has no such buffer (BufferError, TypeError or ValueError of the
  // exporter; no error is left set).  Any other error is thrown.
  bool take(Handle o, bool writable = false) {
    release();
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(o.ptr(), &view_, flags) == 0) {
      held_ = true;
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw_current();
    }
    PyErr_Clear();
    return false;
  }
  // Gives the buffer back to its exporter now.
  void release() noexcept {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

  // The struct-module code of one item in native byte order ('d', 'i', 'q',
  // '?', 'O', ...), or 0 when the items are stored in the other byte order
  // or described by more than one code.
  char code() const noexcept {
    const char* f = view_.format ? view_.format : "B";
    if (*f == '@' || *f == '=' || (*f == '<' && std::endian::native == std::endian::little) ||
        ((*f == '>' || *f == '!') && std::endian::native == std::endian::big)) {
      ++f;
    }
    return (f[0] != 0 && f[1] == 0) ? f[0] : 0;
  }
  bool is_float64() const noexcept { return code() == 'd' && view_.itemsize == 8; }
  // Integers of 1, 2, 4 or 8 bytes, signed or not; a bool ('?') counts as an
  // unsigned byte.
  bool holds_integers() const noexcept { return integer_size() != 0; }

  // Calls `visit(items)` with the items as a `const T*`, T the C++ integer
  // type of their size and signedness (uint8_t for bools); false, without
  // calling it, when they are no integers.
  template <class Visit>
  bool visit_integers(Visit&& visit) const {
    const char c = code();
    const bool is_signed = c != 0 && std::strchr("bhilqn", c) != nullptr;
    switch (integer_size()) {
      case 1: return visit_as<int8_t, uint8_t>(is_signed, visit);
      case 2: return visit_as<int16_t, uint16_t>(is_signed, visit);
      case 4: return visit_as<int32_t, uint32_t>(is_signed, visit);
      case 8: return visit_as<int64_t, uint64_t>(is_signed, visit);
      default: return false;
    }
  }

  int ndim() const noexcept { return view_.ndim; }
  Py_ssize_t itemsize() const noexcept { return view_.itemsize; }
  // The number of items (over every dimension).
  Py_ssize_t count() const noexcept { return view_.itemsize > 0 ? view_.len / view_.itemsize : 0; }
  template <class T>
  T* data() const noexcept {
    return static_cast<T*>(view_.buf);
  }

 private:
  template <class Signed, class Unsigned, class Visit>
  bool visit_as(bool is_signed, Visit& visit) const {
    if (is_signed) visit(data<const Signed>());
    else visit(data<const Unsigned>());
    return true;
  }
  // 1, 2, 4 or 8 for integer items of that size, else 0.
  int integer_size() const noexcept {
    const char c = code();
    if (c == 0 || !std::strchr("bhilqnBHILQN?", c)) return 0;
    const Py_ssize_t s = view_.itemsize;
    return (s == 1 || s == 2 || s == 4 || s == 8) ? static_cast<int>(s) : 0;
  }

  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace vm
