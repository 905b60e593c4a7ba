"""normalize, short_circuit and the four argument normalisers."""

from __future__ import annotations

import decimal
import enum
import types

import pytest

from velmora.exceptions import ValidationError

ID_TYPE = "`watchlist_id` phải là số nguyên, nhận được {}. Lấy nó từ `client.watchlist.list()`."
ID_RANGE = "`watchlist_id` phải là số nguyên dương, nhận được {}."
NAME_TYPE = "`name` phải là chuỗi, nhận được {}."
NAME_EMPTY = "`name` không được rỗng. Danh mục nào cũng cần một cái tên để bạn nhận ra nó trên web."
SYMBOL = '`symbol` phải là một mã chứng khoán, ví dụ `"HPG"`.'
SYMBOLS_TYPE = "`symbols` phải là một mã, nhiều mã cách nhau bằng dấu phẩy, hoặc một dãy mã. Nhận được {}."
SYMBOLS_EMPTY = "`symbols` không chứa mã nào dùng được. Bỏ trống hẳn nếu bạn muốn một thao tác không mã nào."

OPERATIONS = [
    "watchlist.list",
    "watchlist.create",
    "watchlist.rename",
    "watchlist.delete",
    "watchlist.symbols",
    "watchlist.add",
    "watchlist.replace",
    "watchlist.remove",
]


class Id(int):
    """An int subclass whose own conversions and texts must not leak into the result."""

    def __int__(self):
        return 99

    def __index__(self):
        return 99

    def __str__(self):
        return "Id!"

    __repr__ = __str__


class Color(enum.IntEnum):
    RED = 3


class Text(str):
    def strip(self, *args):  # must not be used: the built-in strip is
        return "overridden"

    def upper(self):
        return "overridden"


def refused(fn, value):
    with pytest.raises(ValidationError) as info:
        fn(value)
    assert info.value.args == (str(info.value),) and info.value.code is None
    return str(info.value)


# --- _watchlist_id -------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [(1, 1), (5, 5), (2**80, 2**80), (Id(7), 7), (Color.RED, 3)])
def test_watchlist_id_accepts_positive_ints_as_plain_int(wl, value, expected):
    result = wl._watchlist_id(value)
    assert result == expected and type(result) is int


def test_watchlist_id_returns_plain_int_unchanged(wl):
    value = 10**30
    assert wl._watchlist_id(value) is value


@pytest.mark.parametrize(
    "value, name",
    [(True, "bool"), (False, "bool"), ("5", "str"), (5.0, "float"), (None, "NoneType"),
     (decimal.Decimal(5), "Decimal"), ([5], "list")],
)
def test_watchlist_id_type_message(wl, value, name):
    assert refused(wl._watchlist_id, value) == ID_TYPE.format(name)


@pytest.mark.parametrize("value, shown", [(0, "0"), (-3, "-3"), (-(2**70), str(-(2**70))), (Id(0), "0"), (Id(-2), "-2")])
def test_watchlist_id_range_message(wl, value, shown):
    assert refused(wl._watchlist_id, value) == ID_RANGE.format(shown)


# --- _name ---------------------------------------------------------------------


def test_name_is_returned_as_given_with_its_blanks(wl):
    name = "  Danh mục của tôi \t"
    assert wl._name(name) is name


@pytest.mark.parametrize("value", ["", "   ", "\t\n", "\u3000\u00a0\u2003"])
def test_name_blank_message(wl, value):
    assert refused(wl._name, value) == NAME_EMPTY


@pytest.mark.parametrize("value, name", [(42, "int"), (None, "NoneType"), (b"abc", "bytes"), (["a"], "list")])
def test_name_type_message(wl, value, name):
    assert refused(wl._name, value) == NAME_TYPE.format(name)


def test_name_str_subclass_passes_checks_then_fails_result_type(wl):
    with pytest.raises(TypeError) as info:
        wl._name(Text("Tên"))
    assert str(info.value) == f"Expected str, got {Text.__module__}.Text"
    # A blank subclass value is refused by the checks first, with the built-in strip.
    assert refused(wl._name, Text("  ")) == NAME_EMPTY


# --- _symbol -------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [("  hpg ", "HPG"), ("HPG", "HPG"), ("\u00a0vnm\u2003", "VNM"), ("straße", "STRASSE"), (Text(" fpt "), "FPT"),
     ("h p", "H P")],
)
def test_symbol_strips_and_upper_cases(wl, value, expected):
    result = wl._symbol(value)
    assert result == expected and type(result) is str


