// A module built only for the tests of the support layer: each function
// exercises one mechanism of include/vm through Python.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <string_view>

#include <vm/vm.hpp>

namespace {

using namespace vm::prelude;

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
Ref exception_through(Handle, Handle result) { return result.ref(); }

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

void define_vocabulary(vm::Module& m);
void exec_ownership(vm::Module& m);
void exec_exit(vm::Module& m);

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
  m.def<exception_through>("exception_through(exc: Exception, result) -> Exception");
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
  define_vocabulary(m);
  exec_ownership(m);
  exec_exit(m);
}

}  // namespace

VELMORA_MODULE(_layer_probe, exec, "Probe of the native support layer.")

// --- the shared vocabulary: text, unpacking, locks, errors, async with, direct calls ---

namespace {

Ref text_of_pieces(Handle a, Handle b) { return vm::text("«", a, "» và ", b, " = ", 42, std::string("!")); }
Ref join_items(Handle sep, Handle items) { return vm::join(sep, items); }
Ref join_str_items(Handle items) { return vm::join_str(", ", items); }
Ref interned_name() { return vm::interned<"velmora_probe_name">().ref(); }

vm::NotIterable wording_of(Handle w) {
  if (vm::equal(w, vm::str("always"))) return vm::NotIterable::always;
  if (vm::equal(w, vm::str("iter_error"))) return vm::NotIterable::iter_error;
  return vm::NotIterable::interpreter;
}
Ref unpack_two(Handle obj, Handle wording) {
  auto [a, b] = vm::unpack_pair(obj, wording_of(wording));
  return vm::tuple(a, b);
}
Ref unpack_three(Handle obj) {
  auto [a, b, c] = vm::unpack<3>(obj);
  return vm::tuple(a, b, c);
}

// Runs fn() while holding lock; releases early first when asked.
Ref with_lock(Handle lock, Handle fn, bool early) {
  vm::Locked held(lock);
  if (early) held.release();
  return vm::call(fn);
}

// Sets ValueError("kept"), calls fn inside an error scope (whatever fn does
// with the error state), and raises what is set afterwards.
void keep_error_around(Handle fn) {
  PyErr_SetString(PyExc_ValueError, "kept");
  {
    vm::ErrorScope keep;
    vm::Ref::steal(PyObject_CallNoArgs(fn.ptr()));
    PyErr_Clear();
  }
  vm::throw_current();
}

// second() raised while first()'s error was being handled.
void raise_in_handler(Handle first, Handle second) {
  std::optional<Error> earlier;
  try {
    vm::call(first);
    return;
  } catch (Error& e) {
    earlier.emplace(std::move(e));
  }
  try {
    vm::call(second);
  } catch (Error& e) {
    vm::set_context(e, *earlier);
    throw;
  }
}

// Calls fn(); a failure is logged at debug level with its traceback, then None.
Ref log_failure(Handle logger, Handle fn) {
  try {
    return vm::call(fn);
  } catch (Error& e) {
    vm::debug_with_traceback(logger, "Không gọi được hàm.", e);
    return vm::none();
  }
}

// async with manager as value: return await body(value)
Task run_async_with(Handle manager, Handle body) {
  co_return co_await vm::async_with(manager.ref(), [&](Handle value) -> Task { co_return co_await vm::call(body, value); });
}

// with manager as value: return await body(value)
Task run_with(Handle manager, Handle body) {
  co_return co_await vm::with(manager.ref(), [&](Handle value) -> Task { co_return co_await vm::call(body, value); });
}

// A body that fails as `failure` says: "memory" (std::bad_alloc), "native"
// (std::runtime_error("lost")) or "python" (KeyError).
[[noreturn]] void fail_as(std::string_view failure) {
  if (failure == "memory") throw std::bad_alloc();
  if (failure == "native") throw std::runtime_error("lost");
  vm::raise(PyExc_KeyError, "python");
}

// with manager: <the body fails as `failure` says>, run at once.
Ref with_now_failing(Handle manager, Handle failure) {
  return vm::with(manager.ref(), [&](Handle) -> Ref { fail_as(vm::as_utf8(failure)); });
}

// (async) with manager: return await <a body that fails before its task starts>
Task with_failing_start(Handle manager, Handle failure, bool async) {
  auto body = [&](Handle) -> Task { fail_as(vm::as_utf8(failure)); };
  if (async) co_return co_await vm::async_with(manager.ref(), body);
  co_return co_await vm::with(manager.ref(), body);
}

double twice(double x, long long scale) { return x * static_cast<double>(scale); }
Ref not_a_str(Handle x) { return x.ref(); }
Ref direct_twice(Handle args) {
  switch (PyTuple_Size(args.ptr())) {
    case 1: return vm::direct<twice>("twice"_n, PyTuple_GetItem(args.ptr(), 0));
    case 2: return vm::direct<twice>("twice"_n, PyTuple_GetItem(args.ptr(), 0), PyTuple_GetItem(args.ptr(), 1));
    default: return vm::direct<twice>("twice"_n, 1.0, 2, 3);
  }
}
Ref direct_not_a_str(Handle x) { return vm::direct<not_a_str>("not_a_str"_n, x); }
Ref exact_pair(Handle name, Handle table) { return vm::tuple(name, table); }
Ref direct_exact_pair(Handle name, Handle table) { return vm::direct<exact_pair>("exact_pair"_n, name, table); }
Ref import_two(Handle module, Handle first, Handle second) {
  auto [a, b] = vm::import_names(module, first, second);
  return vm::tuple(a, b);
}
bool holds_own_twice() { return vm::holds_own<twice>("twice"_n); }
Py_ssize_t float64_length(Handle value) {
  return vm::float64_vector_length(value, vm::getattr(vm::import("numpy"_n), "ndarray"_n));
}

Ref market_zone() {
  return vm::tuple(vm::market_utc_offset_seconds, vm::market_utc_offset(), vm::market_timezone(),
                   vm::market_timezone("ICT"));
}

constexpr vm::Named<double> kProbeLimits[] = {{"PROBE_WAIT", 60.0}, {"PROBE_FLOOR", 0.5}};
constexpr vm::Named<const char*> kProbeTexts[] = {{"PROBE_HEADER", vm::wire::limit_header.s}};

Ref rate_limit_headers() {
  Ref pairs = vm::list();
  for (const auto& h : vm::wire::rate_limit_headers) vm::append(pairs, vm::tuple(h.name, h.value));
  return pairs;
}

void define_vocabulary(vm::Module& m) {
  m.add_all(kProbeLimits);
  m.add_all(kProbeTexts);
  m.def<rate_limit_headers>("rate_limit_headers() -> list");
  m.import_modules({"json", "email.utils"});
  m.import_names("collections.abc", {"Iterable", "Mapping"});
  m.def<text_of_pieces>("text_of_pieces(a, b) -> str");
  m.def<join_items>("join_items(sep, items) -> str");
  m.def<join_str_items>("join_str_items(items) -> str");
  m.def<interned_name>("interned_name() -> str");
  m.def<unpack_two>("unpack_two(obj, wording: str = 'interpreter') -> tuple");
  m.def<unpack_three>("unpack_three(obj) -> tuple");
  m.def<with_lock>("with_lock(lock, fn, early: bool = False)");
  m.def<keep_error_around>("keep_error_around(fn)");
  m.def<raise_in_handler>("raise_in_handler(first, second)");
  m.def<log_failure>("log_failure(logger, fn)");
  m.def<run_async_with>("async run_async_with(manager, body)");
  m.def<run_with>("async run_with(manager, body)");
  m.def<with_now_failing>("with_now_failing(manager, failure: str)");
  m.def<with_failing_start>("async with_failing_start(manager, failure: str, async_: bool)");
  m.def<twice>("twice(x: float, scale: int = 2) -> float");
  m.def<not_a_str>("not_a_str(x) -> str");
  m.def<direct_twice>("direct_twice(*args)");
  m.def<direct_not_a_str>("direct_not_a_str(x)");
  m.def<exact_pair>("exact_pair(name: str, table: dict | None) -> tuple");
  m.def<direct_exact_pair>("direct_exact_pair(name, table)");
  m.def<import_two>("import_two(module: str, first: str, second: str) -> tuple");
  m.def<holds_own_twice>("holds_own_twice() -> bool");
  m.def<float64_length>("float64_length(value) -> int");
  m.def<market_zone>("market_zone() -> tuple");
}

}  // namespace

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

