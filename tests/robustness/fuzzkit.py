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
import os
import types
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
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
    optional ones are sometimes left out."""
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
            extra = st.dictionaries(SHORT_TEXT, ANYTHING, max_size=3) if extra_kwargs is None else extra_kwargs
            kwargs.update(draw(extra))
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

    def __init__(self, name, make, raises, *, hints=None, returns=None, calls=None):
        self.name = name
        self.make = make  # draw -> the callable
        self.raises = raises
        self.hints = hints or {}  # parameter name -> strategy of plausible values
        self.returns = returns  # result -> whether it has the documented shape
        self.calls = calls  # draw -> Call, in place of drawing from the signature

    def __repr__(self) -> str:
        return self.name
