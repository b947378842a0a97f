"""The place-name functions against the plain-Python model on the real table.

The calls run in the test process (``native_mod``, ``model_mod``): module and
model share the process's hash seed, so set orders (the order of the header
tokens, the operands of a failing sort) agree and the answers are compared
exactly: result, exception type and message. Another hash seed, another
table, and pandas raising once (a KeyboardInterrupt among the exceptions) run
in workers."""

from __future__ import annotations


import csv
import hashlib
import inspect
import random
import unittest.mock
import warnings

import pandas as pd
import pytest

from support.direct import BadTable, LoudStr, PlainSub, rebound
from support.installation import TABLE_FIVE, real_table_path
from support.probes import same_answer_but_nan_order

BLOCK = 4096


def plain(x):
    """Values compared as they are; anything else by type and repr."""
    if x is None or type(x) in (str, bool, int, float):
        return x
    if type(x) in (list, tuple):
        return type(x)(plain(v) for v in x)
    return ("object", type(x).__name__, repr(x))


def logged(log, name, f):
    def g(*args):
        log.append((name,) + args)
        return f(*args)
    return g


# What the workers of the tests below that need one run: the same two helpers.
HELPERS = (inspect.getsource(plain) + inspect.getsource(logged)
           + "_plain = plain\n_log = []\n_logged = lambda name, f: logged(_log, name, f)\n")


def call(thunk):
    """("ok", value) or ("err", type name, message)."""
    try:
        return ("ok", thunk())
    except Exception as e:
        return ("err", type(e).__name__, str(e))


def each(fn, items):
    return [call(lambda: plain(fn(x))) for x in items]


def fold_digests(m, contexts, block):
    f = m.normalize_turkish_characters
    out = []
    for pre, post in contexts:
        digests = []
        for start in range(0, 0x110000, block):
            h = hashlib.blake2b(digest_size=16)
            for c in range(start, min(start + block, 0x110000)):
                r = f(pre + chr(c) + post)
                h.update(len(r).to_bytes(4, "little"))
                h.update(r.encode("utf-8", "surrogatepass"))
            digests.append(h.digest())
        out.append(digests)
    return out


def fold_block(m, pre, post, start, block):
    f = m.normalize_turkish_characters
    return [f(pre + chr(c) + post) for c in range(start, min(start + block, 0x110000))]


@pytest.fixture
def pair(native_mod, model_mod):
    return native_mod, model_mod


def both(pair, thunk):
    native, model = pair
    return call(lambda: thunk(native)), call(lambda: thunk(model))


def assert_same_each(pair, fn_name, items):
    native, model = pair
    got_native = each(getattr(native, fn_name), items)
    got_model = each(getattr(model, fn_name), items)
    diffs = [(x, n, r) for x, n, r in zip(items, got_native, got_model) if n != r]
    assert not diffs, f"{len(diffs)} differences, first: {diffs[:3]}"
    return got_native


# --------------------------------------------------------------------------
# Folding over every code point, alone and in context

FOLD_CONTEXTS = [
    ("", ""),
    ("A", ""),          # after a cased letter
    ("", "a"),          # before a cased letter
    ("AΣ", ""),         # right after a sigma: decides whether the sigma is final
    ("", "Σ"),          # right before a sigma
    ("AΣ", "."),        # after a sigma, before punctuation
    ("A", "Σ."),        # between a cased letter and a sigma
    ("İ", "ı"),         # between two of the twelve letters
]


def test_fold_every_code_point_in_context(pair):
    native, model = pair
    got_native = fold_digests(native, FOLD_CONTEXTS, BLOCK)
    got_model = fold_digests(model, FOLD_CONTEXTS, BLOCK)
    for (pre, post), dn, dm in zip(FOLD_CONTEXTS, got_native, got_model):
        for k, (a, b) in enumerate(zip(dn, dm)):
            if a != b:
                start = k * BLOCK
                rn = fold_block(native, pre, post, start, BLOCK)
                rm = fold_block(model, pre, post, start, BLOCK)
                first = next(i for i, (x, y) in enumerate(zip(rn, rm)) if x != y)
                pytest.fail(f"context {pre!r}+c+{post!r}: c=U+{start + first:04X}: "
                            f"{rn[first]!r} != {rm[first]!r}")
        assert len(dn) == len(dm)


