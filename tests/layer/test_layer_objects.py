"""Errors through C++, namespace look-ups, imports, classes and module initialisation."""

import dataclasses
import subprocess
import sys
import textwrap

import pytest
from childrun import describe


# --- errors -------------------------------------------------------------------


def test_a_caught_error_is_handled_and_others_pass_unchanged(probe):
    assert probe.lookup({"a": 1}, "a") == 1
    assert probe.lookup({}, "a") == "missing"

    class Weird(dict):
        def __getitem__(self, key):
            raise error

    error = ZeroDivisionError("boom")
    with pytest.raises(ZeroDivisionError) as info:
        probe.lookup(Weird(), "a")
    assert info.value is error
    assert info.value.__traceback__ is not None


def test_raise_from_chains_the_original_error_as_cause(probe):
    original = KeyError("inner")

    def fail():
        raise original

    with pytest.raises(ValueError) as info:
        probe.wrap_error(fail)
    assert str(info.value) == "wrapped"
    assert info.value.__cause__ is original
    assert info.value.__suppress_context__


def test_base_exceptions_pass_through(probe):
    class Interrupting(dict):
        def __getitem__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.lookup(Interrupting(), "a")


def test_bad_alloc_becomes_memory_error(probe):
    with pytest.raises(MemoryError):
        probe.allocate_too_much()


# --- the module namespace ------------------------------------------------------------


def test_lookups_follow_a_rebound_module_attribute(probe, monkeypatch):
    monkeypatch.setattr(probe, "TARGET", lambda v: ("first", v), raising=False)
    assert probe.call_target(1) == ("first", 1)
    monkeypatch.setattr(probe, "TARGET", lambda v: ("second", v))
    assert probe.call_target(2) == ("second", 2)
    monkeypatch.setattr(probe, "CONSTANT", 7)
    assert probe.read_constant() == 7
    monkeypatch.undo()
    assert probe.read_constant() == 42
    with pytest.raises(NameError, match="^name 'TARGET' is not defined$"):
        probe.call_target(3)


def test_imports_go_through_sys_modules(probe, monkeypatch):
    import json

    assert probe.import_module("json") is json
    fake = type(sys)("json")
    monkeypatch.setitem(sys.modules, "json", fake)
    assert probe.import_module("json") is fake
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        probe.import_module("json")
    with pytest.raises(ModuleNotFoundError):
        probe.import_module("velmora_no_such_module")


# --- classes -------------------------------------------------------------------------


def test_dataclass_with_native_methods_after_the_slots_rebuild(probe):
    Point = probe.Point
    p = Point(3, 4.0)
    assert dataclasses.is_dataclass(Point)
    assert [f.name for f in dataclasses.fields(Point)] == ["x", "y", "tags"]
    assert Point.__annotations__ == {"x": "float", "y": "float", "tags": "list"}
    assert Point.__module__ == "_layer_probe" and Point.__qualname__ == "Point"
    assert Point.__slots__ == ("x", "y", "tags")
    assert not hasattr(p, "__dict__")
    assert repr(p) == "Point(x=3, y=4.0)"
    assert p == Point(3, 4.0, ["ignored in comparisons"]) and p != (3, 4.0)
    assert hash(p) == hash(Point(3, 4.0))
    assert Point.__match_args__ == ("x", "y", "tags")
    assert p.norm() == 5.0
    assert p.scaled(2) == Point(6.0, 8.0)
    assert p.quadrant == 1 and Point(-1, -1).quadrant == 3
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.x = 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        del p.y
    q = dataclasses.replace(p, y=0)
    assert q == Point(3, 0) and q.norm() == 3.0
    assert Point(1).tags == [] and Point(1).tags is not Point(1).tags
    match p:
        case Point(x, y):
            assert (x, y) == (3, 4.0)


def test_plain_class_with_native_init_and_classmethod(probe):
    c = probe.Counter()
    assert c.value == 0 and c.bump() == 1 and c.value == 1
    assert probe.Counter(start=2.9).value == 2
    assert probe.Counter.origin().value == 100
    assert probe.Counter.__init__.__qualname__ == "Counter.__init__"


# --- initialisation ------------------------------------------------------------------


def _run(code, probe):
    path = str(__import__("pathlib").Path(probe.__file__).parent)
    src = f"import sys\nsys.path.insert(0, {path!r})\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", src], capture_output=True, text=True, timeout=60)


def test_a_second_initialisation_is_refused(probe):
    result = _run(
        """
        import importlib
        import _layer_probe
        first = _layer_probe
        del sys.modules["_layer_probe"]
        try:
            importlib.import_module("_layer_probe")
        except ImportError as e:
            print("refused:", e)
        print(first.no_args())
        """,
        probe,
    )
    assert result.returncode == 0, describe(result)
    assert "refused: _layer_probe is already initialised in this process; it cannot be initialised again" in result.stdout, describe(result)
    assert result.stdout.strip().endswith("ok"), describe(result)


def test_a_sub_interpreter_is_refused(probe):
    pytest.importorskip("_xxsubinterpreters")
    result = _run(
        """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, f"import sys; sys.path[:0] = {sys.path[:1]!r}; import _layer_probe")
        except Exception as e:
            print("refused:", e)
        import _layer_probe
        print(_layer_probe.no_args())
        """,
        probe,
    )
    assert result.returncode == 0, describe(result)
    assert "can only be loaded in the main interpreter" in result.stdout, describe(result)
    assert result.stdout.strip().endswith("ok"), describe(result)


def test_text_from_pieces_keeps_every_code_point(probe):
    assert probe.describe("symbols", 50) == "`symbols` nhận nhiều nhất 50 mã."
    assert probe.describe("\udcff", 1) == "`\udcff` nhận nhiều nhất 1 mã."
    with pytest.raises(TypeError, match=r'^can only concatenate str \(not "int"\) to str$'):
        probe.describe(3, 1)


def test_comparisons_are_the_interpreters(probe):
    assert probe.order(1, 2) == (True, True, False, False)
    assert probe.order("b", "a") == (False, False, True, True)
    with pytest.raises(TypeError):
        probe.order(1, "a")


def test_frozen_records_refuse_every_change_with_frozen_instance_error(probe):
    p = probe.Point(1.0)
    for change in (lambda: setattr(p, "x", 2), lambda: setattr(p, "other", 2), lambda: delattr(p, "y"),
                   lambda: delattr(p, "other")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            change()
    assert p == probe.Point(1.0)
    with pytest.raises(dataclasses.FrozenInstanceError, match="^cannot assign to field 'other'$"):
        p.other = 1


def test_import_from_takes_a_submodule_like_the_interpreter(probe, monkeypatch):
    import importlib

    assert probe.import_name("velmora._core.errors", "catalog") is importlib.import_module("velmora._core.errors.catalog")
    assert probe.import_name("json", "dumps") is __import__("json").dumps
    with pytest.raises(ImportError, match="^cannot import name 'nothing' from 'velmora._core.errors'"):
        probe.import_name("velmora._core.errors", "nothing")
    with pytest.raises(ImportError, match="^cannot import name 'nothing' from 'json'"):
        probe.import_name("json", "nothing")