@pytest.mark.parametrize("value", ["", "   ", "\u3000", 7, None, b"HPG", ["HPG"]])
def test_symbol_one_message(wl, value):
    assert refused(wl._symbol, value) == SYMBOL


# --- _symbols ------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ([], []),
        ((), []),
        (set(), []),
        (iter([]), []),
        ("hpg, vnm,,HPG", ["HPG", "VNM"]),
        ("HPG VNM", ["HPG VNM"]),  # only commas cut
        (("hpg", 123, " vnm ", "HPG"), ["HPG", "123", "VNM"]),
        ((c for c in [" ssi", "acb\t", "SSI"]), ["SSI", "ACB"]),
        ({"acb": 1, "mbb": 2}, ["ACB", "MBB"]),  # a mapping gives its keys
        (["ß", "SS"], ["SS"]),  # the interpreter's upper-casing, then repeats dropped
        (["\u00a0fpt\u2003", ""], ["FPT"]),
        (Text("hpg,vnm"), ["HPG", "VNM"]),
        ([Text(" fpt ")], ["FPT"]),
        ([1.5, decimal.Decimal("2")], ["1.5", "2"]),
    ],
)
def test_symbols_accepted(wl, value, expected):
    result = wl._symbols(value)
    assert result == expected and type(result) is list and all(type(c) is str for c in result)


def test_symbols_result_is_a_new_list(wl):
    codes = ["HPG"]
    assert wl._symbols(codes) is not codes


@pytest.mark.parametrize("value", ["", " , ,,\t", [" ", ""], ("", "\t"), ["\u3000"]])
def test_symbols_nothing_usable(wl, value):
    assert refused(wl._symbols, value) == SYMBOLS_EMPTY


@pytest.mark.parametrize(
    "value, name",
    [
        (None, "NoneType"),
        (5, "int"),
        (5.5, "float"),
        (True, "bool"),
        (object(), "object"),
        # bytes-like values and items are refused, never turned into byte codes
        (b"HPG", "bytes"),
        (bytearray(b"HPG"), "bytearray"),
        (memoryview(b"HPG"), "memoryview"),
        (b"", "bytes"),
        (["HPG", None], "NoneType"),
        ([None], "NoneType"),
        (["HPG", b"VNM"], "bytes"),
        ((bytearray(b"A"),), "bytearray"),
    ],
)
def test_symbols_type_message(wl, value, name):
    assert refused(wl._symbols, value) == SYMBOLS_TYPE.format(name)


def test_symbols_errors_while_iterating_or_converting_propagate(wl):
    def broken():
        yield "HPG"
        raise RuntimeError("iteration failed")

    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(RuntimeError, match="iteration failed"):
        wl._symbols(broken())
    with pytest.raises(LookupError, match="no text"):
        wl._symbols(["HPG", Unprintable()])


# --- normalize -----------------------------------------------------------------


def test_normalize_empty_gives_new_dict(wl):
    kwargs = {}
    result = wl.normalize(kwargs)
    assert result == {} and result is not kwargs


def test_normalize_cleans_known_keys_and_keeps_others(wl):
    page = object()
    kwargs = {"watchlist_id": 5, "symbols": "hpg, vnm,,HPG", "page": page, 7: "x"}
    before = dict(kwargs)
    result = wl.normalize(kwargs)
    assert list(result) == ["watchlist_id", "symbols", "page", 7]
    assert result == {"watchlist_id": 5, "symbols": ["HPG", "VNM"], "page": page, 7: "x"}
    assert result["page"] is page
    assert kwargs == before  # not modified


def test_normalize_all_four_keys(wl):
    result = wl.normalize({"name": " A ", "symbol": " hpg", "watchlist_id": Id(4), "symbols": ("a", "b")})
    assert result == {"name": " A ", "symbol": "HPG", "watchlist_id": 4, "symbols": ["A", "B"]}
    assert type(result["watchlist_id"]) is int


def test_normalize_stops_at_first_refused_value(wl):
    consumed = []

    def symbols():
        consumed.append(True)
        yield "HPG"

    # "symbols" comes first and passes as an empty list; then the id fails.
    assert refused(wl.normalize, {"symbols": [], "watchlist_id": 0}) == ID_RANGE.format(0)
    # Entries after the refused one are not looked at: the generator is never run.
    assert refused(wl.normalize, {"name": "", "symbols": symbols()}) == NAME_EMPTY
    assert consumed == []


# --- short_circuit -------------------------------------------------------------


class Codes(list):
    pass


