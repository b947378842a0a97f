"""RegExp_Predict from several threads: the module scans and places large texts
with the global lock released, so a host's threads can work on several documents
at once. Prints the throughput of 1 and of 4 threads, each thread on its own
document of about 0.5 MB, and the speed-up."""

from __future__ import annotations

import os
import random
import threading
import time

from common import load_both, log_document

LABELS = ["ip address", "ip port", "date", "time", "time_zone"]


def run(native, docs, nthreads: int, rounds: int) -> float:
    """Seconds for `nthreads` threads, each calling RegExp_Predict `rounds` times."""
    barrier = threading.Barrier(nthreads + 1)

    def work(doc):
        barrier.wait()
        for _ in range(rounds):
            native.RegExp_Predict(doc, LABELS)

    threads = [threading.Thread(target=work, args=(docs[i],)) for i in range(nthreads)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def main() -> None:
    native, _ = load_both()
    r = random.Random(7)
    docs = [log_document(r, 500_000) for _ in range(4)]
    # Only the records are built with the lock held; labels [] shows the lock-free part alone.
    nbytes = len(docs[0].encode("utf-8"))
    rounds = 6
    print(f"cores available to this process: {len(os.sched_getaffinity(0))}")
    for labels_name, labels in (("all labels", LABELS), ("no labels (no records built)", [])):
        LABELS[:] = labels if labels else []
        t1 = min(run(native, docs, 1, rounds) for _ in range(3))
        t4 = min(run(native, docs, 4, rounds) for _ in range(3))
        thr1 = nbytes * rounds / t1 / 1e6
        thr4 = 4 * nbytes * rounds / t4 / 1e6
        print(f"RegExp_Predict, {labels_name}: 1 thread {thr1:7.1f} MB/s, 4 threads {thr4:7.1f} MB/s, "
              f"speed-up {thr4 / thr1:4.2f}x", flush=True)
        LABELS[:] = ["ip address", "ip port", "date", "time", "time_zone"]


if __name__ == "__main__":
    main()
