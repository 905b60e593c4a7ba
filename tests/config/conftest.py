"""An isolated environment for resolving settings: no VELMORA_* or
configuration-location variables, an empty home and an empty working
directory, both in a temporary directory."""

from __future__ import annotations

import os
import pathlib
import textwrap

import pytest


class Sandbox:
    def __init__(self, home: pathlib.Path, work: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> None:
        self.home = home
        self.work = work
        self.monkeypatch = monkeypatch
        # The two candidate files on this platform, in search order.
        self.local = work / "velmora.toml"
        self.user = home / ".config" / "velmora" / "config.toml"

    def setenv(self, **variables: str) -> None:
        """Sets VELMORA_<NAME> for each keyword NAME."""
        for name, value in variables.items():
            self.monkeypatch.setenv("VELMORA_" + name.upper(), value)

    def write(self, path: pathlib.Path, text: str | bytes) -> pathlib.Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path


@pytest.fixture
def sandbox(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> Sandbox:
    for name in list(os.environ):
        if name.startswith("VELMORA_") or name in ("XDG_CONFIG_HOME", "APPDATA"):
            monkeypatch.delenv(name)
    home = (tmp_path / "home").resolve()
    work = (tmp_path / "work").resolve()
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return Sandbox(home, work, monkeypatch)
