// Building, converting, calling and inspecting Python objects.
#pragma once

#include <cmath>
#include <concepts>
#include <string>
#include <string_view>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "core.hpp"

namespace vm {

// ---------------------------------------------------------------------------
// C++ value -> new Python object
// ---------------------------------------------------------------------------

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref int_(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref float_(double v) { return check(PyFloat_FromDouble(v)); }
inline Ref str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Converts the usual C++ values to Python objects; a Handle is shared.
template <class T>
Ref to_py(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Ref> && !std::is_lvalue_reference_v<T>) {
    return std::move(v);  // a temporary is taken over, not shared (see call below)
  } else if constexpr (std::is_base_of_v<Handle, D>) {
    return Handle(v).ref();
  } else if constexpr (std::is_same_v<D, PyObject*>) {
    return Ref::borrow(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) return int_(static_cast<long long>(v));
    else return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  } else if constexpr (std::is_floating_point_v<D>) {
    return float_(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return str(std::string_view(v));
  } else {
    static_assert(sizeof(D) == 0, "no conversion of this C++ type to a Python object");
  }
}

template <class... A>
Ref tuple(A&&... items) {
  Ref t = check(PyTuple_New(sizeof...(A)));
  Py_ssize_t i = 0;
  ((check_int(PyTuple_SetItem(t.ptr(), i++, to_py(std::forward<A>(items)).release()))), ...);
  return t;
}
inline Ref list(Py_ssize_t n = 0) { return check(PyList_New(n)); }
inline Ref dict() { return check(PyDict_New()); }
inline Ref set(Handle iterable = {}) { return check(PySet_New(iterable.ptr())); }
inline Ref frozenset(Handle iterable = {}) { return check(PyFrozenSet_New(iterable.ptr())); }
inline void set_add(Handle s, Handle v) { check_int(PySet_Add(s.ptr(), v.ptr())); }

// Formats like PyUnicode_FromFormat (%s is UTF-8, %U a str, %R the repr,
// %S the str of an object).
inline Ref format(const char* fmt, ...) {
  va_list va;
  va_start(va, fmt);
  PyObject* r = PyUnicode_FromFormatV(fmt, va);
  va_end(va);
  return check(r);
}

// Text put together from pieces: UTF-8 C strings and str objects.  The
// library's messages are mostly Vietnamese, and PyUnicode_FromFormat (behind
// vm::format and vm::raise) takes an ASCII format only, so messages are
// joined instead:  vm::concat({"`", name, "` phải là chuỗi."})
class TextPiece {
 public:
  TextPiece(const char* s) : text_(str(s)) {}              // NOLINT: implicit by design
  TextPiece(std::string_view s) : text_(str(s)) {}         // NOLINT
  TextPiece(const std::string& s) : text_(str(s)) {}       // NOLINT
  TextPiece(Handle s) : text_(s.ref()) {                   // NOLINT
    if (!PyUnicode_Check(s.ptr())) {
      Ref tn = check(PyType_GetName(s.type()));
      raise(PyExc_TypeError, "can only concatenate str (not \"%U\") to str", tn.ptr());
    }
  }
  TextPiece(const Ref& s) : TextPiece(Handle(s)) {}        // NOLINT
  PyObject* ptr() const { return text_.ptr(); }

 private:
  Ref text_;
};

inline Ref concat(std::initializer_list<TextPiece> pieces) {
  Ref parts = check(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
  Py_ssize_t i = 0;
  for (const TextPiece& p : pieces) check_int(PyTuple_SetItem(parts.ptr(), i++, Py_NewRef(p.ptr())));
  return check(PyUnicode_Join(str("").ptr(), parts.ptr()));
}

// ---------------------------------------------------------------------------
// Python object -> C++ value
// ---------------------------------------------------------------------------

inline bool truthy(Handle o) { return check_int(PyObject_IsTrue(o.ptr())) != 0; }

inline double as_double(Handle o) {
  double d = PyFloat_AsDouble(o.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw_current();
  return d;
}
inline long long as_longlong(Handle o) {
  long long v = PyLong_AsLongLong(o.ptr());
  if (v == -1 && PyErr_Occurred()) throw_current();
  return v;
}
inline Py_ssize_t as_ssize(Handle o) {
  Py_ssize_t v = PyLong_AsSsize_t(o.ptr());
  if (v == -1 && PyErr_Occurred()) throw_current();
  return v;
}
// UTF-8 text of a str; the view lives as long as the str does.
inline std::string_view as_utf8(Handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw_current();
  return {p, static_cast<std::size_t>(n)};
}

// The bytes of a bytes object; the view lives as long as the object does.
inline std::string_view as_bytes(Handle b) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  check_int(PyBytes_AsStringAndSize(b.ptr(), &p, &n));
  return {p, static_cast<std::size_t>(n)};
}

// ---------------------------------------------------------------------------
// Type tests
// ---------------------------------------------------------------------------

inline bool is_exact(Handle o, PyTypeObject* t) noexcept { return Py_IS_TYPE(o.ptr(), t); }
inline bool is_str(Handle o) noexcept { return PyUnicode_CheckExact(o.ptr()); }
inline bool is_int(Handle o) noexcept { return PyLong_CheckExact(o.ptr()); }
inline bool is_float(Handle o) noexcept { return PyFloat_CheckExact(o.ptr()); }
inline bool is_dict(Handle o) noexcept { return PyDict_CheckExact(o.ptr()); }
inline bool is_list(Handle o) noexcept { return PyList_CheckExact(o.ptr()); }
inline bool is_tuple(Handle o) noexcept { return PyTuple_CheckExact(o.ptr()); }
inline bool is_bool(Handle o) noexcept { return PyBool_Check(o.ptr()); }
// bytes, bytearray or memoryview (subclasses included): raw bytes, not text.
inline bool is_bytes_like(Handle o) noexcept {
  return PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()) || PyMemoryView_Check(o.ptr());
}
inline bool isinstance(Handle o, Handle cls) {
  return check_int(PyObject_IsInstance(o.ptr(), cls.ptr())) != 0;
}
inline bool issubclass(Handle c, Handle cls) {
  return check_int(PyObject_IsSubclass(c.ptr(), cls.ptr())) != 0;
}

// The type of an object, `type(o)`, borrowed (the object keeps it alive),
// and a static or heap type object as an object.
inline Handle type_object(PyTypeObject* t) noexcept { return Handle(reinterpret_cast<PyObject*>(t)); }
inline Handle type_of(Handle o) noexcept { return type_object(o.type()); }

// `type.__name__`
inline Ref type_name(PyTypeObject* t) { return check(PyType_GetName(t)); }
// The name of a type as the interpreter shows it in messages: its qualified
// name, preceded by its module unless that is the built-ins.
inline Ref qualified_type_name(PyTypeObject* t) {
  Ref qual = check(PyType_GetQualName(t));
  Ref mod = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (PyUnicode_Check(mod.ptr()) && PyUnicode_CompareWithASCIIString(mod.ptr(), "builtins") != 0) {
    return format("%U.%U", mod.ptr(), qual.ptr());
  }
  return qual;
}

// ---------------------------------------------------------------------------
// Object protocol
// ---------------------------------------------------------------------------

inline Ref getattr(Handle o, Handle name) { return check(PyObject_GetAttr(o.ptr(), name.ptr())); }
// The attribute, or an empty Ref when the object has none (AttributeError).
inline Ref getattr_opt(Handle o, Handle name) {
  PyObject* r = PyObject_GetAttr(o.ptr(), name.ptr());
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
  }
  return Ref::steal(r);
}
inline void setattr(Handle o, Handle name, Handle v) {
  check_int(PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()));
}
inline bool hasattr(Handle o, Handle name) { return bool(getattr_opt(o, name)); }

