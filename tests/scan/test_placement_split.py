"""The split placement pass against the plain masked-copy steps, class by
class of token text: numbers (texts of a few ASCII digits, found by their
value over the windows of each run of digits), other short texts (the small
automaton), long texts (their first characters, then those that follow), and
all three interleaved in one order of tokens, at the three widths of str.

Every text lies past the direct search's limits. Where the split pass serves,
its answer must be the model's; the placement as the module runs it must be
the model's whatever way it goes."""

from __future__ import annotations

import random
import re

import pytest

from support import fuzzlib, probe_build


@pytest.fixture(scope="session")
def probe():
    return probe_build.load_probe()


def _difference(text: str, spans, want, got) -> str:
    """The first token whose start differs, for the failure message (the lists
    themselves run to thousands of entries)."""
    if got is None:
        return "the split pass declined"
    for k, (w, g) in enumerate(zip(want, got)):
        if w != g:
            a, b = spans[k]
            return (f"token {k} {text[a:b]!r} (span {a}-{b}): model {w}, got {g}; "
                    f"{sum(1 for x, y in zip(want, got) if x != y)} tokens differ")
    return f"lengths differ: model {len(want)}, got {len(got)}"


def _check(probe, text: str, spans, path: str | None = "split") -> bool:
    """Places `spans` of `text` by the split pass and as the module does, each
    compared with the model; with `path`, the way the module goes is that one.
    Whether the split pass served."""
    assert len(text) > probe.DIRECT_MAX_TEXT or len(spans) > probe.DIRECT_MAX_TOKENS
    tokens = [text[a:b] for a, b in spans]
    want = fuzzlib.model_place(text, tokens)
    split = probe.place(text, spans, "split")
    if split is not None or path == "split":
        assert split == want, _difference(text, spans, want, split)
    got = probe.place(text, spans)
    assert got == want, _difference(text, spans, want, got)
    if path is not None:
        assert probe.place_path(text, spans) == path
    return split is not None


def _spans_of(text: str, tokens) -> list[tuple[int, int]]:
    """A span of each token text (its first occurrence in `text`)."""
    out = []
    for t in tokens:
        at = text.find(t)
        assert at >= 0, t
        out.append((at, at + len(t)))
    return out


# The widths of str: characters of each that sit beside the digits (digits of
# other scripts, which must break a run of ASCII digits, and letters).  The
# wider ones keep the narrower ones' characters as well.
WIDTHS = {
    "latin1": {"digits": "\u00b2\u00b3\u00b9", "letters": "\u00e9\u00df\u00b5"},
    "ucs2": {"digits": "\u0663\u0660\uff13\uff10\u00b2", "letters": "\u0416\u03bb\u00e9"},
    "astral": {"digits": "\U0001d7d1\U0001d7ce\u0663\uff13", "letters": "\U00010400\U0001f600\u0416"},
}
WIDTH_IDS = list(WIDTHS)


def _assert_width(text: str, width: str) -> None:
    top = max(map(ord, text))
    assert (top < 0x100, 0x100 <= top < 0x10000, top >= 0x10000)[WIDTH_IDS.index(width)]


# --------------------------------------------------------------------------- numbers


def _digit_text(r: random.Random, width: str) -> tuple[str, list[tuple[int, int]], list[tuple[int, int]]]:
    """A text of runs of ASCII digits of 1 to 20 characters (few distinct digits
    in some rounds, so that texts with and without leading zeros meet), joined
    by separators, letters and digits of other scripts, sometimes with nothing
    between two runs but such a digit; with the runs of ASCII digits and the
    runs of digits of any script."""
    other = WIDTHS[width]["digits"]
    letters = WIDTHS[width]["letters"]
    digits = r.choice(["0123456789", "07", "012", "20"])
    pieces = []
    size = r.randint(3000, 7000)
    n = 0
    while n < size:
        length = r.choice([1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 12, 20])
        run = "".join(r.choice(digits) for _ in range(length))
        if r.random() < 0.3:
            run = "0" * r.randint(1, 3) + run
        joint = r.choice([" ", " ", "-", ":", ".", "/", "=", r.choice(other), r.choice(other) * 2,
                          r.choice(letters), f" id={r.choice(letters)}", r.choice(other) + " "])
        pieces.append(run + joint)
        n += len(run) + len(joint)
    text = "".join(pieces)
    ascii_runs = [m.span() for m in re.finditer("[0-9]+", text)]
    any_runs = [m.span() for m in re.finditer(f"[0-9{other}]+", text)]
    return text, ascii_runs, any_runs


