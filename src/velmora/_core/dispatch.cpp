// velmora._core.dispatch
//
// The door of the core: opens and closes client sessions and forwards
// `call`, `fetch` and `watchlist` to each session's engine, either blocking
// the caller while the session's portal runs the engine on its own event
// loop, or awaited on the caller's event loop.  A session is its own token;
// the registry `_SESSIONS` knows the open ones by identity.
#include <vm/vm.hpp>

#include <optional>

namespace {

using namespace vm::prelude;

// The coroutine functions that blocking operations hand to a portal.  They
// are made once, when the module is initialised, and live as long as the
// process (the module is never initialised twice), like interned names.
struct Nested {
  PyObject* make = nullptr;           // new_session.<locals>._make
  PyObject* run_call = nullptr;       // call.<locals>._run
  PyObject* run_fetch = nullptr;      // fetch.<locals>._run
  PyObject* run_watchlist = nullptr;  // watchlist.<locals>._run
};
Nested nested;

// --- helpers -------------------------------------------------------------------

// id(obj): the key of a session in the registry.
Ref identity(Handle obj) { return vm::check(PyLong_FromVoidPtr(obj.ptr())); }

// The session registered under `key`, or an empty Ref.
Ref registered(Handle sessions, Handle key) {
  if (vm::is_dict(sessions)) return vm::dict_get(sessions, key);
  Ref entry = vm::call_method(sessions, "get"_n, key);
  return entry.is_none() ? Ref() : entry;
}

void enroll(Handle session) { vm::setitem(vm::global("_SESSIONS"_n), identity(session), session); }

bool is_blocking(Handle session) { return !vm::getattr(session, "portal"_n).is_none(); }

// `functools.partial(fn, *args)`: a callable without arguments for a portal.
template <class... A>
Ref bound(PyObject* fn, A&&... args) {
  return vm::call(vm::import_from("functools"_n, "partial"_n), Handle(fn), std::forward<A>(args)...);
}

// A session of the wrong kind for the operation: refused before anything
// changes, so the session stays open.
[[noreturn]] void wrong_kind(const char* used, const char* kind, const char* instead) {
  vm::raise(vm::call(Handle(PyExc_RuntimeError),
                     vm::concat({"`", used, "` không dùng được với phiên ", kind, ": hãy dùng ", instead,
                                 ". Phiên vẫn mở."})));
}

// --- session record and registry -------------------------------------------------

// Keeps the session's portal, engine and settings.
void init(Handle self, Handle portal, Handle engine, Handle config) {
  vm::setattr(self, "portal"_n, portal);
  vm::setattr(self, "engine"_n, engine);
  vm::setattr(self, "config"_n, config);
}

// The open session that `token` is; anything else is an InvalidTokenError.
Ref _get(Handle token) {
  Ref entry = registered(vm::global("_SESSIONS"_n), identity(token));
  if (!entry || !entry.is(token)) {
    vm::raise(vm::call(vm::global("InvalidTokenError"_n),
                       vm::str("`velmora._core` không có API công khai. Dùng `velmora.client()`.")));
  }
  return entry;
}

// --- opening and closing ------------------------------------------------------------

// Builds the engine on the portal's loop.
Task _make(Handle config) { co_return vm::call(vm::global("Engine"_n), config); }

// Starts a portal, builds the engine on it and registers the session.
Ref new_session(Handle kwargs) {
  Ref config = vm::call_with(vm::global("resolve"_n), vm::tuple(), kwargs);
  Ref portal = vm::call(vm::global("Portal"_n));
  Ref engine;
  std::optional<vm::Error> failure;
  try {
    engine = vm::call_method(portal, "call"_n, bound(nested.make, config));
    Ref session = vm::call(vm::global("_Session"_n), portal, engine, config);
    enroll(session);
    return session;
  } catch (vm::Error& e) {
    failure.emplace(std::move(e));
  }
  // Nothing was registered: what was started for the session goes before
  // the error does, so no loop thread or connection pool is left behind.
  std::optional<vm::Error> cleanup;
  if (engine) {
    try {
      vm::call_method(portal, "call"_n, vm::getattr(engine, "aclose"_n));
    } catch (vm::Error& e) {
      vm::set_context(e, *failure);
      cleanup.emplace(std::move(e));
    }
  }
  try {
    vm::call_method(portal, "close"_n);
  } catch (vm::Error& e) {
    vm::set_context(e, cleanup ? *cleanup : *failure);
    throw;
  }
  if (cleanup) throw std::move(*cleanup);
  throw std::move(*failure);
}

// Builds the engine on the caller's loop and registers the session.
Task new_async_session(Handle kwargs) {
  Ref config = vm::call_with(vm::global("resolve"_n), vm::tuple(), kwargs);
  Ref engine = vm::call(vm::global("Engine"_n), config);
  std::optional<vm::Error> failure;
  try {
    Ref session = vm::call(vm::global("_Session"_n), vm::none(), engine, config);
    enroll(session);
    co_return session;
  } catch (vm::Error& e) {
    failure.emplace(std::move(e));
  }
  // Never registered: the engine is released before the error goes on.
  try {
    co_await vm::call_method(engine, "aclose"_n);
  } catch (vm::Error& e) {
    vm::set_context(e, *failure);
    throw;
  }
  throw std::move(*failure);
}

// Unregisters a blocking session, closes its engine on the portal's loop,
// then the portal.
void close(Handle token) {
  Ref sessions = vm::global("_SESSIONS"_n);
  Ref key = identity(token);
  Ref entry = registered(sessions, key);
  if (entry && !is_blocking(entry)) {
    wrong_kind("close", "bất đồng bộ", "`await aclose(token)` trên event loop của phiên");
  }
  Ref session = vm::call_method(sessions, "pop"_n, key, vm::none());
  if (session.is_none()) return;

  Ref portal = vm::getattr(session, "portal"_n);
  std::optional<vm::Error> failure;
  try {
    if (!vm::truthy(vm::getattr(portal, "closed"_n))) {
      vm::call_method(portal, "call"_n, vm::getattr(vm::getattr(session, "engine"_n), "aclose"_n));
    }
  } catch (vm::Error& e) {
    failure.emplace(std::move(e));
  }
  // The portal is closed whatever happened above; its own failure wins.
  try {
    vm::call_method(portal, "close"_n);
  } catch (vm::Error& e) {
    if (failure) vm::set_context(e, *failure);
    throw;
  }
  if (failure) throw std::move(*failure);
}

// Unregisters an asynchronous session and closes its engine.
Task aclose(Handle token) {
  Ref sessions = vm::global("_SESSIONS"_n);
  Ref key = identity(token);
  Ref entry = registered(sessions, key);
  if (!entry) co_return vm::none();
  if (is_blocking(entry)) wrong_kind("aclose", "chặn", "`close(token)`");
  Ref session = vm::call_method(sessions, "pop"_n, key, vm::none());
  if (session.is_none()) co_return vm::none();
  co_await vm::call_method(vm::getattr(session, "engine"_n), "aclose"_n);
  co_return vm::none();
}

// --- calls ---------------------------------------------------------------------------

// Awaits the engine's method on the portal's loop; the engine is looked up
// only then.
template <vm::fixed_string Method>
Task _run(Handle session, Handle op_id, Handle kwargs) {
  Ref engine = vm::getattr(session, "engine"_n);
  Ref method = vm::getattr(engine, vm::interned<Method>());
  co_return co_await vm::call_with(method, vm::tuple(op_id), kwargs);
}

// The blocking calls (call, fetch, watchlist): the session's portal runs
// `run` while the caller waits.
Ref blocking(PyObject* run, const char* name, const char* twin, Handle token, Handle op_id, Handle kwargs) {
  Ref session = vm::call(vm::global("_get"_n), token);
  Ref portal = vm::getattr(session, "portal"_n);
  if (portal.is_none()) wrong_kind(name, "bất đồng bộ", twin);
  return vm::call_method(portal, "call"_n, bound(run, session, op_id, kwargs));
}

Ref call(Handle token, Handle op_id, Handle kwargs) {
  return blocking(nested.run_call, "call", "`await acall(...)`", token, op_id, kwargs);
}

Ref fetch(Handle token, Handle op_id, Handle kwargs) {
  return blocking(nested.run_fetch, "fetch", "`await afetch(...)`", token, op_id, kwargs);
}

Ref watchlist(Handle token, Handle op_id, Handle kwargs) {
  return blocking(nested.run_watchlist, "watchlist", "`await awatchlist(...)`", token, op_id, kwargs);
}

// The awaitable calls (acall, afetch, awatchlist): the token is looked at
// when the coroutine runs, on the caller's loop, which must be the loop the
// session's engine serves.
template <vm::fixed_string Method>
Task awaited(const char* name, const char* twin, Handle token, Handle op_id, Handle kwargs) {
  Ref session = vm::call(vm::global("_get"_n), token);
  if (is_blocking(session)) wrong_kind(name, "chặn", twin);
  Ref engine = vm::getattr(session, "engine"_n);
  Ref method = vm::getattr(engine, vm::interned<Method>());
  co_return co_await vm::call_with(method, vm::tuple(op_id), kwargs);
}

Task acall(Handle token, Handle op_id, Handle kwargs) {
  return awaited<"call">("acall", "`call(...)`", token, op_id, kwargs);
}

Task afetch(Handle token, Handle op_id, Handle kwargs) {
  return awaited<"fetch">("afetch", "`fetch(...)`", token, op_id, kwargs);
}

Task awatchlist(Handle token, Handle op_id, Handle kwargs) {
  return awaited<"watchlist">("awatchlist", "`watchlist(...)`", token, op_id, kwargs);
}

// --- accessors -------------------------------------------------------------------------

Ref engine_of(Handle token) { return vm::getattr(vm::call(vm::global("_get"_n), token), "engine"_n); }

// What the engine reports of its pacing and of its cache, and the session's address.
Ref bucket_state(Handle token) { return vm::getattr(engine_of(token), "bucket_state"_n); }
Ref rate_limit(Handle token) { return vm::getattr(engine_of(token), "rate_limit"_n); }
Ref cache_stats(Handle token) { return vm::call_method(vm::getattr(engine_of(token), "cache"_n), "stats"_n); }
void cache_clear(Handle token) { vm::call_method(vm::getattr(engine_of(token), "cache"_n), "clear"_n); }
Ref base_url(Handle token) {
  Ref session = vm::call(vm::global("_get"_n), token);
  return vm::getattr(vm::getattr(session, "config"_n), "base_url"_n);
}

// --- module ----------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_names("velmora._core.config", {"Config", "resolve"});
  m.import_name("velmora._core.engine", "Engine");
  m.import_name("velmora._core.runtime.portal", "Portal");

