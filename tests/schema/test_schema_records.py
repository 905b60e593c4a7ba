"""The record classes `Column` and `Dataset` and the property `Dataset.names`."""

from __future__ import annotations

import copy
import dataclasses
import pickle

import pytest

from velmora._core.normalize import schema
from velmora._core.normalize.schema import DATASETS, Column, Dataset


def test_module_namespace_holds_only_the_records_the_markers_and_the_table():
    public = {k for k in vars(schema) if not k.startswith("_")}
    assert public == {"dataclass", "Column", "Dataset", "DYNAMIC_UNITS", "DATASETS"}
    assert schema.dataclass is dataclasses.dataclass
    assert not hasattr(schema, "__all__")


@pytest.mark.parametrize(
    ("cls", "fields"),
    [
        (Column, {"name": "str", "dtype": "str", "unit": "str | None", "nullable": "bool", "tz": "str | None"}),
        (Dataset, {"name": "str", "columns": "tuple[Column, ...]", "sort": "tuple[str, ...]"}),
    ],
)
def test_records_are_frozen_slotted_dataclasses_with_text_annotations(cls, fields):
    assert dataclasses.is_dataclass(cls)
    params = cls.__dataclass_params__
    assert params.frozen and not params.order and params.eq
    assert cls.__annotations__ == fields
    assert [f.name for f in dataclasses.fields(cls)] == list(fields)
    assert cls.__slots__ == tuple(fields)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "velmora._core.normalize.schema"


@pytest.mark.parametrize("record", [DATASETS["eod.ohlcv"], DATASETS["eod.ohlcv"].columns[0]])
def test_records_have_no_instance_dictionary(record):
    assert not hasattr(record, "__dict__")


def test_only_tz_has_a_default_and_it_is_none():
    defaults = {f.name: f.default for f in dataclasses.fields(Column)}
    assert defaults.pop("tz") is None
    assert all(d is dataclasses.MISSING for d in defaults.values())
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(Dataset))


def test_names_is_a_read_only_property_with_its_annotation():
    prop = Dataset.__dict__["names"]
    assert isinstance(prop, property)
    assert prop.fset is None and prop.fdel is None
    assert prop.fget.__annotations__ == {"return": "tuple[str, ...]"}
    ds = Dataset("x", (Column("a", "string", None, False),), ())
    # The decorator's frozen __setattr__ refuses it (with a TypeError on 3.11
    # for names that are not fields of a slotted class).
    with pytest.raises((AttributeError, TypeError)):
        ds.names = ("b",)
    assert ds.names == ("a",)


def test_column_made_with_four_values_equals_one_with_explicit_none_tz():
    short = Column("symbol", "string", None, False)
    full = Column("symbol", "string", None, False, None)
    assert short.tz is None
    assert short == full and hash(short) == hash(full)
    assert Column(name="symbol", dtype="string", unit=None, nullable=False) == full
    assert short != Column("symbol", "string", None, True)
    assert short != ("symbol", "string", None, False, None)


def test_constructors_store_values_unchanged_without_checks():
    marker = object()
    col = Column(1, marker, [], "no", 2.5)
    assert (col.name, col.dtype, col.unit, col.nullable, col.tz) == (1, marker, [], "no", 2.5)
    assert col.dtype is marker
    cols = [col]
    ds = Dataset(name=None, columns=cols, sort="abc")
    assert ds.columns is cols and ds.sort == "abc" and ds.name is None


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("a", "string", None), {}),
        (("a", "string", None, False, None, "extra"), {}),
        (("a", "string", None, False), {"colour": "red"}),
    ],
)
def test_column_constructor_arity_errors_are_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        Column(*args, **kwargs)


def test_dataset_needs_all_three_fields():
    with pytest.raises(TypeError):
        Dataset("x", ())


def test_repr_lists_the_fields():
    col = Column("time", "datetime64[ns, Asia/Ho_Chi_Minh]", None, False, "Asia/Ho_Chi_Minh")
    assert repr(col) == (
        "Column(name='time', dtype='datetime64[ns, Asia/Ho_Chi_Minh]', unit=None, "
        "nullable=False, tz='Asia/Ho_Chi_Minh')"
    )
    assert repr(Dataset("x", (), ())) == "Dataset(name='x', columns=(), sort=())"


