"""The module against the plain-Python model on seeded random inputs:
replace_chars, check_entity and calculate_score.

Each case is the source of one probe, evaluated on the module and on the model
in the test process (support/direct.py's probe_namespace); results are compared
as typed, order-preserving snapshots together with the exception type and
message, and, where a record is a logging mapping, the keys read in order. On
a difference the shortest differing case is reported."""

from __future__ import annotations

import random
import re
import types

import pytest

from support.direct import rebound, run_batch
from support.inputs import FIVE_LABELS

SEEDS = [20240501, 7, 99991]
CHUNK = 400

# --------------------------------------------------------------------------
# OCR-like text


def _octet(rnd):
    return str(rnd.choice([0, 1, 9, 10, 99, 100, 199, 200, 249, 250, 255, 256, 300,
                           rnd.randrange(0, 256)]))


def _ip(rnd):
    parts = [_octet(rnd) for _ in range(rnd.choice([4, 4, 4, 3, 5]))]
    if rnd.random() < 0.1:
        parts[0] = "0" + parts[0]
    seps = [rnd.choice(".....,") for _ in parts[1:]]
    return parts[0] + "".join(s + p for s, p in zip(seps, parts[1:]))


def _port(rnd):
    return str(rnd.choice([80, 99, 100, 443, 993, 6553, 8080, 9999, 10000, 65535, 65536,
                           123456, rnd.randrange(0, 70000)]))


def _date(rnd):
    d = rnd.choice(["5", "05", "12", "31", "32", "00", str(rnd.randrange(1, 32))])
    mo = rnd.choice(["5", "05", "12", "13", "00", str(rnd.randrange(1, 13))])
    y = rnd.choice(["2023", "1999", "1899", "2100", "23", str(rnd.randrange(1890, 2110))])
    sep = lambda: rnd.choice(["-", ".", "/", "\\", ":", "."])  # noqa: E731
    order = rnd.choice([(d, mo, y), (mo, d, y), (y, mo, d), (y, d, mo)])
    return order[0] + sep() + order[1] + sep() + order[2]


def _time(rnd):
    h = rnd.choice(["00", "09", "11", "12", "23", "24", "7", f"{rnd.randrange(0, 25):02d}"])
    t = h + rnd.choice([":", ":", ";", "."]) + rnd.choice(["00", "15", "30", "59", "60"])
    if rnd.random() < 0.3:
        t += ":" + rnd.choice(["00", "30", "59", "61"])
    if rnd.random() < 0.15:
        t += "." + "1234"[: rnd.randrange(1, 5)]
    if rnd.random() < 0.35:
        t += rnd.choice([" PM", "PM", " am", " (PM)", " (AM", " p.m.", "\tAM", " a m"])
    return t


def _zone(rnd):
    z = rnd.choice(["UTC", "utc", "Utc", "GMT"])
    if rnd.random() < 0.6:
        z += rnd.choice(["+", "-"]) + rnd.choice(["1", "01", "3", "12", "13", "0", "001"])
    return z


WORDS = ["Server", "port", "host", "saat", "Tarih:", "IP:", "İstanbul", "Çiğli", "şube",
         "Mayıs", "tcp", "x", "𝄞", "ǅ", "_", "\u0663\u0664", "\u2014", "(", ")", "|", "\\",
         "\t", "\u00a0", "\u2028", ";", "+", "-", "--", "a443b", "l0", "ş", "·", "’"]
JOINERS = [" ", " ", " ", "", ":", ",", ".", " - ", "/", "(", ")", "\n"]


def ocr_text(rnd) -> str:
    makers = [_ip, _ip, _port, _date, _time, _zone, lambda r: r.choice(WORDS),
              lambda r: r.choice(WORDS), lambda r: _ip(r) + ":" + _port(r)]
    n = rnd.randrange(1, 6)
    out = [rnd.choice(makers)(rnd)]
    for _ in range(n - 1):
        out.append(rnd.choice(JOINERS))
        out.append(rnd.choice(makers)(rnd))
    return "".join(out)


