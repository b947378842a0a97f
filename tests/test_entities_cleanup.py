"""replace_chars: the clean-up by label, the record it builds, its failures.

Every table runs on the module and on the plain-Python model (``mod``), in
the test process."""

from __future__ import annotations

import re
import types

import pytest

from support.direct import DictSub, EqAll, LogMap, PlainMap, StrSub, outcome, rebound, same_outcome
from support.probes import install, probe, record

NUMERIC = "[^0-9.,:]"
DATETIME = "[^0-9.,:UTCutcAMPamp( )+-/\\\\]"


def rec(label, text, start=100, score=0.9, line=3, **extra):
    return {"label": label, "text": text, "start": start, "score": score, "line": line,
            "end": 0, **extra}


def snap_record(label, text, score, line, start, end):
    """The snapshot of the six-key record, in the order the function builds it."""
    return record([("label", label), ("text", text), ("score", score), ("line", line),
                   ("start", start), ("end", end)])


CLEANUP_CASES = [
    pytest.param("ip address", "IP: 10.0.0.1", ":10.0.0.1", 109, id="address-colon-survives"),
    pytest.param("ip address", "10.0.0.1)", "10.0.0.1", 108, id="address-paren"),
    pytest.param("ip address", "l0.0.0.1", "0.0.0.1", 107, id="address-lower-l"),
    pytest.param("ip port", "port 8080", "8080", 104, id="port-word"),
    pytest.param("ip port", ":443/tcp", ":443", 104, id="port-slash-tcp"),
    pytest.param("time", "saat 14:30", "aat 14:30", 109, id="time-letters-a-t-survive"),
    pytest.param("time", "11:30 pm.", "11:30 pm.", 109, id="time-unchanged"),
    pytest.param("time", "10:15\t(PM)", "10:15(PM)", 109, id="time-tab-deleted"),
    pytest.param("time_zone", "GMT+3", "MT+3", 104, id="zone-gmt"),
    pytest.param("time_zone", "UTC+03:00", "UTC+03:00", 109, id="zone-unchanged"),
    pytest.param("date", "-12.05.2023", "12.05.2023", 110, id="date-leading-hyphen"),
    pytest.param("date", "\u201412.05.2023", "12.05.2023", 110, id="date-em-dash"),
    pytest.param("date", "Tarih: 12.05.2023", "Ta: 12.05.2023", 114, id="date-tarih"),
    pytest.param("date", "12 Mayıs 2023", "12 Ma 2023", 110, id="date-turkish-month"),
    pytest.param("date", "-", "-", 101, id="date-single-hyphen-stays"),
    pytest.param("date", "--5", "-5", 102, id="date-one-hyphen-dropped"),
    pytest.param("date", " -5", " -5", 103, id="date-hyphen-not-first"),
    pytest.param("Date", "-12.05.2023", "-12.05.2023", 111, id="label-case-differs"),
    pytest.param("city", "Ankara", "Ankara", 106, id="other-label"),
    pytest.param("ip address ", "1.2.3.4 x", "1.2.3.4 x", 109, id="label-trailing-space"),
    # storage widths and the edges of the classes
    pytest.param("ip address", "\u0663.1.2.3", ".1.2.3", 106, id="non-ascii-digit-deleted"),
    pytest.param("ip address", "𝄞1.2.3.4𝄞", "1.2.3.4", 107, id="astral-deleted"),
    pytest.param("ip port", "ş443ş", "443", 103, id="bmp-deleted"),
    pytest.param("ip port", "4_4\u00a04", "444", 103, id="underscore-nbsp-deleted"),
    pytest.param("date", "2023\\05\\12", "2023\\05\\12", 110, id="date-backslash-survives"),
    pytest.param("time", "+,-./*", "+,-./", 105, id="range-plus-to-slash"),
    pytest.param("time", "UTCutcAMPampXYZ", "UTCutcAMPamp", 112, id="letters-of-the-class"),
    pytest.param("time", "a\nb\r\u2028c", "ac", 102, id="line-breaks-deleted"),
    pytest.param("time_zone", "", "", 100, id="empty-text"),
    pytest.param("ip port", "abc", "", 100, id="everything-deleted"),
]


@pytest.mark.parametrize("label, text, out_text, out_end", CLEANUP_CASES)
def test_cleanup_table(mod, label, text, out_text, out_end):
    answer = outcome(lambda: mod.replace_chars(rec(label, text)))
    assert answer == ("ok", snap_record(label, out_text, 0.9, 3, 100, out_end))
    # a record with a key more gives the same six keys, and is left as it was
    entity = rec(label, text, bbox=[1, 2, 3, 4])
    assert outcome(lambda: (mod.replace_chars(entity), entity == rec(label, text, bbox=[1, 2, 3, 4]))) == (
        "ok", ("tuple", [snap_record(label, out_text, 0.9, 3, 100, out_end), ("bool", True)]))


