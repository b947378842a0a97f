"""Random texts and the comparisons shared by the matcher fuzz and its tests.

Every text is checked against ``re`` for all five patterns, through the
per-pattern ``findall`` and the one-pass ``findall_all`` of the probe, and the
tokens found are placed both by the probe and by a plain model of the
masked-copy placement.
"""

from __future__ import annotations

import random
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
PATTERNS_HPP = ROOT / "src" / "entities" / "patterns.hpp"

NAMES = ["RE_IP_ADDRESS", "RE_PORT_NUMBER", "RE_DATE", "RE_TIME", "RE_TIME_ZONE"]
# The labels of the records that RegExp_Predict makes from each pattern's tokens.
LABELS = ["ip address", "ip port", "date", "time", "time_zone"]
# Collection order of the token finder: address, date, time, time zone, port.
COLLECTION_ORDER = [0, 2, 3, 4, 1]


def pattern_texts() -> list[str]:
    src = PATTERNS_HPP.read_text(encoding="utf-8")
    found = dict(re.findall(r'constexpr const char (k\w+)\[\] = R"pat\((.*?)\)pat";', src))
    return [found[k] for k in ("kIpAddress", "kPortNumber", "kDate", "kTime", "kTimeZone")]


PATTERNS = [re.compile(p) for p in pattern_texts()]

# --------------------------------------------------------------------------- alphabet

ASCII_DIGITS = "0123456789"
WIDE_DIGITS = (
    "\u0660\u0665\u0669"  # Arabic-Indic
    "\u06f0\u06f7"  # Extended Arabic-Indic
    "\u0966\u096f"  # Devanagari
    "\uff10\uff11\uff15\uff19"  # fullwidth
    "\U0001d7ce\U0001d7d9\U0001d7f6\U0001d7ff"  # mathematical digits
    "\U000104a0\U000104a9"  # Osmanya
)
# Digits and numbers that are word characters but not decimal digits.
OTHER_NUMERIC = "\u00b2\u00b9\u00bd\u2460\u2155\U00010107"
SEPARATORS = ".,:;+-/\\|"
LETTERS = (
    "abxyzAMPamUTCutcXQ"
    "\u00e9\u00df\u00e7\u00f6\u00fc\u00c7\u00aa\u00b5"  # Latin-1 letters
    "\u0131\u011f\u015f\u0130\u03a9\u0416\u4e2d\u05d0"  # BMP letters
    "\U0001d400\U00010400\U00020000"  # astral letters
    "\u0300"  # combining mark: not a word character
)
SPACES = " \t\n\r\x0b\x0c\x1c\x1d\x1e\x1f\x85\xa0\u1680\u2000\u2028\u2029\u3000\u200b"
OTHERS = "()_*!?#@\"'[]{}<>=~%$&^`"
NEAR = ["AM", "PM", "am", "pm", "A", "P", "M", "(", ")", " ", "UTC", "utc", "Utc", "uTC", "+", "-", "_"]

ALPHABET = ASCII_DIGITS * 4 + WIDE_DIGITS + OTHER_NUMERIC + SEPARATORS * 2 + LETTERS + SPACES + OTHERS


def rand_char(r: random.Random) -> str:
    return r.choice(ALPHABET)


def digit(r: random.Random, wide: float = 0.03) -> str:
    return r.choice(WIDE_DIGITS) if r.random() < wide else r.choice(ASCII_DIGITS)


def number(r: random.Random, lo: int, hi: int, lead: float = 0.05, wide: float = 0.02) -> str:
    s = str(r.randint(lo, hi))
    if r.random() < lead:
        s = "0" * r.randint(1, 2) + s
    if r.random() < wide:
        i = r.randrange(len(s))
        s = s[:i] + r.choice(WIDE_DIGITS) + s[i + 1 :]
    return s


def sep(r: random.Random, usual: str) -> str:
    return r.choice(usual) if r.random() < 0.9 else r.choice(SEPARATORS + " _a")


# --------------------------------------------------------------------------- generators


def gen_ip(r: random.Random) -> str:
    k = r.choice([3, 4, 4, 4, 4, 5, 6, 8])
    parts = [number(r, 0, r.choice([9, 99, 255, 255, 300])) for _ in range(k)]
    return "".join(p + (sep(r, ".,") if i < k - 1 else "") for i, p in enumerate(parts))


def gen_port(r: random.Random) -> str:
    hi = r.choice([999, 9999, 65535, 65535, 70000, 999999])
    s = number(r, 0, hi, lead=0.08)
    if r.random() < 0.3:
        s = r.choice(".,+:;-(a_ ") + s
    if r.random() < 0.3:
        s = s + r.choice(".,+:;-)a_ ")
    return s


