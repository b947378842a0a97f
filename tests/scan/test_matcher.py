"""The module's own entity matcher and token placement, through the test probe.

The matcher must give exactly what re.findall gives for the five pattern
texts, on every text; the placement exactly what the masked-copy steps give.
The probe extension links the module's engine library, built for the running
interpreter (tests/support/probe_build.py).  The long fuzz is
tests/scan/fuzz_matcher.py; here a seeded sample of it runs.
"""

from __future__ import annotations

import random
import re
import time

import pytest

from support import fuzzlib, probe_build
from support.probes import items

IP, PORT, DATE, TIME, TZ = range(5)


@pytest.fixture(scope="session")
def probe():
    return probe_build.load_probe()


# --------------------------------------------------------------------------- pattern texts


def test_pattern_texts_compile_as_documented():
    texts = fuzzlib.pattern_texts()
    assert [len(t) for t in texts] == [142, 113, 449, 250, 66]
    assert [re.compile(t).groups for t in texts] == [0, 1, 0, 0, 0]


# --------------------------------------------------------------------------- findall tables

FINDALL_CASES = [
    pytest.param(IP, "1.2.3.4 1,2,3,4 1.2,3.4 255.255.255.255", ["1.2.3.4", "1,2,3,4", "1.2,3.4", "255.255.255.255"], id="ip-forms"),
    pytest.param(IP, "256.1.1.1, or 01.2.3.4, or a1.2.3.4, or 1.2.3.4a, or 1.2.3.4_", [], id="ip-rejected"),
    pytest.param(IP, "10.0.0.1:8080, or +1.2.3.4, or 1.2.3.4;", [], id="ip-guards"),
    pytest.param(IP, "1.2.3.4.5", ["1.2.3.4"], id="ip-five-octets"),
    pytest.param(IP, "1.2.3.4.5.6.7.8", ["1.2.3.4", "5.6.7.8"], id="ip-resume"),
    pytest.param(IP, "(1.2.3.4)", ["1.2.3.4"], id="ip-parens"),
    pytest.param(IP, "1.2.3.4|x 1.2.3.4\\y", ["1.2.3.4", "1.2.3.4"], id="ip-bar-backslash"),
    pytest.param(PORT, "100 9999 10000 65535", ["100", "9999", "10000", "65535"], id="port-range"),
    pytest.param(PORT, "99 65536 0100 123456", [], id="port-rejected"),
    pytest.param(PORT, ".443 ,443 +443 :443 ;443 443. 443, 443+ 443: 443;", [], id="port-guards"),
    pytest.param(PORT, "-443 443- (443)", ["443", "443", "443"], id="port-dash-parens"),
    pytest.param(PORT, "a443 host:443", [], id="port-word-colon"),
    pytest.param(DATE, "5.5.2023 5.13.2023 13.5.2023 2023/05/12 2023:5:31 1999-31-12 00.00.1900 31.02.2099",
                 ["5.5.2023", "5.13.2023", "13.5.2023", "2023/05/12", "2023:5:31", "1999-31-12", "00.00.1900", "31.02.2099"],
                 id="date-orders"),
    pytest.param(DATE, "2023\\05\\12", ["2023\\05\\12"], id="date-backslashes"),
    pytest.param(DATE, "1.1.2100 1.1.1899 12.5.23 32.01.2023 12.05.2023x", [], id="date-rejected"),
    pytest.param(DATE, "12.05.2023. .12.05.2023 |12.05.2023", [], id="date-guards"),
    pytest.param(DATE, "12-05/2023", ["12-05/2023"], id="date-mixed-separators"),
    pytest.param(DATE, "1\u0665.0\u0661.20\u0662\u0663 \u0665.13.2023", ["1\u0665.0\u0661.20\u0662\u0663", "\u0665.13.2023"],
                 id="date-unicode-digits"),
    pytest.param(TIME, "00:00 11:59 12:00 23:59 10;15 10.15 10:15:30 10:15.5 10:15:30.123",
                 ["00:00", "11:59", "12:00", "23:59", "10;15", "10.15", "10:15:30", "10:15.5", "10:15:30.123"], id="time-forms"),
    pytest.param(TIME, "24:00 7:05 10:60", [], id="time-rejected"),
    pytest.param(TIME, ".10:15 10:15.", [], id="time-guards"),
    pytest.param(TIME, "10:15:30.1234", ["10:15"], id="time-long-fraction"),
    pytest.param(TIME, "10:15.1234", [], id="time-long-fraction-no-seconds"),
    pytest.param(TIME, "11:30 PM", ["11:30 PM"], id="time-pm"),
    pytest.param(TIME, "12:30 PM", ["12:30"], id="time-24h-no-suffix"),
    pytest.param(TIME, "11:30PM!", ["11:30PM"], id="time-suffix-bang"),
    pytest.param(TIME, "at 10:15 am ok", ["10:15 am "], id="time-suffix-space"),
    pytest.param(TIME, "11:30 (PM) x", ["11:30 (PM) "], id="time-suffix-parens"),
    pytest.param(TIME, "09:15 (AM)", ["09:15 (AM"], id="time-paren-at-end"),
    pytest.param(TIME, "09:15 (AM).", ["09:15 (AM"], id="time-paren-full-stop"),
    pytest.param(TIME, "09:15 (AM)x", ["09:15 (AM)"], id="time-paren-letter"),
    pytest.param(TIME, "11:30 p.m.", ["11:30"], id="time-dotted-pm"),
    pytest.param(TIME, "01.02.03.04 10.10.10.10", ["01.02.03.04", "10.10.10.10"], id="time-four-fields"),
    pytest.param(TIME, "10:15:30.\U0001d7cf\U0001d7d0", ["10:15:30.\U0001d7cf\U0001d7d0"], id="time-astral-fraction"),
    pytest.param(TIME, "10:15\u3000A\x1cM", ["10:15\u3000A\x1cM"], id="time-unicode-space-suffix"),
    pytest.param(TIME, "10:15\u3000\u3000AM", ["10:15"], id="time-two-unicode-spaces"),
    pytest.param(TZ, "UTC utc UTC+1 UTC+01 UTC+12 UTC-5", ["UTC", "utc", "UTC+1", "UTC+01", "UTC+12", "UTC-5"], id="tz-forms"),
    pytest.param(TZ, "UTC+13 UTC-0 UTC+001", ["UTC", "UTC", "UTC"], id="tz-offset-left-out"),
    pytest.param(TZ, "Utc UTC5 xUTC UTC_1", [], id="tz-rejected"),
    pytest.param(TZ, "(UTC+3)", ["UTC+3"], id="tz-parens"),
    # One text each: the token alone, with nothing around it.
    *[pytest.param(IP, t, [], id=f"ip-none-{t}") for t in
      ["256.1.1.1", "01.2.3.4", "a1.2.3.4", "1.2.3.4a", "1.2.3.4_", "10.0.0.1:8080", "+1.2.3.4",
       "1.2.3.4;"]],
    *[pytest.param(PORT, t, [t], id=f"port-{t}") for t in ["100", "9999", "10000", "65535"]],
    *[pytest.param(PORT, t, [], id=f"port-none-{t}") for t in ["99", "65536", "0100", "123456"]],
    *[pytest.param(PORT, t, [], id=f"port-guard-{t}") for c in ".,+:;" for t in (c + "443", "443" + c)],
    *[pytest.param(PORT, t, ["443"], id=f"port-{t}") for t in ["-443", "443-", "(443)"]],
    *[pytest.param(PORT, t, [], id=f"port-none-{t}") for t in ["a443", "host:443"]],
    *[pytest.param(DATE, t, [t], id=f"date-{t}") for t in
      ["5.5.2023", "5.13.2023", "13.5.2023", "2023/05/12", "2023:5:31", "1999-31-12", "00.00.1900",
       "31.02.2099"]],
    *[pytest.param(DATE, t, [], id=f"date-none-{t}") for t in
      ["1.1.2100", "1.1.1899", "12.5.23", "32.01.2023", "12.05.2023x", "12.05.2023.", ".12.05.2023",
       "|12.05.2023"]],
    pytest.param(DATE, "1\u0662.05.2023", ["1\u0662.05.2023"], id="date-unicode-digit-at-backslash-d"),
    pytest.param(DATE, "\u06612.05.2023", [], id="date-unicode-digit-at-ascii-range"),
    *[pytest.param(TIME, t, [t], id=f"time-{t}") for t in
      ["00:00", "11:59", "12:00", "23:59", "10;15", "10.15", "10:15:30", "10:15.5", "10:15:30.123"]],
    *[pytest.param(TIME, t, [], id=f"time-none-{t}") for t in ["24:00", "7:05", "10:60", ".10:15", "10:15."]],
    pytest.param(TIME, "01.02.03.04", ["01.02.03.04"], id="time-two-digit-fraction"),
    pytest.param(TIME, "10.10.10.10", ["10.10.10.10"], id="time-looks-like-address"),
    *[pytest.param(TZ, t, [t], id=f"zone-{t}") for t in ["UTC", "utc", "UTC+1", "UTC+01", "UTC+12", "UTC-5"]],
    *[pytest.param(TZ, t, ["UTC"], id=f"zone-bare-{t}") for t in ["UTC+13", "UTC-0", "UTC+001"]],
    *[pytest.param(TZ, t, [], id=f"zone-none-{t}") for t in ["Utc", "UTC5", "xUTC", "UTC_1"]],
]


