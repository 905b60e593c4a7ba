// `async with` driven from a C++ coroutine, with the interpreter's rules:
//
//   // async with asyncio.timeout(t) as scope:  return await send(...)
//   Ref r = co_await vm::async_with(limit, [&](Handle scope) -> vm::Task {
//     co_return co_await vm::call(send, ...);
//   });
//
// __aenter__ and __aexit__ are looked up on the manager's type (its MRO, as
// special methods are) and bound to the manager, __aenter__ first; a manager
// without them is refused with the interpreter's TypeError.  What
// __aenter__'s awaitable returns is passed to the body.  When the body
// succeeds, __aexit__(None, None, None) is awaited and the body's result
// comes back.  When it raises (cancellation included), __aexit__(type,
// exception, traceback) is awaited: a true result suppresses the exception
// and the `async with` gives None; otherwise the body's exception goes on.
// An exception out of __aexit__ replaces the body's, with the body's as its
// __context__.
//
// The body is called once, inside this coroutine: it may capture the
// caller's locals by reference while the caller awaits the result.
#pragma once

#include <optional>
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

}  // namespace detail

template <class Body>
Task async_with(Ref manager, Body body) {
  Ref aenter = detail::lookup_special(manager, "__aenter__"_n);
  if (!aenter) {
    Ref tn = type_name(manager.type());
    raise(PyExc_TypeError, "'%U' object does not support the asynchronous context manager protocol", tn.ptr());
  }
  Ref aexit = detail::lookup_special(manager, "__aexit__"_n);
  if (!aexit) {
    Ref tn = type_name(manager.type());
    raise(PyExc_TypeError,
          "'%U' object does not support the asynchronous context manager protocol (missed __aexit__ method)",
          tn.ptr());
  }
  Ref entered = co_await call(aenter);

  std::optional<Error> failure;
  Ref result;
  try {
    result = co_await body(Handle(entered));
  } catch (Error& e) {
    failure.emplace(std::move(e));
  }
  if (!failure) {
    co_await call(aexit, none(), none(), none());
    co_return result;
  }

  Ref exc = failure->value().ref();
  Ref tb = Ref::steal(PyException_GetTraceback(exc.ptr()));
  Ref suppressed;
  try {
    suppressed = co_await call(aexit, Handle(reinterpret_cast<PyObject*>(exc.type())), exc,
                               tb ? Handle(tb) : Handle(Py_None));
  } catch (Error& e) {
    set_context(e.value(), exc);
    throw;
  }
  if (truthy(suppressed)) co_return none();
  throw std::move(*failure);
}

}  // namespace vm
