"""An error class rebound by a test double or a careless monkeypatch may
return anything: what it returns is checked as `raise` checks it, never
handed to the exception machinery as it is."""

import pytest

from velmora._core import config


@pytest.mark.parametrize("returned", ["a string", 42, None], ids=["str", "int", "none"])
def test_a_rebound_configuration_error_that_returns_no_exception_is_a_type_error(monkeypatch, returned):
    monkeypatch.setattr(config, "ConfigurationError", lambda *args, **kwargs: returned)
    with pytest.raises(TypeError, match=f"^exceptions must derive from BaseException, not {type(returned).__name__}$"):
        config._coerce("timeout", "abc", float)


def test_a_rebound_configuration_error_class_still_carries_its_cause(monkeypatch):
    class Replacement(Exception):
        def __init__(self, message, *, code):
            super().__init__(message)
            self.code = code

    monkeypatch.setattr(config, "ConfigurationError", Replacement)
    with pytest.raises(Replacement) as caught:
        config._coerce("timeout", "abc", float)
    assert caught.value.code == "VM_CONFIG"
    assert isinstance(caught.value.__cause__, ValueError)
