"""RegExp_Predict from several threads: the module scans and places large texts
with the global lock released, so a host's threads can work on several documents
at once.  Prints the throughput of 1 and of 4 threads, each thread on its own
dense log document of about 0.5 MB, and the speed-up; the floor is the speed-up
that 4 threads reach on this machine on a read of the same documents with the
lock released (floor.read), the most that the lock-free part can scale."""

from __future__ import annotations

import random
import threading
import time

from common import LABELS, QUICK, cpus_available, load_both, load_floor, log_document, print_markdown, row


def run(fn, docs, nthreads: int, rounds: int) -> float:
    """Seconds for `nthreads` threads, each calling fn(doc) on its own document
    `rounds` times and keeping every result until all threads are done (as a host
    does with the documents of a batch); the results are freed after the clock
    has stopped."""
    barrier = threading.Barrier(nthreads + 1)
    kept: list[list] = [[] for _ in range(nthreads)]

    def work(i):
        barrier.wait()
        for _ in range(rounds):
            kept[i].append(fn(docs[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(nthreads)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    del kept
    return elapsed


def speed_up(fn, docs, rounds: int) -> tuple[float, float]:
    """Throughput in bytes/s of 1 and of 4 threads, best of 3 runs each."""
    nbytes = len(docs[0].encode("utf-8")) * rounds
    t1 = min(run(fn, docs, 1, rounds) for _ in range(3))
    t4 = min(run(fn, docs, 4, rounds) for _ in range(3))
    return nbytes / t1, 4 * nbytes / t4


def main() -> None:
    native, _ = load_both()
    floor = load_floor()
    r = random.Random(7)
    docs = [log_document(r, 500_000) for _ in range(4)]
    for doc in docs:
        if floor.read(doc) != ord(max(doc)):
            raise SystemExit("the floor's read missed part of the text")
    print(f"cores available to this process: {cpus_available()}")
    read1, read4 = speed_up(floor.read, docs, 2000)
    floor_cell = f"{read4 / read1:.2f}× (a lock-free read: {read4 / 1e9:.1f} vs {read1 / 1e9:.1f} GB/s)"
    # Only the records are built with the lock held; labels [] shows the lock-free part alone.
    for name, labels, target in (("", LABELS, "≥ 3.5×"), (", no labels (no records built)", [], "")):
        one, four = speed_up(lambda doc: native.RegExp_Predict(doc, labels), docs, 2 if QUICK else 6)
        row(f"`RegExp_Predict`, 4 threads on 4 documents of 0.5 MB{name}",
            module=f"{four / one:.2f}× ({four / 1e6:.1f} vs {one / 1e6:.1f} MB/s on 1 thread)",
            floor=floor_cell, target=target)
    print_markdown()


if __name__ == "__main__":
    main()
