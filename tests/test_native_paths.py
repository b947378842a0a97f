"""Every native path, and every cache that one keeps, is taken for plain inputs on
the interpreter the suite runs on.

A native path that stops running (a guard that no longer holds on a new
interpreter, a layout check that fails, a cache whose validity check always says
stale) still gives the faithful path's answers, so no differential test sees it;
only the time does. The module counts, outside its namespace, how often each
native path answered and each cache served (the exported symbols that
``uq_path_counts`` and ``uq_path_names`` name, read here through ctypes), and each
case below makes plain calls and asserts that the counts it names went up by
one per call.

The cases run in a worker of their own (on the default installation), so that
no other test's rebinding of a global is in force."""

from __future__ import annotations

import sys

import pytest

from support.worker import try_import

COUNTS = r'''
import ctypes

_lib = ctypes.PyDLL(m.__file__)
_names = []
_raw = (ctypes.c_char_p * 64).in_dll(_lib, "uq_path_names")
while _raw[len(_names)] is not None:
    _names.append(_raw[len(_names)].decode())
_counts = (ctypes.c_uint64 * len(_names)).in_dll(_lib, "uq_path_counts")
_lib.uq_dict_stamps.restype = ctypes.c_char_p

def counts():
    return dict(zip(_names, _counts))

def stamps():
    return _lib.uq_dict_stamps().decode()

def delta(thunk, times):
    before = counts()
    for _ in range(times):
        thunk()
    after = counts()
    return {k: after[k] - before[k] for k in after}

PAGE = [{"line_num": i, "text": "x" * i, "bbox": [10, 100 + 20 * i, 300, 118 + 20 * i]}
        for i in range(100)]
ENT1 = {"label": "ip address", "text": "10.0.0.1", "score": 1, "line": 3, "start": 4, "end": 12}
ENT2 = {"label": "ip port", "text": "8080", "score": 1, "line": 7, "start": 20, "end": 24}
'''

# (what is called, the counts that each call must raise by one)
CASES = [
    ("m.replace_chars({'label': 'ip address', 'text': 'ip: 10.0.0.1', 'start': 0, 'end': 12, 'score': 1, 'line': 2})",
     ["replace_chars"]),
    ("m.replace_chars({'label': 'other', 'text': 'x', 'start': 0, 'end': 1, 'score': 1, 'line': 2})", ["replace_chars"]),
    ("m.check_entity(dict(ENT1))", ["pattern_findall"]),
    ("m.RegExp_Predict('at 10.0.0.1:8080 on 12.03.2024 10:30 UTC+3',"
     " ['ip address', 'ip port', 'date', 'time', 'time_zone'])", ["RegExp_Predict"]),
    ("m.calculate_score(ENT1, ENT2, PAGE, 3)",
     ["calculate_score", "kept_weights", "kept_line_index"]),
    ("m.calculate_score(ENT1, ENT2, tuple(PAGE[:2]), 3)", ["calculate_score", "kept_weights"]),
    ("m.normalize_turkish_characters('İSTANBUL Çankaya')", ["normalize_turkish_characters"]),
    ("m.is_city_in_illerList('Ankara')", ["membership"]),
    ("m.is_city_in_ilcelerList('Kadıköy')", ["membership"]),
    ("m.find_il_for_ilce('KADIKOY')", ["find_il_for_ilce"]),
    ("m.predict_cities('Ankara', 'Merkez Bursa Kadıköy')", ["predict_cities"]),
]


def _worker(workers, installation):
    w = workers.worker(installation, "native", env={"UQ_TEST_OWN_WORKER": "native paths"})
    w.exec(COUNTS)
    return w


@pytest.mark.parametrize("call,paths", CASES, ids=[c for c, _ in CASES])
def test_native_path_taken(workers, installation, call, paths):
    w = _worker(workers, installation)
    w.eval(call)  # the first call fills what later ones reuse
    got = w.eval(f"delta(lambda: {call}, 5)")
    for path in paths:
        assert got[path] == 5, (call, path, got, w.eval("stamps()"))


