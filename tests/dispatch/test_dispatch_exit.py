"""A program ends while a blocking session is busy, or closes the session
under busy threads: it exits with its normal status, run after run (and,
after such a close, with nothing on its stderr).

At exit the interpreter ends every other thread that asks for the GIL; the
session's loop thread is then usually deep in native code (a call or fetch
on its way), and must go without aborting or corrupting the process.  Each
program runs many times in its own interpreter against the loopback API
server: one run in a few is enough to show the fault.  These tests run on
every CPython the suite runs on (CI runs it on the newest one as well)."""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import velmora
from testserver import ApiServer

RUNS = 20
# Only a guard against a hung run; the verdict never depends on it.
RUN_TIMEOUT = 180

FETCH = 'dispatch.fetch(token, "eod.ohlcv", symbols=["FPT", "HPG", "VNM"], start="2024-01-02", end="2024-06-28")'
CALL = 'dispatch.call(token, "meta.calendar")'

# The main thread ends as soon as a daemon thread has finished one request
# and is on its way through the next.
BUSY_DAEMON = """
import sys, threading
from velmora._core import dispatch

token = dispatch.new_session(api_key=sys.argv[2], base_url=sys.argv[1], timeout=30.0)
done_one = threading.Event()

def busy():
    while True:
        {request}
        done_one.set()

threading.Thread(target=busy, daemon=True).start()
if not done_one.wait(120):
    sys.exit("no request finished")
"""

# The window held wide: the cache's store step (behind its lock) measures
# each fetched table in Python code for a while, as pandas' memory measure of
# a large table does.  Once every daemon thread has stored one table, the
# main thread waits until they are all well inside the next store step, and
# ends: the interpreter ends them there.
SLOW_STORE_DAEMONS = """
import sys, threading, time
from velmora._core import dispatch
from velmora._core.cache import store

def slow_sizeof(value):
    until = time.perf_counter() + 0.2
    n = 0
    while time.perf_counter() < until:
        n += 1
    return 1000

store._sizeof = slow_sizeof
stored = threading.Semaphore(0)
DAEMONS = 4

def busy():
    token = dispatch.new_session(api_key=sys.argv[2], base_url=sys.argv[1], timeout=30.0)
    while True:
        dispatch.cache_clear(token)
        {request}
        stored.release()

for _ in range(DAEMONS):
    threading.Thread(target=busy, daemon=True).start()
for _ in range(DAEMONS):
    if not stored.acquire(timeout=120):
        sys.exit("no request finished")
time.sleep(0.1)
"""

# Eight threads fetch tables of their own on one session, and the main thread
# closes it once {after} fetches have finished: every call in flight ends
# with the session's or the portal's closed error, and the program goes on to
# its end.  Unclosed sockets and transports are always shown.
CLOSE_UNDER_LOAD = """
import sys, threading, warnings
warnings.simplefilter("always", ResourceWarning)
from velmora._core import dispatch
from velmora._core.runtime.portal import PortalClosedError

token = dispatch.new_session(api_key=sys.argv[2], base_url=sys.argv[1], timeout=30.0)
fetched = threading.Semaphore(0)

def busy(n):
    month = 0
    while True:
        month = month % 6 + 1
        try:
            dispatch.fetch(token, "eod.ohlcv", symbols=["FPT", "HPG", "VNM", "VCB", "MWG", "SSI"],
                           start="2024-01-02", end=f"2024-{{month:02d}}-{{10 + n:02d}}")
        except (dispatch.InvalidTokenError, PortalClosedError):
            return
        fetched.release()

threads = [threading.Thread(target=busy, args=(n,)) for n in range(8)]
for thread in threads:
    thread.start()
for _ in range({after}):
    if not fetched.acquire(timeout=120):
        sys.exit("no fetch finished")
dispatch.close(token)
for thread in threads:
    thread.join()
"""

# A fetch loop in the main thread, interrupted by Ctrl-C once it runs.
FETCH_LOOP = """
import signal, sys
from velmora._core import dispatch

{interactive}

token = dispatch.new_session(api_key=sys.argv[2], base_url=sys.argv[1], timeout=30.0)
{request}
print("running", flush=True)
while True:
    {request}
"""


# A program started from a terminal turns Ctrl-C into KeyboardInterrupt; one
# started by a parent that ignores SIGINT (a background job of a script)
# inherits the ignoring, and the interpreter then installs no handler.  The
# programs that are interrupted install the terminal's handler themselves.
AS_IN_A_TERMINAL = "signal.signal(signal.SIGINT, signal.default_int_handler)"


@pytest.fixture(scope="module")
def api():
    with ApiServer(max_symbols_per_request=20) as server:
        yield server