def test_result_is_a_new_six_key_dict_and_input_is_untouched(mod):
    e = {'label': 'city', 'text': 'Ankara', 'start': 1, 'score': 1, 'line': 2, 'end': 99, 'bbox': [1, 2, 3, 4]}
    before = {'label': 'city', 'text': 'Ankara', 'start': 1, 'score': 1, 'line': 2, 'end': 99,
              'bbox': [1, 2, 3, 4]}
    r = mod.replace_chars(e)
    assert (r is e, list(r), e == before, r['text'] is e['text']) == (
        False, ["label", "text", "score", "line", "start", "end"], True, True)


@pytest.mark.parametrize("label", ["ip address", "date", "city"])
def test_keys_are_read_in_order(mod, label):
    e = LogMap({'label': label, 'text': '-1.2.3.4', 'start': 7, 'score': 1, 'line': 2})
    answer = outcome(lambda: mod.replace_chars(e))
    assert answer[0] == "ok"
    assert e.log == ["label", "text", "start", "score", "line", "start"]


ERROR_CASES = [
    pytest.param(lambda m: {'text': 'x', 'start': 1, 'score': 1, 'line': 1}, "KeyError", "'label'",
                 id="no-label"),
    pytest.param(lambda m: {'label': 'city', 'start': 1, 'score': 1, 'line': 1}, "KeyError", "'text'",
                 id="no-text"),
    pytest.param(lambda m: {'label': 'date', 'text': 'x', 'score': 1, 'line': 1}, "KeyError", "'start'",
                 id="no-start"),
    pytest.param(lambda m: {'label': 'city', 'text': 'x', 'start': 1, 'line': 1}, "KeyError", "'score'",
                 id="no-score-other-label"),
    pytest.param(lambda m: {'label': 'ip port', 'text': 'x', 'start': 1, 'score': 1}, "KeyError", "'line'",
                 id="no-line"),
    pytest.param(lambda m: {'label': 'date', 'score': 1, 'text': '1', 'start': 0, 'end': 1}, "KeyError",
                 "'line'", id="token-record-without-line"),
    pytest.param(lambda m: m.RegExp_Predict('1.2.3.4', ['ip address'])[0], "KeyError", "'line'",
                 id="token-record-as-made"),
    pytest.param(lambda m: {'label': 'time', 'text': 5, 'start': 1, 'score': 1, 'line': 1}, "TypeError",
                 None, id="int-text-re-sub"),
    pytest.param(lambda m: {'label': 'city', 'text': 5, 'start': 1, 'score': 1, 'line': 1}, "TypeError",
                 "object of type 'int' has no len()", id="int-text-other-label"),
    pytest.param(lambda m: {'label': 'city', 'text': [1, 2], 'start': 1, 'score': 1, 'line': 1}, "ok",
                 None, id="list-text-other-label-has-len"),
    pytest.param(lambda m: {'label': 'ip port', 'text': '80', 'start': '1', 'score': 1, 'line': 1},
                 "TypeError", 'can only concatenate str (not "int") to str', id="str-start"),
    pytest.param(lambda m: {'label': 'ip port', 'text': '80', 'start': None, 'score': 1, 'line': 1},
                 "TypeError", "unsupported operand type(s) for +: 'NoneType' and 'int'",
                 id="none-start"),
    pytest.param(lambda m: None, "TypeError", "'NoneType' object is not subscriptable", id="entity-none"),
    pytest.param(lambda m: 'label', "TypeError", None, id="entity-str"),
    pytest.param(lambda m: ['label'], "TypeError", "list indices must be integers or slices, not str",
                 id="entity-list"),
    pytest.param(lambda m: {}, "KeyError", "'label'", id="entity-empty-dict"),
]


@pytest.mark.parametrize("entity, exc_type, message", ERROR_CASES)
def test_failures(native_mod, model_mod, entity, exc_type, message):
    same_outcome(native_mod, model_mod, lambda m: m.replace_chars(entity(m)), exc_type, message)


MAPPING_CASES = [
    pytest.param(PlainMap, id="abc-mapping"),
    pytest.param(DictSub, id="dict-subclass"),
    pytest.param(LogMap, id="logging-mapping"),
]


@pytest.mark.parametrize("kind", MAPPING_CASES)
def test_any_mapping_serves(mod, kind):
    answer = outcome(lambda: mod.replace_chars(kind(rec('date', '-1.2.2023x'))))
    assert answer == ("ok", snap_record("date", "1.2.2023", 0.9, 3, 100, 108))