def test_caches_taken_and_dropped(workers, installation):
    """A global lookup, the weights and the standard ``re.sub`` are served from
    what the module kept while the namespaces stay the same, and read afresh
    (once, then kept again) after a rebinding."""
    w = _worker(workers, installation)
    call = "m.replace_chars({'label': 'ip port', 'text': ':8080/', 'start': 1, 'end': 7, 'score': 1, 'line': 2})"
    w.eval(call)
    got = w.eval(f"delta(lambda: {call}, 4)")
    assert got["kept_global"] >= 4 and got["kept_standard_sub"] == 4, got
    # re's caches (one before 3.12, two from 3.12 on), each found unchanged at every call.
    assert got["kept_re_cache"] == (8 if sys.version_info >= (3, 12) else 4), got
    w.eval("m.calculate_score(ENT1, ENT2, PAGE, 3)")
    w.exec("WEIGHT = m.line_score_multiplier_1")
    got = w.eval("delta(lambda: [setattr(m, 'line_score_multiplier_1', WEIGHT + 1),"
                 " setattr(m, 'line_score_multiplier_1', WEIGHT),"
                 " m.calculate_score(ENT1, ENT2, PAGE, 3)], 3)")
    # The weight is back to what it was, but the namespace changed meanwhile.
    assert got["calculate_score"] == 3 and got["kept_weights"] == 0, got
    got = w.eval("delta(lambda: m.calculate_score(ENT1, ENT2, PAGE, 3), 3)")
    assert got["kept_weights"] == 3 and got["kept_line_index"] == 3, got
    got = w.eval("delta(lambda: [PAGE[5].__setitem__('text', PAGE[5]['text'] + 'y'),"
                 " m.calculate_score(ENT1, ENT2, PAGE, 3)], 3)")
    assert got["calculate_score"] == 3 and got["kept_line_index"] == 0, got


def test_stamps_mechanism(workers, installation):
    """Dict states are told apart by version tags before 3.12 and by the dict
    watcher from 3.12 on (core/dict_watch.hpp)."""
    w = _worker(workers, installation)
    expected = "version tags" if sys.version_info < (3, 12) else "watcher"
    assert w.eval("stamps()") == expected


# re's code as a zipped or frozen standard library holds it: the code objects
# carry the name they were compiled under, relative to the library ("re.py",
# "re/__init__.py" from 3.11 on, "\\" on Windows), and __file__ names the
# compiled file inside the zip. (layout of co_filename, of re.__file__, taken)
STDLIB_LAYOUTS = [
    ("REL", "os.path.join(ZIP, REL) + 'c'", True),
    ("REL.replace(os.sep, '\\\\')", "os.path.join(ZIP, REL).replace(os.sep, '\\\\') + 'c'", True),
    ("'<frozen re>'", "os.path.join(ZIP, REL) + 'c'", True),
    ("'x' + REL", "os.path.join(ZIP, REL) + 'c'", False),
    ("REL", "os.path.join(ZIP, 'x' + REL) + 'c'", False),
    ("os.path.join(ZIP, REL)", "os.path.join(ZIP, REL) + 'c'", False),
    ("'<frozen sre>'", "os.path.join(ZIP, REL) + 'c'", False),
]


@pytest.mark.parametrize("code_file,module_file,taken", STDLIB_LAYOUTS,
                         ids=[f"{c}|{f}" for c, f, _ in STDLIB_LAYOUTS])
def test_standard_re_in_a_zipped_library(installation, code_file, module_file, taken):
    before = f"""
import os, re, tempfile
ZIP = os.path.join(tempfile.gettempdir(), 'python3x.zip')
REL = os.path.join('re', '__init__.py') if hasattr(re, '__path__') else 're.py'  # as compiled in the zip
for name in ('sub', '_compile', 'compile'):
    f = getattr(re, name)
    f.__code__ = f.__code__.replace(co_filename={code_file})
re.__file__ = {module_file}
"""
    after = COUNTS + """
call = lambda: m.replace_chars({'label': 'ip address', 'text': 'ip: 10.0.0.1', 'start': 0, 'end': 12,
                                'score': 1, 'line': 2})
call()
result = delta(call, 3)['replace_chars']
"""
    got = try_import(installation, before=before, after=after)
    assert got.ok, got.traceback
    assert got.value == (3 if taken else 0), (code_file, module_file)
