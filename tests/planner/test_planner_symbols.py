"""normalize_symbols and chunk."""

from __future__ import annotations

import decimal

import pytest

from velmora.exceptions import ValidationError

KIND = "`{}` phải là chuỗi hoặc danh sách chuỗi, nhận được {}."
EMPTY_SYMBOLS = "`symbols` rỗng. Ví dụ: `symbols='HPG,VCB'` hoặc `symbols=['HPG', 'VCB']`."
TOO_MANY = (
    "`symbol` nhận nhiều nhất 1 mã cho mỗi lời gọi, nhận được 2: HPG, VCB. Đây **không** phải hạn mức của gói "
    "dịch vụ mà là hình dạng của endpoint: bảng tick nặng 13 GB và một phiên của một mã đã là hàng chục nghìn "
    "dòng. Hãy gọi nhiều lần, mỗi lần một mã."
)


def refused(fn, *args, **kwargs):
    with pytest.raises(ValidationError) as info:
        fn(*args, **kwargs)
    assert info.value.args == (str(info.value),) and info.value.__cause__ is None
    return str(info.value)


@pytest.mark.parametrize(
    "value, options, expected",
    [
        ("hpg, vcb,,HPG ", {}, ["HPG", "VCB"]),
        ("hpg, vcb,,HPG ", {"upper": False}, ["hpg", "vcb", "HPG"]),
        ("hpg, vcb", {"upper": []}, ["hpg", "vcb"]),  # any object by its truth value
        ([" fpt", 7, "FPT"], {}, ["FPT", "7"]),
        ((c for c in ["vnm", " ssi\t", "VNM"]), {}, ["VNM", "SSI"]),
        ({"acb": 1, "mbb": 2}, {}, ["ACB", "MBB"]),  # a mapping gives its keys
        ("HPG,hpg", {"limit": 1}, ["HPG"]),  # the limit counts distinct codes
        ("A,B,C", {"limit": 3}, ["A", "B", "C"]),
        ("A,B", {"limit": 2.9}, ["A", "B"]),  # truncated to 2
        ("A", {"limit": True}, ["A"]),
    ],
)
def test_normalize_symbols_cleans_codes(planner, value, options, expected):
    assert planner.normalize_symbols(value, **options) == expected


def test_normalize_symbols_str_subclass_splits_and_result_is_new_list(planner):
    class Text(str):
        pass

    result = planner.normalize_symbols(Text("a,b"))
    assert result == ["A", "B"] and type(result) is list and all(type(c) is str for c in result)
    codes = ["HPG"]
    assert planner.normalize_symbols(codes, upper=False) is not codes


@pytest.mark.parametrize("value", ["", " , ,,\t", [], ["", "  "], ()])
def test_normalize_symbols_nothing_usable(planner, value):
    assert refused(planner.normalize_symbols, value) == EMPTY_SYMBOLS


@pytest.mark.parametrize(
    "name, message",
    [
        ("fund", "`fund` rỗng. Ví dụ: `fund='VESAF'` hoặc `fund='1234'`."),
        (
            "codes",
            "`codes` rỗng. Ví dụ: `codes='gia_vang_giao_ngay_daily,ty_gia_trung_tam_daily'` hoặc "
            "`codes=['ty_gia_trung_tam_daily', 'gia_vang_giao_ngay_daily']`.",
        ),
        ("tickers", "`tickers` rỗng. Ví dụ: `tickers='HPG,VCB'` hoặc `tickers=['HPG', 'VCB']`."),
    ],
)
def test_normalize_symbols_empty_message_names_argument(planner, name, message):
    assert refused(planner.normalize_symbols, [], name=name) == message


def test_key_examples_table_is_read_at_each_call(planner, monkeypatch):
    assert list(planner._KEY_EXAMPLES) == ["symbols", "symbol", "icb", "codes", "funds", "fund"]
    assert planner._KEY_EXAMPLES["icb"] == ("'8600,3570'", "['8600', '3570']")
    monkeypatch.setattr(planner, "_KEY_EXAMPLES", {"symbols": ("'X'", "['X']")})
    assert refused(planner.normalize_symbols, "", name="icb") == "`icb` rỗng. Ví dụ: `icb='X'` hoặc `icb=['X']`."


def test_normalize_symbols_too_many_codes(planner):
    assert refused(planner.normalize_symbols, "HPG,VCB", name="symbol", limit=1) == TOO_MANY