def _window(r: random.Random, span: tuple[int, int], lo: int, hi: int) -> tuple[int, int] | None:
    a, b = span
    if b - a < lo:
        return None
    length = r.randint(lo, min(hi, b - a))
    start = r.randint(a, b - length)
    return start, start + length


@pytest.mark.parametrize("width", WIDTH_IDS)
def test_split_numbers_against_the_model(probe, width):
    # Numbers of one to five digits taken from runs of every length, so that
    # most of their occurrences are windows inside longer runs; digit texts of
    # six and seven digits (short texts) and of eight and more (long ones),
    # whole runs and pieces of them; texts across a digit of another script
    # (which holds the run apart: windows across it are no numbers); one
    # number given to hundreds of tokens, more than it occurs; and the order
    # of the tokens interleaving the classes, the longer texts that hold the
    # numbers' first occurrences sometimes placed before them.
    r = random.Random(f"numbers:{width}")
    for round_ in range(30):
        text, ascii_runs, any_runs = _digit_text(r, width)
        _assert_width(text, width)
        numbers, digit_texts, others = [], [], []
        for _ in range(r.randint(30, 400)):
            w = _window(r, r.choice(ascii_runs), 1, 5)
            if w:
                numbers.append(w)
        long_runs = [(a, b) for a, b in ascii_runs if b - a >= 6]
        for _ in range(r.randint(10, 80)):
            digit_texts.append(_window(r, r.choice(long_runs), 6, r.choice([6, 7, 20])))
        whole = [(a, b) for a, b in long_runs if b - a >= 8]
        digit_texts += r.sample(whole, min(len(whole), r.randint(1, 8)))  # whole runs of 8 digits and more
        mixed = [sp for sp in any_runs if not text[sp[0]:sp[1]].isascii()]
        for _ in range(r.randint(5, 60)):
            w = _window(r, r.choice(mixed), 2, 9)
            if w and not text[w[0]:w[1]].isascii():
                others.append(w)
        for _ in range(r.randint(0, 20)):  # runs with what joins them: "12-34", "id=é5"
            a = r.randrange(len(text) - 12)
            others.append((a, a + r.randint(2, 12)))
        others = [(a, b) for a, b in others if "*" not in text[a:b]]
        popular = r.choice(numbers)
        numbers += [popular] * r.randint(100, 400)
        order = r.randrange(3)
        if order == 0:  # the holders first: the numbers' first occurrences are taken
            spans = digit_texts + others + numbers
        elif order == 1:  # numbers first, the holders after
            spans = numbers + digit_texts + others
        else:
            spans = numbers + digit_texts + others
            r.shuffle(spans)
        lengths = {b - a for a, b in spans}
        assert lengths & {1, 2, 3, 4, 5} and lengths & {6, 7} and max(lengths) >= 8, round_
        _check(probe, text, spans)


def _filled(lines: list[str], tokens: list[str], filler: str = "") -> tuple[str, list[tuple[int, int]]]:
    """The lines as one text past the direct search's length (a filler of
    characters in no token after them), and a span of each token."""
    text = "\n".join(lines)
    while len(text) <= 2048:
        text += "\n" + (filler or "words in no token here") * 8
    return text, _spans_of(text, tokens)


def _case_leading_zeros():
    # "7", "07", "007", ... and zeros alone, in texts that hold each other:
    # equal values of different lengths are different texts.
    body = ["0007 00007 007 07 7 70 700 00700 0 00 000 0000 00000 000000 0000000 00000000"] * 6
    zeros = ["0", "00", "000", "0000", "00000"]
    sevens = ["7", "07", "007", "0007", "00007", "70", "700", "00700"]
    tokens = (sevens * 7 + zeros * 9 + ["000000", "0000000", "00000000"] * 3)
    random.Random("zeros").shuffle(tokens)
    return _filled(body, tokens)


def _case_one_number_many_times():
    # One number given to 600 tokens, 250 of its occurrences in the text (half
    # of them windows of longer runs), a second number among its tokens.
    body = [f"{i:03d} 42 x{i}42{i} 9424" for i in range(125)]
    tokens = ["42"] * 300 + ["4"] * 50 + ["42"] * 300 + ["424"] * 20
    return _filled(body, tokens)


def _case_dates_before_ports():
    # Dates and times placed before the ports and the numbers they hold, as
    # the token finder's order has them: the numbers' first occurrences lie
    # inside the dates, so they take later ones or none.
    lines = [f"2023-05-{d:02d} 12:{d:02d}:05.123 host:2023 port {d:02d} 12 2023" for d in range(1, 29)]
    lines += ["05.12.2023 20230512 2023051212 05/12/2023"] * 3
    tokens = [f"2023-05-{d:02d}" for d in range(1, 29)] + ["05.12.2023", "05/12/2023"] * 3
    tokens += [f"12:{d:02d}:05.123" for d in range(1, 29)]
    tokens += ["2023"] * 40 + ["05"] * 40 + ["12"] * 90 + ["123"] * 40 + ["20230512"] * 4 + ["2023051212"] * 4
    tokens += ["2023", "05", "12", "0512", "30512"] * 10
    return _filled(lines, tokens)


