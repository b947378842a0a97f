"""RegExp_Predict, check_entity and replace_chars meeting Python code in the
middle of a call: keys whose hash equals that of a key the function reads and
whose __eq__ changes the record, the host's list or the module's globals, or
calls a module function; a label container whose ``in`` does the same; a
`re` other than the standard one at import or patched afterwards.

Every row runs on the module and on the plain-Python model: the rows on
records and label lists in the test process, those that put keys into the
module's namespace, run the collector at every allocation or change re's code
in a worker of its own for each; every row
gives the result of the statements together with the number of times the
hostile code ran: a native path that reads a key or a global more often, or
in another order, or holds what the code freed, gives another answer (or a
crash, which the sanitizer build turns into a report)."""

from __future__ import annotations

import textwrap

import pytest

from support.direct import SEED_ZERO
from support.inputs import RE_PATCHES
from support.worker import try_import

HELPERS = r'''
import gc, re, types

class Collide:
    """Hashes like `name`; each comparison runs `action` (once, or every time)
    and answers False, so the lookup goes on to the real key."""
    def __init__(self, name, action, every=False):
        self.name, self.action, self.every, self.calls = name, action, every, 0
        self.armed = False  # set once the dict holding it is built
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        if not self.armed:
            return False
        self.calls += 1
        if self.every or self.calls == 1:
            self.action()
        return False
    def __repr__(self):
        return "Collide(%r)" % self.name

def with_collision(base, name, action, every=False):
    """A copy of `base` with a colliding key put in first, so that every
    lookup of `name` meets it before the real key."""
    key = Collide(name, action, every)
    d = {key: "hostile"}
    d.update(base)
    key.armed = True
    return d, key

_SAVED = dict(vars(m))

def restore():
    ns = vars(m)
    for k in [k for k in ns if k not in _SAVED]:
        del ns[k]
    for k, v in _SAVED.items():
        if ns.get(k, _SAVED) is not v:
            ns[k] = v

def outcome(thunk):
    try:
        return ("ok", repr(thunk()))
    except Exception as exc:
        return ("err", type(exc).__name__, str(exc))

def action_namespace(**names):
    return dict(m=m, re=re, gc=gc, types=types, **names)

def run_record_row(fn_name, base, key, action_src, every=False):
    box = {}
    def action():
        exec(action_src, action_namespace(rec=box["rec"], box=box))
    rec, hostile = with_collision(base, key, action, every)
    box["rec"] = rec
    fn = getattr(m, fn_name)
    try:
        answer = outcome(lambda: fn(rec))
    finally:
        hostile.armed = False
        restore()
    return answer, hostile.calls

def run_global_row(call_src, name, action_src, every=False):
    """A key colliding with the global `name` in the module namespace (the
    global is taken out and put back after it, so the key comes first)."""
    ns = vars(m)
    box = {}
    def action():
        exec(action_src, action_namespace(box=box))
    hostile = Collide(name, action, every)
    value = ns.pop(name)
    ns[hostile] = "hostile"
    ns[name] = value
    hostile.armed = True
    try:
        answer = outcome(lambda: eval(call_src, {"m": m, "re": re}))
    finally:
        hostile.armed = False
        ns.pop(hostile, None)
        restore()
    return answer, hostile.calls

class Labels(list):
    """A label list whose `in` runs `action` before answering."""
    def __init__(self, items, action):
        super().__init__(items)
        self.action, self.calls = action, 0
    def __contains__(self, x):
        self.calls += 1
        self.action(self)
        return list.__contains__(self, x)

def run_labels_row(text, labels, action_src):
    def action(lst):
        exec(action_src, action_namespace(labels=lst))
    lst = Labels(labels, action)
    try:
        answer = outcome(lambda: m.RegExp_Predict(text, lst))
    finally:
        restore()
    return answer, lst.calls, list(lst)

def run_under_collector(call_src, nested_src):
    """The call with the collector run at (nearly) every allocation and a
    callback that makes nested calls of the module's functions; the nested
    calls' results are dropped. The callback also empties the interpreter's
    free lists of lists and dicts (holding what it takes until the end), so
    that the call's own new lists and dicts come from the collector's
    allocator and can start it."""
    state = {"busy": False, "ran": 0, "hold": []}
    def callback(phase, info):
        if phase == "start" and not state["busy"]:
            state["busy"] = True
            try:
                state["ran"] += 1
                eval(nested_src, {"m": m})
                state["hold"].append([[] for _ in range(100)] + [{} for _ in range(100)])
            finally:
                state["busy"] = False
    plain = outcome(lambda: eval(call_src, {"m": m}))
    threshold = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1, 1, 1)
    answers = []
    try:
        # a few objects of a type without a free list before each call, so that
        # the collector starts at a different allocation of the call each time
        for pad in range(6):
            padding = [types.SimpleNamespace() for _ in range(pad)]
            drained = [[] for _ in range(100)] + [{} for _ in range(100)]
            answers.append(outcome(lambda: eval(call_src, {"m": m})))
            del padding, drained
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)
        state["hold"].clear()
        restore()
    return plain, answers, state["ran"] > 0

def run_sub_records_row(entity, records, key, action_src):
    """RegExp_Predict rebound to a function that returns (and keeps) the host's
    list `records`, the first record holding a key colliding with `key`."""
    box = {}
    first, hostile = with_collision(records[0], key, lambda: exec(
        action_src, action_namespace(lst=box["lst"], box=box)))
    lst = [first] + [dict(r) for r in records[1:]]
    box["lst"] = lst
    m.RegExp_Predict = lambda text, labels: lst
    try:
        answer = outcome(lambda: m.check_entity(entity))
    finally:
        hostile.armed = False
        restore()
    return answer, hostile.calls
'''


