"""Allocation failures: every function, and the import, with the n-th
allocation made to fail through ``_testcapi.set_nomemory``.

For each call the test first finds N, the number of allocations the call
makes (the smallest n at which the call runs with the hook armed and never
reaches it), then arms the hook at n = 0, 1, 2, ... below N (every n up to
DENSE, an even sample of the rest) in two modes: "from-n" (allocation n+1
and all after it fail) and "only-n" (allocation n+1 alone fails).  Each
attempt must raise MemoryError or return the result of the same call made
without the hook; an exception left set together with a result shows as
SystemError from the interpreter in release builds and aborts a build with
debug assertions, and both fail the test.  After every attempt the call is
made again without the hook and must give the same result: the module stays
usable.

Run with a build that has debug assertions (``make test-asan`` does) for the
strongest check."""

from __future__ import annotations

import os
import re
import pickle
import signal
import subprocess
import sysconfig
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import forkserver, interpreter
from support.calls import CALLS, params
from support.inputs import CALL_INPUTS
from support.installation import MODULE_NAME, make_installation
from support.session import made_once
from support.worker import child_env

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi has no set_nomemory", allow_module_level=True)

DENSE = 1200       # every n below this is tried
SAMPLED = 250      # points spread evenly over the rest of [DENSE, N)

# Worker-side driver.  The armed window is kept free of allocations of its
# own: the call's arguments are built before arming, and the hook is removed
# before anything is built from the outcome.
DRIVER = r'''
import gc, _testcapi

_nm_prep = lambda: None

def _nm_once(fn, args, n, stop):
    _nm_prep()
    _testcapi.set_nomemory(n, stop)
    try:
        r = fn(*args)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        return ("err", type(e).__name__, e)
    try:
        _probe = bytearray(64)
        touched = False
    except MemoryError:
        touched = True
    _testcapi.remove_mem_hooks()
    return ("ok", r, touched)

def _nm_key(value):
    return (type(value).__name__, repr(value))

def _nm_untouched(fn, args, n):
    out = _nm_once(fn, args, n, 0)
    return out[0] == "ok" and not out[2]

def _nm_count(fn, args):
    # Smallest n at which the armed call never reaches the hook (the
    # predicate is monotone in n).
    hi = 1
    while not _nm_untouched(fn, args, hi):
        hi *= 2
        if hi > 1 << 26:
            raise RuntimeError("call never finishes untouched")
    lo = hi // 2
    while lo < hi:
        mid = (lo + hi) // 2
        if _nm_untouched(fn, args, mid):
            hi = mid
        else:
            lo = mid + 1
    return hi

def _nm_points(total, dense, sampled):
    pts = list(range(min(total, dense)))
    if total > dense:
        step = (total - dense) / sampled
        pts += sorted({dense + int(i * step) for i in range(sampled)})
    return pts

def _nm_run(fn, args, dense, sampled, prep=None):
    # prep, when given, runs before every armed call (outside the window):
    # it puts the module's table snapshot into a state the call must rebuild.
    global _nm_prep
    _nm_prep = prep or (lambda: None)
    _nm_prep()
    expected = _nm_key(fn(*args))
    gc.collect()
    gc.disable()
    try:
        total = _nm_count(fn, args)
        points = _nm_points(total, dense, sampled)
        stats = {"points": len(points), "total": total, "ok": 0, "MemoryError": 0}
        bad = []
        for mode in ("from-n", "only-n"):
            for n in points:
                out = _nm_once(fn, args, n, 0 if mode == "from-n" else n + 1)
                if out[0] == "ok":
                    got = _nm_key(out[1])
                    if got != expected:
                        bad.append((mode, n, "wrong result", got[1][:300]))
                    else:
                        stats["ok"] += 1
                elif out[1] == "MemoryError":
                    stats["MemoryError"] += 1
                else:
                    bad.append((mode, n, out[1], str(out[2])[:300]))
                out = None
                _nm_prep()
                again = _nm_key(fn(*args))
                if again != expected:
                    bad.append((mode, n, "unusable afterwards", again[1][:300]))
                if len(bad) > 20:
                    break
    finally:
        gc.enable()
    return stats, bad
'''

