"""Loading TA-Lib, finding its functions and caching their metadata."""

from __future__ import annotations

import os
import pathlib
import sys

import pytest
import talib

from velmora.exceptions import IndicatorError
from childrun import describe, run_python

HINT = ". Cài lại bằng: pip install --force-reinstall ta-lib"


def missing_function_message(name):
    return (
        f"TA-Lib bản đang cài không có hàm `{name}`. "
        "Bản chỉ báo của thư viện này được sinh cho một phiên bản TA-Lib khác."
    )


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "run",
    [
        pytest.param(lambda ta: ta._talib(), id="_talib"),
        pytest.param(lambda ta: ta._ham("SMA"), id="_ham"),
        pytest.param(lambda ta: ta.call("SMA", [1.0, 2.0]), id="call"),
    ],
)
def test_unloadable_talib_is_reported_with_the_reinstall_hint(ta, talib_blocked, run):
    with pytest.raises(IndicatorError) as info:
        run(ta)
    err = info.value
    assert err.code == "VM_TA_UNAVAILABLE"
    assert isinstance(err.__cause__, ImportError)
    assert str(err) == f"Không nạp được TA-Lib: {err.__cause__}{HINT}"


def test_any_error_while_talib_loads_counts_as_unloadable(ta, monkeypatch):
    class Broken:
        def find_spec(self, fullname, path=None, target=None):
            if fullname == "talib":
                raise RuntimeError("thư viện C hỏng")
            return None

    monkeypatch.delitem(sys.modules, "talib")
    monkeypatch.setattr(sys, "meta_path", [Broken(), *sys.meta_path])
    with pytest.raises(IndicatorError) as info:
        ta._ham("SMA")
    assert str(info.value) == f"Không nạp được TA-Lib: thư viện C hỏng{HINT}"
    assert isinstance(info.value.__cause__, RuntimeError)


def test_talib_is_imported_again_at_every_use(ta, monkeypatch):
    with monkeypatch.context() as blocked:
        blocked.setitem(sys.modules, "talib", None)
        with pytest.raises(IndicatorError):
            ta._ham("SMA")
    assert ta._talib() is talib
    assert ta._ham("SMA") is talib.SMA


def test_abstract_and_meta_let_the_import_error_through(ta, talib_blocked, monkeypatch):
    monkeypatch.delitem(ta._META, "WMA", raising=False)
    with pytest.raises(ImportError) as info:
        ta._abstract("SMA")
    assert not isinstance(info.value, IndicatorError)
    with pytest.raises(ImportError):
        ta._meta("WMA")
    assert "WMA" not in ta._META


def test_cached_metadata_outlives_talib(ta, monkeypatch):
    entry = ta._meta("SMA")
    monkeypatch.setitem(sys.modules, "talib", None)
    assert ta._meta("SMA") is entry


@pytest.mark.parametrize("name", ["sma", "NO_SUCH_FUNCTION", "SMA "])
def test_ham_reports_a_function_the_wrapper_lacks(ta, name):
    with pytest.raises(IndicatorError) as info:
        ta._ham(name)
    assert info.value.code == "VM_TA_UNAVAILABLE"
    assert str(info.value) == missing_function_message(name)
    assert info.value.__cause__ is None


def test_ham_treats_a_none_attribute_as_missing(ta, monkeypatch):
    monkeypatch.setattr(talib, "SMA", None)
    with pytest.raises(IndicatorError, match="không có hàm `SMA`"):
        ta._ham("SMA")


def test_ham_returns_any_other_attribute_unchanged(ta):
    assert ta._ham("SMA") is talib.SMA
    assert ta._ham("__version__") is talib.__version__


def test_ham_lets_other_attribute_errors_through(ta, monkeypatch):
    class Module:
        # What the import statement reads of a module already imported
        # (Python 3.13 reads its spec); every other attribute fails.
        __spec__ = None

        def __getattr__(self, name):
            raise RuntimeError("đọc lỗi")

    monkeypatch.setitem(sys.modules, "talib", Module())
    with pytest.raises(RuntimeError, match="đọc lỗi"):
        ta._ham("SMA")


@pytest.mark.parametrize("fn", ["_ham", "_abstract", "_meta"])
@pytest.mark.parametrize("name", [MyStr("SMA"), b"SMA", None])
def test_name_must_be_exactly_a_str(ta, fn, name):
    with pytest.raises(TypeError, match="'name'"):
        getattr(ta, fn)(name)


def test_abstract_makes_a_new_object_at_every_call(ta):
    first, second = ta._abstract("SMA"), ta._abstract(name="SMA")
    assert first is not second
    assert first.info["name"] == "SMA"


def test_meta_reads_talib_once_per_name(ta, monkeypatch):
    made = []
    real = ta._abstract

    def counting(name):
        made.append(name)
        return real(name)

    monkeypatch.setattr(ta, "_abstract", counting)
    monkeypatch.delitem(ta._META, "BBANDS", raising=False)
    first = ta._meta("BBANDS")
    assert ta._meta(name="BBANDS") is first
    assert made == ["BBANDS"]
    assert first == (
        ("upperband", "middleband", "lowerband"),
        {"timeperiod": 20, "nbdevup": 2.0, "nbdevdn": 2.0, "matype": 0},
    )
    assert type(first[0]) is tuple and type(first[1]) is dict
    assert list(first[1]) == ["timeperiod", "nbdevup", "nbdevdn", "matype"]


def test_meta_folds_no_case(ta, monkeypatch):
    monkeypatch.delitem(ta._META, "ema", raising=False)
    monkeypatch.delitem(ta._META, "EMA", raising=False)
    lower, upper = ta._meta("ema"), ta._meta("EMA")
    assert lower == upper and lower is not upper
    assert {"ema", "EMA"} <= ta._META.keys()


def test_failed_meta_stores_nothing_and_is_tried_again(ta, monkeypatch):
    made = []
    real = ta._abstract

    def counting(name):
        made.append(name)
        return real(name)

    monkeypatch.setattr(ta, "_abstract", counting)
    for _ in range(2):
        with pytest.raises(Exception, match="not supported") as info:
            ta._meta("NO_SUCH_FUNCTION")
        assert type(info.value) is Exception
    assert made == ["NO_SUCH_FUNCTION"] * 2
    assert "NO_SUCH_FUNCTION" not in ta._META


def test_meta_without_output_names_stores_nothing(ta, monkeypatch):
    class Described:
        info = {"parameters": {}}

    monkeypatch.setattr(ta, "_abstract", lambda name: Described())
    with pytest.raises(KeyError):
        ta._meta("HALF_DESCRIBED")
    assert "HALF_DESCRIBED" not in ta._META


def test_meta_enforces_its_declared_result(ta, monkeypatch):
    monkeypatch.setitem(ta._META, "ODD", ["real"])
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        ta._meta("ODD")


def test_loading_the_module_loads_no_heavy_package(ta):
    script = (
        "import sys, velmora._core.ta.call as m\n"
        "print(sorted(k for k in ('talib', 'numpy', 'pandas', 'velmora.exceptions') if k in sys.modules))\n"
        "print(m._META, m.numbers.__name__)\n"
    )
    env = {**os.environ, "PYTHONPATH": str(pathlib.Path(ta.__file__).parents[3])}
    out = run_python(["-c", script], env=env)
    assert out.stdout.splitlines() == ["[]", "{} numbers"], describe(out)
