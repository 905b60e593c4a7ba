"""Stand-ins for what the watchlist shapers import at call time: the endpoint
registry, the table builder and the error catalogue, each recording its calls."""

from __future__ import annotations

import sys
import types

import pytest

REGISTRY = "velmora._core.endpoints.registry"


class FakeUnknownOperationError(KeyError):
    pass


@pytest.fixture(scope="session")
def wl():
    from velmora._core import watchlist

    return watchlist


@pytest.fixture
def fake_registry(monkeypatch):
    """A registry module in sys.modules whose operations are `datasets` (id -> dataset)."""
    module = types.ModuleType(REGISTRY)
    module.calls = []
    module.datasets = {"watchlist.symbols": "watchlist.quote", "watchlist.list": None}
    module.UnknownOperationError = FakeUnknownOperationError

    def resolve_op(op_id):
        module.calls.append(op_id)
        if op_id not in module.datasets:
            raise FakeUnknownOperationError(op_id)
        return types.SimpleNamespace(dataset=module.datasets[op_id])

    module.resolve_op = resolve_op
    monkeypatch.setitem(sys.modules, REGISTRY, module)
    return module


@pytest.fixture
def fake_frame(monkeypatch):
    """`frame` of velmora._core.normalize replaced by a builder that records its calls."""
    import velmora._core.normalize as package

    calls = []
    result = object()

    def build(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    fake = types.SimpleNamespace(build=build, calls=calls, result=result)
    monkeypatch.setattr(package, "frame", fake, raising=False)
    return fake


@pytest.fixture
def catalog_calls(monkeypatch):
    """The catalogue's build_symbol_error answering "why:<symbol>", with its calls recorded."""
    from velmora._core.errors import catalog

    calls = []

    def build_symbol_error(*args, **kwargs):
        calls.append((args, kwargs))
        return f"why:{args[0]}"

    monkeypatch.setattr(catalog, "build_symbol_error", build_symbol_error)
    return calls