def _case_other_scripts_break_runs():
    # ASCII digits beside Arabic-Indic and fullwidth digits (in tokens, so
    # that they have codes of their own): "12" and "34" stand in "12٣34" but
    # "23" and "1234" do not; no window across the other digit is a number,
    # whatever value its code would add.
    lines = ["12\u066334 56\uff1378 90\u0663\u066312 3\uff133 1\u06632"] * 20 + ["1234 5678 9012 23 12 72 3 33"]
    tokens = ["\u0663", "\uff13"] + ["12", "34", "23", "1234", "56", "78", "5678", "90", "3", "33", "72",
                                     "\u06632", "2\u0663", "1\u06632", "0\u0663\u06631"] * 6
    return _filled(lines, tokens, filler="\u0663\uff13 ")


def _case_digit_texts_of_every_class():
    # Digit texts of every length 1 to 20 cut from one run, each with its
    # length's neighbours: numbers, six and seven digits (short texts), eight
    # and more (long, with the 18-character boundary of packed codes).
    run = "31415926535897932384626433832795"
    lines = [run, run[:20], run[1:21], run[:9] + "0" + run[10:], run[:19] + "x" + run[:19]] * 3
    tokens = [run[a:a + length] for length in range(1, 21) for a in (0, 1, 5)] * 3
    random.Random("every-class").shuffle(tokens)
    return _filled(lines, tokens)


def _case_ends_of_the_text():
    # Numbers at the very start and end of the text, and windows that end
    # with it.
    text = "12345 " + "ab " * 800 + "x12 345 67890"
    tokens = ["1", "12", "123", "1234", "12345", "0", "90", "890", "7890", "67890", "5", "45", "345"] * 3
    return text, _spans_of(text, tokens + ["ab"] * 30)


def _case_one_digit_runs():
    # Runs of one digit thousands long: every window is an occurrence of each
    # number, of the six- and seven-digit texts and of the long ones, all
    # overlapping; long tokens first mask most of the text, then the numbers
    # take what is left between them, then more than there is.
    text = "5" * 3000 + " " + "0" * 700 + "x" + "5" * 41 + " 05 50 505"
    tokens = ["5" * 9] * 300 + ["5" * 19] * 3 + ["55555"] * 50 + ["5555555"] * 2 + ["555555"] * 2
    tokens += ["5"] * 200 + ["55", "555", "5555"] * 40 + ["0" * k for k in range(1, 9)] * 30
    tokens += ["05", "50", "505", "5"] * 20
    return text, _spans_of(text, tokens)


def _case_periodic_runs():
    # Runs of two alternating digits, where a number's occurrences overlap each
    # other ("121" at 0 and at 2 of "12121"), and the other phase of the run
    # ("21") meets the masked ends of the first's.
    text = " ".join(["12" * r for r in (1, 2, 3, 5, 8, 13, 21, 34)] * 12) + " " + "1" * 2100
    tokens = ["121", "1212", "212", "12121"] * 60 + ["12", "21", "1", "2"] * 80 + ["1212121212"] * 10
    random.Random("periodic").shuffle(tokens)
    return text, _spans_of(text, tokens)


def _case_masked_far_ahead():
    # Numbers with a few tokens and thousands of occurrences, all but the last
    # few masked by earlier tokens (dates, and numbers of five digits that
    # hold them), so that their first unmasked occurrence lies at the end.
    text = "2023-05-12 " * 400 + "12345 " * 600 + "port 2023 12 05 x20231 234"
    tokens = ["2023-05-12"] * 400 + ["12345"] * 600
    tokens += ["2023", "12", "05", "2023", "1", "3", "234", "23", "234", "45", "2023"]
    return text, _spans_of(text, tokens)


def _case_short_numbers_after_every_ending():
    # Numbers of one and two digits, each after a run that ends in each of the
    # thousand values of three digits (the pass settles a digit by the last
    # three digits it has seen, which for a short run are partly the run
    # before), and inside runs of three digits that end in them; more tokens
    # than occurrences, so that the last ones find none.
    r = random.Random("short-after-endings")
    lines = [f"{k:03d} {r.randrange(10)} {r.randrange(100):02d} {r.randrange(10, 100)} x{k:03d}" for k in range(1000)]
    tokens = [str(d) for d in range(10)] * 60 + [f"{d:02d}" for d in range(100)] * 12
    tokens += [str(d) for d in range(10, 100)] * 12
    r.shuffle(tokens)
    return _filled(lines, tokens)