@pytest.mark.parametrize("index, text, expected", FINDALL_CASES)
def test_findall_table(probe, index, text, expected):
    assert fuzzlib.PATTERNS[index].findall(text) == expected  # the table itself is re's behaviour
    assert probe.findall(index, text) == expected
    assert probe.findall_all(text)[index] == expected
    assert probe.findall_backtracking(index, text) == expected
    assert probe.findall_all_backtracking(text)[index] == expected


@pytest.mark.parametrize("index, text, expected", FINDALL_CASES)
def test_findall_table_in_the_module(impl, index, text, expected):
    """The same rows through the module (and the model): its pattern object finds
    the row's tokens, and RegExp_Predict places and selects the tokens of all
    five patterns exactly as the masked-copy steps do over re's matches."""
    label = fuzzlib.LABELS[index]
    found, every, alone = impl.eval(
        f"(m.{fuzzlib.NAMES[index]}.findall({text!r}),"
        f" m.RegExp_Predict({text!r}, {fuzzlib.LABELS!r}), m.RegExp_Predict({text!r}, [{label!r}]))")
    assert found == expected
    assert items(every) == items(fuzzlib.model_predict(text, fuzzlib.LABELS))
    assert items(alone) == items(fuzzlib.model_predict(text, [label]))


WIDTH_SUFFIXES = [
    pytest.param("", id="latin1"),
    pytest.param(" \u0131", id="ucs2"),
    pytest.param(" \U0001d400", id="ucs4"),
]


