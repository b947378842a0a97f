"""The example hosts on large inputs, against those of an earlier commit.

    python bench/bench_host.py [--lines 100000,1000000] [--batch 2000x1,400x10]
                               [--base REV] [--repeat R] [--repeat-large R]
                               [--cpus LIST] [--workers 1,4]

Host rows: one document of N dense log lines (40 lines a page; each line a
date, a time, a zone, two addresses and two ports among words: about 180
bytes of JSON and five entities a line), made here, run through
examples/host.py --json as a user runs it (a whole process), the old and the
new host in turn, pinned to the first two CPUs of --cpus (default 5 and 6).  Each row gives the wall time and
the peak resident memory of the process (its own, from wait4), and whether
the two outputs are the same bytes.

Batch rows: for each DOCUMENTSxCOPIES of --batch, that many documents, each
the bundled sample repeated COPIES times (3 pages, 25 lines a copy, one
address changed per document), through examples/batch.py --json --workers W
(the process pool) with 1 and 4 workers (--workers), each run pinned to the
first W + 1 CPUs of --cpus (the workers and the driver; default from CPU 0): documents a second of the whole command, start-up
included, and net of the start-up (a batch of W documents timed the same way).

The old hosts are those of commit REV (git archive of its examples/), run
with the module and the installation package installed now; each figure is
the best of R runs, old and new alternated.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from bench_batch import write_documents  # noqa: E402
from common import log_line  # noqa: E402

LINES_PER_PAGE = 40


def write_log_document(path: Path, lines: int, seed: int = 1) -> None:
    """A document of `lines` log lines, written a page at a time."""
    r = random.Random(seed)
    with open(path, "w", encoding="utf-8") as out:
        out.write('{"header_text": "T.C. ANKARA CUMHURİYET BAŞSAVCILIĞI", "pages": [')
        for first in range(0, lines, LINES_PER_PAGE):
            page = [{"line_num": i + 1,
                     "bbox": [80, 110 + 30 * (i - first), 1200, 138 + 30 * (i - first)],
                     "text": log_line(r)}
                    for i in range(first, min(lines, first + LINES_PER_PAGE))]
            out.write((", " if first else "") + json.dumps({"lines": page}, ensure_ascii=False))
        out.write("]}")


def timed(command: list[str], cpus: str | None = None, stdout=None) -> tuple[float, int]:
    """(wall seconds, peak resident KiB) of `command`, which must succeed."""
    if cpus is not None and shutil.which("taskset"):
        command = ["taskset", "-c", cpus, *command]
    start = time.perf_counter()
    proc = subprocess.Popen(command, stdout=stdout or subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, stderr = proc.communicate()
    elapsed = time.perf_counter() - start
    # The peak, when the command runs through PEAK, is the line it adds.
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(command)}\n"
                 f"{stderr.decode('utf-8', 'replace')[-2000:]}")
    peak = 0
    for line in stderr.decode("utf-8", "replace").splitlines():
        if line.startswith("bench-peak-kib "):
            peak = int(line.split()[1])
    return elapsed, peak


# Runs the command given and reports its peak resident memory on stderr (the
# child's own, from wait4), with its exit status.
PEAK = r"""
import os, subprocess, sys
proc = subprocess.Popen(sys.argv[1:])
_, status, usage = os.wait4(proc.pid, 0)
print(f"bench-peak-kib {usage.ru_maxrss}", file=sys.stderr)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def cpu_list(text: str) -> list[int]:
    """The CPUs of a taskset list such as "10-14" or "1,3,5-6", in order."""
    out: list[int] = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.extend(range(int(first), int(last or first) + 1))
    return out