# Letters that stress the fold: the twelve, their look-alikes, sigmas, letters
# with multi-character or titlecase mappings, combining marks, case-ignorable
# marks, other widths.
FOLD_ALPHABET = (
    "aAzZiIsSgGcCoOuU0 9.,()/\\-'\t"
    "çğıöşüÇĞİÖŞÜ"
    "âÂîÎûÛéÉßẞ"
    "ΣσςΑαΒ"
    "\u0307\u0301\u00ad\u200d:'"
    "ǅǄǆ\u212a\u2126ﬀ"
    "ДдЖж"
    "𐐀𐐨𝄞𞤀"
    "\ud800"
)


def random_strings(seed, count, max_len):
    rng = random.Random(seed)
    return ["".join(rng.choice(FOLD_ALPHABET) for _ in range(rng.randint(0, max_len)))
            for _ in range(count)]


def test_fold_random_strings(pair):
    items = random_strings(1, 4000, 12) + random_strings(2, 200, 300)
    assert_same_each(pair, "normalize_turkish_characters", items)


# --------------------------------------------------------------------------
# Names of the real table, in every spelling

def table_rows():
    with open(real_table_path(), encoding="utf-8", newline="") as f:
        reader = csv.reader(f, delimiter=";")
        next(reader)
        return [tuple(row) for row in reader]


ROWS = table_rows()
PROVINCES = sorted({il for il, _ in ROWS})
DISTRICTS = sorted({ilce for _, ilce in ROWS})
ASCII_MAP = str.maketrans("çğıöşüÇĞİÖŞÜ", "cgiosuCGIOSU")
TURKISH_MAP = str.maketrans("cgiosuCGIOSU", "çğıöşüÇĞİÖŞÜ")


def spellings(name, rng):
    """Spellings of one name: cases, ASCII look-alikes, Turkish letters where
    ASCII ones stand, i plus a combining dot, punctuation attached."""
    upper_tr = name.replace("i", "İ").upper()
    out = [
        name, name.upper(), name.lower(), name.casefold(), name.title(), upper_tr,
        name.translate(ASCII_MAP), name.translate(ASCII_MAP).upper(),
        name.translate(TURKISH_MAP), name.translate(TURKISH_MAP).lower(),
        name.replace("İ", "I\u0307"), name.replace("İ", "i\u0307").lower(),
        "".join(ch.upper() if rng.random() < 0.5 else ch.lower() for ch in name),
    ]
    punct = rng.choice([",", ".", ":", ")", "(", "-", "'", " ", "\u0307"])
    out.append(name + punct if rng.random() < 0.5 else punct + name)
    return out


def token_sample(seed, count):
    rng = random.Random(seed)
    names = PROVINCES + DISTRICTS + ["Merkez", "Moda", "Fatura", "Ankaraa", "", "İ", "ı"]
    tokens = []
    while len(tokens) < count:
        tokens.extend(spellings(rng.choice(names), rng))
    return tokens[:count]


def test_membership_on_the_real_table(pair):
    tokens = token_sample(3, 700)
    got = assert_same_each(pair, "is_city_in_illerList", tokens)
    assert sum(1 for r in got if r == ("ok", True)) > 50
    got = assert_same_each(pair, "is_city_in_ilcelerList", tokens)
    assert sum(1 for r in got if r == ("ok", True)) > 100


def test_lookup_on_the_real_table(pair):
    tokens = token_sample(4, 200)
    got = assert_same_each(pair, "find_il_for_ilce", tokens)
    assert sum(1 for r in got if r[0] == "ok" and r[1] != "") > 40


def test_name_lists_on_the_real_table(pair):
    n, r = both(pair, lambda m: (m.read_iller_list(), m.read_ilceler_list()))
    assert n == r
    assert len(n[1][0]) == 2 * len(PROVINCES) and len(n[1][1]) == 2 * len(DISTRICTS)


# The name lists called again and again while the table stays, changes in
# place, is replaced, or the host changes what a call returned. Each call is
# recorded with its entries and, where the column hands out its own cell
# objects (two reads give the very same ones), the row of the cell that each
# stored name is (set() keeps the first of equal cells); where the column makes
# new objects at every read (pandas' Arrow-backed strings), no identity can be
# observed and none is recorded. Every story runs on the module and the model.

class _S(str):
    pass


