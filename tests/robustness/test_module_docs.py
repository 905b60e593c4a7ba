"""Every native module says what it is in a one-line English docstring."""

from __future__ import annotations

import importlib

import pytest

MODULES = (
    "velmora._core.config",
    "velmora._core.endpoints.registry",
    "velmora._core.pacer",
    "velmora._core.transport.http",
    "velmora._core.transport.retry",
    "velmora._core.planner",
    "velmora._core.cache.store",
    "velmora._core.normalize.schema",
    "velmora._core.dispatch",
    "velmora._core.watchlist",
    "velmora._core.calendar.trading",
    "velmora._core.ta.call",
    "velmora._core.ta.patterns",
)


@pytest.mark.parametrize("name", MODULES)
def test_module_has_a_one_line_docstring(name):
    module = importlib.import_module(name)
    doc = module.__doc__
    assert isinstance(doc, str)
    assert doc == doc.strip() and "\n" not in doc
    assert doc.isascii() and doc[0].isupper() and doc.endswith(".")
    assert len(doc.split()) >= 4  # a sentence, not a name
