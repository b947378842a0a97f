"""Two outputs of `bench_all.py` side by side, row by row: the same build measured
on two platforms (Linux and Windows under Wine, say), each row's ratios taken in
its own interpreter, so that what the platform changes shows without comparing
seconds across interpreters:

    python bench/platforms.py NAME=OUTPUT NAME=OUTPUT

For each row of the per-function table: model/module (how much faster than the
plain-Python model) and module÷floor (how far above the least work) on each,
then the module's own cell (its time, or what the row measures where it has no
ratio); for each growth row the same with `re`'s five findall in the model's
place.
The rows are matched by their first cell; a row that one output lacks shows
"—" there."""

from __future__ import annotations

import sys
from pathlib import Path


def tables(text: str) -> dict[str, dict[str, list[str]]]:
    """{"functions"|"growth": {first cell: cells}} of bench_all.py's final tables
    (after "All rows, as Markdown:" and "Growth rows:")."""
    out: dict[str, dict[str, list[str]]] = {"functions": {}, "growth": {}}
    current = None
    for line in text.splitlines():
        if line.startswith("All rows, as Markdown:"):
            current = out["functions"]
        elif line.startswith("Growth rows:"):
            current = out["growth"]
        elif current is not None and line.startswith("| ") and not line.startswith("|---"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells[0] not in ("Work", "Text"):
                current[cells[0]] = cells
        elif current is not None and not line.strip():
            current = None
    return out


# The ratio columns of each table: (its heading here, the index of its cell).
# The module's own cell last: in seconds (or a speed-up), for the rows that have
# no ratio, and to show the two interpreters' speeds.
COLUMNS = {"functions": (("model/module", 4), ("module÷floor", 5), ("module", 2)),
           "growth": (("findall÷module", 5), ("module÷floor", 7), ("module", 2))}


def side_by_side(runs: list[tuple[str, dict]]) -> str:
    lines = []
    for table, columns in COLUMNS.items():
        keys: list[str] = []
        for _, parsed in runs:
            keys += [k for k in parsed[table] if k not in keys]
        if not keys:
            continue
        heads = [f"{head}, {name}" for head, _ in columns for name, _ in runs]
        lines += ["", f"| {'Work' if table == 'functions' else 'Text'} | " + " | ".join(heads) + " |",
                  "|---|" + "---|" * len(heads)]
        for key in keys:
            cells = []
            for _, index in columns:
                for _, parsed in runs:
                    row = parsed[table].get(key)
                    cells.append(row[index] if row and len(row) > index else "—")
            lines.append(f"| {key} | " + " | ".join(cells) + " |")
    return "\n".join(lines).lstrip("\n")


def main(argv: list[str]) -> int:
    if len(argv) < 2 or any("=" not in a for a in argv):
        print("usage: python bench/platforms.py NAME=OUTPUT NAME=OUTPUT...", file=sys.stderr)
        return 2
    runs = []
    for arg in argv:
        name, _, path = arg.partition("=")
        runs.append((name, tables(Path(path).read_text(encoding="utf-8"))))
    print(side_by_side(runs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
