// Text put together from pieces, and joins of sequences.
//
//   vm::text("`", name, "` phải là chuỗi, nhận được ", count, ".")
//
// joins its pieces as an f-string does: UTF-8 C strings and std::string as
// they are, an exact str as it is, a C++ integer in decimal, and any other
// object (a str subclass included) through str().  (vm::concat, in object.hpp,
// is the strict form: a piece that is not a str is the interpreter's
// concatenation TypeError.)
//
//   vm::join(", ", items)        ", ".join(items): every item must be a str
//   vm::join_str(", ", items)    ", ".join(str(item) for item in items)
//   vm::interned<S>()            the interned str of a compile-time text S
//                                (what "name"_n gives, for a template argument)
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "object.hpp"

namespace vm {

namespace detail {
inline Ref text_piece(const char* s) { return str(s); }
inline Ref text_piece(std::string_view s) { return str(s); }
inline Ref text_piece(const std::string& s) { return str(s); }
inline Ref text_piece(Handle o) { return is_str(o) ? o.ref() : str_of(o); }
template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
Ref text_piece(I v) {
  return str(std::to_string(v));
}
}  // namespace detail

// text, join and join_str are function objects, not functions: a call
// with arguments of the layer's types never finds them by argument-dependent
// lookup, so a function of the same name in a module is not made ambiguous.
namespace detail {
struct TextFn {
  template <class... P>
  Ref operator()(const P&... pieces) const {
    Ref parts = check(PyTuple_New(sizeof...(P)));
    Py_ssize_t i = 0;
    ((check_int(PyTuple_SetItem(parts.ptr(), i++, text_piece(pieces).release()))), ...);
    return check(PyUnicode_Join(str("").ptr(), parts.ptr()));
  }
};

// sep.join(items), as the interpreter joins: an item that is not a str is
// its TypeError ("sequence item 1: expected str instance, int found").
struct JoinFn {
  Ref operator()(Handle sep, Handle items) const { return check(PyUnicode_Join(sep.ptr(), items.ptr())); }
  Ref operator()(const char* sep, Handle items) const { return (*this)(Handle(str(sep)), items); }
};

// sep.join(str(item) for item in items): an exact str as it is, anything
// else (a str subclass included) through str().
struct JoinStrFn {
  Ref operator()(Handle sep, Handle items) const {
    Ref texts = list();
    for (Ref& item : iterate(items)) append(texts, is_str(item) ? item : str_of(item));
    return JoinFn{}(sep, texts);
  }
  Ref operator()(const char* sep, Handle items) const { return (*this)(Handle(str(sep)), items); }
};
}  // namespace detail

inline constexpr detail::TextFn text{};
inline constexpr detail::JoinFn join{};
inline constexpr detail::JoinStrFn join_str{};

// The interned str of a text known at compile time, for code that receives
// the text as a template argument:  template <vm::fixed_string M> ... vm::interned<M>()
template <fixed_string S>
Name interned() {
  return Name(detail::interned<S>());
}

}  // namespace vm