LABELS = ["ip address", "ip address", "ip port", "date", "time", "time_zone",
          "city", "Date", "ip_port", "", "time "]
LABEL_OBJECTS = ["StrSub('ip address')", "StrSub('date')", "None", "3"]


def _value(rnd, kind):
    if kind == "start":
        return rnd.choice(["0", "7", "100", "-3", str(rnd.randrange(0, 500)), "1.5", "10**25",
                           "True", "'0'", "None"])
    if kind == "score":
        return rnd.choice(["1", "0.93", "0.5", "0", "None", "1e300"])
    if kind == "line":
        return rnd.choice(["1", "4", "0", "'L3'", "None", "2**70"])
    return "0"


def record_src(rnd, label_src: str, text: str) -> str:
    """Source of an entity record: some keys missing, various value types."""
    start = _value(rnd, "start") if rnd.random() < 0.2 else str(rnd.randrange(0, 300))
    items = {
        "label": label_src,
        "text": repr(text) if rnd.random() < 0.97 else rnd.choice(["5", "None", "b'1.2.3.4'"]),
        "start": start,
        "end": str(rnd.randrange(0, 400)),
        "score": _value(rnd, "score"),
        "line": _value(rnd, "line") if rnd.random() < 0.2 else str(rnd.randrange(0, 40)),
    }
    keys = list(items)
    rnd.shuffle(keys)
    for k in keys:
        if rnd.random() < 0.06:
            del items[k]
    return "{" + ", ".join(f"{k!r}: {v}" for k, v in items.items()) + "}"


def wrapped(rnd, rec_src: str, call: str) -> str:
    """A probe of ``call`` (with ``e`` for the record) under a random mapping type."""
    kind = rnd.choice(["dict", "dict", "dict", "DictSub", "PlainMap", "LogMap"])
    if kind == "LogMap":
        return f"(lambda e: probe(lambda: {call}, e))(LogMap({rec_src}))"
    wrap = rec_src if kind == "dict" else f"{kind}({rec_src})"
    return f"(lambda e: probe(lambda: {call}))({wrap})"


def compare(native, model, sources) -> list:
    """Runs every case on both; fails with the shortest differing case, else
    returns the answers."""
    mismatches, answers = [], []
    for i in range(0, len(sources), CHUNK):
        part = sources[i:i + CHUNK]
        got_n = run_batch(native, part)
        got_m = run_batch(model, part)
        assert len(got_n) == len(got_m) == len(part)
        answers += got_n
        mismatches += [(src, a, b) for src, a, b in zip(part, got_n, got_m) if a != b]
    if mismatches:
        src, a, b = min(mismatches, key=lambda t: len(t[0]))
        pytest.fail(f"{len(mismatches)} of {len(sources)} cases differ; shortest:\n{src}\n"
                    f"native: {a}\nmodel:  {b}")
    return answers


@pytest.fixture(scope="module")
def token_records(direct_modules):
    """Records as token extraction makes them, from OCR-like lines."""
    model = direct_modules["model"]
    rnd = random.Random(4242)
    lines = [ocr_text(rnd) for _ in range(600)]
    return [r for t in lines for r in model.RegExp_Predict(t, FIVE_LABELS)]


def entity_cases(rnd, token_records, call, n):
    out = []
    for _ in range(n):
        if token_records and rnd.random() < 0.45:
            r = rnd.choice(token_records)
            label, text = repr(r["label"]), r["text"]
            if rnd.random() < 0.3:  # the host's record often holds a little more
                text = rnd.choice(WORDS) + rnd.choice(JOINERS) + text
        else:
            label = (rnd.choice(LABEL_OBJECTS) if rnd.random() < 0.05
                     else repr(rnd.choice(LABELS)))
            text = ocr_text(rnd)
        out.append(wrapped(rnd, record_src(rnd, label, text), call))
    return out


@pytest.mark.parametrize("seed", SEEDS)
def test_replace_chars_against_model(native_mod, model_mod, token_records, seed):
    rnd = random.Random(seed)
    compare(native_mod, model_mod, entity_cases(rnd, token_records, "m.replace_chars(e)", 1500))


