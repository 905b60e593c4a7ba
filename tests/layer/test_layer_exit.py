"""Threads ended at interpreter exit: a daemon thread that asks for the GIL
back once the interpreter finalises is ended by a forced unwind through its
native frames, which then run without the GIL.  What they do must not touch
the interpreter: no reference is dropped, and no list that the finalising
thread's collector walks is changed.

Each program runs in an interpreter of its own, on the layer's test module;
a daemon thread blocks without the GIL inside native frames (it says so
first), and the program wakes it at the moment under test."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

from childrun import describe

# Only a guard against a hung run; the verdict never depends on it.
RUN_TIMEOUT = 180

PROLOGUE = """
import os, sys, threading
sys.path.insert(0, sys.argv[1])
import _layer_probe as probe

ready_r, ready_w = os.pipe()
wake_r, wake_w = os.pipe()


class Value:
    pass


def start_daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()
    os.read(ready_r, 1)  # the daemon is blocked without the GIL
"""

# Woken once the interpreter is finalised (by a low-level exit function,
# which runs after Py_FinalizeEx has deleted its thread-state key): the
# daemon's Ref must not be dropped then.
LATE = """
probe.wake_at_the_end(wake_w)
start_daemon(probe.hold_through_exit, Value(), ready_w, wake_r)
"""

# Woken while the interpreter finalises its modules (by an object freed
# then): the daemon unwinds a native coroutine's frame without the GIL, and
# must leave its vm::Held list as it was, while the finalising thread's
# collector walks what it may of the frame.
IN_FRAME = """
import gc, time, types

made = []


def make():
    made.append(Value())
    return made[-1]


def fail():
    raise LookupError("kept in a vm::HeldError")


co = probe.hold_in_frame_through_exit(make, fail, ready_w, wake_r)


class WakeWhileFinalising:
    def __del__(self, write=os.write, sleep=time.sleep, monotonic=time.monotonic, collect=gc.collect,
                referents=gc.get_referents, answer=probe.unwound_answer, linked=probe.frame_links_held, co=co):
        write(wake_w, b"x")
        deadline = monotonic() + 60  # only a guard against a hung program
        while answer() < 0 and monotonic() < deadline:
            sleep(0.005)
        referents(co)
        collect()
        write(1, b"unwound: %d; Held list left linked: %s\\n" % (answer(), b"yes" if linked(co) else b"no"))


holder = types.ModuleType("_wake_while_finalising")
holder.wake = WakeWhileFinalising()
sys.modules[holder.__name__] = holder
del holder
start_daemon(co.send, None)
"""


def run_program(tmp_path: Path, probe, body: str) -> subprocess.CompletedProcess:
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(PROLOGUE) + textwrap.dedent(body))
    return subprocess.run([sys.executable, str(program), str(Path(probe.__file__).parent)],
                          capture_output=True, text=True, timeout=RUN_TIMEOUT)


def test_a_thread_ended_after_the_interpreter_is_finalised_leaves_its_references(tmp_path, probe):
    # On 3.11 the interpreter's own check would answer yes on every thread
    # by then; only the finalising thread may touch Python.
    done = run_program(tmp_path, probe, LATE)
    assert done.returncode == 0, describe(done)
    assert done.stdout == "unwound holding the GIL: no\n", describe(done)


def test_a_frame_unwound_while_the_interpreter_finalises_leaves_its_held_list(tmp_path, probe):
    done = run_program(tmp_path, probe, IN_FRAME)
    assert done.returncode == 0, describe(done)
    assert done.stdout == "unwound: 0; Held list left linked: yes\n", describe(done)
