"""The Operation record and its three build methods."""

from __future__ import annotations

import dataclasses
from string import Formatter
from urllib.parse import quote

import pytest
from hypothesis import given, settings, strategies as st

from velmora._core.endpoints import registry as reg
from velmora.exceptions import ValidationError

Operation = reg.Operation
DEFAULTS = {f.name: f.default for f in dataclasses.fields(Operation)}


def op_with(params=None, json=None, path="/x"):
    kw = {}
    if params is not None:
        kw["params"] = params
    if json is not None:
        kw["json"] = json
    return Operation("GET", path, **kw)


# --- the record ----------------------------------------------------------------


def test_record_fields_annotations_and_defaults():
    assert [f.name for f in dataclasses.fields(Operation)] == [
        "method", "path", "requires_auth", "params", "json", "dataset",
        "key_param", "max_keys", "upper_keys", "paginated", "idempotent"]
    assert Operation.__annotations__ == {
        "method": "str", "path": "str", "requires_auth": "bool",
        "params": "Callable[[dict[str, Any]], dict[str, Any] | None]",
        "json": "Callable[[dict[str, Any]], Any]",
        "dataset": "str | None", "key_param": "str | None", "max_keys": "int | None",
        "upper_keys": "bool", "paginated": "bool", "idempotent": "bool"}
    op = Operation("GET", "/meta")
    assert (op.requires_auth, op.dataset, op.key_param, op.max_keys, op.upper_keys, op.paginated,
            op.idempotent) == (True, None, "symbols", None, True, False, True)
    assert op.params is DEFAULTS["params"] and op.json is DEFAULTS["json"]
    assert Operation.__slots__ == tuple(f.name for f in dataclasses.fields(Operation))
    assert not hasattr(op, "__dict__")


def test_default_functions_are_two_shared_lambdas_returning_none():
    params, json = DEFAULTS["params"], DEFAULTS["json"]
    assert params is not json
    for fn in (params, json):
        assert fn.__qualname__ == "Operation.<lambda>"
        assert fn({"symbols": "HPG"}) is None and fn(_=None) is None and fn(42) is None
        with pytest.raises(TypeError):
            fn()
        with pytest.raises(TypeError):
            fn(1, 2)
    records = list(reg._REGISTRY.values())
    assert {id(o.params) for o in records if o.params.__qualname__ == "Operation.<lambda>"} == {id(params)}


def test_record_stores_values_unchanged_and_behaves_as_a_dataclass():
    op = Operation("get", 5, "no", None, None, 1, 2, "3", 0, 1, [])
    assert (op.method, op.path, op.requires_auth, op.max_keys, op.idempotent) == ("get", 5, "no", "3", [])
    a = Operation(method="GET", path="/a", dataset="d")
    b = Operation("GET", "/a", True, DEFAULTS["params"], DEFAULTS["json"], "d")
    assert a == b and hash(a) == hash(b)
    assert dataclasses.replace(a, path="/b").path == "/b" and a.path == "/a"
    assert repr(a).startswith("Operation(method='GET', path='/a', requires_auth=True, params=")
    with pytest.raises(TypeError):
        Operation("GET")


# --- build_params ----------------------------------------------------------------


@pytest.mark.parametrize("built, expected", [
    (None, None),
    ({}, None),
    (0, None),
    ({"start": None, "end": None}, {}),
    ({"a": False, "b": 0, "c": "", "d": None, "e": []}, {"a": False, "b": 0, "c": "", "e": []}),
    ({"z": 1, "a": None, "m": 2}, {"z": 1, "m": 2}),
])
def test_build_params_drops_only_none(built, expected):
    result = op_with(params=lambda kw: built).build_params({})
    assert result == expected
    if expected is not None:
        assert list(result) == list(expected)


def test_build_params_returns_a_new_dict_and_leaves_the_builders_alone():
    own = {"a": 1, "b": None}
    seen = []
    result = op_with(params=lambda kw: seen.append(kw) or own).build_params(kw := {"x": 1})
    assert result == {"a": 1} and result is not own and own == {"a": 1, "b": None}
    assert seen == [kw] and seen[0] is kw


def test_build_params_reads_any_result_through_items():
    class Pairs:
        def __bool__(self):
            return True

        def items(self):
            return iter([("b", 2), ["a", None], ("c", 3)])

    assert op_with(params=lambda kw: Pairs()).build_params({}) == {"b": 2, "c": 3}


