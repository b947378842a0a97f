"""calculate_score with records whose lookups run Python code.

A key whose hash equals that of "line_num", "bbox", "line" or "start" makes every
lookup of that name in its dict call the key's ``__eq__``; here ``__eq__`` changes
the host's list or records, rebinds a weight, or calls the module again, each time
it runs. The module must give what the statements give: the same score (or
exception), the same number of ``__eq__`` calls, and the same state afterwards.
Every case also runs under the sanitizer build (make test-asan). The calls run
in the test process; a key of another type in the namespace, the namespaces
followed as records, and what the caches let go, in processes of their own."""

from __future__ import annotations

import sys

import pytest

from support.direct import outcome
from support.worker import run_child

class _Collide:
    """A key equal to nothing, with the hash of `name`; runs `action` on each comparison."""
    def __init__(self, name, action, ctx):
        self.name, self.action, self.ctx = name, action, ctx

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.ctx.get("armed"):
            self.ctx["calls"] += 1
            self.action(self.ctx)
        return False


def scenario(m, where, name, action, count=2, big_line=False):
    """The score of the pair whose record ``where`` holds, first, a key that
    collides with ``name`` and runs ``action`` (one of ACTIONS, or a function
    of the context) on every comparison: (("ok", score) or ("err", type,
    message), the number of comparisons, the records' str items afterwards)."""
    ent1 = {"line": 10**30 if big_line else 2, "start": 40}
    ent2 = {"line": 4, "start": 95}
    lines = [{"line_num": 2, "bbox": [10, 120, 300, 140]},
             {"line_num": 4, "bbox": [12, 180, 280, 200]},
             {"line_num": 9, "bbox": [12, 380, 280, 400]}]
    ctx = dict(calls=0, ent1=ent1, ent2=ent2, lines=lines, fired=0, m=m)
    target = {"ent1": ent1, "ent2": ent2, "item0": lines[0], "item1": lines[1]}[where]
    key = _Collide(name, ACTIONS.get(action, action), ctx)
    items = list(target.items())
    target.clear()
    # the colliding key first, so that every lookup of `name` meets it
    target[key] = "hostile"
    target.update(items)
    ctx["armed"] = True
    saved = {k: getattr(m, k) for k in ("char_score_multiplier_1", "line_score_exponent_1")}
    try:
        try:
            result = ("ok", m.calculate_score(ent1, ent2, lines, count))
        except Exception as exc:
            result = ("err", type(exc).__name__, str(exc))
        ctx["armed"] = False
        after = ([(k, v) for k, v in ent1.items() if isinstance(k, str)],
                 [(k, v) for k, v in ent2.items() if isinstance(k, str)],
                 [[(k, v) for k, v in ln.items() if isinstance(k, str)] for ln in lines])
        return result, ctx["calls"], after
    finally:
        ctx["armed"] = False
        for k, v in saved.items():
            setattr(m, k, v)


def _once(f):
    def action(ctx):
        if not ctx["fired"]:
            ctx["fired"] = 1
            f(ctx)
    return action


def _raise(ctx):
    raise RuntimeError("from __eq__")


ACTIONS = {
    "nothing": lambda ctx: None,
    "clear-lines": _once(lambda ctx: ctx["lines"].clear()),
    "clear-lines-always": lambda ctx: ctx["lines"].clear(),
    "append-line": _once(lambda ctx: ctx["lines"].append({"line_num": 4, "bbox": [0, 500, 0, 0]})),
    "drop-first-line": _once(lambda ctx: ctx["lines"].pop(0)),
    "start-1000": _once(lambda ctx: ctx["ent1"].__setitem__("start", 1000)),
    "line-7": _once(lambda ctx: ctx["ent1"].__setitem__("line", 7)),
    "line-small": _once(lambda ctx: ctx["ent1"].__setitem__("line", 3)),
    "bbox-replaced": _once(lambda ctx: ctx["lines"][0].__setitem__("bbox", (1, 999))),
    "bbox-shrunk": _once(lambda ctx: ctx["lines"][1]["bbox"].clear()),
    "weight-rebound": _once(lambda ctx: setattr(ctx["m"], "char_score_multiplier_1", 5)),
    "exponent-float": _once(lambda ctx: setattr(ctx["m"], "line_score_exponent_1", 0.5)),
    "nested-call": lambda ctx: ctx["m"].calculate_score({"line": 1, "start": 0}, {"line": 2, "start": 9},
                                                        [{"line_num": 1, "bbox": [0, 7]}], 3),
    "raise": _once(_raise),
}


