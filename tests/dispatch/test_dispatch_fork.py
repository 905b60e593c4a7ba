"""A session belongs to the process that opened it.

A child made by `fork()` (what multiprocessing's "fork" start method does)
inherits a copy of every open session: the portal's thread is not there and
the connections are the parent's sockets.  In the child every use of such a
session, closing included, must fail at once with a clear error, send
nothing, and leave the parent's session working; a session opened in the
child works.

Each child reports through a pipe, one JSON line per step, and its stderr
goes to a file of its own: on every failure path the test shows the child's
exit status, its stderr and what it reported."""

from __future__ import annotations

import asyncio
import json
import multiprocessing
import os
import select
import signal
import sys
import tempfile
import time
import traceback

import pytest

from testserver import ApiServer
from velmora._core.runtime.portal import Portal

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork"),
    # Newer interpreters warn that forking a process with threads may deadlock
    # the child: these children only use what the library must refuse.
    pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning"),
]

# Only a guard against a hung child; a sound child ends in well under a second.
CHILD_TIMEOUT = 60.0

FOREIGN = "được mở trong tiến trình khác"
NEW_SESSION = "Hãy mở một phiên mới trong tiến trình này bằng `velmora.client()`."

# Every use of a blocking session, in the order the child tries them.
BLOCKING_USES = {
    "call": lambda d, t: d.call(t, "meta.health"),
    "fetch": lambda d, t: d.fetch(t, "eod.ohlcv", symbols=["FPT"], start="2024-12-02", end="2024-12-06"),
    "watchlist": lambda d, t: d.watchlist(t, "watchlist.list"),
    "acall": lambda d, t: asyncio.run(d.acall(t, "meta.health")),
    "bucket_state": lambda d, t: d.bucket_state(t),
    "rate_limit": lambda d, t: d.rate_limit(t),
    "cache_stats": lambda d, t: d.cache_stats(t),
    "cache_clear": lambda d, t: d.cache_clear(t),
    "base_url": lambda d, t: d.base_url(t),
    "close": lambda d, t: d.close(t),
    "close again": lambda d, t: d.close(t),
}

# Every use of an asynchronous session, each on a loop of the child's own.
ASYNC_USES = {
    "acall": lambda d, t: asyncio.run(d.acall(t, "meta.health")),
    "afetch": lambda d, t: asyncio.run(d.afetch(t, "eod.ohlcv", symbols=["FPT"], start="2024-12-02", end="2024-12-06")),
    "awatchlist": lambda d, t: asyncio.run(d.awatchlist(t, "watchlist.list")),
    "call": lambda d, t: d.call(t, "meta.health"),
    "cache_stats": lambda d, t: d.cache_stats(t),
    "aclose": lambda d, t: asyncio.run(d.aclose(t)),
    "close": lambda d, t: d.close(t),
}


def outcome(use):
    """What `use()` did, as JSON: ["ok", repr] or ["error", class, message]."""
    try:
        result = use()
    except Exception as e:  # noqa: BLE001 - the outcome is the report
        return ["error", f"{type(e).__module__}.{type(e).__qualname__}", str(e)]
    return ["ok", repr(result)[:200]]


def run_child(body):
    """Runs `body(report)` in a child made by os.fork() and returns its reports.

    `report(*items)` sends one JSON line to the parent.  The child ends with
    os._exit: 0 when `body` returned, 1 when it raised (its traceback on its
    stderr).  A child still running after CHILD_TIMEOUT is killed."""
    read_fd, write_fd = os.pipe()
    err = tempfile.TemporaryFile()
    pid = os.fork()
    if pid == 0:  # the child
        status = 1
        try:
            os.close(read_fd)
            os.dup2(err.fileno(), 2)
            sys.stderr = open(2, "w", buffering=1, closefd=False)
            with open(write_fd, "w", buffering=1) as out:

                def report(*items):
                    out.write(json.dumps(items) + "\n")

                body(report)
            status = 0
        except BaseException:  # noqa: BLE001 - reported through stderr
            traceback.print_exc()
            sys.stderr.flush()
        finally:
            os._exit(status)

    os.close(write_fd)
    received = b""
    killed = False
    deadline = time.monotonic() + CHILD_TIMEOUT
    with open(read_fd, "rb", buffering=0) as pipe:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.kill(pid, signal.SIGKILL)
                killed = True
                break
            ready, _, _ = select.select([pipe], [], [], left)
            if ready:
                chunk = pipe.read(65536)
                if not chunk:
                    break
                received += chunk
    _, status = os.waitpid(pid, 0)
    err.seek(0)
    stderr = err.read().decode(errors="replace")
    err.close()
    reports = [json.loads(line) for line in received.decode().splitlines()]
    facts = f"child status {status:#x}, killed={killed}\nreports: {reports}\nstderr:\n{stderr}"
    if killed:
        pytest.fail(f"the child hung for {CHILD_TIMEOUT} s\n{facts}")
    if status != 0:
        pytest.fail(f"the child failed\n{facts}")
    return reports, facts


def assert_refused(reports, names, facts):
    """Every use in `names` was refused with the error that sends the caller to a new session."""
    refused = {name: result for name, result in reports if name in names}
    assert list(refused) == list(names), facts
    for name, result in refused.items():
        assert result[:2] == ["error", "velmora._core.dispatch.InvalidTokenError"], f"{name}: {result}\n{facts}"
        message = result[2]
        assert FOREIGN in message and NEW_SESSION in message, f"{name}: {message}"
        assert f"(pid {os.getpid()})" in message, message


