// The await bridge: C++20 coroutines that Python sees as coroutine objects.
//
// A native coroutine function returns `vm::Task`.  The function type (see
// function.hpp) wraps the task in a Python coroutine object, which asyncio
// drives with send(), throw() and close() like any other coroutine.
//
// Inside the task, `co_await x` takes any Python awaitable (a coroutine, a
// future, another native coroutine, or a `vm::Task`) and delegates to it the
// way `yield from` does: what it yields goes out to the event loop, what the
// loop sends or throws goes in to it, and its return value (or exception)
// comes back at the `co_await`.  A Python exception surfaces as `vm::Error`;
// left uncaught, it leaves the coroutine unchanged.
//
// The frame of a task is destroyed as soon as the task finishes, is closed,
// or is collected; closing a suspended task first throws GeneratorExit into
// it (after closing the awaitable it was waiting on), so C++ destructors and
// catch blocks run.  The coroutine object reports to the garbage collector
// the bound arguments it owns, the awaitable it waits on, the values and
// errors in transit, the `Ref` parameters its frame took by value, its
// `vm::Held` / `vm::HeldError` locals and what it keeps with
// `co_await vm::keep(ref)`, so cycles through a suspended coroutine are
// collected.  A plain `Ref` local is invisible to the collector (see
// include/vm/README.md).
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "args.hpp"
#include "context.hpp"

namespace vm {

class Task;

namespace detail {

struct Promise;

// What a suspended `co_await` waits on and resumes with.
struct AwaitState {
  Ref delegate;                   // the iterator being delegated to
  Ref sent;                       // the value the co_await resumes with
  std::optional<Error> pending;   // or the error it raises
};

// Turns an awaitable into the iterator that `await` delegates to.
inline Ref awaitable_iter(Handle aw) {
  PyTypeObject* t = aw.type();
  if (t == ctx.coroutine_type) return aw.ref();
  auto am_await = reinterpret_cast<unaryfunc>(PyType_GetSlot(t, Py_am_await));
  if (!am_await) {
    // A generator-based coroutine (types.coroutine) is awaited as it is.
    constexpr long kIterableCoroutine = 0x100;  // CO_ITERABLE_COROUTINE
    Ref generator_type = import_from("types"_n, "GeneratorType"_n);
    if (t == reinterpret_cast<PyTypeObject*>(generator_type.ptr()) &&
        (as_longlong(getattr(getattr(aw, "gi_code"_n), "co_flags"_n)) & kIterableCoroutine)) {
      return aw.ref();
    }
    Ref tn = type_name(t);
    raise(PyExc_TypeError, "object %U can't be used in 'await' expression", tn.ptr());
  }
  Ref it = check(am_await(aw.ptr()));
  if (!PyIter_Check(it.ptr())) {
    Ref tn = type_name(it.type());
    raise(PyExc_TypeError, "__await__() returned non-iterator of type '%U'", tn.ptr());
  }
  return it;
}

struct Awaiter {
  AwaitState* st;
  Ref iter;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P>) noexcept {
    st->delegate = std::move(iter);
  }
  Ref await_resume() {
    if (st->pending) {
      Error e = std::move(*st->pending);
      st->pending.reset();
      throw e;
    }
    return std::move(st->sent);
  }
};

Ref wrap_task(Task&& t, Handle name, Handle qualname, Args* owned_args, Handle owner = {});

// `co_await vm::keep(ref)`: hands a reference over to the coroutine object.
struct Keep {
  Ref value;
};
struct KeepAwaiter {
  std::vector<Ref>* kept;
  Ref value;
  bool await_ready() const noexcept { return true; }  // never suspends
  void await_suspend(std::coroutine_handle<>) noexcept {}
  Handle await_resume() {
    kept->push_back(std::move(value));
    return kept->back();
  }
};

// The references a frame declares for the collector: an intrusive circular
// list whose head is in the promise.  A `vm::Held` made while a frame runs
// (see `running_frame`) links itself in and unlinks when it goes, on a
// thread that may touch Python: the collector walks the list with the GIL
// held, and a thread ended at exit (see core.hpp) unwinds without it, while
// the finalising thread may be collecting.  Such a node stays linked, and
// the collector never walks that frame's list again: the frame is left
// marked as running on the ended thread (see Promise::traverse).
struct TraceLink {
  TraceLink* prev = this;
  TraceLink* next = this;
  const void* owner = nullptr;
  int (*visit_fn)(const void*, visitproc, void*) = nullptr;