# Inputs built in the worker before the cases run.
INPUTS = CALL_INPUTS + r'''
_lines = _lines + [{"line_num": 7, "bbox": [12, 260, 280, 290]}]
'''

# (expression of (function, args), df to bind for the call or None): every
# call of the shared table but those that raise; the "-rebuild" cases below
# make every armed call rebuild the table snapshot.
CASES = params([c for c in CALLS if c.path != "error"], "function_and_args", "df")


@pytest.fixture(scope="module")
def nomem(workers, installation):
    w = workers.worker(installation, "native", env={"UQ_STURDY": "nomemory"})
    w.exec(DRIVER)
    w.exec(INPUTS)
    return w


REBUILD = [
    pytest.param("m.is_city_in_illerList, ('Ankara',)", id="is_city_in_illerList-rebuild"),
    pytest.param("m.is_city_in_ilcelerList, ('Kadıköy',)", id="is_city_in_ilcelerList-rebuild"),
    pytest.param("m.find_il_for_ilce, ('Kadıköy',)", id="find_il_for_ilce-rebuild"),
    pytest.param("m.predict_cities, (_header, _body)", id="predict_cities-rebuild"),
]


def _run_case(w, call, df=None, prep=None):
    w.exec(f"_fn, _args = {call}")
    if df is not None:
        w.exec(f"m.df = {df}")
    try:
        return w.eval(f"_nm_run(_fn, _args, {DENSE}, {SAMPLED}, {prep})", timeout=600)
    finally:
        w.exec("m.df = _real_df; _fn = _args = None")


@pytest.mark.parametrize("call", REBUILD)
def test_allocation_failures_while_the_table_snapshot_is_rebuilt(nomem, call):
    # Before every attempt the snapshot is taken of the small table, so the
    # armed call with the real table bound must fold the table again.
    nomem.exec("def _to_small():\n"
               "    m.df = _small_df\n"
               "    _fn(*_args)\n"
               "    m.df = _real_df\n")
    stats, bad = _run_case(nomem, call, prep="_to_small")
    print(f"{call} (rebuild): {stats}")
    assert not bad, f"{stats}\n" + "\n".join(map(repr, bad))


@pytest.mark.parametrize("call, df", CASES)
def test_allocation_failures(nomem, call, df):
    stats, bad = _run_case(nomem, call, df)
    print(f"{call}: {stats}")
    assert not bad, f"{stats}\n" + "\n".join(map(repr, bad))
    assert stats["ok"] + stats["MemoryError"] == 2 * stats["points"]


# --------------------------------------------------------------------------
# The import: the n-th allocation of the create and exec steps fails.
#
# Each child imports pandas and warms what the first read_csv and a spec
# lookup load lazily, then calls the loader's create_module and exec_module
# (the module's create and exec steps) with the hook armed, for ascending n
# until the first import that succeeds; a success is checked against the
# namespace of an import made without the hook.  Only the "only-n" mode is
# swept in one process: with every allocation from n on failing, the
# interpreter itself cannot keep going for long (the plain-Python model,
# run the same way, ends in "Cannot recover from MemoryErrors while
# normalizing exceptions" after a few thousand attempts), so "from-n" runs
# one fresh child per point, for a sample.

