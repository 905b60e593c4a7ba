"""The layer's shared vocabulary: text joins, unpacking, locks, error state,
logging with a traceback, `async with`, direct calls of a module's own
functions, the market's time zone and the module docstring."""

from __future__ import annotations

import asyncio
import datetime
import logging
import sys
import threading

import anyio
import numpy as np
import pytest


class Shouty(str):
    def __str__(self):
        return "SHOUTY"


class Weird:
    def __str__(self):
        return "weird"


# --- text ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b",
    [("mã", "chuỗi"), (7, None), (Weird(), 2.5), (Shouty("nguyên"), b"x")],
)
def test_text_joins_pieces_as_an_f_string_does(probe, a, b):
    assert probe.text_of_pieces(a, b) == f"«{a}» và {b} = {42}!"


def test_text_failure_of_str_propagates(probe):
    class Broken:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        probe.text_of_pieces(Broken(), "x")


@pytest.mark.parametrize(
    "sep, items",
    [(", ", ["a", "b"]), ("` hoặc `", ("ngày", "thời gian")), ("", iter(["x", "y"])), ("-", []), (", ", [Shouty("s")])],
)
def test_join_is_the_interpreters_join(probe, sep, items):
    items = list(items)
    assert probe.join_items(sep, items) == sep.join(items)


@pytest.mark.parametrize("items", [["a", 1], [None]])
def test_join_refuses_a_non_str_item_as_the_interpreter_does(probe, items):
    with pytest.raises(TypeError) as native:
        probe.join_items(", ", items)
    with pytest.raises(TypeError) as python:
        ", ".join(items)
    assert str(native.value) == str(python.value)


@pytest.mark.parametrize("items", [[1, "a", 2.5], [Shouty("s"), Weird()], (n for n in range(3)), []])
def test_join_str_converts_each_item_with_str(probe, items):
    items = list(items)
    assert probe.join_str_items(items) == ", ".join(str(i) for i in items)


def test_interned_name_is_the_interned_str(probe):
    assert probe.interned_name() is sys.intern("velmora_probe_" + "name")


# --- unpacking -------------------------------------------------------------------


def _python_unpack(obj):
    a, b = obj
    return a, b


class NoIterButTypeError:
    def __iter__(self):
        raise TypeError("own iteration error")


PAIRS_AND_FAULTS = {
    "tuple": lambda: (1, 2),
    "list": lambda: [1, 2],
    "str": lambda: "ab",
    "dict": lambda: {"k": 1, "v": 2},
    "iterator": lambda: iter([1, 2]),
    "short-tuple": lambda: (1,),
    "long-list": lambda: [1, 2, 3],
    "empty-list": lambda: [],
    "long-generator": lambda: (n for n in range(5)),
    "int": lambda: 5,
    "none": lambda: None,
    "own-iter-error": NoIterButTypeError,
}


@pytest.mark.parametrize("make", PAIRS_AND_FAULTS.values(), ids=PAIRS_AND_FAULTS.keys())
def test_unpack_pair_follows_the_interpreter(probe, make):
    try:
        expected = _python_unpack(make())
    except (TypeError, ValueError) as e:
        with pytest.raises(type(e)) as native:
            probe.unpack_two(make())
        assert str(native.value) == str(e)
    else:
        assert probe.unpack_two(make()) == expected


@pytest.mark.parametrize(
    "wording, obj, message",
    [
        ("always", 5, "cannot unpack non-iterable int object"),
        ("always", NoIterButTypeError(), "cannot unpack non-iterable NoIterButTypeError object"),
        ("iter_error", 5, "'int' object is not iterable"),
        ("iter_error", NoIterButTypeError(), "own iteration error"),
        ("interpreter", NoIterButTypeError(), "own iteration error"),
    ],
)
def test_unpack_pair_words_a_non_iterable_as_asked(probe, wording, obj, message):
    with pytest.raises(TypeError) as info:
        probe.unpack_two(obj, wording)
    assert str(info.value) == message


def test_unpack_stops_at_the_first_value_too_many(probe):
    taken = []

    def values():
        for n in range(10):
            taken.append(n)
            yield n

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        probe.unpack_two(values())
    assert taken == [0, 1, 2]


def test_unpack_passes_on_an_error_of_the_iterator(probe):
    def values():
        yield 1
        raise KeyError("mid-way")

    with pytest.raises(KeyError, match="mid-way"):
        probe.unpack_two(values())


