// Signatures and argument binding.
//
// A native function declares its Python signature as text, as it would be
// written in Python:
//
//     "resolve(*, api_key: str | None = None, timeout: float | None = None) -> Config"
//     "async acquire(self, *, budget: float | None = None) -> None"
//     "call(name: str, *inputs, **params)"
//
// The text is parsed once, when the module is initialised.  Annotations are
// kept as their text (the function's __annotations__ holds strings) and also
// decide how an argument is checked:
//
//   str, bytes, dict, list, tuple, set, frozenset, type (also with [...]):
//       exactly that type; a subclass is refused
//   int      converted by the integer conversion (an exact int is kept;
//            another number goes through int(), a float is truncated)
//   float    converted by the float conversion (any real number)
//   bool     the truth value of any object
//   anything else: any object
//
// "X | None" (or a default of None) also lets None through.  A trailing
// "{object}" (or "{int}", ...) after the annotation overrides the check for
// parameters whose check is done by hand.  Defaults are Python expressions,
// evaluated once in the module namespace when the function is made.
//
// Binding follows the interpreter: arity errors carry its wording; then the
// numeric conversions run in parameter order; then the exact-type tests run
// in parameter order; the first failure is raised.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <structmember.h>

#include "context.hpp"

namespace vm {

// The bound arguments of one call, one slot per parameter (a *args slot
// holds a tuple, a **kwargs slot a dict).  Owns its references.
class Args {
 public:
  Args() = default;
  explicit Args(std::size_t n) : n_(n) {
    if (n > kInline) heap_ = std::make_unique<Ref[]>(n);
  }
  Args(Args&& o) noexcept : n_(o.n_), heap_(std::move(o.heap_)) {
    for (std::size_t i = 0; i < kInline; ++i) inline_[i] = std::move(o.inline_[i]);
    o.n_ = 0;
  }
  Args& operator=(Args&&) = delete;

  std::size_t size() const noexcept { return n_; }
  Handle operator[](std::size_t i) const noexcept { return data()[i]; }
  Ref& slot(std::size_t i) noexcept { return data()[i]; }

  int traverse(visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < n_; ++i) Py_VISIT(data()[i].ptr());
    return 0;
  }

 private:
  static constexpr std::size_t kInline = 8;
  Ref* data() noexcept { return heap_ ? heap_.get() : inline_; }
  const Ref* data() const noexcept { return heap_ ? heap_.get() : inline_; }

  std::size_t n_ = 0;
  Ref inline_[kInline];
  std::unique_ptr<Ref[]> heap_;
};

enum class Kind : unsigned char { PositionalOnly, PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };
// Object: anything.  Exact: exactly that built-in type.  Instance: an
// instance of that class or of a subclass (`Exception`).  Int, Float, Bool:
// converted.
enum class Check : unsigned char { Object, Exact, Instance, Int, Float, Bool };

struct TypeRule {
  Check check = Check::Object;
  PyTypeObject* exact = nullptr;  // for Check::Exact and Check::Instance
  bool none_ok = false;
  std::string type_name;          // "str", "int", ...
};

struct Param {
  Ref name;                       // interned
  std::string annotation;         // as written, empty when none
  Kind kind = Kind::PositionalOrKeyword;
  TypeRule rule;
  Ref default_value;              // empty when required
};

struct Signature {
  std::string name;
  bool is_async = false;
  std::vector<Param> params;
  std::string return_annotation;  // empty when none
  bool has_return = false;
  TypeRule return_rule;

  std::size_t n_positional = 0;   // positional-only + positional-or-keyword
  std::size_t n_posonly = 0;
  std::size_t n_kwonly = 0;
  int var_positional = -1;
  int var_keyword = -1;
};

namespace detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] inline void bad_signature(std::string_view sig, const char* why) {
  std::string s(sig);
  raise(PyExc_SystemError, "invalid native signature %s: %s", s.c_str(), why);
}

// Walks `s` from `from`, calling fn(i, c, depth) for each character outside
// quotes, with the bracket depth before that character; stops when fn
// returns true and gives that position (npos when it never does).
template <class F>
std::size_t scan_top(std::string_view s, std::size_t from, F&& fn) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (fn(i, c, depth)) return i;
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
  }
  return std::string_view::npos;
}

