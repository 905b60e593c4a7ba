// The native function type.
//
// Every function and method of a module is one of these.  It is called with
// the binding rules of args.hpp, binds as a method exactly as a Python
// function does (also in a class that dataclasses rebuilds for slots), and
// carries __name__, __qualname__, __module__, __doc__, __annotations__ (text
// values), __defaults__, __kwdefaults__, __globals__, a __dict__, and a
// __code__ made on first use so that inspect.signature() sees the real
// parameters.  A coroutine function's __code__ carries CO_COROUTINE and its
// object answers _is_coroutine (asyncio) and _is_coroutine_marker (inspect,
// 3.12 and later).
//
// The C++ side is an ordinary function whose parameters are the bound
// arguments, one per parameter of the signature, in order:
//
//     Ref _env(Handle name);
//     Task acquire(Handle self, Handle budget);   // a coroutine function
//
// A parameter may also be declared double, long long, Py_ssize_t or bool to
// receive the converted C value.  The result may be a Ref (or Handle), a C++
// value that to_py converts, or void for None.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <type_traits>
#include <utility>

#include "coro.hpp"

namespace vm {
namespace detail {

using Invoke = Ref (*)(Args&);
using Start = Task (*)(Args&);

struct FunctionData {
  Signature sig;
  Invoke invoke = nullptr;
  Start start = nullptr;
  Ref name, qualname, module, doc, annotations, defaults, kwdefaults, code;
};

struct FunctionObject {
  PyObject_HEAD
  FunctionData* data;
  PyObject* dict;
  PyObject* weakrefs;
};

inline FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

template <class T>
T arg_cast(Handle h) {
  if constexpr (std::is_same_v<T, Handle>) return h;
  else if constexpr (std::is_same_v<T, bool>) return truthy(h);
  else if constexpr (std::is_same_v<T, double>) return as_double(h);
  else if constexpr (std::is_same_v<T, long long>) return as_longlong(h);
  else if constexpr (std::is_same_v<T, Py_ssize_t>) return as_ssize(h);
  else static_assert(sizeof(T) == 0, "unsupported parameter type of a native function");
}

template <auto F>
struct Invoker;

template <class R, class... Ps, R (*F)(Ps...)>
struct Invoker<F> {
  static constexpr std::size_t arity = sizeof...(Ps);
  static constexpr bool is_async = std::is_same_v<R, Task>;

  static Ref invoke(Args& a) { return invoke_at(a, std::index_sequence_for<Ps...>{}); }
  static Task start(Args& a) { return start_at(a, std::index_sequence_for<Ps...>{}); }

 private:
  template <std::size_t... I>
  static Ref invoke_at(Args& a, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      F(arg_cast<std::remove_cvref_t<Ps>>(a[I])...);
      return none();
    } else if constexpr (!is_async) {
      return to_py(F(arg_cast<std::remove_cvref_t<Ps>>(a[I])...));
    } else {
      return {};
    }
  }
  template <std::size_t... I>
  static Task start_at(Args& a, std::index_sequence<I...>) {
    if constexpr (is_async) return F(arg_cast<std::remove_cvref_t<Ps>>(a[I])...);
    else std::terminate();
  }
};

// --- the Python type ------------------------------------------------------

VM_CATCHES_FORCED_UNWIND inline PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  FunctionData& d = *as_fn(self)->data;
  try {
    if (d.start) {
      // Checks run now, before the coroutine exists; the coroutine object
      // then owns the bound arguments, which the frame borrows.
      auto owned = std::make_unique<Args>(bind(d.sig, d.qualname, args, kwargs));
      Task t = d.start(*owned);
      if (d.sig.has_return) t.set_result_rule(&d.sig.return_rule);
      return wrap_task(std::move(t), d.name, d.qualname, owned.release(), self).release();
    }
    Args a = bind(d.sig, d.qualname, args, kwargs);
    Ref r = d.invoke(a);
    if (d.sig.has_return) r = check_result(d.sig.return_rule, std::move(r));
    return r.release();
  } catch (const forced_unwind&) {
    throw;
  } catch (...) {
    return translate_exception();
  }
}

// Binds like a Python function: f.__get__(obj) is a bound method.
inline PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyObject_CallFunctionObjArgs(ctx.method_type, self, obj, nullptr);
}

inline PyObject* fn_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->data->qualname.ptr(), self);
}

