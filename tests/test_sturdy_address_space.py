"""The module's own buffers when the system refuses memory: under a limit on
the address space, a call whose scan or placement cannot get its buffers
(blocks the module maps itself, beside those of the C library's allocator)
raises MemoryError, and the module works on once the limit is lifted.  The
limit makes the system refuse the buffers themselves, which the
allocation-failure hook of the Python allocator never sees."""

from __future__ import annotations

import os
import sys

import pytest

from support.worker import run_child

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"),
                       reason="the limit and /proc/self/status as Linux has them"),
    # The sanitizer runtime reserves its shadow memory up front and ends the
    # process when its own allocator is refused, by design.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                       reason="the sanitizer runtime's allocator does not return null"),
]

# Everything the calls need is made before the limit; then the address space
# may grow by a few megabytes only, less than the 400,000 dates' spans take.
LIMITED = r"""
import resource

m = import_module()
text = "12.05.2023 " * 400_000
m.RegExp_Predict("12.05.2023 1.1.1.1", ["date"])


class NoTimes:
    def findall(self, text):
        return []


def limited(call):
    def size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size() + (4 << 20), hard))
    try:
        call()
        return "done"
    except MemoryError:
        return "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


outcomes = {}
# the native path: the scan and the placement of the whole text
outcomes["native"] = limited(lambda: m.RegExp_Predict(text, ["date"]))
# one pattern global rebound: the others' findall answered by the matcher
standard_time = m.RE_TIME
m.RE_TIME = NoTimes()
outcomes["faithful"] = limited(lambda: m.RegExp_Predict(text, ["date"]))
m.RE_TIME = standard_time
after = m.RegExp_Predict("12.05.2023 " * 3, ["date"])
result = {"outcomes": outcomes, "after": [(r["text"], r["start"]) for r in after]}
"""


def test_calls_under_a_limit_on_the_address_space_raise_memory_error(installation):
    child = run_child(installation, LIMITED)
    assert child.ok, child.traceback
    # Each call either found the memory after all or raised MemoryError; the
    # limit is too tight for the scan's spans, so at least one refuses.
    outcomes = child.value["outcomes"]
    assert set(outcomes.values()) <= {"done", "MemoryError"}
    assert "MemoryError" in outcomes.values()
    # and the module works on once the limit is lifted
    assert child.value["after"] == [("12.05.2023", 0), ("12.05.2023", 11), ("12.05.2023", 22)]