@pytest.fixture
def hostile(workers, installation, impl_name):
    """A worker of its own for each implementation, with the helpers above:
    for the rows that put keys into the module's namespace (which leaves it a
    dict of general keys for good), run the collector at every allocation, or
    change re's code."""
    w = workers.worker(installation, impl_name, env={"UQ_WORKER_ROLE": "hostile-entities"})
    if not w.eval("'run_record_row' in globals()"):
        w.exec(HELPERS)
    return w


_here: dict = {}


@pytest.fixture
def here(request, impl_name):
    """``row(helper, *args)``: one of the helpers above over the module or the
    model (``impl_name``) in the test process, for the rows whose hostile
    code works on records and label lists. How often a colliding key is met
    depends on the hash seed, and the rows give the counts under seed 0: a
    process with another seed runs them in the worker."""
    if not SEED_ZERO:
        w = request.getfixturevalue("hostile")
        return lambda helper, *args: w.eval(f"{helper}(*{args!r})")
    m = request.getfixturevalue({"native": "native_mod", "model": "model_mod"}[impl_name])
    ns = _here.get(id(m))
    if ns is None:
        ns = _here[id(m)] = {"m": m, "__name__": "uq_hostile_entities"}
        exec(HELPERS, ns)
    return lambda helper, *args: ns[helper](*args)


RC_ADDRESS = {"label": "ip address", "text": "IP: 10.0.0.1", "start": 100, "score": 0.9, "line": 3}
RC_DATE = {"label": "date", "text": "-12.05.2023", "start": 10**25, "score": 0.9, "line": 3}

