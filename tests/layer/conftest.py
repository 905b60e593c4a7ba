"""Builds the support layer's test module (never installed) once per run."""

from __future__ import annotations

import fcntl
import hashlib
import importlib
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "tests" / "native"
EXTRA_ARGS = os.environ.get("VELMORA_TEST_CMAKE_ARGS", "").split()
# Each set of extra CMake arguments (a sanitizer build, say) gets a folder of
# its own, so it never leaves its module where a plain run looks.
BUILD = ROOT / "build" / (
    "test-native" + ("-" + hashlib.sha1(" ".join(EXTRA_ARGS).encode()).hexdigest()[:10] if EXTRA_ARGS else "")
)


def _tool(name: str) -> str:
    """The build tool that the set-up installed beside this interpreter."""
    found = shutil.which(name, path=os.path.dirname(sys.executable))
    if found is None:
        raise RuntimeError(
            f"{name} was not found beside {sys.executable}: install the test requirements into this "
            "environment (pip install -r requirements-test.txt), which bring CMake and Ninja"
        )
    return found


def _build_probe() -> pathlib.Path:
    BUILD.mkdir(parents=True, exist_ok=True)
    out = BUILD / "modules"
    cmake = _tool("cmake")
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}"]
    with open(BUILD / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (BUILD / "CMakeCache.txt").exists():
            subprocess.run(
                [cmake, "-S", str(SOURCE), "-B", str(BUILD), *generator,
                 f"-DPython_EXECUTABLE={sys.executable}", f"-DPROBE_OUTPUT_DIR={out}", *EXTRA_ARGS],
                check=True, stdout=subprocess.DEVNULL,
            )
        subprocess.run([cmake, "--build", str(BUILD)], check=True, stdout=subprocess.DEVNULL)
    return out


@pytest.fixture(scope="session")
def probe():
    out = _build_probe()
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("_layer_probe")
    finally:
        sys.path.remove(str(out))
