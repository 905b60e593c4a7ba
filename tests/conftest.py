"""Shared test set-up.

`examples/loopback_api.py` is the API server that the example and the
end-to-end tests run on 127.0.0.1; it is made importable by every test, and
`tests/testserver.py` re-exports it for the tests that import it under that
name.  The tests' own shared helpers (`tests/childrun.py`, for child Python
programs) are importable by every test too.
"""

import os
import socket
import sys
from pathlib import Path

import pytest

_EXAMPLES = str(Path(__file__).resolve().parents[1] / "examples")
_TESTS = str(Path(__file__).resolve().parent)  # the tests' shared helpers (childrun, testserver, errorchain)
for _folder in (_EXAMPLES, _TESTS):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)


@pytest.fixture
def clean_velmora_environment(monkeypatch, tmp_path):
    """Sessions see no VELMORA_* variable and no configuration file."""
    for name in list(os.environ):
        if name.startswith("VELMORA_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    monkeypatch.setenv("APPDATA", str(tmp_path / "config"))
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def refused_url():
    """A loopback address where nothing listens.

    The port stays bound, without listening, for the whole test: connecting
    is refused, and no other server (another test, another process) can take
    the port meanwhile."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{s.getsockname()[1]}/v1"


@pytest.fixture
def decisions(monkeypatch):
    """Every call of the transport's retry policy: its keywords and its decision."""
    from velmora._core.transport import http as transport_http

    calls = []
    real = transport_http.decide

    def spy(**kw):
        decision = real(**kw)
        calls.append((kw, decision))
        return decision

    monkeypatch.setattr(transport_http, "decide", spy)
    return calls
