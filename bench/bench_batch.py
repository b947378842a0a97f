"""Throughput of the batch host (examples/batch.py) with 1, 2 and 4 workers.

    python bench/bench_batch.py [--documents N] [--copies K] [--repeat R]

Writes N documents, each the bundled sample repeated K times (K x 3 pages,
K x 25 lines, with line numbers made unique and one address changed per
document), then runs the batch host on them as a user does, as a whole
process, on the process pool and on a Dask LocalCluster of its own, with 1,
2 and 4 workers.  Prints the best of R runs: wall time of the whole command
(start-up of the workers included) and documents per second.
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BATCH = ROOT / "examples" / "batch.py"
SAMPLE = ROOT / "examples" / "sample_document.json"
INSTALLATION = ROOT / "examples" / "installation"


def write_documents(folder: Path, count: int, copies: int) -> None:
    sample = json.loads(SAMPLE.read_text(encoding="utf-8"))
    for n in range(count):
        doc = {"header_text": sample["header_text"], "pages": []}
        line_num = 0
        for k in range(copies):
            for page in sample["pages"]:
                page = copy.deepcopy(page)
                for line in page["lines"]:
                    line_num += 1
                    line["line_num"] = line_num
                doc["pages"].append(page)
        first = doc["pages"][1]["lines"][1]
        first["text"] = first["text"].replace("85.105.12.34", f"85.105.{n % 250}.{n // 250}")
        (folder / f"doc_{n:05d}.json").write_text(json.dumps(doc, ensure_ascii=False),
                                                  encoding="utf-8")


def run(folder: Path, installation: Path, option: list[str]) -> float:
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, str(BATCH), str(installation), str(folder), *option,
                           "--no-progress"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"batch failed ({proc.returncode}): {proc.stderr}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=400)
    parser.add_argument("--copies", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="uq-batch-bench-"))
    try:
        installation = work / "installation"
        shutil.copytree(INSTALLATION, installation)
        folder = work / "documents"
        folder.mkdir()
        write_documents(folder, args.documents, args.copies)
        lines = 25 * args.copies
        print(f"{args.documents} documents of {3 * args.copies} pages, {lines} lines each; "
              f"{os.cpu_count()} CPUs; best of {args.repeat} whole-process runs")
        print(f"{'backend':<22}{'workers':>8}{'wall s':>10}{'documents/s':>14}{'vs 1':>8}")
        for backend, flag in (("process pool", "--workers"), ("Dask LocalCluster", "--local-cluster")):
            base = None
            for workers in (1, 2, 4):
                best = min(run(folder, installation, [flag, str(workers)])
                           for _ in range(args.repeat))
                rate = args.documents / best
                base = base or rate
                print(f"{backend:<22}{workers:>8}{best:>10.2f}{rate:>14.1f}{rate / base:>7.2f}x",
                      flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