LABEL_OBJECT_CASES = [
    # a str subclass equal to "date" selects the date row and is copied as it is
    pytest.param(StrSub('date'), "12.05.2023", ("StrSub", "date"), id="str-subclass"),
    # a label equal to everything is taken by the first row, the numeric class
    pytest.param(EqAll('zzz'), "a 10:15 PM", ("EqAll", "zzz"), id="equal-to-everything"),
    pytest.param(5, "-12.05.2023x", ("int", 5), id="int-label"),
    pytest.param(None, "-12.05.2023x", ("NoneType", None), id="none-label"),
]


@pytest.mark.parametrize("label, text, label_snap", LABEL_OBJECT_CASES)
def test_label_objects(native_mod, model_mod, label, text, label_snap):
    got = same_outcome(native_mod, model_mod,
                       lambda m: m.replace_chars({'label': label, 'text': text, 'start': 0, 'score': 1, 'line': 1}),
                       "ok")
    assert got[1][2][0][1] == label_snap


NON_STR_KEY_CASES = [
    pytest.param("date", "--5", "-5", 102, id="date"),
    pytest.param("ip port", "port 8080", "8080", 104, id="port"),
    pytest.param("city", "Ankara", "Ankara", 106, id="other-label"),
]


@pytest.mark.parametrize("label, text, out_text, out_end", NON_STR_KEY_CASES)
def test_record_with_a_key_that_is_not_a_str(mod, label, text, out_text, out_end):
    """A dict with a key that is not a str may run code on a lookup: such a
    record gives the same record."""
    answer = outcome(lambda: mod.replace_chars({**rec(label, text), 1: "x"}))
    assert answer == ("ok", snap_record(label, out_text, 0.9, 3, 100, out_end))


@pytest.mark.parametrize("label, text, out_text, out_end", NON_STR_KEY_CASES)
def test_re_namespace_with_a_key_that_is_not_a_str(workers, installation, impl_name, label, text,
                                                   out_text, out_end):
    """`re`'s namespace with such a key gives the same record. A worker of its
    own: the key deleted again leaves re's namespace a dict of general keys,
    and the module's native paths that follow it off, for good."""
    w = workers.worker(installation, impl_name, env={"UQ_TEST_OWN_WORKER": "non-str key in re"})
    install(w)
    w.exec("import re\nvars(re)[1] = 1")
    try:
        answer = probe(w, f"m.replace_chars({rec(label, text)!r})")
    finally:
        w.exec("del vars(re)[1]")
    assert answer == ("ok", snap_record(label, out_text, 0.9, 3, 100, out_end))


class TestRebinding:
    """`re` and its `sub` are looked up at every call; a host's replacement is
    called with the class texts, and what it returns is the text."""

    @pytest.fixture
    def restore_re(self, mod):
        real_sub = re.sub
        try:
            with rebound(mod, re=mod.re):
                yield mod
        finally:
            re.sub = real_sub

    @pytest.mark.parametrize("label, cls", [
        ("ip address", NUMERIC), ("ip port", NUMERIC), ("time", DATETIME),
        ("time_zone", DATETIME), ("date", DATETIME)])
    def test_replacement_sub_gets_class_text(self, restore_re, label, cls):
        m = restore_re
        calls = []
        m.re = types.SimpleNamespace(sub=lambda *a: calls.append(a) or '-' + a[2].upper())
        answer = outcome(lambda: m.replace_chars(rec(label, 'ab:1')))
        assert calls == [(cls, "", "ab:1")]
        assert len(cls) == (9 if cls == NUMERIC else 29)
        text = "AB:1" if label == "date" else "-AB:1"
        assert answer == ("ok", snap_record(label, text, 0.9, 3, 100, 100 + len(text)))

    def test_patched_module_sub_is_called(self, restore_re):
        m = restore_re
        real_sub = re.sub
        count = [0]

        def counting_sub(*a):
            count[0] += 1
            return real_sub(*a)

        re.sub = counting_sub
        try:
            answer = outcome(lambda: m.replace_chars(rec('time', 'x10:15y')))
        finally:
            re.sub = real_sub
        assert count[0] == 1
        assert answer == ("ok", snap_record("time", "10:15", 0.9, 3, 100, 105))

    def test_non_str_result_goes_through_python_operations(self, restore_re):
        m = restore_re
        m.re = types.SimpleNamespace(sub=lambda *a: ['-', 'x', 'y'])
        answer = outcome(lambda: m.replace_chars(rec('date', 'q')))
        assert answer[0] == "ok"
        assert answer[1][2][1] == (("str", "text"), ("list", [("str", "x"), ("str", "y")]))
        assert answer[1][2][5] == (("str", "end"), ("int", 102))

    def test_missing_re(self, restore_re):
        m = restore_re
        del m.re
        assert outcome(lambda: m.replace_chars(rec('ip port', '80'))) == (
            "err", "NameError", "name 're' is not defined")
        # only the five labels of the table look `re` up
        assert outcome(lambda: m.replace_chars(rec('city', 'x')))[0] == "ok"
