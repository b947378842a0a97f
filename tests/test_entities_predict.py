"""RegExp_Predict: worked examples of the records it makes, on the module and
on the plain-Python model alike (the pattern rows of tests/scan/test_matcher.py run
through it too, and tests/test_entities_differential.py compares the two on
random OCR-like text). The calls run in the test process."""

import pytest

from support.direct import snap

ALL_LABELS = ["ip address", "date", "time", "time_zone", "ip port"]


def rp(label, text, start, end):
    return {"label": label, "score": 1, "text": text, "start": start, "end": end}


SERVER = "Server 192.168.1.10 port 443 at 12.05.2023 14:30 UTC+3"
PREDICT_CASES = [
    pytest.param(SERVER, ALL_LABELS, [
        rp("ip address", "192.168.1.10", 7, 19), rp("date", "12.05.2023", 32, 42),
        rp("time", "14:30", 43, 48), rp("time_zone", "UTC+3", 49, 54),
        rp("ip port", "443", 25, 28)], id="server-line"),
    pytest.param(SERVER, ["ip port", "ip address"], [
        rp("ip address", "192.168.1.10", 7, 19), rp("ip port", "443", 25, 28)],
        id="server-line-two-labels"),
    pytest.param("", ALL_LABELS, [], id="empty-text"),
    pytest.param("1.1.1.1 1.1.1.1", ALL_LABELS, [
        rp("ip address", "1.1.1.1", 0, 7), rp("ip address", "1.1.1.1", 8, 15)],
        id="repeated-address"),
    pytest.param("10.10.10.10", ALL_LABELS, [rp("ip address", "10.10.10.10", 0, 11)],
                 id="address-covers-time"),
    pytest.param("10.10.10.10", ["time"], [], id="covered-time-not-selected"),
    pytest.param("2023-05-12 10:15", ALL_LABELS, [
        rp("date", "2023-05-12", 0, 10), rp("time", "10:15", 11, 16)], id="date-covers-port"),
    pytest.param("12.05.2023 and 2023", ALL_LABELS, [
        rp("date", "12.05.2023", 0, 10), rp("ip port", "2023", 15, 19)],
        id="masked-date-hides-first-occurrence"),
    pytest.param("10.0.0.1:8080 and 8080", ALL_LABELS, [rp("ip port", "8080", 9, 13)],
                 id="port-placed-at-first-uncovered"),
    pytest.param("port 99 100 65535 65536 08080 6553 70000", ALL_LABELS, [
        rp("ip port", "100", 8, 11), rp("ip port", "65535", 12, 17),
        rp("ip port", "6553", 18, 22)], id="port-span-inside-longer-number"),
    pytest.param("11:30 am UTC+3", ALL_LABELS, [
        rp("time", "11:30 am ", 0, 9), rp("time_zone", "UTC+3", 9, 14)], id="time-with-suffix"),
    pytest.param(SERVER, [], [], id="no-labels"),
    pytest.param(SERVER, ["tıme", "date", "ip-port", "time_zonE"], [rp("date", "12.05.2023", 32, 42)],
                 id="labels-equal-in-length-only-are-not-wanted"),
    pytest.param(SERVER, "time_zone", [
        rp("time", "14:30", 43, 48), rp("time_zone", "UTC+3", 49, 54)],
        id="labels-as-substring-str"),
]


@pytest.mark.parametrize("text, labels, expected", PREDICT_CASES)
def test_regexp_predict(mod, text, labels, expected):
    # key order and the types of keys and values count
    assert snap(mod.RegExp_Predict(text, labels)) == snap(expected)


def test_regexp_predict_records_are_new(mod):
    a = mod.RegExp_Predict(SERVER, ALL_LABELS)
    b = mod.RegExp_Predict(SERVER, ALL_LABELS)
    assert [x is y for x, y in zip(a, b)] + [a is b] == [False] * 6
    a[0]['text'] = 'changed'
    a.clear()
    assert mod.RegExp_Predict(SERVER, ALL_LABELS) == b


# What a host may do with the records afterwards, each observed on a fresh
# call's records; the module's records may share their key table (a dict of
# shared keys where the interpreter makes those smaller), which no step may
# show.
RECORD_STEPS = [
    pytest.param("r[0]['line'] = 3; out = [r[0], r[1], list(r[0]), list(r[1])]", id="add-a-key"),
    pytest.param("del r[0]['text']; r[0]['text'] = 'x'; out = [list(r[0]), r[0], r[1]]", id="delete-then-add"),
    pytest.param("r[1].pop('score'); out = [r[0], r[1], r[1].popitem(), r[1], list(r[2])]", id="pop-popitem"),
    pytest.param("r[0].clear(); r[0]['end'] = 1; out = [r[0], r[1], r[2] == r[3]]", id="clear"),
    pytest.param("r[0].update(line=1, label='other'); out = [r[0], r[1], r[0].setdefault('x', 2), r[0]]",
                 id="update-setdefault"),
    pytest.param("out = [r[0] == dict(r[0]), r[0] | {'line': 1}, {**r[1]}, repr(r), sorted(r[2].items())]",
                 id="equality-merge-repr"),
    pytest.param("import pickle, copy; c = copy.copy(r[0]); c['z'] = 1; "
                 "out = [pickle.loads(pickle.dumps(r)), copy.deepcopy(r), c, r[0], r[0].copy()]",
                 id="pickle-copy"),
    pytest.param("r[0]['text'] = r[1]['text'] = None; out = [r, [type(x) is dict for x in r]]",
                 id="set-values"),
    pytest.param("import json; out = [json.dumps(r), [list(x.keys()) for x in r], [list(x.values()) for x in r]]",
                 id="json-keys-values"),
]


# The records of check_entity (whole and split addresses, re-extractions) and
# replace_chars, under the same steps.
_ENTITY = {"label": "ip address", "text": "10.0.0.1:8080", "score": 1, "line": 3, "start": 4, "end": 17}
def checked_records(m):
    return [*m.check_entity(dict(_ENTITY)), *m.check_entity(dict(_ENTITY, text='10.0.0.1')),
            *m.check_entity(dict(_ENTITY, label='date', text='on 12.03.2024 x')),
            m.replace_chars(dict(_ENTITY, text='ip: 10.0.0.1'))]


@pytest.mark.parametrize("records", ["predict", "checked"])
@pytest.mark.parametrize("step", RECORD_STEPS)
def test_regexp_predict_records_behave_as_plain_dicts(native_mod, model_mod, step, records):
    line = SERVER + " and 10.0.0.1:8080 at 11:45 on 2023-05-12"
    seen = []
    for m in (native_mod, model_mod):
        scope = {"r": m.RegExp_Predict(line * 3, ALL_LABELS) if records == "predict" else checked_records(m)}
        exec(step, scope)
        seen.append(repr(scope["out"]))
    assert seen[0] == seen[1]