def test_records_have_no_ordering():
    a = Column("a", "string", None, False)
    with pytest.raises(TypeError):
        a < a  # noqa: B015
    with pytest.raises(TypeError):
        DATASETS["eod.ohlcv"] < DATASETS["eod.basis"]  # noqa: B015


@pytest.mark.parametrize("field", ["name", "columns", "sort"])
def test_assigning_or_deleting_a_dataset_field_fails_and_keeps_the_value(field):
    record = DATASETS["ta.patterns"]
    before = getattr(record, field)
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(record, field, ())
    with pytest.raises(dataclasses.FrozenInstanceError):
        delattr(record, field)
    assert getattr(record, field) is before
    assert DATASETS["ta.patterns"].sort == ("symbol", "date", "pattern")


def test_assigning_a_column_field_or_a_new_attribute_fails():
    col = DATASETS["eod.ohlcv"].columns[0]
    with pytest.raises(dataclasses.FrozenInstanceError):
        col.nullable = True
    with pytest.raises((AttributeError, TypeError)):
        col.extra = 1
    assert col.nullable is False and not hasattr(col, "extra")


def test_table_records_hash_copy_and_pickle_as_values():
    record = DATASETS["meta.sector"]
    assert hash(record) == hash(Dataset(record.name, tuple(record.columns), tuple(record.sort)))
    assert copy.deepcopy(record) == record
    assert pickle.loads(pickle.dumps(record)) == record
    assert dataclasses.replace(record, sort=()).sort == ()
    assert record.sort == ("level", "icb")


# --- names --------------------------------------------------------------------


class _Named:
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize(
    ("columns", "expected"),
    [
        ((), ()),
        ([], ()),
        ([Column("a", "string", None, False), Column("b", "int8", None, False)], ("a", "b")),
        ((_Named("x"), _Named(3)), ("x", 3)),
        (iter([_Named("g1"), _Named("g2")]), ("g1", "g2")),
        ({"k": None}, None),  # iterating a dict yields keys, which have no name
    ],
)
def test_names_accepts_any_iterable_and_returns_a_tuple(columns, expected):
    ds = Dataset("x", columns, ())
    if expected is None:
        with pytest.raises(AttributeError):
            ds.names
        return
    names = ds.names
    assert type(names) is tuple
    assert names == expected


def test_names_is_computed_afresh_on_every_access():
    cols = [_Named("a")]
    ds = Dataset("x", cols, ())
    first = ds.names
    assert ds.names is not first
    cols.append(_Named("b"))
    assert ds.names == ("a", "b")
    cols[0].name = "z"
    assert ds.names == ("z", "b")


def test_names_of_a_table_record_follows_the_column_order():
    record = DATASETS["eod.ohlcv"]
    assert record.names == ("symbol", "date", "open", "high", "low", "close", "volume")
    assert record.names == tuple(c.name for c in record.columns)


class _Boom(Exception):
    pass


class _BadName:
    @property
    def name(self):
        raise _Boom("name")


def _failing_iter():
    yield _Named("a")
    raise _Boom("iteration")


@pytest.mark.parametrize(
    ("columns", "error"),
    [
        (42, TypeError),
        (None, TypeError),
        (_failing_iter(), _Boom),
        ((_Named("a"), _BadName()), _Boom),
        ([_BadName()], _Boom),
        ((object(),), AttributeError),
    ],
)
def test_names_lets_errors_of_the_columns_propagate_unchanged(columns, error):
    with pytest.raises(error):
        Dataset("x", columns, ()).names


def test_names_on_a_tuple_subclass_uses_its_iteration():
    class Reversed(tuple):
        def __iter__(self):
            return reversed(tuple(super().__iter__()))

    ds = Dataset("x", Reversed((_Named("a"), _Named("b"))), ())
    assert ds.names == ("b", "a")


def test_names_getter_refuses_a_foreign_object_without_crashing():
    getter = Dataset.__dict__["names"].fget
    with pytest.raises(AttributeError):
        getter(object())
    holder = type("Holder", (), {"columns": (_Named("q"),)})()
    assert getter(holder) == ("q",)
