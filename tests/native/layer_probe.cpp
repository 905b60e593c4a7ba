// A module built only for the tests of the support layer: each function
// exercises one mechanism of include/vm through Python.
#include <vm/vm.hpp>

namespace {

using vm::Error;
using vm::Handle;
using vm::Ref;
using vm::Task;
using namespace vm::literals;

// --- binding -----------------------------------------------------------------

Ref no_args() { return vm::str("ok"); }

Ref keyword_only(Handle x) { return x.ref(); }

Ref mixed(Handle a, Handle b, Handle c, Handle d, Handle e) { return vm::tuple(a, b, c, d, e); }

Ref typed(Handle s, Handle d, Handle l, Handle t, Handle i, Handle f, Handle b, Handle o) {
  return vm::tuple(s, d, l, t, i, f, b, o);
}

Ref variadic(Handle name, Handle inputs, Handle params) { return vm::tuple(name, inputs, params); }

Ref c_values(double f, long long i, bool b) { return vm::tuple(f * 2, i + 1, !b); }

Ref returns_str(Handle value) { return value.ref(); }
Ref returns_int(Handle value) { return value.ref(); }
Ref returns_list(Handle value) { return value.ref(); }

// --- errors ------------------------------------------------------------------

// Looks `key` up; a KeyError becomes the text "missing", anything else passes.
Ref lookup(Handle mapping, Handle key) {
  try {
    return vm::getitem(mapping, key);
  } catch (Error& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    return vm::str("missing");
  }
}

// Raises ValueError("wrapped") from whatever `fn()` raised.
Ref wrap_error(Handle fn) {
  try {
    vm::call(fn);
  } catch (Error& e) {
    Ref exc = vm::call(Handle(PyExc_ValueError), "wrapped");
    vm::raise_from(exc, e);
  }
  return vm::none();
}

Ref allocate_too_much() { throw std::bad_alloc(); }

// A Vietnamese message put together from pieces.
Ref describe(Handle name, Handle count) {
  return vm::concat({"`", name, "` nhận nhiều nhất ", vm::str_of(count), " mã."});
}

Ref order(Handle a, Handle b) {
  return vm::tuple(vm::lt(a, b), vm::le(a, b), vm::gt(a, b), vm::ge(a, b));
}

// --- module namespace -----------------------------------------------------------

Ref call_target(Handle value) { return vm::call(vm::global("TARGET"_n), value); }

Ref read_constant() { return vm::global("CONSTANT"_n); }

Ref import_module(Handle name) { return vm::import(name); }

Ref import_name(Handle module, Handle attr) { return vm::import_from(module, attr); }

// --- classes -------------------------------------------------------------------

Ref point_norm(Handle self) {
  double x = vm::as_double(vm::getattr(self, "x"_n));
  double y = vm::as_double(vm::getattr(self, "y"_n));
  return vm::float_(std::sqrt(x * x + y * y));
}

Ref point_scaled(Handle self, double k) {
  Ref replace = vm::import_from("dataclasses"_n, "replace"_n);
  double x = vm::as_double(vm::getattr(self, "x"_n));
  double y = vm::as_double(vm::getattr(self, "y"_n));
  return vm::call_with(replace, vm::tuple(self), vm::kwargs("x"_n, x * k, "y"_n, y * k));
}

Ref point_quadrant(Handle self) {
  double x = vm::as_double(vm::getattr(self, "x"_n));
  double y = vm::as_double(vm::getattr(self, "y"_n));
  return vm::int_(x >= 0 ? (y >= 0 ? 1 : 4) : (y >= 0 ? 2 : 3));
}

void counter_init(Handle self, Handle start) { vm::setattr(self, "value"_n, start); }

Ref counter_bump(Handle self) {
  Ref v = vm::check(PyNumber_Add(vm::getattr(self, "value"_n).ptr(), vm::int_(1).ptr()));
  vm::setattr(self, "value"_n, v);
  return v;
}

Ref counter_origin(Handle cls) { return vm::call(cls, 100); }

// --- coroutines ------------------------------------------------------------------

Task echo(Handle value) { co_return value.ref(); }

Task await_it(Handle awaitable) { co_return co_await awaitable; }

Task return_tuple() { co_return vm::tuple(1, 2); }

Task sleep_then(Handle delay, Handle value) {
  Ref asyncio = vm::import("asyncio"_n);
  co_await vm::call_method(asyncio, "sleep"_n, delay);
  co_return value.ref();
}

// Appends to a list when destroyed: shows that a frame's C++ objects are
// released.
struct Note {
  Ref log;
  const char* text;
  ~Note() {
    if (!log) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Ref s = Ref::steal(PyUnicode_FromString(text));
    if (!s || PyList_Append(log.ptr(), s.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
};

// Awaits; on any exception notes its type name in `log` and re-raises; the
// Note notes "released" when the frame goes, however it goes.
Task await_noted(Handle awaitable, Handle log) {
  Note note{log.ref(), "released"};
  try {
    Ref r = co_await awaitable;
    vm::append(log, vm::str("finished"));
    co_return r;
  } catch (Error& e) {
    vm::append(log, vm::type_name(reinterpret_cast<PyTypeObject*>(e.type().ptr())));
    throw;
  }
}

// Awaits; a ValueError from the awaitable is caught and reported.
Task catch_value_error(Handle awaitable) {
  try {
    Ref r = co_await awaitable;
    co_return vm::format("returned %R", r.ptr());
  } catch (Error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    co_return vm::format("caught %S", e.value().ptr());
  }
}

Task count_down(long long n) {
  if (n == 0) co_return vm::int_(0);
  Ref below = co_await count_down(n - 1);
  co_return vm::int_(vm::as_longlong(below) + 1);
}

Task nested(long long n) { co_return co_await count_down(n); }

// Keeps waiting after GeneratorExit: close() must refuse that.
Task stubborn(Handle future) {
  try {
    co_await future;
  } catch (Error&) {
  }
  co_await future;
  co_return vm::none();
}

Task raise_after(Handle awaitable) {
  co_await awaitable;
  vm::raise(PyExc_LookupError, "after %s", "await");
}

Task returns_str_async(Handle value) { co_return value.ref(); }

Task method_async(Handle self, Handle add) {
  Ref asyncio = vm::import("asyncio"_n);
  co_await vm::call_method(asyncio, "sleep"_n, 0);
  co_return vm::check(PyNumber_Add(vm::getattr(self, "value"_n).ptr(), add.ptr()));
}

// --- module ----------------------------------------------------------------------

void exec_ownership(vm::Module& m);

void exec(vm::Module& m) {
  m.add("CONSTANT", 42);
  m.add("DEFAULT_SCALE", 2.5);
  m.def<no_args>("no_args() -> str");
  m.def<keyword_only>("keyword_only(*, x: str)");
  m.def<mixed>("mixed(a, b=1, /, c: int = 2, *, d: bool = False, e: str | None = None) -> tuple");
  m.def<typed>(
      "typed(s: str, d: dict, l: list, t: tuple, i: int, f: float, b: bool, o: str | None = None)");
  m.def<variadic>("variadic(name: str, *inputs, **params)");
  m.def<c_values>("c_values(f: float, i: int, b: bool = DEFAULT_SCALE)");
  m.def<returns_str>("returns_str(value) -> str | None");
  m.def<returns_int>("returns_int(value) -> int");
  m.def<returns_list>("returns_list(value) -> list");
  m.def<lookup>("lookup(mapping, key)");
  m.def<wrap_error>("wrap_error(fn)");
  m.def<allocate_too_much>("allocate_too_much()");
  m.def<describe>("describe(name, count)");
  m.def<order>("order(a, b)");
  m.def<call_target>("call_target(value)", "Calls the module attribute TARGET.");
  m.def<read_constant>("read_constant()");
  m.def<import_module>("import_module(name: str)");
  m.def<import_name>("import_name(module: str, name: str)");

  Ref point = vm::ClassBuilder("Point")
                  .field("x", "float")
                  .field("y", "float", vm::float_(0.0))
                  .field("tags", "list", vm::dataclass_field(vm::kwargs("default_factory"_n, vm::builtin("list"_n),
                                                                          "compare"_n, false, "repr"_n, false)))
                  .method<point_norm>("norm(self) -> float")
                  .method<point_scaled>("scaled(self, k: float) -> Point")
                  .property<point_quadrant>("quadrant(self) -> int")
                  .dataclass(vm::kwargs("frozen"_n, true, "slots"_n, true));
  m.add("Point", point);

  Ref counter = vm::ClassBuilder("Counter")
                    .method<counter_init>("__init__(self, start: int = 0) -> None")
                    .method<counter_bump>("bump(self) -> int")
                    .classmethod<counter_origin>("origin(cls)")
                    .method<method_async>("async later(self, add: int) -> int")
                    .make();
  m.add("Counter", counter);

  m.def<echo>("async echo(value)");
  m.def<await_it>("async await_it(awaitable)");
  m.def<return_tuple>("async return_tuple() -> tuple");
  m.def<sleep_then>("async sleep_then(delay: float, value)");
  m.def<await_noted>("async await_noted(awaitable, log: list)");
  m.def<catch_value_error>("async catch_value_error(awaitable)");
  m.def<nested>("async nested(n: int)");
  m.def<stubborn>("async stubborn(future)");
  m.def<raise_after>("async raise_after(awaitable)");
  m.def<returns_str_async>("async returns_str_async(value) -> str");
  exec_ownership(m);
}

}  // namespace

VELMORA_MODULE(_layer_probe, exec)

// --- ownership ---------------------------------------------------------------------

namespace {

// A reference kept across an await as a plain local: the collector does not
// see it.
Task hold_across(Handle make, Handle awaitable) {
  Ref held = vm::call(make);
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

// The same, declared to the coroutine.
Task keep_across(Handle make, Handle awaitable) {
  Handle held = co_await vm::keep(vm::call(make));
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

// A new function object registered from `signature`, on a C++ function that
// is a coroutine (echo) or not (returns_str).
Ref make_native(Handle signature, bool coroutine) {
  std::string text(vm::as_utf8(signature));
  return coroutine ? vm::make_function<echo>(text) : vm::make_function<returns_str>(text);
}


void exec_ownership(vm::Module& m) {
  m.def<hold_across>("async hold_across(make, awaitable)");
  m.def<keep_across>("async keep_across(make, awaitable)");
  m.def<make_native>("make_native(signature: str, coroutine: bool)");
}
}  // namespace