@pytest.mark.parametrize("obj, message", [((1, 2), "not enough values to unpack (expected 3, got 2)"),
                                           ([1, 2, 3, 4], "too many values to unpack (expected 3)")])
def test_unpack_of_three(probe, obj, message):
    assert probe.unpack_three((1, 2, 3)) == (1, 2, 3)
    assert probe.unpack_three(x for x in "abc") == ("a", "b", "c")
    with pytest.raises(ValueError) as info:
        probe.unpack_three(obj)
    assert str(info.value) == message


# --- locks and the error state -------------------------------------------------------


class RecordingLock:
    def __init__(self, fail_release=False):
        self.events = []
        self.fail_release = fail_release

    def acquire(self):
        self.events.append("acquire")

    def release(self):
        self.events.append("release")
        if self.fail_release:
            raise RuntimeError("release failed")


@pytest.mark.parametrize("lock_type", [threading.Lock, threading.RLock])
def test_locked_releases_on_return_and_on_error(probe, lock_type):
    lock = lock_type()

    def held():
        assert not lock.acquire(blocking=False) or lock_type is threading.RLock
        return "done"

    assert probe.with_lock(lock, held) == "done"
    assert lock.acquire(blocking=False)
    lock.release()

    def fails():
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        probe.with_lock(lock, fails)
    assert lock.acquire(blocking=False)
    lock.release()


def test_locked_releases_once_when_released_early(probe):
    lock = RecordingLock()
    probe.with_lock(lock, lambda: lock.events.append("body"), early=True)
    assert lock.events == ["acquire", "release", "body"]


def test_locked_reports_a_failed_release_and_keeps_the_error_in_flight(probe, monkeypatch):
    lock = RecordingLock(fail_release=True)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def fails():
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        probe.with_lock(lock, fails)
    assert lock.events == ["acquire", "release"]
    assert len(reported) == 1
    assert isinstance(reported[0].exc_value, RuntimeError)
    assert reported[0].object is lock


def test_locked_early_release_raises_its_error(probe):
    lock = RecordingLock(fail_release=True)
    with pytest.raises(RuntimeError, match="release failed"):
        probe.with_lock(lock, lambda: None, early=True)
    assert lock.events == ["acquire", "release"]


@pytest.mark.parametrize("inner", [lambda: None, lambda: {}["missing"], lambda: 1 / 0])
def test_error_scope_keeps_the_callers_error(probe, inner):
    with pytest.raises(ValueError, match="^kept$"):
        probe.keep_error_around(inner)


def test_set_context_chains_like_raising_in_an_except_block(probe):
    def first():
        raise KeyError("first")

    def second():
        raise ValueError("second")

    with pytest.raises(ValueError) as info:
        probe.raise_in_handler(first, second)
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__cause__ is None


def test_debug_with_traceback_logs_the_exception_and_its_traceback(probe, caplog):
    logger = logging.getLogger("velmora.test.vocabulary")

    def fails():
        raise OSError("disk gone")

    with caplog.at_level(logging.DEBUG, logger=logger.name):
        assert probe.log_failure(logger, fails) is None
    [record] = caplog.records
    assert record.levelno == logging.DEBUG
    assert record.getMessage() == "Không gọi được hàm."
    exc_type, exc, tb = record.exc_info
    assert exc_type is OSError and str(exc) == "disk gone"
    assert tb is not None and tb.tb_frame is not None
    assert "disk gone" in caplog.text and "Traceback" in caplog.text


def test_debug_with_traceback_is_silent_above_debug(probe, caplog):
    logger = logging.getLogger("velmora.test.vocabulary.quiet")
    with caplog.at_level(logging.INFO, logger=logger.name):
        probe.log_failure(logger, lambda: 1 / 0)
    assert caplog.records == []


# --- async with, and a plain with around a suspending body ----------------------------


class Manager:
    def __init__(self, suppress=None, exit_raises=None):
        self.calls = []
        self.suppress = suppress
        self.exit_raises = exit_raises

    async def __aenter__(self):
        self.calls.append("enter")
        await asyncio.sleep(0)
        return "entered"

    async def __aexit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type, exc, tb is not None))
        await asyncio.sleep(0)
        if self.exit_raises is not None:
            raise self.exit_raises
        return self.suppress


