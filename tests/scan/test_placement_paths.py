"""The placement of long texts: the split pass (a transition table for the
short token texts, a prefix lookup for the long ones) and the automaton of all
the texts that takes over where the split pass cannot serve, with the
automaton's two ways of keeping a branching node's children (a row of its own
for a small alphabet, the shared edge table for a wide one); and
RegExp_Predict on long texts, where its buffers are kept per thread and tokens
of equal text share one str.  Every answer is compared with the plain
masked-copy steps."""

from __future__ import annotations

import random

import pytest

from support import fuzzlib, probe_build
from support.probes import items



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
        want = fuzzlib.model_place(text, tokens)
        assert probe.place(text, spans) == want, round_
        assert probe.place(text, spans, "automaton") == want, round_
        # The split pass packs the codes of at most 63 characters.
        split = probe.place(text, spans, "split")
        assert split == (want if len(set(alphabet + " ")) <= 63 else None), round_


def _near_misses(r: random.Random, alphabet: str, length: int) -> list[str]:
    """Words of `length` characters and variants of them: one character
    changed at the end, in the middle or at the start, cut short and made
    longer, so that texts share prefixes of every length."""
    base = "".join(r.choice(alphabet) for _ in range(length))
    out = [base, base[:-1], base + r.choice(alphabet), r.choice(alphabet) + base]
    for at in (0, length // 2, length - 1):
        out.append(base[:at] + r.choice(alphabet) + base[at + 1:])
    return out


@pytest.mark.parametrize("base", [0x30, 0x400, 0x1F300], ids=["latin1", "ucs2", "astral"])
def test_split_placement_around_the_prefix_length(probe, base):
    # Token texts of every length from 1 to past twice the prefix length and
    # four more, so that short ones (the table), long ones (the prefix lookup;
    # up to ten characters after the prefix compared as packed codes, more
    # read from the text) and ones just at each boundary meet; texts that
    # share prefixes, that hold each other, that repeat, that run into a space
    # or the end of the text, and tokens at the very end of the text.
    k = probe.PREFIX_LENGTH
    alphabet = _alphabet(5, base)
    r = random.Random(f"split:{base}")
    lengths = set()
    for round_ in range(8):
        words = [w for length in range(1, 2 * k + 7) for w in _near_misses(r, alphabet, length)]
        text = " ".join(r.choice(words) for _ in range(r.randint(600, 900)))
        ends = [i for i, c in enumerate(text) if c == " "] + [len(text)]
        spans = []
        for _ in range(r.randint(100, 300)):
            if r.random() < 0.5:  # a whole word
                end = r.choice(ends)
                start = text.rfind(" ", 0, end) + 1
            else:  # any piece of up to 2k + 6 characters
                start = r.randrange(len(text) - 1)
                end = r.randint(start + 1, min(len(text), start + 2 * k + 6))
            if start < end and " " not in text[start:end]:
                spans.append((start, end))
        spans.append((len(text) - len(text.rsplit(" ", 1)[-1]), len(text)))
        tokens = [text[a:b] for a, b in spans]
        assert {len(t) for t in tokens} >= {k - 1, k, k + 1}
        lengths |= {len(t) for t in tokens}
        assert probe.place_path(text, spans) == "split"
        assert probe.place(text, spans) == fuzzlib.model_place(text, tokens), round_
    assert lengths >= {k + 10, k + 11}


@pytest.mark.parametrize("texts", [8, 64], ids=["compared-one-by-one", "looked-up-by-their-rest"])
def test_split_placement_where_long_texts_share_their_first_characters(probe, texts):
    # Long texts that agree in their first PREFIX_LENGTH + 10 characters (all
    # that the split pass keeps of a text as packed codes) and differ after,
    # and thousands of places where those characters stand. A few texts are
    # compared one by one with each place, a constant amount of work a place;
    # with many, each place would be compared with every text character by
    # character, work that grows with the text times the texts, so the
    # automaton places the tokens instead.
    k = probe.PREFIX_LENGTH
    stem = "a" * k + "b" * 10
    words = [stem + "c" * (40 - i % 40) + f"{i:02d}" for i in range(texts)]
    text = " ".join([stem + "c" * 58] * 3000) + " " + " ".join(words)
    start = text.index(words[0])
    spans = []
    for w in words:
        spans.append((start, start + len(w)))
        start += len(w) + 1
    want = fuzzlib.model_place(text, words)
    assert probe.place(text, spans) == want
    if texts == 8:
        assert probe.place_path(text, spans) == "split"
    else:
        assert probe.place_path(text, spans) == "automaton"
        assert probe.place(text, spans, "split") is None


@pytest.mark.parametrize("texts", [8, 64], ids=["compared-one-by-one", "looked-up-by-their-rest"])
def test_split_placement_of_a_prefix_at_nearly_every_offset(probe, texts):
    # The prefix of long texts at nearly every offset of the text, the texts
    # differing right after it: every offset is a candidate, and each is
    # settled by the codes that follow it, so the split pass serves.
    k = probe.PREFIX_LENGTH
    words = ["a" * k + "b" + "c" * (60 - i % 60) + f"{i:02d}" for i in range(texts)]
    text = "a" * 40_000 + " " + " ".join(words)
    start = 40_001
    spans = []
    for w in words:
        spans.append((start, start + len(w)))
        start += len(w) + 1
    assert probe.place_path(text, spans) == "split"
    assert probe.place(text, spans) == fuzzlib.model_place(text, words)


def test_split_placement_of_many_texts_of_one_prefix(probe):
    # Addresses of one network: a prefix shared by hundreds of long texts of
    # several lengths, which the split pass finds by their hashes, among
    # numbers that hold them and texts one character off.
    r = random.Random("subnet")
    k = probe.PREFIX_LENGTH
    lines = []
    for _ in range(3000):
        ip = f"192.168.{r.choice((r.randint(0, 9), r.randint(100, 255)))}.{r.randint(1, 254)}"
        lines.append(f"src {ip} via {ip}{r.randint(0, 9)} to 192.168.{r.randint(0, 300)} and {ip[:-1]}")
    text = "\n".join(lines)
    toks = fuzzlib.re_token_spans(text)
    words = [w for w, _ in toks]
    assert len({w for w in words if w.startswith("192.168.")}) > 300 and len(text) > 2048
    assert {len(w) for w in words if len(w) >= k} >= {11, 12, 13, 14, 15}
    spans = [sp for _, sp in toks]
    assert probe.place_path(text, spans) == "split"
    assert probe.place(text, spans) == fuzzlib.model_place(text, words)


def _trie_nodes(words) -> int:
    """The nodes of the trie of `words`: the root and one a distinct prefix."""
    return 1 + len({w[:i] for w in words for i in range(1, len(w) + 1)})


@pytest.mark.parametrize("over", [False, True], ids=["at-most-the-table-limit", "over-the-table-limit"])
def test_split_placement_table_limit(probe, over):
    # The short texts' transition table holds at most TABLE_MAX_ENTRIES
    # entries: the nodes of the trie of the distinct short texts (the root
    # among them) times the codes of the token characters and the code of
    # all others.  Texts that share their prefixes share their nodes.
    k = probe.PREFIX_LENGTH
    alphabet = _alphabet(63, 0x30)
    width = len(alphabet) + 1
    nodes = probe.TABLE_MAX_ENTRIES // width + (1 if over else 0)
    r = random.Random(f"table:{over}")
    words: list[str] = []
    while _trie_nodes(words) < nodes:
        words.append("".join(r.choice(alphabet) for _ in range(k - 1)))
    while _trie_nodes(words) > nodes:  # exactly at the limit, or one over it
        words[-1] = words[-1][:-1]
    words = sorted(set(words))
    words.append(alphabet)  # every code in use
    text = " ".join(words)
    spans, start = [], 0
    for w in words:
        spans.append((start, start + len(w)))
        start += len(w) + 1
    short = [w for w in words if len(w) < k]
    assert _trie_nodes(short) == nodes
    assert probe.place_path(text, spans) == ("automaton" if over else "split")
    assert probe.place(text, spans) == fuzzlib.model_place(text, words)


def test_split_placement_of_short_texts_sharing_prefixes(probe):
    # Many more characters of short texts than the table could hold a node
    # each, but numbers of a few digits share their prefixes: the trie stays
    # small and the split pass serves.
    k = probe.PREFIX_LENGTH
    width = 11  # the digits and the code of all others
    words = [str(v) for v in range(10_000, 10_000 + probe.TABLE_MAX_ENTRIES // width)]
    assert 1 + sum(map(len, words)) > probe.TABLE_MAX_ENTRIES // width
    r = random.Random("shared-prefixes")
    picked = r.sample(words, 3000) + r.sample(words, 500)
    text = " ".join(w + ("" if i % 7 else str(r.randrange(10))) for i, w in enumerate(words))
    spans = []
    for w in picked:
        at = text.find(w)
        spans.append((at, at + len(w)))
    assert all(len(w) < k for w in picked)
    assert probe.place_path(text, spans) == "split"
    assert probe.place(text, spans) == fuzzlib.model_place(text, [text[a:b] for a, b in spans])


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
