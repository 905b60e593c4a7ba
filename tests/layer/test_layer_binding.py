"""Argument binding, declared types and results, and function introspection."""

import inspect
import pickle
import types

import pytest


class Text(str):
    pass


class Number(int):
    pass


class Real:
    def __float__(self):
        return 2.5


class Whole:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.no_args(1), "no_args() takes 0 positional arguments but 1 was given"),
        (lambda m: m.no_args(1, 2), "no_args() takes 0 positional arguments but 2 were given"),
        (lambda m: m.no_args(a=1), "no_args() got an unexpected keyword argument 'a'"),
        (lambda m: m.keyword_only(), "keyword_only() missing 1 required keyword-only argument: 'x'"),
        (lambda m: m.keyword_only("a"), "keyword_only() takes 0 positional arguments but 1 was given"),
        (lambda m: m.keyword_only("a", x="b"),
         "keyword_only() takes 0 positional arguments but 1 positional argument (and 1 keyword-only argument) were given"),
        (lambda m: m.keyword_only(y=1), "keyword_only() got an unexpected keyword argument 'y'"),
        (lambda m: m.mixed(), "mixed() missing 1 required positional argument: 'a'"),
        (lambda m: m.mixed(1, 2, 3, 4), "mixed() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda m: m.mixed(1, 2, 3, c=4), "mixed() got multiple values for argument 'c'"),
        (lambda m: m.mixed(a=1), "mixed() got some positional-only arguments passed as keyword arguments: 'a'"),
        (lambda m: m.typed(), "typed() missing 7 required positional arguments: 's', 'd', 'l', 't', 'i', 'f', and 'b'"),
        (lambda m: m.typed("s", {}), "typed() missing 5 required positional arguments: 'l', 't', 'i', 'f', and 'b'"),
        (lambda m: m.typed("s", {}, [], (), 1, 2.0), "typed() missing 1 required positional argument: 'b'"),
        (lambda m: m.typed("s", {}, [], (), 1), "typed() missing 2 required positional arguments: 'f' and 'b'"),
        (lambda m: m.Point(), "Point.__init__() missing 1 required positional argument: 'x'"),
        (lambda m: m.Counter().bump(1), "Counter.bump() takes 1 positional argument but 2 were given"),
    ],
)
def test_arity_errors_use_the_interpreters_wording(probe, call, message):
    with pytest.raises(TypeError) as info:
        call(probe)
    assert str(info.value) == message


def test_exact_types_refuse_subclasses_and_name_the_argument(probe):
    good = ("s", {}, [], (), 1, 2.0, True)
    assert probe.typed(*good) == (*good, None)
    cases = [
        (0, Text("s"), "s", "str", "Text"),
        (1, type("D", (dict,), {})(), "d", "dict", "D"),
        (2, type("L", (list,), {})(), "l", "list", "L"),
        (3, type("T", (tuple,), {})(), "t", "tuple", "T"),
        (0, None, "s", "str", "NoneType"),
        (2, (), "l", "list", "tuple"),
    ]
    for index, value, name, expected, got in cases:
        args = list(good)
        args[index] = value
        with pytest.raises(TypeError) as info:
            probe.typed(*args)
        text = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
        if isinstance(value, {"str": str, "dict": dict, "list": list, "tuple": tuple}[expected]):
            text += f". Subclasses of built-in types are refused: pass a plain {expected}."
        assert str(info.value) == text
    assert probe.typed(*good, o=None)[-1] is None
    with pytest.raises(TypeError, match=r"Argument 'o' has incorrect type \(expected str, got Text\)"):
        probe.typed(*good, o=Text("x"))


@pytest.mark.parametrize(
    "value, expected",
    [(3, 3), (True, 1), (2.9, 2), (-2.9, -2), (Number(5), 5), (Whole(), 7)],
)
def test_int_parameters_use_the_integer_conversion(probe, value, expected):
    result = probe.typed("s", {}, [], (), value, 1.0, True)[4]
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value, expected", [(3, 3.0), (2.5, 2.5), (True, 1.0), (Real(), 2.5), (Whole(), 7.0)])
def test_float_parameters_use_the_float_conversion(probe, value, expected):
    result = probe.typed("s", {}, [], (), 1, value, True)[5]
    assert result == expected and type(result) is float