// Splits at top-level occurrences of `sep` (outside brackets and quotes).
inline std::vector<std::string_view> split_top(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  scan_top(s, 0, [&](std::size_t i, char c, int depth) {
    if (c == sep && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
    return false;
  });
  out.push_back(s.substr(start));
  return out;
}

// Position of the first top-level `c`, or npos.
inline std::size_t find_top(std::string_view s, char c) {
  return scan_top(s, 0, [&](std::size_t, char ch, int depth) { return ch == c && depth == 0; });
}

inline TypeRule rule_for(std::string_view text) {
  struct Known {
    const char* name;
    Check check;
    PyTypeObject* type;
  };
  const Known known[] = {
      {"str", Check::Exact, &PyUnicode_Type},   {"bytes", Check::Exact, &PyBytes_Type},
      {"dict", Check::Exact, &PyDict_Type},     {"list", Check::Exact, &PyList_Type},
      {"tuple", Check::Exact, &PyTuple_Type},   {"set", Check::Exact, &PySet_Type},
      {"frozenset", Check::Exact, &PyFrozenSet_Type}, {"type", Check::Exact, &PyType_Type},
      {"int", Check::Int, &PyLong_Type},        {"float", Check::Float, &PyFloat_Type},
      {"bool", Check::Bool, &PyBool_Type},
      {"Exception", Check::Instance, reinterpret_cast<PyTypeObject*>(PyExc_Exception)},
  };
  TypeRule rule;
  std::string_view main;
  int others = 0;
  text = trim(text);
  if (text.starts_with("Optional[") && text.ends_with("]")) {
    rule.none_ok = true;
    text = trim(text.substr(9, text.size() - 10));
  }
  for (auto part : split_top(text, '|')) {
    part = trim(part);
    if (part == "None") {
      rule.none_ok = true;
    } else if (main.empty()) {
      main = part;
    } else {
      ++others;
    }
  }
  if (others || main.empty()) return rule;
  std::string_view base = main.substr(0, main.find('['));
  for (const Known& k : known) {
    if (base == k.name) {
      rule.check = k.check;
      rule.exact = k.type;
      rule.type_name = k.name;
      break;
    }
  }
  return rule;
}

inline Ref eval_default(std::string_view text) {
  if (text == "None") return none();
  if (text == "True") return boolean(true);
  if (text == "False") return boolean(false);
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  Ref eval = dict_get(builtins, "eval"_n);
  return call(eval, str(text), Handle(ctx.dict));
}

}  // namespace detail

// Parses a signature text (see the top of this file).
inline Signature parse_signature(std::string_view text) {
  using namespace detail;
  Signature sig;
  std::string_view s = trim(text);
  if (s.starts_with("async ")) {
    sig.is_async = true;
    s = trim(s.substr(6));
  }
  std::size_t open = s.find('(');
  if (open == std::string_view::npos) bad_signature(text, "no parameter list");
  sig.name = std::string(trim(s.substr(0, open)));
  // The matching parenthesis.
  std::size_t close = scan_top(s, open, [](std::size_t, char c, int depth) {
    return (c == ')' || c == ']' || c == '}') && depth == 1;
  });
  if (close == std::string_view::npos) bad_signature(text, "unbalanced parentheses");
  std::string_view rest = trim(s.substr(close + 1));
  if (!rest.empty()) {
    if (!rest.starts_with("->")) bad_signature(text, "text after the parameter list");
    sig.has_return = true;
    std::string_view annotation = trim(rest.substr(2));
    std::string_view override_rule;
    if (annotation.ends_with("}")) {
      std::size_t brace = annotation.rfind('{');
      override_rule = annotation.substr(brace + 1, annotation.size() - brace - 2);
      annotation = trim(annotation.substr(0, brace));
    }
    sig.return_annotation = std::string(annotation);
    sig.return_rule = rule_for(override_rule.empty() ? annotation : override_rule);
  }

  std::string_view inner = trim(s.substr(open + 1, close - open - 1));
  bool keyword_only = false;
  bool seen_default = false;
  if (!inner.empty()) {
    for (std::string_view item : split_top(inner, ',')) {
      item = trim(item);
      if (item.empty()) continue;  // a trailing comma
      if (item == "/") {
        for (Param& p : sig.params) p.kind = Kind::PositionalOnly;
        sig.n_posonly = sig.params.size();
        continue;
      }
      if (item == "*") {
        keyword_only = true;
        continue;
      }
      Param p;
      if (item.starts_with("**")) {
        p.kind = Kind::VarKeyword;
        item.remove_prefix(2);
      } else if (item.starts_with("*")) {
        p.kind = Kind::VarPositional;
        item.remove_prefix(1);
        keyword_only = true;
      } else {
        p.kind = keyword_only ? Kind::KeywordOnly : Kind::PositionalOrKeyword;
      }
      std::string_view default_text;
      std::size_t eq = find_top(item, '=');
      if (eq != std::string_view::npos) {
        default_text = trim(item.substr(eq + 1));
        item = trim(item.substr(0, eq));
      }
      std::size_t colon = item.find(':');
      std::string_view pname = trim(item.substr(0, colon));
      std::string_view annotation;
      std::string_view override_rule;
      if (colon != std::string_view::npos) {
        annotation = trim(item.substr(colon + 1));
        if (annotation.ends_with("}")) {
          std::size_t brace = annotation.rfind('{');
          override_rule = annotation.substr(brace + 1, annotation.size() - brace - 2);
          annotation = trim(annotation.substr(0, brace));
        }
      }
      if (pname.empty()) bad_signature(text, "a parameter without a name");
      p.name = name(pname);
      p.annotation = std::string(annotation);
      if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) {
        if (!default_text.empty()) bad_signature(text, "a default for *args or **kwargs");
      } else {
        p.rule = rule_for(override_rule.empty() ? annotation : override_rule);
      }
      if (!default_text.empty()) {
        p.default_value = eval_default(default_text);
        if (p.default_value.is_none()) p.rule.none_ok = true;
        if (p.kind != Kind::KeywordOnly) seen_default = true;
      } else if (seen_default && p.kind == Kind::PositionalOrKeyword) {
        bad_signature(text, "a parameter without a default follows one with a default");
      }
      switch (p.kind) {
        case Kind::VarPositional:
          sig.var_positional = static_cast<int>(sig.params.size());
          break;
        case Kind::VarKeyword:
          sig.var_keyword = static_cast<int>(sig.params.size());
          break;
        case Kind::KeywordOnly:
          ++sig.n_kwonly;
          break;
        default:
          ++sig.n_positional;
          break;
      }
      sig.params.push_back(std::move(p));
    }
  }
  return sig;
}

