// The one module of this shared object, its namespace, and the look-ups
// that go through it.
//
// Each extension module is its own shared object, built with hidden
// visibility, and is initialised once per process (see module.hpp).  So
// "this module" is a per-object static: functions, coroutines and classes of
// the module reach its namespace without carrying it around.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "object.hpp"

namespace vm {
namespace detail {

struct Context {
  PyObject* module = nullptr;    // kept for the life of the process
  PyObject* dict = nullptr;      // module.__dict__
  PyObject* name = nullptr;      // "velmora._core.config", ...
  PyTypeObject* function_type = nullptr;
  PyTypeObject* coroutine_type = nullptr;
  PyObject* method_type = nullptr;  // types.MethodType
};

inline Context ctx;

}  // namespace detail

// The module's own name, for __module__ and messages.
inline Handle module_name() { return detail::ctx.name; }

namespace detail {
// What every native type of the layer has: the hooks of an object tracked by
// the garbage collector, its repr, and its tables of methods, attributes
// and members.
struct TypeParts {
  destructor dealloc;
  traverseproc traverse;
  inquiry clear;
  reprfunc repr;
  PyMethodDef* methods;
  PyGetSetDef* getset;
  PyMemberDef* members;
};

// A native type of the module, named "<module>.<Suffix>": a heap type tracked
// by the garbage collector whose instances Python cannot make, built from
// its parts, its own further slots and any further flags.  Made once per
// module; the name and the PyType_Spec stay for the life of the process.
template <fixed_string Suffix>
Ref make_module_type(Handle module, int basicsize, unsigned int extra_flags, const TypeParts& parts,
                     std::initializer_list<PyType_Slot> own_slots) {
  static std::vector<PyType_Slot> all;
  all = {{Py_tp_dealloc, reinterpret_cast<void*>(parts.dealloc)},
         {Py_tp_traverse, reinterpret_cast<void*>(parts.traverse)},
         {Py_tp_clear, reinterpret_cast<void*>(parts.clear)},
         {Py_tp_repr, reinterpret_cast<void*>(parts.repr)},
         {Py_tp_methods, parts.methods},
         {Py_tp_getset, parts.getset},
         {Py_tp_members, parts.members}};
  all.insert(all.end(), own_slots);
  all.push_back({0, nullptr});
  static std::string type_name;
  type_name = std::string(as_utf8(module_name())) + "." + Suffix.s;
  static PyType_Spec spec;
  constexpr unsigned int common_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
  spec = {type_name.c_str(), basicsize, 0, common_flags | extra_flags, all.data()};
  return check(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
}
}  // namespace detail

// Looks `name` up in the module's namespace, at each use, so that rebinding
// a module attribute (monkeypatching included) takes effect at the next use.
inline Ref global(Handle name) {
  PyObject* v = PyDict_GetItemWithError(detail::ctx.dict, name.ptr());
  if (!v) {
    if (PyErr_Occurred()) throw_current();
    raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
  }
  return Ref::borrow(v);
}

// A numeric module constant, looked up at each use and converted by float().
inline double global_double(Handle name) { return as_double(global(name)); }

// Imports a module at first use, through sys.modules afterwards.  A module
// that was blocked (None in sys.modules) or removed is imported again, so the
// interpreter's own error is raised for it.
inline Ref import(Handle dotted_name) {
  PyObject* m = PyImport_GetModule(dotted_name.ptr());
  if (m && m != Py_None) return Ref::steal(m);
  Py_XDECREF(m);
  if (PyErr_Occurred()) throw_current();
  return check(PyImport_Import(dotted_name.ptr()));
}

// `from module import name`, at each use, as the interpreter runs it: the
// attribute of the module, else its submodule of that name (imported if it
// is not loaded yet), else ImportError.
inline Ref import_from(Handle dotted_name, Handle attr) {
  Ref m = import(dotted_name);
  if (Ref value = getattr_opt(m, attr)) return value;
  if (hasattr(m, "__path__"_n)) {
    Ref full = format("%U.%U", dotted_name.ptr(), attr.ptr());
    PyObject* sub = PyImport_GetModule(full.ptr());
    if (!sub && PyErr_Occurred()) throw_current();
    if (!sub || sub == Py_None) {
      Py_XDECREF(sub);
      sub = PyImport_Import(full.ptr());
      if (!sub) {
        // A submodule that does not exist reads as a missing name.
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw_current();
        PyErr_Clear();
      }
    }
    if (sub) return Ref::steal(sub);
  }
  Ref file = getattr_opt(m, "__file__"_n);
  Ref message = file && PyUnicode_Check(file.ptr())
                    ? format("cannot import name %R from %R (%U)", attr.ptr(), dotted_name.ptr(), file.ptr())
                    : format("cannot import name %R from %R (unknown location)", attr.ptr(), dotted_name.ptr());
  PyErr_SetImportError(message.ptr(), dotted_name.ptr(), file && PyUnicode_Check(file.ptr()) ? file.ptr() : nullptr);
  throw_current();
}

}  // namespace vm