def gen_date(r: random.Random) -> str:
    def two(lo, hi):
        v = r.randint(lo, hi)
        s = f"{v:02d}" if r.random() < 0.6 else str(v)
        if r.random() < 0.05:
            s = "0" + s
        if r.random() < 0.04:
            i = r.randrange(len(s))
            s = s[:i] + r.choice(WIDE_DIGITS) + s[i + 1 :]
        return s

    def day():
        return two(0, r.choice([9, 31, 31, 33]))

    def month():
        return two(0, r.choice([9, 12, 12, 13]))

    def year():
        head = r.choice(["19", "20"] * 5 + ["18", "21", "2"])
        return head + "".join(digit(r, 0.05) for _ in range(r.choice([2] * 10 + [1, 3])))

    order = r.choice([(day, month, year), (month, day, year), (year, month, day), (year, day, month)])
    fields = [f() for f in order]
    return fields[0] + sep(r, "-./\\:") + fields[1] + sep(r, "-./\\:") + fields[2]


def gen_time(r: random.Random) -> str:
    def two(hi):
        v = r.randint(0, hi)
        return f"{v:02d}" if r.random() < 0.9 else str(v) + r.choice(["", "0"])

    s = two(r.choice([11, 11, 23, 25])) + sep(r, ":;.") + two(r.choice([59, 59, 61]))
    if r.random() < 0.5:
        s += sep(r, ":;.") + two(r.choice([59, 59, 61]))
    if r.random() < 0.4:
        s += "." + "".join(digit(r, 0.1) for _ in range(r.choice([1, 2, 3, 4])))
    if r.random() < 0.5:
        units = []
        for _ in range(r.randint(1, 9)):
            u = ""
            if r.random() < 0.4:
                u += r.choice(SPACES[:4] + "\x1c\x85\xa0\u3000")
            if r.random() < 0.3:
                u += "("
            u += r.choice(" APMapm" + "APMapm")
            if r.random() < 0.3:
                u += ")"
            units.append(u)
        s += "".join(units)
    return s


def gen_tz(r: random.Random) -> str:
    s = r.choice(["UTC", "UTC", "utc", "Utc", "UTc", "uTC", "UT", "XUTC", "UTCX", "_UTC"])
    if r.random() < 0.6:
        s += r.choice("+-+-*")
        s += number(r, 0, r.choice([9, 12, 15]), lead=0.25)
    if r.random() < 0.2:
        s += r.choice("0_a.")
    return s


GENERATORS = [gen_ip, gen_port, gen_date, gen_time, gen_tz]


def joiner(r: random.Random) -> str:
    k = r.random()
    if k < 0.35:
        return " "
    if k < 0.5:
        return ""
    if k < 0.65:
        return r.choice(NEAR)
    return "".join(rand_char(r) for _ in range(r.randint(1, 3)))


def gen_text(r: random.Random, focus: int) -> str:
    """A random text whose pieces are mostly near-matches of pattern `focus`."""
    pieces = []
    for _ in range(r.randint(1, 7)):
        k = r.random()
        if k < 0.55:
            pieces.append(GENERATORS[focus](r))
        elif k < 0.8:
            pieces.append(r.choice(GENERATORS)(r))
        else:
            pieces.append("".join(rand_char(r) for _ in range(r.randint(1, 12))))
        pieces.append(joiner(r))
    if r.random() < 0.3:
        pieces.insert(0, joiner(r))
    return "".join(pieces)


def gen_long_text(r: random.Random, focus: int) -> str:
    """Dozens of texts of gen_text end to end: a few thousand characters with
    hundreds of candidate starts, where the scan's runs go in batches and a
    match may cover starts of the next batch."""
    return "".join(gen_text(r, focus) + joiner(r) for _ in range(r.randint(20, 80)))


# --------------------------------------------------------------------------- oracles


def re_findall(text: str) -> list[list[str]]:
    return [p.findall(text) for p in PATTERNS]


def re_token_spans(text: str) -> list[tuple[str, tuple[int, int]]]:
    """The tokens of all five patterns in collection order, with the spans where
    the patterns matched them (the port's group span)."""
    out = []
    for i in COLLECTION_ORDER:
        for m in PATTERNS[i].finditer(text):
            span = m.span(1) if PATTERNS[i].groups else m.span()
            out.append((text[span[0] : span[1]], span))
    return out


def model_place(text: str, tokens: list[str]) -> list[int]:
    """The masked-copy placement, step by step on str."""
    new_text = text
    starts = []
    for token in tokens:
        dummy_text = new_text
        if token in dummy_text:
            start = dummy_text.find(token)
            new_text = dummy_text.replace(token, "*" * len(token), 1)
            starts.append(start)
        else:
            starts.append(-1)
    return starts


def model_predict(text: str, labels) -> list[dict]:
    """The records of RegExp_Predict, step by step: every pattern's tokens in
    collection order, placed on the masked copy, those of the labels kept."""
    tokens = [(t, LABELS[i]) for i in COLLECTION_ORDER for t in PATTERNS[i].findall(text)]
    starts = model_place(text, [t for t, _ in tokens])
    return [{"label": label, "score": 1, "text": t, "start": s, "end": s + len(t)}
            for (t, label), s in zip(tokens, starts) if s >= 0 and label in labels]