namespace detail {

// "f() missing 2 required positional arguments: 'a' and 'b'"
[[noreturn]] inline void missing_arguments(Handle qualname, const char* kind, std::vector<Handle>& names) {
  Ref list = vm::list();
  for (Handle n : names) append(list, repr(n));
  Py_ssize_t count = static_cast<Py_ssize_t>(names.size());
  Ref joined;
  if (count == 1) {
    joined = getitem(list, int_(0));
  } else if (count == 2) {
    joined = format("%U and %U", getitem(list, int_(0)).ptr(), getitem(list, int_(1)).ptr());
  } else {
    Ref tail = format(", %U, and %U", getitem(list, int_(count - 2)).ptr(), getitem(list, int_(count - 1)).ptr());
    Ref head = check(PyList_GetSlice(list.ptr(), 0, count - 2));
    Ref comma = str(", ");
    joined = check(PyUnicode_Concat(check(PyUnicode_Join(comma.ptr(), head.ptr())).ptr(), tail.ptr()));
  }
  raise(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname.ptr(), count, kind,
        count == 1 ? "" : "s", joined.ptr());
}

// "f() takes 0 positional arguments but 1 was given"
[[noreturn]] inline void too_many_positional(const Signature& sig, Handle qualname, Py_ssize_t given,
                                             const Args& a) {
  Py_ssize_t kwonly_given = 0;
  Py_ssize_t with_default = 0;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    if (p.kind == Kind::KeywordOnly && a[i]) ++kwonly_given;
    if ((p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword) && p.default_value) ++with_default;
  }
  Py_ssize_t argcount = static_cast<Py_ssize_t>(sig.n_positional);
  Ref takes;
  bool plural;
  if (with_default) {
    plural = true;
    takes = format("from %zd to %zd", argcount - with_default, argcount);
  } else {
    plural = argcount != 1;
    takes = format("%zd", argcount);
  }
  Ref kwonly_text = kwonly_given ? format(" positional argument%s (and %zd keyword-only argument%s)",
                                          given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                                 : str("");
  raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname.ptr(), takes.ptr(),
        plural ? "s" : "", given, kwonly_text.ptr(), given == 1 && !kwonly_given ? "was" : "were");
}

// "Argument 'timeout' has incorrect type (expected float, got str)"; an
// instance of a subclass of the exact type gets a note of its own.
[[noreturn]] inline void wrong_argument_type(const Param& p, Handle value) {
  Ref got = type_name(value.type());
  if (p.rule.check == Check::Exact && PyObject_TypeCheck(value.ptr(), p.rule.exact)) {
    raise(PyExc_TypeError,
          "Argument '%U' has incorrect type (expected %s, got %U). "
          "Subclasses of built-in types are refused: pass a plain %s.",
          p.name.ptr(), p.rule.type_name.c_str(), got.ptr(), p.rule.type_name.c_str());
  }
  raise(PyExc_TypeError, "Argument '%U' has incorrect type (expected %s, got %U)", p.name.ptr(),
        p.rule.type_name.c_str(), got.ptr());
}

