"""References: every function called thousands of times on each path (native
fast path, step-by-step path, error path) leaves no objects behind.

Measured in the worker after a warm-up, over two windows of calls (the
smaller growth of the two counts, so that a cache filled once is not taken
for a leak): the number of objects the collector
tracks (``len(gc.get_objects())``), the interpreter's allocated block count
(``sys.getallocatedblocks()``), the bytes traced by tracemalloc, and on a debug
interpreter its total of references (``sys.gettotalrefcount()``, which moves by
one a call when the module was built against the release headers; only over
calls that run no pandas code, see support/interpreter.py).  A leak
of one object per call shows as a growth of at least ROUNDS per measure; a
clean run grows by a few blocks at most (free lists and caches settle during
the warm-up), so the tolerance is a small fraction of ROUNDS."""

from __future__ import annotations

import pytest

from support import interpreter
from support.calls import CALLS, params
from support.inputs import CALL_INPUTS

ROUNDS = 3000

SETUP = "import gc, sys, tracemalloc\n" + CALL_INPUTS + r'''
def _leak_run(call, rounds, warm):
    def loop(k):
        for _ in range(k):
            try:
                call()
            except Exception:
                pass
    def window():
        gc.collect()
        tracemalloc.start()
        objs0 = len(gc.get_objects())
        blocks0 = sys.getallocatedblocks()
        traced0 = tracemalloc.get_traced_memory()[0]
        refs0 = _refs()
        loop(rounds)
        gc.collect()
        refs1 = _refs()
        traced1 = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        return {"objects": len(gc.get_objects()) - objs0,
                "blocks": sys.getallocatedblocks() - blocks0,
                "traced_bytes": traced1 - traced0,
                "refs": refs1 - refs0}
    loop(warm)
    # Two windows: a cache that fills once shows in one of them, a leak in both
    # (the total of references may also fall: the change nearer to none).
    a, b = window(), window()
    return {k: min(a[k], b[k], key=abs) if k == "refs" else min(a[k], b[k]) for k in a}

# The interpreter's total of references, 0 on a release build, which keeps none.
_refs = getattr(sys, "gettotalrefcount", lambda: 0)
'''

# (call, df bound for the loop or None): every call of the shared table; those
# of the error path raise.
CALLS_AND_TABLES = params(CALLS, "expression", "df", "function")


@pytest.fixture(scope="module")
def leaks(workers, installation):
    w = workers.worker(installation, "native", env={"UQ_STURDY": "refleaks"})
    w.exec(SETUP)
    return w


def _rounds(call, df):
    # The step-by-step paths over a DataFrame are slow; fewer rounds still
    # exceed the tolerance by far for a leak per call.
    return ROUNDS if df is None and "find_il" not in call else ROUNDS // 3


@pytest.mark.parametrize("call, df, function", CALLS_AND_TABLES)
def test_no_growth(leaks, call, df, function):
    rounds = _rounds(call, df)
    if df is not None:
        leaks.exec(f"m.df = {df}")
    try:
        growth = leaks.eval(f"_leak_run(lambda: {call}, {rounds}, 200)", timeout=300)
    finally:
        leaks.exec("m.df = _real_df")
    tol = rounds // 10
    assert growth["objects"] < tol and growth["blocks"] < tol, growth
    if interpreter.counts_references(function):
        assert abs(growth["refs"]) < tol, growth
    if not leaks.eval("sys.getallocatedblocks()"):
        # Under PYTHONMALLOC=malloc there is no block count; a leaked object
        # costs at least 32 bytes a call in the traced memory, while a clean
        # loop's traced memory moves by a few kilobytes.  (With the pymalloc
        # allocator the block count is the sharper measure: traced memory of
        # 3.11+ drifts by tens of kilobytes without any leak.)
        assert growth["traced_bytes"] < 16 * rounds, growth


def test_the_measure_sees_a_leak_of_one_object_per_call(leaks):
    # The same measure on a loop that keeps one small object per call.
    leaks.exec("_kept = []")
    growth = leaks.eval(f"_leak_run(lambda: _kept.append([m.replace_chars(_ip)]), {ROUNDS}, 0)")
    leaks.exec("del _kept")
    # Other objects of the worker may come and go in the window (a few, seen under
    # load on 3.13): the leak must show within the tolerance that the clean loops
    # stay under, far above it.
    tol = ROUNDS // 10
    assert growth["objects"] >= ROUNDS - tol, growth
    assert growth["blocks"] >= ROUNDS - tol or growth["traced_bytes"] >= 32 * ROUNDS, growth
    if interpreter.counts_references("replace_chars"):
        assert growth["refs"] >= ROUNDS - tol, growth
