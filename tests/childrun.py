"""Child Python programs of the tests: every failure shows the child's exit
status, its output and its errors."""

from __future__ import annotations

import subprocess
import sys


def describe(done: subprocess.CompletedProcess) -> str:
    return f"exit status {done.returncode}\n--- stdout:\n{done.stdout}\n--- stderr:\n{done.stderr}"


def run_python(args: list[str], **kwargs) -> subprocess.CompletedProcess:
    """`python *args` to its end; a non-zero status fails the test."""
    done = subprocess.run([sys.executable, *args], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, describe(done)
    return done