def test_limit_zero_refuses_any_code_but_empty_input_keeps_its_message(planner):
    assert "nhận nhiều nhất 0 mã" in refused(planner.normalize_symbols, "A", limit=0)
    assert refused(planner.normalize_symbols, ",", limit=0) == EMPTY_SYMBOLS


@pytest.mark.parametrize(
    "value, type_name",
    [
        (123, "int"),
        (None, "NoneType"),
        (1.5, "float"),
        (object(), "object"),
        # Raw bytes are not codes: they used to become one numeric code per byte.
        (b"HPG", "bytes"),
        (bytearray(b"HPG"), "bytearray"),
        (memoryview(b"HPG"), "memoryview"),
        (b"", "bytes"),
        # An item None used to become the code "NONE".
        (["HPG", None], "NoneType"),
        ((None,), "NoneType"),
        (["HPG", b"VCB"], "bytes"),
    ],
)
def test_normalize_symbols_refuses_other_kinds(planner, value, type_name):
    assert refused(planner.normalize_symbols, value) == KIND.format("symbols", type_name)
    assert refused(planner.normalize_symbols, value, name="fund", limit=0) == KIND.format("fund", type_name)


@pytest.mark.parametrize(
    "kwargs, fragment",
    [
        ({"name": None}, "'name'"),
        ({"name": b"symbols"}, "'name'"),
        ({"limit": "2"}, "'limit'"),
        ({"limit": []}, "'limit'"),
    ],
)
def test_normalize_symbols_argument_types(planner, kwargs, fragment):
    with pytest.raises(TypeError, match=fragment):
        planner.normalize_symbols("HPG", **kwargs)


def test_normalize_symbols_arity_and_name_subclass(planner):
    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Name"):
        planner.normalize_symbols("HPG", name=Name("symbols"))
    with pytest.raises(TypeError, match="positional"):
        planner.normalize_symbols("HPG", "symbols")
    with pytest.raises(TypeError, match="missing"):
        planner.normalize_symbols()
    assert planner.normalize_symbols(value="a") == ["A"]
    with pytest.raises(ValueError, match="NaN"):  # the conversion's own error
        planner.normalize_symbols("A", limit=decimal.Decimal("NaN"))


def test_validation_error_is_looked_up_at_each_call(planner, monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(planner, "ValidationError", Other)
    with pytest.raises(Other):
        planner.normalize_symbols("")


@pytest.mark.parametrize(
    "count, size, lengths",
    [
        (45, 20, [20, 20, 5]),
        (40, 20, [20, 20]),
        (45, None, [20, 20, 5]),
        (45, 0, [20, 20, 5]),
        (45, -3, [20, 20, 5]),
        (5, 2.5, [2, 2, 1]),
        (3, True, [1, 1, 1]),
        (3, 10**30, [3]),
        (0, 20, []),
        (1, 1, [1]),
    ],
)
def test_chunk_sizes(planner, symbols, count, size, lengths):
    codes = symbols(count)
    groups = planner.chunk(codes, size)
    assert [len(g) for g in groups] == lengths
    assert [c for g in groups for c in g] == codes
    assert all(type(g) is list and g is not codes for g in groups)


def test_chunk_fallback_is_read_at_each_call(planner, monkeypatch, symbols):
    assert planner._FALLBACK_CHUNK == 20
    monkeypatch.setattr(planner, "_FALLBACK_CHUNK", 4)
    assert [len(g) for g in planner.chunk(symbols(9), None)] == [4, 4, 1]
    assert [len(g) for g in planner.chunk(symbols(9), 5)] == [5, 4]
    monkeypatch.setattr(planner, "_FALLBACK_CHUNK", 0)
    with pytest.raises(ValueError):
        planner.chunk(symbols(2), None)


@pytest.mark.parametrize(
    "args, fragment",
    [
        (((), 2), "'symbols'.*expected list, got tuple"),
        ((None, 2), "'symbols'.*got NoneType"),
        ((type("L", (list,), {})(), 2), "'symbols'.*got L"),
        (([], "2"), "'size'.*expected int, got str"),
    ],
)
def test_chunk_argument_types(planner, args, fragment):
    with pytest.raises(TypeError, match=fragment):
        planner.chunk(*args)


def test_chunk_keywords_and_arity(planner):
    assert planner.chunk(symbols=["A", "B"], size=1) == [["A"], ["B"]]
    with pytest.raises(TypeError, match="missing"):
        planner.chunk(["A"])