class PlainManager(Manager):
    def __enter__(self):
        self.calls.append("enter")
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type, exc, tb is not None))
        if self.exit_raises is not None:
            raise self.exit_raises
        return self.suppress


async def _python_async_with(manager, body):
    async with manager as value:
        return await body(value)


async def _python_with(manager, body):
    with manager as value:
        return await body(value)


class Form:
    """One statement: the probe's runner, a manager of its protocol and the
    interpreter's own statement."""

    def __init__(self, runner, manager, python):
        self.runner, self.manager, self.python = runner, manager, python

    def native(self, probe):
        return getattr(probe, self.runner)


FORMS = {
    "async-with": Form("run_async_with", Manager, _python_async_with),
    "with": Form("run_with", PlainManager, _python_with),
}
each_form = pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())


async def _ok(value):
    await asyncio.sleep(0)
    return f"body saw {value}"


async def _fails(value):
    await asyncio.sleep(0)
    raise KeyError(value)


@each_form
def test_with_runs_the_body_between_enter_and_exit(probe, form):
    manager = form.manager()
    assert asyncio.run(form.native(probe)(manager, _ok)) == "body saw entered"
    assert manager.calls == ["enter", ("exit", None, None, False)]


@each_form
@pytest.mark.parametrize("suppress", [None, False, 0, "", True, 1, "yes"])
def test_with_honours_a_suppressing_exit_as_the_interpreter_does(probe, form, suppress):
    outcomes = []
    for run in (form.native(probe), form.python):
        manager = form.manager(suppress=suppress)
        try:
            outcomes.append(("returned", asyncio.run(run(manager, _fails))))
        except KeyError as e:
            outcomes.append(("raised", e.args))
        [_, (_, exc_type, exc, has_tb)] = manager.calls
        assert exc_type is KeyError and isinstance(exc, KeyError) and has_tb
    assert outcomes[0] == outcomes[1]
    assert outcomes[0] == (("returned", None) if suppress else ("raised", ("entered",)))


@each_form
def test_with_error_of_exit_replaces_the_bodys(probe, form):
    manager = form.manager(exit_raises=RuntimeError("exit failed"))
    with pytest.raises(RuntimeError, match="exit failed") as info:
        asyncio.run(form.native(probe)(manager, _fails))
    assert isinstance(info.value.__context__, KeyError)


# How a body fails: what reaches the exit, and what the statement raises
# when the exit does not suppress it (as an entry point converts it).
BODY_FAILURES = {
    "python": (KeyError, "'python'"),
    "memory": (MemoryError, ""),
    "native": (RuntimeError, "native error: lost"),
}
WITH_RUNNERS = {
    "with-now": lambda probe, manager, failure: probe.with_now_failing(manager, failure),
    "with": lambda probe, manager, failure: asyncio.run(probe.with_failing_start(manager, failure, False)),
    "async-with": lambda probe, manager, failure: asyncio.run(probe.with_failing_start(manager, failure, True)),
}


@pytest.mark.parametrize("runner", list(WITH_RUNNERS))
@pytest.mark.parametrize("failure", list(BODY_FAILURES))
@pytest.mark.parametrize("suppress", [False, True])
def test_with_exits_whatever_exception_leaves_the_body(probe, runner, failure, suppress):
    # As the interpreter's `with`: a C++ exception out of the body runs the
    # exit too, as the Python exception the entry point would raise.
    expected, message = BODY_FAILURES[failure]
    manager = (Manager if runner == "async-with" else PlainManager)(suppress=suppress)
    if suppress:
        assert WITH_RUNNERS[runner](probe, manager, failure) is None
    else:
        with pytest.raises(expected) as info:
            WITH_RUNNERS[runner](probe, manager, failure)
        assert str(info.value) == message
    [_, (_, exc_type, exc, has_tb)] = manager.calls
    assert exc_type is expected and isinstance(exc, expected)
    if not suppress:
        assert exc is info.value


@each_form
def test_with_exits_on_cancellation(probe, form):
    manager = form.manager()

    async def main():
        started = asyncio.Event()

        async def body(value):
            started.set()
            await asyncio.Event().wait()

        task = asyncio.ensure_future(form.native(probe)(manager, body))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert manager.calls[0] == "enter"
    assert manager.calls[1][1] is asyncio.CancelledError