  TraceLink() noexcept = default;
  TraceLink(const TraceLink&) = delete;
  TraceLink& operator=(const TraceLink&) = delete;

  void link_into(TraceLink& head) noexcept {
    prev = head.prev;
    next = &head;
    head.prev->next = this;
    head.prev = this;
  }
  void unlink() noexcept {
    prev->next = next;
    next->prev = prev;
    prev = next = this;
  }
};

// The list of the frame whose code runs on this thread now (set around each
// resumption by the bridge), or null outside any native coroutine.
inline thread_local TraceLink* running_frame = nullptr;

// The promise of every native coroutine; the one a coroutine gets is a
// PromiseFor<its declared parameter types> (see the coroutine_traits below),
// which tells the collector of the frame's own `Ref` parameters.
struct Promise {
  Promise() noexcept = default;
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  AwaitState await;
  std::span<const Ref* const> parameters;  // the by-value Ref parameters, in the frame
  TraceLink held;                      // vm::Held locals of the frame
  std::thread::id running_on;          // the thread running the frame, if one is
  std::vector<Ref> kept;              // references the frame declared (vm::keep)
  Ref result;
  std::optional<Error> error;         // how the body ended, when by an exception
  const TypeRule* result_rule = nullptr;  // the declared result, checked at co_return

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }

  template <class T>
  void return_value(T&& v) {
    result = to_py(std::forward<T>(v));
    if (result_rule) result = check_result(*result_rule, std::move(result));
  }
  // Runs inside the frame's implicit catch-all; a forced unwind (the
  // thread is being ended) leaves the frame through it.
  void unhandled_exception() { error.emplace(caught_as_error()); }

  Awaiter await_transform(Handle aw) { return Awaiter{&await, awaitable_iter(aw)}; }
  Awaiter await_transform(const Ref& aw) { return await_transform(Handle(aw)); }
  // A temporary (`co_await vm::call(...)`) is taken over, so that across the
  // suspension only the delegate, which the collector sees, holds it.
  Awaiter await_transform(Ref&& aw) {
    Ref owned = std::move(aw);
    return await_transform(Handle(owned));
  }
  Awaiter await_transform(Task&& t);
  KeepAwaiter await_transform(Keep&& k) { return KeepAwaiter{&kept, std::move(k.value)}; }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(await.delegate.ptr());
    Py_VISIT(await.sent.ptr());
    if (await.pending) {
      if (int r = await.pending->traverse(visit, arg)) return r;
    }
    for (const Ref* r : parameters) Py_VISIT(r->ptr());
    // The Held locals of a frame that another thread is running are left
    // out: that thread let go of the GIL inside the frame, or was ended
    // there at exit, and locals that live across no suspension may be on its
    // stack.  (Leaving a reference out only keeps its object alive.)
    if (running_on == std::thread::id() || running_on == std::this_thread::get_id()) {
      for (const TraceLink* l = held.next; l != &held; l = l->next) {
        if (int r = l->visit_fn(l->owner, visit, arg)) return r;
      }
    }
    for (const Ref& r : kept) Py_VISIT(r.ptr());
    Py_VISIT(result.ptr());
    if (error) {
      if (int r = error->traverse(visit, arg)) return r;
    }
    return 0;
  }
};

// Whether a coroutine parameter declared as P is a reference the frame owns:
// a `Ref` (const or not) taken by value, copied into the frame.  A `Handle`,
// or a reference to a `Ref` the caller keeps, is not the frame's.
template <class P>
inline constexpr bool owned_by_frame = !std::is_reference_v<P> && std::is_same_v<std::remove_cv_t<P>, Ref>;

