"""Fixtures of the TA bridge tests: the module, and stand-ins for TA-Lib functions."""

from __future__ import annotations

import sys

import numpy as np
import pytest
import talib

from velmora._core.ta import call as ta_module


@pytest.fixture
def ta():
    return ta_module


class Recorder:
    """Stands in for one TA-Lib function: records each call, returns `result`."""

    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = result
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result if self.result is not None else np.full(len(args[0]), 7.0)


@pytest.fixture
def replace_function(monkeypatch):
    """Replaces talib.<name> by a Recorder for the test."""

    def replace(name, result=None, error=None):
        recorder = Recorder(result, error)
        monkeypatch.setattr(talib, name, recorder)
        return recorder

    return replace


@pytest.fixture
def talib_blocked(monkeypatch):
    """TA-Lib cannot be imported for the duration of the test."""
    monkeypatch.setitem(sys.modules, "talib", None)
