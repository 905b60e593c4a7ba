"""Hostile values, call builders and outcome checks shared by the
bad-input properties.

A property here is always the same: whatever is passed in, a native
function either returns or raises one of the exceptions it documents.
Hostile objects raise `Boom`, which must come out unchanged (or as the
cause/context of a documented error). An interpreter crash kills the test
process, which is the loudest failure of all.
"""

from __future__ import annotations

import asyncio
import datetime as dt
import decimal
import fractions
import inspect
import json
import os
import threading
import types
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import anyio
import httpx
import numpy as np
import pandas as pd
from hypothesis import HealthCheck, event, settings
from hypothesis import strategies as st

import velmora.exceptions as vx

# ---------------------------------------------------------------------------
# Settings: a fixed number of examples per property, chosen so that the whole
# directory runs in well under a minute; VELMORA_FUZZ_EXAMPLES scales it up
# for a longer hunt and VELMORA_FUZZ_RANDOM=1 explores new inputs each run.
# ---------------------------------------------------------------------------

SCALE = float(os.environ.get("VELMORA_FUZZ_EXAMPLES", "1"))


def fuzz(examples: int) -> settings:
    return settings(
        max_examples=max(1, int(examples * SCALE)),
        deadline=None,
        derandomize=not os.environ.get("VELMORA_FUZZ_RANDOM"),
        database=None,
        suppress_health_check=list(HealthCheck),
        print_blob=False,
    )


# ---------------------------------------------------------------------------
# Hostile objects
# ---------------------------------------------------------------------------


class Boom(Exception):
    """Raised by every hostile object; documented to pass through unchanged."""


def _boom(*_args, **_kwargs):
    raise Boom("hostile")


class _Shown:
    """Hostile objects still show themselves to the test report."""

    def __repr__(self) -> str:
        return f"<{type(self).__name__}>"

    def _repr_pretty_(self, p, cycle):
        p.text(repr(self))


class BadStr(_Shown):
    __str__ = __format__ = _boom


class BadRepr(_Shown):
    __str__ = __format__ = _boom

    def _repr_pretty_(self, p, cycle):
        p.text("<BadRepr>")


BadRepr.__repr__ = _boom


class BadEq(_Shown):
    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _boom
    __hash__ = object.__hash__


class BadHash(_Shown):
    __hash__ = _boom


class BadIter(_Shown):
    __iter__ = __len__ = __getitem__ = __contains__ = _boom


class BadNumber(_Shown):
    __index__ = __int__ = __float__ = __complex__ = __bool__ = __trunc__ = _boom


class BadBool(_Shown):
    __bool__ = __len__ = _boom


class BadAttr(_Shown):
    def __getattr__(self, name):
        raise Boom(name)


class BadMapping(_Shown):
    get = items = keys = values = __getitem__ = __iter__ = __len__ = __contains__ = _boom


class BadCall(_Shown):
    __call__ = _boom


class LyingLen(_Shown):
    """Claims a length that its items do not have."""

    def __len__(self):
        return 1 << 40

    def __iter__(self):
        return iter(("A", "B"))

    def __getitem__(self, i):
        raise IndexError(i)


class HugeIndex(_Shown):
    def __index__(self):
        return 1 << 200

    __int__ = __index__

    def __float__(self):
        return float("inf")


class StrSub(str):
    pass


class NastyStr(str):
    __str__ = __format__ = __hash__ = _boom
    __eq__ = _boom


class DictSub(dict):
    pass


class NastyDict(dict):
    get = items = keys = __getitem__ = __iter__ = _boom


class ListSub(list):
    pass


class NastyList(list):
    __iter__ = __len__ = __getitem__ = _boom


class IntSub(int):
    __index__ = __int__ = __float__ = _boom


class FloatSub(float):
    __float__ = __index__ = __int__ = _boom


class TupleSub(tuple):
    def __len__(self):
        return 9


def exploding_generator(items):
    yield from items
    raise Boom("generator")


def _self_list():
    a: list = []
    a.append(a)
    return a


def _self_dict():
    d: dict = {}
    d["self"] = d
    return d


def _deep_list(depth: int = 5000):
    out: list = []
    for _ in range(depth):
        out = [out]
    return out


# ---------------------------------------------------------------------------
# Value strategies
# ---------------------------------------------------------------------------

SURROGATE_TEXT = st.text(st.characters(blacklist_categories=()), max_size=12)
SHORT_TEXT = st.one_of(st.text(max_size=12), SURROGATE_TEXT, st.sampled_from(
    ["", " ", "\x00", "a\x00b", "\udc80", "{", "}", "{x}", "..", "/", "%", "é", "HPG", "hpg, vcb", " , ,", "VCB,HPG"]))

SPECIAL_FLOATS = st.sampled_from([float("nan"), float("inf"), float("-inf"), -0.0, 5e-324, 1.7976931348623157e308,
                                  -1e308, 1e-300, 0.5, 2.9, -2.9])
BIG_INTS = st.sampled_from([2**31, -(2**31) - 1, 2**63, -(2**63) - 1, 2**64, 10**30, -(10**30), 10**400, -(10**400)])
NUMBERS = st.one_of(
    st.integers(),
    BIG_INTS,
    st.floats(allow_nan=True, allow_infinity=True),
    SPECIAL_FLOATS,
    st.booleans(),
    st.builds(decimal.Decimal, st.sampled_from(["1.5", "NaN", "sNaN", "Infinity", "-0", "1e999999"])),
    st.builds(fractions.Fraction, st.integers(-10, 10), st.integers(1, 7)),
    st.complex_numbers(max_magnitude=1e6),
    st.builds(np.float64, st.floats(allow_nan=True)),
    st.builds(np.int64, st.integers(-(2**63), 2**63 - 1)),
    st.builds(np.bool_, st.booleans()),
)

HOSTILE = st.one_of(
    st.builds(BadStr), st.builds(BadRepr), st.builds(BadEq), st.builds(BadHash), st.builds(BadIter),
    st.builds(BadNumber), st.builds(BadBool), st.builds(BadAttr), st.builds(BadMapping), st.builds(BadCall),
    st.builds(LyingLen), st.builds(HugeIndex),
    st.builds(StrSub, SHORT_TEXT), st.builds(NastyStr, SHORT_TEXT), st.builds(DictSub), st.builds(NastyDict),
    st.builds(ListSub, st.lists(SHORT_TEXT, max_size=3)), st.builds(NastyList), st.builds(IntSub, st.integers()),
    st.builds(FloatSub, st.floats()), st.builds(TupleSub),
    st.builds(lambda items: (x for x in items), st.lists(SHORT_TEXT, max_size=3)),
    st.builds(exploding_generator, st.lists(SHORT_TEXT, max_size=3)),
    st.builds(iter, st.lists(st.integers(), max_size=3)),
)