IMPORT_DRIVER = r"""
import faulthandler
faulthandler.enable()
import gc, importlib, importlib.util, io, os, sys, configparser, typing, _testcapi
import pandas as pd
mod_dir = os.environ.get("UQ_MODULE_DIR")
if mod_dir:
    sys.path.insert(0, mod_dir)
pd.read_csv(io.StringIO("İl;İlçe\nA;B\n"), encoding="utf-8", delimiter=";")
spec = importlib.util.find_spec(NAME)
# Everything alive now (pandas, numpy and what the warm-up loaded, which
# outlive every attempt) is left out of the collections that attempt() runs:
# a full one walks tens of thousands of objects, tens of ms a point, more
# than the import that the point tries.  The garbage of earlier attempts is
# still collected before the next one is armed.
gc.freeze()

def attempt(n):
    # A function, so that the armed window stores only into fast locals.
    gc.collect()
    gc.disable()
    _testcapi.set_nomemory(n, n + 1 if ONLY else 0)
    try:
        if FULL:
            mod = importlib.import_module(NAME)
        else:
            mod = spec.loader.create_module(spec)
            spec.loader.exec_module(mod)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        gc.enable()
        sys.modules.pop(NAME, None)
        import traceback
        frames = traceback.extract_tb(e.__traceback__)
        inner = frames[-1].filename if frames else ""
        return (n, type(e).__name__, str(e)[:200], inner)
    try:
        _probe = bytearray(64)
        touched = False
    except MemoryError:
        touched = True
    _testcapi.remove_mem_hooks()
    gc.enable()
    w = {k: getattr(mod, k) for k in WEIGHTS}
    return (n, "ok", (list(vars(mod))[-35:], w, mod.df.shape, mod.sarnovite_path,
                      mod.read_iller_list()[:4],
                      mod.RegExp_Predict("1.2.3.4 12.03.2021 10:15", ["date"])), touched)

import pickle
if CPU_BUDGET is not None:
    # A child that loops spins: the profiling timer (SIGPROF, whose default
    # action ends the process) stops it once its own CPU time from here on
    # has reached CPU_BUDGET seconds, whatever else shares the machine.
    import signal
    signal.setitimer(signal.ITIMER_PROF, CPU_BUDGET)
with open(OUT, "wb") as f:
    for n in POINTS:
        out = attempt(n)
        pickle.dump(out, f)
        f.flush()
        if out[1] == "ok":
            break
"""

# The interpreter's own last resorts when allocations keep failing while it
# handles a MemoryError; the plain-Python model's import ends in them too.
INTERPRETER_GAVE_UP = ("Cannot recover from MemoryErrors while normalizing exceptions",
                       "Cannot recover from stack overflow")

WEIGHTS = ["multiplier_threshold", "line_score_multiplier_1", "line_score_multiplier_2",
           "bbox_score_multiplier_1", "bbox_score_multiplier_2", "line_score_exponent_1",
           "line_score_exponent_2", "char_score_multiplier_1", "char_score_multiplier_2"]

# Seconds a child with every allocation from n failing may run before its
# point counts as "gave up" (see the timeout in _import_batch).
GAVE_UP_TIMEOUT = 20
# Seconds of its own CPU time, from just before its first point, that such a
# child may use before its point counts as "gave up" too.  A child that does
# not loop uses less than 0.05 s there (its import raises, the interpreter
# gives up, or the import succeeds: the outcome of every point of the from-n
# tests was the same with a limit of 0.01 s on 3.13, and of 0.05 s on 3.10
# under the sanitizers, as with none; a whole import under the sanitizers
# takes about 0.03 s).  A child that loops would otherwise spin until
# GAVE_UP_TIMEOUT, 14 of them at a time, taking the CPU of everything else
# that runs.
GAVE_UP_CPU = 0.5
# How such a child ends when one of the two limits stops it.
GAVE_UP_SIGNALS = (-signal.SIGKILL, -signal.SIGPROF)

IMPORT_DENSE = 3000
IMPORT_SAMPLED = 400
FROM_N_SAMPLE = 40


