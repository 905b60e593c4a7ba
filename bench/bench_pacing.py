"""Pacing: the token bucket against a server's windowed quota.

    PYTHONPATH=src python bench/bench_pacing.py [--limit 200] [--window 4] [--windows 4] [--workers 1,8,64]
                                                [--runs 1]

The loopback server allows `limit` requests in each window of `window`
seconds, counted from the moment the run starts, and says so in every answer
(`X-Pacer-Limit`, `X-Pacer-Remaining` and `X-Pacer-Reset` in seconds until
the window ends, with fractions); a request over the quota gets 429 with
`Retry-After`.  A fresh `Transport` (default `Config`) is driven by
`workers` tasks that send requests back to back (1; 8, the default
`max_concurrency`; 64, several callers sharing one client) for `windows` + 1
windows; the first window, in which the bucket learns the quota, is left
out: the bucket lets its requests through before it knows the quota, and
their 429s are reported apart.  A worker whose request fails counts the
error by its class, yields to the event loop once and goes on; the longest
time one request took (bucket wait included) is reported too.  `--runs`
repeats each measurement, one row a run, for the 429s that show in some runs
only (a busy machine).

The bucket is built for a quota per day: the server's window here stands
for one day compressed to `window` seconds, and the bucket's two time
constants are compressed with it for the run (`WINDOW_SECONDS` = `window`,
`_EXHAUSTED_RESET_FLOOR` = 5 s x `window` / 1 day; the module reads both at
each use).  `--as-shipped` keeps them as they are: with windows shorter than
the 5-second floor, a window whose last request the server reports as
exhausted then costs the whole next window.  Reported: the requests the server
accepted per window as a share of the quota (median over the windows, and
the worst window), the number of 429 answers after the first window, and
in the first one.

`--headers` measures instead what one response's rate-limit headers cost the
transport (`Transport._absorb_headers`, which fills `rate_limit` and teaches
the bucket), against the same transport whose bucket is handed the whole
header mapping to read again (what a bucket with an `observe` of its own
gets).
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import time
import timeit

import httpx

from _server import LoopbackServer
from velmora._core import pacer
from velmora._core.config import resolve
from velmora._core.transport.http import Transport

GOAL = 0.95


async def drive(base_url: str, workers: int, seconds: float) -> tuple[dict[str, int], float]:
    """Sends paced requests from `workers` tasks for `seconds`; counts outcomes
    and keeps the longest time one request took."""
    transport = Transport(resolve(api_key="bench-key", base_url=base_url))
    outcomes: dict[str, int] = {}
    longest = 0.0

    async def worker() -> None:
        nonlocal longest
        while True:
            began = time.perf_counter()
            try:
                await transport.request("GET", "/paced")
                name = "ok"
            except Exception as exc:  # every failure is counted by its class
                name = type(exc).__name__
                await asyncio.sleep(0)  # a failure raised before any suspension must not starve the loop
            outcomes[name] = outcomes.get(name, 0) + 1
            longest = max(longest, time.perf_counter() - began)

    tasks = [asyncio.ensure_future(worker()) for _ in range(workers)]
    try:
        await asyncio.sleep(seconds)
    finally:
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await transport.aclose()
    return outcomes, longest


def measure(server: LoopbackServer, limit: int, window: float, windows: int, workers: int,
            compress: bool = True) -> dict:
    shipped = pacer.WINDOW_SECONDS, pacer._EXHAUSTED_RESET_FLOOR
    if compress:
        pacer.WINDOW_SECONDS = float(window)
        pacer._EXHAUSTED_RESET_FLOOR = shipped[1] * window / shipped[0]
    try:
        server.control("paced", limit=limit, window=window)
        start = time.perf_counter()
        outcomes, longest = asyncio.run(drive(server.base_url, workers, (windows + 1) * window))
        elapsed = time.perf_counter() - start
    finally:
        pacer.WINDOW_SECONDS, pacer._EXHAUSTED_RESET_FLOOR = shipped
    stats = server.control("stats")
    counts = {int(k): v for k, v in stats["windows"].items()}
    shares = [counts.get(k, [0, 0])[0] / limit for k in range(1, windows + 1)]
    refused = sum(v[1] for k, v in counts.items() if k >= 1)
    return {
        "shares": shares,
        "median": statistics.median(shares),
        "worst": min(shares),
        "refused": refused,
        "learning": counts.get(0, [0, 0])[1],
        "counts": [counts.get(k, [0, 0]) for k in range(windows + 2)],
        "outcomes": outcomes,
        "longest": longest,
        "elapsed": elapsed,
    }


def run(scale: float = 1.0, server: LoopbackServer | None = None, limit: int = 200, window: float = 4.0,
        windows: int = 4, workers: tuple[int, ...] = (1, 8, 64), compress: bool = True,
        runs: int = 1) -> list[dict]:
    windows = max(2, round(windows * scale))
    rows = []
    own = server is None
    server = server or LoopbackServer().start()
    try:
        for count, run_no in ((c, r) for c in workers for r in range(1, runs + 1)):
            m = measure(server, limit, window, windows, count, compress)
            rate = m["median"] * limit / window
            note = None
            if m["refused"] or m["median"] < GOAL:
                per_window = " ".join(f"{ok}/{no}" for ok, no in m["counts"])
                note = (f"pacing, {count} workers: accepted/429 per window (from the learning window on) "
                        f"{per_window}; client outcomes {m['outcomes']}")
            rows.append({
                "benchmark": f"pacing, {count} worker{'s' if count > 1 else ''}, {windows} windows"
                             + (f", run {run_no}/{runs}" if runs > 1 else ""),
                "measured": f"{rate:.1f} req/s (worst {m['worst']:.0%}), {m['refused']} x 429 "
                            f"(first window: {m['learning']}), longest {m['longest']:.1f} s",
                "reference": f"{limit / window:.1f} req/s allowed ({limit}/{window:g} s"
                             + (")" if compress else ", constants as shipped)"),
                "ratio": m["median"],
                "goal": f">= {GOAL:.2f}, no 429",
                "met": m["median"] >= GOAL and m["refused"] == 0,
                "note": note,
            })
    finally:
        if own:
            server.stop()
    return rows


def run_headers(repeat: int = 7, number: int = 20000) -> list[dict]:
    """Best time per response of the header handling, read once and read twice."""
    transport = Transport(resolve(api_key="bench-key", base_url="http://127.0.0.1:9"))
    response = httpx.Response(200, headers={
        "Content-Type": "application/json", "Content-Length": "1024", "Date": "Mon, 01 Jan 2024 00:00:00 GMT",
        "X-Request-Id": "0f3a", "X-Pacer-Limit": "1000000", "X-Pacer-Remaining": "999999", "X-Pacer-Reset": "3600"})

    def best() -> float:
        return min(timeit.repeat(lambda: transport._absorb_headers(response), number=number, repeat=repeat)) / number

    once = best()
    transport.bucket.observe = transport.bucket.observe  # an observe of its own: gets the header mapping
    twice = best()
    return [{
        "benchmark": "rate-limit headers of one response",
        "measured": f"{once * 1e6:.2f} us (read once)",
        "reference": f"{twice * 1e6:.2f} us (read again by the bucket)",
        "ratio": once / twice,
        "goal": "< 1",
        "met": once < twice,
        "note": None,
    }]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=200)
    parser.add_argument("--window", type=float, default=4.0)
    parser.add_argument("--windows", type=int, default=4)
    parser.add_argument("--workers", default="1,8,64")
    parser.add_argument("--runs", type=int, default=1, help="measurements of each worker count")
    parser.add_argument("--as-shipped", action="store_true", help="do not compress the bucket's time constants")
    parser.add_argument("--headers", action="store_true", help="measure one response's header handling instead")
    args = parser.parse_args()
    from table import print_table

    if args.headers:
        print_table(run_headers())
        return

    workers = tuple(int(w) for w in args.workers.split(","))
    print_table(run(1.0, None, args.limit, args.window, args.windows, workers, not args.as_shipped, args.runs))


if __name__ == "__main__":
    main()
