"""check_entity: the address cases, re-extraction, key orders and failures.

Every table runs on the module and on the plain-Python model (``mod``), in the
test process."""

from __future__ import annotations

import re
import types

import pytest

from support.direct import EqAll, LogMap, StrSub, outcome, rebound, same_outcome
from support.probes import record


def address_family(label, text, start, end, score=0.93, line=4):
    return record([("label", label), ("text", text), ("score", score), ("line", line),
                     ("start", start), ("end", end)])


def extraction_family(label, text, start, end, line=4, score=1):
    return record([("label", label), ("text", text), ("line", line), ("score", score),
                     ("start", start), ("end", end)])


def entity(label, text, start=100, score=0.93, line=4, end=None):
    return {"label": label, "text": text, "start": start,
            "end": start + len(text) if end is None else end, "score": score, "line": line}


A = "ip address"
P = "ip port"

ADDRESS_CASES = [
    pytest.param("192.168.1.10", [(A, "192.168.1.10", 100, 112)], id="whole-address"),
    pytest.param("1.2.3.4 :443", [(A, "1.2.3.4 :443", 100, 112)], id="space-before-colon-whole"),
    pytest.param("10.0.0.1:443", [(A, "10.0.0.1", 100, 108), (P, "443", 109, 112)],
                 id="address-with-port"),
    pytest.param("10.0.0.1:80", [(A, "10.0.0.1", 100, 108)], id="two-digit-port"),
    pytest.param("10.0.0.1: 443", [(A, "10.0.0.1", 100, 108), (P, " 443", 109, 113)],
                 id="space-after-colon"),
    pytest.param("10.0.0.1:443/tcp", [(A, "10.0.0.1", 100, 108), (P, "443/tcp", 109, 116)],
                 id="port-with-protocol"),
    pytest.param("1.2.3.4:443:993", [(A, "1.2.3.4", 100, 107), (P, "443", 108, 111)],
                 id="third-part-ignored"),
    pytest.param("host:443", [(P, "443", 105, 108)], id="host-and-port"),
    pytest.param("IP:10.0.0.1", [], id="address-after-colon"),
    pytest.param("port 993", [(P, "993", 105, 108)], id="bare-port"),
    pytest.param("a443b 443", [(P, "443", 101, 104)], id="first-occurrence-of-port"),
    pytest.param("hello", [], id="nothing"),
    pytest.param("ş10.0.0.1:443", [(P, "443", 110, 113)], id="bmp-before-address"),
    pytest.param("𝄞 1.2.3.4:70000", [(A, "𝄞 1.2.3.4", 100, 109)], id="astral-no-port"),
    pytest.param(":", [], id="only-colon"),
    pytest.param("", [], id="empty"),
]


@pytest.mark.parametrize("text, expected", ADDRESS_CASES)
def test_address_cases(mod, text, expected):
    answer = outcome(lambda: mod.check_entity(entity(A, text)))
    assert answer == ("ok", ("list", [address_family(*r) for r in expected]))
    # the input is left as it was, and no record of the result is the input
    e = entity(A, text)
    rs = mod.check_entity(e)
    assert (e == entity(A, text), any(r is e for r in rs)) == (True, False)


def test_whole_address_keeps_input_span_and_label(mod):
    # the input's end is copied even when it does not fit the text
    e = {"label": A, "text": "x 1.2.3.4", "start": 5, "end": 999, "score": 7, "line": 1}
    assert outcome(lambda: mod.check_entity(e)) == (
        "ok", ("list", [address_family(A, "x 1.2.3.4", 5, 999, score=7, line=1)]))