// The promise of a coroutine declared with parameters Params (a member
// function's object first).  The standard constructs it from lvalues naming
// the frame's copies of the parameters, in order: for a parameter declared
// by value that is the frame's own copy, for a reference parameter the
// caller's object.  Which is which comes from the declared types alone.
// (Clang before 16 leaves a lambda's object out of those lvalues: the
// declared types are then one more than the lvalues, and the first, the
// object, has none.)
template <class... Params>
struct PromiseFor final : Promise {
  // (Forwarding references: a compiler may name an rvalue reference
  // parameter as an xvalue.)
  template <class... Copies>
  explicit PromiseFor(Copies&&... copies) noexcept {
    if constexpr (sizeof...(Copies) == sizeof...(Params)) {
      take<Params...>(copies...);
    } else {
      static_assert(sizeof...(Copies) + 1 == sizeof...(Params), "one lvalue per declared parameter");
      take_after_object<Params...>(copies...);
    }
  }

  Task get_return_object() noexcept;

 private:
  template <class... Ps, class... Copies>
  void take(Copies&... copies) noexcept {
    static_assert(sizeof...(Copies) == sizeof...(Ps), "one lvalue per declared parameter");
    [[maybe_unused]] const Ref** next = owned_.data();
    (note<Ps>(copies, next), ...);
    parameters = owned_;
  }
  template <class Object, class... Ps, class... Copies>
  void take_after_object(Copies&... copies) noexcept {
    take<Ps...>(copies...);
  }
  template <class P, class Copy>
  static void note(Copy& copy, const Ref**& next) noexcept {
    if constexpr (owned_by_frame<P>) *next++ = &copy;
  }

  std::array<const Ref*, (std::size_t{owned_by_frame<Params>} + ... + 0)> owned_{};
};

// Around each resumption of a frame (by the bridge, with the GIL held): the
// frame runs on this thread, and its Held locals link into its list.  A
// thread ended at exit leaves the frame marked as running on it.
class RunningFrame {
 public:
  explicit RunningFrame(Promise& p) noexcept : p_(p), saved_(std::exchange(running_frame, &p.held)) {
    p_.running_on = std::this_thread::get_id();
  }
  ~RunningFrame() {
    running_frame = saved_;
    if (holds_gil()) p_.running_on = std::thread::id();
  }
  RunningFrame(const RunningFrame&) = delete;
  RunningFrame& operator=(const RunningFrame&) = delete;

 private:
  Promise& p_;
  TraceLink* saved_;
};

// Links a held value into the running frame's list, if a frame runs.
template <class Self>
void hold_in_running_frame(const Self* self, TraceLink& link) noexcept {
  link.owner = self;
  link.visit_fn = [](const void* owner, visitproc visit, void* arg) {
    return static_cast<const Self*>(owner)->traverse_held(visit, arg);
  };
  if (running_frame) link.link_into(*running_frame);
}

}  // namespace detail

// A `Ref` local of a native coroutine that the garbage collector sees while
// the frame is suspended:  vm::Held entered = vm::call(enter);
// Made while the frame runs, it is reported with the frame's other
// references until it goes out of scope.  Outside a native coroutine it is
// a plain Ref.  It stays where it was made (no copy, no move of the holder
// itself); assigning to it replaces the reference it holds.
class Held : public Ref {
 public:
  Held() noexcept { detail::hold_in_running_frame(this, link_); }
  Held(Ref value) noexcept : Ref(std::move(value)) { detail::hold_in_running_frame(this, link_); }  // NOLINT
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Ref value) noexcept {
    Ref::operator=(std::move(value));
    return *this;
  }
  ~Held() {  // before the reference goes, which may run Python code
    if (detail::holds_gil()) link_.unlink();
  }

  int traverse_held(visitproc visit, void* arg) const {
    Py_VISIT(ptr());
    return 0;
  }

 private:
  detail::TraceLink link_;
};

