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

#include <cstddef>
#include <type_traits>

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

namespace detail {

// What a direct call needs to know of F's C++ parameters: whether every one
// takes a Handle, so that objects the caller holds can be passed as they are.
template <auto F>
struct DirectTarget;

template <class R, class... Ps, R (*F)(Ps...)>
struct DirectTarget<F> {
  static constexpr std::size_t arity = sizeof...(Ps);
  static constexpr bool takes_handles = (std::is_same_v<std::remove_cvref_t<Ps>, Handle> && ...);

  template <class... A>
  static Ref run(const A&... args) {
    if constexpr (std::is_void_v<R>) {
      F(Handle(args)...);
      return none();
    } else {
      return to_py(F(Handle(args)...));
    }
  }
};

// True when `given` positional objects fill every parameter of `sig` and no
// parameter converts its argument: the only checks left are the exact-type
// tests, which need no binding.
inline bool fills_without_conversion(const Signature& sig, std::size_t given) {
  if (sig.var_positional >= 0 || sig.var_keyword >= 0) return false;
  if (given != sig.params.size() || given > sig.n_positional) return false;
  for (const Param& p : sig.params) {
    if (p.rule.check == Check::Int || p.rule.check == Check::Float || p.rule.check == Check::Bool) return false;
  }
  return true;
}

// The exact-type tests of a binding, in parameter order, on objects given
// positionally (what check_arguments does when nothing is converted).
inline void check_exact_types(const Signature&) {}
template <class... A>
void check_exact_types(const Signature& sig, const A&... args) {
  const Handle given[] = {Handle(args)...};
  for (std::size_t i = 0; i < sizeof...(A); ++i) {
    if (!passes_type_test(sig.params[i].rule, given[i])) wrong_argument_type(sig.params[i], given[i]);
  }
}

}  // namespace detail

template <auto F, class... A>
Ref direct(Handle name, A&&... args) {
  static_assert(!detail::Invoker<F>::is_async, "a coroutine function is awaited, not called directly");
  Ref f = global(name);
  if (!is_own<F>(f)) return call(f, std::forward<A>(args)...);
  detail::FunctionData& d = *detail::as_fn(f.ptr())->data;
  Ref r;
  using Target = detail::DirectTarget<F>;
  if constexpr (Target::takes_handles && sizeof...(A) == Target::arity &&
                (std::is_convertible_v<const std::remove_cvref_t<A>&, Handle> && ...)) {
    // Objects for Handle parameters, one for each: the caller's objects go to
    // F as they are, after the same exact-type tests a binding makes.
    if (detail::fills_without_conversion(d.sig, sizeof...(A))) {
      detail::check_exact_types(d.sig, args...);
      r = Target::run(args...);
      if (d.sig.has_return) r = check_result(d.sig.return_rule, std::move(r));
      return r;
    }
  }
  Args bound = bind_positional(d.sig, d.qualname, std::forward<A>(args)...);
  r = d.invoke(bound);
  if (d.sig.has_return) r = check_result(d.sig.return_rule, std::move(r));
  return r;
}

}  // namespace vm
