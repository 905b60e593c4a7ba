"""shape and its response shapers: records, a table, written symbols and the
partial-failure warning."""

from __future__ import annotations

import sys
import types
import warnings
from types import MappingProxyType

import pytest

from velmora.exceptions import PartialDataWarning, SchemaMismatchError
from childrun import describe, run_python

ENVELOPE = (
    "Response không đúng hình dạng envelope: thiếu mảng `data`. Nhận được {}. "
    "Thường là do `base_url` đang trỏ tới một API khác — hãy kiểm tra `VELMORA_BASE_URL`."
)
ONE = "Thao tác này phải trả về đúng một danh mục, nhận được {} dòng."
ADD = "{} mã không ghi được vào danh mục: {}. Những mã còn lại đã được ghi bình thường."
REPLACE = (
    "{} mã mới không thêm được vào danh mục: {}. Những mã vốn đã có trong danh mục thì không bị đụng tới "
    "— danh mục bây giờ gồm đúng danh sách vừa trả về."
)
NO_DATASET = "`{}` không khai dataset nào nên không dựng được bảng."

READING = ["watchlist.list", "watchlist.create", "watchlist.rename", "watchlist.symbols", "watchlist.add",
           "watchlist.replace"]


class Envelope(dict):
    pass


class Rows(list):
    pass


@pytest.fixture
def shapers(fake_registry, fake_frame):
    """Every operation can be shaped without the real registry and builder."""
    return fake_registry, fake_frame


def test_shapes_table(wl):
    assert {op: f.__name__ for op, f in wl._SHAPES.items()} == {
        "watchlist.list": "_rows",
        "watchlist.create": "_one",
        "watchlist.rename": "_one",
        "watchlist.delete": "_nothing",
        "watchlist.symbols": "_frame",
        "watchlist.add": "_slots",
        "watchlist.replace": "_slots",
        "watchlist.remove": "_nothing",
    }
    assert list(wl._SHAPES)[4] == "watchlist.symbols"


@pytest.mark.parametrize("op_id", ["watchlist.delete", "watchlist.remove"])
@pytest.mark.parametrize("payload", [None, {"data": "x"}, [], 0])
def test_nothing_is_returned_for_deletions_whatever_the_payload(wl, op_id, payload):
    assert wl.shape(op_id, payload) is None


def test_unknown_operation_is_a_key_error_before_the_payload(wl, fake_registry):
    with pytest.raises(KeyError) as info:
        wl.shape("watchlist.sync", None)
    assert type(info.value) is KeyError and info.value.args == ("watchlist.sync",)
    assert fake_registry.calls == []


# --- envelopes -------------------------------------------------------------------


@pytest.mark.parametrize("op_id", READING)
@pytest.mark.parametrize(
    "payload, received",
    [
        (None, "NoneType"),
        ({"error": "x", "code": 1}, "['code', 'error']"),
        ({"data": {"id": 7}}, "['data']"),
        ({"data": None, "meta": {}}, "['data', 'meta']"),
        ({"data": ({"id": 7},)}, "['data']"),
        ({}, "[]"),
        ([{"id": 7}], "list"),
        ('{"data": []}', "str"),
        (Envelope(error="x"), "['error']"),
    ],
)
def test_malformed_envelope(wl, shapers, op_id, payload, received):
    with pytest.raises(SchemaMismatchError) as info:
        wl.shape(op_id, payload)
    assert str(info.value) == ENVELOPE.format(received) and info.value.args == (str(info.value),)
    assert shapers[1].calls == []


def test_envelope_returns_the_payload_itself(wl):
    payload = {"data": Rows(), "other": 1}
    assert wl._envelope(payload) is payload


def test_envelope_dict_subclass_is_refused_by_the_result_type(wl):
    with pytest.raises(TypeError) as info:
        wl.shape("watchlist.list", Envelope(data=[]))
    assert str(info.value) == f"Expected dict, got {Envelope.__module__}.Envelope"


def test_envelope_reads_data_with_get(wl):
    class Odd(dict):
        def get(self, key, default=None):
            return [] if key == "data" else default

    with pytest.raises(TypeError, match="Expected dict"):  # passes the test, then the result type
        wl._envelope(Odd())


