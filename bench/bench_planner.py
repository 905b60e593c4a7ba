"""Planner: `gather_pages` over 1,000 symbols against the ideal schedule and
against the same requests sent with bare httpx.

    PYTHONPATH=src python bench/bench_planner.py [--latency 0.05] [--repeat 7]

The loopback server answers at most 20 codes per request (400 beyond) after a
fixed latency, and its handshake says so (`max_symbols_per_request` 20).  A
minimal engine (a handshake asked once and kept, `call` as one
`Transport.request`, the `Config` of the transport) hands `gather_pages`
1,000 codes: 50 chunks under the default `max_concurrency` of 8.  The ideal is
`ceil(chunks / max_concurrency) x latency`; the figure is the median wall
time of `--repeat` runs after one warm-up run (which also makes the
handshake).

The reference is what a user would write instead: the same 50 requests (the
same chunks, the same query) sent with a bare `httpx.AsyncClient` of the
transport's settings, each under an `asyncio.Semaphore` of the same
concurrency, gathered and decoded.  Rounds of the two alternate in adjacent
pairs (the order flipped every pair), so that the drift of a shared machine
falls on both alike; the ratio is the median of the ratios of the pairs.  The
server's own count checks that every chunk was asked once per round and that
no more than `max_concurrency` requests were in flight.
"""

from __future__ import annotations

import argparse
import asyncio
import math
import statistics
import time
from typing import Any

from _server import LoopbackServer
from bench_transport import _bare_client
from velmora._core.config import resolve
from velmora._core.planner import gather_pages
from velmora._core.transport.http import Transport

GOAL = 1.10
GOAL_BARE = 1.05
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


def _check(pages: list[Any]) -> None:
    rows = sum(len(page["data"]) for page in pages)
    if rows != len(SYMBOLS):
        raise RuntimeError(f"{rows} rows for {len(SYMBOLS)} symbols")


async def measure_alone(latency: float, repeat: int) -> tuple[list[float], int]:
    """Wall times of `gather_pages` over an engine that only waits."""
    config = resolve(api_key="bench-key", base_url="http://127.0.0.1:9/v1")
    engine = SleepEngine(config, latency)
    times = []
    for round_ in range(repeat + 1):
        start = time.perf_counter()
        _check(await gather_pages(engine, "bench.quotes", symbols=SYMBOLS, params={"adjusted": "true"}))
        if round_:
            times.append(time.perf_counter() - start)
    return times, config.max_concurrency


async def measure_http(base_url: str, pairs: int) -> tuple[list[float], list[float], list[float], int]:
    """Wall times of the planner's rounds and of the bare-httpx rounds, in
    adjacent pairs, with the ratio of each pair."""
    config = resolve(api_key="bench-key", base_url=base_url)
    engine = BenchEngine(config)
    bare = _bare_client(config)
    concurrency = config.max_concurrency
    size = 20  # what the handshake tells

    async def planner_round() -> list[Any]:
        return await gather_pages(engine, "bench.quotes", symbols=SYMBOLS, params={"adjusted": "true"})

    async def bare_round() -> list[Any]:
        semaphore = asyncio.Semaphore(concurrency)

        async def one(codes: list[str]) -> Any:
            async with semaphore:
                response = await bare.get("/quotes", params={"symbols": ",".join(codes), "adjusted": "true"})
                response.raise_for_status()
                return response.json()

        return list(await asyncio.gather(*(one(SYMBOLS[i:i + size]) for i in range(0, len(SYMBOLS), size))))

    async def timed(round_: Any) -> float:
        start = time.perf_counter()
        pages = await round_()
        elapsed = time.perf_counter() - start
        _check(pages)
        return elapsed

    ours: list[float] = []
    theirs: list[float] = []
    ratios: list[float] = []
    try:
        # Warm both connection pools; the planner's first round also makes the handshake.
        await timed(planner_round)
        await timed(bare_round)
        for pair in range(pairs):
            if pair % 2:
                theirs.append(await timed(bare_round))
                ours.append(await timed(planner_round))
            else:
                ours.append(await timed(planner_round))
                theirs.append(await timed(bare_round))
            ratios.append(ours[-1] / theirs[-1])
    finally:
        await engine.aclose()
        await bare.aclose()
    return ours, theirs, ratios, concurrency


def run(scale: float = 1.0, server: LoopbackServer | None = None, latency: float = 0.05,
        repeat: int = 7) -> list[dict]:
    repeat = max(3, round(repeat * scale))
    pairs = max(5, 2 * repeat) | 1
    chunks = math.ceil(len(SYMBOLS) / 20)
    rows = []

    # The planner alone, over an engine that only waits.
    times, concurrency = asyncio.run(measure_alone(latency, repeat))
    rounds = math.ceil(chunks / concurrency)
    ideal = rounds * latency
    measured = statistics.median(times)
    rows.append({
        "benchmark": f"planner alone (engine only waits), {chunks} chunks / {concurrency}",
        "measured": f"{measured * 1e3:.1f} ms",
        "reference": f"{ideal * 1e3:.1f} ms ideal ({rounds} x {latency * 1e3:g} ms)",
        "ratio": measured / ideal,
        "goal": f"<= {GOAL:.2f}x",
        "met": measured / ideal <= GOAL,
    })

    own = server is None
    server = server or LoopbackServer().start()
    try:
        server.control("quotes", latency=latency, max_symbols=20)
        ours, theirs, ratios, concurrency = asyncio.run(measure_http(server.base_url, pairs))
        stats = server.control("stats")
    finally:
        if own:
            server.stop()
    rounds = math.ceil(chunks / concurrency)
    ideal = rounds * latency
    measured = statistics.median(ours)
    bare = statistics.median(theirs)
    ratio = measured / ideal
    expected_requests = 2 * (pairs + 1) * chunks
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
            f"(httpx, then the transport) queues within each round of {concurrency}; "
            f"bare httpx is {(bare - ideal) * 1e3:.0f} ms over it")
    label = f"{chunks} chunks / {concurrency}"
    rows.append({
        "benchmark": f"planner over loopback HTTP, {label}",
        "measured": f"{measured * 1e3:.1f} ms",
        "reference": f"{ideal * 1e3:.1f} ms ideal ({rounds} x {latency * 1e3:g} ms)",
        "ratio": ratio,
        "goal": f"<= {GOAL:.2f}x",
        "met": ratio <= GOAL and sound,
        "note": note,
    })
    bare_ratio = statistics.median(ratios)
    rows.append({
        "benchmark": f"planner vs bare httpx + Semaphore, {label}",
        "measured": f"{measured * 1e3:.1f} ms",
        "reference": f"{bare * 1e3:.1f} ms (httpx, {bare / ideal:.3f}x ideal)",
        "ratio": bare_ratio,
        "goal": f"<= {GOAL_BARE:.2f}x",
        "met": bare_ratio <= GOAL_BARE and sound,
    })
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--latency", type=float, default=0.05)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    from table import print_table

    print_table(run(1.0, None, args.latency, args.repeat))


if __name__ == "__main__":
    main()
