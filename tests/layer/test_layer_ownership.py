"""What native functions and coroutines own is released, also through cycles
that only the garbage collector can break, and also on error paths."""

import gc
import re
import sys
import weakref

import pytest


class Holder:
    """A plain object that a test can point back at a coroutine."""


class Pause(Holder):
    """An awaitable that yields once, then returns what it is sent."""

    def __await__(self):
        return (yield "paused")


@pytest.fixture
def unraisable(monkeypatch):
    """What the interpreter reports as unraisable during the test."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    return reports


@pytest.fixture
def made():
    """A factory for the probe's frames, and the objects it made."""

    class Made(list):
        def __call__(self):
            self.append(Holder())
            return self[-1]

    return Made()


class Stuck:
    """An iterator-awaitable that yields for ever and whose `throw` cannot be
    looked up: its getter raises."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "waiting"

    @property
    def throw(self):
        raise LookupError("no throw here")


class StuckClosing(Stuck):
    """Same, and its `close` cannot be looked up either."""

    @property
    def close(self):
        raise LookupError("no close here")


async def python_await_it(awaitable):
    return await awaitable


class Watch:
    """Watches an object without keeping it.  A weak reference alone cannot
    tell: the collector clears it even when it then fails to free the
    object, so `freed` looks for the object among those the collector still
    tracks."""

    def __init__(self, obj):
        self.ref = weakref.ref(obj)
        self.key = (id(obj), type(obj))

    def __call__(self):
        return self.ref()

    def freed(self):
        gc.collect()
        return not any((id(o), type(o)) == self.key for o in gc.get_objects())


def collected(watch):
    return watch.freed()


# --- the awaitable a coroutine waits on ------------------------------------


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_throw_whose_lookup_fails_on_the_awaited_object_leaves_the_coroutine_suspended(probe, native):
    # As a Python coroutine does: the lookup's error goes to the thrower, and
    # the coroutine still waits on the same object.
    stuck = Stuck()
    co = (probe.await_it if native else python_await_it)(stuck)
    assert co.send(None) == "waiting"
    with pytest.raises(LookupError, match="no throw here"):
        co.throw(ValueError("thrown"))
    assert co.cr_suspended and co.cr_await is stuck
    assert co.send(None) == "waiting"
    co.close()
    assert not co.cr_suspended and co.cr_await is None


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_close_whose_lookup_fails_is_reported_and_still_closes(probe, native, unraisable):
    stuck = StuckClosing()
    co = (probe.await_it if native else python_await_it)(stuck)
    co.send(None)
    co.close()
    assert [(type(r.exc_value), r.object) for r in unraisable] == [(LookupError, stuck)]
    assert not co.cr_suspended and co.cr_await is None


@pytest.mark.parametrize("awaitable_type", [Stuck, StuckClosing])
def test_the_awaited_object_goes_with_a_coroutine_whose_throw_failed(probe, awaitable_type, unraisable):
    stuck = awaitable_type()
    alive = Watch(stuck)
    co = probe.await_it(stuck)
    del stuck
    co.send(None)
    with pytest.raises(LookupError):
        co.throw(ValueError("thrown"))
    del co
    unraisable.clear()  # a report of the failed close() refers to the object
    assert collected(alive)


# --- references a suspended frame holds ------------------------------------


@pytest.mark.parametrize("drop", ["unreferenced", "in_a_cycle_through_its_arguments"])
def test_a_suspended_coroutine_dropped_releases_what_its_frame_held(probe, made, drop):
    pause = Pause()
    co = probe.hold_across(made, pause)
    assert co.send(None) == "paused"
    held, co_alive = Watch(made.pop()), Watch(co)
    if drop == "in_a_cycle_through_its_arguments":
        pause.coroutine = co  # coroutine -> its argument -> coroutine
    del co, pause
    assert collected(co_alive) and collected(held)


def start_error_held_across(made, awaitable, probe):
    def fail():
        error = LookupError("kept across the await")
        error.holder = made()
        raise error

    return probe.error_held_across(fail, awaitable)


FRAME_SHAPES = {
    # name: (how the frame is made, whether it declares what it holds)
    "plain_local": (lambda probe, made, aw: probe.hold_across(made, aw), False),
    "declared_with_keep": (lambda probe, made, aw: probe.keep_across(made, aw), True),
    "held_local": (lambda probe, made, aw: probe.held_across(made, aw), True),
    "held_error": (lambda probe, made, aw: start_error_held_across(made, aw, probe), True),
    "owning_parameter_into_python": (lambda probe, made, aw: probe.parameter_across(made, aw), True),
}


@pytest.mark.parametrize("shape", list(FRAME_SHAPES))
def test_a_cycle_through_a_frame_reference_is_collected_only_when_declared(probe, made, shape):
    # What a suspended frame holds is seen by the collector when the layer
    # knows of it: a by-value Ref parameter, a vm::Held or vm::HeldError
    # local, a vm::keep.  A plain Ref local stays invisible, and a cycle
    # through it is never collected.
    start, collectable = FRAME_SHAPES[shape]
    co = start(probe, made, Pause())
    assert co.send(None) == "paused"
    holder = made.pop()
    holder.coroutine = co  # coroutine -> frame -> holder -> coroutine
    held, co_alive = Watch(holder), Watch(co)
    del co, holder
    assert collected(co_alive) is collectable and collected(held) is collectable
    if not collectable:
        held().coroutine.close()  # closing ends the frame, which breaks the cycle
        assert collected(held)


@pytest.mark.parametrize("shape", ["held_local", "held_error", "owning_parameter_into_python"])
def test_a_frame_reference_the_collector_sees_is_still_released_when_the_frame_ends(probe, made, shape):
    start, _ = FRAME_SHAPES[shape]
    co = start(probe, made, Pause())
    co.send(None)
    alive = Watch(made.pop())
    with pytest.raises((StopIteration, LookupError)):
        co.send("resumed")
    del co
    assert collected(alive)


@pytest.mark.parametrize("statement", ["run_with", "run_async_with"])
def test_a_cycle_through_the_manager_of_a_with_around_an_await_is_collected(probe, statement):
    # anyio's cancel scopes hold the task that runs them: the manager, its
    # bound exit and the entered value lead back to the coroutine.
    class Manager(Holder):
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return None

        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            return None

    async def body(entered):
        return await Pause()

    manager = Manager()
    co = getattr(probe, statement)(manager, body)
    assert co.send(None) == "paused"
    manager.coroutine = co
    held, co_alive = Watch(manager), Watch(co)
    del co, manager
    assert collected(co_alive) and collected(held)


def test_a_declared_reference_stays_usable_until_the_coroutine_ends(probe, made):
    co = probe.keep_across(made, Pause())
    co.send(None)
    holder = made.pop()
    alive = Watch(holder)
    del holder
    gc.collect()
    with pytest.raises(StopIteration) as stop:
        co.send("resumed")
    assert stop.value.value == (alive(), "resumed")
    del stop
    assert collected(alive)


# --- native functions -------------------------------------------------------


@pytest.mark.parametrize(
    "signature, coroutine, why",
    [
        ("f(value)", True, "the C++ function returns vm::Task but the signature is not async"),
        ("async f(value)", False, "declared async but the C++ function does not return vm::Task"),
        ("async f(value, extra)", True, "the C++ function takes another number of parameters"),
    ],
)
def test_a_registration_that_does_not_match_the_cpp_function_is_refused(probe, signature, coroutine, why):
    with pytest.raises(SystemError, match=f"^{re.escape(f'invalid native signature {signature}: {why}')}$"):
        probe.make_native(signature, coroutine)


# Tuples cannot clear themselves: in a cycle made of tuples and native
# functions, only the functions can break it.  The default is another native
# function, whose __doc__ leads back.
NATIVE = "make_native('g(value)', False)"


@pytest.mark.parametrize(
    "signature", [f"f(value={NATIVE})", f"f(*, value={NATIVE})"], ids=["positional", "keyword_only"]
)
def test_a_function_in_a_cycle_through_its_default_value_is_collected(probe, signature):
    f = probe.make_native(signature, False)
    default = f.__defaults__[0] if f.__defaults__ else f.__kwdefaults__["value"]
    default.__doc__ = (f,)  # function -> default -> tuple -> function
    alive = Watch(f)
    del f, default
    assert collected(alive)


@pytest.mark.parametrize("attribute", ["__module__", "__doc__"])
def test_a_function_in_a_cycle_through_a_settable_attribute_is_collected(probe, attribute):
    f = probe.make_native("f(value)", False)
    setattr(f, attribute, (f,))
    alive = Watch(f)
    del f
    assert collected(alive)


# --- raising what a call returned -----------------------------------------


def fail_with_value_error():
    raise ValueError("the cause")


@pytest.mark.parametrize(
    "made, expected, message",
    [
        (lambda: KeyError("made"), KeyError, None),
        (lambda: KeyError, KeyError, None),
        (lambda: "not an exception", TypeError, "exceptions must derive from BaseException, not str"),
        (lambda: 42, TypeError, "exceptions must derive from BaseException, not int"),
        (lambda: None, TypeError, "exceptions must derive from BaseException, not NoneType"),
    ],
    ids=["instance", "class", "str", "int", "none"],
)
@pytest.mark.parametrize("from_cause", [False, True], ids=["raise", "raise_from"])
def test_raising_what_a_rebound_error_class_returned_is_checked_like_raise(probe, made, expected, message, from_cause):
    with pytest.raises(expected) as caught:
        if from_cause:
            probe.raise_made_from(made, fail_with_value_error)
        else:
            probe.raise_made(made)
    if message is not None:
        assert str(caught.value) == message
    elif from_cause:
        assert isinstance(caught.value.__cause__, ValueError)
        assert caught.value.__context__ is caught.value.__cause__


def test_an_error_class_whose_call_returns_no_exception_is_refused_by_name(probe):
    class Odd(Exception):
        def __new__(cls, *args):
            return "odd"

    with pytest.raises(TypeError, match=r"should have returned an instance of BaseException, not str"):
        probe.raise_made(lambda: Odd)