# --- records -------------------------------------------------------------------------


def test_list_copies_each_row(wl):
    row = {"id": 7, "name": "A", "symbols": ["HPG"]}
    result = wl.shape("watchlist.list", {"data": [row, MappingProxyType({"id": 8}), [("id", 9)]]})
    assert result == [row, {"id": 8}, {"id": 9}]
    assert result[0] is not row and result[0]["symbols"] is row["symbols"]  # shallow
    assert all(type(r) is dict for r in result)
    assert wl.shape("watchlist.list", {"data": []}) == []
    assert wl.shape("watchlist.list", {"data": Rows([{"id": 1}])}) == [{"id": 1}]


@pytest.mark.parametrize("row, error", [(5, TypeError), ("ab", ValueError), (None, TypeError)])
def test_list_row_that_is_not_a_record_raises_the_interpreters_error(wl, row, error):
    with pytest.raises(error):
        wl.shape("watchlist.list", {"data": [{"id": 1}, row]})


@pytest.mark.parametrize("op_id", ["watchlist.create", "watchlist.rename"])
def test_one_row(wl, op_id):
    row = {"id": 3, "name": "Mới"}
    result = wl.shape(op_id, {"data": [row]})
    assert result == row and result is not row and type(result) is dict


@pytest.mark.parametrize("op_id", ["watchlist.create", "watchlist.rename"])
@pytest.mark.parametrize("rows", [[], [{"id": 1}, {"id": 2}], [{}] * 12])
def test_one_row_count_message(wl, op_id, rows):
    with pytest.raises(SchemaMismatchError) as info:
        wl.shape(op_id, {"data": rows})
    assert str(info.value) == ONE.format(len(rows))


def test_response_shapers_check_the_operation_id_type(wl):
    for shaper in (wl._rows, wl._one, wl._nothing):
        with pytest.raises(TypeError, match="Argument '_op_id' has incorrect type"):
            shaper({"data": []}, None)
    for shaper in (wl._frame, wl._slots):
        with pytest.raises(TypeError, match="Argument 'op_id' has incorrect type"):
            shaper({"data": []}, None)
    with pytest.raises(TypeError, match="Argument 'op_id' has incorrect type"):
        wl.shape(b"watchlist.list", {"data": []})


# --- written symbols and the warning ----------------------------------------------------


@pytest.mark.parametrize("op_id", ["watchlist.add", "watchlist.replace"])
@pytest.mark.parametrize("extra", [{}, {"errors": {}}, {"errors": None}, {"errors": []}])
def test_slots_without_refusals(wl, catalog_calls, op_id, extra):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = wl.shape(op_id, {"data": [{"symbol": "HPG"}, {"symbol": 123}, {"symbol": "hpg"}], **extra})
    assert result == ["HPG", "123", "hpg"]  # as the rows say: not upper-cased, not de-duplicated
    assert catalog_calls == []


@pytest.mark.parametrize(
    "op_id, template",
    [("watchlist.add", ADD), ("watchlist.replace", REPLACE)],
)
def test_slots_warn_about_refused_symbols_in_code_point_order(wl, catalog_calls, op_id, template):
    e1, e2, e3 = {"code": "unknown_symbol"}, "duplicate", None
    payload = {"data": [{"symbol": "HPG"}], "errors": {"VIC": e2, "FPT": e1, "Ab": e3}}
    with pytest.warns(PartialDataWarning) as record:
        result = wl.shape(op_id, payload)
    assert result == ["HPG"]
    assert len(record) == 1 and record[0].category is PartialDataWarning
    detail = "Ab: why:Ab; FPT: why:FPT; VIC: why:VIC"
    assert str(record[0].message) == template.format(3, detail)
    # asked for in the order of the symbols, with the error values exactly as they stand
    assert catalog_calls == [(("Ab", e3), {}), (("FPT", e1), {}), (("VIC", e2), {})]
    assert catalog_calls[1][0][1] is e1