@pytest.mark.parametrize(
    "index, value, name, expected, got",
    [(4, "3", "i", "int", "str"), (4, None, "i", "int", "NoneType"), (5, "5", "f", "float", "str"),
     (5, [], "f", "float", "list")],
)
def test_non_numbers_are_refused_with_the_argument_and_type(probe, index, value, name, expected, got):
    args = ["s", {}, [], (), 1, 1.0, True]
    args[index] = value
    with pytest.raises(TypeError) as info:
        probe.typed(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_conversion_errors_pass_through_unchanged(probe):
    with pytest.raises(OverflowError):
        probe.typed("s", {}, [], (), float("inf"), 1.0, True)
    with pytest.raises(ValueError):
        probe.typed("s", {}, [], (), float("nan"), 1.0, True)
    with pytest.raises(OverflowError):
        probe.typed("s", {}, [], (), 1, 10**400, True)


def test_conversions_run_before_type_tests(probe):
    # Both 's' (wrong type) and 'f' (not a number) are wrong: the numeric
    # conversion is reported first even though 's' comes first.
    with pytest.raises(TypeError, match="Argument 'f'"):
        probe.typed(1, {}, [], (), 1, "x", True)
    with pytest.raises(TypeError, match="Argument 's'"):
        probe.typed(1, {}, [], (), 1, 2.0, True)


def test_bool_parameters_take_the_truth_value(probe):
    assert probe.typed("s", {}, [], (), 1, 1.0, [])[6] is False
    assert probe.typed("s", {}, [], (), 1, 1.0, "x")[6] is True
    assert probe.mixed(1, d=[1])[3] is True


def test_defaults_and_keywords(probe):
    assert probe.mixed(1) == (1, 1, 2, False, None)
    assert probe.mixed(1, 2, c=3.9, e="x") == (1, 2, 3, False, "x")
    assert probe.variadic("n") == ("n", (), {})
    assert probe.variadic("n", 1, 2, name2=3) == ("n", (1, 2), {"name2": 3})
    # a keyword matching the *args name goes to **kwargs
    assert probe.variadic("n", inputs=1) == ("n", (), {"inputs": 1})
    # C values: double, long long and bool parameters; default from the namespace
    assert probe.c_values(1.5, 2) == (3.0, 3, False)
    assert probe.c_values(1, True, b=0) == (2.0, 2, True)


def test_declared_results_are_enforced(probe):
    assert probe.returns_str("x") == "x"
    assert probe.returns_str(None) is None
    with pytest.raises(TypeError) as info:
        probe.returns_str(Text("x"))
    assert str(info.value) == f"Expected str, got {__name__}.Text"
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        probe.returns_str(1)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        probe.returns_list(())
    result = probe.returns_int(Number(4))
    assert result == 4 and type(result) is int
    assert probe.returns_int(3.7) == 3


def test_an_exception_annotation_takes_any_exception_and_refuses_the_rest(probe):
    class Mine(LookupError):
        pass

    error = Mine("x")
    assert probe.exception_through(error, error) is error
    assert probe.exception_through(ValueError(), None) is None
    for refused in (KeyboardInterrupt(), "text", ValueError):
        with pytest.raises(TypeError) as info:
            probe.exception_through(refused, None)
        assert str(info.value) == f"Argument 'exc' has incorrect type (expected Exception, got {type(refused).__name__})"
    with pytest.raises(TypeError, match="^Expected Exception, got int$"):
        probe.exception_through(error, 1)


def test_functions_carry_python_function_attributes(probe):
    f = probe.mixed
    assert f.__name__ == "mixed" and f.__qualname__ == "mixed"
    assert f.__module__ == "_layer_probe"
    assert f.__annotations__ == {"c": "int", "d": "bool", "e": "str | None", "return": "tuple"}
    assert f.__defaults__ == (1, 2)
    assert f.__kwdefaults__ == {"d": False, "e": None}
    assert str(inspect.signature(f)) == "(a, b=1, /, c: 'int' = 2, *, d: 'bool' = False, e: 'str | None' = None) -> 'tuple'"
    assert probe.call_target.__doc__ == "Calls the module attribute TARGET."
    assert probe.no_args.__defaults__ is None and probe.no_args.__kwdefaults__ is None
    assert str(inspect.signature(probe.variadic)) == "(name: 'str', *inputs, **params)"
    assert probe.Point.norm.__qualname__ == "Point.norm"
    assert repr(probe.no_args).startswith("<function no_args at 0x")
    f.custom = 1
    assert f.__dict__ == {"custom": 1}
    del f.custom


def test_functions_pickle_by_reference(probe):
    assert pickle.loads(pickle.dumps(probe.no_args)) is probe.no_args


def test_methods_bind_like_python_functions(probe):
    c = probe.Counter(5)
    bound = c.bump
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is c and bound.__func__ is probe.Counter.__dict__["bump"]
    assert bound() == 6
    assert probe.Counter.bump(c) == 7  # unbound, through the class
    assert probe.Counter.__dict__["bump"].__get__(None, probe.Counter) is probe.Counter.__dict__["bump"]
    assert str(inspect.signature(c.bump)) == "() -> 'int'"