def story_table():
    return pd.DataFrame({
        "İl": ["Ankara", "İzmir", "Ankara", "ankara", "Iğdır", "İstanbul", "Aydın", "Ağrı", "İzmir"],
        "İlçe": ["Çankaya", "Konak", "Keçiören", "Çankaya", "Merkez", "Kadıköy", "Efeler", "Merkez",
                 "Bornova"]})


def list_facts(m, col, r):
    try:
        a, b = m.df[col].tolist(), m.df[col].tolist()
    except Exception:
        a = b = None
    rows = None
    if a is not None and len(a) == len(b) and all(x is y for x, y in zip(a, b)):
        rows = [next((j for j, c in enumerate(a) if c is e), -1) for e in r[0::2]]
    # A casefold() entry is never the stored name's own object (but for the
    # empty str, which is one object).
    same = [c is e for e, c in zip(r[0::2], r[1::2])]
    return type(r).__name__, plain(list(r)), rows, same


def story(m, steps):
    """Each step: "il" or "ilce" (a call of the reader, recorded), or code run
    with ``m``, ``T`` (the table), ``_last`` (what the last call gave),
    ``_saved`` (the installation's table), ``pd``, ``_mock`` and ``_S``."""
    g = {"m": m, "pd": pd, "_mock": unittest.mock, "_S": _S, "_saved": m.df}
    g["T"] = m.df = story_table()
    out = []
    try:
        for step in steps:
            if step in ("il", "ilce"):
                f = m.read_iller_list if step == "il" else m.read_ilceler_list
                try:
                    g["_last"] = f()
                except Exception as e:
                    out.append(("err", type(e).__name__, str(e)))
                else:
                    out.append(("ok",) + list_facts(m, "İl" if step == "il" else "İlçe", g["_last"]))
            else:
                exec(step, g)
    finally:
        m.df = g["_saved"]
        unittest.mock.patch.stopall()
    return out


LIST_STORIES = [
    pytest.param(["il", "il", "ilce", "ilce", "il", "ilce"], id="unchanged"),
    pytest.param(["il", "ilce", "T.at[1, 'İl'] = 'Bursa'", "il", "ilce",
                  "T.at[1, 'İlçe'] = 'Kadıköy'", "ilce", "il"], id="cell-changed"),
    # an equal cell of another object: the list holds the new one
    pytest.param(["il", "T.at[0, 'İl'] = ''.join(['Ank', 'ara'])", "il", "il",
                  "T.at[3, 'İl'] = ''.join(['ank', 'ara'])", "il"], id="equal-cell-new-object"),
    # the first of repeated names changes: the next one stands for the name
    pytest.param(["il", "T.at[0, 'İl'] = 'Zonguldak'", "il",
                  "T.at[2, 'İl'] = ''.join(['İz', 'mir'])", "il", "T.at[1, 'İl'] = 'Van'", "il"],
                 id="first-of-repeats-changed"),
    pytest.param(["il", "ilce", "T['İl'] = ['Rize', 'Artvin'] * 4 + ['Rize']", "il", "ilce",
                  "T['İlçe'] = T['İl']", "ilce", "il"], id="column-replaced"),
    pytest.param(["il", "ilce", "T.loc[len(T)] = ['Aaa', 'Zzz']", "il", "ilce",
                  "T.loc[len(T)] = ['Ankara', 'Çankaya']", "il", "ilce"], id="rows-appended-in-place"),
    pytest.param(["il", "T = m.df = pd.concat([T, T.iloc[:3]], ignore_index=True)", "il", "ilce"],
                 id="rows-appended-new-frame"),
    # the same names in the other order of rows: other first objects
    pytest.param(["il", "m.df = T.iloc[::-1].reset_index(drop=True)", "il", "ilce", "m.df = T", "il",
                  "m.df = T.copy()", "il", "m.df = T", "il"], id="df-rebound"),
    pytest.param(["il", "T['İl'] = T['İl'].astype(object)", "il", "T.at[2, 'İl'] = 'Van'", "il"],
                 id="dtype-object"),
    pytest.param(["il", "T['İl'] = T['İl'].astype('string')", "il", "T.at[2, 'İl'] = 'Van'", "il",
                  "T.at[2, 'İl'] = ''.join(['Va', 'n'])", "il"], id="dtype-string"),
    pytest.param(["il", "T['İl'] = T['İl'].astype('category')", "il", "T['İl'] = T['İl'].astype(str)",
                  "il"], id="dtype-category"),
    pytest.param(["il", "T['İl'] = T['İl'].astype(object); T.at[2, 'İl'] = 5", "il",
                  "T.at[2, 'İl'] = None", "il", "T.at[2, 'İl'] = 'Ankara'", "il",
                  "T.at[0, 'İl'] = _S('Ankara')", "il", "il", "T.at[0, 'İl'] = 'Ankara'", "il"],
                 id="cell-not-a-str"),
    pytest.param(["il", "m.df = T.rename(columns={'İl': 'Il'})", "il", "ilce", "m.df = T", "il",
                  "del m.df", "il", "m.df = T", "il"], id="column-or-df-missing"),
    # the host changes what a call gave: the next call gives the table's list again
    pytest.param(["il", "_last.append('x'); _last[0] = 'y'; _last.sort()", "il",
                  "_last.clear()", "il", "ilce", "_last.reverse(); _last[1] = None", "ilce"],
                 id="returned-list-mutated"),
    pytest.param(["il", "m.df = T.iloc[0:0]", "il", "ilce", "m.df = T", "il"], id="empty-table"),
    pytest.param(["il", "_p = _mock.patch.object(pd.Series, 'tolist', lambda self: ['Zz', 'Aa', 'Zz'])",
                  "_p.start()", "il", "ilce", "_p.stop()", "il", "ilce"], id="patched-tolist"),
    pytest.param(["T = m.df = _saved.copy()", "il", "ilce", "il", "ilce",
                  "T.at[5, 'İlçe'] = 'Zzz'; T.at[0, 'İl'] = T.at[0, 'İl'] + ''", "ilce", "il",
                  "T.at[5, 'İl'] = 'Aaa'", "il", "ilce"], id="real-table"),
]


