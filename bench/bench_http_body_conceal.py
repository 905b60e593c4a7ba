"""Cost of keeping the API key out of a success body: `Transport.request`
of a 20,000-row page against a bare httpx `request()` + `.json()` of the
same bytes, both through the same mock transport, for the bodies that
cannot quote the key (plain text, Vietnamese as UTF-8, Vietnamese escaped
as \\uXXXX, text whose &, < and > an encoder escaped as Go's standard one
does) and for a body that quotes it (walked and cleaned).

    PYTHONPATH=src python bench/bench_http_body_conceal.py [--scale 1.0] [--against OLD/src]

Batches of the two sides alternate in adjacent pairs (the order flipped
every pair); the figures are the median times per request and the median of
the ratios of the pairs.  With --against, the same measurement runs first
in a child interpreter on that build (PYTHONPATH=OLD/src), so that both
builds are measured in one run, on the same bodies."""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

import httpx

GOAL = 1.10
KEY = "sk-bench-0123456789abcdef"
ROWS = 20_000


def _page(note: str) -> dict:
    return {
        "data": [
            {"symbol": f"S{i % 500:03d}", "date": "2024-03-01", "close": 27000.5 + i, "note": note}
            for i in range(ROWS)
        ],
        "meta": {"next_cursor": None},
    }


def go_style(value) -> bytes:
    """JSON as Go's standard encoder writes it: &, < and > escaped."""
    text = json.dumps(value, ensure_ascii=False)
    return text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e").encode()


BODIES = {
    "plain text": json.dumps(_page("matched at open")).encode(),
    "Vietnamese UTF-8": json.dumps(_page("khớp lệnh đầu phiên"), ensure_ascii=False).encode(),
    "Vietnamese \\uXXXX": json.dumps(_page("khớp lệnh đầu phiên")).encode(),
    "HTML-escaped": go_style(_page("Lãi & lỗ <b>quý</b>")),
    "quotes the key": json.dumps(_page(f"sent with {KEY}")).encode(),
}
WALKED = "quotes the key"


async def _pairs(body: bytes, pairs: int, batch: int) -> tuple[float, float, float]:
    from velmora._core.config import Config
    from velmora._core.transport.http import Transport

    mock = httpx.MockTransport(lambda request: httpx.Response(200, content=body))
    transport = Transport(Config(KEY, base_url="http://api.test/v1", transport=mock))
    bare = httpx.AsyncClient(base_url="http://api.test/v1", headers={"X-API-Key": KEY}, transport=mock)

    async def ours() -> None:
        await transport.request("GET", "/page")

    async def theirs() -> None:
        (await bare.request("GET", "/page")).json()

    async def timed(one) -> float:
        start = time.perf_counter()
        for _ in range(batch):
            await one()
        return (time.perf_counter() - start) / batch

    await ours(), await theirs()  # warm
    mine, ref, ratios = [], [], []
    for i in range(pairs):
        if i % 2:
            b, a = await timed(theirs), await timed(ours)
        else:
            a, b = await timed(ours), await timed(theirs)
        mine.append(a)
        ref.append(b)
        ratios.append(a / b)
    await transport.aclose()
    await bare.aclose()
    return statistics.median(mine), statistics.median(ref), statistics.median(ratios)


def measure(scale: float) -> list[dict]:
    pairs = max(3, round(10 * scale))
    rows = []
    for name, body in BODIES.items():
        ours, theirs, ratio = asyncio.run(_pairs(body, pairs, batch=3))
        rows.append(
            {
                "benchmark": f"success body, {name}",
                "measured": f"{ours * 1e3:.1f} ms",
                "reference": f"{theirs * 1e3:.1f} ms (bare httpx + .json())",
                "ratio": ratio,
                "goal": "—" if name == WALKED else f"≤ {GOAL:.2f}",
                "met": None if name == WALKED else ratio <= GOAL,
            }
        )
    return rows


def run(scale: float = 1.0, against: str | None = None) -> list[dict]:
    rows = []
    if against:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(against))
        child = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--scale", str(scale), "--rows"],
            env=env,
            capture_output=True,
            text=True,
        )
        if child.returncode != 0:
            raise SystemExit(f"the build at {against} failed (status {child.returncode}):\n{child.stderr}")
        for row in json.loads(child.stdout):
            row["benchmark"] += " [before]"
            rows.append(row)
    for row in measure(scale):
        if against:
            row["benchmark"] += " [after]"
        rows.append(row)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the number of batch pairs")
    parser.add_argument("--against", help="the src folder of another build, measured first in a child interpreter")
    parser.add_argument("--rows", action="store_true", help=argparse.SUPPRESS)  # the child's JSON rows
    args = parser.parse_args()
    if args.rows:
        print(json.dumps(measure(args.scale)))
        return
    from table import print_table

    print_table(run(args.scale, args.against))


if __name__ == "__main__":
    main()