HUGE = st.sampled_from(["str", "list", "dict", "bytes", "tuple", "self-list", "self-dict", "deep", "bigint"]).map(
    lambda kind: {
        "str": lambda: "A," * 200_000,
        "list": lambda: ["HPG"] * 100_000,
        "dict": lambda: {f"k{i}": i for i in range(10_000)},
        "bytes": lambda: b"\xff" * 1_000_000,
        "tuple": lambda: tuple(range(100_000)),
        "self-list": _self_list,
        "self-dict": _self_dict,
        "deep": _deep_list,
        "bigint": lambda: 10**5000,
    }[kind]()
)

MISC = st.one_of(
    st.none(),
    st.just(Ellipsis),
    st.just(NotImplemented),
    st.binary(max_size=8),
    st.builds(bytearray, st.binary(max_size=8)),
    st.builds(memoryview, st.binary(max_size=8)),
    st.dates(),
    st.datetimes(timezones=st.sampled_from([None, dt.timezone.utc, dt.timezone(dt.timedelta(hours=7))])),
    st.times(),
    st.timedeltas(),
    st.builds(object),
    st.sampled_from([int, str, dict, list, float, type, object, Boom, print, len]),
    st.builds(lambda: (lambda *a, **k: None)),
    st.builds(lambda n: np.arange(n, dtype="float64"), st.integers(0, 5)),
    st.builds(lambda: np.zeros((2, 2))),
    st.builds(lambda: np.array(["a", None], dtype=object)),
)

SCALARS = st.one_of(NUMBERS, SHORT_TEXT, MISC, HOSTILE)

HASHABLE = st.one_of(SHORT_TEXT, st.integers(), st.none(), st.booleans(), st.floats(allow_nan=True), st.builds(BadEq),
                     st.tuples(SHORT_TEXT, st.integers()))


def _containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.tuples(children, children),
        st.dictionaries(HASHABLE, children, max_size=4),
        st.dictionaries(SHORT_TEXT, children, max_size=4),
        st.sets(st.one_of(SHORT_TEXT, st.integers()), max_size=4),
        st.frozensets(st.one_of(SHORT_TEXT, st.integers()), max_size=4),
    )


ANYTHING = st.one_of(st.recursive(SCALARS, _containers, max_leaves=8), HUGE)


def mostly(plausible, weight: int = 3):
    """A strategy that draws a plausible value most of the time and
    anything at all otherwise."""
    return st.one_of(*([plausible] * weight), ANYTHING)


def words_or(words, other, *, weight: int = 3):
    """One of `words` most of the time, else a value of `other`. (A plain
    one_of would let the finite branch run dry: hypothesis does not repeat
    an input it has already tried.)"""
    marker = object()
    pool = sorted(words) * weight + [marker]
    return st.sampled_from(pool).flatmap(lambda w: other if w is marker else st.just(w))


def keyed(words, values=None, *, max_size=6):
    """Dicts whose keys come from a vocabulary (and sometimes elsewhere)."""
    values = ANYTHING if values is None else values
    return st.dictionaries(words_or(words, SHORT_TEXT), values, max_size=max_size)


DATEISH = st.one_of(st.dates(), st.datetimes(), st.sampled_from(["2024-01-02", "2024-13-45", "", "x", "2024-1-2"]),
                    ANYTHING)
SYMBOLISH = st.one_of(
    SHORT_TEXT, st.lists(st.one_of(SHORT_TEXT, ANYTHING), max_size=5), st.tuples(SHORT_TEXT, SHORT_TEXT),
    st.builds(lambda xs: (x for x in xs), st.lists(SHORT_TEXT, max_size=4)), ANYTHING,
)


# ---------------------------------------------------------------------------
# Outcome checks
# ---------------------------------------------------------------------------

# Texts that betray a native error path that forgot to set (or clear) the
# error indicator, or a C++ exception that escaped the module.
FORBIDDEN_TEXTS = (
    "NULL without setting",
    "result with an exception set",
    "error return without exception set",
    "native error",
    "unknown native error",
    "bad argument to internal function",
    "Invalid native signature",
)


class TalibOwnError:
    """TA-Lib's abstract interface raises a bare `Exception` for a name it
    does not describe; documented to pass through unchanged."""


def _text(exc: BaseException) -> str:
    try:
        return str(exc)
    except BaseException:  # an argument whose text fails
        return "<text unavailable>"


def _chain(exc: BaseException):
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield exc
        nxt = exc.__cause__ or exc.__context__
        exc = nxt


def is_allowed(exc: BaseException, allowed: tuple) -> bool:
    for kind in allowed:
        if kind is TalibOwnError:
            if type(exc) is Exception and "not supported by TA-LIB" in _text(exc):
                return True
        elif isinstance(exc, kind):
            return True
    return False


def check_raised(exc: BaseException, allowed: tuple, what: str = "") -> None:
    for link in _chain(exc):
        if isinstance(link, SystemError):
            raise AssertionError(f"{what}: SystemError in the chain: {_text(link)}") from exc
        text = _text(link)
        for bad in FORBIDDEN_TEXTS:
            if bad in text:
                raise AssertionError(f"{what}: broken native error path: {type(link).__name__}: {text}") from exc
    if not is_allowed(exc, allowed):
        raise AssertionError(f"{what}: undocumented {type(exc).__name__}: {_text(exc)[:300]}") from exc


def outcome(fn: Callable[[], Any], allowed: tuple, what: str = ""):
    """Runs fn(); returns (True, result) or (False, exception) after checking
    that the exception is one of `allowed`. The kind of ending is reported to
    hypothesis's statistics (--hypothesis-show-statistics), which shows how
    deep the drawn inputs get."""
    try:
        result = fn()
    except BaseException as exc:  # noqa: BLE001 - every exception is judged
        if isinstance(exc, (KeyboardInterrupt, AssertionError)):
            raise
        check_raised(exc, allowed, what)
        event(f"raised {type(exc).__name__}")
        return False, exc
    event("returned")
    return True, result


@dataclass
class WarningMode:
    """Velmora's warnings either ignored or turned into errors, so that the
    raise path of every warning site runs too."""

    as_error: bool

    def __enter__(self):
        self._cm = warnings.catch_warnings()
        self._cm.__enter__()
        warnings.simplefilter("ignore")
        if self.as_error:
            warnings.simplefilter("error", vx.VelmoraWarning)
        return self

    def __exit__(self, *exc):
        return self._cm.__exit__(*exc)


# ---------------------------------------------------------------------------
# Calls
# ---------------------------------------------------------------------------

# Names that may never receive an arbitrary object: an int path would open a
# file descriptor of the test process.
NEVER_ANYTHING = {"path": st.one_of(SHORT_TEXT.map(lambda s: "nope/" + s.replace("\x00", "")), st.none())}


@dataclass
class Call:
    args: tuple
    kwargs: dict
    fits: bool  # whether the arguments fit the signature


def _params(fn) -> list[inspect.Parameter]:
    return list(inspect.signature(fn).parameters.values())


MODES = st.sampled_from(["plausible"] * 4 + ["one-bad"] * 2 + ["wild", "broken"])


