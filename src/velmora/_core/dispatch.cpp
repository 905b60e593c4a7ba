// velmora._core.dispatch
//
// The door of the core: opens and closes client sessions and forwards
// `call`, `fetch` and `watchlist` to each session's engine, either blocking
// the caller while the session's portal runs the engine on its own event
// loop, or awaited on the caller's event loop.  A session is its own token;
// the registry `_SESSIONS` knows the open ones by identity.
//
// Closing a session ends its calls in flight: releasing the engine stops
// their requests (their connections are closed before the release ends),
// and each such call raises InvalidTokenError, or the portal's closed error
// when the portal's shutdown reaches it first.
//
// A session serves the process that opened it.  A child made by `fork()`
// inherits a copy of every open session, but not the portal's thread, and
// its connections are the parent's sockets: there every use of such a
// session, closing included, is refused at once.
#include <vm/vm.hpp>

#include <optional>
#include <string_view>

namespace {

using namespace vm::prelude;

// --- helpers -------------------------------------------------------------------

// id(obj): the key of a session in the registry.
Ref identity(Handle obj) { return vm::check(PyLong_FromVoidPtr(obj.ptr())); }

void enroll(Handle session) { vm::setitem(vm::global("_SESSIONS"_n), identity(session), session); }

bool is_blocking(Handle session) { return !vm::getattr(session, "portal"_n).is_none(); }

Ref current_pid() { return vm::call_method(vm::global("os"_n), "getpid"_n); }

// Refuses a session that another process opened (this process is a child
// made by `fork()`): nothing of it is touched, and the token is as unusable
// here as a closed one.
void check_process(Handle session) {
  Ref opener = vm::getattr(session, "pid"_n);
  Ref here = current_pid();
  if (vm::equal(opener, here)) return;
  vm::raise(vm::call(vm::global("InvalidTokenError"_n),
                     vm::text("Phiên này được mở trong tiến trình khác (pid ", opener,
                              ") và không dùng được trong tiến trình này (pid ", here,
                              "), kể cả để đóng: tiến trình con (`os.fork()`, `multiprocessing`) không dùng chung "
                              "phiên của tiến trình cha. Hãy mở một phiên mới trong tiến trình này bằng "
                              "`velmora.client()`.")));
}

// The nested coroutine function F of `owner`, made at each use as a nested
// `def` is, bound to `args` by `functools.partial`: a callable without
// arguments for a portal.
template <auto F, class... A>
Ref nested(std::string_view signature, std::string_view owner, A&&... args) {
  Ref fn = vm::make_function<F>(signature, nullptr, vm::concat({owner, ".<locals>"}));
  return vm::call(vm::import_from("functools"_n, "partial"_n), fn, std::forward<A>(args)...);
}

// The engine's coroutine method `Method` of a session.
template <vm::fixed_string Method>
Ref engine_method(Handle session) {
  return vm::getattr(vm::getattr(session, "engine"_n), vm::interned<Method>());
}

// A session of the wrong kind for the operation: refused before anything
// changes, so the session stays open.
[[noreturn]] void wrong_kind(const char* used, const char* kind, const char* instead) {
  vm::raise(vm::call(Handle(PyExc_RuntimeError),
                     vm::concat({"`", used, "` không dùng được với phiên ", kind, ": hãy dùng ", instead,
                                 ". Phiên vẫn mở."})));
}

// --- session record and registry -------------------------------------------------

// Keeps the session's portal, engine and settings, and the process that
// opens it.
void init(Handle self, Handle portal, Handle engine, Handle config) {
  vm::setattr(self, "portal"_n, portal);
  vm::setattr(self, "engine"_n, engine);
  vm::setattr(self, "config"_n, config);
  vm::setattr(self, "pid"_n, current_pid());
}

// Whether `token` is a registered session: opened and not closed.
bool is_open(Handle token) {
  Ref entry = vm::mapping_get(vm::global("_SESSIONS"_n), identity(token));  // None when absent
  return !entry.is_none() && entry.is(token);
}

// The open session that `token` is; anything else, a session of another
// process included, is an InvalidTokenError.
Ref _get(Handle token) {
  if (!is_open(token)) {
    vm::raise(vm::call(vm::global("InvalidTokenError"_n),
                       vm::str("`velmora._core` không có API công khai. Dùng `velmora.client()`.")));
  }
  check_process(token);
  return token.ref();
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
    engine = vm::call_method(portal, "call"_n, nested<_make>("async _make(config)", "new_session", config));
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
  vm::Held engine = vm::call(vm::global("Engine"_n), config);
  vm::HeldError failure;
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
  Ref entry = vm::mapping_get(sessions, key);
  if (!entry.is_none()) {
    check_process(entry);
    if (!is_blocking(entry)) wrong_kind("close", "bất đồng bộ", "`await aclose(token)` trên event loop của phiên");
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

// Unregisters an asynchronous session: its engine, or an empty Ref when
// nothing was registered.
Ref unregister_async(Handle token) {
  Ref sessions = vm::global("_SESSIONS"_n);
  Ref key = identity(token);
  Ref entry = vm::mapping_get(sessions, key);
  if (entry.is_none()) return Ref();
  check_process(entry);
  if (is_blocking(entry)) wrong_kind("aclose", "chặn", "`close(token)`");
  Ref session = vm::call_method(sessions, "pop"_n, key, vm::none());
  if (session.is_none()) return Ref();
  return vm::getattr(session, "engine"_n);
}

// Unregisters an asynchronous session and closes its engine.
Task aclose(Handle token) {
  vm::Held engine = unregister_async(token);
  if (engine) co_await vm::call_method(engine, "aclose"_n);
  co_return vm::none();
}

// --- calls ---------------------------------------------------------------------------

// Awaits the session engine's method `Method` with the call's arguments;
// the engine is looked up only then.  A call whose session was closed while
// it ran ends as a call of a closed session does: whatever ended it (the
// close stops its requests) becomes an InvalidTokenError, caused by it.  An
// interruption goes on as it is.
template <vm::fixed_string Method>
Task _run(Handle session, Handle op_id, Handle kwargs) {
  vm::Held method = engine_method<Method>(session);
  try {
    co_return co_await vm::call_with(method, vm::tuple(op_id), kwargs);
  } catch (vm::Error& e) {
    if (!e.matches(PyExc_Exception) || is_open(session)) throw;
    vm::raise_from(vm::call(vm::global("InvalidTokenError"_n),
                            vm::str("Phiên đã đóng trong khi lời gọi đang chạy, nên lời gọi bị dừng. Hãy mở một "
                                    "phiên mới bằng `velmora.client()`.")),
                   e);
  }
}

// The blocking calls (call, fetch, watchlist): the session's portal runs
// `Method.<locals>._run` on its loop while the caller waits.
template <vm::fixed_string Method>
Ref blocking(const char* twin, Handle token, Handle op_id, Handle kwargs) {
  Ref session = vm::call(vm::global("_get"_n), token);
  Ref portal = vm::getattr(session, "portal"_n);
  if (portal.is_none()) wrong_kind(Method.s, "bất đồng bộ", twin);
  return vm::call_method(portal, "call"_n,
                         nested<_run<Method>>("async _run(session, op_id, kwargs)", Method.s, session, op_id, kwargs));
}

Ref call(Handle token, Handle op_id, Handle kwargs) {
  return blocking<"call">("`await acall(...)`", token, op_id, kwargs);
}

Ref fetch(Handle token, Handle op_id, Handle kwargs) {
  return blocking<"fetch">("`await afetch(...)`", token, op_id, kwargs);
}

Ref watchlist(Handle token, Handle op_id, Handle kwargs) {
  return blocking<"watchlist">("`await awatchlist(...)`", token, op_id, kwargs);
}

// The awaitable calls (acall, afetch, awatchlist): the token is looked at
// when the coroutine runs, on the caller's loop, which must be the loop the
// session's engine serves.
template <vm::fixed_string Method>
Task awaited(const char* name, const char* twin, Handle token, Handle op_id, Handle kwargs) {
  vm::Held session = vm::call(vm::global("_get"_n), token);
  if (is_blocking(session)) wrong_kind(name, "chặn", twin);
  co_return co_await _run<Method>(session, op_id, kwargs);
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
  m.import_module("os");
  m.import_names("velmora._core.config", {"Config", "resolve"});
  m.import_name("velmora._core.engine", "Engine");
  m.import_name("velmora._core.runtime.portal", "Portal");

  m.add("_Session", vm::ClassBuilder("_Session")
                        .doc("An open client session: its portal (none when asynchronous), engine and settings, "
                             "and the process that opened it.")
                        .attr("__slots__", vm::tuple("portal", "engine", "config", "pid"))
                        .method<init>("__init__(self, portal: Portal, engine: Engine, config: Config) -> None")
                        .make());
  m.add("_SESSIONS", vm::dict());
  m.add("InvalidTokenError", vm::ClassBuilder("InvalidTokenError")
                                 .doc("The token is not an open session of this process.")
                                 .make(vm::tuple(Handle(PyExc_RuntimeError))));
  m.def<_get>("_get(token) -> _Session");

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