def check_text(probe, text: str, with_place: bool = True) -> str | None:
    """Compares the probe with re and the model on one text; returns a
    description of the first difference, or None.  The automaton (findall,
    findall_all) and the backtracking programs it is built from
    (findall_backtracking, findall_all_backtracking) must each give re's lists."""
    expected = re_findall(text)
    for i in range(5):
        for name, find in (("findall", probe.findall), ("findall_backtracking", probe.findall_backtracking)):
            got = find(i, text)
            if got != expected[i]:
                return f"{NAMES[i]} {name} {text!r}: got {got!r}, re gives {expected[i]!r}"
    for name, find_all in (("findall_all", probe.findall_all), ("findall_all_backtracking", probe.findall_all_backtracking)):
        got_all = find_all(text)
        if got_all != expected:
            return f"{name} {text!r}: got {got_all!r}, re gives {expected!r}"
    if with_place:
        toks = re_token_spans(text)
        if toks:
            words = [t for t, _ in toks]
            want = model_place(text, words)
            spans = [s for _, s in toks]
            # The way the text's length and tokens choose, and the split pass
            # and the automaton that serve long texts, on these tokens too.
            for way in (None, "split", "automaton"):
                got = probe.place(text, spans, way)
                if got != want and not (way == "split" and got is None):
                    return f"place ({way or 'as chosen'}) {text!r} {words!r}: got {got!r}, model gives {want!r}"
    return None


def random_tokens(r: random.Random, text: str) -> list[str]:
    """Arbitrary tokens for the general placement: substrings, strings with
    '*', empty strings, strings not in the text."""
    toks = []
    for _ in range(r.randint(0, 8)):
        k = r.random()
        if k < 0.5 and text:
            a = r.randrange(len(text))
            b = min(len(text), a + r.randint(0, 6))
            toks.append(text[a:b])
        elif k < 0.7:
            toks.append("*" * r.randint(1, 3))
        elif k < 0.8:
            toks.append("")
        else:
            toks.append("".join(r.choice("12.*a\U0001d7ce\u0131") for _ in range(r.randint(1, 4))))
    return toks


# --------------------------------------------------------------------------- random patterns

PAT_TEXT_ALPHABET = "ab12._- (\u0661\u00e9\u3000\x1c"


def _rand_class(r: random.Random) -> str:
    items = []
    for _ in range(r.randint(1, 3)):
        k = r.random()
        if k < 0.2:
            items.append(r.choice(["\\d", "\\s", "\\w"]))
        elif k < 0.4:
            items.append(r.choice(["0-9", "1-2", "a-b", "+-/", "\u00e0-\u00ff"]))
        else:
            items.append(r.choice(["a", "b", "1", "2", "\\.", ".", "\\-", " ", "(", "_", "\u0661"]))
    return "[" + ("^" if r.random() < 0.15 else "") + "".join(items) + "]"


def _rand_atom(r: random.Random, depth: int) -> tuple[str, bool]:
    """Returns (text, consumes); assertions do not consume."""
    k = r.random()
    if k < 0.3:
        return r.choice(["a", "b", "1", "2", "\\.", "\\(", "-", " ", "_", "\u0661"]), True
    if k < 0.45:
        return _rand_class(r), True
    if k < 0.55:
        return r.choice(["\\d", "\\s", "\\w", "."]), True
    if k < 0.65:
        return "\\b", False
    if k < 0.75:
        body = r.choice(["a", "1", "\\d", "\\s", "\\.", _rand_class(r)])
        return ("(?<!" if r.random() < 0.5 else "(?!") + body + ")", False
    if depth < 3:
        return "(?:" + rand_alt(r, depth + 1) + ")", True  # may not consume; checked below
    return "a", True


def rand_seq(r: random.Random, depth: int) -> str:
    # One mandatory character keeps the sequence from matching empty.
    parts = [r.choice(["a", "1", "\\d", "[ab]", "\\s", "\\w"])]
    for _ in range(r.randint(1, 4)):
        atom, consumes = _rand_atom(r, depth)
        if consumes and r.random() < 0.4:
            atom += r.choice(["?", "{2}", "{1,3}", "{0,2}", "{,2}", "{0,1}"])
        parts.append(atom)
    r.shuffle(parts)
    return "".join(parts)


def rand_alt(r: random.Random, depth: int = 0) -> str:
    return "|".join(rand_seq(r, depth) for _ in range(r.choice([1, 1, 2, 3])))


def rand_pattern(r: random.Random) -> str:
    p = rand_alt(r)
    if r.random() < 0.2:
        p = "\\b(" + p + ")\\b"
    return p


def rand_pattern_text(r: random.Random) -> str:
    return "".join(r.choice(PAT_TEXT_ALPHABET) for _ in range(r.randint(0, 24)))
