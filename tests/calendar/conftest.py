"""Fixtures of the trading calendar tests.

Every test runs with its own cache directory under tmp_path and its own home
directory, so that nothing reads or writes the real user cache.
"""

from __future__ import annotations

import logging
import sys

import pytest

from velmora._core.calendar import trading as _trading


@pytest.fixture(autouse=True)
def isolated_env(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    monkeypatch.delenv("LOCALAPPDATA", raising=False)
    monkeypatch.setattr(sys, "platform", "linux")
    return home


@pytest.fixture
def trading():
    return _trading


@pytest.fixture
def cache_dir(tmp_path):
    """The cache directory that the isolated environment points to."""
    return tmp_path / "xdg" / "velmora"


@pytest.fixture
def calendar_log(caplog):
    """The records of the calendar's logger, captured from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger="velmora.calendar")
    return lambda: [r for r in caplog.records if r.name == "velmora.calendar"]