# (function, record, colliding key, action, every time?, expected answer, times run)
RECORD_ROWS = [
    # replace_chars reads label, text, start, then score, line and start again
    pytest.param("replace_chars", RC_ADDRESS, "label", "rec['text'] = 'IP 1.2.3.4 x'", False,
                 ("ok", "{'label': 'ip address', 'text': '1.2.3.4', 'score': 0.9, 'line': 3, "
                        "'start': 100, 'end': 107}"), 1, id="replace-label-edits-text-read-after"),
    pytest.param("replace_chars", RC_ADDRESS, "score", "rec['start'] = 1000", False,
                 ("ok", "{'label': 'ip address', 'text': ':10.0.0.1', 'score': 0.9, 'line': 3, "
                        "'start': 1000, 'end': 109}"), 1, id="replace-score-edits-start-read-again"),
    pytest.param("replace_chars", RC_DATE, "score", "rec['start'] = 5", False,
                 ("ok", "{'label': 'date', 'text': '12.05.2023', 'score': 0.9, 'line': 3, "
                        "'start': 5, 'end': 10000000000000000000000010}"), 1,
                 id="replace-score-frees-big-start"),
    pytest.param("replace_chars", RC_ADDRESS, "line", "rec.clear()", False,
                 ("err", "KeyError", "'line'"), 1, id="replace-line-clears-record"),
    pytest.param("replace_chars", RC_ADDRESS, "text",
                 "m.re = types.SimpleNamespace(sub=lambda p, r, s: 'SUB:' + s)", False,
                 ("ok", "{'label': 'ip address', 'text': 'SUB:IP: 10.0.0.1', 'score': 0.9, "
                        "'line': 3, 'start': 100, 'end': 116}"), 1, id="replace-text-rebinds-re"),
    pytest.param("replace_chars", RC_ADDRESS, "score",
                 "m.re = types.SimpleNamespace(sub=lambda p, r, s: 'SUB')", False,
                 ("ok", "{'label': 'ip address', 'text': ':10.0.0.1', 'score': 0.9, 'line': 3, "
                        "'start': 100, 'end': 109}"), 1, id="replace-score-rebinds-re-too-late"),
    pytest.param("replace_chars", RC_ADDRESS, "start",
                 "box['nested'] = m.replace_chars({'label': 'date', 'text': '--1', 'start': 0, "
                 "'score': 0, 'line': 0}); gc.collect()", True,
                 ("ok", "{'label': 'ip address', 'text': ':10.0.0.1', 'score': 0.9, 'line': 3, "
                        "'start': 100, 'end': 109}"), 2, id="replace-start-nested-call"),
    # the assignment meets the colliding key once more; the lookup it interrupts
    # then finds the new value
    pytest.param("replace_chars", RC_DATE, "label", "rec['label'] = 'ip port'", False,
                 ("ok", "{'label': 'ip port', 'text': '12.05.2023', 'score': 0.9, 'line': 3, "
                        "'start': 10000000000000000000000000, 'end': 10000000000000000000000010}"),
                 2, id="replace-label-replaced-during-its-read"),
    # check_entity reads label, text, start, end, then per record score, line, start
    pytest.param("check_entity", {"label": "ip address", "text": "10.0.0.1:443", "start": 100,
                                  "end": 112, "score": 0.93, "line": 4},
                 "score", "rec['start'] = 1000", False,
                 ("ok", "[{'label': 'ip address', 'text': '10.0.0.1', 'score': 0.93, 'line': 4, "
                        "'start': 1000, 'end': 1008}, {'label': 'ip port', 'text': '443', "
                        "'score': 0.93, 'line': 4, 'start': 1009, 'end': 1012}]"), 2,
                 id="check-score-edits-start"),
    pytest.param("check_entity", {"label": "ip address", "text": "10.0.0.1:443", "start": 100,
                                  "end": 112, "score": 0.93, "line": 4},
                 "line", "m.RE_PORT_NUMBER = re.compile('4')", False,
                 ("ok", "[{'label': 'ip address', 'text': '10.0.0.1', 'score': 0.93, 'line': 4, "
                        "'start': 100, 'end': 108}, {'label': 'ip port', 'text': '443', "
                        "'score': 0.93, 'line': 4, 'start': 109, 'end': 112}]"), 2,
                 id="check-line-rebinds-port-pattern"),
    pytest.param("check_entity", {"label": "ip address", "text": "10.0.0.1:80", "start": 100,
                                  "end": 111, "score": 0.93, "line": 4},
                 "line", "m.RE_PORT_NUMBER = re.compile('8')", False,
                 ("ok", "[{'label': 'ip address', 'text': '10.0.0.1', 'score': 0.93, 'line': 4, "
                        "'start': 100, 'end': 108}, {'label': 'ip port', 'text': '80', "
                        "'score': 0.93, 'line': 4, 'start': 109, 'end': 111}]"), 2,
                 id="check-line-rebinds-port-pattern-before-use"),
    pytest.param("check_entity", {"label": "ip address", "text": "port 993", "start": 100,
                                  "end": 108, "score": 0.93, "line": 4},
                 "end", "rec['text'] = '1.2.3.4'", False,
                 ("ok", "[{'label': 'ip port', 'text': '993', 'score': 0.93, 'line': 4, "
                        "'start': 105, 'end': 108}]"), 1, id="check-end-edits-text-after-read"),
    pytest.param("check_entity", {"label": "ip address", "text": "port 993", "start": 10**25,
                                  "end": 108, "score": 0.93, "line": 4},
                 "line", "rec['start'] = 7", False,
                 ("ok", "[{'label': 'ip port', 'text': '993', 'score': 0.93, 'line': 4, "
                        "'start': 12, 'end': 15}]"), 1, id="check-line-frees-big-start"),
    pytest.param("check_entity", {"label": "time", "text": "at 10:15 UTC+3", "start": 50,
                                  "end": 64, "score": 0.5, "line": 2},
                 "end", "m.RegExp_Predict = lambda t, l: [{'label': 'x', 'text': 'ab', "
                        "'score': 9, 'start': 1}]", False,
                 ("ok", "[{'label': 'x', 'text': 'ab', 'line': 2, 'score': 9, 'start': 51, "
                        "'end': 53}]"), 1, id="check-end-rebinds-regexp-predict"),
    pytest.param("check_entity", {"label": "time", "text": "at 10:15 UTC+3", "start": 50,
                                  "end": 64, "score": 0.5, "line": 2},
                 "line", "box['nested'] = m.check_entity({'label': 'ip address', "
                         "'text': '1.2.3.4:8080', 'start': 0, 'end': 12, 'score': 1, 'line': 1}); "
                         "gc.collect()", True,
                 ("ok", "[{'label': 'time', 'text': '10:15', 'line': 2, 'score': 1, "
                        "'start': 53, 'end': 58}, {'label': 'time_zone', 'text': 'UTC+3', "
                        "'line': 2, 'score': 1, 'start': 59, 'end': 64}]"), 2,
                 id="check-line-nested-calls"),
    pytest.param("check_entity", {"label": "ip port", "text": "port 443 8080", "start": 0,
                                  "end": 13, "score": 0.5, "line": 2},
                 "line", "rec['line'] = 10**30", False,
                 ("ok", "[{'label': 'ip port', 'text': '443', 'line': 1000000000000000000000000000000, "
                        "'score': 1, 'start': 5, 'end': 8}, {'label': 'ip port', 'text': '8080', "
                        "'line': 1000000000000000000000000000000, 'score': 1, 'start': 9, "
                        "'end': 13}]"), 3, id="check-line-replaces-line"),
]


@pytest.mark.parametrize("fn, base, key, action, every, expected, calls", RECORD_ROWS)
def test_hostile_record_keys(here, fn, base, key, action, every, expected, calls):
    answer, ran = here("run_record_row", fn, dict(base), key, action, every)
    assert (answer, ran) == (expected, calls)


TIME = {"label": "time", "text": "at 10:15 UTC+3", "start": 50, "end": 64, "score": 0.5, "line": 2}
SUBS = [{"label": "time", "text": "10:15", "score": 1, "start": 3},
        {"label": "time_zone", "text": "UTC+3", "score": 1, "start": 9}]

