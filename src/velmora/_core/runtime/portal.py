"""The portal: an event loop on a thread of its own, for blocking callers.

A blocking client session runs its engine on a portal. `call(fn)` runs the
coroutine function `fn` on the portal's loop and blocks the calling thread
until it finishes, returning its result or raising its exception unchanged.

A portal serves the process that made it. A child made by `fork()` inherits
a copy of the portal but not its thread: there `call` fails at once, the
portal counts as closed, and closing it touches neither the loop nor the
thread of the parent.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import os
import sys
import threading
from collections.abc import Awaitable, Callable
from typing import TypeVar

__all__ = ["Portal", "PortalClosedError"]

T = TypeVar("T")

# How long a blocked caller waits before the interpreter looks at pending
# signals again (seconds).
_SIGNAL_SLICE = 0.1


class PortalClosedError(RuntimeError):
    """The portal was shut down before or while a call ran."""


class Portal:
    """An event loop running on its own daemon thread."""

    def __init__(self) -> None:
        self._pid = os.getpid()
        self._loop = asyncio.new_event_loop()
        self._lock = threading.Lock()
        self._closed = False
        started = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(started,), name="velmora-portal", daemon=True)
        self._thread.start()
        started.wait()

    def _serve(self, started: threading.Event) -> None:
        loop = self._loop
        asyncio.set_event_loop(loop)
        loop.call_soon(started.set)
        try:
            loop.run_forever()
            # Shut down: whatever still runs is cancelled and allowed to
            # clean up, so that no blocked caller waits for ever.
            tasks = asyncio.all_tasks(loop)
            for task in tasks:
                task.cancel()
            if tasks:
                loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            asyncio.set_event_loop(None)
            loop.close()

    def _foreign(self) -> bool:
        """True in a process other than the one that made the portal (a forked child)."""
        return os.getpid() != self._pid

    @property
    def closed(self) -> bool:
        """True once the portal has been shut down, and always in another process."""
        return self._closed or self._foreign()

    def call(self, fn: Callable[[], Awaitable[T]]) -> T:
        """Runs `fn()` on the portal's loop and waits for its outcome."""
        # Before the lock: another thread of the parent may have held it at
        # the fork, and the child's copy of it stays taken for ever.
        if self._foreign():
            raise PortalClosedError(
                f"Portal thuộc tiến trình khác (pid {self._pid}): luồng và event loop của nó "
                f"không tồn tại trong tiến trình này (pid {os.getpid()})."
            )
        if threading.current_thread() is self._thread:
            raise RuntimeError(
                "Portal.call được gọi từ chính luồng của portal: lời gọi này sẽ tự chặn mãi mãi. "
                "Hãy dùng `await` trực tiếp."
            )

        async def run() -> T:
            return await fn()

        with self._lock:
            if self._closed:
                raise PortalClosedError("Portal đã đóng; phiên làm việc này không dùng được nữa.")
            future = asyncio.run_coroutine_threadsafe(run(), self._loop)
        # Wait in slices. A blocked lock acquire is woken by a signal only
        # when the kernel hands the signal to this very thread, and not at all
        # when it arrives just before the wait starts: Ctrl-C delivered to the
        # portal's thread (or to a library's worker thread) would then go
        # unnoticed until the call ended. Between slices the interpreter runs
        # its signal handlers, so KeyboardInterrupt is raised here promptly.
        while not concurrent.futures.wait((future,), timeout=_SIGNAL_SLICE).done:
            pass
        try:
            return future.result()
        except concurrent.futures.CancelledError:
            if self._closed:
                raise PortalClosedError("Portal đã đóng trong khi lời gọi đang chạy.") from None
            raise

    def close(self) -> None:
        """Shuts the portal down; blocked callers are woken with an error.

        Closing twice is harmless. In another process it only marks this
        copy closed: the loop and the thread belong to the parent."""
        if self._foreign():
            self._closed = True
            return
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self._loop.call_soon_threadsafe(self._loop.stop)
        if threading.current_thread() is not self._thread:
            self._thread.join()

    def __repr__(self) -> str:
        return f"<Portal {'closed' if self._closed else 'open'}>"

    def __del__(self) -> None:
        # A portal that nobody closed still stops its thread.
        if not sys.is_finalizing():
            try:
                self.close()
            except Exception:
                pass