def draw_call(draw, fn, hints: dict | None = None, *, extra_kwargs=None, varargs=None) -> Call:
    """Arguments for fn drawn from its signature. Each parameter takes a
    plausible value (its strategy in `hints`; anything when it has none),
    except that in "one-bad" calls one parameter and in "wild" calls every
    parameter takes anything at all; a "broken" call is then given the wrong
    shape: too many positionals, a missing required argument, an unexpected
    or a repeated keyword. Positional-or-keyword parameters go either way,
    optional ones are sometimes left out. The extra keywords of a `**name`
    parameter come from the hint "**name" when there is one."""
    hints = {**NEVER_ANYTHING, **(hints or {})}
    params = _params(fn)
    named = [p.name for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    mode = draw(MODES)
    bad = draw(st.sampled_from(named)) if named and mode == "one-bad" else None

    def value(name):
        if name not in NEVER_ANYTHING and (mode == "wild" or name == bad):
            return draw(ANYTHING)
        return draw(hints.get(name, ANYTHING))

    args: list = []
    kwargs: dict = {}
    positional_ok = True
    required: list[str] = []
    pos_names: list[str] = []
    has_var_args = has_var_kwargs = False
    for p in params:
        if p.kind is p.VAR_POSITIONAL:
            has_var_args = True
            args.extend(draw(st.lists(ANYTHING, max_size=4)) if varargs is None else draw(varargs))
            continue
        if p.kind is p.VAR_KEYWORD:
            has_var_kwargs = True
            extra = extra_kwargs if extra_kwargs is not None else hints.get(
                "**" + p.name, st.dictionaries(SHORT_TEXT, ANYTHING, max_size=3))
            # a keyword that names a parameter binds that parameter: such
            # calls are drawn above (and repeated ones by "broken" below)
            kwargs.update((k, v) for k, v in draw(extra).items() if k not in named)
            continue
        optional = p.default is not p.empty
        if optional and p.name != bad and draw(st.booleans()):
            positional_ok = False if p.kind is p.POSITIONAL_OR_KEYWORD else positional_ok
            continue
        if not optional:
            required.append(p.name)
        if p.kind is p.POSITIONAL_ONLY or (p.kind is p.POSITIONAL_OR_KEYWORD and positional_ok and draw(st.booleans())):
            args.append(value(p.name))
            pos_names.append(p.name)
        else:
            if p.kind is p.POSITIONAL_OR_KEYWORD:
                positional_ok = False
            kwargs[p.name] = value(p.name)
    if mode != "broken":
        return Call(tuple(args), kwargs, True)
    breaks = ["extra", "unexpected"] + (["missing"] if required else []) + (["repeat"] if pos_names else [])
    how = draw(st.sampled_from(breaks))
    if how == "extra":  # one more positional than the parameters can take
        room = sum(p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) for p in params)
        while len(args) <= room:
            args.append(draw(ANYTHING))
    elif how == "unexpected":
        stranger = draw(st.sampled_from([n for n in ("zz_unknown", "self", "kwargs", "args", "kw", "__class__")
                                         if n not in named]))
        kwargs[stranger] = draw(ANYTHING)
    elif how == "missing":
        name = draw(st.sampled_from(required))
        if name in kwargs:
            del kwargs[name]
        else:  # positional: drop it and everything after it
            del args[pos_names.index(name):]
    elif how == "repeat":
        kwargs[draw(st.sampled_from(pos_names))] = draw(ANYTHING)
    fits = (how == "extra" and has_var_args) or (how == "unexpected" and has_var_kwargs)
    return Call(tuple(args), kwargs, fits)


# ---------------------------------------------------------------------------
# Coroutines
# ---------------------------------------------------------------------------

CLOSED = object()

PLANS = st.one_of(
    st.just(("run", 0)), st.just(("run", 0)), st.just(("close", 0)), st.just(("throw", 0)),
    st.tuples(st.sampled_from(["close", "throw", "cancel"]), st.integers(1, 5)),
)


async def _settle(yielded) -> None:
    """What a coroutine driven by hand yielded, waited for in the calling
    task: a bare yield gives the loop one turn, a future is awaited until
    done (its result is taken by the coroutine when it resumes)."""
    if yielded is None:
        await asyncio.sleep(0)
    elif asyncio.isfuture(yielded):
        await asyncio.wait([yielded])
    else:
        raise AssertionError(f"the coroutine yielded {yielded!r} to the event loop")


async def drive(coro, plan, allowed: tuple, what: str):
    """Runs `coro` by the plan and checks how it ends: "run" awaits it;
    "close"/"throw" step it by hand `n` times, then close it (which must
    succeed, after which it refuses to run again) or throw a Boom into it
    (which must come out as itself or as a documented error); "cancel" runs
    it as a task cancelled after `n` turns of the loop."""
    action, steps = plan
    if action == "run":
        return outcome_async(await _catch(coro), allowed, what)
    if action == "cancel":
        task = asyncio.ensure_future(coro)
        for _ in range(steps):
            await asyncio.sleep(0)
        task.cancel()
        return outcome_async(await _catch(task), allowed + (asyncio.CancelledError,), what)
    for _ in range(steps):
        try:
            yielded = coro.send(None)
        except StopIteration as stop:
            return True, stop.value
        except BaseException as exc:  # noqa: BLE001
            check_raised(exc, allowed, what)
            return False, exc
        await _settle(yielded)
    if action == "close":
        coro.close()
        try:
            coro.send(None)
        except RuntimeError:
            pass
        except StopIteration:
            pass
        else:
            raise AssertionError(f"{what}: a closed coroutine ran again")
        return True, CLOSED
    thrown = Boom("thrown in")
    try:
        yielded = coro.throw(thrown)
    except StopIteration as stop:
        return True, stop.value
    except BaseException as exc:  # noqa: BLE001
        if steps == 0 and exc is not thrown:
            raise AssertionError(f"{what}: throw into an unstarted coroutine gave {exc!r}") from exc
        check_raised(exc, allowed + (Boom,), what)
        return False, exc
    # it swallowed the error and went on: finish it normally
    await _settle(yielded)
    return outcome_async(await _catch(_rest(coro)), allowed, what)


async def _rest(coro):
    while True:
        try:
            yielded = coro.send(None)
        except StopIteration as stop:
            return stop.value
        await _settle(yielded)


async def _catch(awaitable):
    try:
        return True, await awaitable
    except BaseException as exc:  # noqa: BLE001
        if isinstance(exc, (KeyboardInterrupt, AssertionError)):
            raise
        return False, exc


def outcome_async(pair, allowed, what):
    ok, value = pair
    if not ok:
        check_raised(value, allowed, what)
    event(f"ended: {type(value).__name__}" if not ok else "ended: returned")
    return pair


async def drain(what: str) -> None:
    """Lets the tasks that the call left behind finish; a task that is still
    pending after a second is a hang."""
    me = asyncio.current_task()
    pending = [t for t in asyncio.all_tasks() if t is not me]
    if not pending:
        return
    done, still = await asyncio.wait(pending, timeout=1.0)
    for t in done:
        if not t.cancelled():
            t.exception()  # retrieved: background failures are the module's own business
    for t in still:
        t.cancel()
    assert not still, f"{what}: {len(still)} task(s) still pending after the call ended"


