"""Every native module says what it is in a one-line English docstring."""

from __future__ import annotations

import importlib

import pytest

# Every module is expected to have one; False marks those whose docstring has
# not landed yet, skipped while their __doc__ is None.
MODULES = {
    "velmora._core.config": True,
    "velmora._core.dispatch": True,
    "velmora._core.planner": True,
    "velmora._core.watchlist": True,
    "velmora._core.calendar.trading": True,
    "velmora._core.normalize.schema": True,
    "velmora._core.ta.call": True,
    "velmora._core.pacer": False,
    "velmora._core.cache.store": False,
    "velmora._core.endpoints.registry": False,
    "velmora._core.ta.patterns": False,
    "velmora._core.transport.http": False,
    "velmora._core.transport.retry": False,
}


@pytest.mark.parametrize("name", MODULES)
def test_module_has_a_one_line_docstring(name):
    module = importlib.import_module(name)
    doc = module.__doc__
    if doc is None and not MODULES[name]:
        pytest.skip(f"{name} has no docstring yet")
    assert isinstance(doc, str)
    assert doc == doc.strip() and "\n" not in doc
    assert doc.isascii() and doc[0].isupper() and doc.endswith(".")
    assert len(doc.split()) >= 4  # a sentence, not a name
