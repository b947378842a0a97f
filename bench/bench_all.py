"""Runs every benchmark in turn, then prints all their rows as Markdown tables
(those of the per-function table as one, the growth rows as another), as
bench/RESULTS.md shows them:

    python bench/bench_all.py [--quick]
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from bench_growth import HEADER as GROWTH_HEADER
from common import MARKDOWN_HEADER

HERE = Path(__file__).resolve().parent
SCRIPTS = ["bench_extract.py", "bench_matcher.py", "bench_threads.py", "bench_entities.py",
           "bench_places.py", "bench_import.py", "bench_growth.py"]

if __name__ == "__main__":
    # The scripts run in this folder: a build folder named from here is made absolute.
    env = dict(os.environ)
    # The rows hold ≥, × and ÷: the scripts write UTF-8 into the pipe whatever
    # the locale's encoding (cp1252 on Windows), and are read as such.
    env["PYTHONIOENCODING"] = "utf-8"
    if env.get("UQ_MODULE_DIR"):
        env["UQ_MODULE_DIR"] = str(Path(env["UQ_MODULE_DIR"]).resolve())
    failed = 0
    # The rows of each table, in the order the scripts print them: a row belongs to
    # the table whose header came last.
    tables: dict[str, tuple[list[str], list[str]]] = {
        header[0]: (header, []) for header in (MARKDOWN_HEADER, GROWTH_HEADER)}
    rows: list[str] | None = None
    for script in SCRIPTS:
        print(f"== {script}", flush=True)
        proc = subprocess.Popen([sys.executable, str(HERE / script), *sys.argv[1:]], cwd=HERE,
                                env=env, stdout=subprocess.PIPE, encoding="utf-8")
        for line in proc.stdout:
            print(line, end="", flush=True)
            line = line.rstrip("\n")
            if line in tables:
                rows = tables[line][1]
            elif line.startswith("| ") and rows is not None:
                rows.append(line)
        failed |= proc.wait()
    for header, rows in tables.values():
        if rows:
            print("\nAll rows, as Markdown:" if header is MARKDOWN_HEADER else "\nGrowth rows:")
            print("\n".join(header + rows))
    sys.exit(1 if failed else 0)