def test_slots_warning_uses_the_catalogue_texts(wl):
    from velmora._core.errors import catalog

    e1, e2 = {"code": "unknown_symbol"}, "duplicate"
    t1, t2 = catalog.build_symbol_error("FPT", e1), catalog.build_symbol_error("VIC", e2)
    with pytest.warns(PartialDataWarning) as record:
        wl.shape("watchlist.add", {"data": [{"symbol": "HPG"}], "errors": {"VIC": e2, "FPT": e1}})
    assert str(record[0].message) == (
        "2 mã không ghi được vào danh mục: FPT: " + t1 + "; VIC: " + t2 + ". Những mã còn lại đã được ghi bình thường."
    )


def test_slots_text_forms_of_catalogue_results(wl, monkeypatch):
    from velmora._core.errors import catalog

    monkeypatch.setattr(catalog, "build_symbol_error", lambda symbol, error: error)
    with pytest.warns(PartialDataWarning) as record:
        wl.shape("watchlist.add", {"data": [], "errors": {"B": 404, "A": None}})
    assert str(record[0].message) == ADD.format(2, "A: None; B: 404")


def test_slots_warning_call(wl, catalog_calls, monkeypatch):
    calls = []
    monkeypatch.setattr(wl, "warnings", types.SimpleNamespace(warn=lambda *a, **k: calls.append((a, k))))
    assert wl.shape("watchlist.replace", {"data": [{"symbol": "A"}], "errors": {"X": 1}}) == ["A"]
    assert calls == [((REPLACE.format(1, "X: why:X"), PartialDataWarning), {"stacklevel": 7})]


def test_slots_warning_turned_into_error_ends_the_call(wl, catalog_calls):
    with warnings.catch_warnings():
        warnings.simplefilter("error", PartialDataWarning)
        with pytest.raises(PartialDataWarning):
            wl.shape("watchlist.add", {"data": [{"symbol": "A"}], "errors": {"X": 1}})


@pytest.mark.parametrize(
    "payload, error",
    [
        ({"data": [{"symbol": "A"}, {"code": "B"}]}, KeyError),  # a row without "symbol"
        ({"data": [{"symbol": "A"}], "errors": ["X"]}, AttributeError),  # a true non-mapping
        ({"data": [{"symbol": "A"}], "errors": "X"}, AttributeError),
    ],
)
def test_slots_malformed_rows_and_errors(wl, catalog_calls, payload, error):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error):
            wl.shape("watchlist.add", payload)
    assert catalog_calls == []


def test_slots_catalogue_failure_propagates_without_warning(wl, monkeypatch):
    from velmora._core.errors import catalog

    def boom(symbol, error):
        raise RuntimeError("catalogue down")

    monkeypatch.setattr(catalog, "build_symbol_error", boom)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="catalogue down"):
            wl.shape("watchlist.add", {"data": [], "errors": {"X": 1}})


# --- the table -------------------------------------------------------------------------


def test_symbols_table_comes_from_the_builder(wl, fake_registry, fake_frame):
    payload = {"data": [{"symbol": "HPG"}], "meta": {"unit": "VND"}}
    assert wl.shape("watchlist.symbols", payload) is fake_frame.result
    assert fake_registry.calls == ["watchlist.symbols"]
    [(args, kwargs)] = fake_frame.calls
    assert kwargs == {} and args[0] == "watchlist.quote"
    assert type(args[1]) is list and len(args[1]) == 1 and args[1][0] is payload


def test_frame_without_dataset_is_a_value_error(wl, fake_registry, fake_frame):
    for payload in ({"data": []}, None):  # the dataset is looked at before the payload
        with pytest.raises(ValueError) as info:
            wl._frame(payload, "watchlist.list")
        assert type(info.value) is ValueError and str(info.value) == NO_DATASET.format("watchlist.list")
    assert fake_frame.calls == []


def test_frame_unknown_operation_propagates_from_the_registry(wl, fake_registry, fake_frame):
    with pytest.raises(KeyError) as info:
        wl._frame(None, "watchlist.sync")
    assert type(info.value) is fake_registry.UnknownOperationError