// The same, held in a vm::Held local.
Task held_across(Handle make, Handle awaitable) {
  vm::Held held = vm::call(make);
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

// An error kept across an await in a vm::HeldError, then raised again.
Task error_held_across(Handle fail, Handle awaitable) {
  vm::HeldError failure;
  try {
    vm::call(fail);
  } catch (Error& e) {
    failure.emplace(std::move(e));
  }
  co_await awaitable;
  if (failure) throw std::move(*failure);
  co_return vm::none();
}

// A helper coroutine handed to Python with into_python: it owns its by-value
// Ref parameters.
Task owning_parameters(Ref held, Ref awaitable) {
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}
Ref parameter_across(Handle make, Handle awaitable) {
  return owning_parameters(vm::call(make), awaitable.ref()).into_python("owning_parameters"_n);
}

// `raise make() from <what fail raised>`, and `raise make()`.
void raise_made_from(Handle make, Handle fail) {
  try {
    vm::call(fail);
  } catch (Error& e) {
    vm::raise_from(vm::call(make), e);
  }
}
void raise_made(Handle make) { vm::raise(vm::call(make)); }

// A new function object registered from `signature`, on a C++ function that
// is a coroutine (echo) or not (returns_str).
Ref make_native(Handle signature, bool coroutine) {
  std::string text(vm::as_utf8(signature));
  return coroutine ? vm::make_function<echo>(text) : vm::make_function<returns_str>(text);
}


void exec_ownership(vm::Module& m) {
  m.def<hold_across>("async hold_across(make, awaitable)");
  m.def<keep_across>("async keep_across(make, awaitable)");
  m.def<held_across>("async held_across(make, awaitable)");
  m.def<error_held_across>("async error_held_across(fail, awaitable)");
  m.def<parameter_across>("parameter_across(make, awaitable)");
  m.def<raise_made_from>("raise_made_from(make, fail)");
  m.def<raise_made>("raise_made(make)");
  m.def<make_native>("make_native(signature: str, coroutine: bool)");
}
}  // namespace