REEXTRACT_CASES = [
    pytest.param("date", "12.05.2023 10:15", 100,
                 [("date", "12.05.2023", 100, 110), ("time", "10:15", 111, 116)],
                 id="date-and-time"),
    pytest.param("time", "at 10:15 am ok", 50, [("time", "10:15 am ", 53, 62)], id="time-suffix"),
    pytest.param("time_zone", "UTC+3", 7, [("time_zone", "UTC+3", 7, 12)], id="zone"),
    pytest.param("time", "2023-05-12", 0, [("date", "2023-05-12", 0, 10)], id="time-holds-date"),
    pytest.param("date", "1.2.3.4", 0, [], id="address-covers-nothing-selected"),
    pytest.param("date", "hello", 0, [], id="nothing-found"),
    pytest.param(P, "port 443 and 8080", 10, [(P, "443", 15, 18), (P, "8080", 23, 27)],
                 id="ports"),
    pytest.param(P, "10.0.0.1:8080 and 8080", 1, [(P, "8080", 10, 14)],
                 id="port-first-uncovered-occurrence"),
    pytest.param(P, "12.05.2023", 0, [], id="port-inside-date"),
    pytest.param("date", "ş 12.05.2023", -2, [("date", "12.05.2023", 0, 10)],
                 id="negative-start"),
]


@pytest.mark.parametrize("label, text, start, expected", REEXTRACT_CASES)
def test_reextraction(mod, label, text, start, expected):
    answer = outcome(lambda: mod.check_entity(entity(label, text, start=start)))
    assert answer == ("ok", ("list", [extraction_family(*r) for r in expected]))


# Whole records: the keys that re-extraction reads (no score, an odd end) and
# those that it does not need.
RECORD_CASES = [
    pytest.param({"label": "date", "text": "12.05.2023 14:30", "start": 50, "end": "ignored",
                  "line": 7},
                 [("date", "12.05.2023", 50, 60, 7), ("time", "14:30", 61, 66, 7)],
                 id="date-with-time-no-score-needed"),
    pytest.param({"label": "time", "text": "at 10:15 UTC+3", "start": 5, "end": 0, "line": 1,
                  "score": 0.2},
                 [("time", "10:15", 8, 13, 1), ("time_zone", "UTC+3", 14, 19, 1)],
                 id="time-and-zone"),
    pytest.param({"label": "time_zone", "text": "nothing here", "start": 5, "end": 0},
                 [], id="zone-nothing-found"),
    pytest.param({"label": "ip port", "text": "port 443", "start": 10, "end": 0, "line": 2,
                  "score": 0.5}, [(P, "443", 15, 18, 2)], id="port-reextracted"),
    pytest.param({"label": "ip port", "text": "1.2.3.4", "start": 10, "end": 0}, [],
                 id="port-label-address-text"),
    pytest.param({"label": "city", "text": "10.0.0.1:443", "start": 0, "end": 12}, [],
                 id="other-label-needs-no-score-or-line"),
    pytest.param({"label": "IP address", "text": "10.0.0.1", "start": 0, "end": 8}, [],
                 id="label-case-differs"),
]


@pytest.mark.parametrize("record, expected", RECORD_CASES)
def test_reextraction_of_records(mod, record, expected):
    assert outcome(lambda: mod.check_entity(dict(record))) == (
        "ok", ("list", [extraction_family(*r) for r in expected]))


OTHER_LABEL_CASES = [
    pytest.param("city", id="other"),
    pytest.param("Ip Address", id="case-differs"),
    pytest.param("ip_port", id="underscore"),
    pytest.param("date ", id="trailing-space"),
]


@pytest.mark.parametrize("label", OTHER_LABEL_CASES)
def test_other_labels_need_no_score_or_line(mod, label):
    e = {"label": label, "text": "10.0.0.1:443 12.05.2023", "start": 0, "end": 1}
    assert outcome(lambda: mod.check_entity(e)) == ("ok", ("list", []))


@pytest.mark.parametrize("text, count", [
    pytest.param("1.2.3.4", 1, id="whole"),
    pytest.param("10.0.0.1:443", 2, id="split"),
])
def test_calls_give_equal_lists_of_distinct_dicts(mod, text, count):
    e = {"label": A, "text": text, "start": 0, "end": len(text), "score": 1, "line": 1}
    a, b = mod.check_entity(e), mod.check_entity(e)
    got = (len(a), a == b, any(x is y for x in a for y in b), any(x is e for x in a))
    assert got == (count, True, False, False)