NUMBER_CASES = [
    pytest.param(_case_leading_zeros, id="leading-zeros"),
    pytest.param(_case_one_number_many_times, id="one-number-many-times"),
    pytest.param(_case_dates_before_ports, id="dates-before-ports"),
    pytest.param(_case_other_scripts_break_runs, id="other-scripts-break-runs"),
    pytest.param(_case_digit_texts_of_every_class, id="digit-texts-of-every-class"),
    pytest.param(_case_ends_of_the_text, id="ends-of-the-text"),
    pytest.param(_case_one_digit_runs, id="one-digit-runs"),
    pytest.param(_case_periodic_runs, id="periodic-runs"),
    pytest.param(_case_masked_far_ahead, id="masked-far-ahead"),
    pytest.param(_case_short_numbers_after_every_ending, id="short-numbers-after-every-ending"),
]


@pytest.mark.parametrize("case", NUMBER_CASES)
def test_split_number_cases(probe, case):
    text, spans = case()
    _check(probe, text, spans)


# Small alphabets of token characters: digits alone, two digits, zeros,
# digits among letters, spaces, separators and digits of other scripts, at
# the three widths.
SMALL_ALPHABETS = ["0123456789", "01", "0", "12 ", "0a\u0663", "0123456789-: ", "ab", "a\U0001d7d1",
                   "9\uff139 x", "5\u00e9"]


def test_split_random_windows_of_small_alphabets(probe):
    # Texts of random characters and of repeated motifs over two small
    # alphabets (runs where a text's occurrences overlap each other), tokens
    # cut anywhere of every length class, some given to hundreds of tokens, in
    # the order they were cut or shuffled.
    r = random.Random("small-alphabets")
    rounds, served = 60, 0
    for round_ in range(rounds):
        alphabet = r.choice(SMALL_ALPHABETS) + r.choice(SMALL_ALPHABETS)
        size = r.randint(2100, 6000)
        parts, n = [], 0
        while n < size:
            if r.random() < 0.5:
                part = "".join(r.choice(alphabet) for _ in range(r.randint(1, 30)))
            else:
                part = "".join(r.choice(alphabet) for _ in range(r.randint(1, 6))) * r.randint(1, 20)
            parts.append(part)
            n += len(part)
        text = "".join(parts)
        spans = []
        for _ in range(r.randint(25, 600)):
            a = r.randrange(len(text))
            spans.append((a, min(len(text), a + r.choice([1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 12, 17, 18, 19, 20, 30, 45]))))
        for _ in range(r.randint(0, 5)):
            spans += [r.choice(spans)] * r.randint(1, 200)
        if r.random() < 0.5:
            r.shuffle(spans)
        served += _check(probe, text, spans, path=None)
    # the split pass may give way on some (long periodic texts met at every
    # offset), not on most
    assert served > rounds // 2


# --------------------------------------------------------------------------- long texts


def _changed(r: random.Random, alphabet: str, word: str, at: int) -> str:
    return word[:at] + r.choice(alphabet.replace(word[at], "")) + word[at + 1:]


def _long_words(r: random.Random, alphabet: str, stems: int, early: int) -> list[str]:
    """Long texts of a few 8-character stems. For each stem: prefixes of one
    text of 40 characters (8, 9, 12, 17, 18, 19, 25 and 40 characters long),
    so that texts are prefixes of each other; three texts of 19 to 40
    characters that agree with it on the stem and the 10 characters after
    and differ later (just after those, in the middle, at the end); and
    `early` texts of 9 to 40 characters that differ from it in one or two of
    those 10 characters."""
    words = []
    for _ in range(stems):
        base = "".join(r.choice(alphabet) for _ in range(40))
        words += [base[:length] for length in (8, 9, 12, 17, 18, 19, 25, 40)]
        for at in (18, r.randint(19, 38), 39):
            words.append(_changed(r, alphabet, base, at)[:r.randint(at + 1, 40)])
        for _ in range(early):
            w = _changed(r, alphabet, base, r.randint(8, 17))
            if r.random() < 0.5:
                w = _changed(r, alphabet, w, r.randint(8, 17))
            words.append(w[:r.randint(9, 40)])
    words = list(dict.fromkeys(words))
    r.shuffle(words)
    return words


