"""Import: the thirteen native modules against pandas alone.

    python bench/bench_import.py [--repeat 9]     # the installed package
    PYTHONPATH=src python bench/bench_import.py  # an in-place build

Each sample is a fresh interpreter that times, with `time.perf_counter`,
either the import of all thirteen modules of `velmora._core` (which bring
httpx with the transport, and must load no heavy package: pandas, numpy,
TA-Lib, pyarrow) or the import of pandas alone.  The two kinds of samples
alternate; the figures are medians.  Interpreter start-up is left out of
both.  For scale, `import httpx` alone is timed the same way.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys

MODULES = (
    "config", "endpoints.registry", "pacer", "transport.http", "transport.retry", "planner",
    "cache.store", "normalize.schema", "dispatch", "watchlist", "calendar.trading", "ta.call", "ta.patterns",
)
HEAVY = ("pandas", "numpy", "talib", "pyarrow", "scipy")

_PROBE = """
import json, sys, time
start = time.perf_counter()
{imports}
elapsed = time.perf_counter() - start
heavy = [name for name in {heavy!r} if name in sys.modules]
print(json.dumps({{"seconds": elapsed, "heavy": heavy, "modules": len(sys.modules)}}))
"""


def _sample(imports: str) -> dict:
    # The child inherits the environment (PYTHONPATH included), so it imports
    # the package that this interpreter imports: the installed one, or an
    # in-place build under PYTHONPATH=src.
    code = _PROBE.format(imports=imports, heavy=HEAVY)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(scale: float = 1.0, repeat: int = 9) -> list[dict]:
    repeat = max(3, round(repeat * scale))
    ours_code = "\n".join(f"import velmora._core.{name}" for name in MODULES)
    theirs_code = "import pandas"
    httpx_code = "import httpx"
    for code in (ours_code, theirs_code, httpx_code):
        _sample(code)  # fill the file-system cache
    ours, theirs, httpx_alone = [], [], []
    heavy: set[str] = set()
    for i in range(repeat):
        order = [(ours_code, ours), (theirs_code, theirs), (httpx_code, httpx_alone)]
        if i % 2:
            order.reverse()
        for code, times in order:
            sample = _sample(code)
            times.append(sample["seconds"])
            if code is ours_code:
                heavy.update(sample["heavy"])
    a, b = statistics.median(ours), statistics.median(theirs)
    ratio = a / b
    return [{
        "benchmark": f"import, all {len(MODULES)} modules",
        "measured": f"{a * 1e3:.1f} ms" + (f", loads {', '.join(sorted(heavy))}" if heavy else ", no heavy pkg"),
        "reference": f"{b * 1e3:.1f} ms (import pandas)",
        "ratio": ratio,
        "goal": "< 1.00x, no heavy pkg",
        "met": ratio < 1.0 and not heavy,
        "note": f"import: httpx alone takes {statistics.median(httpx_alone) * 1e3:.1f} ms of the "
                f"{a * 1e3:.1f} ms (the transport imports it at load)",
    }]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    from table import print_table

    print_table(run(1.0, args.repeat))


if __name__ == "__main__":
    main()