// --- threads ended at exit ---------------------------------------------------------
//
// A daemon thread blocks in a call that releases the GIL, inside native
// frames, until the program wakes it while the interpreter ends: asking for
// the GIL back then ends the thread by a forced unwind through those frames.

namespace {

// What holds_gil() answered as the daemon's frame unwound: -1 before that.
std::atomic<int> unwound_holding = -1;

// Declared first in a frame, so destroyed last: the frame's other locals
// have gone when it reports.
struct NoteUnwind {
  NoteUnwind() = default;
  NoteUnwind(const NoteUnwind&) = delete;
  NoteUnwind& operator=(const NoteUnwind&) = delete;
  ~NoteUnwind() { unwound_holding.store(vm::detail::holds_gil() ? 1 : 0); }
};

// -1 while the daemon has not unwound, else 0 or 1: whether holds_gil()
// answered yes on it.
long long unwound_answer() { return unwound_holding.load(); }

// Blocks without the GIL until a byte comes on `wake_fd`, once it has
// written one to `ready_fd`; then asks for the GIL back (which, at exit,
// ends the thread).
// (The byte is no local: a local whose address is taken gets redzones under
// AddressSanitizer, which the forced unwind leaves poisoned on the stack.)
void block_without_gil(long long ready_fd, long long wake_fd) {
  PyThreadState* state = PyEval_SaveThread();
  thread_local char byte;
  byte = 'r';
  if (write(static_cast<int>(ready_fd), &byte, 1) == 1) {
    while (read(static_cast<int>(wake_fd), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  PyEval_RestoreThread(state);
}

// hold_through_exit(value, ready_fd, wake_fd): holds `value` in a Ref
// while it blocks.
void hold_through_exit(Handle value, long long ready_fd, long long wake_fd) {
  NoteUnwind note;
  Ref held = value.ref();
  block_without_gil(ready_fd, wake_fd);
}

// The same inside a native coroutine, with a vm::Held (what make() returns)
// and a vm::HeldError (what fail() raises) in scope.
Task hold_in_frame_through_exit(Handle make, Handle fail, long long ready_fd, long long wake_fd) {
  NoteUnwind note;
  vm::Held held = vm::call(make);
  vm::HeldError failure;
  try {
    vm::call(fail);
  } catch (Error& e) {
    failure.emplace(std::move(e));
  }
  block_without_gil(ready_fd, wake_fd);
  co_return vm::none();
}

// Whether the Held list of the native coroutine `co` still has a node
// linked (read from its head, in the frame's promise).
bool frame_links_held(Handle co) {
  const vm::detail::TraceLink& head = vm::detail::as_co(co.ptr())->h.promise().held;
  return head.next != &head;
}

// Wakes the daemon at the very end of exit, once the interpreter is
// finalised: a low-level exit function writes a byte to `wake_fd`, waits
// for the daemon's frame to unwind, then writes to standard output
// "unwound holding the GIL: yes|no|never".
int late_wake_fd = -1;
void wake_after_finalising() {
  const char byte = 'x';
  if (write(late_wake_fd, &byte, 1) != 1) return;
  // Only a guard against a hung program; the verdict never depends on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (unwound_holding.load() < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int answer = unwound_holding.load();
  const char* line = answer < 0 ? "unwound holding the GIL: never\n"
                     : answer    ? "unwound holding the GIL: yes\n"
                                 : "unwound holding the GIL: no\n";
  const ssize_t ignored = write(STDOUT_FILENO, line, std::char_traits<char>::length(line));
  (void)ignored;
}
void wake_at_the_end(long long wake_fd) {
  late_wake_fd = static_cast<int>(wake_fd);
  if (Py_AtExit(wake_after_finalising) != 0) vm::raise(PyExc_RuntimeError, "no room for an exit function");
}

void exec_exit(vm::Module& m) {
  m.def<unwound_answer>("unwound_answer() -> int");
  m.def<hold_through_exit>("hold_through_exit(value, ready_fd: int, wake_fd: int)");
  m.def<hold_in_frame_through_exit>("async hold_in_frame_through_exit(make, fail, ready_fd: int, wake_fd: int)");
  m.def<frame_links_held>("frame_links_held(co) -> bool");
  m.def<wake_at_the_end>("wake_at_the_end(wake_fd: int)");
}

}  // namespace
