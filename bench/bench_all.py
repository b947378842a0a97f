"""Runs every benchmark in turn: `python bench/bench_all.py`."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPTS = ["bench_extract.py", "bench_entities.py", "bench_places.py", "bench_threads.py",
           "bench_import.py", "bench_matcher.py"]

if __name__ == "__main__":
    failed = 0
    for script in SCRIPTS:
        print(f"== {script}", flush=True)
        failed |= subprocess.run([sys.executable, str(HERE / script)], cwd=HERE).returncode
    sys.exit(1 if failed else 0)