// The same for an error kept across a `co_await` (C++ forbids awaiting in a
// handler): `vm::HeldError failure;  ... catch (vm::Error& e) { failure.emplace(std::move(e)); }`.
class HeldError : public std::optional<Error> {
 public:
  HeldError() noexcept { detail::hold_in_running_frame(this, link_); }
  HeldError(const HeldError&) = delete;
  HeldError& operator=(const HeldError&) = delete;
  ~HeldError() {
    if (detail::holds_gil()) link_.unlink();
  }

  int traverse_held(visitproc visit, void* arg) const { return has_value() ? (**this).traverse(visit, arg) : 0; }

 private:
  detail::TraceLink link_;
};

// Keeps `ref` for as long as the coroutine lives and returns a borrowed
// handle to it:  Handle task = co_await vm::keep(vm::call(create_task, co));
// The coroutine reports what it keeps to the garbage collector, so a
// reference that may lead back to the coroutine across a `co_await` does not
// make an uncollectable cycle.
inline detail::Keep keep(Ref ref) { return detail::Keep{std::move(ref)}; }

// The return type of a native coroutine.  Move-only; owns its frame until it
// is handed to a Python coroutine object.
class Task {
 public:
  // A frame: its handle, and its promise as the common Promise.
  struct handle_type {
    std::coroutine_handle<> frame;
    detail::Promise* promise_of_frame = nullptr;

    explicit operator bool() const noexcept { return bool(frame); }
    detail::Promise& promise() const noexcept { return *promise_of_frame; }
    void resume() const { frame.resume(); }
    bool done() const noexcept { return frame.done(); }
    void destroy() const noexcept { frame.destroy(); }
  };

  explicit Task(handle_type h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }
  handle_type release() noexcept { return std::exchange(h_, {}); }
  void set_result_rule(const TypeRule* rule) noexcept { h_.promise().result_rule = rule; }

  // The Python coroutine object that runs this task.
  Ref into_python(Handle name = {}, Handle qualname = {}) && {
    return detail::wrap_task(std::move(*this), name, qualname, nullptr);
  }

 private:
  handle_type h_;
};

namespace detail {

template <class... Params>
Task PromiseFor<Params...>::get_return_object() noexcept {
  return Task(Task::handle_type{std::coroutine_handle<PromiseFor>::from_promise(*this), this});
}

inline Awaiter Promise::await_transform(Task&& t) {
  Ref co = std::move(t).into_python();
  return Awaiter{&await, std::move(co)};
}

// ---------------------------------------------------------------------------
// The Python coroutine object
// ---------------------------------------------------------------------------

enum class CoState : unsigned char { Created, Suspended, Running, Done };

struct CoroutineObject {
  PyObject_HEAD
  Task::handle_type h;  // the frame; empty once finished or closed
  Args* args;           // bound arguments of the call that made it, or null
  PyObject* name;
  PyObject* qualname;
  PyObject* owner;      // the function that made it (keeps its signature alive)
  PyObject* weakrefs;
  CoState state;
};

inline CoroutineObject* as_co(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }

// Destroys the frame (running the destructors of what it holds) and drops
// the arguments, which the frame borrows.  Safe to call more than once, also
// from code that what the frame releases runs: the coroutine is done first.
inline void co_release_frame(CoroutineObject* co) noexcept {
  auto h = std::exchange(co->h, {});
  std::unique_ptr<Args> args(std::exchange(co->args, nullptr));
  co->state = CoState::Done;
  if (h) h.destroy();
}

// Passes a thrown exception on to the awaitable being delegated to, as
// `yield from` does.  GeneratorExit closes it instead.  Returns nothing when
// the delegate's `throw` cannot be looked up: that error is set, and the
// coroutine stays suspended where it is, as a Python coroutine does.
inline std::optional<PySendResult> throw_into_delegate(Handle delegate, Error& exc, PyObject** out) {
  if (exc.matches(PyExc_GeneratorExit)) {
    // A close() that cannot be looked up is reported, and GeneratorExit goes
    // on into the frame.
    Ref close = Ref::steal(PyObject_GetAttr(delegate.ptr(), "close"_n.ptr()));
    if (!close) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(delegate.ptr());
      PyErr_Clear();
    } else {
      PyObject* r = PyObject_CallNoArgs(close.ptr());
      if (!r) return PYGEN_ERROR;  // the failure of close() replaces GeneratorExit
      Py_DECREF(r);
    }
    exc.restore();
    return PYGEN_ERROR;
  }
  Ref thrower = Ref::steal(PyObject_GetAttr(delegate.ptr(), "throw"_n.ptr()));
  if (!thrower) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    exc.restore();
    return PYGEN_ERROR;
  }
  Ref arg = exc.value().ref();
  PyObject* r = PyObject_CallFunctionObjArgs(thrower.ptr(), arg.ptr(), nullptr);
  if (r) {
    *out = r;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    Error stop = Error::fetch();
    *out = check(PyObject_GetAttrString(stop.value().ptr(), "value")).release();
    return PYGEN_RETURN;
  }
  return PYGEN_ERROR;
}