@pytest.mark.parametrize(
    "op_id, kwargs, expected",
    [
        ("watchlist.add", {"watchlist_id": 3, "symbols": []}, (True, [])),
        ("watchlist.add", {"symbols": Codes()}, (True, [])),  # a list subclass counts
        ("watchlist.add", {"symbols": ["HPG"]}, (False, None)),
        ("watchlist.add", {"symbols": ()}, (False, None)),
        ("watchlist.add", {"symbols": ""}, (False, None)),
        ("watchlist.add", {"symbols": None}, (False, None)),
        ("watchlist.add", {"watchlist_id": 3}, (False, None)),
    ]
    + [(op, {"watchlist_id": 3, "symbols": []}, (False, None)) for op in OPERATIONS if op != "watchlist.add"]
    + [("watchlist.sync", {"symbols": []}, (False, None))],
)
def test_short_circuit(wl, op_id, kwargs, expected):
    result = wl.short_circuit(op_id, kwargs)
    assert result == expected and type(result) is tuple


def test_short_circuit_gives_a_new_list_each_time(wl):
    first = wl.short_circuit("watchlist.add", {"symbols": []})[1]
    first.append("X")
    assert wl.short_circuit("watchlist.add", {"symbols": []}) == (True, [])


# --- signatures and argument types ----------------------------------------------


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda wl: wl.normalize(None), "Argument 'kwargs' has incorrect type (expected dict, got NoneType)"),
        (lambda wl: wl.normalize(Mapping()), "Argument 'kwargs' has incorrect type (expected dict, got Mapping)"
         ". Subclasses of built-in types are refused: pass a plain dict."),
        (lambda wl: wl.short_circuit(None, None), "Argument 'op_id' has incorrect type (expected str, got NoneType)"),
        (lambda wl: wl.short_circuit(Text("watchlist.add"), {}),
         "Argument 'op_id' has incorrect type (expected str, got Text)"
         ". Subclasses of built-in types are refused: pass a plain str."),
        (lambda wl: wl.short_circuit("watchlist.add", []), "Argument 'kwargs' has incorrect type (expected dict, got list)"),
        (lambda wl: wl.normalize(), "normalize() missing 1 required positional argument: 'kwargs'"),
        (lambda wl: wl.normalize({}, {}), "normalize() takes 1 positional argument but 2 were given"),
        (lambda wl: wl._symbols(value=[], extra=1), "_symbols() got an unexpected keyword argument 'extra'"),
        (lambda wl: wl.short_circuit("watchlist.add", op_id="x"),
         "short_circuit() got multiple values for argument 'op_id'"),
    ],
)
def test_argument_errors(wl, call, message):
    with pytest.raises(TypeError) as info:
        call(wl)
    assert str(info.value) == message


def test_keyword_call(wl):
    assert wl.short_circuit(op_id="watchlist.add", kwargs={"symbols": []}) == (True, [])
    assert wl._watchlist_id(value=2) == 2


# --- the module namespace ----------------------------------------------------------


def test_module_constants(wl):
    assert list(wl._NORMALIZERS) == ["watchlist_id", "name", "symbol", "symbols"]
    assert [f.__name__ for f in wl._NORMALIZERS.values()] == ["_watchlist_id", "_name", "_symbol", "_symbols"]
    assert wl._KHONG_CAN_HOI == frozenset({"watchlist.add"}) and type(wl._KHONG_CAN_HOI) is frozenset
    for name in ("PartialDataWarning", "SchemaMismatchError", "ValidationError", "Iterable", "Callable", "Any", "Final"):
        assert hasattr(wl, name)
    assert isinstance(wl.warnings, types.ModuleType)


def test_names_are_looked_up_at_each_call(wl, monkeypatch):
    class OtherError(Exception):
        pass

    monkeypatch.setattr(wl, "_NORMALIZERS", {"page": lambda v: v * 2})
    assert wl.normalize({"page": 2, "symbols": "x"}) == {"page": 4, "symbols": "x"}
    monkeypatch.setattr(wl, "_KHONG_CAN_HOI", frozenset({"watchlist.replace"}))
    assert wl.short_circuit("watchlist.replace", {"symbols": []}) == (True, [])
    assert wl.short_circuit("watchlist.add", {"symbols": []}) == (False, None)
    monkeypatch.setattr(wl, "ValidationError", OtherError)
    with pytest.raises(OtherError):
        wl._symbol("")
    monkeypatch.setattr(wl, "Iterable", tuple)  # only tuples count as sequences now
    with pytest.raises(OtherError):
        wl._symbols(["HPG"])
