// velmora._core.cache.store
//
// The in-memory result cache of one client session: canonical request keys,
// the time-to-live classes, the bounded store with least-recently-used
// eviction and one fetch in flight per key, and the sizing and copying of
// the values it keeps.
#include <vm/vm.hpp>

#include <climits>
#include <vector>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// map.get(key) for the cache's own maps; empty when the key is absent.
Ref map_get(Handle map, Handle key) {
  if (PyDict_Check(map.ptr())) return vm::dict_get(map, key);  // OrderedDict included
  Ref v = vm::mapping_get(map, key);
  return v.is_none() ? Ref() : v;
}

// self.<attr> += delta, or -= delta with PyNumber_InPlaceSubtract.
void adjust(Handle self, vm::Name attr, Handle delta, PyObject* (*op)(PyObject*, PyObject*) = PyNumber_InPlaceAdd) {
  Ref now = vm::getattr(self, attr);
  vm::setattr(self, attr, vm::check(op(now.ptr(), delta.ptr())));
}

// A time to live in seconds as a float: an int, a float or anything with a
// float or index conversion; the interpreter's error for anything else.
Ref seconds(Handle ttl) {
  return vm::is_float(ttl) ? ttl.ref() : vm::float_(vm::as_double(ttl));
}

// Objects of these exact built-in types carry neither `memory_usage` nor
// `attrs`: their types are immutable and their instances have no __dict__.
bool plain_builtin(Handle v) {
  PyObject* p = v.ptr();
  return PyUnicode_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) ||
         p == Py_None || PyBytes_CheckExact(p) || PyDict_CheckExact(p) || PyList_CheckExact(p) ||
         PyTuple_CheckExact(p) || PyAnySet_CheckExact(p) || PyComplex_CheckExact(p);
}

// ---------------------------------------------------------------------------
// Keys and time-to-live classes
// ---------------------------------------------------------------------------

struct TtlClass {
  const char* name;
  double seconds;
};
constexpr TtlClass kTtlClasses[] = {
    {"LIVE_EOD", 60.0},       {"LIVE_INTRADAY", 30.0}, {"LIVE_TICK", 15.0},   {"HISTORY", 604800.0},
    {"LAGGING_EOD", 1800.0},  {"STATIC", 86400.0},     {"STATEMENTS", 43200.0}, {"MACRO_LIVE", 1800.0},
    {"FUNDS_NAV", 1800.0},    {"MACRO_PERIODIC", 43200.0},
};

// The canonical text of a query value: its JSON text with sorted keys,
// non-ASCII kept and unknown objects written as their str(); its repr() when
// the encoder refuses it.
Ref _canon(Handle value) {
  Ref text;
  try {
    Ref dumps = vm::getattr(vm::global("json"_n), "dumps"_n);
    text = vm::call_with(dumps, vm::tuple(value),
                         vm::kwargs("sort_keys"_n, true, "ensure_ascii"_n, false, "default"_n,
                                    vm::type_object(&PyUnicode_Type)));
  } catch (Error& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    text = vm::repr(value);
  }
  if (!vm::is_str(text) && PyUnicode_Check(text.ptr())) text = vm::check(PyUnicode_FromObject(text.ptr()));
  return text;
}

// The key of a request: its parameters without the None ones, as sorted
// (name, canonical text) pairs, and the method in upper case.
Ref make_key(Handle op_id, Handle method, Handle path, Handle params) {
  Ref pairs = vm::list();
  if (!params.is_none() && vm::len(params) > 0) {
    Ref canon = vm::global("_canon"_n);
    Py_ssize_t size = vm::len(params);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(params.ptr(), &pos, &k, &v)) {
      if (v == Py_None) continue;
      Ref name = Ref::borrow(k);
      Ref value = Ref::borrow(v);
      Ref text = vm::is_str(name) ? name : vm::str_of(name);
      vm::append(pairs, vm::tuple(text, vm::call(canon, value)));
      if (vm::len(params) != size) {
        vm::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
    }
    vm::check_int(PyList_Sort(pairs.ptr()));
  }
  Ref key_params = vm::check(PyList_AsTuple(pairs.ptr()));
  Ref upper = vm::call_method(method, "upper"_n);
  return vm::call_with(vm::global("CacheKey"_n), vm::tuple(),
                       vm::kwargs("op_id"_n, op_id, "method"_n, upper, "path"_n, path, "params"_n, key_params));
}