# The host's list, returned by a rebound RegExp_Predict and walked by check_entity.
SUB_RECORD_ROWS = [
    pytest.param("start", "lst.clear()",
                 ("ok", "[{'label': 'time', 'text': '10:15', 'line': 2, 'score': 1, 'start': 53, "
                        "'end': 58}]"), 2, id="clears-list"),
    pytest.param("start", "lst.append({'label': 'date', 'text': 'd', 'score': 3, 'start': 0})",
                 ("ok", "[{'label': 'time', 'text': '10:15', 'line': 2, 'score': 1, 'start': 53, "
                        "'end': 58}, {'label': 'time_zone', 'text': 'UTC+3', 'line': 2, 'score': 1, "
                        "'start': 59, 'end': 64}, {'label': 'date', 'text': 'd', 'line': 2, "
                        "'score': 3, 'start': 50, 'end': 51}]"), 2, id="appends-to-list"),
    pytest.param("label", "lst[0]['start'] = 10**25",
                 ("ok", "[{'label': 'time', 'text': '10:15', 'line': 2, 'score': 1, "
                        "'start': 10000000000000000000000050, 'end': 10000000000000000000000055}, "
                        "{'label': 'time_zone', 'text': 'UTC+3', 'line': 2, 'score': 1, "
                        "'start': 59, 'end': 64}]"), 1, id="edits-own-start"),
    pytest.param("text", "lst[0]['text'] = 'longer text'",
                 ("ok", "[{'label': 'time', 'text': 'longer text', 'line': 2, 'score': 1, "
                        "'start': 53, 'end': 64}, {'label': 'time_zone', 'text': 'UTC+3', "
                        "'line': 2, 'score': 1, 'start': 59, 'end': 64}]"), 3,
                 id="replaces-text-during-its-read"),
    pytest.param("score", "lst[1].clear()",
                 ("err", "KeyError", "'label'"), 1, id="clears-next-record"),
    pytest.param("score", "lst[:] = []; gc.collect()",
                 ("ok", "[{'label': 'time', 'text': '10:15', 'line': 2, 'score': 1, 'start': 53, "
                        "'end': 58}]"), 1, id="frees-list-items"),
]


@pytest.mark.parametrize("key, action, expected, calls", SUB_RECORD_ROWS)
def test_hostile_sub_records(here, key, action, expected, calls):
    answer, ran = here("run_sub_records_row", dict(TIME), [dict(r) for r in SUBS], key, action)
    assert (answer, ran) == (expected, calls)


TEXT = "Server 192.168.1.10 port 443 at 12.05.2023 14:30 UTC+3"

# Keys colliding with a global the function reads, in the module namespace.
GLOBAL_ROWS = [
    pytest.param(f"m.RegExp_Predict({TEXT!r}, ['time', 'ip port'])", "RE_DATE",
                 "m.RE_TIME = re.compile('[0-9]+')", False,
                 # the new time pattern finds every digit run; the earlier tokens cover most
                 ("ok", "[{'label': 'time', 'score': 1, 'text': '1', 'start': 43, 'end': 44}, "
                        "{'label': 'time', 'score': 1, 'text': '443', 'start': 25, 'end': 28}, "
                        "{'label': 'time', 'score': 1, 'text': '30', 'start': 46, 'end': 48}, "
                        "{'label': 'time', 'score': 1, 'text': '3', 'start': 53, 'end': 54}]"), 1,
                 id="predict-date-lookup-rebinds-later-pattern"),
    pytest.param(f"m.RegExp_Predict({TEXT!r}, ['ip address', 'ip port'])", "RE_TIME",
                 "m.RE_IP_ADDRESS = re.compile('x')", False,
                 ("ok", "[{'label': 'ip address', 'score': 1, 'text': '192.168.1.10', 'start': 7, "
                        "'end': 19}, {'label': 'ip port', 'score': 1, 'text': '443', 'start': 25, "
                        "'end': 28}]"), 1, id="predict-time-lookup-rebinds-earlier-pattern"),
    pytest.param(f"m.RegExp_Predict({TEXT!r}, ['time_zone'])", "RE_TIME_ZONE",
                 "box['n'] = m.RegExp_Predict('UTC+1 10.0.0.1', ['time_zone']); gc.collect()", False,
                 ("ok", "[{'label': 'time_zone', 'score': 1, 'text': 'UTC+3', 'start': 49, "
                        "'end': 54}]"), 2, id="predict-zone-lookup-nested-call"),
    pytest.param("m.check_entity({'label': 'date', 'text': '12.05.2023', 'start': 1, 'end': 11, "
                 "'score': 1, 'line': 1})", "RegExp_Predict",
                 "m.RE_DATE = re.compile('05')", False,
                 ("ok", "[{'label': 'date', 'text': '05', 'line': 1, 'score': 1, 'start': 4, "
                        "'end': 6}]"), 1, id="check-predict-lookup-rebinds-pattern"),
    pytest.param("m.check_entity({'label': 'ip address', 'text': '10.0.0.1:443', 'start': 0, "
                 "'end': 12, 'score': 1, 'line': 1})", "RE_PORT_NUMBER",
                 "m.RE_IP_ADDRESS = re.compile('x')", False,
                 ("ok", "[{'label': 'ip address', 'text': '10.0.0.1', 'score': 1, 'line': 1, "
                        "'start': 0, 'end': 8}, {'label': 'ip port', 'text': '443', 'score': 1, "
                        "'line': 1, 'start': 9, 'end': 12}]"), 1, id="check-port-lookup-rebinds-address"),
    pytest.param("m.replace_chars({'label': 'time', 'text': 'saat 14:30', 'start': 0, "
                 "'score': 1, 'line': 1})", "re",
                 "m.re = types.SimpleNamespace(sub=lambda p, r, s: 'other')", False,
                 ("ok", "{'label': 'time', 'text': 'other', 'score': 1, 'line': 1, "
                        "'start': 0, 'end': 5}"), 2, id="replace-re-replaced-during-its-lookup"),
]