LONG_CASES = [
    # (stems, texts of a stem that differ within the 10 characters after it):
    # a few texts a stem (each compared with the places of the stem) or many
    # (looked up by what follows the stem)
    pytest.param(1, 4, id="few-texts-one-stem"),
    pytest.param(4, 2, id="few-texts-four-stems"),
    pytest.param(2, 150, id="many-texts-a-stem"),
]


@pytest.mark.parametrize("width", WIDTH_IDS)
@pytest.mark.parametrize("stems, early", LONG_CASES)
def test_split_long_texts_sharing_their_first_characters(probe, width, stems, early):
    # The texts laid end to end or apart, so that a stem is followed by
    # anything from nothing to the whole of another text; the tokens are the
    # texts, a few pieces of them that start at a stem (each repeated), and
    # numbers and short texts before, among and after them in the order.
    r = random.Random(f"long:{width}:{stems}:{early}")
    alphabet = "ab" + WIDTHS[width]["letters"][:2]
    for round_ in range(8):
        words = _long_words(r, alphabet, stems, early)
        joints = ["", "", " ", "1", "12", "-", " xyz ", " 7 "]
        text = "".join(r.choice(words) + r.choice(joints) for _ in range(r.randint(300, 600)))
        text += " " + " ".join(words)
        _assert_width(text, width)
        stem_starts = sorted({m.start() for w in words if len(w) == 8 for m in re.finditer(re.escape(w), text)})
        spans = _spans_of(text, words)
        for _ in range(2 * stems + early // 10):
            a = r.choice(stem_starts)
            spans += [(a, min(len(text), a + r.randint(8, 45)))] * r.randint(1, 4)
        numbers = _spans_of(text, ["1", "12", "2", "7"]) * r.randint(5, 40)
        shorts = [(a, a + 1 + k % 7) for k, a in enumerate(r.sample(stem_starts, 40))]
        extra = numbers + shorts
        r.shuffle(extra)
        spans = [sp for sp in spans if r.random() < 0.5] + extra + spans
        r.shuffle(spans[: len(spans) // 3])
        assert len(text) > probe.DIRECT_MAX_TEXT
        lengths = {b - a for a, b in spans}
        assert lengths >= {1, 7, 8, 9, 12, 17, 18, 19, 25, 40}, round_
        _check(probe, text, spans)


# --------------------------------------------------------------------------- a connection log


def _date(r: random.Random) -> str:
    y, m, d = r.randrange(1900, 2100), r.randrange(1, 13), r.randrange(1, 29)
    return [f"{d:02d}.{m:02d}.{y}", f"{y}-{m:02d}-{d:02d}", f"{d}/{m}/{y}", f"{y}/{m:02d}/{d:02d}"][r.randrange(4)]


def _time(r: random.Random) -> str:
    t = f"{r.randrange(24):02d}:{r.randrange(60):02d}:{r.randrange(60):02d}"
    return t + f".{r.randrange(1000):03d}" if r.random() < 0.5 else t


def _ip(r: random.Random, pool) -> str:
    # some addresses repeat, others are new
    if pool and r.random() < 0.4:
        return r.choice(pool)
    ip = ".".join(str(r.randrange(256)) for _ in range(4))
    pool.append(ip)
    return ip


LOG_WORDS = {
    "latin1": "kayit talebi port adres oturum log kaydi café número".split(),
    "ucs2": "Sayın ilgili kayıt talebi erişim bağlantı kullanıcı İstanbul Çankaya".split(),
    "astral": "log kaydı \U0001f680 sunucu \U0001f4be istemci".split(),
}


@pytest.mark.parametrize("width", WIDTH_IDS)
def test_split_on_a_connection_log(probe, width):
    # Lines of a dense connection log (addresses with ports after ':', dates
    # in four forms, times with milliseconds, "id=", "bytes") over about 150 KB,
    # the tokens those of the five patterns in their collection order.
    r = random.Random(f"log:{width}")
    pool: list[str] = []
    lines, n = [], 0
    while n < 150_000:
        line = " ".join([_date(r), _time(r), f"UTC+{r.randrange(1, 13)}", "src",
                         f"{_ip(r, pool)}:{r.randrange(1024, 65536)}", "->", _ip(r, pool), "port",
                         str(r.randrange(100, 65536)), r.choice(LOG_WORDS[width]), f"id={r.randrange(10**6)}",
                         f"bytes {r.randrange(10**7)}"])
        lines.append(line)
        n += len(line) + 1
    text = "\n".join(lines)
    _assert_width(text, width)
    spans = [sp for _, sp in fuzzlib.re_token_spans(text)]
    assert {b - a for a, b in spans} >= {4, 5, 8, 10, 12, 15}
    _check(probe, text, spans)