def run_async(main):
    """One fresh event loop per example."""
    return asyncio.run(main)


# ---------------------------------------------------------------------------
# Fakes: clocks, sleepers, fetches, engines
# ---------------------------------------------------------------------------

T0 = 1_700_000_000.0


class Clock:
    """Epoch seconds moving by `step` at every reading."""

    def __init__(self, t: float = T0, step: float = 0.0) -> None:
        self.t = t
        self.step = step

    def __call__(self):
        t = self.t
        self.t += self.step
        return t


class FailingClock:
    def __init__(self, after: int) -> None:
        self.left = after

    def __call__(self):
        self.left -= 1
        if self.left < 0:
            raise Boom("clock")
        return T0


class TurningClock:
    """A good first reading (the constructor's), then `value`."""

    def __init__(self, value) -> None:
        self.value = value
        self.first = True

    def __call__(self):
        if self.first:
            self.first = False
            return T0
        return self.value


CLOCKS = st.one_of(
    st.builds(Clock), st.builds(Clock, st.just(T0), st.floats(0, 100)), st.builds(FailingClock, st.integers(1, 4)),
    st.builds(TurningClock, st.one_of(st.sampled_from([0.0, -1e9, 1e11, float("nan"), float("inf"), np.float64(T0),
                                                      T0 + 86400 * 3, T0 - 5]), ANYTHING)),
)


async def nap(seconds=None):
    await asyncio.sleep(0)


async def nap_then_fail(seconds=None):
    await asyncio.sleep(0)
    raise Boom("sleep")


def not_awaitable(seconds=None):
    return None


SLEEPERS = st.sampled_from([nap, nap_then_fail, not_awaitable, _boom])


class Fetch:
    """A cache fetch: yields once, then returns `value` or raises."""

    def __init__(self, value, *, fail: bool = False, turns: int = 1) -> None:
        self.value = value
        self.fail = fail
        self.turns = turns
        self.calls = 0

    async def __call__(self):
        self.calls += 1
        for _ in range(self.turns):
            await asyncio.sleep(0)
        if self.fail:
            raise Boom("fetch")
        return self.value


class Engine:
    """A planner engine whose handshake, configuration and pages are drawn."""

    def __init__(self, handshake, max_concurrency, pages, fail_at=None) -> None:
        self.handshake = handshake
        self.max_concurrency = max_concurrency
        self.pages = pages
        self.fail_at = fail_at
        self.calls = 0

    @property
    def config(self):
        return types.SimpleNamespace(max_concurrency=self.max_concurrency)

    async def ensure_handshake(self):
        await asyncio.sleep(0)
        return self.handshake

    async def call(self, op_id, **kwargs):
        self.calls += 1
        await asyncio.sleep(0)
        if self.fail_at is not None and self.calls >= self.fail_at:
            raise Boom("engine")
        if not self.pages:
            return {"data": [], "meta": {}}
        return self.pages[(self.calls - 1) % len(self.pages)]


CURSORS = st.one_of(st.sampled_from(["c1", "c2", "c3", "c1", None, "", 0, 1, False]), ANYTHING)
PAGES = st.one_of(
    st.fixed_dictionaries(
        {"data": st.lists(st.integers(), max_size=2)},
        optional={"meta": st.one_of(
            st.fixed_dictionaries({}, optional={"next_cursor": CURSORS, "truncated": mostly(st.booleans())}),
            ANYTHING,
        )},
    ),
    st.lists(st.tuples(SHORT_TEXT, ANYTHING), max_size=2),
    ANYTHING,
)
HANDSHAKES = st.one_of(
    st.fixed_dictionaries({"limits": st.one_of(
        st.fixed_dictionaries({}, optional={"max_symbols_per_request": mostly(st.integers(-2, 4), 2)}), ANYTHING)}),
    ANYTHING,
)
ENGINES = st.builds(
    Engine, HANDSHAKES, mostly(st.integers(-1, 4), 2), st.lists(PAGES, max_size=4),
    st.one_of(st.none(), st.none(), st.integers(1, 5)),
)


# ---------------------------------------------------------------------------
# Native callables of a module, found by their type
# ---------------------------------------------------------------------------


def native_callables(module) -> list[tuple[str, Any, type | None]]:
    """(qualified name, callable, owning class or None) for every function
    of the module's own function type: module functions, and methods,
    property getters, static and class methods of the module's classes."""
    own = f"'{module.__name__}.function'>"
    members = list(vars(module).values())
    for value in list(members):
        if isinstance(value, type) and value.__module__ == module.__name__:
            members += [m.fget if isinstance(m, property) else m for m in vars(value).values()]
    ftype = next(type(v) for v in members if repr(type(v)).endswith(own))
    found = []
    for name, value in sorted(vars(module).items()):
        if isinstance(value, ftype):
            found.append((name, value, None))
        elif isinstance(value, type) and value.__module__ == module.__name__:
            for attr, member in sorted(vars(value).items()):
                if isinstance(member, property) and isinstance(member.fget, ftype):
                    found.append((f"{name}.{attr}", member.fget, value))
                elif isinstance(member, (staticmethod, classmethod)) and isinstance(member.__func__, ftype):
                    found.append((f"{name}.{attr}", getattr(value, attr), None))
                elif isinstance(member, ftype):
                    found.append((f"{name}.{attr}", member, value))
    return found


class Target:
    """One documented callable: how to get it fresh (from a draw), what its
    parameters are drawn from, what it may raise and what a result must
    look like."""

    def __init__(self, name, make, raises, *, hints=None, returns=None, calls=None, world=None, after=None,
                 examples=60):
        self.name = name
        self.make = make  # draw -> the callable
        self.raises = raises
        self.hints = hints or {}  # parameter name -> strategy of plausible values
        self.returns = returns  # result -> whether it has the documented shape
        self.calls = calls  # draw -> Call, in place of drawing from the signature
        self.world = world  # an _Ambient class set up around each example, or None
        self.after = after  # (callable, ok, result or exception) -> checks of what is left behind
        self.examples = examples  # examples per run (scaled by VELMORA_FUZZ_EXAMPLES)

    def __repr__(self) -> str:
        return self.name


def run_by_hand(coro):
    """Runs a coroutine that never waits for the event loop (it may yield
    bare turns) to its end, outside any loop."""
    while True:
        try:
            yielded = coro.send(None)
        except StopIteration as stop:
            return stop.value
        if yielded is not None:
            coro.close()
            raise AssertionError(f"a coroutine run by hand waited for {yielded!r}")


class _Ambient:
    """What one example sets up around its calls and takes down after
    them; the one entered last is `current` for its class, so that
    strategies drawn during the example can reach it."""

    current = None

    def __init__(self, draw) -> None:
        self.draw = draw

    def __enter__(self):
        type(self).current = self
        return self

    def __exit__(self, *exc):
        type(self).current = None
        return False


# ---------------------------------------------------------------------------
# The HTTP transport: scripted answers over httpx.MockTransport
# ---------------------------------------------------------------------------

API_KEY = "sk-fuzz-7f3a9c1e5b2d4086"
BASE_URL = "http://api.test/v1"


