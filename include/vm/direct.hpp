// A module calling its own functions directly.
//
// Module functions are looked up in the namespace at each use, so a rebound
// (monkeypatched) one takes effect at once.  While the name is still bound
// to the function the module defined for F, the call can skip Python's
// calling machinery:
//
//   Ref array = vm::direct<_ep_mang>("_ep_mang"_n, name, value, vm::int_(i));
//
// is `_ep_mang(name, value, i)` through whatever the name is bound to; when
// that is the module's own function, F runs at once, after exactly the
// checks its signature declares (conversions, exact-type tests, defaults for
// the parameters not given) and with its declared result enforced: the
// short road skips only the argument tuple and the keyword matching, never
// a check.
//
// A caller that can skip the call entirely for some arguments asks first
// whether the name still holds the module's own function:
//
//   // an exact float64 vector is what _ep_mang would return unchanged
//   if (vm::holds_own<_ep_mang>("_ep_mang"_n) && vm::float64_vector_length(value, ndarray) >= 0) ...
#pragma once

#include "function.hpp"

namespace vm {

// True when `f` is the native function made for F (by m.def<F>,
// ClassBuilder::method<F> or make_function<F>).
template <auto F>
bool is_own(Handle f) noexcept {
  if (!f || f.type() != detail::ctx.function_type) return false;
  const detail::FunctionData* d = detail::as_fn(f.ptr())->data;
  return d && d->invoke == &detail::Invoker<F>::invoke;
}

// True while the module attribute `name` is bound to the module's own F.
template <auto F>
bool holds_own(Handle name) {
  return is_own<F>(global(name));
}

template <auto F, class... A>
Ref direct(Handle name, A&&... args) {
  static_assert(!detail::Invoker<F>::is_async, "a coroutine function is awaited, not called directly");
  Ref f = global(name);
  if (!is_own<F>(f)) return call(f, std::forward<A>(args)...);
  detail::FunctionData& d = *detail::as_fn(f.ptr())->data;
  Args bound = bind_positional(d.sig, d.qualname, std::forward<A>(args)...);
  Ref r = d.invoke(bound);
  if (d.sig.has_return) r = check_result(d.sig.return_rule, std::move(r));
  return r;
}

}  // namespace vm