@pytest.mark.parametrize("suffix", WIDTH_SUFFIXES)
@pytest.mark.parametrize("index, text, expected", FINDALL_CASES)
def test_findall_every_width(probe, suffix, index, text, expected):
    wide = text + suffix
    for prefix in ("", "\u00e7 ", "\u011f ", "\U00010400 "):
        t = prefix + wide
        assert probe.findall_all(t) == fuzzlib.re_findall(t), t


BLOCK_TOKENS = ["1.2.3.4", "443", "12.05.2023", "10:15 PM", "UTC+3", "\u0665.13.2023", "2023-05-12 10:15"]


@pytest.mark.parametrize("pad", [
    pytest.param("x", id="ascii-word"),
    pytest.param(" ", id="ascii-space"),
    pytest.param("_", id="underscore"),
    pytest.param("\u00e7", id="latin1-word"),
    pytest.param("\u0131", id="ucs2-word"),
    pytest.param("\u3000", id="ucs2-space"),
    pytest.param("\u0661", id="ucs2-digit"),
    pytest.param("\U0001d400", id="ucs4-word"),
    pytest.param("\U0001d7ce", id="ucs4-digit"),
])
def test_scan_across_block_edges(probe, pad):
    """The automaton's scan looks for candidate starts sixteen characters at a
    time and carries the word-ness of a block's last character into the next:
    tokens at every offset around the edges of the first blocks and of the
    short last one, glued to the padding or apart from it, at every width."""
    for token in BLOCK_TOKENS:
        for k in range(40):
            for gap in ("", " ", "-"):
                text = pad * k + gap + token + gap + pad * (k % 7)
                expected = fuzzlib.re_findall(text)
                assert probe.findall_all(text) == expected, text
                assert [probe.findall(i, text) for i in range(5)] == expected, text