inline Ref getitem(Handle o, Handle key) { return check(PyObject_GetItem(o.ptr(), key.ptr())); }
inline void setitem(Handle o, Handle key, Handle v) {
  check_int(PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()));
}
inline bool contains(Handle container, Handle item) {
  return check_int(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}
inline Py_ssize_t len(Handle o) { return check_size(PyObject_Size(o.ptr())); }
inline Ref repr(Handle o) { return check(PyObject_Repr(o.ptr())); }
// format(value, spec): the value as an f-string shows it with that spec
// (`format_value(x, "")` is f"{x}", `format_value(x, ".2f")` is f"{x:.2f}").
inline Ref format_value(Handle value, std::string_view spec) {
  Ref s = str(spec);
  return check(PyObject_Format(value.ptr(), s.ptr()));
}
inline Ref str_of(Handle o) { return check(PyObject_Str(o.ptr())); }
// Rich comparisons, as the interpreter does them (named like the operator
// module's: lt is a < b, ...).
inline bool compare(Handle a, Handle b, int op) {
  return check_int(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) != 0;
}
inline bool equal(Handle a, Handle b) { return compare(a, b, Py_EQ); }
inline bool lt(Handle a, Handle b) { return compare(a, b, Py_LT); }
inline bool le(Handle a, Handle b) { return compare(a, b, Py_LE); }
inline bool gt(Handle a, Handle b) { return compare(a, b, Py_GT); }
inline bool ge(Handle a, Handle b) { return compare(a, b, Py_GE); }
inline Py_hash_t hash(Handle o) {
  Py_hash_t h = PyObject_Hash(o.ptr());
  if (h == -1) throw_current();
  return h;
}

// Exact dicts: the item, or an empty Ref when the key is absent.
inline Ref dict_get(Handle d, Handle key) {
  PyObject* r = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!r && PyErr_Occurred()) throw_current();
  return Ref::borrow(r);
}
// mapping.get(key): None when the key is absent; an exact dict directly.
inline Ref mapping_get(Handle mapping, Handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!r && PyErr_Occurred()) throw_current();
    return Ref::borrow(r ? r : Py_None);
  }
  return check(PyObject_CallMethodObjArgs(mapping.ptr(), "get"_n.ptr(), key.ptr(), nullptr));
}
inline void dict_set(Handle d, Handle key, Handle v) {
  check_int(PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()));
}
inline void append(Handle l, Handle v) { check_int(PyList_Append(l.ptr(), v.ptr())); }

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// The objects of a call are owned by the call itself for its length: a
// temporary `Ref` handed to it (`vm::call(vm::getattr(engine, "fetch"_n), ...)`)
// is taken over, anything else borrowed again.  A temporary of the caller's
// expression would otherwise live until that expression ends, which, in
// `co_await vm::call(...)`, is after the coroutine resumes: across the
// suspension, where the garbage collector cannot see it.
namespace detail {
template <class T>
Ref adopt(T&& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Ref> && !std::is_lvalue_reference_v<T>) {
    return std::move(v);
  } else {
    return Handle(v).ref();
  }
}
}  // namespace detail