CASES = [
    # (where the colliding key sits, whose name it collides with, what __eq__ does)
    ("item0", "line_num", "clear-lines"),
    ("item0", "line_num", "clear-lines-always"),
    ("item1", "line_num", "clear-lines"),
    ("item0", "line_num", "append-line"),
    ("item0", "line_num", "drop-first-line"),
    ("item0", "line_num", "start-1000"),
    ("item0", "line_num", "line-7"),
    ("item0", "line_num", "line-small"),
    ("item0", "line_num", "weight-rebound"),
    ("item0", "line_num", "exponent-float"),
    ("item0", "line_num", "nested-call"),
    ("item0", "line_num", "raise"),
    ("item0", "bbox", "bbox-replaced"),
    ("item1", "bbox", "bbox-shrunk"),
    ("item0", "bbox", "clear-lines"),
    ("ent1", "line", "start-1000"),
    ("ent1", "line", "line-7"),
    ("ent2", "line", "clear-lines"),
    ("ent1", "start", "line-7"),
    ("ent2", "start", "weight-rebound"),
    ("ent1", "start", "nested-call"),
    ("ent2", "line", "nothing"),
    ("item1", "line_num", "nothing"),
]


@pytest.mark.parametrize("big_line", [False, True], ids=["small-line", "big-line"])
@pytest.mark.parametrize("where,name,action", CASES, ids=["-".join(c) for c in CASES])
def test_hostile_lookups_match_the_statements(native_mod, model_mod, where, name, action, big_line):
    """Module and model give the same score, the same number of comparisons and the
    same state after the call."""
    answers = [scenario(m, where, name, action, big_line=big_line) for m in (native_mod, model_mod)]
    assert answers[0] == answers[1]


# What the statements give for the faults first seen in the module (the colliding
# key in the first line record): the score, then the number of __eq__ calls.
KNOWN = [
    pytest.param("clear-lines", 211, id="list-cleared"),
    pytest.param("start-1000", 1001, id="start-read-after-walk"),
    # the walk compares line 2 (read first): corner 120; the score reads line 7
    pytest.param("line-7", (3 * 3) ** 2 + 55 + 60, id="line-read-again"),
    pytest.param("append-line", 471, id="walk-sees-appended"),
]


@pytest.mark.parametrize("action,score", KNOWN)
def test_known_scores(mod, action, score):
    result, calls, _after = scenario(mod, 'item0', 'line_num', action)
    assert result == ("ok", score)
    assert calls >= 1


def test_replaced_big_line_is_not_read_after_free(mod):
    """A "start" lookup that replaces a big-int "line": "start" is read last, so the
    line score still uses the big int, and the object replaced meanwhile is never
    read again (it was read from freed memory once)."""
    def replace_line(ctx):
        if not ctx["fired"]:
            ctx["fired"] = 1
            ctx["ent1"]["line"] = 3

    result, _calls, _after = scenario(mod, 'ent1', 'start', replace_line, big_line=True)
    # set 1: (3 * |10**30 - 4|) ** 2 + 1 * |40 - 95| + 1 * |0 - 180|
    assert result == ("ok", (3 * (10**30 - 4)) ** 2 + 55 + 180)


def test_namespace_with_a_colliding_key(workers, installation):
    """A non-str key in the module namespace with the hash of a weight's name: each
    lookup of the weight calls its __eq__, which rebinds another weight. Workers
    of their own: the key deleted again leaves the namespace a dict of general
    keys, and the module's native paths off, for good."""
    code = r'''
class _NsKey:
    def __init__(self):
        self.calls = 0
    def __hash__(self):
        return hash("multiplier_threshold")
    def __eq__(self, other):
        self.calls += 1
        m.char_score_multiplier_1 = 7
        return False
_nskey = _NsKey()
_saved_char = m.char_score_multiplier_1
m.__dict__[_nskey] = 0
try:
    _r = m.calculate_score({"line": 2, "start": 40}, {"line": 4, "start": 95},
                           [{"line_num": 2, "bbox": [10, 120, 300, 140]}], 2)
finally:
    del m.__dict__[_nskey]
    m.char_score_multiplier_1 = _saved_char
'''
    answers = []
    for impl in ("native", "model"):
        w = workers.worker(installation, impl, env={"UQ_TEST_OWN_WORKER": "non-str key in the namespace"})
        w.exec(code)
        answers.append(w.eval("(_r, _nskey.calls > 0)"))
    assert answers[0] == answers[1]
    assert answers[0][1] is True