// ---------------------------------------------------------------------------
// Sizing and copies
// ---------------------------------------------------------------------------

// A sum of sizes: machine integers while they fit, Python ints beyond.
class Total {
 public:
  void add(Handle n) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) vm::throw_current();
    if (!overflow && (v >= 0 ? small_ <= LLONG_MAX - v : small_ >= LLONG_MIN - v)) {
      small_ += v;
      return;
    }
    big_ = vm::check(PyNumber_Add(result().ptr(), n.ptr()));
    small_ = 0;
  }
  Ref result() const {
    Ref small = vm::int_(small_);
    return big_ ? vm::check(PyNumber_Add(big_.ptr(), small.ptr())) : small;
  }

 private:
  long long small_ = 0;
  Ref big_;
};

// The walk behind _measure.  It keeps its own stack instead of recursing,
// so no nesting can exhaust the C stack.  Every occurrence of an object
// counts, also of one met before; the depth limit is what ends the walk of a
// container that contains itself.
class SizeWalk {
 public:
  Ref run(Handle value, long long depth) {
    visit(value, depth);
    while (!stack_.empty()) {
      Ref next;
      long long depth_of_next;
      {
        Frame& f = stack_.back();
        depth_of_next = f.depth;
        if (f.pending) {
          next = std::move(f.pending);
        } else {
          Ref item = Ref::steal(PyIter_Next(f.iter.ptr()));
          if (!item) {
            if (PyErr_Occurred()) vm::throw_current();
            stack_.pop_back();
            continue;
          }
          if (f.items) {
            auto [k, v] = vm::unpack_pair(item, vm::NotIterable::iter_error);
            f.pending = std::move(v);
            next = std::move(k);
          } else {
            next = std::move(item);
          }
        }
      }
      visit(next, depth_of_next);
    }
    return total_.result();
  }

 private:
  struct Frame {
    Ref iter;        // keeps the container alive while its items are walked
    bool items;      // a dict: keys and values alternate
    long long depth; // the depth of the items
    Ref pending;     // the value of the item whose key was just measured
  };

  static constexpr long long kDepthLimit = 6;

  void visit(Handle value, long long depth) {
    if (!plain_builtin(value)) {
      if (Ref answer = memory_usage(value)) {
        total_.add(answer);
        return;
      }
    }
    if (!getsizeof_) getsizeof_ = vm::getattr(vm::global("sys"_n), "getsizeof"_n);
    total_.add(vm::check(PyNumber_Long(vm::call(getsizeof_, value).ptr())));
    if (depth >= kDepthLimit) return;
    PyObject* p = value.ptr();
    bool items = PyDict_Check(p);
    if (!items && !PyList_Check(p) && !PyTuple_Check(p) && !PyAnySet_Check(p)) return;
    Ref iter = vm::check(PyObject_GetIter(items ? vm::call_method(value, "items"_n).ptr() : p));
    stack_.push_back(Frame{std::move(iter), items, depth + 1, {}});
  }

  // int() of value.memory_usage(deep=True) (of its sum() when it has one),
  // or empty when the value gives no such answer.
  static Ref memory_usage(Handle value) {
    Ref method = vm::getattr_opt(value, "memory_usage"_n);
    if (!method || !PyCallable_Check(method.ptr())) return {};
    Ref answer;
    try {
      answer = vm::call_with(method, vm::tuple(), vm::kwargs("deep"_n, true));
    } catch (Error& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      return {};
    }
    if (answer.is_none()) return {};
    if (Ref sum = vm::getattr_opt(answer, "sum"_n)) answer = vm::call(sum);
    return vm::check(PyNumber_Long(answer.ptr()));
  }

  std::vector<Frame> stack_;
  Ref getsizeof_;
  Total total_;
};

// The size of a value in bytes, walked to the given depth.  A negative depth
// counts as 0, so that at most seven levels are ever walked, also of a value
// that contains itself.
Ref _measure(Handle value, Handle depth) {
  int overflow = 0;
  long long d = PyLong_AsLongLongAndOverflow(depth.ptr(), &overflow);
  if (d == -1 && !overflow && PyErr_Occurred()) vm::throw_current();
  if (overflow > 0) d = LLONG_MAX;
  if (d < 0) d = 0;
  return SizeWalk().run(value, d);
}