// Advances the coroutine: sends `value` into it, or throws `thrown` into it.
// Returns what PyIter_Send returns; on PYGEN_ERROR the error is set.
VM_CATCHES_FORCED_UNWIND inline PySendResult co_step(CoroutineObject* co, PyObject* value, std::optional<Error> thrown,
                            PyObject** out) {
  *out = nullptr;
  switch (co->state) {
    case CoState::Running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case CoState::Done:
      if (thrown) {
        thrown->restore();
      } else {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      }
      return PYGEN_ERROR;
    case CoState::Created:
      if (thrown) {  // nothing has run: the exception comes straight back
        co_release_frame(co);
        thrown->restore();
        return PYGEN_ERROR;
      }
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      break;
    case CoState::Suspended:
      break;
  }

  co->state = CoState::Running;
  Promise& p = co->h.promise();
  try {
    for (;;) {
      AwaitState& a = p.await;
      if (a.delegate) {
        PyObject* r = nullptr;
        PySendResult s;
        if (thrown) {
          std::optional<PySendResult> thrown_in = throw_into_delegate(a.delegate, *thrown, &r);
          thrown.reset();
          if (!thrown_in) {
            co->state = CoState::Suspended;
            return PYGEN_ERROR;
          }
          s = *thrown_in;
        } else {
          s = PyIter_Send(a.delegate.ptr(), value, &r);
        }
        if (s == PYGEN_NEXT) {
          co->state = CoState::Suspended;
          *out = r;
          return PYGEN_NEXT;
        }
        a.delegate.reset();
        if (s == PYGEN_RETURN) {
          a.sent = Ref::steal(r);
        } else {
          a.pending.emplace(Error::fetch());
        }
      } else if (thrown) {
        a.pending.emplace(std::move(*thrown));
        thrown.reset();
      }

      {
        RunningFrame running(p);
        co->h.resume();
      }

      if (co->h.done()) {
        Ref result = std::move(p.result);
        std::optional<Error> error = std::move(p.error);
        co_release_frame(co);
        if (error) {
          if (error->matches(PyExc_StopIteration)) {  // as PEP 479 has it
            Ref rt = check(PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration"));
            raise_from(rt, *error);
          }
          error->restore();
          return PYGEN_ERROR;
        }
        *out = result ? result.release() : Py_NewRef(Py_None);
        return PYGEN_RETURN;
      }
      // Suspended on a new awaitable: start it.
      value = Py_None;
    }
  } catch (const forced_unwind&) {
    throw;  // the thread is being ended: leave the frame as it is
  } catch (...) {
    // Only the bridge's own steps can get here (an allocation failure, or
    // reading a StopIteration value); the frame cannot go on.
    co_release_frame(co);
    translate_exception();
    return PYGEN_ERROR;
  }
}

inline PyObject* co_result_to_python(PySendResult s, PyObject* out, bool stop_for_none) {
  if (s == PYGEN_NEXT) return out;
  if (s == PYGEN_RETURN) {
    // A return value travels in StopIteration(value); built from one
    // argument so that a tuple stays a tuple.
    if (out == Py_None && !stop_for_none) {
      Py_DECREF(out);
      return nullptr;
    }
    PyObject* exc = PyObject_CallFunctionObjArgs(PyExc_StopIteration, out, nullptr);
    Py_DECREF(out);
    if (exc) {
      PyErr_SetObject(PyExc_StopIteration, exc);
      Py_DECREF(exc);
    }
  }
  return nullptr;
}

inline PySendResult co_am_send(PyObject* self, PyObject* value, PyObject** out) {
  return co_step(as_co(self), value, std::nullopt, out);
}

inline PyObject* co_send(PyObject* self, PyObject* value) {
  PyObject* out;
  PySendResult s = co_step(as_co(self), value, std::nullopt, &out);
  return co_result_to_python(s, out, true);
}

inline PyObject* co_iternext(PyObject* self) {
  PyObject* out;
  PySendResult s = co_step(as_co(self), Py_None, std::nullopt, &out);
  return co_result_to_python(s, out, false);
}

// throw(value) or throw(type[, value[, traceback]]), as generators take it.
inline PyObject* co_throw(PyObject* self, PyObject* args) {
  PyObject *typ, *val = nullptr, *tb = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Py_INCREF(typ);
  Py_XINCREF(val);
  Py_XINCREF(tb);
  if (PyExceptionClass_Check(typ)) {
    PyErr_NormalizeException(&typ, &val, &tb);
  } else if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      Py_DECREF(typ);
      Py_DECREF(val);
      Py_XDECREF(tb);
      return nullptr;
    }
    Py_XDECREF(val);
    val = typ;
    typ = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(val)));
    if (!tb) tb = PyException_GetTraceback(val);
  } else {
    PyObject* tn = PyType_GetName(Py_TYPE(typ));
    if (tn) {
      PyErr_Format(PyExc_TypeError,
                   "exceptions must be classes or instances deriving from BaseException, not %U", tn);
      Py_DECREF(tn);
    }
    Py_DECREF(typ);
    Py_XDECREF(val);
    Py_XDECREF(tb);
    return nullptr;
  }
  PyErr_Restore(typ, val, tb);
  PyObject* out;
  PySendResult s = co_step(as_co(self), Py_None, Error::fetch(), &out);
  return co_result_to_python(s, out, true);
}