@pytest.mark.parametrize("call, name, action, every, expected, calls", GLOBAL_ROWS)
def test_hostile_global_keys(hostile, call, name, action, every, expected, calls):
    answer, ran = hostile.eval(f"run_global_row({call!r}, {name!r}, {action!r}, {every!r})")
    assert (answer, ran) == (expected, calls)


# A label container whose `in` runs code: it is asked once per placed record,
# after all records are placed.
LABEL_ROWS = [
    pytest.param(TEXT, ["time", "ip port"], "labels.clear()",
                 ("ok", "[]"), 5, [], id="clears-itself"),
    pytest.param(TEXT, ["time"], "labels.append('ip port')",
                 ("ok", "[{'label': 'time', 'score': 1, 'text': '14:30', 'start': 43, 'end': 48}, "
                        "{'label': 'ip port', 'score': 1, 'text': '443', 'start': 25, 'end': 28}]"),
                 5, ["time"] + ["ip port"] * 5, id="appends-to-itself"),
    pytest.param(TEXT, ["date"], "m.RE_DATE = re.compile('x'); m.RE_PORT_NUMBER = None",
                 ("ok", "[{'label': 'date', 'score': 1, 'text': '12.05.2023', 'start': 32, "
                        "'end': 42}]"), 5, ["date"], id="rebinds-patterns-too-late"),
    pytest.param(TEXT, ["time_zone", "ip address"],
                 "m.RegExp_Predict('1.1.1.1 UTC', labels[:]); "
                 "m.check_entity({'label': 'time', 'text': 'UTC-1', 'start': 0, 'end': 5, "
                 "'score': 1, 'line': 0}); gc.collect()",
                 ("ok", "[{'label': 'ip address', 'score': 1, 'text': '192.168.1.10', 'start': 7, "
                        "'end': 19}, {'label': 'time_zone', 'score': 1, 'text': 'UTC+3', "
                        "'start': 49, 'end': 54}]"), 5, ["time_zone", "ip address"],
                 id="nested-calls"),
    pytest.param("1.1.1.1 1.1.1.1", ["ip address"], "labels[:] = ['date'] if labels == ['ip address'] else ['ip address']",
                 ("ok", "[{'label': 'ip address', 'score': 1, 'text': '1.1.1.1', 'start': 8, "
                        "'end': 15}]"), 2, ["ip address"], id="flips-its-answer"),
]


@pytest.mark.parametrize("text, labels, action, expected, calls, after", LABEL_ROWS)
def test_hostile_label_container(here, text, labels, action, expected, calls, after):
    answer, ran, left = here("run_labels_row", text, list(labels), action)
    assert (answer, ran, left) == (expected, calls, after)


# Nested calls from a collector callback while the collector runs at every
# allocation: a call that kept state in a static buffer, or a borrowed value
# across an allocation, gives another answer than the same call left alone.
NESTED = ("m.check_entity({'label': 'ip address', 'text': 'port 8080 9090 1.2.3.4:7070 x', "
          "'start': 0, 'end': 30, 'score': 1, 'line': 1}), "
          "m.check_entity({'label': 'ip address', 'text': '5.6.7.8:999', 'start': 0, 'end': 11, "
          "'score': 1, 'line': 1}), "
          "m.RegExp_Predict('1.1.1.1 UTC 2.2.2.2 11:11 12.12.2012 8080', ['date', 'ip port']), "
          "m.replace_chars({'label': 'date', 'text': '-x1', 'start': 0, 'score': 1, 'line': 1})")

COLLECTOR_ROWS = [
    pytest.param("m.check_entity({'label': 'ip address', 'text': '10.0.0.1:443', 'start': 100, "
                 "'end': 112, 'score': 0.93, 'line': 4})", id="check-address-with-port"),
    pytest.param("m.check_entity({'label': 'ip address', 'text': 'a443b 443 65535', 'start': 3, "
                 "'end': 18, 'score': 0.93, 'line': 4})", id="check-bare-port"),
    pytest.param("m.check_entity({'label': 'ip address', 'text': '192.168.1.10', 'start': 3, "
                 "'end': 15, 'score': 0.93, 'line': 4})", id="check-whole-address"),
    pytest.param("m.check_entity({'label': 'time', 'text': 'at 10:15 UTC+3 12.05.2023', 'start': 3, "
                 "'end': 28, 'score': 0.93, 'line': 4})", id="check-reextract"),
    pytest.param(f"m.RegExp_Predict({TEXT * 3!r}, ['ip address', 'date', 'time', 'time_zone', "
                 "'ip port'])", id="predict-all-labels"),
    pytest.param(f"m.RegExp_Predict({TEXT!r}, ('time', 'ip port'))", id="predict-tuple-labels"),
    pytest.param("m.replace_chars({'label': 'date', 'text': '-Tarih: 12.05.2023', 'start': 1, "
                 "'score': 0.5, 'line': 2})", id="replace-date"),
]


