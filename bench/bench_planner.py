"""Planner: `gather_pages` over 1,000 symbols against the ideal schedule.

    PYTHONPATH=src python bench/bench_planner.py [--latency 0.05] [--repeat 7]

The loopback server answers at most 20 codes per request (400 beyond) after a
fixed latency, and its handshake says so (`max_symbols_per_request` 20).  A
minimal engine (a handshake asked once and kept, `call` as one
`Transport.request`, the `Config` of the transport) hands `gather_pages`
1,000 codes: 50 chunks under the default `max_concurrency` of 8.  The ideal is
`ceil(chunks / max_concurrency) x latency`; the figure is the median wall
time of `--repeat` runs after one warm-up run (which also makes the
handshake).  The server's own count checks that every chunk was asked once
and that no more than `max_concurrency` requests were in flight.
"""

from __future__ import annotations

import argparse
import asyncio
import math
import statistics
import time
from typing import Any

from _server import LoopbackServer
from velmora._core.config import resolve
from velmora._core.planner import gather_pages
from velmora._core.transport.http import Transport

GOAL = 1.10
SYMBOLS = [f"S{i:04d}" for i in range(1000)]


class BenchEngine:
    """What `gather_pages` needs of an engine, over one transport."""

    def __init__(self, config: Any) -> None:
        self.config = config
        self._transport = Transport(config)
        self._handshake: Any = None

    async def ensure_handshake(self) -> Any:
        if self._handshake is None:
            self._handshake = await self._transport.request("GET", "/handshake")
        return self._handshake

    async def call(self, op_id: str, **kwargs: Any) -> Any:
        return await self._transport.request("GET", "/quotes", params=kwargs)

    async def aclose(self) -> None:
        await self._transport.aclose()


class SleepEngine:
    """The same engine without HTTP: each call only waits the latency, so
    the planner's own cost is all that separates it from the ideal."""

    def __init__(self, config: Any, latency: float) -> None:
        self.config = config
        self.latency = latency
        self.calls = 0
        self.active = 0
        self.peak = 0

    async def ensure_handshake(self) -> Any:
        return {"limits": {"max_symbols_per_request": 20}}

    async def call(self, op_id: str, **kwargs: Any) -> Any:
        self.calls += 1
        self.active += 1
        self.peak = max(self.peak, self.active)
        await asyncio.sleep(self.latency)
        self.active -= 1
        codes = kwargs["symbols"].split(",")
        if len(codes) > 20:
            raise RuntimeError(f"{len(codes)} codes in one call")
        return {"data": [{"symbol": c, "price": 10_000} for c in codes], "meta": {}}

    async def aclose(self) -> None:
        pass


async def measure(base_url: str | None, repeat: int, latency: float = 0.0) -> tuple[list[float], int]:
    config = resolve(api_key="bench-key", base_url=base_url or "http://127.0.0.1:9/v1")
    engine = BenchEngine(config) if base_url else SleepEngine(config, latency)
    times = []
    try:
        for round_ in range(repeat + 1):
            start = time.perf_counter()
            pages = await gather_pages(engine, "bench.quotes", symbols=SYMBOLS, params={"adjusted": "true"})
            elapsed = time.perf_counter() - start
            rows = sum(len(page["data"]) for page in pages)
            if rows != len(SYMBOLS):
                raise RuntimeError(f"planner returned {rows} rows for {len(SYMBOLS)} symbols")
            if round_:
                times.append(elapsed)
    finally:
        await engine.aclose()
    return times, engine.config.max_concurrency


def run(scale: float = 1.0, server: LoopbackServer | None = None, latency: float = 0.05,
        repeat: int = 7) -> list[dict]:
    repeat = max(3, round(repeat * scale))
    chunks = math.ceil(len(SYMBOLS) / 20)
    rows = []

    # The planner alone, over an engine that only waits.
    times, concurrency = asyncio.run(measure(None, repeat, latency))
    ideal = math.ceil(chunks / concurrency) * latency
    measured = statistics.median(times)
    rows.append({
        "benchmark": f"planner alone (engine only waits), {chunks} chunks / {concurrency}",
        "measured": f"{measured * 1e3:.1f} ms",
        "reference": f"{ideal * 1e3:.1f} ms ideal ({math.ceil(chunks / concurrency)} x {latency * 1e3:g} ms)",
        "ratio": measured / ideal,
        "goal": f"<= {GOAL:.2f}x",
        "met": measured / ideal <= GOAL,
    })

    own = server is None
    server = server or LoopbackServer().start()
    try:
        server.control("quotes", latency=latency, max_symbols=20)
        times, concurrency = asyncio.run(measure(server.base_url, repeat))
        stats = server.control("stats")
    finally:
        if own:
            server.stop()
    ideal = math.ceil(chunks / concurrency) * latency
    measured = statistics.median(times)
    ratio = measured / ideal
    expected_requests = (repeat + 1) * chunks
    sound = stats["quotes"] == expected_requests and stats["quotes_refused"] == 0 \
        and stats["quotes_peak"] <= concurrency
    note = None
    if not sound:
        note = f"planner: server saw {stats['quotes']} requests (expected {expected_requests}), " \
               f"{stats['quotes_refused']} refused, peak {stats['quotes_peak']} in flight"
    if ratio > GOAL:
        per_request = (measured - ideal) / chunks
        note = (note + "; " if note else "") + (
            f"planner over HTTP: {(measured - ideal) * 1e3:.0f} ms over the ideal, "
            f"{per_request * 1e3:.2f} ms per request: the client's CPU time per request "
            f"(httpx, then the transport) queues within each round of {concurrency}")
    rows.append({
        "benchmark": f"planner over loopback HTTP, {chunks} chunks / {concurrency}",
        "measured": f"{measured * 1e3:.1f} ms",
        "reference": f"{ideal * 1e3:.1f} ms ideal ({math.ceil(chunks / concurrency)} x {latency * 1e3:g} ms)",
        "ratio": ratio,
        "goal": f"<= {GOAL:.2f}x",
        "met": ratio <= GOAL and sound,
        "note": note,
    })
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency", type=float, default=0.05)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    from run import print_table

    print_table(run(1.0, None, args.latency, args.repeat))


if __name__ == "__main__":
    main()
