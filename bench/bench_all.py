"""Runs every benchmark in turn, then prints all their rows as one Markdown table
for the README:

    python bench/bench_all.py [--quick]
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from common import MARKDOWN_HEADER

HERE = Path(__file__).resolve().parent
SCRIPTS = ["bench_extract.py", "bench_matcher.py", "bench_threads.py", "bench_entities.py",
           "bench_places.py", "bench_import.py"]

if __name__ == "__main__":
    # The scripts run in this folder: a build folder named from here is made absolute.
    env = dict(os.environ)
    if env.get("UQ_MODULE_DIR"):
        env["UQ_MODULE_DIR"] = str(Path(env["UQ_MODULE_DIR"]).resolve())
    failed = 0
    rows: list[str] = []
    for script in SCRIPTS:
        print(f"== {script}", flush=True)
        proc = subprocess.Popen([sys.executable, str(HERE / script), *sys.argv[1:]], cwd=HERE,
                                env=env, stdout=subprocess.PIPE, text=True)
        for line in proc.stdout:
            print(line, end="", flush=True)
            if line.startswith("| ") and line.rstrip("\n") not in MARKDOWN_HEADER:
                rows.append(line.rstrip("\n"))
        failed |= proc.wait()
    print("\nAll rows, as Markdown:")
    print("\n".join(MARKDOWN_HEADER + rows))
    sys.exit(1 if failed else 0)