// The size a stored value is charged: never fails; what cannot be measured
// is charged _UNKNOWN_NBYTES.
Ref _sizeof(Handle value) {
  try {
    Ref n = vm::call(vm::global("_measure"_n), value, 0);
    if (!vm::is_int(n)) n = vm::check(PyNumber_Long(n.ptr()));
    return n;
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    vm::debug_with_traceback(vm::global("_log"_n), "Không đo được kích thước giá trị để cache, dùng ước lượng.",
                             e);
    return vm::global("_UNKNOWN_NBYTES"_n);
  }
}

Ref deepcopy(Handle value) {
  return vm::call(vm::getattr(vm::global("copy"_n), "deepcopy"_n), value);
}

// Whether `value` is a pandas table or column whose class keeps pandas' own
// copy().  That copy already hands the new object deep copies of the
// metadata: pandas deep-copies `attrs` whenever it makes one object from
// another, so that changing them affects one object only.  Pandas is never
// imported here: a value of its types means it is loaded.
bool pandas_copies_attrs(Handle value) {
  Ref generic = vm::dict_get(vm::getattr(vm::global("sys"_n), "modules"_n), "pandas.core.generic"_n);
  if (!generic) return false;
  Ref base = vm::getattr_opt(generic, "NDFrame"_n);
  if (!base || !PyType_Check(base.ptr()) || !vm::isinstance(value, base)) {
    return false;
  }
  Handle type = vm::type_of(value);
  for (vm::Name name : {"copy"_n, "__finalize__"_n}) {
    if (!vm::getattr(type, name).is(vm::getattr(base, name))) return false;
  }
  return true;
}

// What a reader receives.  A table gets its own copy() with
// deep copies of its metadata values; dicts and lists a deep copy; anything
// else is shared.
Ref _clone(Handle value) {
  if (vm::is_dict(value) || vm::is_list(value)) return deepcopy(value);
  if (plain_builtin(value)) return value.ref();
  Ref attrs = vm::getattr_opt(value, "attrs"_n);
  Ref copier = vm::getattr_opt(value, "copy"_n);
  if (attrs && PyDict_Check(attrs.ptr()) && copier && PyCallable_Check(copier.ptr())) {
    Ref result = vm::call(copier);
    if (pandas_copies_attrs(value)) return result;
    Ref copy_of = vm::getattr(vm::global("copy"_n), "deepcopy"_n);
    Ref fresh = vm::dict();
    for (Ref& item : vm::iterate(vm::call_method(attrs, "items"_n))) {
      auto [k, v] = vm::unpack_pair(item, vm::NotIterable::iter_error);
      vm::dict_set(fresh, k, vm::call(copy_of, v));
    }
    vm::setattr(result, "attrs"_n, fresh);
    return result;
  }
  if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) return deepcopy(value);
  return value.ref();
}

// Marks a failed fetch's exception as retrieved.
void _swallow(Handle task) {
  if (!vm::truthy(vm::call_method(task, "cancelled"_n))) vm::call_method(task, "exception"_n);
}

// ---------------------------------------------------------------------------
// Cache
// ---------------------------------------------------------------------------