// close(): throws GeneratorExit into a suspended coroutine; an unstarted one
// is simply released.
inline int co_close_impl(CoroutineObject* co) {
  if (co->state == CoState::Created || co->state == CoState::Done) {
    co_release_frame(co);
    return 0;
  }
  PyErr_SetNone(PyExc_GeneratorExit);
  PyObject* out;
  PySendResult s = co_step(co, Py_None, Error::fetch(), &out);
  if (s == PYGEN_NEXT) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return -1;
  }
  if (s == PYGEN_RETURN) {
    Py_DECREF(out);
    return 0;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

inline PyObject* co_close(PyObject* self, PyObject*) {
  if (co_close_impl(as_co(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

inline PyObject* co_await_self(PyObject* self) { return Py_NewRef(self); }

inline int co_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* co = as_co(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(co->owner);
  if (co->args) {
    if (int r = co->args->traverse(visit, arg)) return r;
  }
  if (co->h) return co->h.promise().traverse(visit, arg);
  return 0;
}

inline int co_clear(PyObject* self) {
  co_release_frame(as_co(self));
  Py_CLEAR(as_co(self)->owner);
  return 0;
}

// A coroutine that goes away unfinished: a suspended one is closed first, so
// its C++ cleanup runs; one that was never started is reported as never
// awaited, as Python does for its own coroutines.  The error state of the
// caller is kept.
inline void co_retire(CoroutineObject* co, PyObject* unraisable_obj) {
  if (co->state != CoState::Suspended && co->state != CoState::Created) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (co->state == CoState::Suspended) {
    if (co_close_impl(co) < 0) PyErr_WriteUnraisable(unraisable_obj);
  } else {
    co_release_frame(co);
    if (co->owner &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", co->qualname) < 0) {
      PyErr_WriteUnraisable(unraisable_obj);
    }
  }
  PyErr_Restore(t, v, tb);
}

inline void co_finalize(PyObject* self) { co_retire(as_co(self), self); }

inline void co_dealloc(PyObject* self) {
  CoroutineObject* co = as_co(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (co->weakrefs) PyObject_ClearWeakRefs(self);
  co_retire(co, co->qualname);  // self is already on its way out
  co_release_frame(co);
  Py_CLEAR(co->name);
  Py_CLEAR(co->qualname);
  Py_CLEAR(co->owner);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

inline PyObject* co_repr(PyObject* self) {
  return PyUnicode_FromFormat("<coroutine object %U at %p>", as_co(self)->qualname, self);
}

inline PyObject* co_get_name(PyObject* self, void*) { return Py_NewRef(as_co(self)->name); }
inline PyObject* co_get_qualname(PyObject* self, void*) { return Py_NewRef(as_co(self)->qualname); }
inline PyObject* co_get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_co(self)->state == CoState::Running);
}
inline PyObject* co_get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_co(self)->state == CoState::Suspended);
}
inline PyObject* co_get_await(PyObject* self, void*) {
  CoroutineObject* co = as_co(self);
  PyObject* d = co->h ? co->h.promise().await.delegate.ptr() : nullptr;
  return Py_NewRef(d ? d : Py_None);
}

inline Ref make_coroutine_type(Handle module) {
  static PyMethodDef methods[] = {
      {"send", co_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
      {"throw", co_throw, METH_VARARGS, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
      {"close", co_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
      {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef getset[] = {
      {"__name__", co_get_name, nullptr, nullptr, nullptr},
      {"__qualname__", co_get_qualname, nullptr, nullptr, nullptr},
      {"cr_running", co_get_running, nullptr, nullptr, nullptr},
      {"cr_suspended", co_get_suspended, nullptr, nullptr, nullptr},
      {"cr_await", co_get_await, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  return make_module_type<"coroutine">(
      module, sizeof(CoroutineObject), 0, {co_dealloc, co_traverse, co_clear, co_repr, methods, getset, members},
      {{Py_tp_finalize, reinterpret_cast<void*>(co_finalize)},
       {Py_tp_iternext, reinterpret_cast<void*>(co_iternext)},
       {Py_am_await, reinterpret_cast<void*>(co_await_self)},
       {Py_am_send, reinterpret_cast<void*>(co_am_send)}});
}

// Registers the coroutine type with collections.abc.Coroutine, so that
// asyncio.iscoroutine, create_task and the rest accept its objects.
inline void register_coroutine_type() {
  Ref coroutine_abc = import_from("collections.abc"_n, "Coroutine"_n);
  call_method(coroutine_abc, "register"_n, Handle(reinterpret_cast<PyObject*>(ctx.coroutine_type)));
}

inline Ref wrap_task(Task&& t, Handle name, Handle qualname, Args* owned_args, Handle owner) {
  std::unique_ptr<Args> args(owned_args);
  static bool registered = false;
  if (!registered) {
    register_coroutine_type();
    registered = true;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(ctx.coroutine_type, Py_tp_alloc));
  Ref obj = check(alloc(ctx.coroutine_type, 0));
  CoroutineObject* co = as_co(obj.ptr());
  co->name = Py_NewRef(name ? name.ptr() : "coroutine"_n.ptr());
  co->qualname = Py_NewRef(qualname ? qualname.ptr() : co->name);
  co->owner = Py_XNewRef(owner.ptr());
  co->state = CoState::Created;
  co->args = args.release();
  co->h = t.release();
  return obj;
}

}  // namespace detail
}  // namespace vm

// A native coroutine's promise is chosen by its declared parameter types
// (the object parameter first for a member function), so that it knows
// which of them the frame owns.
template <class... Params>
struct std::coroutine_traits<vm::Task, Params...> {
  using promise_type = vm::detail::PromiseFor<Params...>;
};
