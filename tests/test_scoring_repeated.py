"""calculate_score called again and again on the same page of line records, with
the page or its records changed between the calls: the module must answer each
call from the records as they are at that call, exactly as the statements do.

Each case is a script of steps run in the module's worker and in the model's;
a step is either a statement that changes the page (or the entities, or the
weights) or a call, and the answers of all the calls are compared. The first
call of every script comes before any change, so that what the module may keep
from one call to the next is in place when the change comes."""

from __future__ import annotations

import pytest

from support.probes import install

SCRIPT = r'''
def _page(n=6, first_box=120):
    return [{"line_num": i, "text": "x" * i, "bbox": [10, first_box + 20 * i, 300, 140 + 20 * i]}
            for i in range(n)]

class _Four:
    """An object of a dict's size that is no dict."""
    __slots__ = ("a", "b", "c", "d")

class _Rec:
    """A line record's attributes, whose __dict__ serves as the record."""

def _attr_record(line_num, box):
    r = _Rec()
    r.line_num = line_num
    r.bbox = box
    return r

def _same_address(old_id, make):
    """A new object from `make` at the address `old_id` once had, if the allocator
    gives it back within a few hundred tries (the objects of the misses are kept
    meanwhile, so that each try gets another block); else the last one made."""
    _keep.clear()
    for _ in range(400):
        x = make()
        if id(x) == old_id:
            break
        _keep.append(x)
    _reused.append(id(x) == old_id)
    return x

def _calls(pairs, lines):
    out = []
    for (a, b, k) in pairs:
        ent1 = {"label": "ip address", "line": a, "start": 3 * a}
        ent2 = {"label": "ip port", "line": b, "start": 7 + b}
        out.append(probe(lambda: m.calculate_score(ent1, ent2, lines, k)))
    return out

# The pairs asked about at each call step: both lines listed, one listed, a
# line with itself, neither listed, both weight sets.
_PAIRS = [(1, 3, 2), (0, 5, 1), (2, 2, 3), (4, 9, 2), (9, 8, 0), (5, 1, 2)]

def _run(steps):
    """The answers of the calls, and whether each address wanted was reused. The
    steps run in the worker's namespace, where `lines` is the page."""
    global lines
    _reused.clear()
    lines = _page()
    answers = []
    for step in steps:
        if step == "call":
            answers.append(_calls(_PAIRS, lines))
        else:
            exec(step, globals())
    return answers, list(_reused)

_reused = []
_keep = []  # made before any step, so that it cannot take the address wanted
'''

