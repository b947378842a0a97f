"""The native-path counts (support/children/path_counts.py says what they
are), for a worker and for the test process alike.

``SOURCE``      the helpers' source, run in a worker with ``w.exec(SOURCE)``:
                ``counts``, ``delta``, ``taken``, ``stamps``, ``automaton_built``
``counter(m)``  the same helpers over the module ``m`` of this process, as a
                namespace (``counter(m).delta(thunk, 3)``)
"""

from __future__ import annotations

from pathlib import Path
from types import SimpleNamespace

_PATH = Path(__file__).resolve().parent / "children" / "path_counts.py"
SOURCE = _PATH.read_text(encoding="utf-8")

_counters: dict = {}


def counter(m) -> SimpleNamespace:
    ns = _counters.get(id(m))
    if ns is None:
        scope = {"m": m, "__name__": "uq_path_counts"}
        exec(compile(SOURCE, str(_PATH), "exec"), scope)
        ns = _counters[id(m)] = SimpleNamespace(
            **{k: scope[k] for k in ("counts", "delta", "taken", "stamps", "automaton_built")})
    return ns