BOUNDARY_CASES = [
    pytest.param("\u00b2100 \u00bd1.2.3.4", id="non-decimal-numerics-are-word-chars"),
    pytest.param("\u0300100 \u0300UTC", id="combining-mark-is-not-a-word-char"),
    pytest.param("\u0661100 100\u0661 \u0661UTC", id="arabic-digit-is-a-word-char"),
    pytest.param("_100 100_ _UTC UTC_ \u00aa100 \u00b5UTC", id="underscore-and-latin1-letters"),
    pytest.param("\U0001d400100 100\U0001d400 \U0001d7ceUTC", id="astral-neighbours"),
    pytest.param("10:15\x85AM 10:15\x1fPM 10:15\xa0am 10:15\u200bpm", id="suffix-whitespace-kinds"),
    pytest.param("1.2.3.4", id="whole-text"),
    pytest.param("", id="empty"),
]


@pytest.mark.parametrize("text", BOUNDARY_CASES)
def test_unicode_predicates_match_re(probe, text):
    assert [probe.findall(i, text) for i in range(5)] == fuzzlib.re_findall(text)


# --------------------------------------------------------------------------- seeded sample


@pytest.mark.parametrize("focus", range(5), ids=fuzzlib.NAMES)
def test_seeded_sample_against_re(probe, focus):
    # 10,000 texts per focus, each checked for all five patterns: 50,000 per pattern.
    for k in range(10_000):
        r = random.Random(f"ci:{focus}:{k}")
        diff = fuzzlib.check_text(probe, fuzzlib.gen_text(r, focus))
        assert diff is None, diff


@pytest.mark.parametrize("focus", range(5), ids=fuzzlib.NAMES)
def test_long_texts_against_re(probe, focus):
    # Texts of thousands of characters: the scan's batches of starts, the end
    # of the text far from most of them, matches that reach into the next batch.
    for k in range(150):
        r = random.Random(f"ci-long:{focus}:{k}")
        diff = fuzzlib.check_text(probe, fuzzlib.gen_long_text(r, focus), with_place=k % 5 == 0)
        assert diff is None, diff


def test_random_patterns_of_the_subset(probe):
    matched = grouped = 0
    for k in range(4000):
        r = random.Random(f"ci-pattern:{k}")
        pattern = fuzzlib.rand_pattern(r)
        compiled = re.compile(pattern)
        grouped += compiled.groups == 1
        for _ in range(6):
            text = fuzzlib.rand_pattern_text(r)
            expected = compiled.findall(text)
            assert probe.findall_pattern(pattern, text) == expected, (pattern, text)
            matched += bool(expected)
    # the sample compares matches, not only empty lists, with and without a group
    assert matched > 24_000 // 5
    assert grouped > 4000 // 10


UNSUPPORTED = [
    pytest.param("a*", id="star"),
    pytest.param("a+", id="plus"),
    pytest.param("a{2,}", id="open-repeat"),
    pytest.param("a??", id="lazy"),
    pytest.param("(a)(b)", id="two-groups"),
    pytest.param("(?<!ab)c", id="long-lookbehind"),
    pytest.param("(?=a)a", id="positive-lookahead"),
    pytest.param("^a", id="anchor"),
    pytest.param("a?", id="can-match-empty"),
    pytest.param("(?:\\b){2}a", id="repeated-assertion"),
    pytest.param("\\1", id="backreference"),
]