FAILURE_CASES = [
    pytest.param({'text': 'x', 'start': 0, 'end': 1}, 'KeyError', "'label'", id='no-label'),
    pytest.param({'label': 'city', 'start': 0, 'end': 1}, 'KeyError', "'text'", id='no-text'),
    pytest.param({'label': 'city', 'text': 'x', 'end': 1}, 'KeyError', "'start'", id='no-start'),
    pytest.param({'label': 'city', 'text': 'x', 'start': 0}, 'KeyError', "'end'", id='no-end'),
    pytest.param({'label': 'ip address', 'text': '1.2.3.4', 'start': 0, 'end': 7, 'line': 1}, 'KeyError', "'score'", id='whole-address-no-score'),
    pytest.param({'label': 'ip address', 'text': 'h:443', 'start': 0, 'end': 7, 'score': 1}, 'KeyError', "'line'", id='split-port-no-line'),
    pytest.param({'label': 'ip address', 'text': 'hello', 'start': 0, 'end': 7}, 'ok', None, id='nothing-built-needs-nothing'),
    pytest.param({'label': 'date', 'text': '12.05.2023', 'start': 0, 'end': 7, 'line': 1}, 'ok', None, id='reextraction-needs-no-score'),
    pytest.param({'label': 'time', 'text': '10:15', 'start': 0, 'end': 7, 'score': 1}, 'KeyError', "'line'", id='reextraction-no-line'),
    pytest.param({'label': 'ip address', 'text': 5, 'start': 0, 'end': 7}, 'TypeError', None, id='int-text-address'),
    pytest.param({'label': 'ip port', 'text': None, 'start': 0, 'end': 7}, 'TypeError', None, id='none-text-port'),
    pytest.param({'label': 'ip address', 'text': 'h:443', 'start': '0', 'end': 7, 'score': 1, 'line': 1}, 'TypeError', 'can only concatenate str (not "int") to str', id='str-start-split'),
    pytest.param({'label': 'date', 'text': '12.05.2023', 'start': None, 'end': 7, 'line': 1}, 'TypeError', "unsupported operand type(s) for +: 'int' and 'NoneType'", id='none-start-reextraction'),
    pytest.param(None, 'TypeError', "'NoneType' object is not subscriptable", id='entity-none'),
    pytest.param('ip address', 'TypeError', None, id='entity-str'),
    pytest.param([1, 2], 'TypeError', 'list indices must be integers or slices, not str', id='entity-list'),
]


@pytest.mark.parametrize("ent, exc_type, message", FAILURE_CASES)
def test_failures(native_mod, model_mod, ent, exc_type, message):
    fresh = lambda: dict(ent) if isinstance(ent, dict) else list(ent) if isinstance(ent, list) else ent  # noqa: E731
    same_outcome(native_mod, model_mod, lambda m: m.check_entity(fresh()), exc_type, message)


READ_ORDER_CASES = [
    pytest.param(A, "10.0.0.1:443", id="split-both"),
    pytest.param(A, "1.2.3.4", id="whole"),
    pytest.param(A, "x 443", id="bare-port"),
    pytest.param("date", "12.05.2023 10:15 UTC", id="reextraction"),
    pytest.param("city", "1.2.3.4", id="other"),
]


@pytest.mark.parametrize("label, text", READ_ORDER_CASES)
def test_read_order_is_the_models(native_mod, model_mod, label, text):
    answers = []
    for m in (native_mod, model_mod):
        e = LogMap(entity(label, text))
        answers.append((outcome(lambda: m.check_entity(e)), [e.log]))
    got = answers[0]
    assert got == answers[1]
    assert got[0][0] == "ok" and got[1][0][:4] == ["label", "text", "start", "end"]


LABEL_OBJECT_CASES = [
    pytest.param(StrSub('ip address'), "10.0.0.1:443", id="str-subclass-address"),
    pytest.param(StrSub('time_zone'), "UTC+3", id="str-subclass-zone"),
    pytest.param(EqAll('nothing'), "1.2.3.4", id="equal-to-everything"),
    pytest.param(7, "1.2.3.4", id="int-label"),
]


@pytest.mark.parametrize("label, text", LABEL_OBJECT_CASES)
def test_label_objects(native_mod, model_mod, label, text):
    same_outcome(native_mod, model_mod,
                 lambda m: m.check_entity({'label': label, 'text': text, 'start': 3, 'end': 9,
                                           'score': 1, 'line': 2}), "ok")


