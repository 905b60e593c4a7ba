"""The exceptions chained to an error, for the tests that look at all of
them (the secrecy tests)."""

from __future__ import annotations


def chain(error: BaseException | None) -> list[BaseException]:
    """The error and every exception reachable from it through causes and
    contexts, each once."""
    seen: list[BaseException] = []
    pending = [error]
    while pending:
        e = pending.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        pending += [e.__cause__, e.__context__]
    return seen
