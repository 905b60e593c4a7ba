// `a, b = obj` from C++:
//
//   auto [key, value] = vm::unpack_pair(item);
//   auto [x, y, z] = vm::unpack<3>(item);
//
// Reads the iterable item by item as the interpreter does (an exact tuple or
// list of the right length directly), stopping at the first item too many:
//   "not enough values to unpack (expected 2, got 1)"
//   "too many values to unpack (expected 2)"
// An object that cannot be iterated is worded as the caller chooses:
//   NotIterable::interpreter  "cannot unpack non-iterable int object" when the
//                             type has no __iter__ and is no sequence, else the
//                             error of iter() itself (the interpreter's rule)
//   NotIterable::always       "cannot unpack non-iterable int object" for any
//                             TypeError of iter()
//   NotIterable::iter_error   the error of iter() as it is
//                             ("'int' object is not iterable")
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "object.hpp"

namespace vm {

enum class NotIterable : unsigned char { interpreter, always, iter_error };

namespace detail {
[[noreturn]] inline void not_iterable(Handle obj, NotIterable wording) {
  PyTypeObject* t = obj.type();
  bool rename = false;
  if (wording != NotIterable::iter_error && PyErr_ExceptionMatches(PyExc_TypeError)) {
    rename = wording == NotIterable::always ||
             (!PyType_GetSlot(t, Py_tp_iter) && !PySequence_Check(obj.ptr()));
  }
  if (!rename) throw_current();
  PyErr_Clear();
  Ref name = type_name(t);
  raise(PyExc_TypeError, "cannot unpack non-iterable %U object", name.ptr());
}

// Function objects rather than functions, so that argument-dependent lookup
// never makes a module's function of the same name ambiguous.
template <std::size_t N>
struct UnpackFn {
  static_assert(N > 0, "unpacking into no names");
  std::array<Ref, N> operator()(Handle obj, NotIterable wording = NotIterable::interpreter) const {
    std::array<Ref, N> out;
    const Py_ssize_t n = static_cast<Py_ssize_t>(N);
    if ((is_tuple(obj) && PyTuple_Size(obj.ptr()) == n) || (is_list(obj) && PyList_Size(obj.ptr()) == n)) {
      const bool t = is_tuple(obj);
      for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref::borrow(t ? PyTuple_GetItem(obj.ptr(), i) : PyList_GetItem(obj.ptr(), i));
      }
      return out;
    }
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) not_iterable(obj, wording);
    Ref iter = Ref::steal(it);
    for (std::size_t i = 0; i < N; ++i) {
      out[i] = Ref::steal(PyIter_Next(iter.ptr()));
      if (!out[i]) {
        if (PyErr_Occurred()) throw_current();
        raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
              static_cast<Py_ssize_t>(i));
      }
    }
    Ref extra = Ref::steal(PyIter_Next(iter.ptr()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (PyErr_Occurred()) throw_current();
    return out;
  }
};

struct UnpackPairFn {
  std::pair<Ref, Ref> operator()(Handle obj, NotIterable wording = NotIterable::interpreter) const {
    auto [a, b] = UnpackFn<2>{}(obj, wording);
    return {std::move(a), std::move(b)};
  }
};
}  // namespace detail

template <std::size_t N>
inline constexpr detail::UnpackFn<N> unpack{};
inline constexpr detail::UnpackPairFn unpack_pair{};

}  // namespace vm