@pytest.fixture
def launch(api, tmp_path):
    """Starts a program in an interpreter of its own, with no user setting and
    its per-user directories in `tmp_path`. The programs choose the warnings
    they show themselves; the development and asyncio debug modes of the
    test run are not passed on either, since asyncio's debug mode reports
    every slow step of the loop on stderr, which a quiet exit must not have."""
    unset = ("VELMORA_", "XDG_", "PYTHONWARNINGS", "PYTHONDEVMODE", "PYTHONASYNCIODEBUG")
    env = {k: v for k, v in os.environ.items() if not k.startswith(unset)}
    env["PYTHONPATH"] = str(Path(velmora.__file__).resolve().parents[1])
    env.update(XDG_CACHE_HOME=str(tmp_path / "cache"), XDG_CONFIG_HOME=str(tmp_path / "config"))

    # Each run gets a file of its own: runs start two at a time, and an
    # interpreter that read a file being rewritten for the next run would
    # run part of it, or nothing at all.
    numbers = itertools.count()

    def start(source: str) -> subprocess.Popen:
        script = tmp_path / f"program-{next(numbers)}.py"
        script.write_text(textwrap.dedent(source), encoding="utf-8")
        return subprocess.Popen(
            [sys.executable, str(script), api.base_url, api.api_key],
            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )  # fmt: skip

    return start


def finish(process: subprocess.Popen) -> tuple[int | str, str]:
    """The program's (status, stderr) once it ends; a program still running
    after RUN_TIMEOUT is killed, and its status says so."""
    try:
        _, err = process.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
        return f"hung, killed after {RUN_TIMEOUT} s (status {process.returncode})", err
    return process.returncode, err


def run_many(one_run, runs: int = RUNS) -> list[tuple[int | str, str]]:
    """(status, stderr) of `runs` runs, two at a time."""
    with ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(lambda _: one_run(), range(runs)))


def describe(bad: list[tuple[int | str, str]], runs: int = RUNS) -> str:
    lines = [f"{len(bad)} of {runs} runs ended badly:"]
    lines += [f"- status {status}; stderr:\n{err[-2000:]}" for status, err in bad[:3]]
    return "\n".join(lines)


def ended_cleanly(status, err: str) -> bool:
    return status == 0 and "Fatal Python error" not in err


@pytest.mark.parametrize("request_text", [CALL, FETCH], ids=["call", "fetch"])
def test_program_ending_while_a_daemon_thread_is_in_a_request_exits_cleanly(launch, request_text):
    source = BUSY_DAEMON.format(request=request_text)
    results = run_many(lambda: finish(launch(source)))
    bad = [(status, err) for status, err in results if not ended_cleanly(status, err)]
    assert not bad, describe(bad)


def test_program_ending_while_daemon_threads_are_inside_the_cache_store_exits_cleanly(launch):
    source = SLOW_STORE_DAEMONS.format(request=FETCH)
    results = run_many(lambda: finish(launch(source)))
    bad = [(status, err) for status, err in results if not ended_cleanly(status, err)]
    assert not bad, describe(bad)


def test_program_closing_its_session_under_busy_threads_ends_quietly(launch):
    # The close comes after a different number of finished fetches in each
    # run, so it meets the threads at different points of their calls.
    closes_after = itertools.count(1)
    results = run_many(lambda: finish(launch(CLOSE_UNDER_LOAD.format(after=next(closes_after) % 12 + 1))))
    bad = [(status, err) for status, err in results if status != 0 or err]
    assert not bad, describe(bad)


@pytest.mark.skipif(sys.platform == "win32", reason="Ctrl-C is a console event there, not a signal")
def test_fetch_loop_interrupted_by_ctrl_c_ends_like_any_interrupted_program(launch):
    # An uncaught KeyboardInterrupt prints its traceback, then the interpreter
    # ends by the signal itself, as a plain `while True: pass` does. When the
    # interrupt lands inside the lock handling of the waiting thread's
    # `threading.Condition`, the interpreter's own clean-up can turn it into a
    # RuntimeError raised while handling it ("cannot release un-acquired
    # lock"): the program then ends with status 1, a traceback that shows the
    # KeyboardInterrupt, and no crash. Any interrupted Python program that
    # waits on a future can end that way.
    source = FETCH_LOOP.format(request=FETCH, interactive=AS_IN_A_TERMINAL)

    def one_run():
        process = launch(source)
        first_line = process.stdout.readline()
        if first_line != "running\n":
            # Ended (or broke) before its loop ran: what it printed and its
            # ending are the verdict.
            status, err = finish(process)
            return f"{status} before running (stdout {first_line!r})", err
        process.send_signal(signal.SIGINT)
        return finish(process)

    results = run_many(one_run)
    bad = [
        (status, err)
        for status, err in results
        if status not in (-signal.SIGINT, 1) or "KeyboardInterrupt" not in err or "Fatal Python error" in err
    ]
    assert not bad, describe(bad)