def text_with_key(exc: BaseException) -> str | None:
    """The first text of `exc` or of an exception chained to it (its message
    or a text argument) that shows the API key; None when none does."""
    for link in _chain(exc):
        texts = [_text(link)] + [a for a in getattr(link, "args", ()) if isinstance(a, str)]
        for text in texts:
            if API_KEY in text:
                return text
    return None


class FakeSSLError(httpx.ConnectError):
    """A client error that the transport knows as a TLS failure by its name."""


HTTP_FAILURES = [httpx.ConnectError, httpx.ConnectTimeout, httpx.ReadTimeout, httpx.WriteTimeout, httpx.PoolTimeout,
                 httpx.ReadError, httpx.WriteError, httpx.RemoteProtocolError, httpx.LocalProtocolError,
                 httpx.ProxyError, httpx.UnsupportedProtocol, FakeSSLError]
FAILURE_TEXTS = st.one_of(
    st.sampled_from(["[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed", "All connection attempts failed",
                     f"Illegal header value b'{API_KEY}'", f"key {API_KEY!r} refused", API_KEY, ""]),
    SHORT_TEXT, st.builds(BadStr),
)


@dataclass
class Answer:
    status: int
    headers: dict
    content: bytes
    turns: int = 0  # bare turns of the loop before the answer

    def respond(self, request):
        return httpx.Response(self.status, headers=self.headers, content=self.content, request=request)


@dataclass
class Failure:
    kind: type
    text: Any
    turns: int = 0

    def respond(self, request):
        if issubclass(self.kind, httpx.RequestError):
            raise self.kind(self.text, request=request)
        raise self.kind(self.text)


class Script:
    """The server's answers, used in order, the last one repeating."""

    def __init__(self, steps) -> None:
        self.steps = list(steps)
        self.sent = 0

    async def __call__(self, request):
        step = self.steps[min(self.sent, len(self.steps) - 1)]
        self.sent += 1
        for _ in range(step.turns):
            await asyncio.sleep(0)
        return step.respond(request)


JSON_VALUES = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False, allow_infinity=False),
              st.text(max_size=8)),
    lambda c: st.one_of(st.lists(c, max_size=3), st.dictionaries(st.text(max_size=6), c, max_size=3)),
    max_leaves=6,
)
BODIES = st.one_of(
    JSON_VALUES.map(lambda v: json.dumps(v).encode()),
    st.sampled_from([b"", b"not json", b"\xff\xfe\x00", b"{", b"NaN", b"[1, 2", ("[" * 3000 + "]" * 3000).encode(),
                     json.dumps({"message": f"bad key {API_KEY}"}).encode(), json.dumps(API_KEY).encode(),
                     json.dumps({"error": {"detail": "x" * 2000}}).encode()]),
    st.binary(max_size=12),
)
HEADER_VALUES = st.one_of(
    st.sampled_from(["0", "1", "100", " 7 ", "7.5", "-3", "+4", "nan", "1e400", "", "30", "3600", "99999999999999999999",
                     "Wed, 21 Oct 2015 07:28:00 GMT", "abc", "req-1"]),
    st.integers(-10, 10**12).map(str),
    st.text(st.characters(min_codepoint=32, max_codepoint=126), max_size=10),
)
RESPONSE_HEADERS = st.dictionaries(
    words_or(["X-Pacer-Limit", "X-Pacer-Remaining", "X-Pacer-Reset", "Retry-After", "X-Request-Id", "x-pacer-limit"],
             st.just("X-Other")),
    HEADER_VALUES, max_size=4)
STATUSES = st.sampled_from([200] * 6 + [201, 204, 204, 302, 400, 401, 403, 404, 422, 429, 500, 502, 503])
ANSWERS = st.builds(Answer, STATUSES, RESPONSE_HEADERS, BODIES, st.integers(0, 2))
# Failures of the HTTP client, and now and then one of the server's own
# that is no client error at all.
FAILURES = st.builds(Failure, st.sampled_from(HTTP_FAILURES + [Boom]), FAILURE_TEXTS, st.integers(0, 2))
SCRIPTS = st.lists(st.one_of(*[ANSWERS] * 3, FAILURES), min_size=1, max_size=4)


def http_response(answer: Answer) -> httpx.Response:
    return answer.respond(httpx.Request("GET", BASE_URL + "/x"))


class StandInResponse(_Shown):
    """A response-like object of drawn parts: what the transport reads of a
    response may be missing, odd or hostile."""

    def __init__(self, status_code, headers, body, text) -> None:
        self.status_code = status_code
        self.headers = headers
        self._body = body
        self.text = text

    def json(self):
        if isinstance(self._body, BaseException):
            raise self._body
        return self._body


RESPONSES = st.one_of(
    ANSWERS.map(http_response), ANSWERS.map(http_response),
    st.builds(StandInResponse, st.one_of(STATUSES, ANYTHING),
              st.one_of(RESPONSE_HEADERS, st.builds(BadMapping), ANYTHING),
              st.one_of(JSON_VALUES, st.sampled_from([ValueError("not json"), Boom("json"), RecursionError()])),
              st.one_of(st.text(max_size=8), ANYTHING)),
    ANYTHING,
)
CLIENT_ERRORS = st.one_of(
    st.builds(lambda f: _make_failure(f), st.builds(Failure, st.sampled_from(HTTP_FAILURES), FAILURE_TEXTS)),
    st.sampled_from([ValueError(f"x {API_KEY}"), Boom("x"), KeyError(API_KEY), OSError(5, "io")]),
    ANYTHING,
)


def _make_failure(failure: Failure) -> BaseException:
    try:
        failure.respond(httpx.Request("GET", BASE_URL + "/x"))
    except BaseException as exc:  # noqa: BLE001
        return exc
    raise AssertionError("a failure that did not fail")


async def _no_wait(delay):
    """Stands in for anyio.sleep: the retry waits take no time."""
    await asyncio.sleep(0)


class HttpWorld(_Ambient):
    """Transports over scripted mock servers, with their retry waits taking
    no time; every transport made is closed at the end."""

    def __enter__(self):
        self.made: list = []
        self.scripts: list = []
        self._sleep = anyio.sleep
        anyio.sleep = _no_wait
        return super().__enter__()

    def transport(self, **settings):
        from velmora._core.config import Config
        from velmora._core.transport.http import Transport

        draw = self.draw
        script = Script(draw(SCRIPTS))
        options = dict(base_url=BASE_URL, timeout=draw(st.sampled_from([0.5, 5.0, 30.0])),
                       max_retries=draw(st.integers(0, 3)),
                       deadline=draw(st.sampled_from([60.0, 60.0, 1.0, 0.0, -1.0, float("nan"), float("inf")])),
                       transport=httpx.MockTransport(script))
        options.update(settings)
        t = Transport(Config(API_KEY, **options))
        self.made.append(t)
        self.scripts.append(script)
        return t

    def __exit__(self, *exc):
        anyio.sleep = self._sleep
        if self.made:
            asyncio.run(_close_clients(self.made))
        return super().__exit__(*exc)