@each_form
def test_with_looks_the_methods_up_on_the_type(probe, form):
    manager = form.manager()
    manager.__aexit__ = manager.__exit__ = lambda *a: pytest.fail("instance attribute used")
    assert asyncio.run(form.native(probe)(manager, _ok)) == "body saw entered"
    assert manager.calls[-1] == ("exit", None, None, False)


class OnlyEnter:
    async def __aenter__(self):
        return self

    def __enter__(self):
        return self


@each_form
@pytest.mark.parametrize("manager", [object(), OnlyEnter()], ids=["nothing", "no-exit"])
def test_with_refuses_a_non_manager_as_the_interpreter_does(probe, form, manager):
    with pytest.raises(TypeError) as python:
        asyncio.run(form.python(manager, _ok))
    with pytest.raises(TypeError) as native:
        asyncio.run(form.native(probe)(manager, _ok))
    assert str(native.value) == str(python.value)


def test_with_refuses_an_asynchronous_manager_as_the_interpreter_does(probe):
    with pytest.raises(TypeError) as python:
        asyncio.run(_python_with(Manager(), _ok))
    with pytest.raises(TypeError) as native:
        asyncio.run(probe.run_with(Manager(), _ok))
    assert str(native.value) == str(python.value)


async def _never(value):
    await asyncio.Event().wait()


@pytest.mark.parametrize(
    "form, make_bound",
    [(FORMS["async-with"], lambda: asyncio.timeout(0)), (FORMS["with"], lambda: anyio.fail_after(0))],
    ids=["asyncio-timeout", "anyio-fail-after"],
)
def test_with_expiry_of_a_time_bound_is_a_timeout_error(probe, form, make_bound):
    async def main():
        with pytest.raises(TimeoutError):
            await form.native(probe)(make_bound(), _never)

    asyncio.run(main())


def test_with_anyio_bound_passes_an_outside_cancellation_on(probe):
    async def main():
        started = asyncio.Event()

        async def body(value):
            started.set()
            await asyncio.Event().wait()

        task = asyncio.ensure_future(probe.run_with(anyio.fail_after(None), body))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


# --- direct calls of the module's own functions ----------------------------------------------


@pytest.mark.parametrize("args, expected", [((1.5,), 3.0), ((2, 3), 6.0), ((True, 2.0), 2.0)])
def test_direct_call_binds_converts_and_fills_defaults(probe, args, expected):
    assert probe.holds_own_twice()
    result = probe.direct_twice(*args)
    assert result == expected == probe.twice(*args)
    assert type(result) is float


@pytest.mark.parametrize(
    "args, same_as",
    [(("1.5",), ("1.5",)), ((1.0, "2"), (1.0, "2")), ((), (1.0, 2, 3))],
    ids=["bad-float", "bad-int", "too-many"],
)
def test_direct_call_keeps_every_check_of_the_signature(probe, args, same_as):
    # direct_twice() with no arguments makes the direct call with three.
    with pytest.raises(TypeError) as python:
        probe.twice(*same_as)
    with pytest.raises(TypeError) as native:
        probe.direct_twice(*args)
    assert str(native.value) == str(python.value)


def test_direct_call_enforces_the_declared_result(probe):
    assert probe.direct_not_a_str("fine") == "fine"
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        probe.direct_not_a_str(3)


class Text(str):
    pass


@pytest.mark.parametrize(
    "args",
    [("name", {}), ("name", None), (Text("name"), {}), ("name", []), (3, {}), ("name", 3), (None, None)],
    ids=["exact", "none-allowed", "str-subclass", "list-for-dict", "int-for-str", "int-for-dict", "none-for-str"],
)
def test_direct_call_of_object_parameters_runs_the_exact_type_tests(probe, args):
    # Objects handed over as they are still meet every test of a binding, in
    # parameter order, with the same messages.
    try:
        expected = probe.exact_pair(*args)
    except TypeError as python:
        with pytest.raises(TypeError) as native:
            probe.direct_exact_pair(*args)
        assert str(native.value) == str(python)
    else:
        got = probe.direct_exact_pair(*args)
        assert got == expected and got[0] is args[0] and got[1] is args[1]