@pytest.mark.parametrize("steps", LIST_STORIES)
def test_name_lists_called_again_follow_the_table(pair, steps):
    got, want = (story(m, steps) for m in pair)
    assert got == want
    assert len(got) == sum(1 for s in steps if s in ("il", "ilce"))


# The module's step-by-step paths: a wrapper bound as the folding function
# (or as a list reader) keeps the folded-table shortcuts out.
STEP_PATCHES = [
    pytest.param(lambda m, log: {"normalize_turkish_characters": logged(log, 'n', m.normalize_turkish_characters)},
                 id="wrapped-fold"),
    pytest.param(lambda m, log: {"read_iller_list": (lambda f: lambda: f())(m.read_iller_list),
                                 "read_ilceler_list": (lambda f: lambda: f())(m.read_ilceler_list),
                                 "find_il_for_ilce": (lambda f: lambda t: f(t))(m.find_il_for_ilce)},
                 id="wrapped-readers-and-lookup"),
]


@pytest.mark.parametrize("patches", STEP_PATCHES)
def test_step_by_step_paths_on_the_real_table(pair, patches):
    tokens = token_sample(5, 40)
    headers = header_sample(6, 4)
    for run in (lambda m: each(m.is_city_in_illerList, tokens),
                lambda m: each(m.is_city_in_ilcelerList, tokens),
                lambda m: each(m.find_il_for_ilce, tokens[:15]),
                lambda m: [m.predict_cities(h, 'x Ankara') for h in headers]):
        answers = []
        for m in pair:
            with rebound(m, **patches(m, [])):
                answers.append(call(lambda: run(m)))
        assert answers[0] == answers[1]


# --------------------------------------------------------------------------
# predict_cities

NOISE = ["Mah.", "Cad.", "Sok.", "No:12", "Kat:3", "D:5", "Fatura", "TEL:", "0312", "Blv.",
         "Merkez", "A.Ş.", "LTD.", "(", ")", "-", "", "Türkiye", "TÜRKİYE", "Moda"]
SEPARATORS = [" ", " ", " ", "/", " / ", "(", ")", "\\", "  ", " - ", ", "]


def header_sample(seed, count):
    rng = random.Random(seed)
    headers = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 8)):
            pick = rng.random()
            if pick < 0.3:
                parts.append(rng.choice(spellings(rng.choice(PROVINCES), rng)))
            elif pick < 0.6:
                parts.append(rng.choice(spellings(rng.choice(DISTRICTS), rng)))
            else:
                parts.append(rng.choice(NOISE))
        text = parts[0]
        for p in parts[1:]:
            text += rng.choice(SEPARATORS) + p
        headers.append(text)
    return headers


