"""Probes: a call run in a worker and brought back as a typed snapshot.

``install(w)`` defines, in a worker's namespace, the objects of
``support.objects.MAPPINGS`` and:

``snap(x)``
    a typed, order-preserving snapshot of a result: dicts become
    ``("dict", type name, [(key, snap(value)), ...])`` so that key order and
    the exact types of keys and values take part in comparisons; floats are
    compared through ``float.hex``.
``probe(thunk, *logged)``
    ``(("ok", snap(result)) or ("err", type name, message), access logs)``.
``batch(sources)``
    evaluates each expression source under ``probe`` and returns the list.
``with_globals(values, thunk, *logged)``
    ``probe(thunk, *logged)`` with module globals rebound (``_MISSING``:
    deleted) and restored afterwards.

On the test side, ``probe(w, call)`` gives the answer of one call,
``run_batch(w, sources)`` the list of a batch, ``same_outcome`` compares the
answers of the module and the model to a call, ``items`` lists the pairs of
records received, so that key order counts, and ``scalar``, ``record`` and
``ok_scalar`` build the snapshots that the worker's ``snap`` gives, to write
the expected values of a table; ``same_answer_but_nan_order`` compares two
``("err", type, message)`` answers of a failed sort over a NaN cell.
"""

from __future__ import annotations

import re
from pathlib import Path

from support.objects import MAPPINGS

# What install() runs in the worker (support/children/probe_helpers.py).
HELPERS = MAPPINGS + (Path(__file__).resolve().parent / "children" / "probe_helpers.py").read_text(
    encoding="utf-8")


def install(w) -> None:
    if not w.eval("'snap' in globals() and 'with_globals' in globals()"):
        w.exec(HELPERS)


def run_batch(w, sources: list[str]) -> list:
    install(w)
    return w.eval(f"batch({sources!r})")


def probe(w, call: str):
    """The answer of ``probe(lambda: call)`` in the worker (no access logs)."""
    install(w)
    answer, _ = w.eval(f"probe(lambda: {call})")
    return answer


def same_outcome(native, model, call: str, outcome: str, message: str | None = None):
    """Probes ``call`` on the module and on the model: the answers must be
    equal, and be a result when ``outcome`` is "ok", else an error of the
    type ``outcome`` (with this message, when one is given)."""
    return check_outcome(probe(native, call), probe(model, call), outcome, message)


def check_outcome(got, other, outcome: str, message: str | None = None):
    """Two answers equal, ``got`` a result when ``outcome`` is "ok", else an
    error of the type ``outcome`` (with this message, when one is given)."""
    assert got == other
    if outcome == "ok":
        assert got[0] == "ok", got
    else:
        assert got[:2] == ("err", outcome), got
    if message is not None:
        assert got[2] == message
    return got


def items(records):
    """Records as lists of (key, value) pairs, so that key order counts."""
    return [list(r.items()) for r in records]


def scalar(v):
    """The snapshot ``snap`` gives of an int, str, bool, None or float."""
    return ("float", v.hex()) if type(v) is float else (type(v).__name__, v)


def record(pairs):
    """The snapshot of a plain dict with these (key, value) pairs, in order."""
    return ("dict", "dict", [(scalar(k), scalar(v)) for k, v in pairs])


def ok_scalar(v):
    """The answer of a probe whose call returned the number or string ``v``."""
    return ("ok", scalar(v))


def same_answer_but_nan_order(a, b) -> bool:
    """Equal answers, except that a failed sort of a set holding NaN may name the
    two operand types in either order: NaN hashes by its address, so the set's
    order, and with it the pair compared first, differs between processes."""
    if a == b:
        return True
    if not (isinstance(a, tuple) and isinstance(b, tuple) and len(a) == len(b) == 3
            and a[:2] == b[:2] == ("err", "TypeError")):
        return False
    swapped = re.sub(r"instances of '(\w+)' and '(\w+)'", r"instances of '\2' and '\1'", a[2])
    return swapped == b[2] and "float" in b[2]
