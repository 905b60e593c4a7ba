"""Size estimates of cached values and the copies handed to readers."""

from __future__ import annotations

import logging
import sys

import pandas as pd
import pytest

from sys import getsizeof
from childrun import describe, run_python

UNKNOWN = 1048576


@pytest.fixture
def table():
    frame = pd.DataFrame({"symbol": ["VNM", "FPT", "HPG"], "close": [70.5, 120.0, 25.3]})
    frame.attrs["velmora"] = {"dataset": "eod.ohlcv", "ta": ["sma"]}
    return frame


def nested(levels: int) -> list:
    value: list = []
    for _ in range(levels - 1):
        value = [value]
    return value


def test_dict_counts_keys_values_and_contents(store):
    assert store._measure({"a": [1, 2]}, 0) == (
        getsizeof({"a": [1, 2]}) + getsizeof("a") + getsizeof([1, 2]) + getsizeof(1) + getsizeof(2)
    )
    assert store._sizeof(("x", frozenset({3}))) == (
        getsizeof(("x", frozenset({3}))) + getsizeof("x") + getsizeof(frozenset({3})) + getsizeof(3)
    )


def test_tables_and_columns_answer_their_own_memory_usage(store, table):
    assert store._sizeof(table) == int(table.memory_usage(deep=True).sum())
    assert store._sizeof(table["symbol"]) == int(table["symbol"].memory_usage(deep=True))
    assert store._measure({"t": table}, 0) == (
        getsizeof({"t": table}) + getsizeof("t") + int(table.memory_usage(deep=True).sum())
    )


class NeedsArgs(list):
    def memory_usage(self, index, deep=False):  # the call with deep=True alone fails
        return 10**9


class AnswersNone(list):
    def memory_usage(self, deep=False):
        return None


class NotCallable(list):
    memory_usage = 12345


class CountedSum:
    def memory_usage(self, deep=False):
        return self

    def sum(self):
        return 7.9


@pytest.mark.parametrize("cls", [NeedsArgs, AnswersNone, NotCallable], ids=["type-error", "none", "not-callable"])
def test_objects_without_an_answer_are_walked(store, cls):
    value = cls(["ab", 5])
    assert store._measure(value, 0) == getsizeof(value) + getsizeof("ab") + getsizeof(5)


def test_answer_with_sum_is_summed_and_truncated(store):
    assert store._measure(CountedSum(), 0) == 7


def test_depth_limit_stops_the_walk_at_six(store):
    value = nested(10)
    sizes = [getsizeof([[]]) for _ in range(6)] + [getsizeof([[]])]
    assert store._measure(value, 0) == sum(sizes)  # depths 0..5 walked, depth 6 counts itself only
    assert store._measure(value, 4) == getsizeof([[]]) * 3
    assert store._measure(value, 6) == getsizeof([[]])


def test_depth_is_converted_or_refused(store):
    value = nested(10)
    assert store._measure(value, 4.9) == store._measure(value, 4)
    assert store._measure(value=value, depth=True) == store._measure(value, 1)
    with pytest.raises(TypeError, match=r"Argument 'depth' has incorrect type \(expected int, got NoneType\)"):
        store._measure(value, None)
    assert store._measure([1], 10**30) == getsizeof([1])


def self_list() -> list:
    value: list = []
    value.append(value)
    return value


def self_dict() -> dict:
    value: dict = {}
    value["self"] = value
    return value


def wide_self_list() -> list:
    value: list = []
    value.extend([value] * 3)
    return value


@pytest.mark.parametrize("depth", [-1, -2, -(10**9), -(10**30)])
@pytest.mark.parametrize(
    "make",
    [lambda: nested(200_000), self_list, self_dict, wide_self_list],
    ids=["deeply-nested", "list-in-itself", "dict-in-itself", "list-in-itself-three-times"],
)
def test_negative_depth_counts_as_zero(store, make, depth):
    value = make()
    assert store._measure(value, depth) == store._measure(value, 0)


def test_self_references_count_at_every_level_down_to_the_limit(store):
    # Each level re-enters the same container until the depth limit cuts
    # the walk off: depths 0..5 walk it, depth 6 counts its own size.
    loop = self_list()
    assert store._sizeof(loop) == 7 * getsizeof(loop)
    mapping = self_dict()
    assert store._measure(mapping, 0) == 7 * getsizeof(mapping) + 6 * getsizeof("self")
    wide = wide_self_list()
    assert store._measure(wide, 0) == sum(3**level for level in range(7)) * getsizeof(wide)
    assert store._measure(wide, 5) == (1 + 3) * getsizeof(wide)