class TestRebinding:
    """The patterns and RegExp_Predict are looked up by name at every call."""

    @pytest.fixture
    def w(self, mod):
        with rebound(mod, **{n: getattr(mod, n) for n in ("RE_IP_ADDRESS", "RE_PORT_NUMBER", "RegExp_Predict")}):
            yield mod

    def test_fresh_label_list_for_every_call(self, w):
        seen = []

        def fake(text, labels):
            seen.append((text, list(labels), type(labels).__name__))
            labels.append('spoiled')
            return [{'label': 'L', 'text': 'ab', 'score': 0.5, 'start': 2}]

        w.RegExp_Predict = fake
        for label in ("date", "time", "time_zone", P, "date"):
            answer = outcome(lambda: w.check_entity(entity(label, 'q', start=10)))
            assert answer == ("ok", ("list", [extraction_family("L", "ab", 12, 14, score=0.5)]))
        dtz = ["date", "time", "time_zone"]
        assert seen == [("q", dtz, "list"), ("q", dtz, "list"), ("q", dtz, "list"),
                        ("q", [P], "list"), ("q", dtz, "list")]

    @pytest.mark.parametrize("result, expected", [
        pytest.param(lambda: (), ("ok", ("list", [])), id="empty-tuple"),
        pytest.param(lambda: None, ("err", "TypeError", "'NoneType' object is not iterable"),
                     id="none"),
        pytest.param(lambda: [{'label': 'x'}], ("err", "KeyError", "'text'"), id="sub-record-no-text"),
        pytest.param(lambda: [{'label': 'x', 'text': 'ab', 'score': 1, 'start': 'y'}],
                     ("err", "TypeError", 'can only concatenate str (not "int") to str'),
                     id="sub-record-str-start"),
        pytest.param(lambda: [{'label': 'x', 'text': 5, 'score': 1, 'start': 0}],
                     ("err", "TypeError", "object of type 'int' has no len()"),
                     id="sub-record-int-text"),
    ])
    def test_odd_results_of_a_rebound_finder(self, native_mod, model_mod, result, expected):
        for m in (native_mod, model_mod):
            with rebound(m, RegExp_Predict=lambda text, labels: result()):
                assert outcome(lambda: m.check_entity(entity('time', '10:15'))) == expected

    def test_rebound_patterns(self, w):
        w.RE_IP_ADDRESS = re.compile('^z+$')
        w.RE_PORT_NUMBER = re.compile('(q)')
        assert outcome(lambda: w.check_entity(entity(A, 'zz'))) == (
            "ok", ("list", [address_family(A, "zz", 100, 102)]))
        assert outcome(lambda: w.check_entity(entity(A, 'z:q'))) == (
            "ok", ("list", [address_family(A, "z", 100, 101), address_family(P, "q", 102, 103)]))
        assert outcome(lambda: w.check_entity(entity(A, 'aq'))) == (
            "ok", ("list", [address_family(P, "q", 101, 102)]))

    def test_findall_result_that_is_not_a_list(self, w):
        # () != [] holds, so the bare-port case takes the tuple and indexes it
        w.RE_PORT_NUMBER = types.SimpleNamespace(findall=lambda t: ())
        with pytest.raises(IndexError, match="^tuple index out of range$") as raised:
            w.check_entity(entity(A, 'x'))
        assert type(raised.value) is IndexError

    @pytest.mark.parametrize("name, label, text", [
        ("RE_IP_ADDRESS", A, "1.2.3.4"),
        ("RE_PORT_NUMBER", A, "h:443"),
        ("RegExp_Predict", "date", "12.05.2023"),
        ("RegExp_Predict", P, "443"),
    ])
    def test_missing_globals(self, w, name, label, text):
        delattr(w, name)
        assert outcome(lambda: w.check_entity(entity(label, text))) == (
            "err", "NameError", f"name '{name}' is not defined")

    def test_globals_looked_up_only_where_used(self, w):
        del w.RE_PORT_NUMBER
        del w.RegExp_Predict
        assert outcome(lambda: w.check_entity(entity(A, '1.2.3.4')))[0] == "ok"
        del w.RE_IP_ADDRESS
        assert outcome(lambda: w.check_entity(entity('city', '1.2.3.4:443'))) == (
            "ok", ("list", []))
