"""A program ends while a candlestick scan runs on a daemon thread: it exits
with its normal status.

At exit the interpreter ends every other thread that asks for the GIL back,
and unwinds that thread's native frames without the GIL.  The scan's frames
hold buffers exported by its price columns; they must then be left alone,
since giving one back may run the exporter's Python code."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmora

# Only a guard against a hung run; the verdict never depends on it.
RUN_TIMEOUT = 180


@pytest.mark.skipif(sys.version_info < (3, 12), reason="a Python class exports a buffer from Python 3.12 on")
def test_a_scan_ended_at_exit_leaves_its_buffers_alone():
    program = Path(__file__).with_name("scan_at_exit.py")
    env = {**os.environ, "PYTHONPATH": str(Path(velmora.__file__).parents[1])}
    run = subprocess.run([sys.executable, str(program)], env=env, capture_output=True, text=True,
                         timeout=RUN_TIMEOUT)
    assert run.returncode == 0, f"exit status {run.returncode}; stderr:\n{run.stderr}"