@pytest.mark.parametrize("pattern", UNSUPPORTED)
def test_unsupported_syntax_is_refused(probe, pattern):
    with pytest.raises(ValueError):
        probe.findall_pattern(pattern, "aaa")


# --------------------------------------------------------------------------- placement

PLACEMENT_CASES = [
    pytest.param("Server 192.168.1.10 port 443 at 12.05.2023 14:30 UTC+3",
                 [("192.168.1.10", 7), ("12.05.2023", 32), ("14:30", 43), ("UTC+3", 49), ("443", 25)], id="mixed"),
    pytest.param("1.1.1.1 1.1.1.1", [("1.1.1.1", 0), ("1.1.1.1", 8)], id="equal-texts"),
    pytest.param("10.10.10.10", [("10.10.10.10", 0), ("10.10.10.10", -1)], id="address-covers-time"),
    pytest.param("2023-05-12 10:15", [("2023-05-12", 0), ("10:15", 11), ("2023", -1)], id="date-covers-port"),
    pytest.param("12.05.2023 and 2023", [("12.05.2023", 0), ("2023", 15)], id="masked-first-occurrence"),
    pytest.param("10.0.0.1:8080 and 8080", [("8080", 9)], id="placed-after-colon"),
    pytest.param("port 99 100 65535 65536 08080 6553 70000", [("100", 8), ("65535", 12), ("6553", 18)],
                 id="placed-inside-longer-number"),
    pytest.param("11:30 am UTC+3", [("11:30 am ", 0), ("UTC+3", 9)], id="suffix-space"),
]


@pytest.mark.parametrize("text, expected", PLACEMENT_CASES)
def test_placement_table(probe, text, expected):
    toks = fuzzlib.re_token_spans(text)
    assert [t for t, _ in toks] == [t for t, _ in expected]
    assert probe.place(text, [s for _, s in toks]) == [p for _, p in expected]


def test_placement_counts_rejected_occurrences(probe):
    # Occurrences of a token's text inside longer numbers, after colons and in
    # words come first; equal texts then take the following ones in turn.
    text = "x100y :100 1000 100 a100 100"
    spans = [(16, 19), (25, 28), (16, 19), (25, 28), (25, 28)]
    assert probe.place(text, spans) == fuzzlib.model_place(text, ["100"] * 5) == [1, 7, 11, 16, 21]


def test_placement_overlapping_and_suffix_tokens(probe):
    # Tokens that overlap, contain one another or are suffixes of one another.
    text = "1111 11:11 1.1.1.1.1 111 11 1.1.1.1"
    r = random.Random(3)
    for _ in range(300):
        spans = []
        for _ in range(r.randint(1, 12)):
            a = r.randrange(len(text))
            b = r.randint(a + 1, min(len(text), a + 8))
            if "*" not in text[a:b]:
                spans.append((a, b))
        words = [text[a:b] for a, b in spans]
        assert probe.place(text, spans) == fuzzlib.model_place(text, words), words


# The direct search serves texts up to DIRECT_MAX_TEXT characters with up to
# DIRECT_MAX_TOKENS tokens, the one-pass placement of long texts the rest: a row
# each just at and just over each limit.
DIRECT_LIMIT_CASES = [
    pytest.param("text", 0, id="text-at-limit"),
    pytest.param("text", 1, id="text-over-limit"),
    pytest.param("tokens", 0, id="tokens-at-limit"),
    pytest.param("tokens", 1, id="tokens-over-limit"),
]


