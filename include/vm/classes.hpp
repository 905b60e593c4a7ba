// Classes built at module initialisation, the way a class statement builds
// them: a namespace with __module__, __qualname__, string annotations,
// defaults, native methods and properties, passed to type() and, for a
// record, through dataclasses.dataclass(**options).
//
//     Ref config = vm::ClassBuilder("Config")
//         .field("api_key", "str", vm::dataclass_field(vm::kwargs("repr"_n, false)))
//         .field("timeout", "float", vm::float_(30.0))
//         .method<with_limits>("with_limits(self, *, max_concurrency: int | None = None) -> Config")
//         .dataclass(vm::kwargs("frozen"_n, true, "slots"_n, true));
#pragma once

#include "function.hpp"

namespace vm {

// A built-in by name (staticmethod, property, ...).
inline Ref builtin(Handle builtin_name) {
  Ref b = dict_get(PyEval_GetBuiltins(), builtin_name);
  if (!b) raise(PyExc_NameError, "name '%U' is not defined", builtin_name.ptr());
  return b;
}

// dataclasses.field(**options)
inline Ref dataclass_field(Handle options) {
  Ref field = import_from("dataclasses"_n, "field"_n);
  return call_with(field, tuple(), options);
}

namespace detail {
// A frozen record refuses every assignment and deletion with
// FrozenInstanceError.  (The methods that dataclasses generates for a frozen,
// slotted class refer to the class as it was before the slots were added,
// so for a name that is not a field they fail with an unrelated TypeError.)
[[noreturn]] inline void refuse_change(const char* what, Handle attr) {
  Ref error = import_from("dataclasses"_n, "FrozenInstanceError"_n);
  raise(call(error, concat({what, repr(attr)})));
}
inline void frozen_setattr(Handle, Handle attr, Handle) { refuse_change("cannot assign to field ", attr); }
inline void frozen_delattr(Handle, Handle attr) { refuse_change("cannot delete field ", attr); }
}  // namespace detail

class ClassBuilder {
 public:
  explicit ClassBuilder(const char* class_name)
      : name_(name(class_name)), ns_(dict()), annotations_(dict()) {
    dict_set(ns_, "__module__"_n, module_name());
    dict_set(ns_, "__qualname__"_n, name_);
  }

  // An annotated field without a default.
  ClassBuilder& field(const char* field_name, const char* annotation) {
    dict_set(annotations_, name(field_name), str(annotation));
    return *this;
  }
  // An annotated field with a default (a value or a dataclasses.field()).
  ClassBuilder& field(const char* field_name, const char* annotation, Handle default_value) {
    field(field_name, annotation);
    return attr(field_name, default_value);
  }
  // A class attribute.
  ClassBuilder& attr(const char* attr_name, Handle value) {
    dict_set(ns_, name(attr_name), value);
    return *this;
  }
  ClassBuilder& doc(const char* text) { return attr("__doc__", str(text)); }

  template <auto F>
  ClassBuilder& method(std::string_view signature, const char* doc = nullptr) {
    return define(make_function<F>(signature, doc, name_));
  }
  template <auto F>
  ClassBuilder& staticmethod(std::string_view signature, const char* doc = nullptr) {
    return define(make_function<F>(signature, doc, name_), "staticmethod"_n);
  }
  template <auto F>
  ClassBuilder& classmethod(std::string_view signature, const char* doc = nullptr) {
    return define(make_function<F>(signature, doc, name_), "classmethod"_n);
  }
  // A read-only property; the signature is the getter's: "state(self) -> dict"
  template <auto F>
  ClassBuilder& property(std::string_view signature, const char* doc = nullptr) {
    return define(make_function<F>(signature, doc, name_), "property"_n);
  }

  // The class, made by type(name, bases, namespace).
  Ref make(Handle bases = {}) {
    if (len(annotations_)) dict_set(ns_, "__annotations__"_n, annotations_);
    Ref b = bases ? bases.ref() : tuple();
    return call(Handle(reinterpret_cast<PyObject*>(&PyType_Type)), name_, b, ns_);
  }
  // The class passed through dataclasses.dataclass(**options).
  Ref dataclass(Handle options, Handle bases = {}) {
    Ref cls = make(bases);
    Ref decorator = import_from("dataclasses"_n, "dataclass"_n);
    Ref apply = call_with(decorator, tuple(), options);
    Ref record = call(apply, cls);
    Ref frozen = dict_get(options, "frozen"_n);
    if (frozen && truthy(frozen)) {
      setattr(record, "__setattr__"_n,
              make_function<detail::frozen_setattr>("__setattr__(self, name, value)", nullptr, name_));
      setattr(record, "__delattr__"_n, make_function<detail::frozen_delattr>("__delattr__(self, name)", nullptr, name_));
    }
    return record;
  }

 private:
  // Binds a function made for the class under its own name, as it is or
  // wrapped by the builtin named `wrapper` (staticmethod, classmethod, property).
  ClassBuilder& define(Ref f, Handle wrapper = {}) {
    Ref member = wrapper ? call(builtin(wrapper), f) : f;
    dict_set(ns_, getattr(f, "__name__"_n), member);
    return *this;
  }

  Ref name_;
  Ref ns_;
  Ref annotations_;
};

}  // namespace vm