async def _close_clients(transports) -> None:
    for t in transports:
        try:
            await t._client.aclose()
        except Exception:  # noqa: BLE001 - a stand-in network transport that cannot close
            pass


def check_transport(t) -> None:
    """What a transport holds after any request or failure: its rate-limit
    values are ints under the three known keys, and what it remembers as
    the last failure is one of the two transport failures, which do not
    show the key."""
    assert type(t.rate_limit) is dict and set(t.rate_limit) <= {"limit", "remaining", "reset"}, t.rate_limit
    assert all(type(v) is int for v in t.rate_limit.values()), t.rate_limit
    last = t._last_failure
    assert last is None or type(last) in (vx.RequestTimeoutError, vx.ConnectionFailedError), repr(last)
    if last is not None:
        assert text_with_key(last) is None, f"the remembered failure shows the API key: {text_with_key(last)!r}"


def fresh_configs(draw):
    """Settings records (or stand-ins) for building a transport."""
    from velmora._core.config import Config

    kind = draw(st.sampled_from(["config"] * 4 + ["namespace", "anything"]))
    settings = dict(
        base_url=draw(words_or([BASE_URL, "https://api.test", "", "ftp://x", "http://[::1", "http://h:99999"], SHORT_TEXT)),
        timeout=draw(st.one_of(st.sampled_from([0.5, 30.0, 0, -1.0, float("nan"), float("inf")]), ANYTHING)),
        ca_bundle=draw(st.one_of(st.none(), st.just(""), SHORT_TEXT.map(lambda s: "nope/" + s.replace("\x00", "")),
                                 st.builds(BadStr), st.builds(BadBool))),
        transport=draw(st.one_of(st.builds(lambda s: httpx.MockTransport(Script(s)), SCRIPTS), st.none(), ANYTHING)),
    )
    if kind == "config":
        return Config(draw(words_or([API_KEY], st.one_of(SHORT_TEXT, ANYTHING))), **settings)
    if kind == "namespace":
        present = draw(st.sets(st.sampled_from(sorted(settings) + ["api_key"])))
        return types.SimpleNamespace(**{k: v for k, v in {**settings, "api_key": API_KEY}.items() if k in present})
    return draw(ANYTHING)


# Plausible values of the transport's parameters, by name.
HTTP_HINTS = {
    "response": RESPONSES,
    "exc": CLIENT_ERRORS,
    "method": words_or(["GET", "POST", "PUT", "DELETE", "get", "", "BAD METHOD", "é"], SHORT_TEXT),
    "path": words_or(["/x", "/eod/ohlcv", "", "x", "/../..", "/a b", "//h/x", "/\x00", "http://other.test/x"],
                     SHORT_TEXT),
    "params": mostly(st.one_of(st.none(), st.dictionaries(SHORT_TEXT, st.one_of(
        SHORT_TEXT, st.integers(), st.none(), st.lists(SHORT_TEXT, max_size=2)), max_size=3)), 4),
    "json": mostly(st.one_of(st.none(), JSON_VALUES), 4),
    "idempotent": st.one_of(st.booleans(), st.none(), st.builds(BadBool), ANYTHING),
}


# ---------------------------------------------------------------------------
# Session dispatch: portals and engines of drawn behaviour
# ---------------------------------------------------------------------------

ATTRIBUTE_VALUES = st.one_of(st.none(), st.just({}), st.dictionaries(SHORT_TEXT, st.floats(), max_size=2),
                             st.builds(DictSub), st.builds(StrSub, SHORT_TEXT), ANYTHING)
PORTAL_KINDS = st.sampled_from(["hand"] * 4 + ["thread"] * 2 + ["hostile"] * 2)
PORTAL_FAULTS = st.sets(st.sampled_from(["init", "call", "closed", "close", "returns-fn"]), min_size=1, max_size=2)
ENGINE_FAULTS = st.sets(st.sampled_from(["init", "aclose", "call", "fetch", "watchlist", "stats", "clear", "attrs"]),
                        max_size=2)


class DispatchWorld(_Ambient):
    """dispatch's Portal and Engine replaced by stand-ins whose behaviour is
    drawn, and a registry of its own. The behaviour is drawn at first use,
    on the thread that runs the example; while sessions are opened for use
    as tokens, and while the leftovers are closed at the end, nothing
    fails on purpose. A strict world checks at the end what the registry
    and the portals were left in (the sweep, which also calls __init__ on
    open sessions, only looks for crashes)."""

    def __init__(self, draw, *, strict: bool = True) -> None:
        super().__init__(draw)
        self.strict = strict

    def __enter__(self):
        from velmora._core import dispatch

        self.dispatch = dispatch
        self.saved = {name: getattr(dispatch, name) for name in ("Portal", "Engine", "_SESSIONS")}
        self.sessions: dict = {}
        self.portals: list = []
        self.engines: list = []
        self.calm = False
        self.drawn = False
        dispatch.Portal = self._portal
        dispatch.Engine = self._engine
        dispatch._SESSIONS = self.sessions
        return super().__enter__()

    def _setup(self) -> None:
        if self.drawn:
            return
        draw = self.draw
        self.drawn = True
        self.portal_kind = draw(PORTAL_KINDS)
        self.portal_faults = draw(PORTAL_FAULTS) if self.portal_kind == "hostile" else set()
        self.engine_faults = draw(ENGINE_FAULTS)
        self.answers = draw(st.lists(ANYTHING, min_size=1, max_size=3))
        self.attributes = {name: draw(ATTRIBUTE_VALUES) for name in ("bucket_state", "rate_limit", "stats")}

    def faulty(self, what: str, faults) -> None:
        if what in faults and not self.calm:
            raise Boom(what)

    # --- stand-ins ---

    def _portal(self, *args, **kwargs):
        self._setup()
        if self.portal_kind == "thread":
            portal = ThreadPortal()
        else:
            self.faulty("init", self.portal_faults)
            portal = HandPortal(self)
        self.portals.append(portal)
        return portal

    def _engine(self, config, *more, **kwargs):
        self._setup()
        if more or kwargs:
            raise TypeError("Engine takes one argument")
        self.faulty("init", self.engine_faults)
        engine = StandInEngine(self, config)
        self.engines.append(engine)
        return engine

    # --- tokens ---

    def open(self, kind: str):
        """An open session ("blocking" or "async"), made with nothing failing."""
        self._setup()
        self.calm = True
        try:
            if kind == "blocking":
                return self.dispatch.new_session(api_key=API_KEY)
            return run_by_hand(self.dispatch.new_async_session(api_key=API_KEY))
        finally:
            self.calm = False

    def token(self, kind: str):
        if kind in ("blocking", "async"):
            return self.open(kind)
        if kind == "closed":
            session = self.open("async")
            self.calm = True
            try:
                run_by_hand(self.dispatch.aclose(session))
            finally:
                self.calm = False
            return session
        return self.dispatch._Session(None, None, None)  # never registered

    # --- end of the example ---

    def check(self) -> None:
        """Every registered session sits under its own identity, and every
        portal made belongs to a registered session or was shut down."""
        for key, session in list(self.sessions.items()):
            assert type(session) is self.dispatch._Session and key == id(session), (key, session)
        held = {id(s.portal) for s in self.sessions.values()}
        for portal in self.portals:
            assert id(portal) in held or portal.closes > 0, "a portal was left running without a session"

    def __exit__(self, *exc):
        try:
            if exc[0] is None and self.strict:
                self.check()
        finally:
            self.calm = True
            for session in list(self.sessions.values()):
                try:
                    if session.portal is not None:
                        self.dispatch.close(session)
                    else:
                        run_by_hand(self.dispatch.aclose(session))
                except Exception:  # noqa: BLE001 - stand-ins that still misbehave
                    pass
            for portal in self.portals:
                if isinstance(portal, ThreadPortal):
                    portal.close()
            for name, value in self.saved.items():
                setattr(self.dispatch, name, value)
        return super().__exit__(*exc)


