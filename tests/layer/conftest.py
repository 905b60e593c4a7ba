"""Builds the support layer's test module (never installed) once per run."""

from __future__ import annotations

import fcntl
import hashlib
import importlib
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE = ROOT / "tests" / "native"
EXTRA_ARGS = os.environ.get("VELMORA_TEST_CMAKE_ARGS", "").split()
# The compilers whose builds the frame tests load side by side, at -O2.
COMPILERS = {"gcc": "g++", "clang": "clang++"}


def _build_folder(args: list[str]) -> pathlib.Path:
    # Each set of extra CMake arguments (a sanitizer build, another
    # compiler, say) gets a folder of its own, so it never leaves its module
    # where a plain run looks.
    tag = "-" + hashlib.sha1(" ".join(args).encode()).hexdigest()[:10] if args else ""
    return ROOT / "build" / f"test-native{tag}"


def _tool(name: str) -> str:
    """The build tool that the set-up installed beside this interpreter."""
    found = shutil.which(name, path=os.path.dirname(sys.executable))
    if found is None:
        raise RuntimeError(
            f"{name} was not found beside {sys.executable}: install the test requirements into this "
            "environment (pip install -r requirements-test.txt), which bring CMake and Ninja"
        )
    return found


def _build(args: list[str], *targets: str) -> pathlib.Path:
    """Builds the test modules (only `targets`, when named) with these extra
    CMake arguments; the folder the modules are written to."""
    build = _build_folder(args)
    build.mkdir(parents=True, exist_ok=True)
    out = build / "modules"
    cmake = _tool("cmake")
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}"]
    with open(build / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(
                [cmake, "-S", str(SOURCE), "-B", str(build), *generator,
                 f"-DPython_EXECUTABLE={sys.executable}", f"-DPROBE_OUTPUT_DIR={out}", *args],
                check=True, stdout=subprocess.DEVNULL,
            )
        chosen = [arg for target in targets for arg in ("--target", target)]
        subprocess.run([cmake, "--build", str(build), *chosen], check=True, stdout=subprocess.DEVNULL)
    return out


@pytest.fixture(scope="session")
def probe():
    out = _build(EXTRA_ARGS)
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("_layer_probe")
    finally:
        sys.path.remove(str(out))


@pytest.fixture(scope="session", params=list(COMPILERS))
def frames(request):
    """The frame-parameter module built by one compiler at -O2, loaded under
    a name of its own (each build is a shared object of its own)."""
    compiler = shutil.which(COMPILERS[request.param])
    if compiler is None:
        pytest.skip(f"{COMPILERS[request.param]} is not installed (CI installs it)")
    out = _build([*EXTRA_ARGS, f"-DCMAKE_CXX_COMPILER={compiler}", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                 "layer_frames")
    path = next(out.glob("_layer_frames.*.so"))
    spec = importlib.util.spec_from_file_location(f"{request.param}._layer_frames", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