@pytest.mark.parametrize("seed", SEEDS)
def test_check_entity_against_model(native_mod, model_mod, token_records, seed):
    rnd = random.Random(seed + 1)
    compare(native_mod, model_mod, entity_cases(rnd, token_records, "m.check_entity(e)", 1500))


# --------------------------------------------------------------------------
# RegExp_Predict

# Sources of labels that are not among the five.
ODD_LABELS = ["'city'", "'Date'", "'ip_port'", "''", "'time '", "StrSub('date')", "EqAll('x')",
              "None", "3"]


def labels_src(rnd) -> str:
    """Source of a regex_labels argument: a list, tuple or set of some of the
    five labels (now and then an odd one), a str searched as a substring, or
    an object that is no container."""
    k = rnd.random()
    if k < 0.02:
        return rnd.choice(["None", "5"])
    if k < 0.08:
        return repr(rnd.choice(["time_zone", "ip address date", "", "time"]))
    names = [repr(x) for x in rnd.sample(FIVE_LABELS, rnd.choice([0, 1, 2, 3, 5, 5, 5]))]
    if rnd.random() < 0.15:
        names.insert(rnd.randint(0, len(names)), rnd.choice(ODD_LABELS))
    body = ", ".join(names)
    if k < 0.75:
        return f"[{body}]"
    if k < 0.9:
        return f"({body}{',' if len(names) == 1 else ''})"
    return f"{{{body}}}" if names else "set()"


def predict_case(rnd) -> str:
    text = ocr_text(rnd)
    if rnd.random() < 0.2:
        text = "".join(rnd.choice(ALPHABET) for _ in range(rnd.randrange(0, 20))) + text
    k = rnd.random()
    text_src = (repr(text) if k < 0.95 else f"StrSub({text!r})" if k < 0.98
                else rnd.choice(["None", "5", "b'1.2.3.4'"]))
    return f"probe(lambda: m.RegExp_Predict({text_src}, {labels_src(rnd)}))"


@pytest.mark.parametrize("seed", SEEDS)
def test_regexp_predict_against_model(native_mod, model_mod, seed):
    rnd = random.Random(seed + 5)
    answers = compare(native_mod, model_mod, [predict_case(rnd) for _ in range(3000)])
    # the cases reach both outcomes and the records of every label
    records = [r for (status, *rest), _ in answers if status == "ok" for r in rest[0][1]]
    assert {dict(r[2])[("str", "label")][1] for r in records} == set(FIVE_LABELS)
    assert any(status == "err" for (status, *_), _ in answers)


# --------------------------------------------------------------------------
# The native clean-up against re.sub itself, on any characters

ALPHABET = ("0123456789.,:;UTCutcAMPampxyzQ( )+-/\\_\t\n\r\x0b\x0c\x1c\x1d\x85\xa0"
            "\u00e7\u015f\u0130\u0663\u06f5\u2014\u2028\u3000\uff10\U0001d7ce\U0001f600")


@pytest.mark.parametrize("seed", SEEDS)
def cleanups(m, texts):
    out = []
    for t in texts:
        for label in ('ip port', 'time', 'date', 'city'):
            out.append(m.replace_chars({'label': label, 'text': t, 'start': 0, 'score': 1, 'line': 1})['text'])
    return out


def expected_cleanups(texts):
    out = []
    for t in texts:
        out.append(re.sub('[^0-9.,:]', '', t))
        r = re.sub(r'[^0-9.,:UTCutcAMPamp( )+-/\\]', '', t)
        out.append(r)
        out.append(r[1:] if len(r) > 1 and r[0] == '-' else r)
        out.append(t)
    return out


@pytest.mark.parametrize("seed", SEEDS)
def test_native_deletion_equals_re_sub(native_mod, seed):
    """The native deletion (``re`` as imported) equals both the real re.sub and the
    module's own Python-level path (``re`` replaced by a namespace holding the
    same ``sub``)."""
    rnd = random.Random(seed)
    texts = ["".join(rnd.choice(ALPHABET) for _ in range(rnd.randrange(0, 30)))
             for _ in range(3000)]
    fast = cleanups(native_mod, texts)
    with rebound(native_mod, re=types.SimpleNamespace(sub=re.sub)):
        faithful = cleanups(native_mod, texts)
    expected = expected_cleanups(texts)
    assert fast == expected
    assert faithful == expected
    # also the kinds of the results: always exact str
    assert {type(x).__name__ for x in cleanups(native_mod, texts)} == {"str"}