def digest(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", default="100000,1000000",
                        help="lines of the host's documents, comma-separated (none: \"\")")
    parser.add_argument("--base", default="0158860", help="the commit of the old hosts")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--repeat-large", type=int, default=1,
                        help="runs of documents of more than 200,000 lines")
    parser.add_argument("--batch", default="2000x1,400x10",
                        help="batches: DOCUMENTSxCOPIES of the sample, comma-separated")
    parser.add_argument("--no-batch", action="store_true")
    parser.add_argument("--cpus", default=None,
                        help="CPUs to pin to, as taskset takes them (e.g. 10-14): host rows on "
                             "the first two, batch rows on the first workers + 1")
    parser.add_argument("--workers", default="1,4", help="workers of the batch rows")
    args = parser.parse_args()
    cpus = cpu_list(args.cpus) if args.cpus else None

    def pinned(count: int, default: str) -> str:
        if cpus is None:
            return default
        if count > len(cpus):
            sys.exit(f"--cpus {args.cpus} holds fewer than {count} CPUs")
        return ",".join(str(c) for c in cpus[:count])

    work = Path(tempfile.mkdtemp(prefix="uq-host-bench-"))
    try:
        installation = work / "installation"
        shutil.copytree(ROOT / "examples" / "installation", installation)
        old = work / "old"
        old.mkdir()
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", args.base, "examples"],
                                 check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(old)], input=archive, check=True)
        hosts = {"old": old / "examples", "new": ROOT / "examples"}
        python = [sys.executable, "-c", PEAK, sys.executable]
        print(f"hosts of {args.base} (old) and of the work tree (new); "
              f"{sys.version.split()[0]}; {os.cpu_count()} CPUs", flush=True)

        print(f"\n{'document':<22}{'host':>5}{'wall s':>9}{'peak MiB':>10}{'output':>10}")
        for lines in (int(n) for n in args.lines.split(",") if n):
            document = work / f"log_{lines}.json"
            write_log_document(document, lines)
            repeat = args.repeat_large if lines > 200_000 else args.repeat
            best: dict[str, tuple[float, int]] = {}
            digests = {}
            for _ in range(repeat):
                for name, folder in hosts.items():
                    output = work / f"out_{name}.json"
                    with open(output, "wb") as out:
                        wall, peak = timed([*python, str(folder / "host.py"), str(document),
                                            str(installation), "--json"], cpus=pinned(2, "5-6"),
                                           stdout=out)
                    digests[name] = digest(output)
                    size = output.stat().st_size
                    output.unlink()
                    if name not in best or wall < best[name][0]:
                        best[name] = (wall, peak)
            same = "same" if digests["old"] == digests["new"] else "DIFFERS"
            size_mb = document.stat().st_size / 1e6
            for name in hosts:
                wall, peak = best[name]
                print(f"{f'{lines} lines ({size_mb:.0f} MB)':<22}{name:>5}{wall:>9.2f}"
                      f"{peak / 1024:>10.0f}{same:>10}", flush=True)
            print(f"{'':<22}{'new/old':>5}{best['new'][0] / best['old'][0]:>9.2f}"
                  f"{best['new'][1] / best['old'][1]:>10.2f}   output {size / 1e6:.0f} MB",
                  flush=True)
            document.unlink()

        if args.no_batch:
            return
        print(f"\nbatch, --json, process pool; whole command pinned to workers + 1 CPUs; "
              f"net: (documents - workers) / (wall - wall of a batch of `workers` documents, "
              f"the start-up)")
        print(f"{'batch':<26}{'workers':>8}{'host':>5}{'wall s':>9}{'docs/s':>9}"
              f"{'net docs/s':>12}{'net vs first':>13}")
        for batch_size in args.batch.split(","):
            count, copies = (int(n) for n in batch_size.split("x"))
            folder = work / f"documents_{batch_size}"
            folder.mkdir()
            write_documents(folder, count, copies)
            documents = sorted(folder.iterdir())
            net: dict[tuple[str, int], float] = {}
            counts = [int(n) for n in args.workers.split(",")]
            for workers in counts:
                small = work / f"small_{batch_size}_{workers}"
                small.mkdir()
                for path in documents[:workers]:
                    shutil.copy(path, small / path.name)
                walls: dict[tuple[str, Path], float] = {}
                for _ in range(args.repeat):
                    for name, hosts_folder in hosts.items():
                        for where in (folder, small):
                            wall, _ = timed([sys.executable, str(hosts_folder / "batch.py"),
                                             str(installation), str(where), "--workers",
                                             str(workers), "--json", "--no-progress"],
                                            cpus=pinned(workers + 1, f"0-{workers}"))
                            key = (name, where)
                            walls[key] = min(walls.get(key, wall), wall)
                for name in hosts:
                    whole = walls[name, folder]
                    net[name, workers] = (count - workers) / max(whole - walls[name, small], 1e-9)
                    label = f"{count} x {3 * copies} pages, {25 * copies} lines"
                    print(f"{label:<26}{workers:>8}{name:>5}{whole:>9.2f}{count / whole:>9.0f}"
                          f"{net[name, workers]:>12.0f}"
                          f"{net[name, workers] / net[name, counts[0]]:>9.2f}x", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