def _limit_text(probe, limit: str, over: int) -> str:
    """A text at (over=0) or one past (over=1) the limit, the other measure well
    inside its own: address tokens with repeated texts, so that equal tokens take
    later occurrences in turn, after a glued occurrence of one of them that is
    no token but comes first."""
    length, count = (probe.DIRECT_MAX_TEXT + over, 5) if limit == "text" else (400, probe.DIRECT_MAX_TOKENS + over)
    body = "".join(f"1.1.1.{k % 7} " for k in range(count))
    head = "a1.1.1.0 "
    text = head + "x" * (length - len(head) - len(body) - 1) + " " + body
    assert len(text) == length
    toks = fuzzlib.re_token_spans(text)
    assert len(toks) == count
    assert fuzzlib.model_place(text, [t for t, _ in toks])[0] == 1  # the glued occurrence
    assert probe.places_directly(length, count) is (over == 0)
    return text


@pytest.mark.parametrize("limit, over", DIRECT_LIMIT_CASES)
def test_direct_placement_limits(probe, limit, over):
    text = _limit_text(probe, limit, over)
    toks = fuzzlib.re_token_spans(text)
    assert probe.place(text, [s for _, s in toks]) == fuzzlib.model_place(text, [t for t, _ in toks])


@pytest.mark.parametrize("limit, over", DIRECT_LIMIT_CASES)
def test_direct_placement_limits_in_the_module(probe, impl, limit, over):
    text = _limit_text(probe, limit, over)
    got = impl.eval(f"m.RegExp_Predict({text!r}, {fuzzlib.LABELS!r})")
    assert items(got) == items(fuzzlib.model_predict(text, fuzzlib.LABELS))


GENERAL_CASES = [
    pytest.param("a*b a*b", ["*", "a*b", "*b", "**"], id="asterisks-in-text"),
    pytest.param("12 12", ["12", "**", "2 ", "*"], id="asterisks-made-by-masking"),
    pytest.param("abc", ["", "b", "", "abcd", "x"], id="empty-and-missing"),
    pytest.param("abc", ["\u0131", "\U0001d400", "c"], id="wider-than-text"),
    pytest.param("\u0131\U0001d400\u0131", ["\U0001d400", "\u0131", "\u0131", "\u0131"], id="astral-text"),
    pytest.param("", ["", "a"], id="empty-text"),
]


@pytest.mark.parametrize("text, tokens", GENERAL_CASES)
def test_general_placement(probe, text, tokens):
    assert probe.place_general(text, tokens) == fuzzlib.model_place(text, tokens)


def test_general_placement_random(probe):
    for k in range(3000):
        r = random.Random(f"general:{k}")
        text = fuzzlib.gen_text(r, k % 5)
        toks = fuzzlib.random_tokens(r, text)
        assert probe.place_general(text, toks) == fuzzlib.model_place(text, toks), (text, toks)


def _distinct_token_text(count: int, seed: int) -> str:
    r = random.Random(seed)
    pieces, seen = [], set()
    while len(seen) < count:
        tok = ".".join(str(r.randint(1, 254)) for _ in range(4)) if r.random() < 0.6 else str(r.randint(100, 65535))
        seen.add(tok)
        pieces.append(f"{tok} word{r.choice('xyz')} ")
    return "".join(pieces)


def test_placement_many_distinct_tokens(probe):
    small = _distinct_token_text(1500, 1)
    toks = fuzzlib.re_token_spans(small)
    assert probe.place(small, [s for _, s in toks]) == fuzzlib.model_place(small, [t for t, _ in toks])

    # 20,000 distinct tokens: a scan per token from the start would take
    # seconds here; the one-pass placement takes milliseconds.
    big = _distinct_token_text(20_000, 2)
    spans = [s for _, s in fuzzlib.re_token_spans(big)]
    assert len(spans) >= 20_000
    # CPU time of this thread: what the placement costs, whatever else the
    # machine runs meanwhile.
    t0 = time.thread_time()
    starts = probe.place(big, spans)
    assert time.thread_time() - t0 < 1.0
    placed = sorted((p, p + b - a) for p, (a, b) in zip(starts, spans) if p >= 0)
    assert all(e <= s2 for (_, e), (s2, _) in zip(placed, placed[1:]))  # no overlaps
    assert all(big[p : p + b - a] == big[a:b] for p, (a, b) in zip(starts, spans) if p >= 0)
