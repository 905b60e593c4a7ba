"""Robustness tests: the shared kit, and an environment in which nothing the
modules read or write belongs to the user (settings, profile files, the
calendar cache)."""

from __future__ import annotations

import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


@pytest.fixture(scope="module", autouse=True)
def sandbox(tmp_path_factory):
    root = tmp_path_factory.mktemp("robustness")
    with pytest.MonkeyPatch.context() as mp:
        for name in list(os.environ):
            if name.startswith("VELMORA_") or name in ("XDG_CONFIG_HOME", "APPDATA", "LOCALAPPDATA"):
                mp.delenv(name)
        for sub in ("home", "work", "cache"):
            (root / sub).mkdir()
        mp.setenv("HOME", str(root / "home"))
        mp.setenv("XDG_CACHE_HOME", str(root / "cache"))
        mp.chdir(root / "work")
        yield root