@pytest.mark.parametrize("items, error, text", [
    ([("a", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
    ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
])
def test_build_params_unpacking_errors(items, error, text):
    class Bad:
        def items(self):
            return items

    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        op_with(params=lambda kw: Bad()).build_params({})


def test_builder_errors_pass_unchanged():
    boom = RuntimeError("boom")

    def fails(kw):
        raise boom

    with pytest.raises(RuntimeError) as info:
        op_with(params=fails).build_params({})
    assert info.value is boom
    with pytest.raises(RuntimeError):
        op_with(json=fails).build_json({})


def test_operation_without_builder_gives_none_whatever_the_keywords():
    op = reg.resolve_op("watchlist.list")
    assert op.build_params({}) is None
    assert op.build_params({"symbols": "HPG", "start": "2024-01-01"}) is None


# --- build_json -------------------------------------------------------------------


def test_build_json_hands_the_result_on_unchanged():
    body = object()
    assert op_with(json=lambda kw: body).build_json({}) is body
    assert Operation("GET", "/x").build_json({"name": "x"}) is None


# --- argument checks of the three methods ---------------------------------------------


class Kw(dict):
    pass


@pytest.mark.parametrize("method", ["build_params", "build_json", "build_path"])
@pytest.mark.parametrize("kwargs, got", [(None, "NoneType"), ([], "list"), (Kw(watchlist_id=1), "Kw")])
def test_methods_accept_only_a_plain_dict(method, kwargs, got):
    op = reg.resolve_op("watchlist.rename")
    with pytest.raises(TypeError) as info:
        getattr(op, method)(kwargs)
    text = str(info.value)
    assert text.startswith(f"Argument 'kwargs' has incorrect type (expected dict, got {got})")
    assert ("Subclasses of built-in types are refused" in text) == (got == "Kw")


def test_methods_take_kwargs_by_name_and_nothing_else():
    op = reg.resolve_op("watchlist.delete")
    assert op.build_path(kwargs={"watchlist_id": 3}) == "/watchlists/3"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'kwargs'"):
        op.build_path()
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        op.build_params({}, {})


# --- build_path ----------------------------------------------------------------------


@pytest.mark.parametrize("path, kwargs, expected", [
    ("/watchlists/{watchlist_id}/symbols/{symbol}", {"watchlist_id": 7, "symbol": "HPG"}, "/watchlists/7/symbols/HPG"),
    ("/watchlists/{watchlist_id}", {"watchlist_id": "a/b c"}, "/watchlists/a%2Fb%20c"),
    ("/watchlists/{watchlist_id}", {"watchlist_id": "Danh mục"}, "/watchlists/Danh%20m%E1%BB%A5c"),
    ("/watchlists/{watchlist_id}", {"watchlist_id": "A-z_0.9~?&=#%"}, "/watchlists/A-z_0.9~%3F%26%3D%23%25"),
    ("/watchlists/{watchlist_id}", {"watchlist_id": 1.5, "name": "x y"}, "/watchlists/1.5"),
    ("/meta", {"watchlist_id": "a/b"}, "/meta"),
])
def test_build_path_fills_encoded_placeholders(path, kwargs, expected):
    assert Operation("GET", path).build_path(kwargs) == expected


def test_path_without_braces_is_returned_without_reading_kwargs():
    class Unprintable:
        def __str__(self):
            raise AssertionError("read")

    path = "/meta"
    assert Operation("GET", path).build_path({"x": Unprintable()}) is path


def test_every_keyword_is_turned_into_text_even_unused_ones():
    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        reg.resolve_op("watchlist.delete").build_path({"watchlist_id": 1, "other": Unprintable()})


def test_missing_placeholder_raises_the_bare_key_error():
    with pytest.raises(KeyError) as info:
        reg.resolve_op("watchlist.rename").build_path({"name": "x"})
    assert type(info.value) is KeyError and info.value.args == ("watchlist_id",)


# --- dot segments ------------------------------------------------------------------------


def dot_message(name, value):
    return (f"`{name}={value!r}` không dùng được trong đường dẫn: giá trị rỗng, `.` hoặc `..` "
            f"sẽ làm yêu cầu đi tới địa chỉ khác. Hãy truyền đúng giá trị của `{name}`.")


class Shown:
    """A value whose text is fixed, with a repr of its own."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Shown({self.text!r})"


@pytest.mark.parametrize("kwargs, name", [
    ({"watchlist_id": 7, "symbol": ".."}, "symbol"),
    ({"watchlist_id": 7, "symbol": "."}, "symbol"),
    ({"watchlist_id": 7, "symbol": ""}, "symbol"),
    ({"watchlist_id": "..", "symbol": "HPG"}, "watchlist_id"),
    ({"watchlist_id": Shown(".."), "symbol": "HPG"}, "watchlist_id"),
    ({"watchlist_id": "", "symbol": ".."}, "watchlist_id"),
])
def test_dot_segment_values_are_refused(kwargs, name):
    op = reg.resolve_op("watchlist.remove")
    with pytest.raises(ValidationError) as info:
        op.build_path(kwargs)
    assert info.value.args == (dot_message(name, kwargs[name]),)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("value, segment", [
    ("a.b", "a.b"), ("...", "..."), (".a", ".a"), ("..a", "..a"), ("%2E%2E", "%252E%252E"),
    ("./", ".%2F"), (" ", "%20"), (0, "0"),
])
def test_other_texts_with_dots_stay_allowed(value, segment):
    op = reg.resolve_op("watchlist.remove")
    assert op.build_path({"watchlist_id": 1, "symbol": value}) == f"/watchlists/1/symbols/{segment}"


@pytest.mark.parametrize("op_id", ["watchlist.rename", "watchlist.delete", "watchlist.symbols",
                                   "watchlist.add", "watchlist.replace"])
def test_every_watchlist_path_refuses_a_dot_watchlist_id(op_id):
    with pytest.raises(ValidationError):
        reg.resolve_op(op_id).build_path({"watchlist_id": "..", "name": "x", "symbols": ["HPG"]})


def test_only_placeholders_are_checked():
    op = reg.resolve_op("watchlist.rename")
    assert op.build_path({"watchlist_id": 3, "name": "", "extra": ".."}) == "/watchlists/3"
    assert Operation("GET", "/meta").build_path({"x": ".."}) == "/meta"


def test_a_missing_placeholder_before_a_dot_value_is_reported_first():
    with pytest.raises(KeyError) as info:
        reg.resolve_op("watchlist.remove").build_path({"symbol": ".."})
    assert info.value.args == ("watchlist_id",)


# --- the placeholder scan against the interpreter's own template parser ----------------

SEGMENTS = st.sampled_from(["{a}", "{b}", "{{a}}", "{{{a}}}", "x.y", "", "{a}{b}", "v{b}w", "}}{{", "é{a}"])
VALUES = st.sampled_from(["..", ".", "", "HPG", "a.b", "a/b", "...", "%2E"])


@settings(max_examples=300, deadline=None)
@given(st.lists(SEGMENTS, min_size=1, max_size=5), VALUES, VALUES)
def test_dot_check_follows_the_placeholders_in_order(segments, a, b):
    path = "/" + "/".join(segments)
    kwargs = {"a": a, "b": b}
    encoded = {k: quote(v, safe="") for k, v in kwargs.items()}
    fields = [f for _, f, _, _ in Formatter().parse(path) if f is not None]
    refused = next((f for f in fields if encoded[f] in ("", ".", "..")), None)
    op = Operation("GET", path)
    if refused is None:
        assert op.build_path(kwargs) == path.format_map(encoded)
    else:
        with pytest.raises(ValidationError) as info:
            op.build_path(kwargs)
        assert info.value.args == (dot_message(refused, kwargs[refused]),)


@pytest.mark.parametrize("path", [
    "/{", "/{a", "/{}", "/{0}", "/{a!r}", "/{a:>5}", "/{a.__class__.__name__}", "/{a[0]}", "/{c}", "/{a:{b}}",
    "/\udc80/{a}", "/{a}}", "/{{{a}",
])
def test_malformed_or_unusual_templates_behave_like_format_map(path):
    kwargs = {"a": "HPG", "b": "5"}
    encoded = {k: quote(v, safe="") for k, v in kwargs.items()}
    try:
        expected = path.format_map(encoded)
    except Exception as exc:  # noqa: BLE001 - the same error is expected
        with pytest.raises(type(exc)) as info:
            Operation("GET", path).build_path(kwargs)
        assert info.value.args == exc.args
    else:
        assert Operation("GET", path).build_path(kwargs) == expected