inline bool has_slot(PyTypeObject* t, int slot) { return PyType_GetSlot(t, slot) != nullptr; }

// The integer conversion: an exact int stays; any other number goes through
// int(); None stays where allowed.  Empty when the value is not a number.
inline Ref convert_int(Handle v) {
  if (is_int(v)) return v.ref();
  PyTypeObject* t = v.type();
  if (has_slot(t, Py_nb_int) || has_slot(t, Py_nb_index)) return check(PyNumber_Long(v.ptr()));
  return {};
}
// The float conversion: an exact float stays; any other real number goes
// through float().
inline Ref convert_float(Handle v) {
  if (is_float(v)) return v.ref();
  PyTypeObject* t = v.type();
  if (has_slot(t, Py_nb_float) || has_slot(t, Py_nb_index)) return check(PyNumber_Float(v.ptr()));
  return {};
}

// The conversion of a numeric or bool rule: an int or float from another
// number (empty when the value is not one), a bool as a truth value.  Empty
// for the rules that convert nothing.
inline bool converts(Check check) { return check == Check::Int || check == Check::Float || check == Check::Bool; }
inline Ref convert(Check check, Handle v) {
  switch (check) {
    case Check::Int:
      return convert_int(v);
    case Check::Float:
      return convert_float(v);
    case Check::Bool:
      return boolean(truthy(v));
    default:
      return {};
  }
}

inline void convert_argument(const Param& p, Ref& slot) {
  Handle v = slot;
  if (!converts(p.rule.check) || (p.rule.none_ok && v.is_none())) return;
  Ref converted = convert(p.rule.check, v);
  if (!converted) wrong_argument_type(p, v);
  slot = std::move(converted);
}

// The type test of a rule (Exact, Instance); true for the rules that test
// no type.
inline bool passes_type_test(const TypeRule& rule, Handle v) {
  if (rule.none_ok && v.is_none()) return true;
  if (rule.check == Check::Exact) return is_exact(v, rule.exact);
  if (rule.check == Check::Instance) return PyObject_TypeCheck(v.ptr(), rule.exact);
  return true;
}
}  // namespace detail

// The checks of a binding, on arguments already in their slots: the numeric
// conversions first, then the type tests, each in parameter order; the
// first failure is raised.
inline void check_arguments(const Signature& sig, Args& a) {
  using namespace detail;
  const std::size_t n_params = sig.params.size();
  for (std::size_t i = 0; i < n_params; ++i) convert_argument(sig.params[i], a.slot(i));
  for (std::size_t i = 0; i < n_params; ++i) {
    if (!passes_type_test(sig.params[i].rule, a[i])) wrong_argument_type(sig.params[i], a[i]);
  }
}