def test_an_object_is_counted_each_time_it_occurs(store, table):
    row = ["VNM", 70.5]
    row_size = getsizeof(row) + getsizeof("VNM") + getsizeof(70.5)
    assert store._measure([row, row], 0) == getsizeof([row, row]) + 2 * row_size
    assert store._measure({"a": row, "b": row}, 0) == (
        getsizeof({"a": row, "b": row}) + getsizeof("a") + getsizeof("b") + 2 * row_size
    )
    big = "x" * 1_000_000
    assert store._measure((big, big), 0) == getsizeof((big, big)) + 2 * getsizeof(big)
    table_size = int(table.memory_usage(deep=True).sum())
    assert store._sizeof([table, table, table]) == getsizeof([table, table, table]) + 3 * table_size


def test_deep_nesting_does_not_exhaust_the_stack(store):
    value = nested(200_000)
    assert store._measure(value, 0) == 7 * getsizeof([[]])


class Raising:
    def __init__(self, error):
        self.error = error

    def memory_usage(self, deep=False):
        raise self.error


class BadSizeof:
    def __sizeof__(self):
        raise ValueError("no size")


class TextAnswer:
    def memory_usage(self, deep=False):
        return "abc"


@pytest.mark.parametrize(
    "value",
    [TextAnswer(), Raising(RuntimeError("x")), BadSizeof(), [BadSizeof()]],
    ids=["text-answer", "memory-usage-fails", "sizeof-fails", "inner-fails"],
)
def test_unmeasurable_values_cost_the_fixed_charge(store, caplog, value):
    caplog.set_level(logging.DEBUG, logger="velmora.cache")
    assert store._sizeof(value) == UNKNOWN
    [record] = caplog.records
    assert record.name == "velmora.cache" and record.levelno == logging.DEBUG
    assert record.getMessage() == "Không đo được kích thước giá trị để cache, dùng ước lượng."
    assert record.exc_info is not None and record.exc_info[1] is not None


def test_sizeof_lets_non_exceptions_through(store):
    with pytest.raises(KeyboardInterrupt):
        store._sizeof(Raising(KeyboardInterrupt()))


def test_sizeof_uses_the_current_measure_and_charge(store, monkeypatch):
    monkeypatch.setattr(store, "_measure", lambda value, depth: 12.7)
    assert store._sizeof([1]) == 12
    monkeypatch.setattr(store, "_UNKNOWN_NBYTES", 99)
    monkeypatch.setattr(store, "_measure", lambda value, depth: 1 / 0)
    assert store._sizeof([1]) == 99


class Frame(pd.DataFrame):
    """A table of a pandas subclass: copied by its copy(), like any table."""

    @property
    def _constructor(self):
        return Frame


class ShallowMetaFrame(pd.DataFrame):
    """A pandas subclass whose own copy() shares the metadata's values."""

    @property
    def _constructor(self):
        return ShallowMetaFrame

    def copy(self, deep=True):
        result = ShallowMetaFrame(pd.DataFrame(self).copy())
        result.attrs = self.attrs  # a new dict holding the very same values
        return result


def with_metadata(value):
    value.attrs["velmora"] = {"dataset": "eod.ohlcv", "ta": ["sma"]}
    return value


def first_close(value) -> float:
    return value.loc[0, "close"] if isinstance(value, pd.DataFrame) else value.loc[0]


def set_first_close(value, close: float) -> None:
    if isinstance(value, pd.DataFrame):
        value.loc[0, "close"] = close
    else:
        value.loc[0] = close


TABLES = {
    "table": lambda frame: frame,
    "column": lambda frame: with_metadata(frame["close"].copy()),
    "subclass": lambda frame: with_metadata(Frame(frame)),
    "subclass-with-own-copy": lambda frame: with_metadata(ShallowMetaFrame(frame)),
}


