"""Transport overhead: `Transport.request` against bare httpx.

    PYTHONPATH=src python bench/bench_transport.py [--scale 1.0]

One logical GET of a small envelope (10 daily bars, about 1 KB of JSON,
rate-limit headers of an unlimited quota) against the loopback server, made
through `Transport.request` and through a bare `httpx.AsyncClient.request()`
followed by `.json()`, with the same client settings (base URL, headers,
timeouts) and warm connection pools.  At 1 concurrent request a batch of 50
is sequential; at 64, 64 workers send 2 requests each.  Batches of the two
sides alternate in adjacent pairs (the order flipped every pair), so that
the drift of a shared, noisy machine falls on both alike: the figures are
the median times per request and the median of the ratios of the pairs.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import time
from collections.abc import Awaitable, Callable

import httpx

from _server import LoopbackServer
from velmora._core.config import resolve
from velmora._core.transport.http import Transport
from velmora._version import __version__

GOAL = 1.10
PATH = "/echo"


def _bare_client(config) -> httpx.AsyncClient:
    """An httpx client with the transport's own settings and headers."""
    return httpx.AsyncClient(
        base_url=config.base_url,
        timeout=httpx.Timeout(config.timeout, connect=10.0),
        headers={
            "X-API-Key": config.api_key,
            "User-Agent": f"velmora/{__version__} python-httpx/{httpx.__version__}",
            "Accept": "application/json",
            "Accept-Encoding": "gzip",
            "X-Velmora-Contract-Major": "1",
        },
        follow_redirects=False,
    )


async def _batch(one: Callable[[], Awaitable[object]], total: int, concurrency: int) -> float:
    """Seconds per request for `total` requests spread over `concurrency` workers."""
    share = total // concurrency

    async def worker() -> None:
        for _ in range(share):
            await one()

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return (time.perf_counter() - start) / (share * concurrency)


async def measure(base_url: str, concurrency: int, batch: int, pairs: int) -> tuple[float, float, float]:
    """Median seconds per request through the transport and through bare httpx,
    and the median of the ratios of adjacent batches."""
    config = resolve(api_key="bench-key", base_url=base_url)
    transport = Transport(config)
    bare = _bare_client(config)

    async def through_transport() -> object:
        return await transport.request("GET", PATH)

    async def through_httpx() -> object:
        response = await bare.request("GET", PATH, params=None, json=None)
        return response.json()

    try:
        # Warm both pools and the bucket's knowledge of the quota.
        for one in (through_transport, through_httpx):
            await _batch(one, max(concurrency * 4, 100), concurrency)
        ours: list[float] = []
        theirs: list[float] = []
        ratios: list[float] = []
        for pair in range(pairs):
            if pair % 2:
                theirs.append(await _batch(through_httpx, batch, concurrency))
                ours.append(await _batch(through_transport, batch, concurrency))
            else:
                ours.append(await _batch(through_transport, batch, concurrency))
                theirs.append(await _batch(through_httpx, batch, concurrency))
            ratios.append(ours[-1] / theirs[-1])
    finally:
        await transport.aclose()
        await bare.aclose()
    return statistics.median(ours), statistics.median(theirs), statistics.median(ratios)


# (concurrency, requests per batch, pairs of batches)
LEVELS = ((1, 50, 41), (64, 128, 21))


def run(scale: float = 1.0, server: LoopbackServer | None = None) -> list[dict]:
    rows = []
    own = server is None
    server = server or LoopbackServer().start()
    try:
        for concurrency, batch, pairs in LEVELS:
            pairs = max(3, int(pairs * scale)) | 1
            ours, theirs, ratio = asyncio.run(measure(server.base_url, concurrency, batch, pairs))
            rows.append({
                "benchmark": f"transport, {concurrency} concurrent",
                "measured": f"{ours * 1e6:.0f} µs/req",
                "reference": f"{theirs * 1e6:.0f} µs/req (httpx)",
                "ratio": ratio,
                "goal": f"<= {GOAL:.2f}x",
                "met": ratio <= GOAL,
            })
    finally:
        if own:
            server.stop()
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the number of batch pairs")
    args = parser.parse_args()
    from table import print_table

    print_table(run(args.scale))


if __name__ == "__main__":
    main()
