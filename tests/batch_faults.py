"""Tasks for the batch host's driver tests, run in real worker processes.

`crash_on_poison` stands in for run_documents: it ends its process at once,
as a worker killed by the system would end, when a chunk holds a document
whose name contains "poison", and otherwise gives one result per document.

`stall_mid_result` stands in for run_documents too: it sends the start of a
large result into the pool's result pipe, as a worker does that is stopped
while it sends one, notes that it did in the file that BATCH_STALL_MARK
names, and waits for ever.
"""

import os
import struct
import sys
import time


def crash_on_poison(paths):
    if any("poison" in p for p in paths):
        os._exit(70)
    time.sleep(0.002 * len(paths))
    return [{"document": p, "entities": [], "pid": os.getpid()} for p in paths]


def _result_queue():
    """The result queue of the pool's worker loop that runs this task."""
    frame = sys._getframe()
    while frame is not None and frame.f_code.co_name != "_process_worker":
        frame = frame.f_back
    assert frame is not None, "not run by a process pool's worker"
    return frame.f_locals["result_queue"]


def stall_mid_result(paths):
    writer = _result_queue()._writer
    # A message of 50 MB announced (the pipe's framing: its length, 4 bytes in
    # network order), and only its first kilobyte sent.
    writer._send(struct.pack("!i", 50_000_000) + b"\x80" * 1024)
    with open(os.environ["BATCH_STALL_MARK"], "w") as mark:
        mark.write(str(os.getpid()))
    while True:
        time.sleep(60)
