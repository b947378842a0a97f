"""check_entity and replace_chars called again after the host changed a global
they use, or the objects behind one: what the module keeps from one call to
the next (the namespace's bindings, the standard `re` it checked) must give way
at the first call after the change, and come back after the undo.

Each case runs in the module's worker and in the model's: the probe calls, the
change, the probe calls, the undo, the probe calls; all answers are compared."""

from __future__ import annotations

import pytest

from support.inputs import RE_PATCHES
from support.probes import install

PROBES = r'''
import re, types, builtins

class _LogInt(int):
    """A start whose additions are logged."""
    def __radd__(self, other):
        _log.append(("radd", other))
        return int(other) + int(self) + 1000

class _Collide:
    """A namespace key equal to nothing, with the hash of `name`, that counts
    the comparisons a lookup of `name` makes with it."""
    def __init__(self, name):
        self.name = name
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        _log.append(("eq", self.name))
        return False

_log = []

def _rec(label, text, start=100, **extra):
    r = {"label": label, "text": text, "start": start, "end": start + len(text), "score": 0.5, "line": 4}
    r.update(extra)
    return r

_CALLS = [
    lambda: m.check_entity(_rec("date", "Tarih: 12.05.2023 saat 10:15 UTC+3")),
    lambda: m.check_entity(_rec("time", "11:30 pm")),
    lambda: m.check_entity(_rec("time_zone", "UTC+03")),
    lambda: m.check_entity(_rec("ip port", "port 8443")),
    lambda: m.check_entity(_rec("ip address", "10.0.0.1:443")),
    lambda: m.check_entity(_rec("ip address", "host 993")),
    lambda: m.check_entity(_rec("date", "12.05.2023", start=_LogInt(7))),
    lambda: m.check_entity(_logged),
    lambda: m.replace_chars(_rec("ip address", "IP: 10.0.0.1")),
    lambda: m.replace_chars(_rec("date", "-12.05.2023")),
    lambda: m.replace_chars(_rec("time", "saat 14:30")),
    lambda: m.replace_chars(_rec("city", "Ankara")),
]

_logged = None

def _probes():
    """Each call's answer, then what it logged: additions, comparisons, reads."""
    global _logged
    out = []
    for call in _CALLS:
        _log.clear()
        _logged = LogMap(_rec("time", "10:15 11:20"))
        answer, _ = probe(call)
        out.append((answer, list(_log), list(_logged.log)))
    return out

def _script(change, undo):
    ns = dict(globals())
    before = _probes()
    try:
        exec(change, ns)
        during = _probes()
    finally:
        exec(undo, ns)
    return before, during, _probes()
'''

CHANGES = [
    # (id, the change, its undo)
    ("predict-rebound",
     "saved = m.RegExp_Predict\n"
     "m.RegExp_Predict = lambda t, l: [{'label': 'time', 'text': t[:2], 'score': 9, 'start': 1}]",
     "m.RegExp_Predict = saved"),
    ("predict-wrapped",
     "saved = m.RegExp_Predict\nm.RegExp_Predict = lambda t, l: saved(t, l)[::-1]",
     "m.RegExp_Predict = saved"),
    ("predict-deleted", "saved = m.RegExp_Predict\ndel m.RegExp_Predict", "m.RegExp_Predict = saved"),
    ("predict-from-builtins",
     "saved = m.RegExp_Predict\nbuiltins.RegExp_Predict = saved\ndel m.RegExp_Predict",
     "m.RegExp_Predict = saved\ndel builtins.RegExp_Predict"),
    ("date-pattern-rebound", "saved = m.RE_DATE\nm.RE_DATE = re.compile(r'\\d+')", "m.RE_DATE = saved"),
    ("time-pattern-is-the-date-pattern", "saved = m.RE_TIME\nm.RE_TIME = m.RE_DATE",
     "m.RE_TIME = saved"),
    ("port-pattern-rebound", "saved = m.RE_PORT_NUMBER\nm.RE_PORT_NUMBER = re.compile('44')",
     "m.RE_PORT_NUMBER = saved"),
    ("address-pattern-deleted", "saved = m.RE_IP_ADDRESS\ndel m.RE_IP_ADDRESS",
     "m.RE_IP_ADDRESS = saved"),
    ("pattern-rebound-to-itself", "m.RE_TIME_ZONE = m.RE_TIME_ZONE", ""),
    ("colliding-key-for-predict", "key = _Collide('RegExp_Predict')\nm.__dict__[key] = 0",
     "del m.__dict__[key]"),
    ("colliding-key-for-a-pattern", "key = _Collide('RE_DATE')\nm.__dict__[key] = 0",
     "del m.__dict__[key]"),
    ("colliding-key-for-re", "key = _Collide('re')\nm.__dict__[key] = 0", "del m.__dict__[key]"),
    ("re-rebound", "saved = m.re\nm.re = types.SimpleNamespace(sub=lambda p, r, s: s.upper())",
     "m.re = saved"),
    ("re-deleted", "saved = m.re\ndel m.re", "m.re = saved"),
    ("colliding-key-in-re", "key = _Collide('sub')\nre.__dict__[key] = 0", "del re.__dict__[key]"),
    ("unrelated-global-added", "m.unrelated = 1", "del m.unrelated"),
]
# `re` patched behind the names the module reads: its compile hook, the code and
# the defaults of its sub.
CHANGES += [(name, *RE_PATCHES[name]) for name in RE_PATCHES]
CHANGES += [
    ("sub-kwdefaults-edited-in-place",
     "kw = re.sub.__kwdefaults__\nif kw is not None:\n    kw['count'] = 1",
     "if kw is not None:\n    kw['count'] = 0"),
]


@pytest.mark.parametrize("change, undo", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_change_between_calls(workers, installation, change, undo):
    # Workers of their own: the changes put keys of another type into the
    # namespace, which leaves it a dict of general keys, and the native paths
    # off, for good.
    answers = []
    for w in workers.own_pair(installation, "changes between calls"):
        install(w)
        w.exec(PROBES)
        answers.append(w.eval(f"_script({change!r}, {undo!r})"))
    assert answers[0] == answers[1]
    before, during, after = answers[0]
    assert after == before
    assert all(answer[0] == "ok" for answer, *_ in before)
