"""Loads every native module of velmora._core and prints what it offers."""

import importlib

import velmora

MODULES = [
    "config",
    "endpoints.registry",
    "pacer",
    "transport.http",
    "transport.retry",
    "planner",
    "cache.store",
    "normalize.schema",
    "dispatch",
    "watchlist",
    "calendar.trading",
    "ta.call",
    "ta.patterns",
]


def main() -> None:
    print(f"velmora {velmora.__version__}")
    for name in MODULES:
        module = importlib.import_module(f"velmora._core.{name}")
        public = sorted(n for n in vars(module) if not n.startswith("_"))
        print(f"  velmora._core.{name:<20} {', '.join(public) or '-'}")


if __name__ == "__main__":
    main()
