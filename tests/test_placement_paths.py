"""The automaton placement's two ways of keeping a branching node's children
(a row of its own for a small alphabet, the shared edge table for a wide one),
and RegExp_Predict on long texts, where its buffers are kept per thread and
tokens of equal text share one str.  Every answer is compared with the plain
masked-copy steps."""

from __future__ import annotations

import random
import sys
from pathlib import Path

import pytest

from support.probes import items

sys.path.insert(0, str(Path(__file__).resolve().parent / "fuzz"))

import fuzzlib  # noqa: E402
import probe_build  # noqa: E402


@pytest.fixture(scope="session")
def probe():
    return probe_build.load_probe()


# Alphabets of the token characters: a few (rows), just at and just over the
# row limit of 64 codes (63 characters, the space between words among them,
# plus the code of all others), and many; at each of the three widths of str.
def _alphabet(count: int, base: int) -> str:
    return "".join(chr(base + k) for k in range(count))


ALPHABETS = [
    pytest.param(_alphabet(4, 0x30), id="four-latin1"),
    pytest.param(_alphabet(62, 0x30), id="row-limit-latin1"),
    pytest.param(_alphabet(63, 0x30), id="over-row-limit-latin1"),
    pytest.param(_alphabet(150, 0x2B), id="many-latin1"),
    pytest.param(_alphabet(62, 0x400), id="row-limit-ucs2"),
    pytest.param(_alphabet(63, 0x400), id="over-row-limit-ucs2"),
    pytest.param(_alphabet(62, 0x1F300), id="row-limit-astral"),
    pytest.param(_alphabet(90, 0x1F300), id="over-row-limit-astral"),
]


@pytest.mark.parametrize("alphabet", ALPHABETS)
def test_automaton_placement_by_alphabet(probe, alphabet):
    # Texts past the direct search's limits, with tokens that are substrings of
    # each other, repeated, and that branch at every depth (short words over
    # the alphabet, so that nodes get three and more children).
    r = random.Random(f"alphabet:{len(alphabet)}:{ord(alphabet[0])}")
    for round_ in range(6):
        words = ["".join(r.choice(alphabet[: r.randint(2, len(alphabet))]) for _ in range(r.randint(1, 5)))
                 for _ in range(40)]
        text = " ".join(r.choice(words) for _ in range(r.randint(900, 1200))) + " " + alphabet
        assert len(text) > probe.DIRECT_MAX_TEXT
        # every character of the alphabet in some token, so that the alphabet
        # of the tokens is the whole one
        spans = [(len(text) - len(alphabet) + k, len(text) - len(alphabet) + k + 1) for k in range(len(alphabet))]
        r.shuffle(spans)
        for _ in range(r.randint(probe.DIRECT_MAX_TOKENS + 1, 400)):
            a = r.randrange(len(text))
            b = r.randint(a + 1, min(len(text), a + 7))
            spans.append((a, b))
        tokens = [text[a:b] for a, b in spans]
        assert probe.place(text, spans) == fuzzlib.model_place(text, tokens), round_


def _log(r: random.Random, lines: int) -> str:
    """Log lines with many repeated texts (dates, zones, ports, addresses) and
    numbers that hold the texts of tokens elsewhere."""
    out = []
    for _ in range(lines):
        ip = f"10.{r.randrange(3)}.{r.randrange(3)}.{r.randrange(1, 4)}"
        out.append(f"{r.randrange(1, 4):02d}.05.2023 {r.randrange(10, 12)}:{r.randrange(60):02d} UTC+3 "
                   f"src {ip}:{r.choice((80, 443, 8080))} port {r.choice((443, 993, 8080))} "
                   f"id={r.choice(('4431', '80800', '2023'))}{r.randrange(100)} {ip}")
    return "\n".join(out)


LONG_CASES = [
    pytest.param(80, fuzzlib.LABELS, id="under-lock-release-size"),
    pytest.param(900, fuzzlib.LABELS, id="over-lock-release-size"),
    pytest.param(900, ["date", "ip port"], id="some-labels"),
    pytest.param(900, [], id="no-labels"),
]


@pytest.mark.parametrize("lines, labels", LONG_CASES)
def test_long_text_records(native, lines, labels):
    text = _log(random.Random(lines), lines)
    got = native.eval(f"m.RegExp_Predict({text!r}, {labels!r})")
    assert items(got) == items(fuzzlib.model_predict(text, labels))


def test_long_text_records_are_each_their_own(native):
    # Tokens of equal text may share one str; every record is still a dict of
    # its own, and changing one leaves the others as they were.
    text = _log(random.Random(5), 400)
    native.exec(f"rs = m.RegExp_Predict({text!r}, ['date'])")
    assert native.eval("len({id(r) for r in rs}) == len(rs)")
    native.exec("rs[0]['text'] = 'x'; rs[1].clear()")
    want = fuzzlib.model_predict(text, ["date"])
    assert len(want) > 100 and len({r["text"] for r in want}) < len(want) // 10
    assert native.eval("[r['text'] for r in rs[2:]]") == [r["text"] for r in want[2:]]


def test_nested_call_from_label_container_on_long_texts(native):
    # A label container whose `in` calls RegExp_Predict on another long text:
    # the nested call works on buffers of its own, the outer call's records
    # come out as the steps give them.
    # Both texts lie past the limits of direct placement (2,048 characters, 24
    # tokens), so both calls take the buffers; the outer one makes a nested call
    # per token, each a scan of the whole inner text.
    outer = _log(random.Random(11), 40)
    inner = _log(random.Random(12), 40)
    assert min(len(outer), len(inner)) > 2048
    native.exec(f"""
class NestingLabels(list):
    def __contains__(self, x):
        nested.append(len(m.RegExp_Predict({inner!r}, ['time', 'ip address'])))
        return list.__contains__(self, x)
nested = []
""")
    got = native.eval(f"m.RegExp_Predict({outer!r}, NestingLabels(['time', 'ip port']))")
    assert items(got) == items(fuzzlib.model_predict(outer, ["time", "ip port"]))
    calls = native.eval("nested")
    want_inner = len(fuzzlib.model_predict(inner, ["time", "ip address"]))
    assert len(calls) == len(fuzzlib.model_predict(outer, fuzzlib.LABELS)) and set(calls) == {want_inner}