template <class F, class... A>
Ref call(F&& f, A&&... args) {
  Ref fn = detail::adopt(std::forward<F>(f));
  if constexpr (sizeof...(A) == 0) {
    return check(PyObject_CallNoArgs(fn.ptr()));
  } else {
    Ref t = tuple(std::forward<A>(args)...);
    return check(PyObject_Call(fn.ptr(), t.ptr(), nullptr));
  }
}
// Calls with a tuple of positional arguments and a dict of keywords (or none).
template <class F, class A, class K = Handle>
Ref call_with(F&& f, A&& args, K&& kwargs = K()) {
  Ref fn = detail::adopt(std::forward<F>(f));
  Ref positional = detail::adopt(std::forward<A>(args));
  Ref keywords = detail::adopt(std::forward<K>(kwargs));
  return check(PyObject_Call(fn.ptr(), positional.ptr(), keywords.ptr()));
}

// A dict of keyword arguments:  kwargs("code"_n, "VM_CONFIG", "retry_after"_n, 1.5)
inline void kwargs_fill(Handle) {}
template <class V, class... Rest>
void kwargs_fill(Handle d, Name key, V&& v, Rest&&... rest) {
  dict_set(d, key, to_py(std::forward<V>(v)));
  kwargs_fill(d, std::forward<Rest>(rest)...);
}
template <class... A>
Ref kwargs(A&&... pairs) {
  Ref d = dict();
  kwargs_fill(d, std::forward<A>(pairs)...);
  return d;
}

// obj.name(*args), without making a bound method.
template <class O, class... A>
Ref call_method(O&& o, Handle name, A&&... args) {
  Ref self = detail::adopt(std::forward<O>(o));
  Ref refs[] = {to_py(std::forward<A>(args))..., Ref()};
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return check(PyObject_CallMethodObjArgs(self.ptr(), name.ptr(), refs[I].ptr()..., nullptr));
  }(std::index_sequence_for<A...>{});
}

// ---------------------------------------------------------------------------
// Iteration:  for (Ref item : vm::iterate(obj)) { ... }
// ---------------------------------------------------------------------------

class Iterate {
 public:
  explicit Iterate(Handle o) : it_(check(PyObject_GetIter(o.ptr()))) {}

  class iterator {
   public:
    explicit iterator(Handle it) : it_(it) { advance(); }
    iterator() = default;
    Ref& operator*() { return cur_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator!=(const iterator& o) const { return cur_.ptr() != o.cur_.ptr(); }

   private:
    void advance() {
      cur_ = Ref::steal(PyIter_Next(it_.ptr()));
      if (!cur_ && PyErr_Occurred()) throw_current();
    }
    Handle it_;
    Ref cur_;
  };

  iterator begin() { return iterator(it_); }
  iterator end() { return iterator(); }

 private:
  Ref it_;
};
inline Iterate iterate(Handle o) { return Iterate(o); }

}  // namespace vm
