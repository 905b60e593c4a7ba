// Owning references, interned names and the error model shared by every
// native module of velmora._core.
//
// Rules of the layer:
//  * A `Ref` owns one reference; a `Handle` borrows one.  No module calls
//    Py_INCREF / Py_DECREF itself.
//  * A raised Python exception travels through C++ as `vm::Error`, which owns
//    the exception (type, value, traceback).  Every entry point that Python
//    calls puts it back with `vm::detail::translate_exception()`.
//  * Every function here that can fail throws `vm::Error`; none returns a
//    null pointer.
//  * Threads ended at interpreter exit: once the interpreter starts
//    finalising, any other thread that asks for the GIL is ended by a forced
//    unwind (pthread_exit), which runs the destructors of its native frames
//    without the GIL.  Every catch-all of the layer lets that unwind pass
//    (`catch (const detail::forced_unwind&) { throw; }` first), and every
//    destructor that touches Python first asks `detail::holds_gil()`: on a
//    thread without the GIL it leaves the objects alone, since the process
//    is ending and touching them would corrupt the interpreter.
#pragma once

#ifndef Py_LIMITED_API
#error "velmora's native modules are built against the limited API"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#if defined(__GLIBCXX__) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VM_HAS_FORCED_UNWIND 1
#endif
#include <dlfcn.h>