# Pages chosen against the index of line records: line numbers that an
# unseeded multiplicative hash sends to one slot (j times the inverse of the
# golden-ratio constant), and pages holding a record that has no version tag
# (an object's attribute dict), which cannot be kept and are walked at every
# call. The answers must be the statements' own; how long they take is
# measured in bench/bench_entities.py (hostile_pages).
_K_INVERSE = pow(0x9E3779B97F4A7C15, -1, 2**64)


def aimed(n, first=()):
    signed = lambda x: x - 2**64 if x >= 2**63 else x
    page = [{"line_num": signed(j * _K_INVERSE % 2**64), "bbox": [0, j]} for j in range(n)]
    page[:len(first)] = [{"line_num": v, "bbox": [0, 10 * v]} for v in first]
    return page


class _Held:
    pass


def scores_on_attribute_page(m, n):
    """A page of aimed numbers whose record 5 is an object's attribute dict,
    scored as the object changes."""
    page = aimed(n, first=(3, 8))
    held = _Held()
    held.line_num, held.bbox = 8, [0, 5]
    page[5] = vars(held)
    e1, e2 = {"line": 3, "start": 0}, {"line": 8, "start": 5}
    out = [m.calculate_score(e1, e2, page, 5)]
    held.bbox = [0, 7]          # the record changes: no tag tells the module
    out.append(m.calculate_score(e1, e2, page, 5))
    held.line_num = 9           # the record is no longer line 8: record 1 is
    out.append(m.calculate_score(e1, e2, page, 5))
    held.line_num = 3           # now it is the last record of line 3
    out.append(m.calculate_score(e1, e2, page, 5))
    return out


AIMED_CASES = [
    # the case: big entity lines
    lambda m, p: m.calculate_score({'line': p[1]['line_num'], 'start': 0},
                                   {'line': p[-1]['line_num'], 'start': 5}, p, 5),
    # small entity lines among the aimed ones: the index answers
    lambda m, p: m.calculate_score({'line': 3, 'start': 0}, {'line': 8, 'start': 5}, p, 5),
    lambda m, p: m.calculate_score({'line': 3, 'start': 0}, {'line': 8, 'start': 5}, p, 1),
    # a line that is not on the page, and one aimed number as an entity line
    lambda m, p: m.calculate_score({'line': 4, 'start': 0}, {'line': p[7]['line_num'], 'start': 5}, p, 5),
]


@pytest.mark.parametrize("n", [5000, 40000])
def test_pages_aimed_at_the_index_give_the_statements_answers(native_mod, model_mod, n):
    answers = []
    for m in (native_mod, model_mod):
        p = aimed(n, first=(3, 8, 8))
        # each case twice: built once, then the page as kept
        answers.append([outcome(lambda: c(m, p)) for c in AIMED_CASES for _ in range(2)])
    assert answers[0] == answers[1]
    assert all(status == "ok" for status, _ in answers[0])


def test_a_page_with_an_attribute_dict_is_walked_at_every_call(native_mod, model_mod):
    answers = [outcome(lambda: scores_on_attribute_page(m, 20000)) for m in (native_mod, model_mod)]
    assert answers[0] == answers[1]
    status, (_, scores) = answers[0]
    assert status == "ok" and len(set(scores)) == 4


# Dicts that the module follows as namespaces of its own (its namespace, re's,
# re.sub's keyword defaults, a dict that becomes one of re's caches), passed as
# line records and then changed: every change must reach the index of the page,
# whatever else the dict is followed for, and the box of a record must never be
# read from a pointer the index kept (the objects it pointed to are freed here,
# and their memory taken by arrays of a recognisable pattern). Each case runs in
# a process of its own, as a fault here is a crash.
SHARED_NAMESPACE = r'''
import array, re
m = import_module()
E1, E2 = {"line": 1, "start": 0}, {"line": 2, "start": 5}
_held = []

def _fill():
    _held.append(tuple(array.array("q", (0x4141414141414140,) * 2) for _ in range(5000)))

def _score(page, count=5):
    try:
        return ("ok", m.calculate_score(E1, E2, page, count))
    except Exception as exc:
        return ("err", type(exc).__name__)

def _steps(page, steps):
    out = [_score(page)]
    for step in steps:
        step()
        _fill()
        out.append(_score(page))
        out.append(_score(page, 1))
    return out
'''