class HandPortal:
    """Runs the coroutine functions it is given to their end in the calling
    thread, by hand."""

    def __init__(self, world: DispatchWorld) -> None:
        self.world = world
        self.is_closed = False
        self.closes = 0

    @property
    def closed(self):
        self.world.faulty("closed", self.world.portal_faults)
        return self.is_closed

    def call(self, fn):
        self.world.faulty("call", self.world.portal_faults)
        if "returns-fn" in self.world.portal_faults and not self.world.calm:
            return fn
        if self.is_closed:
            raise RuntimeError("the portal is closed")
        return run_by_hand(fn())

    def close(self):
        self.closes += 1
        self.is_closed = True
        self.world.faulty("close", self.world.portal_faults)


def _thread_portal():
    from velmora._core.runtime.portal import Portal

    class ThreadPortal(Portal):
        """The real portal (a loop on a thread of its own), its closings counted."""

        closes = 0

        def close(self) -> None:
            self.closes += 1
            super().close()

    return ThreadPortal


ThreadPortal = _thread_portal()


class StandInCache:
    def __init__(self, world) -> None:
        self.world = world

    def stats(self):
        self.world.faulty("stats", self.world.engine_faults)
        return self.world.attributes["stats"]

    def clear(self):
        self.world.faulty("clear", self.world.engine_faults)
        return self.world.answers[0]


class StandInEngine:
    """An engine whose answers and attributes are drawn."""

    def __init__(self, world: DispatchWorld, config) -> None:
        self.world = world
        self.config = config
        self.cache = StandInCache(world)
        self.calls = 0

    def _attribute(self, name):
        self.world.faulty("attrs", self.world.engine_faults)
        return self.world.attributes[name]

    bucket_state = property(lambda self: self._attribute("bucket_state"))
    rate_limit = property(lambda self: self._attribute("rate_limit"))

    async def _answer(self, method, op_id, kwargs):
        self.calls += 1
        await asyncio.sleep(0)
        self.world.faulty(method, self.world.engine_faults)
        return self.world.answers[self.calls % len(self.world.answers)]

    async def call(self, op_id, **kwargs):
        return await self._answer("call", op_id, kwargs)

    async def fetch(self, op_id, **kwargs):
        return await self._answer("fetch", op_id, kwargs)

    async def watchlist(self, op_id, **kwargs):
        return await self._answer("watchlist", op_id, kwargs)

    async def aclose(self):
        await asyncio.sleep(0)
        self.world.faulty("aclose", self.world.engine_faults)


def tokens(usual: str):
    """Mostly open sessions of the `usual` kind, else sessions of the other
    kind, closed ones, a record never registered, or anything at all."""
    kinds = [usual] * 6 + ["blocking", "async", "closed", "unregistered"]
    return st.one_of(*[st.sampled_from(kinds).map(lambda kind: DispatchWorld.current.token(kind))] * 6, ANYTHING)


SETTINGS = {
    "base_url": st.sampled_from([BASE_URL, "http://127.0.0.1:9/v1/", "https://h.test"]),
    "timeout": st.floats(0.1, 60), "deadline": st.floats(0.1, 120), "max_concurrency": st.integers(1, 8),
    "max_retries": st.integers(0, 4), "locale": st.sampled_from(["en", "vi"]), "ca_bundle": st.none(),
    "transport": st.none(),
}
CONFIG_KWARGS = st.one_of(
    *[st.fixed_dictionaries({"api_key": st.just(API_KEY)},
                            optional={k: mostly(v, 8) for k, v in SETTINGS.items()})] * 6,
    keyed(set(SETTINGS) | {"api_key", "profile"}, mostly(st.one_of(st.just(API_KEY), SHORT_TEXT)), max_size=3),
)
CALL_KWARGS = keyed({"symbols", "start", "watchlist_id", "name"}, mostly(SYMBOLISH), max_size=3)

# Plausible values of dispatch's parameters, by name; the token an open
# session of the kind that the call serves.
DISPATCH_HINTS = {
    "token": tokens("blocking"),
    "op_id": words_or(["eod.ohlcv", "watchlist.add", "meta.symbols", ""], SHORT_TEXT),
    "**kwargs": CALL_KWARGS,
    "portal": st.one_of(st.none(), ANYTHING),
    "engine": ANYTHING,
    "config": ANYTHING,
}
ASYNC_DISPATCH_HINTS = {**DISPATCH_HINTS, "token": tokens("async")}


# ---------------------------------------------------------------------------
# The candlestick scan: small price tables
# ---------------------------------------------------------------------------

FRAME_CHANGES = ["shuffle", "nan", "all-nan", "ints", "text-price", "same-time", "no-time", "labels", "attrs",
                 "twin-column", "object-time", "tz"]
UNCOPYABLE = threading.Lock()
ATTRS = st.one_of(
    st.none(), st.just([]), st.builds(DictSub),
    st.fixed_dictionaries({}, optional={"dataset": SHORT_TEXT, "units": st.dictionaries(SHORT_TEXT, st.none()),
                                        "ta": st.one_of(st.lists(st.dictionaries(SHORT_TEXT, st.integers()),
                                                                 max_size=2), SHORT_TEXT, st.none()),
                                        "x": st.sampled_from([1, "a", UNCOPYABLE])}),
    ANYTHING,
)