def _import_batch(root, points, only=True, full=False, gave_up_ok=False, timeout=GAVE_UP_TIMEOUT):
    """Outcomes of the points tried by one child, up to its first success.  A
    child that dies fails the test, unless gave_up_ok and the interpreter
    reported one of INTERPRETER_GAVE_UP or the child ran past ``timeout``
    seconds or GAVE_UP_CPU seconds of CPU; then the point counts as "gave up"."""
    fd, out_path = tempfile.mkstemp(prefix="uq-nomem-")
    os.close(fd)
    code = (f"NAME = {MODULE_NAME!r}\nPOINTS = {points!r}\nONLY = {only!r}\nFULL = {full!r}\n"
            f"WEIGHTS = {WEIGHTS!r}\nOUT = {out_path!r}\n"
            f"CPU_BUDGET = {GAVE_UP_CPU if gave_up_ok else None!r}\n" + IMPORT_DRIVER)
    try:
        try:
            # The driver imports pandas and warms it before it arms the hook, so
            # a child forked from an interpreter that has done so sees the same.
            proc = forkserver.run(code, [], cwd=root, env=child_env(None, "0"),
                                  timeout=timeout if gave_up_ok else 600)
        except subprocess.TimeoutExpired:
            # With every allocation failing, 3.11+ can loop for ever in
            # Python-level handlers inside pandas' read_csv.
            if not gave_up_ok:
                raise
            proc = subprocess.CompletedProcess([], -9, b"", b"interpreter looped (timeout)")
        outs = []
        with open(out_path, "rb") as f:
            while True:
                try:
                    outs.append(pickle.load(f))
                except EOFError:
                    break
    finally:
        os.unlink(out_path)
    if proc.returncode != 0 and len(outs) == len(points) and gave_up_ok \
            and proc.returncode in GAVE_UP_SIGNALS:
        # Every point reported its outcome before a limit stopped the child
        # on its way out (its hooks were already removed): the points are done.
        return outs
    if proc.returncode != 0:
        err = proc.stderr.decode("utf-8", "replace")
        if proc.returncode == -signal.SIGPROF:
            err = f"interpreter looped (more than {GAVE_UP_CPU} s of CPU)\n{err}"
        if gave_up_ok and (proc.returncode in GAVE_UP_SIGNALS
                           or any(g in err for g in INTERPRETER_GAVE_UP)):
            outs.append((points[len(outs)], "gave up", err.splitlines()[0]))
        elif _crashed_inside_pandas(err) and len(outs) < len(points):
            # pandas' own CSV parser does not survive every failed allocation: a
            # segfault whose innermost frame is pandas' is counted apart, not as
            # the module's.
            outs.append((points[len(outs)], "pandas crashed", _innermost_frame(err)))
        elif (_crashed_inside_the_standard_library(err) or _interpreter_double_free(err)) \
                and len(outs) < len(points):
            outs.append((points[len(outs)], "interpreter crashed", _innermost_frame(err)))
        elif (check := interpreter.debug_dealloc_check_aborted(proc.returncode, err, MODULE_NAME)) \
                and len(outs) < len(points):
            # A debug build's own check (support/interpreter.py).
            outs.append((points[len(outs)], "interpreter crashed", check))
        elif (check := interpreter.debug_assertion_in(proc.returncode, err, "pandas")) \
                and len(outs) < len(points):
            # pandas' native code stopped by a debug build's C-API assertion.
            outs.append((points[len(outs)], "pandas crashed", check))
        else:
            pytest.fail(f"import child died with exit code {proc.returncode} at n = "
                        f"{points[len(outs)] if len(outs) < len(points) else '?'}\n{err[-4000:]}")
    return outs


def _third_party(out) -> bool:
    inner = out[3] if len(out) > 3 and isinstance(out[3], str) else ""
    # Cython frames name their file relative to the package ("pandas/_libs/parsers.pyx")
    return any(f"{os.sep}{pkg}{os.sep}" in inner or inner.startswith(f"{pkg}{os.sep}")
               for pkg in ("pandas", "numpy"))


def _in_stdlib(out) -> bool:
    """The innermost frame of the failure is a module of the interpreter's own
    standard library."""
    inner = out[3] if len(out) > 3 and isinstance(out[3], str) else ""
    stdlib = sysconfig.get_paths()["stdlib"]
    return inner.startswith(stdlib + os.sep) and f"{os.sep}site-packages{os.sep}" not in inner


