"""What the running interpreter's build changes in what the tests expect, stated
once here rather than as skips beside the tests.

A debug build (Py_DEBUG: Debian's python3.X-dbg, ``make test-3.14-dbg``) runs the
whole suite like a release build; the one difference is CPython's own checks
that abort the process where a release build goes on.  In ``_Py_Dealloc`` it
checks that a deallocator leaves the current exception as it was, and (3.14)
that the running frame's stack pointer was saved before an object is freed.
With allocations made to fail (tests/test_sturdy_nomemory.py), CPython's own
code breaks both checks, without a line of the module's on the way: seen on
3.14d, the collector freeing a ``configparser.ConfigParser`` during the import
("Deallocator of type 'ConfigParser' cleared the current exception"), and a
list append in re's compiler dropping its item after its resize failed (the
stack pointer assertion).  Such an abort counts as the interpreter's crash, as
a segmentation fault inside the standard library does on a release build; a
deallocator of the module's own types (named after the module) never does.

Its C-API assertions also stop third-party code that calls the interpreter
with an exception set after a failed allocation of its own (seen: pandas' CSV
tokenizer calling back into Python, ``PyObject_CallObject: Assertion
`!_PyErr_Occurred(tstate)' failed``).  Such an abort counts as that package's
crash, as its segmentation faults do, when the C code nearest the failed
assertion, past the interpreter's own, is the package's.

Its total of references (``sys.gettotalrefcount()``) counts only the reference
operations of code compiled for a debug build.  numpy's and pandas' wheels are
release builds (a debug interpreter loads them, as the ABI is the same), so a
call that runs their code moves the total with nothing leaked (seen on 3.14d:
``Series.tolist()`` of 90 strs, -97 a call).  The total is a measure of the
module only over calls that run none of their code: ``counts_references``.
"""

from __future__ import annotations

import os
import re
import signal
import sys

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")

# The module's functions that read the table of provinces and districts, which
# runs pandas' code on some of their paths.
TABLE_FUNCTIONS = frozenset({
    "read_iller_list", "read_ilceler_list", "is_city_in_illerList", "is_city_in_ilcelerList",
    "find_il_for_ilce", "predict_cities"})


def counts_references(function: str) -> bool:
    """Whether the total of references of a debug build measures calls of the
    module's `function` (False on a release build, which keeps no total)."""
    return DEBUG_BUILD and function not in TABLE_FUNCTIONS

_STACKPOINTER = ("_Py_Dealloc: Assertion `tstate->current_frame == NULL || "
                 "tstate->current_frame->stackpointer != NULL' failed")
_DEALLOCATOR = re.compile(r"Fatal Python error: _Py_Dealloc: Deallocator of type '([^']+)' "
                          r"(?:cleared|raised|overrode) the current exception")


def debug_dealloc_check_aborted(returncode: int, err: str, module_name: str) -> str | None:
    """The line of a debug build's own ``_Py_Dealloc`` check that ended a child
    (exit status `returncode`, standard error `err`), when it was not about a
    type of the module `module_name`; None otherwise, and always on a release
    build."""
    if not DEBUG_BUILD or returncode != -signal.SIGABRT:
        return None
    if _STACKPOINTER in err:
        return _STACKPOINTER
    m = _DEALLOCATOR.search(err)
    if m and not m.group(1).startswith(module_name):
        return m.group(0)
    return None


_ASSERTION = re.compile(r"^\S+: \S+\.c:\d+: \w+: Assertion `.*' failed\.$", re.M)
_BINARY = re.compile(r'^\s*Binary file "([^"]+)"', re.M)


def debug_assertion_in(returncode: int, err: str, package: str) -> str | None:
    """The failed assertion that ended a child on a debug build, when the first C
    frame past the interpreter's own (the interpreter's executable, libpython,
    libc) in the C stack that the interpreter printed is one of `package`'s
    native libraries; None otherwise, and always on a release build."""
    if not DEBUG_BUILD or returncode != -signal.SIGABRT:
        return None
    m = _ASSERTION.search(err)
    if m is None:
        return None
    stack = err[err.find("__assert_fail", m.end()):]
    for binary in _BINARY.findall(stack):
        name = os.path.basename(binary)
        if binary == sys.executable or name.startswith(("python", "libpython", "libc.so", "libc-")):
            continue
        return m.group(0) if f"{os.sep}{package}{os.sep}" in binary else None
    return None