// What a function owns that can lead back to it: its __dict__, the
// attributes that may be set to any object, and the default values.  (The
// name and qualified name are always str.)  fn_clear drops exactly what
// fn_traverse visits; a function called after that finds its parameters
// without defaults, and its attributes None.
template <class F>
int fn_each_owned(FunctionObject* f, F&& each) {
  if (int r = each(f->dict)) return r;
  if (FunctionData* d = f->data) {
    for (Ref* r : {&d->module, &d->doc, &d->annotations, &d->defaults, &d->kwdefaults, &d->code}) {
      if (int rc = each(*r)) return rc;
    }
    for (Param& p : d->sig.params) {
      if (int rc = each(p.default_value)) return rc;
    }
  }
  return 0;
}

inline int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return fn_each_owned(as_fn(self), [&](const auto& owned) -> int {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(owned)>, Ref>) {
      Py_VISIT(owned.ptr());
    } else {
      Py_VISIT(owned);
    }
    return 0;
  });
}

inline int fn_clear(PyObject* self) {
  return fn_each_owned(as_fn(self), [](auto& owned) -> int {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(owned)>, Ref>) {
      owned.reset();
    } else {
      Py_CLEAR(owned);
    }
    return 0;
  });
}

inline void fn_dealloc(PyObject* self) {
  FunctionObject* f = as_fn(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  delete std::exchange(f->data, nullptr);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// __code__: a code object with the function's parameters, compiled from a
// stub on first use.
inline Ref make_code(FunctionData& d) {
  std::string src = d.sig.is_async ? "async def f(" : "def f(";
  bool star = false;
  for (std::size_t i = 0; i < d.sig.params.size(); ++i) {
    const Param& p = d.sig.params[i];
    if (p.kind == Kind::KeywordOnly && !star) {
      src += "*, ";
      star = true;
    }
    if (p.kind == Kind::VarPositional) {
      src += "*";
      star = true;
    }
    if (p.kind == Kind::VarKeyword) src += "**";
    src += as_utf8(p.name);
    if (p.default_value) src += "=None";
    src += ", ";
    if (p.kind == Kind::PositionalOnly && i + 1 == d.sig.n_posonly) src += "/, ";
  }
  src += "): pass\n";
  Ref filename = dict_get(ctx.dict, "__file__"_n);
  if (!filename || !is_str(filename)) filename = format("<%U>", ctx.name);
  PyObject* builtins = PyEval_GetBuiltins();
  Ref compile = dict_get(builtins, "compile"_n);
  Ref module_code = call(compile, str(src), filename, "exec");
  Ref consts = getattr(module_code, "co_consts"_n);
  Ref code;
  for (Ref c : iterate(consts)) {
    if (hasattr(c, "co_argcount"_n)) {
      code = std::move(c);
      break;
    }
  }
  Ref replace = getattr(code, "replace"_n);
  Ref kw = kwargs("co_name"_n, d.name, "co_qualname"_n, d.qualname);
  return call_with(replace, tuple(), kw);
}

inline PyObject* fn_get_code(PyObject* self, void*) {
  return guard([&] {
    FunctionData& d = *as_fn(self)->data;
    if (!d.code) d.code = make_code(d);
    return d.code;
  });
}

inline PyObject* fn_get_is_coroutine(PyObject* self, void*) {
  return guard([&] {
    if (!as_fn(self)->data->start) raise(PyExc_AttributeError, "_is_coroutine");
    return import_from("asyncio.coroutines"_n, "_is_coroutine"_n);
  });
}

inline PyObject* fn_get_is_coroutine_marker(PyObject* self, void*) {
  return guard([&] {
    Ref mark;
    if (as_fn(self)->data->start) mark = getattr_opt(import("inspect"_n), "_is_coroutine_mark"_n);
    if (!mark) raise(PyExc_AttributeError, "_is_coroutine_marker");
    return mark;
  });
}

// Plain readable attributes kept in FunctionData.
template <Ref FunctionData::*M>
PyObject* fn_get(PyObject* self, void*) {
  Ref& r = as_fn(self)->data->*M;
  return Py_NewRef(r ? r.ptr() : Py_None);
}
// Writable text attributes (__name__, __qualname__ must stay str).
template <Ref FunctionData::*M, bool TextOnly>
int fn_set(PyObject* self, PyObject* value, void*) {
  if (!value || (TextOnly && !PyUnicode_Check(value))) {
    PyErr_SetString(PyExc_TypeError, "this attribute must be set to a string object");
    return -1;
  }
  as_fn(self)->data->*M = Ref::borrow(value);
  return 0;
}

inline PyObject* fn_get_globals(PyObject*, void*) { return Py_NewRef(ctx.dict); }

inline PyObject* fn_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_fn(self)->data->qualname.ptr());
}