namespace vm {

class Ref;

namespace detail {

// The exception object of a forced unwind (a thread ended by pthread_exit).
// It must never be swallowed: a catch-all rethrows it before anything else.
#ifdef VM_HAS_FORCED_UNWIND
using forced_unwind = abi::__forced_unwind;
#else
struct forced_unwind {};  // this runtime ends threads without unwinding them
#endif

// A clause `catch (const forced_unwind&)` binds its reference to no object:
// the unwind carries no C++ exception.  UBSan's null check reports that
// binding, so each function that holds such a clause opts out of that one
// check (and of no other).
#if defined(__GNUC__) || defined(__clang__)
#define VM_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define VM_CATCHES_FORCED_UNWIND
#endif

// Whether this thread holds the GIL, and so may call the C API now.  Every
// destructor that touches Python asks this first: once the interpreter
// finalises, a daemon thread that asks for the GIL back is ended by a forced
// unwind, and the destructors of its native frames then run on a thread
// without a thread state.  Such a thread must not touch any object; what it
// owned is left to the ending process.
//
// From 3.12 the current thread state is kept per thread, and the limited
// API's PyThreadState_GetDict() answers null exactly when this thread has
// none.  On 3.11 the current thread state is one per process (the GIL's
// holder), so that call would answer for another thread; there the public
// PyGILState_Check(), which the limited API of 3.11 does not declare, is
// looked up once in the running interpreter.
//
// Until the interpreter's exit begins, every owner is destroyed with the GIL
// held, so the question is asked only after it: the module's `atexit`
// callback (registered at initialisation, see module.hpp) marks that moment,
// which comes before the interpreter ends any thread, and the thread it runs
// on, the one that finalises the interpreter.  That thread holds the GIL to
// the end.  Another thread may still hold it while the interpreter is
// initialised (the `atexit` callbacks after ours run Python code, and so may
// other threads meanwhile); once the interpreter is finalised it never
// does again, and it must not ask the interpreter either: on 3.11, once
// Py_FinalizeEx has deleted its thread-state key, PyGILState_Check() answers
// yes on every thread.
inline std::atomic<std::thread::id> exiting_thread{};
inline std::atomic<bool> interpreter_exiting{false};

inline void note_interpreter_exit() noexcept {
  exiting_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  interpreter_exiting.store(true, std::memory_order_release);
}

using gil_check_fn = int (*)();
inline gil_check_fn find_gil_check() noexcept {
  if (Py_Version >= 0x030C0000) return nullptr;
  return reinterpret_cast<gil_check_fn>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
}
// Asks the running interpreter; only while it is initialised.
inline bool this_thread_holds_gil() noexcept {
  static const gil_check_fn gil_check = find_gil_check();
  if (gil_check) return gil_check() != 0;
  if (Py_Version >= 0x030C0000) return PyThreadState_GetDict() != nullptr;
  return true;  // a 3.11 without the symbol: the best answer left
}
inline bool holds_gil() noexcept {
  if (!interpreter_exiting.load(std::memory_order_acquire)) return true;
  if (exiting_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return true;
  return Py_IsInitialized() && this_thread_holds_gil();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Borrowed view
// ---------------------------------------------------------------------------

// A borrowed reference.  Valid as long as somebody else keeps the object.
class Handle {
 public:
  constexpr Handle() noexcept = default;
  constexpr Handle(PyObject* p) noexcept : p_(p) {}  // NOLINT: implicit by design

  PyObject* ptr() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool is(Handle o) const noexcept { return p_ == o.p_; }
  bool is_none() const noexcept { return p_ == Py_None; }
  PyTypeObject* type() const noexcept { return Py_TYPE(p_); }

  Ref ref() const;  // a new owning reference to the same object

 protected:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Owning reference
// ---------------------------------------------------------------------------

class Ref : public Handle {
 public:
  constexpr Ref() noexcept = default;
  Ref(const Ref& o) noexcept : Handle(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : Handle(o.p_) { o.p_ = nullptr; }
  ~Ref() {
    if (p_ && detail::holds_gil()) Py_DECREF(p_);
  }

  Ref& operator=(const Ref& o) noexcept {
    Ref tmp(o);
    swap(tmp);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref tmp(std::move(o));
    swap(tmp);
    return *this;
  }

  // Takes over a new reference (which may be null).
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference to a borrowed pointer (which may be null).
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }

  // Gives the reference away to the caller.
  [[nodiscard]] PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() noexcept {
    Ref tmp;
    swap(tmp);
  }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
};

inline Ref Handle::ref() const { return Ref::borrow(p_); }

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// A raised Python exception, owned by a C++ exception object.
class Error final : public std::exception {
 public:
  // Takes the current Python error; one must be set.
  static Error fetch() noexcept {
    Error e;
    PyErr_Fetch(&e.type_, &e.value_, &e.tb_);
    if (!e.type_) {
      e.type_ = Py_NewRef(PyExc_SystemError);
      e.value_ = PyUnicode_FromString("error return without exception set");
    }
    return e;
  }

  Error(Error&& o) noexcept : type_(o.type_), value_(o.value_), tb_(o.tb_) {
    o.type_ = o.value_ = o.tb_ = nullptr;
  }
  Error(const Error& o) noexcept : type_(o.type_), value_(o.value_), tb_(o.tb_) {
    Py_XINCREF(type_);
    Py_XINCREF(value_);
    Py_XINCREF(tb_);
  }
  Error& operator=(Error o) noexcept {
    std::swap(type_, o.type_);
    std::swap(value_, o.value_);
    std::swap(tb_, o.tb_);
    return *this;
  }
  ~Error() override {
    if (!(type_ || value_ || tb_) || !detail::holds_gil()) return;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(tb_);
  }

  // Makes this the current Python error again; the object is empty afterwards.
  void restore() noexcept {
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
  }

  // True when the exception is an instance of `exc_type` (a class or a tuple).
  bool matches(PyObject* exc_type) const noexcept {
    return type_ && PyErr_GivenExceptionMatches(type_, exc_type);
  }

  // The exception instance, normalised on first use, its traceback attached.
  Handle value() noexcept {
    normalize();
    return value_;
  }
  Handle type() const noexcept { return type_; }

  // Reports what it owns to the garbage collector (tp_traverse's visit).
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(type_);
    Py_VISIT(value_);
    Py_VISIT(tb_);
    return 0;
  }

  const char* what() const noexcept override { return "Python exception"; }

 private:
  Error() noexcept = default;
  void normalize() noexcept {
    if (!type_) return;
    PyErr_NormalizeException(&type_, &value_, &tb_);
    if (tb_ && value_) PyException_SetTraceback(value_, tb_);
  }

  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// Throws the current Python error.
[[noreturn]] inline void throw_current() { throw Error::fetch(); }

// The common pattern: a C API result that is null on error.
inline Ref check(PyObject* p) {
  if (!p) throw_current();
  return Ref::steal(p);
}
// Same for C API calls that return -1 on error.
inline int check_int(int r) {
  if (r == -1 && PyErr_Occurred()) throw_current();
  return r;
}
inline Py_ssize_t check_size(Py_ssize_t r) {
  if (r == -1 && PyErr_Occurred()) throw_current();
  return r;
}

// Raises `exc_type` with a message formatted like PyUnicode_FromFormat.
[[noreturn]] inline void raise(PyObject* exc_type, const char* fmt, ...) {
  va_list va;
  va_start(va, fmt);
  PyObject* msg = PyUnicode_FromFormatV(fmt, va);
  va_end(va);
  if (msg) {
    PyErr_SetObject(exc_type, msg);
    Py_DECREF(msg);
  }
  throw_current();
}

namespace detail {
// What `raise x` makes of x: an exception instance as it is, an exception
// class called with no arguments; anything else (a rebound class that
// returns a string, say) is the interpreter's TypeError, naming its type.
inline Ref exception_to_raise(Handle exc) {
  if (PyExceptionInstance_Check(exc.ptr())) return exc.ref();
  if (PyExceptionClass_Check(exc.ptr())) {
    Ref made = check(PyObject_CallNoArgs(exc.ptr()));
    if (PyExceptionInstance_Check(made.ptr())) return made;
    Ref tn = check(PyType_GetName(made.type()));
    raise(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %U", exc.ptr(),
          tn.ptr());
  }
  Ref tn = check(PyType_GetName(exc.type()));
  raise(PyExc_TypeError, "exceptions must derive from BaseException, not %U", tn.ptr());
}
}  // namespace detail

// Raises an exception instance (or class) as `raise exc` does.
[[noreturn]] inline void raise(Handle exc) {
  Ref instance = detail::exception_to_raise(exc);
  PyErr_SetObject(reinterpret_cast<PyObject*>(instance.type()), instance.ptr());
  throw_current();
}

// exc.__cause__ = cause (as `raise exc from cause` sets it); both must be
// exception instances, anything else is left alone.
inline void set_cause(Handle exc, Handle cause) noexcept {
  if (PyExceptionInstance_Check(exc.ptr()) && PyExceptionInstance_Check(cause.ptr())) {
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
  }
}
// exc.__context__ = context (as raising inside an `except` block sets it).
inline void set_context(Handle exc, Handle context) noexcept {
  if (PyExceptionInstance_Check(exc.ptr()) && PyExceptionInstance_Check(context.ptr()) && !exc.is(context)) {
    PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
  }
}

// Raises `exc` with `cause` as its __cause__ and __context__, like
// `raise exc from cause` inside the handler of `cause`.  `exc` is checked as
// `raise` checks it: what a rebound error class returns may be anything.
[[noreturn]] inline void raise_from(Handle exc, Error& cause) {
  Ref instance = detail::exception_to_raise(exc);
  Handle c = cause.value();
  if (c) {
    PyException_SetCause(instance.ptr(), Py_NewRef(c.ptr()));
    if (!instance.is(c)) PyException_SetContext(instance.ptr(), Py_NewRef(c.ptr()));
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw_current();
}

// ---------------------------------------------------------------------------
// Interned names:  "environ"_n
// ---------------------------------------------------------------------------

template <std::size_t N>
struct fixed_string {
  char s[N];
  constexpr fixed_string(const char (&a)[N]) { std::copy_n(a, N, s); }  // NOLINT
};

// A borrowed interned str that lives as long as the process.
class Name : public Handle {
 public:
  explicit constexpr Name(PyObject* p) noexcept : Handle(p) {}
  const char* c_str() const noexcept {
    Py_ssize_t n;
    return PyUnicode_AsUTF8AndSize(p_, &n);
  }
};

namespace detail {
// Interned strings are kept for the life of the process: they are never
// released, so no destructor runs after the interpreter is gone.
inline PyObject* intern(const char* s) {
  PyObject* p = PyUnicode_InternFromString(s);
  if (!p) throw_current();
  return p;
}
template <fixed_string S>
PyObject* interned() {
  static PyObject* p = intern(S.s);
  return p;
}
}  // namespace detail

inline namespace literals {
template <fixed_string S>
Name operator""_n() {
  return Name(detail::interned<S>());
}
}  // namespace literals

// A name known only at run time, kept for the life of the process as the
// literals are (for a table made once at initialisation).
inline Name lasting_name(const char* s) { return Name(detail::intern(s)); }

// A name known only at run time (for example from a table).
inline Ref name(std::string_view s) {
  Ref r = check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  PyObject* p = r.release();
  PyUnicode_InternInPlace(&p);
  return Ref::steal(p);
}

// ---------------------------------------------------------------------------
// Entry-point conversion
// ---------------------------------------------------------------------------

namespace detail {
// To be called inside `catch (...)`: turns the C++ exception in flight into
// the current Python error.  Returns null for the convenience of callers.
// A forced unwind is not an error: it goes on, unchanged.
VM_CATCHES_FORCED_UNWIND inline PyObject* translate_exception() {
  try {
    throw;
  } catch (const forced_unwind&) {
    throw;
  } catch (Error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "native error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
  return nullptr;
}

// To be called inside `catch (...)`: the C++ exception in flight as a
// vm::Error, a vm::Error as it is, any other as an entry point would convert
// it (std::bad_alloc is MemoryError).  A forced unwind goes on, unchanged.
VM_CATCHES_FORCED_UNWIND inline Error caught_as_error() {
  try {
    throw;
  } catch (const forced_unwind&) {
    throw;
  } catch (Error& e) {
    return std::move(e);
  } catch (...) {
    translate_exception();
    return Error::fetch();
  }
}
}  // namespace detail

// Runs `body` and converts a C++ exception into the current Python error.
// For C callbacks:  return vm::guard([&] { ...; return ref; });
// A forced unwind passes through (see above); these are therefore not noexcept.
template <class F>
VM_CATCHES_FORCED_UNWIND PyObject* guard(F&& body) {
  try {
    return std::forward<F>(body)().release();
  } catch (const detail::forced_unwind&) {
    throw;
  } catch (...) {
    return detail::translate_exception();
  }
}
// One row of a table of constants: a name and its value (a module's float
// constants, its fixed texts, header names with their keys).
template <class T>
struct Named {
  const char* name;
  T value;
};

template <class F>
VM_CATCHES_FORCED_UNWIND int guard_int(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const detail::forced_unwind&) {
    throw;
  } catch (...) {
    detail::translate_exception();
    return -1;
  }
}

}  // namespace vm