# --------------------------------------------------------------------------
# calculate_score

WEIGHT_NAMES = ["multiplier_threshold",
                "line_score_multiplier_1", "line_score_multiplier_2",
                "bbox_score_multiplier_1", "bbox_score_multiplier_2",
                "line_score_exponent_1", "line_score_exponent_2",
                "char_score_multiplier_1", "char_score_multiplier_2"]

def _weight(rnd, exponent: bool) -> str:
    if exponent:
        return rnd.choice(["0", "1", "2", "3", "-1", "-2", "5", "40", "100", "True"])
    return rnd.choice(["0", "1", "2", "3", "10", "-4", "10**20", "2**62", "-2**63", "0.5", "1"])


def weights_src(rnd) -> str:
    if rnd.random() < 0.25:
        return "{}"
    ws = {}
    for name in WEIGHT_NAMES:
        if rnd.random() < 0.6:
            if name == "multiplier_threshold":
                ws[name] = rnd.choice(["0", "1", "2", "3", "-1", "10**30", "2.5"])
            else:
                ws[name] = _weight(rnd, "exponent" in name)
            if rnd.random() < 0.03:
                ws[name] = "_MISSING"
    return "{" + ", ".join(f"{k!r}: {v}" for k, v in ws.items()) + "}"


def _number(rnd, small=True) -> str:
    r = rnd.random()
    if r < 0.75:
        return str(rnd.randrange(0, 8) if small else rnd.randrange(0, 2000))
    return rnd.choice(["-1", "2**63", "-2**63", "10**25", "2.5", "-0.0", "None", "True",
                       "float('inf')", "float('nan')", "'3'"])


def entity_for_score(rnd) -> str:
    items = {"line": _number(rnd), "start": _number(rnd, small=False)}
    if rnd.random() < 0.04:
        del items[rnd.choice(list(items))]
    body = "{" + ", ".join(f"{k!r}: {v}" for k, v in items.items()) + ", 'text': 'x'}"
    kind = rnd.choice(["dict"] * 6 + ["DictSub", "PlainMap"])
    return body if kind == "dict" else f"{kind}({body})"


def bbox_src(rnd) -> str:
    r = rnd.random()
    if r < 0.8:
        vals = [str(rnd.randrange(0, 1000)) if rnd.random() < 0.8 else
                rnd.choice(["12.5", "-3", "2**64", "1e308", "float('nan')"]) for _ in range(4)]
        body = ", ".join(vals)
        return f"[{body}]" if rnd.random() < 0.7 else f"({body})"
    return rnd.choice(["[1]", "()", "None", "{1: 5}", "'ab'", "[0, 'x']", "[0, True]"])


def line_record_src(rnd) -> str:
    r = rnd.random()
    if r < 0.9:
        items = {}
        if rnd.random() < 0.93:
            items["line_num"] = (str(rnd.randrange(0, 8)) if rnd.random() < 0.9 else
                                 rnd.choice(["None", "2.0", "True", "2**70", "'2'"]))
        if rnd.random() < 0.95:
            items["bbox"] = bbox_src(rnd)
        body = "{" + ", ".join(f"{k!r}: {v}" for k, v in items.items()) + "}"
        kind = rnd.choice(["dict"] * 8 + ["DictSub", "PlainMap"])
        return body if kind == "dict" else f"{kind}({body})"
    return rnd.choice(["5", "None", "'line'", "[1, 2]"])