namespace cache {

void check_budget(Handle value, const char* text) {
  if (vm::lt(value, vm::int_(1))) {
    vm::raise(vm::call(vm::global("ValidationError"_n), vm::format("%s%S.", text, value.ptr())));
  }
}

// A cache within the given budgets of entries and bytes, timed by `clock`
// (time.monotonic when None).
void init(Handle self, Handle max_entries, Handle max_bytes, Handle clock) {
  check_budget(max_entries, "`max_entries` phải ít nhất là 1, nhận được ");
  check_budget(max_bytes, "`max_bytes` phải ít nhất là 1, nhận được ");
  Ref zero = vm::int_(0);
  vm::setattr(self, "_max_entries"_n, max_entries);
  vm::setattr(self, "_max_bytes"_n, max_bytes);
  vm::setattr(self, "_clock"_n, clock.is_none() ? vm::getattr(vm::global("time"_n), "monotonic"_n) : clock.ref());
  vm::setattr(self, "_lock"_n, vm::call_method(vm::global("threading"_n), "RLock"_n));
  vm::setattr(self, "_entries"_n, vm::call(vm::global("OrderedDict"_n)));
  vm::setattr(self, "_inflight"_n, vm::dict());
  vm::setattr(self, "_bytes"_n, zero);
  vm::setattr(self, "_hits"_n, zero);
  vm::setattr(self, "_misses"_n, zero);
  vm::setattr(self, "_evictions"_n, zero);
}

// The shielded wait for the key's fetch task: the running one, or one
// started now.  A registered task is done only when it was cancelled before
// its first step, so before it could remove its own registration: then the
// fetch starts anew.
Ref shielded_fetch(Handle self, Handle key, Handle ttl, Handle fetch, Handle store_if) {
  Ref task = map_get(vm::getattr(self, "_inflight"_n), key);
  if (!task || vm::truthy(vm::call_method(task, "done"_n))) {
    task = vm::call_method(self, "_start"_n, key, ttl, fetch, store_if);
  }
  return vm::call_method(vm::global("asyncio"_n), "shield"_n, task);
}

// The body of get_or_fetch.  `self`, `key`, `fetch` and `store_if` are owned
// by the coroutine object's bound arguments.
Task serve(Handle self, Handle key, Ref ttl, Handle fetch, bool refresh, Handle store_if) {
  if (!refresh) {
    Ref entry = vm::call_method(self, "_lookup"_n, key);
    if (!entry.is_none()) {
      adjust(self, "_hits"_n, vm::int_(1));
      co_return vm::call(vm::global("_clone"_n), vm::getattr(entry, "value"_n));
    }
  }
  adjust(self, "_misses"_n, vm::int_(1));
  // Nothing of the wait is kept in this frame, whose locals the collector
  // cannot see: the task's callbacks lead back to this coroutine, and a
  // caller dropped while it waits must be collectable.
  Ref value = co_await shielded_fetch(self, key, ttl, fetch, store_if);
  co_return vm::call(vm::global("_clone"_n), value);
}

// The cached value of a key, or the value of one fetch shared by every
// caller of the key.  The arguments are converted now, before the coroutine
// runs.
Task get_or_fetch(Handle self, Handle key, Handle ttl, Handle fetch, Handle refresh, Handle store_if) {
  Ref ttl_seconds = seconds(ttl);
  bool again = vm::truthy(refresh);
  return serve(self, key, std::move(ttl_seconds), fetch, again, store_if);
}

// Starts the key's fetch task and registers it in _inflight.
Ref _start(Handle self, Handle key, Handle ttl, Handle fetch, Handle store_if) {
  Ref ttl_seconds = seconds(ttl);
  Ref loop = vm::call_method(vm::global("asyncio"_n), "get_running_loop"_n);
  Ref coro = vm::call_method(self, "_fetch_once"_n, key, ttl_seconds, fetch, store_if);
  Ref task = vm::call_method(loop, "create_task"_n, coro);
  vm::call_method(task, "add_done_callback"_n, vm::global("_swallow"_n));
  vm::setitem(vm::getattr(self, "_inflight"_n), key, task);
  return task;
}

// Removes the key's registration in _inflight if it is the running task's.
void forget_fetch(Handle self, Handle key) {
  Ref inflight = vm::getattr(self, "_inflight"_n);
  Ref registered = map_get(inflight, key);
  if (!registered) return;
  Ref current = vm::call_method(vm::global("asyncio"_n), "current_task"_n);
  if (registered.is(current)) vm::check_int(PyObject_DelItem(inflight.ptr(), key.ptr()));
}

Task fetch_once(Handle self, Handle key, Ref ttl, Handle fetch, Handle store_if) {
  Ref value;
  try {
    value = co_await vm::call(fetch);
  } catch (Error& e) {
    // Closed without a running loop (the task was collected unfinished):
    // there is no current task to compare with.
    if (!e.matches(PyExc_GeneratorExit)) forget_fetch(self, key);
    throw;
  }
  forget_fetch(self, key);
  vm::call_method(self, "_keep"_n, key, value, ttl, store_if);
  co_return value;
}

// Runs the fetch once, then keeps its value.
Task _fetch_once(Handle self, Handle key, Handle ttl, Handle fetch, Handle store_if) {
  Ref ttl_seconds = seconds(ttl);
  return fetch_once(self, key, std::move(ttl_seconds), fetch, store_if);
}

// Stores a fetched value unless store_if refuses it; a failure here never
// reaches the callers.
void _keep(Handle self, Handle key, Handle value, Handle ttl, Handle store_if) {
  Ref ttl_seconds = seconds(ttl);
  try {
    if (!store_if.is_none() && !vm::truthy(vm::call(store_if, value))) return;
    vm::call_method(self, "_store"_n, key, value, ttl_seconds);
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    vm::debug_with_traceback(vm::global("_log"_n), "Không lưu được vào cache, bỏ qua.", e);
  }
}

void clear(Handle self) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  vm::call_method(vm::getattr(self, "_entries"_n), "clear"_n);
  vm::setattr(self, "_bytes"_n, vm::int_(0));
}