  m.add("_Session", vm::ClassBuilder("_Session")
                        .doc("An open client session: its portal (none when asynchronous), engine and settings.")
                        .attr("__slots__", vm::tuple("portal", "engine", "config"))
                        .method<init>("__init__(self, portal: Portal, engine: Engine, config: Config) -> None")
                        .make());
  m.add("_SESSIONS", vm::dict());
  m.add("InvalidTokenError", vm::ClassBuilder("InvalidTokenError")
                                 .doc("The token is not an open session of this process.")
                                 .make(vm::tuple(Handle(PyExc_RuntimeError))));
  m.def<_get>("_get(token) -> _Session");

  nested.make = vm::make_function<_make>("async _make(config)", nullptr, vm::str("new_session.<locals>")).release();
  nested.run_call =
      vm::make_function<_run<"call">>("async _run(session, op_id, kwargs)", nullptr, vm::str("call.<locals>")).release();
  nested.run_fetch =
      vm::make_function<_run<"fetch">>("async _run(session, op_id, kwargs)", nullptr, vm::str("fetch.<locals>"))
          .release();
  nested.run_watchlist = vm::make_function<_run<"watchlist">>("async _run(session, op_id, kwargs)", nullptr,
                                                              vm::str("watchlist.<locals>"))
                             .release();