@pytest.mark.parametrize("kind", list(TABLES))
def test_clone_of_a_table_owns_its_data_and_metadata(store, table, kind):
    value = TABLES[kind](table)
    copy = store._clone(value)
    assert copy is not value and type(copy) is type(value)
    assert copy.equals(value)
    assert copy.attrs == value.attrs
    copy.attrs["velmora"]["ta"].append("rsi")
    copy.attrs["velmora"]["dataset"] = "changed"
    copy.attrs["added"] = 1
    set_first_close(copy, -1.0)
    assert first_close(copy) == -1.0
    assert value.attrs == {"velmora": {"dataset": "eod.ohlcv", "ta": ["sma"]}}
    assert first_close(value) == 70.5


class CountsCopies:
    def __init__(self, copies: list) -> None:
        self.copies = copies

    def __deepcopy__(self, memo):
        self.copies.append(1)
        return CountsCopies(self.copies)


@pytest.mark.parametrize("kind", list(TABLES))
def test_clone_copies_each_metadata_value_once(store, table, kind):
    value = TABLES[kind](table)
    copies: list = []
    value.attrs["probe"] = CountsCopies(copies)
    result = store._clone(value)
    assert len(copies) == 1
    assert result.attrs["probe"] is not value.attrs["probe"]


class WithAttrs:
    def __init__(self, attrs):
        self.attrs = attrs
        self.copies = 0

    def copy(self):
        self.copies += 1
        return WithAttrs({"old": True})


def test_clone_copies_an_object_with_dict_attrs_and_keeps_key_order(store):
    source = WithAttrs({"b": [1], "a": {"x": 1}})
    result = store._clone(source)
    assert source.copies == 1
    assert list(result.attrs) == ["b", "a"] and result.attrs == {"b": [1], "a": {"x": 1}}
    assert result.attrs["b"] is not source.attrs["b"] and result.attrs["a"] is not source.attrs["a"]


class Reads:
    """An iterator over 1, 2, ... up to `size`, counting what was read."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.read = 0

    def __iter__(self):
        return self

    def __next__(self) -> int:
        if self.read == self.size:
            raise StopIteration
        self.read += 1
        return self.read


class OddItems(dict):
    """A dict whose items() gives one item that is not a pair."""

    def __init__(self, item) -> None:
        super().__init__(k=1)
        self.item = item

    def items(self):
        return [self.item]


def measure_items(store, items: OddItems):
    return store._measure(items, 0)


def clone_attrs(store, items: OddItems):
    return store._clone(WithAttrs(items))


@pytest.mark.parametrize("walk", [measure_items, clone_attrs], ids=["measure", "clone"])
@pytest.mark.parametrize(
    ("size", "error", "message", "read"),
    [
        (10**6, ValueError, "too many values to unpack (expected 2)", 3),
        (1, ValueError, "not enough values to unpack (expected 2, got 1)", 1),
        (None, TypeError, "'int' object is not iterable", None),
    ],
    ids=["too-many", "too-few", "not-iterable"],
)
def test_items_that_are_not_pairs_are_unpacked_as_the_interpreter_does(store, walk, size, error, message, read):
    # Reading stops at the first item too many: an endless item fails at once.
    item = 5 if size is None else Reads(size)
    with pytest.raises(error) as caught:
        walk(store, OddItems(item))
    assert str(caught.value) == message
    if read is not None:
        assert item.read == read


class DictWithAttrs(dict):
    attrs = None


class ListWithListAttrs(list):
    attrs: list = []


@pytest.mark.parametrize(
    ("value", "shared"),
    [
        ({"a": [1]}, False),
        ([{"a": 1}], False),
        (DictWithAttrs(a=[1]), False),
        (ListWithListAttrs([[1]]), False),
        (WithAttrs(None), True),
        ((["a"], ["b"]), True),
        ("text", True),
        (None, True),
        ({1, 2}, True),
    ],
    ids=["dict", "list", "dict-subclass-attrs-none", "list-subclass-attrs-list", "attrs-none", "tuple", "str",
         "none", "set"],
)
def test_clone_deep_copies_dicts_and_lists_and_shares_the_rest(store, value, shared):
    result = store._clone(value)
    if shared:
        assert result is value
    else:
        assert result == value and result is not value and type(result) is type(value)
        inner = next(iter(value.values() if isinstance(value, dict) else value))
        inner_copy = next(iter(result.values() if isinstance(result, dict) else result))
        assert inner_copy is not inner


def test_pandas_is_not_imported_with_the_module():
    code = "import sys; import velmora._core.cache.store; print('pandas' in sys.modules)"
    out = run_python(["-c", code])
    assert out.stdout.strip() == "False", describe(out)