MODULE_FUNCTIONS = ("replace_chars", "check_entity", "RegExp_Predict", "calculate_score",
                    "find_il_for_ilce", "read_iller_list", "read_ilceler_list",
                    "normalize_turkish_characters", "is_city_in_illerList",
                    "is_city_in_ilcelerList", "predict_cities")


def _interpreter_frame_lost(out) -> bool:
    """The interpreter's report that one of its own Python-level frames (re's
    parser, say) came back empty: ceval's message with no module traceback
    entry innermost, or the message that names the Python function called, one
    other than the module's. The latter also when the module's import entry is
    innermost: the module called that function (3.13's typing makes `Pattern`
    in its module `__getattr__`, which `from typing import Pattern` calls)."""
    inner = out[3] if len(out) > 3 and isinstance(out[3], str) else ""
    message = out[2]
    m = re.match(r"<function (\S+) at 0x[0-9a-f]+> returned NULL without setting an exception",
                 message)
    if m:
        return m.group(1) not in MODULE_FUNCTIONS
    if inner == "<utils_quenlark_v3_3>":
        return False
    return message.startswith("_PyEval_EvalFrameDefault returned NULL without setting an exception")


def _innermost_frame(err: str) -> str:
    lines = err.splitlines()
    for i, line in enumerate(lines):
        if "most recent call first" in line and i + 1 < len(lines):
            return lines[i + 1].strip()
    return ""


def _crashed_inside_pandas(err: str) -> bool:
    return "Fatal Python error: Segmentation fault" in err and \
        f"{os.sep}pandas{os.sep}" in _innermost_frame(err)


def _crashed_inside_the_standard_library(err: str) -> bool:
    # A segfault while a module of the interpreter's own standard library runs, the
    # innermost frame (seen on 3.13: configparser reading the settings file, the one
    # allocation that fails being one of its own): the interpreter does not survive
    # that failed allocation. Like pandas' crashes it is counted apart; the module's
    # own code, which runs no Python frame of its own, never shows there.
    frame = _innermost_frame(err)
    stdlib = sysconfig.get_paths()["stdlib"]
    return "Fatal Python error: Segmentation fault" in err and \
        f'File "{stdlib}{os.sep}' in frame and f"{os.sep}site-packages{os.sep}" not in frame


def _interpreter_double_free(err: str) -> bool:
    # Under the sanitizers: memory that the interpreter allocated and freed in its
    # own C code (both sites in Objects/ or Python/, seen on 3.10: a code object's
    # opcache after its allocation failed), freed again by the interpreter at exit,
    # with no frame of the module anywhere in the report.
    if "AddressSanitizer: attempting double-free" not in err or "utils_quenlark" in err:
        return False
    lines = err.splitlines()
    sites = []
    for i, line in enumerate(lines):
        if ("freed by thread" in line or "previously allocated by thread" in line) and i + 2 < len(lines):
            sites.append(lines[i + 2])
    return len(sites) == 2 and all(" Objects/" in x or " Python/" in x for x in sites)


def _untouched(root, n, timeout):
    (out,) = _import_batch(root, [n], only=False, gave_up_ok=True, timeout=timeout)
    return out[1] == "ok" and not out[3]


def _sweep(root, points, **kw):
    """Outcomes for every point: children run ascending chunks, and the rest of
    a chunk goes to a new child after the import succeeded."""
    chunks = [points[i::14] for i in range(14)]

    def run(chunk):
        outs = []
        while chunk:
            got = _import_batch(root, chunk, **kw)
            outs += got
            chunk = chunk[len(got):]
        return outs

    with ThreadPoolExecutor(14) as pool:
        return [o for outs in pool.map(run, chunks) for o in outs]


