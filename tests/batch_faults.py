"""Tasks for the batch host's driver tests, run in real worker processes.

`crash_on_poison` stands in for run_documents: it ends its process at once,
as a worker killed by the system would end, when a chunk holds a document
whose name contains "poison", and otherwise gives one result per document.
"""

import os
import time


def crash_on_poison(paths):
    if any("poison" in p for p in paths):
        os._exit(70)
    time.sleep(0.002 * len(paths))
    return [{"document": p, "entities": [], "pid": os.getpid()} for p in paths]