Ref stats(Handle self) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  Ref d = vm::dict();
  vm::dict_set(d, "hits"_n, vm::getattr(self, "_hits"_n));
  vm::dict_set(d, "misses"_n, vm::getattr(self, "_misses"_n));
  vm::dict_set(d, "entries"_n, vm::int_(vm::len(vm::getattr(self, "_entries"_n))));
  vm::dict_set(d, "bytes"_n, vm::getattr(self, "_bytes"_n));
  vm::dict_set(d, "evictions"_n, vm::getattr(self, "_evictions"_n));
  return d;
}

// The key's fresh entry, moved to the most recently used end, or None; an
// expired entry is removed.
Ref _lookup(Handle self, Handle key) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  Ref entries = vm::getattr(self, "_entries"_n);
  Ref entry = map_get(entries, key);
  if (!entry) return vm::none();
  Ref now = vm::call(vm::getattr(self, "_clock"_n));
  Ref expires_at = vm::getattr(entry, "expires_at"_n);
  if (vm::ge(now, expires_at)) {
    vm::call_method(self, "_discard"_n, key);
    return vm::none();
  }
  vm::call_method(entries, "move_to_end"_n, key);
  return entry;
}

void _discard(Handle self, Handle key) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  Ref entry = vm::call_method(vm::getattr(self, "_entries"_n), "pop"_n, key, Handle(Py_None));
  if (entry.is_none()) return;
  adjust(self, "_bytes"_n, vm::getattr(entry, "nbytes"_n), PyNumber_InPlaceSubtract);
}

void _store(Handle self, Handle key, Handle value, Handle ttl) {
  Ref ttl_seconds = seconds(ttl);
  vm::Locked held(vm::getattr(self, "_lock"_n));
  vm::call_method(self, "_discard"_n, key);
  Ref nbytes = vm::call(vm::global("_sizeof"_n), value);
  Ref now = vm::call(vm::getattr(self, "_clock"_n));
  Ref expires_at = vm::check(PyNumber_Add(now.ptr(), ttl_seconds.ptr()));
  Ref entry = vm::call(vm::global("_Entry"_n), value, expires_at, nbytes);
  vm::setitem(vm::getattr(self, "_entries"_n), key, entry);
  adjust(self, "_bytes"_n, nbytes);
  vm::call_method(self, "_evict"_n);
}

bool _over_budget(Handle self) {
  Ref count = vm::int_(vm::len(vm::getattr(self, "_entries"_n)));
  return vm::gt(count, vm::getattr(self, "_max_entries"_n)) ||
         vm::gt(vm::getattr(self, "_bytes"_n), vm::getattr(self, "_max_bytes"_n));
}

