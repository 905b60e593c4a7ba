"""What a native coroutine's frame reports to the garbage collector of its
parameters: a `Ref` taken by value (const or not) is the frame's own and is
reported; a reference parameter names the caller's `Ref` and never is.

Each test runs on the module built by GCC and by Clang at -O2 (the `frames`
fixture), where a compiler may place or elide frames as it likes."""

import gc
import weakref

import pytest


class Holder:
    """A plain object that a test can point back at a coroutine."""


class Pause:
    """An awaitable that yields once, then returns what it is sent."""

    def __await__(self):
        return (yield "paused")


OWNED = ["by_value", "by_const_value", "member_by_value", "lambda_by_value"]
BORROWED = ["by_lvalue_reference", "by_rvalue_reference", "by_const_reference", "member_by_reference"]


def reports(co, obj) -> bool:
    return any(r is obj for r in gc.get_referents(co))


@pytest.mark.parametrize("shape", OWNED + BORROWED)
def test_a_suspended_frame_reports_exactly_its_by_value_parameters(frames, shape):
    holder = Holder()
    co, keeper = frames.start(shape, holder, Pause())
    assert co.send(None) == "paused"
    assert reports(co, holder) is (shape in OWNED)
    with pytest.raises(StopIteration) as stop:
        co.send("resumed")
    assert stop.value.value == (holder, "resumed")


@pytest.mark.parametrize("shape", OWNED)
def test_a_cycle_through_a_by_value_parameter_is_collected(frames, shape):
    holder = Holder()
    co, _ = frames.start(shape, holder, Pause())
    co.send(None)
    holder.coroutine = co  # coroutine -> frame -> holder -> coroutine
    held, co_alive = weakref.ref(holder), weakref.ref(co)
    del co, holder
    gc.collect()
    assert held() is None and co_alive() is None


@pytest.mark.parametrize("shape", BORROWED)
def test_a_cycle_through_a_reference_parameter_is_left_to_the_caller(frames, shape):
    # The caller keeps the referenced Ref outside any frame: a frame that
    # reported it as its own would let the collector take the cycle for
    # garbage and clear the holder the caller still holds.
    holder = Holder()
    co, keeper = frames.start(shape, holder, Pause())
    co.send(None)
    holder.coroutine = co
    held = weakref.ref(holder)
    del co, holder
    gc.collect()
    assert held() is not None and held().coroutine.cr_suspended
    held().coroutine.close()
    del keeper
    gc.collect()
    assert held() is None