  m.def<new_session>("new_session(**kwargs) -> _Session", "Opens a blocking session.");
  m.def<new_async_session>("async new_async_session(**kwargs) -> _Session",
                           "Opens an asynchronous session on the running event loop.");
  m.def<close>("close(token) -> None", "Closes a blocking session; an unknown or closed token is ignored.");
  m.def<aclose>("async aclose(token) -> None",
                "Closes an asynchronous session; an unknown or closed token is ignored.");

  m.def<call>("call(token, op_id: str, **kwargs) -> Any");
  m.def<fetch>("fetch(token, op_id: str, **kwargs) -> Any");
  m.def<watchlist>("watchlist(token, op_id: str, **kwargs) -> Any");
  m.def<acall>("async acall(token, op_id: str, **kwargs) -> Any");
  m.def<afetch>("async afetch(token, op_id: str, **kwargs) -> Any");
  m.def<awatchlist>("async awatchlist(token, op_id: str, **kwargs) -> Any");

  m.def<bucket_state>("bucket_state(token) -> dict | None");
  m.def<rate_limit>("rate_limit(token) -> dict | None");
  m.def<cache_stats>("cache_stats(token) -> dict | None");
  m.def<cache_clear>("cache_clear(token) -> None");
  m.def<base_url>("base_url(token) -> str | None");
}

}  // namespace

VELMORA_MODULE(dispatch, exec, "Opens and closes client sessions and forwards their calls to each session's engine.")
