"""RegExp_Predict: worked examples of the records it makes, on the module and
on the plain-Python model alike (the pattern rows of tests/scan/test_matcher.py run
through it too, and tests/test_entities_differential.py compares the two on
random OCR-like text)."""

import pytest

from support.probes import items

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
def test_regexp_predict(impl, text, labels, expected):
    assert items(impl.eval(f"m.RegExp_Predict({text!r}, {labels!r})")) == items(expected)


def test_regexp_predict_records_are_new(impl):
    impl.exec(f"""
        _uq_a = m.RegExp_Predict({SERVER!r}, {ALL_LABELS!r})
        _uq_b = m.RegExp_Predict({SERVER!r}, {ALL_LABELS!r})
        """)
    assert impl.eval("[x is y for x, y in zip(_uq_a, _uq_b)] + [_uq_a is _uq_b]") == [False] * 6
    impl.exec("_uq_a[0]['text'] = 'changed'; _uq_a.clear()")
    assert impl.eval(f"m.RegExp_Predict({SERVER!r}, {ALL_LABELS!r}) == _uq_b")