CASES = [
    # (id, the steps between the calls)
    ("unchanged", []),
    # the list changed in place
    ("item-replaced", ["lines[1] = {'line_num': 1, 'bbox': [0, 999]}"]),
    ("item-replaced-same-line-elsewhere", ["lines[1] = {'line_num': 3, 'bbox': [0, 999]}"]),
    ("appended-duplicate-line", ["lines.append({'line_num': 1, 'bbox': [0, 555]})"]),
    ("appended-then-popped", ["lines.append({'line_num': 1, 'bbox': [0, 555]})", "call",
                              "lines.pop()"]),
    ("first-removed", ["del lines[0]"]),
    ("reversed", ["lines.reverse()"]),
    ("two-swapped", ["lines[1], lines[3] = lines[3], lines[1]"]),
    ("cleared", ["lines.clear()"]),
    ("slice-assigned", ["lines[:] = _page(4, 500)"]),
    ("extended-with-itself", ["lines.extend(list(lines))"]),
    ("item-becomes-int", ["lines[2] = 5"]),
    ("item-becomes-mapping", ["lines[2] = PlainMap(lines[2])"]),
    ("item-becomes-dict-subclass", ["lines[2] = DictSub(lines[2])"]),
    # a record edited
    ("box-rebound", ["lines[1]['bbox'] = [0, 777, 0, 0]"]),
    ("box-element-set", ["lines[1]['bbox'][1] = 321"]),
    ("box-element-float", ["lines[3]['bbox'][1] = 0.5"]),
    ("box-shrunk", ["del lines[1]['bbox'][1:]"]),
    ("box-cleared-earlier-duplicate", ["lines.append({'line_num': 1, 'bbox': [0, 5]})", "call",
                                       "lines[1]['bbox'].clear()"]),
    ("box-becomes-none", ["lines[3]['bbox'] = None"]),
    ("box-becomes-tuple", ["lines[3]['bbox'] = (0, 44)"]),
    ("box-deleted", ["del lines[3]['bbox']"]),
    ("line-num-changed", ["lines[1]['line_num'] = 3"]),
    ("line-num-deleted", ["del lines[3]['line_num']"]),
    ("line-num-big", ["lines[0]['line_num'] = 10**30"]),
    ("line-num-float", ["lines[1]['line_num'] = 1.0"]),
    ("line-num-none", ["lines[1]['line_num'] = None"]),
    ("other-key-added", ["lines[2]['font'] = 'mono'"]),
    ("key-deleted-and-put-back", ["b = lines[1].pop('bbox')", "lines[1]['bbox'] = [0, 888]"]),
    ("record-cleared-and-refilled", ["d = dict(lines[1])", "lines[1].clear()", "lines[1].update(d)",
                                     "lines[1]['bbox'] = [0, 654]"]),
    ("non-str-key-added", ["lines[2][7] = 'seven'"]),
    ("non-str-key-added-and-removed", ["lines[2][7] = 'seven'", "call", "del lines[2][7]"]),
    # records that are an object's attributes (their dicts keep the values apart)
    ("attribute-records", ["objs = [_attr_record(i, [0, 100 + i]) for i in range(6)]",
                           "lines[:] = [vars(o) for o in objs]", "call",
                           "objs[1].bbox = [0, 999]", "call", "objs[3].line_num = 1", "call",
                           "del objs[0].line_num"]),
    # the same address for another object
    ("record-freed-and-address-reused",
     ["old = id(lines[1])", "lines[1] = None",
      "lines[1] = _same_address(old, lambda: {'line_num': 1, 'bbox': [0, 4242]})"]),
    # the dicts freed first fill the interpreter's spare dicts, so that the
    # record's memory goes back to the allocator, which gives it to an object of
    # the same size (where the allocator does so soon: not checked, see below)
    ("record-freed-reused-by-other-type",
     ["old = id(lines[1])\nspare = [{} for _ in range(300)]\ndel spare\nlines[1] = None\n"
      "lines[1] = _same_address(old, _Four)"]),
    ("list-freed-and-address-reused",
     ["old = id(lines)", "recs = list(lines)", "recs[2] = {'line_num': 2, 'bbox': [0, 1234]}",
      "del lines",
      "lines = _same_address(old, lambda: recs[:])"]),
    ("list-freed-address-reused-same-records",
     ["old = id(lines)", "recs = list(lines)", "del lines",
      "lines = _same_address(old, lambda: recs[:])", "call", "recs[0]['bbox'][1] = 17"]),
    # tuples
    ("tuple", ["lines = tuple(lines)", "call", "lines = tuple(lines[::-1])"]),
    ("tuple-then-list-same-records", ["lines = tuple(lines)", "call", "lines = list(lines)", "call",
                                      "lines[0]['bbox'] = [0, 3]"]),
    ("tuple-freed-and-address-reused",
     ["lines = tuple(lines)", "call", "old = id(lines)", "recs = list(lines)", "del lines",
      "recs[1], recs[4] = recs[4], recs[1]",
      "lines = _same_address(old, lambda: tuple(recs))"]),
    # two pages in turn, and the entities and weights changed
    ("two-pages-in-turn", ["other = _page(6, 900)", "lines, other = other, lines", "call",
                           "lines, other = other, lines", "call", "other[1]['bbox'][1] = 1",
                           "lines, other = other, lines"]),
    ("weight-rebound", ["m.bbox_score_multiplier_1 = 5", "call", "m.bbox_score_multiplier_1 = 1"]),
    ("empty-page-then-filled", ["lines = []", "call", "lines.append({'line_num': 1, 'bbox': [0, 9]})"]),
]


@pytest.mark.parametrize("steps", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_changes_between_calls(native, model, steps):
    script = ["call", *steps, "call", "call"]
    answers = []
    for w in (native, model):
        install(w)
        w.exec(SCRIPT)
        answers.append(w.eval(f"_run({script!r})"))
    (got, reused), (expected, _) = answers
    assert got == expected
    assert len(got) == script.count("call")
    # the address really was reused (where the interpreter's own allocator
    # serves objects: the system allocator of a sanitizer run keeps freed memory
    # from new objects for a while)
    # (a dict, list or tuple comes back from the interpreter's own spare objects;
    # an object of another type at a dict's address depends on the allocator)
    if "_Four" not in "".join(steps) and native.eval(
            "__import__('os').environ.get('PYTHONMALLOC', 'pymalloc')").startswith("pymalloc"):
        assert all(reused), "the allocator gave no object the old address"


THREADS = SCRIPT + r'''
import threading

def _threads(n_threads=4, rounds=300):
    """Each thread calls on a page of its own, which it changes every few calls,
    and on a page all threads share and nobody changes; the answers of each
    thread are returned in its order."""
    shared = _page(8)
    out = [None] * n_threads
    start = threading.Barrier(n_threads)
    def run(t):
        own = _page(6, 100 * t)
        got = []
        start.wait()
        for i in range(rounds):
            if i % 7 == 3:
                own[i % 6]["bbox"][1] = i + t
            if i % 11 == 5:
                own.append({"line_num": i % 6, "bbox": [0, -i]})
            a, b = i % 6, (i * 5 + t) % 8
            for page in (own, shared):
                got.append(probe(lambda: m.calculate_score({"line": a, "start": i}, {"line": b, "start": t},
                                                           page, i % 4)))
        out[t] = got
    threads = [threading.Thread(target=run, args=(t,)) for t in range(n_threads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    return out
'''


def test_threads_each_with_its_own_page(native, model):
    answers = []
    for w in (native, model):
        install(w)
        w.exec(THREADS)
        answers.append(w.eval("_threads()", timeout=120))
    assert answers[0] == answers[1]
    assert all(len(a) == 600 for a in answers[0])
