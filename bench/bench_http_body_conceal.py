"""Cost of concealing the API key in a success body: a 20,000-row page
decoded by the transport, with bytes that cannot hold the key (plain, and
Vietnamese text escaped as ASCII JSON: not walked) and with an escape of an
ASCII letter, which could spell the key (walked), against the bare decode.
Run: PYTHONPATH=src python bench/bench_http_body_conceal.py"""

from __future__ import annotations

import asyncio
import json
import time

import httpx

from velmora._core.config import Config
from velmora._core.transport import http as transport_http

ROWS = [{"symbol": f"S{i % 500:03d}", "date": "2024-03-01", "close": 27000.5 + i, "note": "ok"} for i in range(20_000)]
PLAIN = json.dumps({"data": ROWS}).encode()
VIETNAMESE = json.dumps({"data": ROWS, "meta": {"unit": "đồng"}}).encode()  # ensure_ascii: \u0111\u1ed3ng
ESCAPED = json.dumps({"data": ROWS, "meta": {"unit": "\x7f"}}).encode()  # \u007f: an escape of ASCII


async def timed(body: bytes, n: int = 20) -> float:
    t = transport_http.Transport(
        Config("sk-bench-key", base_url="http://api.test/v1", transport=httpx.MockTransport(lambda r: httpx.Response(200, content=body)))
    )
    await t.request("GET", "/q")
    start = time.perf_counter()
    for _ in range(n):
        await t.request("GET", "/q")
    await t.aclose()
    return (time.perf_counter() - start) / n


def main() -> None:
    bare = min(timed_json(PLAIN) for _ in range(3))
    for name, body in (("plain", PLAIN), ("vietnamese", VIETNAMESE), ("ascii escape", ESCAPED)):
        per = min(asyncio.run(timed(body)) for _ in range(3))
        print(f"{name:>12}: {per * 1e3:6.1f} ms per request (json.loads alone {bare * 1e3:.1f} ms)")


def timed_json(body: bytes, n: int = 20) -> float:
    start = time.perf_counter()
    for _ in range(n):
        json.loads(body)
    return (time.perf_counter() - start) / n


if __name__ == "__main__":
    main()