def body_text(seed, tokens):
    rng = random.Random(seed)
    words = ["fatura", "tarih", "toplam", "KDV", "adres", "no", "12", "TL", "Moda", "Merkez", ""]
    out = []
    for _ in range(tokens):
        pick = rng.random()
        if pick < 0.03:
            out.append(rng.choice(spellings(rng.choice(PROVINCES), rng)))
        elif pick < 0.06:
            out.append(rng.choice(DISTRICTS))
        else:
            out.append(rng.choice(words))
    return " ".join(out)


def test_predict_on_headers(pair):
    headers = header_sample(7, 60) + [
        "Caferağa Mah. Moda Cad. No:12 Kadıköy/İSTANBUL",
        "ÇANKAYA / ANKARA", "Keçiören(Ankara)", "KONAK\\İZMİR", "Osmangazi/BURSA Nilüfer",
        "Merkez/Ankara", "Merkez", "Eyüpsultan İstanbul", "ı\u0307stanbul",
    ]
    n, r = both(pair, lambda m: [m.predict_cities(h, '') for h in headers])
    assert n == r
    found = [h for h, (names, confs) in zip(headers, n[1]) if names]
    assert len(found) > 30
    for names, confs in n[1]:
        assert confs == [1] * len(names)


def test_predict_header_order_follows_the_hash_seed(workers, installation, model):
    """Under another hash seed the header pass may list its finds in another
    order, never other finds."""
    other = workers.worker(installation, "native", env={"PYTHONHASHSEED": "12345"})
    headers = header_sample(8, 25) + ["KADIKÖY/İSTANBUL/Çankaya ANKARA(Bursa)"]
    src = f"[m.predict_cities(h, 'Ankara') for h in {headers!r}]"
    got, want = other.eval(src), model.eval(src)
    assert [(sorted(a), b) for a, b in got] == [(sorted(a), b) for a, b in want]


@pytest.mark.parametrize("seed, header", [
    pytest.param(9, "", id="empty-header"),
    pytest.param(10, "Fatura No 123", id="header-without-place"),
    pytest.param(11, "Kadıköy", id="header-wins"),
])
def test_predict_on_whole_texts(pair, seed, header):
    text = body_text(seed, 2500)
    n, r = both(pair, lambda m: m.predict_cities(header, text))
    assert n == r
    assert n[0] == "ok" and n[1][0]


# --------------------------------------------------------------------------
# Bad arguments and bad tables

BAD_CALLS = [
    lambda m: m.normalize_turkish_characters(['Ankara']),
    lambda m: m.is_city_in_illerList(None), lambda m: m.is_city_in_illerList(3),
    lambda m: m.is_city_in_illerList(2.5),
    lambda m: m.is_city_in_illerList(b'Ankara'), lambda m: m.is_city_in_illerList(PlainSub('ANKARA')),
    lambda m: m.is_city_in_illerList(LoudStr('Ankara')), lambda m: m.is_city_in_ilcelerList(None),
    lambda m: m.is_city_in_ilcelerList(PlainSub('kadikoy')), lambda m: m.is_city_in_ilcelerList(BadTable('x')),
    lambda m: m.find_il_for_ilce(None), lambda m: m.find_il_for_ilce(3), lambda m: m.find_il_for_ilce(b'Kadikoy'),
    lambda m: m.find_il_for_ilce(PlainSub('KADIKÖY')), lambda m: m.find_il_for_ilce(LoudStr('Kadıköy')),
    lambda m: m.predict_cities(None, ''), lambda m: m.predict_cities('', None),
    lambda m: m.predict_cities(3, 3),
    lambda m: m.predict_cities('Kadıköy', None), lambda m: m.predict_cities(PlainSub('Kadıköy/İSTANBUL'), ''),
    lambda m: m.predict_cities('', PlainSub('x Ankara')), lambda m: m.predict_cities(b'Ankara', ''),
    lambda m: m.predict_cities(['Ankara'], ''),
]


def test_bad_arguments(pair):
    n, r = ([call(lambda: plain(c(m))) for c in BAD_CALLS] for m in pair)
    assert n == r
    assert sum(1 for x in n if x[0] == "err") >= 15