def test_a_blocking_session_is_refused_in_a_forked_child_and_keeps_serving_the_parent(dispatch):
    with ApiServer() as server, ApiServer() as other:
        token = dispatch.new_session(api_key=server.api_key, base_url=server.base_url, timeout=2.0)
        try:
            # The session's connection to the server is open when the process forks.
            assert dispatch.call(token, "meta.health")["data"] == [{"healthy": True}]
            seen = len(server.requests)

            def child(report):
                from velmora._core import dispatch as d

                for name, use in BLOCKING_USES.items():
                    report(name, outcome(lambda: use(d, token)))
                report("still registered", token in d._SESSIONS.values())
                # A session of the child's own works.
                own = d.new_session(api_key=other.api_key, base_url=other.base_url, timeout=2.0)
                report("own call", d.call(own, "meta.health")["data"])
                d.close(own)
                report("own closed", True)

            reports, facts = run_child(child)
            assert_refused(reports, list(BLOCKING_USES), facts)
            assert ["still registered", True] in reports, facts
            assert ["own call", [{"healthy": True}]] in reports, facts
            assert ["own closed", True] in reports, facts
            assert len(server.requests) == seen, f"the child sent on the parent's session: {server.requests[seen:]}"
            assert [r.path for r in other.requests] == ["/health"]

            # The parent's session, its portal and its connections are untouched.
            assert dispatch.call(token, "meta.health")["data"] == [{"healthy": True}]
            assert len(server.requests) == seen + 1
        finally:
            dispatch.close(token)


def test_an_async_session_is_refused_in_a_forked_child_and_keeps_serving_the_parent(dispatch):
    loop = asyncio.new_event_loop()
    try:
        with ApiServer() as server:
            token = loop.run_until_complete(
                dispatch.new_async_session(api_key=server.api_key, base_url=server.base_url, timeout=2.0)
            )
            try:
                assert loop.run_until_complete(dispatch.acall(token, "meta.health"))["data"] == [{"healthy": True}]
                seen = len(server.requests)

                def child(report):
                    from velmora._core import dispatch as d

                    for name, use in ASYNC_USES.items():
                        report(name, outcome(lambda: use(d, token)))

                reports, facts = run_child(child)
                assert_refused(reports, list(ASYNC_USES), facts)
                assert len(server.requests) == seen, f"the child sent on the parent's session: {server.requests[seen:]}"
                assert loop.run_until_complete(dispatch.acall(token, "meta.health"))["data"] == [{"healthy": True}]
            finally:
                loop.run_until_complete(dispatch.aclose(token))
    finally:
        loop.close()


def test_a_portal_in_a_forked_child_fails_at_once_and_closing_it_leaves_the_parents_alone():
    portal = Portal()
    try:

        async def answer():
            return os.getpid()

        assert portal.call(answer) == os.getpid()

        def child(report):
            report("closed", portal.closed)
            report("call", outcome(lambda: portal.call(answer)))
            portal.close()
            portal.close()
            report("closed after close", portal.closed)

        reports, facts = run_child(child)
        assert ["closed", True] in reports, facts
        call = next(result for name, result in reports if name == "call")
        assert call[:2] == ["error", "velmora._core.runtime.portal.PortalClosedError"], facts
        assert f"(pid {os.getpid()})" in call[2], facts
        assert ["closed after close", True] in reports, facts
        # The parent's loop and thread still serve.
        assert not portal.closed
        assert portal.call(answer) == os.getpid()
    finally:
        portal.close()


def _use_inherited(token, conn, stderr_path):
    """The target of a multiprocessing child: uses the parent's session once."""
    with open(stderr_path, "w", buffering=1) as err:
        os.dup2(err.fileno(), 2)
        sys.stderr = err
        from velmora._core import dispatch

        conn.send(outcome(lambda: dispatch.call(token, "meta.health")))
        conn.send(outcome(lambda: dispatch.close(token)))


def test_multiprocessing_fork_child_gets_the_error_instead_of_hanging(dispatch, tmp_path):
    context = multiprocessing.get_context("fork")
    stderr_path = tmp_path / "child-stderr.txt"
    with ApiServer() as server:
        token = dispatch.new_session(api_key=server.api_key, base_url=server.base_url, timeout=2.0)
        try:
            dispatch.call(token, "meta.health")
            seen = len(server.requests)
            receiving, sending = context.Pipe(duplex=False)
            process = context.Process(target=_use_inherited, args=(token, sending, str(stderr_path)))
            process.start()
            sending.close()
            results = []
            deadline = time.monotonic() + CHILD_TIMEOUT
            while len(results) < 2 and receiving.poll(max(0.0, deadline - time.monotonic())):
                try:
                    results.append(receiving.recv())
                except EOFError:
                    break
            process.join(max(0.0, deadline - time.monotonic()))
            if process.is_alive():
                process.kill()
                process.join()
            stderr = stderr_path.read_text() if stderr_path.exists() else ""
            facts = f"exit code {process.exitcode}\nresults: {results}\nstderr:\n{stderr}"
            assert process.exitcode == 0, facts
            assert len(results) == 2, facts
            for result in results:
                assert result[:2] == ["error", "velmora._core.dispatch.InvalidTokenError"], facts
                assert NEW_SESSION in result[2], facts
            assert len(server.requests) == seen
            assert dispatch.call(token, "meta.health")["data"] == [{"healthy": True}]
        finally:
            dispatch.close(token)