// Binds a call's arguments (a tuple and a dict or null) to the signature.
inline Args bind(const Signature& sig, Handle qualname, PyObject* args, PyObject* kwargs) {
  using namespace detail;
  const std::size_t n_params = sig.params.size();
  Args a(n_params);
  const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  const Py_ssize_t n_pos = static_cast<Py_ssize_t>(sig.n_positional);

  for (Py_ssize_t i = 0; i < std::min(given, n_pos); ++i) a.slot(i) = Ref::borrow(PyTuple_GetItem(args, i));
  if (sig.var_positional >= 0) {
    a.slot(sig.var_positional) = given > n_pos ? check(PyTuple_GetSlice(args, n_pos, given)) : tuple();
  }
  if (sig.var_keyword >= 0) a.slot(sig.var_keyword) = dict();

  if (kwargs && PyDict_Size(kwargs) > 0) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%U() keywords must be strings", qualname.ptr());
      int found = -1;
      for (std::size_t i = sig.n_posonly; i < n_params && found < 0; ++i) {
        if (sig.params[i].name.ptr() == key) found = static_cast<int>(i);
      }
      for (std::size_t i = sig.n_posonly; i < n_params && found < 0; ++i) {
        const Param& p = sig.params[i];
        if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) continue;
        if (PyUnicode_Compare(p.name.ptr(), key) == 0) found = static_cast<int>(i);
        else if (PyErr_Occurred()) throw_current();
      }
      if (found >= 0 && (sig.params[found].kind == Kind::VarPositional || sig.params[found].kind == Kind::VarKeyword)) {
        found = -1;
      }
      if (found < 0) {
        if (sig.var_keyword >= 0) {
          dict_set(a[sig.var_keyword], key, value);
          continue;
        }
        for (std::size_t i = 0; i < sig.n_posonly; ++i) {
          if (PyUnicode_Compare(sig.params[i].name.ptr(), key) == 0) {
            raise(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                  qualname.ptr(), key);
          }
        }
        raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.ptr(), key);
      }
      if (a[found]) raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname.ptr(), key);
      a.slot(found) = Ref::borrow(value);
    }
  }

  if (given > n_pos && sig.var_positional < 0) too_many_positional(sig, qualname, given, a);

  std::vector<Handle> missing;
  for (std::size_t i = 0; i < n_params; ++i) {
    const Param& p = sig.params[i];
    if ((p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword) && !a[i] && !p.default_value) {
      missing.push_back(p.name);
    }
  }
  if (!missing.empty()) missing_arguments(qualname, "positional", missing);
  for (std::size_t i = 0; i < n_params; ++i) {
    const Param& p = sig.params[i];
    if (p.kind == Kind::KeywordOnly && !a[i] && !p.default_value) missing.push_back(p.name);
  }
  if (!missing.empty()) missing_arguments(qualname, "keyword-only", missing);

  for (std::size_t i = 0; i < n_params; ++i) {
    if (!a[i]) a.slot(i) = sig.params[i].default_value;
  }
  check_arguments(sig, a);
  return a;
}

// Binds arguments given positionally from C++ (a module calling its own
// function directly, see direct.hpp) without making a tuple: the first
// parameters take the values in order, the others their defaults, and
// exactly the checks of bind() follow.  Anything the short road does not
// cover (too many or too few values, *args or **kwargs) goes through bind()
// with a tuple, which gives the interpreter's arity errors.
template <class... A>
Args bind_positional(const Signature& sig, Handle qualname, A&&... values) {
  const std::size_t n_params = sig.params.size();
  bool short_road = sig.var_positional < 0 && sig.var_keyword < 0 && sizeof...(A) <= sig.n_positional;
  for (std::size_t i = sizeof...(A); short_road && i < n_params; ++i) {
    if (!sig.params[i].default_value) short_road = false;
  }
  if (!short_road) {
    Ref t = tuple(std::forward<A>(values)...);
    return bind(sig, qualname, t.ptr(), nullptr);
  }
  Args a(n_params);
  std::size_t i = 0;
  ((a.slot(i++) = to_py(std::forward<A>(values))), ...);
  for (; i < n_params; ++i) a.slot(i) = sig.params[i].default_value;
  check_arguments(sig, a);
  return a;
}

// Enforces a declared result: a text or container type exactly or None
// ("Expected str, got mymod.MyStr"); an int or float converted from another
// number; a bool as a truth value.
inline Ref check_result(const TypeRule& rule, Ref value) {
  using namespace detail;
  if (rule.check == Check::Object || value.is_none()) {
    if (rule.check == Check::Bool && value.is_none()) return boolean(false);
    return value;
  }
  if (rule.check == Check::Exact || rule.check == Check::Instance) {
    if (passes_type_test(rule, value)) return value;
  } else if (Ref converted = convert(rule.check, value)) {
    return converted;
  }
  Ref got = qualified_type_name(value.type());
  raise(PyExc_TypeError, "Expected %s, got %U", rule.type_name.c_str(), got.ptr());
}

// The length of `value` when it is exactly an instance of `array_type` (for
// example numpy.ndarray) of one dimension whose items are native float64
// ("d"): what a conversion to such an array would hand back unchanged.  -1
// for anything else.  Reads the buffer's description only; nothing is
// converted or copied.
// (A function object, so that a module's own function of that name is
// never made ambiguous by argument-dependent lookup.)
namespace detail {
struct Float64VectorLengthFn {
  Py_ssize_t operator()(Handle value, Handle array_type) const {
    if (reinterpret_cast<PyObject*>(value.type()) != array_type.ptr()) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw_current();
      PyErr_Clear();
      return -1;
    }
    Py_ssize_t n = -1;
    if (view.ndim == 1 && view.format && view.format[0] == 'd' && view.format[1] == '\0') n = view.shape[0];
    PyBuffer_Release(&view);
    return n;
  }
};
}  // namespace detail
inline constexpr detail::Float64VectorLengthFn float64_vector_length{};

}  // namespace vm