TABLE_EDITS = [
    pytest.param("m.df.at[3, 'İl'] = float('nan')", id="nan-province"),
    pytest.param("m.df.at[7, 'İlçe'] = float('nan')", id="nan-district"),
    pytest.param("m.df.at[0, 'İlçe'] = float('nan')", id="nan-first-district"),
    pytest.param("m.df = m.df.astype(object); m.df.at[7, 'İlçe'] = 42", id="int-district"),
    pytest.param("m.df = m.df.astype(object)", id="object-dtype"),
    pytest.param("import numpy; m.df.at[7, 'İlçe'] = numpy.str_('Kadıköy')", id="numpy-str-cell"),
    pytest.param("m.df.at[7, 'İlçe'] = ''", id="empty-string-district"),
    pytest.param("m.df = m.df.astype('string'); m.df.at[3, 'İl'] = pd.NA", id="string-dtype-na"),
    pytest.param("with pd.option_context('future.infer_string', True):\n"
                 "    m.df = pd.read_csv(m.csv_file, encoding='utf-8', delimiter=';')",
                 id="inferred-string-dtype"),
    pytest.param("with pd.option_context('future.infer_string', True):\n"
                 "    m.df = pd.read_csv(m.csv_file, encoding='utf-8', delimiter=';')\n"
                 "m.df.at[700, 'İlçe'] = None",
                 id="inferred-string-dtype-missing"),
    pytest.param("m.df = m.df.iloc[0:0]", id="empty-table"),
    pytest.param("m.df = m.df[['İl']]", id="province-column-only"),
    pytest.param("m.df = m.df[['İlçe']]", id="district-column-only"),
    pytest.param("m.df = pd.concat([m.df, m.df[['İl']]], axis=1)", id="duplicate-column"),
    pytest.param("m.df = type('DF', (pd.DataFrame,), {})(m.df)", id="dataframe-subclass"),
    pytest.param("m.df = m.df.set_index('İl', drop=False)", id="other-index"),
    pytest.param("m.df = {'İl': pd.Series(['Rize']), 'İlçe': pd.Series(['Pazar'])}",
                 id="dict-of-series"),
]

TABLE_PROBES = [
    lambda m: m.read_iller_list(), lambda m: m.read_ilceler_list(),
    lambda m: m.is_city_in_illerList('Ankara'), lambda m: m.is_city_in_ilcelerList('Kadıköy'),
    lambda m: m.is_city_in_ilcelerList(None), lambda m: m.find_il_for_ilce('Kadıköy'),
    lambda m: m.find_il_for_ilce('ALADAG'), lambda m: m.find_il_for_ilce(None),
    lambda m: m.predict_cities('Kadıköy/İSTANBUL', ''), lambda m: m.predict_cities('', 'x Ankara y ankara'),
]


@pytest.mark.parametrize("edit", TABLE_EDITS)
def test_edited_tables(pair, edit):
    answers = []
    for m in pair:
        with rebound(m, df=m.df.copy()):
            # The edit is the host's (pandas 3 warns of an option it sets); the
            # calls after it are the test's.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                exec(edit, {"m": m, "pd": pd})
            answers.append([call(lambda: plain(p(m))) for p in TABLE_PROBES])
    for k, (n, r) in enumerate(zip(*answers)):
        assert same_answer_but_nan_order(n, r), k


def test_calls_between_the_functions_follow_the_steps(workers):
    """Every global that a function uses is called through the namespace, in
    the order of the steps: the call logs of module and model agree."""
    logs = {}
    for impl in ("native", "model"):
        w = workers(impl, table=TABLE_FIVE)
        w.exec(HELPERS)
        names = ["normalize_turkish_characters", "read_iller_list", "read_ilceler_list",
                 "is_city_in_illerList", "is_city_in_ilcelerList", "find_il_for_ilce"]
        patches = {n: f"_logged({n!r}, m.{n})" for n in names}
        w.exec("_log.clear()")
        expr = ("(m.predict_cities('Keçiören/ANKARA (Çankaya) Yenişehir', 'x'),"
                " m.predict_cities('', 'Ankara ankara Fatura ANKARA'),"
                " m.find_il_for_ilce('Yenişehir'), _log[:])")
        logs[impl] = w.call_patched(expr, **patches)
    assert logs["native"] == logs["model"]
    assert logs["native"][0] == "ok" and len(logs["native"][1][3]) > 50