@pytest.mark.parametrize("call", COLLECTOR_ROWS)
def test_nested_calls_from_collector(hostile, call):
    plain, answers, ran = hostile.eval(f"run_under_collector({call!r}, {NESTED!r})")
    assert ran
    assert plain[0] == "ok"
    assert answers == [plain] * len(answers)


# `re` as the host leaves it after the import: the clean-up follows whatever
# re.sub does then, and its native deletion stands in only for the standard one.
PATCHED_RE_ROWS = [
    pytest.param(*RE_PATCHES["compile-hook-replaced"],
                 "{'label': 'ip address', 'text': ': 10.0.0.1', 'score': 1, 'line': 1, "
                 "'start': 0, 'end': 10}", id="compile-hook-replaced"),
    pytest.param("orig = re._compile.__code__\n"
                 "re._compile_saved = types.FunctionType(orig, re.__dict__)\n"
                 "re._compile.__code__ = (lambda pattern, flags: _compile_saved("
                 "'[IP]' if pattern == '[^0-9.,:]' else pattern, flags)).__code__",
                 "re._compile.__code__ = orig\ndel re._compile_saved",
                 "{'label': 'ip address', 'text': ': 10.0.0.1', 'score': 1, 'line': 1, "
                 "'start': 0, 'end': 10}", id="compile-hook-code-replaced"),
    pytest.param(*RE_PATCHES["sub-replaced"],
                 "{'label': 'ip address', 'text': 'P: 10.0.0.1', 'score': 1, 'line': 1, "
                 "'start': 0, 'end': 11}", id="sub-replaced"),
    pytest.param(*RE_PATCHES["sub-defaults-replaced"],
                 "{'label': 'ip address', 'text': 'P: 10.0.0.1', 'score': 1, 'line': 1, "
                 "'start': 0, 'end': 11}", id="sub-defaults-replaced"),
    pytest.param(*RE_PATCHES["sub-code-replaced"],
                 "{'label': 'ip address', 'text': '1.0.0.01 :PI', 'score': 1, 'line': 1, "
                 "'start': 0, 'end': 12}", id="sub-code-replaced"),
    pytest.param("m.re = types.SimpleNamespace(sub=re.sub)", "",
                 "{'label': 'ip address', 'text': ':10.0.0.1', 'score': 1, 'line': 1, "
                 "'start': 0, 'end': 9}", id="standard-sub-in-another-object"),
]


@pytest.mark.parametrize("patch, undo, expected", PATCHED_RE_ROWS)
def test_re_patched_after_import(hostile, patch, undo, expected):
    source = textwrap.dedent(f'''
        ns = dict(m=m, re=re, types=types)
        try:
            exec({patch!r}, ns)
            _answer = outcome(lambda: m.replace_chars(
                {{"label": "ip address", "text": "IP: 10.0.0.1", "start": 0, "score": 1, "line": 1}}))
        finally:
            exec({undo!r}, ns)
            restore()
        _after = m.replace_chars({{"label": "ip address", "text": "IP: 10.0.0.1", "start": 0,
                                   "score": 1, "line": 1}})["text"]
    ''')
    hostile.exec(source)
    assert hostile.eval("_answer, _after") == (("ok", expected), ":10.0.0.1")


# Another `re` in sys.modules while the module is imported, the real one put
# back afterwards: the globals are what that `re` gave, and so are the results.
FAKE_RE = {
    "ignorecase-compile-and-count-sub": '''
        fake.compile = lambda p, flags=0: real.compile(p, flags | real.IGNORECASE)
        fake.sub = lambda p, r, s: real.sub(p, r, s, count=1)
    ''',
    "standard-functions-in-another-module": '''
        fake.compile = real.compile
        fake.sub = real.sub
    ''',
    "first-match-only": '''
        class FirstOnly:
            def __init__(self, p):
                self.p = p
            def findall(self, s):
                return self.p.findall(s)[:1]
        fake.compile = lambda p: FirstOnly(real.compile(p))
        fake.sub = real.sub
    ''',
    "other-pattern-text": '''
        fake.compile = lambda p: real.compile(p.replace("UTC|utc", "UTC|utc|Utc"))
        def sub(p, r, s, count=0, flags=0):
            return real.sub(p.replace("0-9", "0-8"), r, s, count, flags)
        fake.sub = sub
    ''',
}

FAKE_RE_PROBES = '''
result = (
    m.RegExp_Predict("Utc+3 at 11:30 pm 1.1.1.1 2.2.2.2 UTC", ["time_zone", "time", "ip address"]),
    m.check_entity({"label": "time", "text": "Utc+3", "start": 0, "end": 5, "score": 1, "line": 2}),
    m.check_entity({"label": "ip address", "text": "1.1.1.1 2.2.2.2:999", "start": 0, "end": 19,
                    "score": 1, "line": 2}),
    m.replace_chars({"label": "ip address", "text": "IP: 10.0.0.1", "start": 0, "score": 1,
                     "line": 1}),
    m.replace_chars({"label": "date", "text": "Tarih: 19.05.2023", "start": 0, "score": 1,
                     "line": 1}),
    type(m.RE_TIME).__name__, m.re is real,
)
'''

def tok(label, text, start):
    return {"label": label, "score": 1, "text": text, "start": start, "end": start + len(text)}