def test_direct_call_goes_through_a_rebound_name(probe, monkeypatch):
    seen = []

    def replacement(*args):
        seen.append(args)
        return "replaced"

    monkeypatch.setattr(probe, "twice", replacement)
    assert not probe.holds_own_twice()
    assert probe.direct_twice("not even a number") == "replaced"
    assert seen == [("not even a number",)]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: np.arange(5, dtype=np.float64), 5),
        (lambda: np.arange(10, dtype=np.float64)[::2], 5),
        (lambda: np.empty(0, dtype=np.float64), 0),
        (lambda: np.arange(5, dtype=np.float32), -1),
        (lambda: np.arange(5), -1),
        (lambda: np.zeros((2, 2)), -1),
        (lambda: np.arange(3, dtype=">f8" if sys.byteorder == "little" else "<f8"), -1),
        (lambda: np.arange(3.0).view(type("Sub", (np.ndarray,), {})), -1),
        (lambda: [1.0, 2.0], -1),
        (lambda: memoryview(b"12345678"), -1),
    ],
)
def test_float64_vector_length(probe, make, expected):
    assert probe.float64_length(make()) == expected


# --- the market's time zone and the module docstring -------------------------------------------


def test_market_time_zone_is_utc_plus_seven(probe):
    seconds, offset, zone, named = probe.market_zone()
    assert seconds == 25200
    assert offset == datetime.timedelta(hours=7) and type(offset) is datetime.timedelta
    assert zone == datetime.timezone(datetime.timedelta(hours=7))
    assert zone.tzname(None) == "UTC+07:00"
    assert named.tzname(None) == "ICT" and named.utcoffset(None) == offset


def test_module_docstring_is_passed_through_the_module_macro(probe):
    assert probe.__doc__ == "Probe of the native support layer."


def test_module_without_a_docstring_keeps_none(probe):
    # The probe's folder also holds a module made without a docstring.
    import importlib.machinery
    import importlib.util
    import pathlib

    folder = pathlib.Path(probe.__file__).parent
    spec = importlib.machinery.PathFinder.find_spec("_layer_probe_plain", [str(folder)])
    plain = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(plain)
    assert plain.MARK == 1 and plain.__doc__ is None


# --- from module import a, b ---------------------------------------------------------------


def test_constant_tables_bind_each_row_in_order(probe):
    names = [n for n in vars(probe) if n.startswith("PROBE_")]
    assert names == ["PROBE_WAIT", "PROBE_FLOOR", "PROBE_HEADER"]
    assert (probe.PROBE_WAIT, probe.PROBE_FLOOR, probe.PROBE_HEADER) == (60.0, 0.5, "X-Pacer-Limit")
    assert type(probe.PROBE_WAIT) is float and type(probe.PROBE_HEADER) is str


def test_pacer_and_transport_read_the_same_rate_limit_headers(probe):
    from velmora._core import pacer
    from velmora._core.transport import http

    headers = probe.rate_limit_headers()
    assert headers == [("X-Pacer-Limit", "limit"), ("X-Pacer-Remaining", "remaining"), ("X-Pacer-Reset", "reset")]
    assert http._RATE_LIMIT_HEADERS == tuple(headers)
    assert [pacer._LIMIT_HEADER, pacer._REMAINING_HEADER, pacer._RESET_HEADER] == [h for h, _ in headers]


def test_imports_at_load_bind_modules_and_names_as_the_statements_do(probe):
    import collections.abc
    import email.utils
    import json

    # import json, email.utils / from collections.abc import Iterable, Mapping
    assert probe.json is json and probe.email is email and probe.email.utils is email.utils
    assert (probe.Iterable, probe.Mapping) == (collections.abc.Iterable, collections.abc.Mapping)
    assert not hasattr(probe, "utils")


def test_import_names_takes_each_name_as_the_interpreter_does(probe):
    import importlib
    import json

    assert probe.import_two("json", "dumps", "loads") == (json.dumps, json.loads)
    catalog = importlib.import_module("velmora._core.errors.catalog")
    assert probe.import_two("velmora._core.errors", "catalog", "catalog") == (catalog, catalog)


@pytest.mark.parametrize("names", [("nothing", "dumps"), ("dumps", "nothing")])
def test_import_names_fails_at_the_first_missing_name(probe, names):
    with pytest.raises(ImportError, match="^cannot import name 'nothing' from 'json'"):
        probe.import_two("json", *names)


def test_import_names_imports_the_module_once_through_sys_modules(probe, monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        probe.import_two("json", "dumps", "loads")