# --------------------------------------------------------------------------
# An exception raised once by pandas while a call reads the table
#
# Each point where a call of the place-name functions may run pandas' Python
# code raises once (then works again); whatever the call is, an exception that
# came out of code it ran is its own: it raises it, it never answers after
# reading the table a second time. Where the module's call does not run that
# point at all (its native read does not call tolist() on an object column,
# say), it gives the normal answer. Where the statements run the point at the
# same step (df[...] in the readers), the module's call gives what the model's
# gives.

ONCE = r'''
class _Once(Exception):
    pass

_ONCE_EXCEPTIONS = {"KeyboardInterrupt": KeyboardInterrupt, "MemoryError": MemoryError,
                    "custom": _Once}

def _patch_once(point, exc):
    """Makes `point` raise `exc` on its first call; (undo, state)."""
    state = {"calls": 0, "raised": False}
    def fire():
        state["calls"] += 1
        if not state["raised"]:
            state["raised"] = True
            raise exc("once")
    if point == "Series._values":
        orig = pd.Series.__dict__["_values"]
        def getter(self):
            fire()
            return orig.fget(self)
        pd.Series._values = property(getter)
        return (lambda: setattr(pd.Series, "_values", orig)), state
    cls = {"DataFrame": pd.DataFrame, "Series": pd.Series}[point.split(".")[0]]
    name = point.split(".")[1]
    own = name in cls.__dict__  # tolist is inherited
    orig = getattr(cls, name)
    def patched(*args, **kwargs):
        fire()
        return orig(*args, **kwargs)
    setattr(cls, name, patched)
    def undo():
        if own:
            setattr(cls, name, orig)
        else:
            delattr(cls, name)
    return undo, state

def _once_outcome(point, exc_name, call):
    undo, state = _patch_once(point, _ONCE_EXCEPTIONS[exc_name])
    try:
        try:
            out = ("ok", _plain(call()))
        except BaseException as e:  # KeyboardInterrupt among them
            out = ("raised", type(e).__name__, str(e))
    finally:
        undo()
    return out, state["raised"]
'''

ONCE_POINTS = ["DataFrame.__getitem__", "Series._values", "Series.tolist", "DataFrame.iterrows"]
ONCE_CALLS = [
    'lambda: m.is_city_in_illerList("Ankara")',
    'lambda: m.is_city_in_ilcelerList("Çankaya")',
    'lambda: m.predict_cities("ANKARA", "Çankaya")',
    'lambda: m.predict_cities("", "bir ANKARA iki")',
    'lambda: m.find_il_for_ilce("Çankaya")',
    'lambda: m.read_iller_list()[:3]',
    'lambda: m.read_ilceler_list()[:3]',
]
EXC_TYPE = {"KeyboardInterrupt": "KeyboardInterrupt", "MemoryError": "MemoryError",
            "custom": "_Once"}


@pytest.fixture(scope="module")
def once_pair(native, model):
    """Workers: an exception that a native path lost would end the test process."""
    for w in (native, model):
        w.exec(HELPERS)
        w.exec(ONCE)
    return native, model


@pytest.mark.parametrize("exc", sorted(EXC_TYPE))
@pytest.mark.parametrize("point", ONCE_POINTS)
@pytest.mark.parametrize("call", ONCE_CALLS)
def test_an_exception_raised_once_by_pandas_is_the_calls(once_pair, call, point, exc):
    native, model = once_pair
    (got, native_ran), (want, model_ran) = (
        w.eval(f"_once_outcome({point!r}, {exc!r}, {call})") for w in once_pair)
    normal = native.eval(f"_plain(({call})())")
    assert normal == model.eval(f"_plain(({call})())")
    if native_ran:
        assert got == ("raised", EXC_TYPE[exc], "once")
    else:
        assert got == ("ok", normal)
    if model_ran:
        assert want == ("raised", EXC_TYPE[exc], "once")
    # The readers and the membership tests read df[...] first, as the module does.
    if point == "DataFrame.__getitem__" and "find_il_for_ilce" not in call:
        assert native_ran and model_ran
        assert got == want


def test_the_issue_cases_raise_keyboard_interrupt(once_pair):
    """The cases that lost the exception: df[...] raising KeyboardInterrupt once."""
    native, model = once_pair
    for call in ONCE_CALLS[:3]:
        got = native.eval(f"_once_outcome('DataFrame.__getitem__', 'KeyboardInterrupt', {call})")
        assert got == (("raised", "KeyboardInterrupt", "once"), True)
        assert got == model.eval(
            f"_once_outcome('DataFrame.__getitem__', 'KeyboardInterrupt', {call})")