ADDR_1 = tok("ip address", "1.1.1.1", 18)
ADDR_2 = tok("ip address", "2.2.2.2", 26)
TIME_PM = tok("time", "11:30 pm ", 9)
ZONE_MIXED = tok("time_zone", "Utc+3", 0)
ZONE = tok("time_zone", "UTC", 34)
WHOLE = [{"label": "ip address", "text": "1.1.1.1 2.2.2.2:999", "score": 1, "line": 2, "start": 0,
          "end": 19}]
ZONE_RECORD = [{"label": "time_zone", "text": "Utc+3", "line": 2, "score": 1, "start": 0, "end": 5}]


def cleaned(label, text):
    return {"label": label, "text": text, "score": 1, "line": 1, "start": 0, "end": len(text)}


# The results of the probes above, as the statements give them with each `re`.
FAKE_RE_EXPECTED = {
    # the case-blind patterns find "Utc+3"; re.sub deletes only the first character
    "ignorecase-compile-and-count-sub": (
        [ADDR_1, ADDR_2, TIME_PM, ZONE_MIXED, ZONE], ZONE_RECORD, WHOLE,
        cleaned("ip address", "P: 10.0.0.1"), cleaned("date", "Taih: 19.05.2023"),
        "Pattern", False),
    # the standard functions, bound into another module object: standard results
    "standard-functions-in-another-module": (
        [ADDR_1, ADDR_2, TIME_PM, ZONE], [], WHOLE,
        cleaned("ip address", ":10.0.0.1"), cleaned("date", "Ta: 19.05.2023"),
        "Pattern", False),
    # findall yields only its first match
    "first-match-only": (
        [ADDR_1, TIME_PM, ZONE], [], WHOLE,
        cleaned("ip address", ":10.0.0.1"), cleaned("date", "Ta: 19.05.2023"),
        "FirstOnly", False),
    # standard patterns of other texts; a sub that keeps no 9
    "other-pattern-text": (
        [ADDR_1, ADDR_2, TIME_PM, ZONE_MIXED, ZONE], ZONE_RECORD, WHOLE,
        cleaned("ip address", ":10.0.0.1"), cleaned("date", "Ta: 1.05.2023"),
        "Pattern", False),
}


@pytest.mark.parametrize("fake", sorted(FAKE_RE))
def test_import_with_another_re(installation, impl_name, fake):
    before = ("import sys, types, re as real, pandas, configparser\n"
              "fake = types.ModuleType('re')\n"
              "fake.__getattr__ = lambda name: getattr(real, name)\n"
              + textwrap.dedent(FAKE_RE[fake]) + "sys.modules['re'] = fake\n")
    after = "sys.modules['re'] = real\n" + FAKE_RE_PROBES
    child = try_import(installation, impl=impl_name, before=before, after=after)
    assert child.ok, child.traceback
    assert child.value == FAKE_RE_EXPECTED[fake]


# re's pattern cache holding another program under a pattern's text before the
# import: re.compile hands that out, so the global is that program and the
# statements' findall follows it; the module must follow it too (its own
# matcher stands only for the program of the text itself). Each row puts a
# pattern of the text with one more alternative (made by re's own compiler
# from another text, but carrying the original text) into the cache.
POISON = r'''
import re, _sre
try:
    from re import _parser as _P, _compiler as _C
except ImportError:
    import sre_parse as _P, sre_compile as _C

def poison(text, other, names=("_cache",)):
    """re's caches map (str, text, 0) to a pattern of `text` with the program of `other`."""
    p = _P.parse(other, 0)
    compiled = _sre.compile(text, p.state.flags, _C._code(p, 0), p.state.groups - 1,
                            p.state.groupdict, tuple([None] * p.state.groups))
    assert compiled.pattern == text
    for name in names:
        if hasattr(re, name):
            getattr(re, name)[(str, text, 0)] = compiled
    return compiled
'''

# (pattern global, one more alternative, a text the extra alternative matches)
CACHE_POISON_ROWS = {
    "RE_TIME_ZONE": ("UTC|utc", "UTC|utc|GMT", "at GMT+3 and UTC"),
    "RE_IP_ADDRESS": (r"(?:25[0-5]|", r"(?:7777|25[0-5]|", "from 7777.1.2.3 and 10.0.0.1"),
    "RE_PORT_NUMBER": ("(6553[0-5]|", "(99999|6553[0-5]|", "ports 99999 and 8080"),
    "RE_DATE": ("(?:19\\d{2}|20\\d{2})", "(?:18\\d{2}|19\\d{2}|20\\d{2})", "on 12.05.1850 and 12.05.2023"),
    "RE_TIME": ("(?:0[0-9]|1[0-1])", "(?:0[0-9]|1[0-1]|3[0-9])", "at 35:10 and 10:15"),
}

CACHE_POISON_PROBES = r'''
import re
text = {probe!r}
labels = ["ip address", "date", "time", "time_zone", "ip port"]
result = (
    m.{name}.findall(text),
    m.RegExp_Predict(text, labels),
    [m.check_entity({{"label": label, "text": text, "start": 0, "end": len(text), "score": 1,
                      "line": 2}}) for label in labels],
)
'''


