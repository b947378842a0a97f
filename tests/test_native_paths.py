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

from support.path_counts import SOURCE as PATH_COUNTS
from support.worker import try_import

COUNTS = PATH_COUNTS + r'''
PAGE = [{"line_num": i, "text": "x" * i, "bbox": [10, 100 + 20 * i, 300, 118 + 20 * i]}
        for i in range(100)]

def display(r):
    """The record as a dict display in the same key order makes it."""
    return eval("{" + ", ".join(f"{k!r}: _r[{k!r}]" for k in r) + "}", {"_r": r})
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
     " ['ip address', 'ip port', 'date', 'time', 'time_zone'])", ["RegExp_Predict", "automaton_scan"]),
    # Long enough to be scanned with the interpreter lock released.
    ("m.RegExp_Predict('at 10.0.0.1 port 8080 ' * 2000, ['ip port'])", ["RegExp_Predict", "automaton_scan"]),
    # The re-extraction takes its tokens from the same scan.
    ("m.check_entity(dict(ENT1, label='date', text='on 12.03.2024 x'))", ["automaton_scan"]),
    ("m.calculate_score(ENT1, ENT2, PAGE, 3)",
     ["calculate_score", "kept_weights", "kept_line_index"]),
    ("m.calculate_score(ENT1, ENT2, tuple(PAGE[:2]), 3)", ["calculate_score", "kept_weights"]),
    ("m.normalize_turkish_characters('İSTANBUL Çankaya')", ["normalize_turkish_characters"]),
    ("m.is_city_in_illerList('Ankara')", ["membership"]),
    ("m.is_city_in_ilcelerList('Kadıköy')", ["membership"]),
    ("m.read_iller_list()", ["name_list"]),
    ("m.read_ilceler_list()", ["name_list"]),
    # a cell replaced by an equal str of another object: the kept names serve
    ("[m.df.at.__setitem__((0, 'İlçe'), ''.join(m.df.at[0, 'İlçe'])), m.read_ilceler_list()]",
     ["name_list"]),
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


@pytest.mark.parametrize("call,paths", CASES, ids=[c for c, _ in CASES])
def test_native_path_taken_in_the_test_process(native_mod, call, paths):
    """The same in the test process, after whatever tests ran there before:
    none of them may leave the module, its globals or what its native paths
    check changed so that the paths stay off."""
    ns = {"m": native_mod, "__name__": "uq_native_paths"}
    exec(COUNTS, ns)
    thunk = eval(f"lambda: {call}", ns)
    thunk()  # the first call fills what later ones reuse
    got = ns["delta"](thunk, 5)
    for path in paths:
        assert got[path] == 5, (call, path, got, ns["stamps"]())


def test_the_automaton_is_built_for_the_five_patterns(workers, installation):
    """The import builds the five standard patterns' automaton (scan/dfa.cpp);
    the cases above check that RegExp_Predict's native scan is made by it
    (automaton_scan). A pattern text that the automaton declines leaves the
    backtracking programs serving every scan: every answer stays right, only
    slower."""
    assert _worker(workers, installation).eval("automaton_built()")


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


# Records that the module makes, fed to the functions that take records: each
# must take the native paths (and keep the caches) that the same record made by
# a dict display takes, on every interpreter. A record of RegExp_Predict gets
# its "line" from the host, as the README's pipeline does.
PRODUCERS = {
    "check_entity-address": "m.check_entity(dict(ENT1))[0]",
    "check_entity-split": "m.check_entity(dict(ENT1, text='10.0.0.1:8080', end=17))[1]",
    "check_entity-reextracted": "m.check_entity(dict(ENT1, label='date', text='on 12.03.2024 x'))[0]",
    "replace_chars": "m.replace_chars(dict(ENT1, text='ip: 10.0.0.1'))",
    "replace_chars-twice": "m.replace_chars(m.replace_chars(dict(ENT2, text=':8080/')))",
    "RegExp_Predict-line-added": "(lambda r: (r.__setitem__('line', 3), r)[1])("
                                 "m.RegExp_Predict('at 10.0.0.1 port 8080 on 12.03.2024', ['ip port'])[0])",
}
CONSUMERS = {
    "calculate_score-first": ("m.calculate_score(REC, ENT2, PAGE, 3)", ["calculate_score", "kept_line_index"]),
    "calculate_score-second": ("m.calculate_score(ENT1, REC, PAGE, 1)", ["calculate_score", "kept_weights"]),
    "replace_chars": ("m.replace_chars(REC)", ["replace_chars", "kept_standard_sub"]),
    "check_entity": ("m.check_entity(REC)", []),
}


@pytest.mark.parametrize("consumer", list(CONSUMERS))
@pytest.mark.parametrize("producer", list(PRODUCERS))
def test_module_records_take_the_native_paths(workers, installation, producer, consumer):
    w = _worker(workers, installation)
    call, paths = CONSUMERS[consumer]
    w.exec(f"REC = {PRODUCERS[producer]}\nREC_DISPLAY = display(REC)")
    got = {}
    for rec in ("REC", "REC_DISPLAY"):
        w.eval(call.replace("REC", rec))  # the first call fills what later ones reuse
        got[rec] = w.eval(f"delta(lambda: {call.replace('REC', rec)}, 5)")
    assert got["REC"] == got["REC_DISPLAY"], (producer, consumer, got)
    for path in paths:
        assert got["REC"][path] == 5, (producer, consumer, path, got["REC"])
    if consumer == "check_entity" and w.eval("REC['label'] == 'ip address'"):
        assert got["REC"]["pattern_findall"] >= 5, got["REC"]


def test_module_records_are_the_statements_records(workers, installation):
    """The same objects reachable (gc.get_referents: a general key table shows
    its keys too), no larger than the display's record, for every record kind."""
    w = _worker(workers, installation)
    seen = w.eval("[(name, sorted(map(id, gc.get_referents(r))) == sorted(map(id, gc.get_referents(display(r)))),"
                  " len(gc.get_referents(r)), sys.getsizeof(r) <= sys.getsizeof(display(r)))"
                  f" for name, r in (('check', {PRODUCERS['check_entity-address']}),"
                  f" ('split', {PRODUCERS['check_entity-split']}),"
                  f" ('reextracted', {PRODUCERS['check_entity-reextracted']}),"
                  f" ('replace', {PRODUCERS['replace_chars']}),"
                  " ('predict', m.RegExp_Predict('at 10.0.0.1 port 8080', ['ip address'])[0]))]"
                  .replace("gc.", "__import__('gc').").replace("sys.", "__import__('sys').") )
    assert seen == [("check", True, 6, True), ("split", True, 6, True), ("reextracted", True, 6, True),
                    ("replace", True, 6, True), ("predict", True, 5, True)]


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