def test_frame_imports_the_registry_first_at_each_call(wl, fake_registry, fake_frame, monkeypatch):
    wl._frame({"data": []}, "watchlist.symbols")
    fake_registry.datasets["watchlist.symbols"] = "eod.ohlcv"
    wl._frame({"data": []}, "watchlist.symbols")
    assert [args[0] for args, _ in fake_frame.calls] == ["watchlist.quote", "eod.ohlcv"]
    # A registry that cannot be imported ends the call before the payload or the builder is looked at.
    monkeypatch.setitem(sys.modules, "velmora._core.endpoints.registry", None)
    import velmora._core.normalize as package

    monkeypatch.delattr(package, "frame")
    monkeypatch.setitem(sys.modules, "velmora._core.normalize.frame", None)
    with pytest.raises(ImportError) as info:
        wl._frame(None, "watchlist.symbols")
    assert "velmora._core.endpoints.registry" in str(info.value)


def test_frame_missing_names_are_import_errors(wl, fake_registry, monkeypatch):
    del fake_registry.resolve_op
    with pytest.raises(ImportError, match="cannot import name 'resolve_op' from 'velmora._core.endpoints.registry'"):
        wl._frame({"data": []}, "watchlist.symbols")


def test_builder_errors_propagate(wl, fake_registry, fake_frame):
    def build(dataset, envelopes):
        raise LookupError("builder failed")

    fake_frame.build = build
    with pytest.raises(LookupError, match="builder failed"):
        wl.shape("watchlist.symbols", {"data": []})


def test_symbols_table_with_the_real_registry_and_builder(wl):
    pytest.importorskip("velmora._core.endpoints.registry")
    payload = {
        "data": [
            {"symbol": "VNM", "sort_index": 2, "tradeable": True, "close": 61.5},
            {"symbol": "HPG", "sort_index": 1, "tradeable": False, "close": 27.1},
        ],
        "meta": {"unit": "kVND"},
    }
    table = wl.shape("watchlist.symbols", payload)
    assert table["symbol"].tolist() == ["HPG", "VNM"]
    assert table.attrs["velmora"]["dataset"] == "watchlist.quote"
    assert table.attrs["velmora"]["units"]["close"] == "kVND"


def test_real_registry_declares_no_dataset_for_other_operations(wl):
    registry = pytest.importorskip("velmora._core.endpoints.registry")
    with pytest.raises(ValueError) as info:
        wl._frame({"data": []}, "watchlist.add")
    assert str(info.value) == NO_DATASET.format("watchlist.add")
    with pytest.raises(registry.UnknownOperationError):
        wl._frame({"data": []}, "watchlist.sync")


# --- look-ups and imports -----------------------------------------------------------------


def test_shapers_are_looked_up_in_the_namespace(wl, monkeypatch):
    seen = []
    monkeypatch.setattr(wl, "_SHAPES", {"watchlist.x": lambda *args: seen.append(args) or "done"})
    assert wl.shape("watchlist.x", 5) == "done" and seen == [(5, "watchlist.x")]
    monkeypatch.setattr(wl, "_envelope", lambda payload: {"data": [{"id": payload}]})
    assert wl._rows(9, "watchlist.list") == [{"id": 9}]

    class OtherError(Exception):
        pass

    monkeypatch.undo()
    monkeypatch.setattr(wl, "SchemaMismatchError", OtherError)
    with pytest.raises(OtherError):
        wl.shape("watchlist.list", None)


def test_imports_happen_at_first_use_only():
    code = """
import sys, warnings
from velmora._core import watchlist as wl
watched = ["velmora._core.endpoints.registry", "velmora._core.normalize.frame", "velmora._core.errors.catalog",
           "pandas"]
print([m in sys.modules for m in watched])
wl.shape("watchlist.add", {"data": [{"symbol": "A"}]})
print([m in sys.modules for m in watched])
warnings.simplefilter("ignore")
wl.shape("watchlist.add", {"data": [], "errors": {"X": 1}})
print([m in sys.modules for m in watched])
"""
    done = run_python(["-c", code])
    out = done.stdout.split("\n")
    assert out[:3] == ["[False, False, False, False]", "[False, False, False, False]", "[False, False, True, False]"], (
        describe(done)
    )