inline Ref make_function_type(Handle module) {
  static PyGetSetDef getset[] = {
      {"__name__", fn_get<&FunctionData::name>, fn_set<&FunctionData::name, true>, nullptr, nullptr},
      {"__qualname__", fn_get<&FunctionData::qualname>, fn_set<&FunctionData::qualname, true>, nullptr, nullptr},
      {"__module__", fn_get<&FunctionData::module>, fn_set<&FunctionData::module, false>, nullptr, nullptr},
      {"__doc__", fn_get<&FunctionData::doc>, fn_set<&FunctionData::doc, false>, nullptr, nullptr},
      {"__annotations__", fn_get<&FunctionData::annotations>, nullptr, nullptr, nullptr},
      {"__defaults__", fn_get<&FunctionData::defaults>, nullptr, nullptr, nullptr},
      {"__kwdefaults__", fn_get<&FunctionData::kwdefaults>, nullptr, nullptr, nullptr},
      {"__code__", fn_get_code, nullptr, nullptr, nullptr},
      {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {"_is_coroutine", fn_get_is_coroutine, nullptr, nullptr, nullptr},
      {"_is_coroutine_marker", fn_get_is_coroutine_marker, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMethodDef methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
  static PyMemberDef members[] = {
      {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  return make_module_type<"function">(
      module, sizeof(FunctionObject), Py_TPFLAGS_METHOD_DESCRIPTOR,
      {fn_dealloc, fn_traverse, fn_clear, fn_repr, methods, getset, members},
      {{Py_tp_call, reinterpret_cast<void*>(fn_call)}, {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)}});
}

inline Ref new_function(Signature sig, Invoke invoke, Start start, const char* doc, Handle owner_qualname) {
  auto data = std::make_unique<FunctionData>();
  data->name = name(sig.name);
  data->qualname = owner_qualname ? format("%U.%U", owner_qualname.ptr(), data->name.ptr()) : data->name;
  data->module = Ref::borrow(ctx.name);
  data->doc = doc ? str(doc) : none();
  data->annotations = dict();
  Ref positional_defaults = list();
  Ref kw_defaults = dict();
  for (const Param& p : sig.params) {
    if (!p.annotation.empty()) dict_set(data->annotations, p.name, str(p.annotation));
    if (!p.default_value) continue;
    if (p.kind == Kind::KeywordOnly) dict_set(kw_defaults, p.name, p.default_value);
    else append(positional_defaults, p.default_value);
  }
  if (sig.has_return) dict_set(data->annotations, "return"_n, str(sig.return_annotation));
  data->defaults = len(positional_defaults) ? check(PyList_AsTuple(positional_defaults.ptr())) : none();
  data->kwdefaults = len(kw_defaults) ? std::move(kw_defaults) : none();
  data->sig = std::move(sig);
  data->invoke = invoke;
  data->start = start;

  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(ctx.function_type, Py_tp_alloc));
  Ref obj = check(alloc(ctx.function_type, 0));
  as_fn(obj.ptr())->data = data.release();
  return obj;
}

// Hashes keys of text kept as std::string and looked up by a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace detail

// Makes the native function F with the given Python signature.  `owner` is
// the qualified name of the class it belongs to, if any.
//
// A signature without defaults is parsed the first time F is made with it
// and kept for the life of the process, as interned names are (it holds
// nothing else, and is never released, so nothing of it is dropped after
// the interpreter is gone): a function made again at each call, as a nested
// `def` is, costs no new parse.  Defaults are evaluated at each making, as
// a `def` evaluates them, and belong to the function made.
template <auto F>
Ref make_function(std::string_view signature, const char* doc = nullptr, Handle owner = {}) {
  using I = detail::Invoker<F>;
  static auto& without_defaults = *new std::unordered_map<std::string, Signature, detail::TextHash, std::equal_to<>>();
  const detail::Invoke invoke = I::is_async ? nullptr : &I::invoke;
  const detail::Start start = I::is_async ? &I::start : nullptr;
  auto found = without_defaults.find(signature);
  if (found != without_defaults.end()) return detail::new_function(found->second, invoke, start, doc, owner);

  Signature sig = parse_signature(signature);
  if (sig.params.size() != I::arity) {
    detail::bad_signature(signature, "the C++ function takes another number of parameters");
  }
  if (sig.is_async != I::is_async) {
    detail::bad_signature(signature, I::is_async
                                         ? "the C++ function returns vm::Task but the signature is not async"
                                         : "declared async but the C++ function does not return vm::Task");
  }
  if (std::none_of(sig.params.begin(), sig.params.end(), [](const Param& p) { return bool(p.default_value); })) {
    without_defaults.try_emplace(std::string(signature), sig);
  }
  return detail::new_function(std::move(sig), invoke, start, doc, owner);
}

}  // namespace vm
