// `from module import a, b` from C++: one import of the module, then each
// name in order.
//
//   auto [indicator_error, validation_error] =
//       vm::import_names("velmora.exceptions"_n, "IndicatorError"_n, "ValidationError"_n);
//
// A name the module has as an attribute is that attribute; any other is
// found as import_from finds it (a submodule of a package, imported if
// needed, else the interpreter's ImportError), so the first name missing
// fails the statement and later names are not looked at.
#pragma once

#include <array>

#include "context.hpp"

namespace vm {

namespace detail {
struct ImportNamesFn {
  template <class... N>
  std::array<Ref, sizeof...(N)> operator()(Handle dotted_name, const N&... names) const {
    static_assert(sizeof...(N) > 0, "importing no names");
    Ref module = import(dotted_name);
    auto one = [&](Handle name) {
      Ref value = getattr_opt(module, name);
      return value ? value : import_from(dotted_name, name);
    };
    // A braced list runs its elements in order: the names are taken in turn.
    return {one(names)...};
  }
};
}  // namespace detail

// `from velmora.exceptions import <name>` at the moment of use: the
// library's own error classes, rebound there by tests as they please.
inline Ref exception_class(Handle name) { return import_from("velmora.exceptions"_n, name); }

// A function object, so that a module's own function of that name is never
// made ambiguous by argument-dependent lookup.
inline constexpr detail::ImportNamesFn import_names{};

}  // namespace vm
