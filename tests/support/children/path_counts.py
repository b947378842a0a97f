"""The module's counts of how often each native path answered and each cache
served (the exported symbols ``uq_path_counts`` and ``uq_path_names``, read
through ctypes, outside the module's namespace).  Run in a namespace where
``m`` is the native module: a worker's (``support.path_counts.SOURCE``) or
the test process's (``support.path_counts.counter(m)``).

``counts()``            {path name: count}
``delta(thunk, times)`` {path name: how much it went up} over ``times`` calls of ``thunk``
``taken(thunk)``        (what ``thunk()`` gave, {path name: rise} of the paths that rose)
``stamps()``            how dict states are told apart ("version tags" or "watcher")
``automaton_built()``   whether the import built the standard patterns' automaton
"""

import ctypes as _ctypes

_lib = _ctypes.PyDLL(m.__file__)
_names = []
_raw = (_ctypes.c_char_p * 64).in_dll(_lib, "uq_path_names")
while _raw[len(_names)] is not None:
    _names.append(_raw[len(_names)].decode())
_counts = (_ctypes.c_uint64 * len(_names)).in_dll(_lib, "uq_path_counts")
_lib.uq_dict_stamps.restype = _ctypes.c_char_p
_lib.uq_automaton_built.restype = _ctypes.c_int


def counts():
    return dict(zip(_names, _counts))


def delta(thunk, times=1):
    before = counts()
    for _ in range(times):
        thunk()
    after = counts()
    return {k: after[k] - before[k] for k in after}


def taken(thunk):
    before = list(_counts)
    value = thunk()
    return value, {k: a - b for k, a, b in zip(_names, _counts, before) if a != b}


def stamps():
    return _lib.uq_dict_stamps().decode()


def automaton_built():
    return _lib.uq_automaton_built() == 1
