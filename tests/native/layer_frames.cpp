// Native coroutines with each shape of parameter, for the tests of what a
// frame reports to the garbage collector.  The tests build it with each
// compiler at -O2 (tests/layer/test_layer_frames.py).
#include <memory>
#include <string_view>

#include <vm/vm.hpp>

namespace {

using namespace vm::prelude;

// Each coroutine waits on `awaitable`, then gives (held, what it was sent).
// A by-value Ref parameter is the frame's own; a reference parameter names
// a Ref that the caller keeps (see `Outside`).

Task by_value(Ref held, Ref awaitable) {
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

Task by_const_value(const Ref held, Ref awaitable) {
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

Task by_lvalue_reference(Ref& held, Ref awaitable) {
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

Task by_rvalue_reference(Ref&& held, Ref awaitable) {
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

Task by_const_reference(const Ref& held, Ref awaitable) {
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
}

// A member function: its object comes first, and is the caller's.
struct Frames {
  Task owning(Ref held, Ref awaitable) const {
    Ref sent = co_await awaitable;
    co_return vm::tuple(held, sent);
  }
  Task borrowing(const Ref& held, Ref awaitable) const {
    Ref sent = co_await awaitable;
    co_return vm::tuple(held, sent);
  }
};
constexpr Frames frames;

// A lambda: a member function of its closure type, whose object the frame
// does not own either.
constexpr auto lambda_by_value = [](Ref held, Ref awaitable) -> Task {
  Ref sent = co_await awaitable;
  co_return vm::tuple(held, sent);
};

// A Ref kept outside any frame, by a capsule that the test holds (a capsule
// reports nothing to the collector): what a reference parameter names.
constexpr const char* kOutside = "_layer_frames.outside";
Ref& outside(Handle keeper) { return *static_cast<Ref*>(PyCapsule_GetPointer(keeper.ptr(), kOutside)); }
Ref keep_outside(Handle value) {
  auto owned = std::make_unique<Ref>(value.ref());
  Ref keeper = vm::check(PyCapsule_New(owned.get(), kOutside, [](PyObject* capsule) {
    delete static_cast<Ref*>(PyCapsule_GetPointer(capsule, kOutside));
  }));
  owned.release();
  return keeper;
}

// start(shape, held, awaitable) -> (coroutine, keeper): the coroutine of
// that shape holding `held`; `keeper` keeps the caller's Ref for the
// reference shapes (None for the others).
Ref start(Handle shape, Handle held, Handle awaitable) {
  const std::string_view s = vm::as_utf8(shape);
  Ref aw = awaitable.ref();
  Ref keeper = vm::none();
  Task task = [&]() -> Task {
    if (s == "by_value") return by_value(held.ref(), aw);
    if (s == "by_const_value") return by_const_value(held.ref(), aw);
    if (s == "member_by_value") return frames.owning(held.ref(), aw);
    if (s == "lambda_by_value") return lambda_by_value(held.ref(), aw);
    keeper = keep_outside(held);
    Ref& kept = outside(keeper);
    if (s == "by_lvalue_reference") return by_lvalue_reference(kept, aw);
    if (s == "by_rvalue_reference") return by_rvalue_reference(std::move(kept), aw);
    if (s == "by_const_reference") return by_const_reference(kept, aw);
    if (s == "member_by_reference") return frames.borrowing(kept, aw);
    vm::raise(PyExc_ValueError, "unknown shape %R", shape.ptr());
  }();
  return vm::tuple(std::move(task).into_python(shape), keeper);
}

void exec(vm::Module& m) { m.def<start>("start(shape: str, held, awaitable)"); }

}  // namespace

VELMORA_MODULE(_layer_frames, exec)
