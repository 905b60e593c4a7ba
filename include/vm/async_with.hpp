// `async with`, and a plain `with` around a body that suspends, driven from
// a C++ coroutine with the interpreter's rules:
//
//   // async with asyncio.timeout(t) as scope:  return await send(...)
//   Ref r = co_await vm::async_with(limit, [&](Handle scope) -> vm::Task {
//     co_return co_await vm::call(send, ...);
//   });
//
//   // with anyio.fail_after(t) as scope:  return await send(...)
//   Ref r = co_await vm::with(limit, [&](Handle scope) -> vm::Task { ... });
//
// __aenter__ and __aexit__ (__enter__ and __exit__ for `with`) are looked up
// on the manager's type (its MRO, as special methods are) and bound to the
// manager, the entering one first; a manager without them is refused with
// the interpreter's TypeError.  What entering returns (for `async with`,
// what its awaitable returns) is passed to the body.  When the body
// succeeds, the exit is called with (None, None, None) and the body's result
// comes back.  When it raises (cancellation included, and any C++ exception,
// converted as an entry point converts it), the exit is called with
// (type, exception, traceback): a true result suppresses the exception
// and the statement gives None; otherwise the body's exception goes on.
// An exception out of the exit replaces the body's, with the body's as its
// __context__.  The exits of `async with` are awaited, those of `with` are
// plain calls.
//
// The body is called once, inside this coroutine: it may capture the
// caller's locals by reference while the caller awaits the result.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include "coro.hpp"

namespace vm {

namespace detail {

// type(obj).<name> found along the MRO and bound to obj, or empty.
inline Ref lookup_special(Handle obj, Handle attr) {
  Handle type(reinterpret_cast<PyObject*>(obj.type()));
  Ref mro = getattr(type, "__mro__"_n);
  for (Ref& cls : iterate(mro)) {
    Ref namespace_ = getattr(cls, "__dict__"_n);
    Ref found = check(PyObject_CallMethodObjArgs(namespace_.ptr(), "get"_n.ptr(), attr.ptr(), nullptr));
    if (found.is_none() && !contains(namespace_, attr)) continue;
    auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(found.type(), Py_tp_descr_get));
    if (!get) return found;
    return check(get(found.ptr(), obj.ptr(), type.ptr()));
  }
  return {};
}

// The manager's entering and exiting methods, bound; a manager without them
// is refused with the interpreter's TypeError.
template <bool Async>
std::pair<Ref, Ref> manager_methods(Handle manager) {
  const char* protocol = Async ? "asynchronous context manager" : "context manager";
  Ref enter = lookup_special(manager, Async ? "__aenter__"_n : "__enter__"_n);
  if (!enter) {
    Ref tn = type_name(manager.type());
    raise(PyExc_TypeError, "'%U' object does not support the %s protocol", tn.ptr(), protocol);
  }
  Ref exit = lookup_special(manager, Async ? "__aexit__"_n : "__exit__"_n);
  if (!exit) {
    Ref tn = type_name(manager.type());
    raise(PyExc_TypeError, "'%U' object does not support the %s protocol (missed %s method)", tn.ptr(), protocol,
          Async ? "__aexit__" : "__exit__");
  }
  return {std::move(enter), std::move(exit)};
}

// exit(type(exc), exc, exc.__traceback__): the exit after a failure.
inline Ref exit_after(Handle exit, Handle exc) {
  Ref tb = Ref::steal(PyException_GetTraceback(exc.ptr()));
  return call(exit, type_of(exc), exc, tb ? Handle(tb) : Handle(Py_None));
}

// The statement for either protocol: `async with` when Async, else `with`.
// What the frame holds across its awaits (the manager, the bound exit, the
// entered value, the body's result or failure) is reported to the garbage
// collector, so a manager that leads back to the task running it (anyio's
// cancel scopes hold their task) leaves a collectable cycle.
template <bool Async, class Body>
VM_CATCHES_FORCED_UNWIND Task with_manager(Ref manager, Body body) {
  auto [enter, exit_method] = manager_methods<Async>(manager);
  Held exit = std::move(exit_method);
  Held entered = call(enter);
  enter.reset();
  if constexpr (Async) entered = co_await std::move(entered);

  HeldError failure;
  Held result;
  try {
    result = co_await body(Handle(entered));
  } catch (...) {
    failure.emplace(caught_as_error());
  }
  if (!failure) {
    Ref done = call(exit, none(), none(), none());
    if constexpr (Async) co_await std::move(done);
    co_return std::move(result);
  }

  Held exc = failure->value().ref();
  Ref suppressed;
  try {
    suppressed = exit_after(exit, exc);
    if constexpr (Async) suppressed = co_await std::move(suppressed);
  } catch (Error& e) {
    set_context(e.value(), exc);
    throw;
  }
  if (truthy(suppressed)) co_return none();
  throw std::move(*failure);
}

}  // namespace detail

template <class Body>
Task async_with(Ref manager, Body body) {
  return detail::with_manager<true>(std::move(manager), std::move(body));
}

template <class Body>
  requires std::same_as<std::invoke_result_t<Body&, Handle>, Task>
Task with(Ref manager, Body body) {
  return detail::with_manager<false>(std::move(manager), std::move(body));
}

// A plain `with` around a body that never suspends (one that returns a Ref,
// another C++ value or nothing, rather than a vm::Task): run at once, with
// the same rules, giving the body's result (None for a void body, or when
// the exit suppresses the body's exception).
//
//   // with path.open("rb") as f:  return tomllib.load(f)
//   Ref data = vm::with(vm::call_method(path, "open"_n, "rb"),
//                       [&](Handle f) { return vm::call_method(tomllib, "load"_n, f); });
template <class Body>
  requires(!std::same_as<std::invoke_result_t<Body&, Handle>, Task>)
VM_CATCHES_FORCED_UNWIND Ref with(Ref manager, Body body) {
  auto [enter, exit] = detail::manager_methods<false>(manager);
  Ref entered = call(enter);
  enter.reset();

  Ref result;
  std::optional<Error> failure;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, Handle>>) {
      body(Handle(entered));
      result = none();
    } else {
      result = to_py(body(Handle(entered)));
    }
  } catch (...) {
    failure.emplace(detail::caught_as_error());
  }
  if (!failure) {
    call(exit, none(), none(), none());
    return result;
  }
  Handle exc = failure->value();
  Ref suppressed;
  try {
    suppressed = detail::exit_after(exit, exc);
  } catch (Error& e) {
    set_context(e.value(), exc);
    throw;
  }
  if (truthy(suppressed)) return none();
  throw std::move(*failure);
}

}  // namespace vm