def _allocation_count(root):
    """(expected, N): the namespace of an import made without the hook, and
    the allocation count of the create and exec steps, the smallest n at which
    an armed import never reaches the hook (a binary search over n).

    The search only asks whether an import reaches the hook; a child that
    loops has reached it, so there a child is given up on after ten times
    what the import without the hook took (at least 5 s, at most the tests'
    own GAVE_UP_TIMEOUT) instead of after GAVE_UP_TIMEOUT (and, as every
    child that may give up, after GAVE_UP_CPU seconds of CPU)."""
    started = time.monotonic()
    (_, kind, expected, _), = _import_batch(root, [1 << 30])
    assert kind == "ok"
    timeout = min(GAVE_UP_TIMEOUT, max(5.0, 10 * (time.monotonic() - started)))
    hi = 1
    while not _untouched(root, hi, timeout):
        hi *= 2
    lo = hi // 2
    while lo < hi:
        mid = (lo + hi) // 2
        if _untouched(root, mid, timeout):
            hi = mid
        else:
            lo = mid + 1
    return expected, hi


@pytest.fixture(scope="module")
def import_setup(tmp_path_factory):
    """(root, expected, N), found once per session (support.session): the
    test processes that run the import tests share the installation and the
    count."""
    def make(folder):
        root = make_installation(folder)
        return (root, *_allocation_count(root))
    return made_once(tmp_path_factory, "nomem-import", make)


def _check(outcomes, expected):
    bad = []
    for out in outcomes:
        n, kind, detail = out[:3]
        if kind == "ok":
            if detail != expected:
                bad.append((n, "imported with a different state", detail))
        elif kind == "SystemError" and (_third_party(out) or _interpreter_frame_lost(out)):
            # numpy or pandas code, or a Python-level frame of the interpreter's own
            # (never a module function: those carry the module's traceback entry),
            # that failed under the failed allocation without setting an exception.
            continue
        elif kind == "ParserError" and _third_party(out):
            # pandas' C tokenizer reports a failed allocation inside its read of the
            # table as a failed read of the source.
            continue
        elif kind == "RuntimeError" and detail.startswith("can't allocate") and _in_stdlib(out):
            # io's buffered reader (configparser opening the settings file, say)
            # reports a failed allocation of its lock as a RuntimeError.
            continue
        elif kind == "ImportError" and detail == "cannot import name Pattern":
            # `from typing import Pattern` reports any failed lookup of the name so.
            continue
        elif kind == "RuntimeError" and detail == "can't allocate read lock":
            # A buffered file of the interpreter's (open()) reports a failed allocation
            # of its lock so; from 3.15 on that lock comes from the allocator swept here.
            continue
        elif kind not in ("MemoryError", "gave up", "pandas crashed", "interpreter crashed"):
            bad.append((n, kind, detail))
    return bad


def test_import_with_one_allocation_failing(import_setup):
    root, expected, total = import_setup
    points = list(range(min(total, IMPORT_DENSE)))
    if total > IMPORT_DENSE:
        step = (total - IMPORT_DENSE) / IMPORT_SAMPLED
        points += sorted({IMPORT_DENSE + int(i * step) for i in range(IMPORT_SAMPLED)})
    outcomes = _sweep(root, points)
    kinds = {}
    for out in outcomes:
        kinds[out[1]] = kinds.get(out[1], 0) + 1
    print(f"import (only-n): {total} allocations, {len(outcomes)} points tried: {kinds}")
    assert len(outcomes) == len(points)
    bad = _check(outcomes, expected)
    assert not bad, "\n".join(map(repr, bad[:20]))


@pytest.mark.parametrize("full", [False, True], ids=["create-exec", "import-statement"])
def test_import_with_every_allocation_from_n_failing(import_setup, full):
    root, expected, total = import_setup
    points = sorted({int(i * total / FROM_N_SAMPLE) for i in range(FROM_N_SAMPLE)})
    with ThreadPoolExecutor(14) as pool:
        outcomes = [o for outs in pool.map(
            lambda n: _import_batch(root, [n], only=False, full=full, gave_up_ok=True), points)
            for o in outs]
    gave_up = sum(1 for o in outcomes if o[1] == "gave up")
    print(f"import (from-n, {'import statement' if full else 'create/exec'}): "
          f"{len(outcomes)} points tried, interpreter gave up at {gave_up}")
    bad = _check(outcomes, expected)
    assert not bad, "\n".join(map(repr, bad[:20]))
