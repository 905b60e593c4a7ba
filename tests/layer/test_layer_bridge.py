"""The await bridge: native coroutines under asyncio and driven by hand."""

import asyncio
import collections.abc
import gc
import inspect
import types
import weakref

import pytest


class Pause:
    """An awaitable that yields once to whoever drives it."""

    def __await__(self):
        received = yield "paused"
        return ("resumed", received)


class Token:
    pass


async def fails(exc):
    await asyncio.sleep(0)
    raise exc


@types.coroutine
def generator_based():
    yield
    return "from a generator"


async def returns(value):
    await asyncio.sleep(0)
    return value


def test_coroutine_functions_are_recognised(probe):
    for f in (probe.echo, probe.Counter.later, probe.Counter(1).later):
        assert inspect.iscoroutinefunction(f)
        assert asyncio.iscoroutinefunction(f)
    assert not inspect.iscoroutinefunction(probe.no_args)
    assert not asyncio.iscoroutinefunction(probe.no_args)
    c = probe.echo(1)
    assert asyncio.iscoroutine(c) and isinstance(c, collections.abc.Coroutine)
    assert c.__name__ == "echo" and c.__qualname__ == "echo"
    assert repr(c).startswith("<coroutine object echo at 0x")
    c.close()


def test_arguments_are_checked_before_the_coroutine_exists(probe):
    with pytest.raises(TypeError, match=r"^Argument 'delay' has incorrect type \(expected float, got str\)$"):
        probe.sleep_then("1", 2)
    with pytest.raises(TypeError, match=r"^sleep_then\(\) missing 1 required positional argument: 'value'$"):
        probe.sleep_then(1)


async def test_results_and_nested_awaits(probe):
    assert await probe.echo(5) == 5
    assert await probe.return_tuple() == (1, 2)
    assert await probe.await_it(returns("x")) == "x"
    assert await probe.await_it(probe.await_it(probe.echo("deep"))) == "deep"
    assert await probe.nested(300) == 300
    assert await probe.sleep_then(0, "slept") == "slept"
    assert await probe.Counter(2).later(3) == 5
    assert await probe.await_it(generator_based()) == "from a generator"
    with pytest.raises(TypeError, match="^object int can't be used in 'await' expression$"):
        await probe.await_it(1)
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(future.set_result, "from future")
    assert await probe.await_it(future) == "from future"


async def test_exceptions_cross_in_both_directions(probe):
    # Python -> C++: caught there
    assert await probe.catch_value_error(fails(ValueError("bad"))) == "caught bad"
    assert await probe.catch_value_error(returns(1)) == "returned 1"
    # Python -> C++ -> Python: not caught, the same object comes out
    error = KeyError("k")
    with pytest.raises(KeyError) as info:
        await probe.catch_value_error(fails(error))
    assert info.value is error
    # C++ -> Python
    with pytest.raises(LookupError, match="^after await$"):
        await probe.raise_after(returns(None))
    # a declared result is checked at co_return
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        await probe.returns_str_async(1)


async def test_cancellation_reaches_the_innermost_await_and_cleans_up(probe):
    log = []
    task = asyncio.create_task(probe.await_noted(asyncio.sleep(30), log))
    await asyncio.sleep(0.01)
    assert task.get_coro().cr_await is not None and task.get_coro().cr_suspended
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["CancelledError", "released"]


async def test_shield_gather_and_tasks(probe):
    log = []
    inner = asyncio.ensure_future(probe.await_noted(asyncio.sleep(0.02, "done"), log))
    outer = asyncio.create_task(probe.await_it(asyncio.shield(inner)))
    await asyncio.sleep(0)
    outer.cancel()
    with pytest.raises(asyncio.CancelledError):
        await outer
    assert await inner == "done"  # the shielded coroutine went on
    assert log == ["finished", "released"]

    results = await asyncio.gather(probe.echo(1), probe.sleep_then(0.001, 2), probe.nested(3), returns(4))
    assert results == [1, 2, 3, 4]
    outcome = await asyncio.gather(probe.echo(1), probe.raise_after(returns(0)), return_exceptions=True)
    assert outcome[0] == 1 and isinstance(outcome[1], LookupError)

    tasks = [asyncio.create_task(probe.sleep_then(0.001 * i, i)) for i in range(20)]
    assert [await t for t in tasks] == list(range(20))


def test_asyncio_run_drives_a_native_coroutine(probe):
    assert asyncio.run(probe.sleep_then(0, "ran")) == "ran"


def test_send_throw_close_by_hand(probe):
    c = probe.await_it(Pause())
    assert c.send(None) == "paused"
    assert c.cr_running is False and isinstance(c.cr_await, object)
    with pytest.raises(StopIteration) as info:
        c.send("value")
    assert info.value.value == ("resumed", "value")  # a tuple stays a tuple
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)

    c = probe.return_tuple()
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == (1, 2)

    c = probe.echo(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        c.send(1)
    c.close()

    # throw into an unstarted coroutine: raised at once, nothing runs
    log = []
    c = probe.await_noted(Pause(), log)
    with pytest.raises(ValueError, match="^x$"):
        c.throw(ValueError("x"))
    assert log == []
    with pytest.raises(RuntimeError):
        c.send(None)

    # throw while suspended: passed on to the awaitable, then into C++
    log = []
    c = probe.await_noted(Pause(), log)
    c.send(None)
    with pytest.raises(ValueError, match="^y$"):
        c.throw(ValueError, "y")
    assert log == ["ValueError", "released"]

    # close while suspended: GeneratorExit runs the C++ cleanup
    log = []
    c = probe.await_noted(Pause(), log)
    c.send(None)
    c.close()
    assert log == ["GeneratorExit", "released"]
    c.close()  # closing twice is harmless


def test_close_refuses_a_coroutine_that_ignores_generator_exit(probe):
    c = probe.stubborn(Pause())
    c.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        c.close()
    with pytest.raises(StopIteration):
        c.send(None)


def test_closing_an_unstarted_coroutine_releases_its_arguments(probe):
    token = Token()
    ref = weakref.ref(token)
    c = probe.echo(token)
    del token
    assert ref() is not None
    c.close()
    assert ref() is None
    with pytest.raises(RuntimeError):
        c.send(None)


def test_a_collected_suspended_coroutine_is_closed(probe):
    log = []
    c = probe.await_noted(Pause(), log)
    c.send(None)
    del c
    assert log == ["GeneratorExit", "released"]


def test_cycles_through_a_suspended_coroutine_are_collected(probe):
    gc.collect()
    log = []
    pause = Pause()
    c = probe.await_noted(pause, log)
    c.send(None)
    pause.coroutine = c  # pause -> coroutine -> (arguments, awaited) -> pause
    ref = weakref.ref(pause)
    del c, pause
    assert ref() is not None
    gc.collect()
    assert ref() is None
    assert log == ["GeneratorExit", "released"]


def test_reentering_a_running_coroutine_is_refused(probe):
    box = {}

    class Reenter:
        def __await__(self):
            yield box["c"].send(None)

    c = probe.await_it(Reenter())
    box["c"] = c
    with pytest.raises(ValueError, match="coroutine already executing"):
        c.send(None)


def test_a_coroutine_never_awaited_is_reported(probe):
    with pytest.warns(RuntimeWarning, match="^coroutine 'echo' was never awaited$"):
        probe.echo(1)
        gc.collect()
    with pytest.warns(RuntimeWarning, match="coroutine 'Counter.later' was never awaited"):
        probe.Counter(1).later(2)
        gc.collect()