def lines_src(rnd) -> str:
    n = rnd.choice([0, 1, 2, 5, 10, 30])
    recs = [line_record_src(rnd) for _ in range(n)]
    body = ", ".join(recs)
    r = rnd.random()
    if r < 0.75:
        return f"[{body}]"
    if r < 0.9:
        return f"({body}{',' if n == 1 else ''})"
    if r < 0.96:
        return f"iter([{body}])"
    return rnd.choice(["None", "{'line_num': 1}", "7"])


def score_case(rnd) -> str:
    count = rnd.choice(["0", "1", "2", "3", str(rnd.randrange(-3, 6)), "2.0", "None",
                        "10**40", "True"])
    call = (f"m.calculate_score({entity_for_score(rnd)}, {entity_for_score(rnd)}, "
            f"{lines_src(rnd)}, {count})")
    return f"with_globals({weights_src(rnd)}, lambda: {call})"


@pytest.mark.parametrize("seed", SEEDS)
def test_calculate_score_against_model(native_mod, model_mod, seed):
    rnd = random.Random(seed + 2)
    compare(native_mod, model_mod, [score_case(rnd) for _ in range(3000)])


@pytest.mark.parametrize("seed", SEEDS)
def test_calculate_score_exact_path_against_python_path(native_mod, seed):
    """Records the exact path takes, scored once as exact dicts and once with the
    same records as dict subclasses (the Python-level path)."""
    rnd = random.Random(seed + 3)
    cases = []
    for _ in range(1500):
        ws = weights_src(rnd).replace("_MISSING", "1")
        lines = [f"{{'line_num': {rnd.randrange(0, 6)}, 'bbox': {bbox_src(rnd)}}}"
                 for _ in range(rnd.choice([0, 3, 20]))]
        e1 = f"{{'line': {rnd.randrange(0, 6)}, 'start': {rnd.randrange(-10**6, 10**6)}}}"
        e2 = f"{{'line': {rnd.randrange(0, 6)}, 'start': {rnd.randrange(0, 3000)}}}"
        count = str(rnd.randrange(0, 5))
        plain = f"m.calculate_score({e1}, {e2}, [{', '.join(lines)}], {count})"
        sub = (f"m.calculate_score(DictSub({e1}), DictSub({e2}), "
               f"[{', '.join(f'DictSub({x})' for x in lines)}], {count})")
        cases.append((f"with_globals({ws}, lambda: {plain})", f"with_globals({ws}, lambda: {sub})"))
    fast = run_batch(native_mod, [a for a, _ in cases])
    slow = run_batch(native_mod, [b for _, b in cases])
    diffs = [(a, x, y) for (a, _), x, y in zip(cases, fast, slow) if x != y]
    assert not diffs, min(diffs, key=lambda t: len(t[0]))
    # the exact path was exercised with results of both kinds
    kinds = {r[0][1][0] for r in fast if r[0][0] == "ok"}
    assert {"int", "float"} <= kinds


@pytest.mark.parametrize("seed", SEEDS)
def test_check_entity_matcher_path_against_findall_path(native_mod, seed):
    """Address records checked with the patterns bound at import (the module's
    own matcher) and with equal patterns compiled anew (their real findall)."""
    rnd = random.Random(seed + 4)
    sources = []
    for _ in range(3000):
        text = ocr_text(rnd)
        if rnd.random() < 0.3:
            text = "".join(rnd.choice(ALPHABET) for _ in range(rnd.randrange(0, 20))) + text
        sources.append(f"probe(lambda: m.check_entity({{'label': 'ip address', 'text': {text!r},"
                       f" 'start': 3, 'end': 9, 'score': 1, 'line': 2}}))")
    own = run_batch(native_mod, sources)
    with rebound(native_mod, RE_IP_ADDRESS=re.compile(native_mod.RE_IP_ADDRESS.pattern + '(?:)'),
                 RE_PORT_NUMBER=re.compile(native_mod.RE_PORT_NUMBER.pattern + '(?:)')):
        real = run_batch(native_mod, sources)
    diffs = [(s, a, b) for s, a, b in zip(sources, own, real) if a != b]
    assert not diffs, min(diffs, key=lambda t: len(t[0]))
    built = sum(1 for r in own if r[0][0] == "ok" and r[0][1][1])
    assert built > len(sources) // 4