// Once over a budget, drops the expired entries, then the
// least recently used ones until the cache is within both budgets.
void _evict(Handle self) {
  vm::Locked held(vm::getattr(self, "_lock"_n));
  if (!vm::truthy(vm::call_method(self, "_over_budget"_n))) return;
  Ref now = vm::call(vm::getattr(self, "_clock"_n));
  Ref entries = vm::getattr(self, "_entries"_n);
  Ref expired = vm::list();
  for (Ref& item : vm::iterate(vm::call_method(entries, "items"_n))) {
    auto [k, entry] = vm::unpack_pair(item, vm::NotIterable::iter_error);
    Ref expires_at = vm::getattr(entry, "expires_at"_n);
    if (vm::le(expires_at, now)) vm::append(expired, k);
  }
  for (Ref& k : vm::iterate(expired)) vm::call_method(self, "_discard"_n, k);
  Ref first = vm::boolean(false);
  Ref one = vm::int_(1);
  while (vm::len(entries) > 0 && vm::truthy(vm::call_method(self, "_over_budget"_n))) {
    auto [k, entry] = vm::unpack_pair(vm::call_method(entries, "popitem"_n, first), vm::NotIterable::iter_error);
    adjust(self, "_bytes"_n, vm::getattr(entry, "nbytes"_n), PyNumber_InPlaceSubtract);
    adjust(self, "_evictions"_n, one);
  }
}

}  // namespace cache

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_modules({"asyncio", "copy", "json", "logging", "sys", "threading", "time"});
  m.import_name("collections", "OrderedDict");
  m.import_names("collections.abc", {"Awaitable", "Callable"});
  m.import_name("dataclasses", "dataclass");
  m.import_names("typing", {"Any", "Final"});
  m.import_name("velmora.exceptions", "ValidationError");
  m.add("__all__", vm::tuple("Cache", "CacheKey", "Ttl", "make_key"));
  m.add("_log", vm::call_method(vm::global("logging"_n), "getLogger"_n, vm::str("velmora.cache")));

  vm::ClassBuilder ttl("Ttl");
  ttl.attr("__slots__", vm::tuple());
  for (const TtlClass& c : kTtlClasses) ttl.field(c.name, "Final", vm::float_(c.seconds));
  m.add("Ttl", ttl.make());

  m.add("CacheKey", vm::ClassBuilder("CacheKey")
                        .field("op_id", "str")
                        .field("method", "str")
                        .field("path", "str")
                        .field("params", "tuple[tuple[str, str], ...]")
                        .dataclass(vm::kwargs("frozen"_n, true, "slots"_n, true)));

  m.def<_canon>("_canon(value: Any) -> str");
  m.def<make_key>("make_key(op_id: str, method: str, path: str, params: dict[str, Any] | None) -> CacheKey");

  m.add("_Entry", vm::ClassBuilder("_Entry")
                      .field("value", "Any")
                      .field("expires_at", "float")
                      .field("nbytes", "int")
                      .dataclass(vm::kwargs("slots"_n, true)));
  m.add("_UNKNOWN_NBYTES", 1048576);

  m.def<_measure>("_measure(value: Any, depth: int) -> int");
  m.def<_sizeof>("_sizeof(value: Any) -> int");
  m.def<_clone>("_clone(value: Any) -> Any");
  m.def<_swallow>("_swallow(task: asyncio.Task[Any]) -> None");

  m.add("Cache",
        vm::ClassBuilder("Cache")
            .method<cache::init>(
                "__init__(self, *, max_entries: int = 512, max_bytes: int = 268435456, "
                "clock: Callable[[], float] | None = None) -> None")
            .method<cache::get_or_fetch>(
                "async get_or_fetch(self, key: CacheKey, ttl: float {object}, "
                "fetch: Callable[[], Awaitable[Any]], *, refresh: bool {object} = False, "
                "store_if: Callable[[Any], bool] | None = None) -> Any")
            .method<cache::_start>(
                "_start(self, key: CacheKey, ttl: float {object}, fetch: Callable[[], Awaitable[Any]], "
                "store_if: Callable[[Any], bool] | None) -> asyncio.Task[Any]")
            .method<cache::_fetch_once>(
                "async _fetch_once(self, key: CacheKey, ttl: float {object}, "
                "fetch: Callable[[], Awaitable[Any]], store_if: Callable[[Any], bool] | None) -> Any")
            .method<cache::_keep>(
                "_keep(self, key: CacheKey, value: Any, ttl: float {object}, "
                "store_if: Callable[[Any], bool] | None) -> None")
            .method<cache::clear>("clear(self) -> None")
            .method<cache::stats>("stats(self) -> dict[str, int]")
            .method<cache::_lookup>("_lookup(self, key: CacheKey) -> _Entry | None")
            .method<cache::_discard>("_discard(self, key: CacheKey) -> None")
            .method<cache::_store>("_store(self, key: CacheKey, value: Any, ttl: float {object}) -> None")
            .method<cache::_over_budget>("_over_budget(self) -> bool")
            .method<cache::_evict>("_evict(self) -> None")
            .make());
}

}  // namespace

VELMORA_MODULE(store, exec, "The in-memory result cache of a client session.")