def candle_frame(draw):
    """A small table of candles: a few groups of a few bars each, with a
    time column, perhaps a key column, and some drawn flaws."""
    groups = draw(st.sampled_from([0, 1, 1, 2, 3]))
    bars = draw(st.sampled_from([0, 1, 3, 11, 12, 20]))
    time_col = draw(st.sampled_from(["date", "date", "time", "datetime"]))
    key = draw(st.sampled_from(["symbol", "symbol", "icb", None, "signal"]))
    changes = draw(st.one_of(st.just(set()), st.sets(st.sampled_from(FRAME_CHANGES), max_size=2)))
    rng = np.random.default_rng(draw(st.integers(0, 2**16)))
    parts = []
    for g in range(groups):
        close = 50 + np.cumsum(rng.normal(0, 1, bars))
        open_ = close + rng.normal(0, 0.6, bars)
        high = np.maximum(open_, close) + np.abs(rng.normal(0, 0.5, bars))
        low = np.minimum(open_, close) - np.abs(rng.normal(0, 0.5, bars))
        times = pd.date_range("2024-03-01", periods=bars, freq="D" if time_col == "date" else "h",
                              tz="Asia/Ho_Chi_Minh" if "tz" in changes else None)
        part = {time_col: times, "open": open_, "high": high, "low": low, "close": close}
        if key is not None:
            part[key] = draw(st.sampled_from([f"S{g}", g, None, float("nan")]))
        parts.append(pd.DataFrame(part))
    if parts:
        frame = pd.concat(parts, ignore_index=True)
    else:
        frame = pd.DataFrame({time_col: pd.to_datetime([]), **{c: np.array([], dtype="float64")
                                                                 for c in ("open", "high", "low", "close")}})
    n = len(frame)
    if "nan" in changes and n:
        frame.loc[frame.index[int(rng.integers(n))], draw(st.sampled_from(["open", "high", "low", "close"]))] = np.nan
    if "all-nan" in changes and n:
        frame["close"] = np.nan
    if "ints" in changes:
        frame["open"] = frame["open"].round().astype("int64") if not frame["open"].isna().any() else frame["open"]
    if "text-price" in changes:
        frame["low"] = frame["low"].astype(str)
    if "same-time" in changes and n > 1:
        frame.loc[frame.index[1], time_col] = frame[time_col].iloc[0]
    if "no-time" in changes:
        frame = frame.rename(columns={time_col: "when"})
    if "object-time" in changes and "no-time" not in changes:
        frame[time_col] = frame[time_col].astype(object)
    if "twin-column" in changes:
        frame = pd.concat([frame, frame[["close"]]], axis=1)
    if "shuffle" in changes and n > 1:
        frame = frame.iloc[rng.permutation(n)]
    if "labels" in changes:
        frame.index = [f"r{i}" for i in range(n - 1, -1, -1)]
    if "attrs" in changes:
        frame.attrs["velmora"] = draw(ATTRS)
    return frame


FRAMES = st.composite(candle_frame)()
PATTERN_WORDS = ["doji", "Doji", " cdldoji ", "CDLDOJI", "engulfing", "CDLENGULFING", "hammer", "morningstar",
                 "CDLMORNINGSTAR", "abandonedbaby", "nope", "", "CDL", "cdl", "Đoji"]
WHICH = st.one_of(
    st.none(),
    words_or(PATTERN_WORDS, SHORT_TEXT),
    st.lists(words_or(PATTERN_WORDS, st.one_of(SHORT_TEXT, st.integers(), st.none())), max_size=3),
    st.lists(words_or(PATTERN_WORDS, SHORT_TEXT), max_size=3).map(tuple),
    st.sets(st.sampled_from(PATTERN_WORDS), max_size=3),
    st.dictionaries(st.sampled_from(PATTERN_WORDS), st.integers(), max_size=2),
    st.lists(st.sampled_from(PATTERN_WORDS), max_size=3).map(lambda xs: (x for x in xs)),
    ANYTHING,
)
DIRECTIONS = words_or(["tang", "giam", " Tăng ", "GIẢM", "TANG", "up", "", "tăng\x00"], st.one_of(SHORT_TEXT, ANYTHING))
PENETRATIONS = st.one_of(st.none(), st.sampled_from([0.3, 0.5, 1, 0, -0.1, float("nan"), float("inf"), True, 10**400,
                                                     np.float64(0.5), np.int64(1), decimal.Decimal("0.5"), "0.5"]),
                         st.floats(), ANYTHING)
OVERRIDES = st.one_of(st.none(), st.just({}),
                      st.dictionaries(words_or(["open", "high", "low", "close", "Close", "vol"], st.one_of(
                          SHORT_TEXT, st.integers())), words_or(["open", "close", "nope", "date"], ANYTHING),
                                      max_size=2),
                      st.builds(DictSub), ANYTHING)
KEY_COLUMNS = words_or(["symbol", "icb", "signal", "pattern", "date", "time"], st.one_of(st.none(), SHORT_TEXT))
GROUP_POSITIONS = st.dictionaries(st.one_of(SHORT_TEXT, st.integers(), st.none()),
                                  st.one_of(st.lists(st.integers(0, 30), max_size=25),
                                            st.builds(lambda n: np.arange(n), st.integers(0, 25)), ANYTHING),
                                  max_size=3)


def _array_of(items, dtype):
    return st.one_of(st.lists(items, max_size=6).map(lambda xs: np.array(xs, dtype=dtype)), ANYTHING)


# The hits handed to the result table: row positions, pattern codes, signals.
HIT_POSITIONS = _array_of(st.integers(-2, 25), "int64")
HIT_CODES = _array_of(st.integers(-1, 3), "int32")
HIT_SIGNALS = _array_of(st.sampled_from([100, -100, 200, 0, 2**31 - 1]), "int64")

# Plausible values of the scan's parameters, by name.
SCAN_HINTS = {
    "frame": mostly(FRAMES, 4), "ket": mostly(FRAMES), "goc": mostly(FRAMES),
    "which": WHICH, "direction": DIRECTIONS, "penetration": PENETRATIONS, "cot_ghi_de": OVERRIDES,
    "by": st.one_of(st.just(...), KEY_COLUMNS, ANYTHING),
    "mau": st.one_of(st.lists(words_or(["CDLDOJI", "CDLENGULFING", "CDLMORNINGSTAR"], SHORT_TEXT), max_size=3).map(
        tuple), ANYTHING),
    "tat_ca": st.one_of(st.just(("CDLDOJI", "CDLENGULFING")), st.lists(SHORT_TEXT, max_size=3), ANYTHING),
    "muc": words_or(PATTERN_WORDS, SHORT_TEXT), "ten": words_or(["CDLDOJI", "SMA", "cdldoji", "NOPE"], SHORT_TEXT),
    "text": words_or([" Tăng ", "GIẢM", "Đđ", "e\u0301"], SHORT_TEXT),
    "cot_khoa": KEY_COLUMNS, "cot_tg": words_or(["date", "time", "symbol"], SHORT_TEXT),
    "ten_dataset": words_or(["ta.patterns", "ta.patterns_intraday", "eod.ohlcv", "nope"], SHORT_TEXT),
    "cot_vao": st.one_of(st.just(["open", "high", "low", "close"]), st.lists(SHORT_TEXT, max_size=5), ANYTHING),
    "chieu": st.one_of(st.none(), st.sampled_from(["tang", "giam"]), SHORT_TEXT),
    "lookback": st.one_of(st.integers(-1, 20), NUMBERS),
    "vi_tri": GROUP_POSITIONS, "can": st.one_of(st.integers(-1, 12), st.integers(), NUMBERS),
    "hong": st.one_of(st.lists(st.one_of(SHORT_TEXT, st.integers()), max_size=8), ANYTHING),
    "p_vt": HIT_POSITIONS, "p_ma": HIT_CODES, "p_tin": HIT_SIGNALS,
}
