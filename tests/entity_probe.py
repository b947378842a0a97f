"""Worker-side helpers for the entity and score tests.

``install(w)`` defines, in a worker's namespace:

``snap(x)``
    a typed, order-preserving snapshot of a result: dicts become
    ``("dict", type name, [(key, snap(value)), ...])`` so that key order and
    the exact types of keys and values take part in comparisons; floats are
    compared through ``float.hex``.
``probe(thunk, *logged)``
    ``(("ok", snap(result)) or ("err", type name, message), access logs)``.
``LogMap(d)``
    a ``collections.abc.Mapping`` (not a dict) that records every key read
    through ``__getitem__`` and ``get`` in ``.log``.
``PlainMap(d)``
    the same without the log.
``DictSub``, ``StrSub``, ``EqAll``
    a dict subclass, a str subclass, and a str subclass equal to everything.
``batch(sources)``
    evaluates each expression source under ``probe`` and returns the list.

``run_batch(w, sources)`` sends a batch and returns the worker's list.
"""

from __future__ import annotations

HELPERS = r'''
import collections.abc as _abc

def snap(x):
    t = type(x)
    if t is float:
        return ("float", x.hex())
    if t in (int, str, bool) or x is None:
        return (t.__name__, x)
    if isinstance(x, dict):
        return ("dict", t.__name__, [(snap(k), snap(v)) for k, v in x.items()])
    if isinstance(x, (list, tuple)):
        return (t.__name__, [snap(v) for v in x])
    if isinstance(x, str):
        return (t.__name__, str(x))
    return (t.__name__, repr(x))

class PlainMap(_abc.Mapping):
    def __init__(self, d):
        self._d = dict(d)
    def __getitem__(self, k):
        return self._d[k]
    def __iter__(self):
        return iter(self._d)
    def __len__(self):
        return len(self._d)

class LogMap(PlainMap):
    def __init__(self, d):
        super().__init__(d)
        self.log = []
    def __getitem__(self, k):
        self.log.append(k)
        return self._d[k]
    def get(self, k, default=None):
        self.log.append(("get", k))
        return self._d.get(k, default)

class DictSub(dict):
    pass

class StrSub(str):
    pass

class EqAll(str):
    def __eq__(self, other):
        return True
    __hash__ = str.__hash__

def probe(thunk, *logged):
    try:
        answer = ("ok", snap(thunk()))
    except Exception as exc:
        answer = ("err", type(exc).__name__, str(exc))
    return answer, [list(x.log) for x in logged]

def batch(sources):
    return [eval(src, globals()) for src in sources]
'''


def install(w) -> None:
    if not w.eval("'snap' in globals() and 'batch' in globals()"):
        w.exec(HELPERS)


def run_batch(w, sources: list[str]) -> list:
    install(w)
    return w.eval(f"batch({sources!r})")


def probe_src(call: str, logged: str = "") -> str:
    """Source of a probe of ``call`` (an expression) with the LogMaps named in
    ``logged`` (comma-separated names bound by an enclosing lambda)."""
    return f"probe(lambda: {call}{', ' + logged if logged else ''})"
