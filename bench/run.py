"""Runs the request-side benchmarks and prints one table.

    PYTHONPATH=src python bench/run.py            # all five, about 2 minutes
    PYTHONPATH=src python bench/run.py --all      # and the candlestick scan (+30 s)
    PYTHONPATH=src python bench/run.py --only transport,cache --scale 0.5

Each benchmark measures the project against a reference in the same run and
reports the ratio of the medians over repeated runs:

    transport  Transport.request vs bare httpx request + .json(), 1 and 64 concurrent
    pacing     achieved rate against a windowed quota told in rate-limit headers, 429 count
    planner    gather_pages over 1,000 symbols vs ceil(chunks / concurrency) x latency,
               and vs the same requests through bare httpx under a semaphore
    cache      get_or_fetch hits vs dict look-up + copy.deepcopy; single flight
    import     the thirteen modules vs pandas alone, each in a fresh interpreter
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

# numpy's BLAS threads are of no use here and only add noise to the timings.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from table import print_table  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--all", action="store_true", help="also run bench_patterns.py (about 30 s)")
    parser.add_argument("--only", default="", help="comma-separated subset of: transport,pacing,planner,cache,import")
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the repetitions (and pacing windows)")
    args = parser.parse_args()
    chosen = [name for name in args.only.split(",") if name] or ["transport", "pacing", "planner", "cache", "import"]

    from _server import LoopbackServer

    rows: list[dict] = []
    started = time.perf_counter()
    server = LoopbackServer().start() if {"transport", "pacing", "planner"} & set(chosen) else None
    try:
        for name in chosen:
            t0 = time.perf_counter()
            if name == "transport":
                import bench_transport

                rows += bench_transport.run(args.scale, server=server)
            elif name == "pacing":
                import bench_pacing

                rows += bench_pacing.run(args.scale, server=server)
            elif name == "planner":
                import bench_planner

                rows += bench_planner.run(args.scale, server=server)
            elif name == "cache":
                import bench_cache

                rows += bench_cache.run(args.scale)
            elif name == "import":
                import bench_import

                rows += bench_import.run(args.scale)
            else:
                raise SystemExit(f"unknown benchmark {name!r}")
            print(f"[{name}: {time.perf_counter() - t0:.1f} s]", file=sys.stderr, flush=True)
    finally:
        if server is not None:
            server.stop()

    print()
    print_table(rows)
    print(f"\n({time.perf_counter() - started:.0f} s; medians over repeated runs; ratio = measured / reference)")

    if args.all:
        print("\n--- bench_patterns.py ---", flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "bench_patterns.py")], check=False)


if __name__ == "__main__":
    main()