@pytest.mark.parametrize("name", sorted(CACHE_POISON_ROWS))
def test_a_pattern_from_a_poisoned_cache_is_followed(installation, name, native, model):
    old, new, probe = CACHE_POISON_ROWS[name]
    text = native.eval(f"m.{name}.pattern")
    assert old in text
    before = POISON + f"poison({text!r}, {text.replace(old, new, 1)!r})\n"
    after = CACHE_POISON_PROBES.format(name=name, probe=probe)
    answers = []
    for impl in ("native", "model"):
        child = try_import(installation, impl=impl, before=before, after=after)
        assert child.ok, child.traceback
        answers.append(child.value)
    assert answers[0] == answers[1]
    # the extra alternative found something, so the rows test what they mean to
    clean = native.eval(f"m.{name}.findall({probe!r})")
    assert len(answers[0][0]) > len(clean)


# The same after the import for replace_chars: re.sub takes its pattern from
# the cache (_cache2 first where there is one, then _cache), so the deletion
# follows the program found there.
CLEANUP_CACHE_ROWS = [
    # (entry, caches poisoned, label, text)
    ("[^0-9]", ("_cache", "_cache2"), "ip address", "a1.2:3"),
    ("[^0-9]", ("_cache", "_cache2"), "ip port", "p:8080."),
    ("[^0-9]", ("_cache",), "ip address", "a1.2:3"),
    ("[^0-9]", ("_cache2",), "ip address", "a1.2:3"),
    ("[^0-9A]", ("_cache", "_cache2"), "date", "Tarih: 12.05.2023 AM"),
    ("[^0-9A]", ("_cache", "_cache2"), "time", "10:15 PM (UTC)"),
    ("[^0-9A]", ("_cache",), "time_zone", "UTC+3 x"),
    ("[^0-9A]", ("_cache2",), "time_zone", "UTC+3 x"),
    # the class itself compiled again: an equal program, the standard answer
    (None, ("_cache", "_cache2"), "ip address", "a1.2:3"),
]

CLEANUP_CACHE = POISON + r'''
def outcome(thunk):
    try:
        return ("ok", repr(thunk()))
    except Exception as exc:
        return ("err", type(exc).__name__, str(exc))

def _cleanup_with_poisoned_cache(entry, names, label, text):
    cls = "[^0-9.,:]" if label in ("ip address", "ip port") else r"[^0-9.,:UTCutcAMPamp( )+-/\\]"
    saved = {n: dict(getattr(re, n)) for n in ("_cache", "_cache2") if hasattr(re, n)}
    rec = {"label": label, "text": text, "start": 0, "score": 1, "line": 1}
    try:
        m.replace_chars(dict(rec))
        # The class in re's caches, as a host's own calls leave it (the module's
        # native path leaves re's caches as they are, the model's re.sub fills them).
        re.sub(cls, "", text)
        if entry is None:
            poison(cls, cls, names)
        else:
            for n in names:
                if hasattr(re, n):
                    getattr(re, n)[(str, cls, 0)] = re.compile(entry)
        return [outcome(lambda: m.replace_chars(dict(rec))) for _ in range(2)]
    finally:
        for n, d in saved.items():
            getattr(re, n).clear()
            getattr(re, n).update(d)
'''


@pytest.mark.parametrize("entry, names, label, text", CLEANUP_CACHE_ROWS)
def test_replace_chars_follows_re_cache(native, model, entry, names, label, text):
    answers = []
    for w in (native, model):
        w.exec(CLEANUP_CACHE)
        answers.append(w.eval(f"_cleanup_with_poisoned_cache({entry!r}, {names!r}, {label!r}, {text!r})"))
    assert answers[0] == answers[1]
    assert answers[0][0] == answers[0][1]


def test_replace_chars_issue_case(native, model):
    """re._cache[(str, "[^0-9.,:]", 0)] = re.compile("[^0-9]") makes re.sub give '123'."""
    for w in (native, model):
        w.exec(CLEANUP_CACHE)
        got = w.eval("_cleanup_with_poisoned_cache('[^0-9]', ('_cache', '_cache2'), 'ip address', 'a1.2:3')")
        assert got == [("ok", repr({"label": "ip address", "text": "123", "score": 1, "line": 1,
                                    "start": 0, "end": 3}))] * 2


def test_replace_chars_with_a_key_of_its_own_in_re_cache(native, model):
    """A key in re's cache that is not one re makes, equal to the class's key: the
    lookup of re.sub finds its entry; the module must not read past it."""
    code = r'''
class _Key(tuple):
    pass
# re.sub moves what it finds into _cache2 (3.12+): both are put back afterwards
_saved = {n: dict(getattr(re, n)) for n in ("_cache", "_cache2") if hasattr(re, n)}
_k = _Key((str, "[^0-9.,:]", 0))
re._cache.pop((str, "[^0-9.,:]", 0), None)
if hasattr(re, "_cache2"):
    re._cache2.pop((str, "[^0-9.,:]", 0), None)
re._cache[_k] = re.compile("[^0-9]")
try:
    _r = outcome(lambda: m.replace_chars({"label": "ip address", "text": "a1.2:3", "start": 0,
                                          "score": 1, "line": 1}))
finally:
    for _n, _d in _saved.items():
        getattr(re, _n).clear()
        getattr(re, _n).update(_d)
'''
    answers = []
    for w in (native, model):
        w.exec(CLEANUP_CACHE)
        w.exec(code)
        answers.append(w.eval("_r"))
    assert answers[0] == answers[1]
