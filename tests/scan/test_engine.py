"""The text engine as a value: engines built per case from small lists of
pattern texts, each scan compared with re and with the backtracking reference.

The module's own engine, of the five pattern texts, is the `probe` fixture of
the other files here; these build their own, so that what the automaton does
with patterns scanned together (each pattern resuming after its own last
match, starts shared between patterns, groups, look-around, the classes of
characters the patterns tell apart) is seen on patterns small enough to read.
"""

from __future__ import annotations

import re

import pytest

from support import fuzzlib, probe_build


@pytest.fixture(scope="module")
def probe():
    return probe_build.load_probe_module()


# (patterns, text, what re.findall gives for each pattern)
ENGINE_CASES = [
    pytest.param([r"\bab\b"], "ab abc xab ab", [["ab", "ab"]], id="one-pattern-whole-words"),
    pytest.param([r"\b\d{2}\b", r"\b\d{2}:\d{2}\b"], "10:15 99 1:2",
                 [["10", "15", "99"], ["10:15"]], id="each-pattern-resumes-after-its-own-match"),
    pytest.param([r"\bab\b", r"\ba[bc]\b", r"\b[a-c]{2}\b"], "ab ac cc ba",
                 [["ab"], ["ab", "ac"], ["ab", "ac", "cc", "ba"]], id="three-patterns-sharing-starts"),
    pytest.param([r"\b(?<!-)(\d{3})\b", r"\b\d\b"], "-123 123 4 -5",
                 [["123"], ["4", "5"]], id="group-and-look-behind"),
    pytest.param([r"\b\d{2}(?![.:])\b"], "12. 34 56: 78", [["34", "78"]], id="look-ahead"),
    pytest.param([r"\b(?:UTC|utc)(?:[+-]\d{1,2})?\b"], "UTC+3 utc-11 UTC+123 xUTC",
                 [["UTC+3", "utc-11", "UTC"]], id="alternation-and-optional-tail-given-back"),
    pytest.param([r"\b\w{2}\b", r"\b\d{2}\b"], "\u0661\u0662 \u00e7\u011f ab \u3000 12",
                 [["\u0661\u0662", "\u00e7\u011f", "ab", "12"], ["\u0661\u0662", "12"]],
                 id="unicode-word-and-digit-classes"),
    pytest.param([r"\b\d\s?[AP]M\b"], "1 AM 2\u3000PM 3\u2028AM 4PM", [["1 AM", "2\u3000PM", "3\u2028AM", "4PM"]],
                 id="unicode-spaces"),
    pytest.param([r"\ba\b", r"\bb\b", r"\bc\b", r"\bd\b", r"\be\b", r"\bf\b", r"\bg\b", r"\bh\b"],
                 "h g f e d c b a", [[c] for c in "abcdefgh"], id="eight-patterns"),
    pytest.param([r"\b\d{1,3}(?:\.\d{1,3}){3}\b", r"\b\d{4}\b"], "1.2.3.4 2024 1.2.3 12345",
                 [["1.2.3.4"], ["2024"]], id="repeated-group-and-fixed-count"),
    pytest.param([r"\bx\b"], "", [[]], id="empty-text"),
]


@pytest.mark.parametrize("patterns, text, expected", ENGINE_CASES)
def test_engine_table(probe, patterns, text, expected):
    assert [re.compile(p).findall(text) for p in patterns] == expected  # the table itself is re's behaviour
    engine = probe.engine(patterns)
    for suffix in ("", " \u0131", " \U0001d400"):  # the text at each width of str
        wide = text + suffix
        want = [re.compile(p).findall(wide) for p in patterns]
        assert probe.findall_all(engine, wide) == want
        assert probe.findall_all_backtracking(engine, wide) == want
        assert [probe.findall(engine, i, wide) for i in range(len(patterns))] == want
        assert [probe.findall_backtracking(engine, i, wide) for i in range(len(patterns))] == want


# (patterns, the reason the engine gives when it declines them)
DECLINED_CASES = [
    pytest.param([r"ab"], "automaton declined", id="match-need-not-start-a-word"),
    pytest.param([r"\bab\b", r"\b\d"], None, id="second-pattern-accepted"),
    pytest.param([r"\b.a\b"], "automaton declined", id="first-character-need-not-be-a-word-character"),
    pytest.param([r"\ba(b)\b"], "automaton declined", id="group-not-the-whole-match"),
    pytest.param(["\\b[a-\u0130]\\b"], "automaton declined", id="class-range-above-latin1"),
    pytest.param([r"\ba+\b"], "pattern 0: unbounded repeat", id="unsupported-syntax"),
    pytest.param([r"\bab\b", r"\b(a)(b)\b"], "pattern 1: more than one capturing group", id="second-text-refused"),
    pytest.param([r"\ba\b"] * 9, "1 to 8 patterns", id="too-many-patterns"),
    pytest.param([], "1 to 8 patterns", id="no-pattern"),
]


@pytest.mark.parametrize("patterns, reason", DECLINED_CASES)
def test_engine_declines(probe, patterns, reason):
    if reason is None:
        assert probe.findall_all(probe.engine(patterns), "ab 1") == [["ab"], ["1"]]
        return
    with pytest.raises(ValueError, match=re.escape(reason)):
        probe.engine(patterns)


def test_the_five_pattern_texts_build_an_engine(probe):
    """The module's five texts make an engine with its automaton: a pattern edit
    that the automaton declined would leave the module's native paths off."""
    engine = probe.engine(fuzzlib.pattern_texts())
    text = "at 10.0.0.1 port 8080 on 12.05.2023 10:15 PM UTC+3"
    assert probe.findall_all(engine, text) == fuzzlib.re_findall(text)


def test_engines_are_independent(probe):
    """Two engines live side by side and neither sees the other's patterns;
    freeing one leaves the other whole."""
    digits = probe.engine([r"\b\d{2}\b"])
    words = probe.engine([r"\b[a-z]{2}\b", r"\b\d{2}\b"])
    text = "ab 12 cd 34"
    assert probe.findall_all(digits, text) == [["12", "34"]]
    del digits
    assert probe.findall_all(words, text) == [["ab", "cd"], ["12", "34"]]
    with pytest.raises(ValueError, match="out of range"):
        probe.findall(words, 2, text)