SHARED_CASES = [
    pytest.param("m.line_num = 1; m.bbox = [0, 50]; page = (m.__dict__,)",
                 "m.bbox = [0, 90]", "m.bbox[1:] = [7]", "m.line_num = 2", "del m.bbox",
                 id="module-namespace"),
    pytest.param("m.line_num = 1; m.bbox = [0, 50]; page = [{'line_num': 2, 'bbox': [0, 9]}, m.__dict__]",
                 "m.bbox = [0, 91]", "m.line_score_multiplier_1 = 7; m.bbox_score_multiplier_2 = 3",
                 "m.line_num = 3", "m.line_num = 1; m.bbox = (0, 2.5)",
                 id="module-namespace-and-weights"),
    pytest.param("re.line_num = 2; re.bbox = [0, 30]; page = (re.__dict__, {'line_num': 1, 'bbox': [0, 4]})",
                 "re.bbox = [0, 80]", "re.line_num = 1", "re.line_num = 2; re.bbox = (0,)", "del re.line_num",
                 id="re-namespace"),
    pytest.param("kw = re.sub.__kwdefaults__; kw.update(line_num=1, bbox=[0, 60]); page = [kw]",
                 "kw['bbox'] = [0, 11]", "kw['line_num'] = 2", "kw['bbox'] = [0, -4]",
                 "kw['bbox'] = None",
                 id="re-sub-keyword-defaults",
                 marks=pytest.mark.skipif(sys.version_info < (3, 13), reason="re.sub has keyword-only defaults from 3.13 on")),
    # a line record first, then one of re's caches (which replace_chars follows)
    pytest.param("d = {'line_num': 1, 'bbox': [0, 40]}; page = (d, {'line_num': 2, 'bbox': [0, 3]})",
                 "re.purge(); re._cache = d; m.replace_chars({'label': 'ip port', 'text': ':80/', "
                 "'start': 0, 'end': 4, 'score': 1, 'line': 1})",
                 "d['bbox'] = [0, 77]", "d.pop('line_num')", "d['line_num'] = 2",
                 id="record-then-re-cache"),
]


@pytest.mark.parametrize("setup,steps", [pytest.param(p.values[0], p.values[1:], id=p.id, marks=p.marks)
                                         for p in SHARED_CASES])
def test_followed_namespace_as_line_record(installation, setup, steps):
    code = SHARED_NAMESPACE + setup + "\nresult = _steps(page, [" + ", ".join(
        f"lambda: exec({s!r}, globals())" for s in steps) + "])\n"
    answers = [run_child(installation, code, impl=impl) for impl in ("native", "model")]
    assert all(a.ok for a in answers), [(a.type, a.message) for a in answers]
    assert answers[0].value == answers[1].value
    # every step changed the answer (or made it an error) at least once
    assert len(set(map(repr, answers[0].value))) > len(steps) // 2 + 1


# What the caches hold of the host's objects goes when the statements would let
# it go: a weight the namespace no longer binds, a box whose page is gone, a box
# replaced in its record (where the dict watcher tells the module, 3.12 on;
# before, a cache holds what it read until it reads again).
LIFETIMES = r'''
m = import_module()
log = []

class Weight(int):
    def __del__(self):
        log.append("weight")

class Box(list):
    def __del__(self):
        log.append("box")

class Tail:
    def __del__(self):
        log.append("tail")

E1, E2 = {"line": 1, "start": 0}, {"line": 2, "start": 5}
'''

LIFETIME_CASES = [
    pytest.param("saved = m.line_score_multiplier_1; m.line_score_multiplier_1 = Weight(saved)\n"
                 "m.calculate_score(E1, E2, [{'line_num': 1, 'bbox': [0, 4]}], 5)\n"
                 "m.line_score_multiplier_1 = saved; log.append('rebound')\n", id="weight-rebound"),
    pytest.param("page = [{'line_num': 1, 'bbox': [0, 4]}, {'line_num': 2, 'bbox': [0, 9]},"
                 " {'line_num': 3, 'bbox': Tail()}]\n"
                 "m.calculate_score(E1, E2, page, 5); m.calculate_score(E1, E2, page, 5)\n"
                 "del page; log.append('page dropped')\n", id="page-dropped"),
    pytest.param("page = [{'line_num': 1, 'bbox': [0, 4]}, {'line_num': 2, 'bbox': [0, 9]},"
                 " {'line_num': 3, 'bbox': Tail()}]\n"
                 "m.calculate_score(E1, E2, page, 5)\n"
                 "page[2]['bbox'] = [0, 1]; log.append('box replaced')\n"
                 "log.append(m.calculate_score(E1, E2, page, 5))\n", id="box-replaced"),
]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="before 3.12 no watcher tells the module of a change")
@pytest.mark.parametrize("code", LIFETIME_CASES)
def test_caches_let_go_as_the_statements_do(installation, code):
    answers = [run_child(installation, LIFETIMES + code + "result = log\n", impl=impl)
               for impl in ("native", "model")]
    assert all(a.ok for a in answers), [(a.type, a.message) for a in answers]
    assert answers[0].value == answers[1].value
