// Module initialisation.
//
//     static void exec(vm::Module& m) { ... }
//     VELMORA_MODULE(config, exec, "Settings resolved from arguments, environment and file.")
//
// defines PyInit_config (the text, optional, is the module's docstring) with multi-phase initialisation.  The module can be
// initialised once per process, in the main interpreter: a second
// initialisation (a re-import after removal from sys.modules, or an import
// in a sub-interpreter) is refused with ImportError.
#pragma once

#include <initializer_list>

#include "function.hpp"

namespace vm {

class Module {
 public:
  explicit Module(Handle m) : m_(m) {}
  Handle handle() const { return m_; }

  // Binds a module attribute.
  void add(const char* attr, Handle value) { check_int(PyModule_AddObjectRef(m_.ptr(), attr, value.ptr())); }
  template <class V>
  void add(const char* attr, V&& value) {
    add(attr, Handle(to_py(std::forward<V>(value))));
  }

  // Binds each row of a table of constants: `m.add_all(kFloatConstants)`.
  template <class T, std::size_t N>
  void add_all(const Named<T> (&table)[N]) {
    for (const Named<T>& c : table) add(c.name, c.value);
  }

  // Defines the native function F under the name its signature gives.
  template <auto F>
  Ref def(std::string_view signature, const char* doc = nullptr) {
    Ref f = make_function<F>(signature, doc);
    setattr(m_, getattr(f, "__name__"_n), f);
    return f;
  }

  // `import x.y` / `import x.y as z`: binds the module in the namespace.
  Ref import_module(const char* dotted, const char* as = nullptr) {
    Ref m = import(name(dotted));
    if (as) {
      add(as, Handle(m));
    } else {
      std::string_view d(dotted);
      std::string top(d.substr(0, d.find('.')));
      add(top.c_str(), Handle(import(name(top))));
    }
    return m;
  }
  // `from x import y [as z]`
  Ref import_name(const char* module, const char* attr, const char* as = nullptr) {
    Ref v = import_from(name(module), name(attr));
    add(as ? as : attr, Handle(v));
    return v;
  }
  // `from x import a, b, c`: each name bound in turn, as import_name binds it
  // (the first that cannot be imported fails the initialisation).
  void import_names(const char* module, std::initializer_list<const char*> attrs) {
    for (const char* attr : attrs) import_name(module, attr);
  }
  // `import a, b, c`, each bound as import_module binds it.
  void import_modules(std::initializer_list<const char*> dotted_names) {
    for (const char* dotted : dotted_names) import_module(dotted);
  }

 private:
  Handle m_;
};

namespace detail {

using ExecFn = void (*)(Module&);

inline void reset_context() {
  Py_CLEAR(ctx.module);
  Py_CLEAR(ctx.dict);
  Py_CLEAR(ctx.name);
  Py_CLEAR(ctx.method_type);
  PyObject* f = reinterpret_cast<PyObject*>(ctx.function_type);
  PyObject* c = reinterpret_cast<PyObject*>(ctx.coroutine_type);
  ctx.function_type = nullptr;
  ctx.coroutine_type = nullptr;
  Py_XDECREF(f);
  Py_XDECREF(c);
}

// Marks the start of the interpreter's exit, and the thread that runs it,
// for holds_gil() (core.hpp): `atexit` runs its callbacks on the finalising
// thread, before the interpreter ends other threads.
inline PyObject* note_exit(PyObject*, PyObject*) {
  note_interpreter_exit();
  Py_RETURN_NONE;
}
inline void watch_exit() {
  static PyMethodDef def = {"_note_exit", note_exit, METH_NOARGS, nullptr};
  Ref callback = check(PyCFunction_NewEx(&def, nullptr, nullptr));
  call_method(import("atexit"_n), "register"_n, callback);
}

template <ExecFn Exec>
int module_exec(PyObject* m) {
  static bool initialised = false;
  bool set_up = false;
  try {
    Ref modname = check(PyModule_GetNameObject(m));
    if (initialised) {
      raise(PyExc_ImportError,
            "%U is already initialised in this process; it cannot be initialised again", modname.ptr());
    }
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
      raise(PyExc_ImportError, "%U can only be loaded in the main interpreter", modname.ptr());
    }
    set_up = true;
    ctx.module = Py_NewRef(m);
    ctx.dict = Py_NewRef(PyModule_GetDict(m));
    ctx.name = modname.release();
    ctx.method_type = import_from("types"_n, "MethodType"_n).release();
    ctx.function_type = reinterpret_cast<PyTypeObject*>(make_function_type(m).release());
    ctx.coroutine_type = reinterpret_cast<PyTypeObject*>(make_coroutine_type(m).release());
    watch_exit();
    Module mod(m);
    Exec(mod);
    initialised = true;
    return 0;
  } catch (...) {
    translate_exception();
    if (set_up) reset_context();
    return -1;
  }
}

template <ExecFn Exec>
PyObject* module_init(const char* short_name, const char* doc = nullptr) {
  static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec<Exec>)}, {0, nullptr}};
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, short_name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
  return PyModuleDef_Init(&def);
}

}  // namespace detail
}  // namespace vm

// VELMORA_MODULE(config, exec) or VELMORA_MODULE(config, exec, "One line.")
// (the module's __doc__; None when not given).
#define VELMORA_MODULE_2(short_name, exec_fn) VELMORA_MODULE_3(short_name, exec_fn, nullptr)
#define VELMORA_MODULE_3(short_name, exec_fn, doc)               \
  PyMODINIT_FUNC PyInit_##short_name(void) {                     \
    return ::vm::detail::module_init<exec_fn>(#short_name, doc); \
  }
#define VELMORA_MODULE_PICK(a, b, c, chosen, ...) chosen
#define VELMORA_MODULE(...) VELMORA_MODULE_PICK(__VA_ARGS__, VELMORA_MODULE_3, VELMORA_MODULE_2, )(__VA_ARGS__)
