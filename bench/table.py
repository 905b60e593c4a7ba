"""The table that the benchmarks print: one row a measurement, the ratio of
the project's figure to its reference's and whether the goal is met."""

from __future__ import annotations

COLUMNS = ("benchmark", "measured", "reference", "ratio", "goal", "met")


def _cell(row: dict, column: str) -> str:
    value = row.get(column)
    if column == "ratio":
        return "—" if value is None else f"{value:.3f}"
    if column == "met":
        return "—" if value is None else ("yes" if value else "NO")
    return str(value)


def print_table(rows: list[dict]) -> None:
    cells = [[_cell(row, c) for c in COLUMNS] for row in rows]
    widths = [max(len(c), *(len(r[i]) for r in cells)) if cells else len(c) for i, c in enumerate(COLUMNS)]
    line = "  ".join(c.ljust(w) for c, w in zip(COLUMNS, widths))
    print(line)
    print("  ".join("-" * w for w in widths))
    for r in cells:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)))
    notes = [row["note"] for row in rows if row.get("note")]
    if notes:
        print()
        for note in notes:
            print(f"  * {note}")
