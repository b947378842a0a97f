"""Place names: folding, the name lists, the membership tests, the district
lookup and the city prediction, on small tables.

Every table runs on the module and on the plain-Python model (``impl_name``
with a table of its own, in workers, or ``mod`` on the real table, in the test
process)."""

from __future__ import annotations

import re

import pytest

from support.direct import BadTable, LoudStr, PlainSub, rebound
from support.installation import TABLE_FIVE, TABLE_THREE
from support.objects import STR_SUBCLASSES

# TABLE_THREE serves the lists and the membership tests, TABLE_FIVE the lookup
# and the prediction.
# Districts written with the capital I with dot above.
T_DOTTED = "İl;İlçe\nBursa;İnegöl\nHatay;İskenderun\n"
T_EMPTY = "İl;İlçe\n"
T_WRONG_COLUMNS = "Il;Ilce\nAnkara;Çankaya\n"
T_DISTRICTS_ONLY = "İlçe\nÇankaya\n"
# An empty district cell on the second row, an empty province cell on the third.
T_HOLES = "İl;İlçe\nAnkara;Çankaya\nAnkara;\n;Kadıköy\n"
T_HOLE_FIRST = "İl;İlçe\nAnkara;\nİstanbul;Kadıköy\n"
T_ONE_EMPTY_PROVINCE = "İl;İlçe\n;Çankaya\n"
T_EXTRA_COLUMNS = "Kod;İl;Nüfus;İlçe\n6;Ankara;1;Çankaya\n34;İstanbul;2;Kadıköy\n"

# The "'<' not supported" message of a sort that meets a float and a str,
# in whichever order the set handed them over.
SORT_FLOAT_STR = {
    "'<' not supported between instances of 'float' and 'str'",
    "'<' not supported between instances of 'str' and 'float'",
}



@pytest.fixture
def t3(workers, impl_name):
    return workers(impl_name, table=TABLE_THREE)


@pytest.fixture
def t5(workers, impl_name):
    return workers(impl_name, table=TABLE_FIVE)


def ok(value):
    return ("ok", value)


def err(kind, message):
    return ("err", kind, message)


# --------------------------------------------------------------------------
# normalize_turkish_characters

FOLD_CASES = [
    pytest.param("İSTANBUL", "istanbul", id="dotted-capital-I"),
    pytest.param("ISTANBUL", "istanbul", id="plain-capitals"),
    pytest.param("ıstanbul", "istanbul", id="dotless-small-i"),
    pytest.param("ŞANLIURFA", "sanliurfa", id="s-cedilla-capitals"),
    pytest.param("Iğdır", "igdir", id="soft-g-dotless"),
    pytest.param("KAHRAMANMARAŞ", "kahramanmaras", id="final-s-cedilla"),
    pytest.param("Çankaya", "cankaya", id="c-cedilla"),
    pytest.param("Kadıköy (34)", "kadikoy (34)", id="digits-and-punctuation"),
    pytest.param("Â", "â", id="circumflex-not-folded"),
    pytest.param("", "", id="empty"),
    pytest.param("çğıöşüÇĞİÖŞÜ", "cgiosucgiosu", id="all-twelve"),
    pytest.param("0-9 .,;/\\()", "0-9 .,;/\\()", id="ascii-punctuation-unchanged"),
    pytest.param("i\u0307stanbul", "i\u0307stanbul", id="i-combining-dot-stays"),
    pytest.param("İ\u0307", "i\u0307", id="dotted-capital-then-combining-dot"),
    pytest.param("ΑΣ", "ας", id="final-sigma"),
    pytest.param("ΑΣ.", "ας.", id="final-sigma-before-punctuation"),
    pytest.param("ΑΣΑ", "ασα", id="medial-sigma"),
    pytest.param("Σ", "σ", id="lone-sigma"),
    pytest.param("ŞΣ", "sς", id="sigma-after-folded-letter"),
    pytest.param("ǅemal", "ǆemal", id="titlecase-digraph"),
    pytest.param("\u1e9e", "ß", id="capital-sharp-s"),
    pytest.param("\u212aelvin", "kelvin", id="kelvin-sign"),
    pytest.param("𐐀ş𝄞", "𐐨s𝄞", id="astral"),
    pytest.param("Ünİversİte\t\n", "universite\t\n", id="mixed-with-whitespace"),
]


@pytest.mark.parametrize("text, folded", FOLD_CASES)
def test_fold_table(mod, text, folded):
    got = mod.normalize_turkish_characters(text)
    assert (type(got), got) == (str, folded)


def test_combining_dot_does_not_meet_dotted_capital(mod):
    assert mod.normalize_turkish_characters('i\u0307stanbul') != mod.normalize_turkish_characters('İstanbul')


def test_fold_keeps_length_and_gives_exact_str(mod):
    got = [(len(r) == len(s), type(r) is str) for s in ('İSTANBUL', 'Aş', 'ß', 'ΑΣ', '𐐀x', '')
           for r in [mod.normalize_turkish_characters(s)]]
    assert got == [(True, True)] * 6


FOLD_ERRORS = [
    pytest.param(None, AttributeError, "'NoneType' object has no attribute 'translate'", id="none"),
    pytest.param(5, AttributeError, "'int' object has no attribute 'translate'", id="int"),
    pytest.param(float('nan'), AttributeError, "'float' object has no attribute 'translate'", id="nan"),
    pytest.param(b'Ankara', TypeError, "a bytes-like object is required, not 'dict'",
                 id="bytes-rejects-the-table"),
    pytest.param(BadTable('x'), TypeError, "no tables here", id="str-subclass-raising"),
]


@pytest.mark.parametrize("arg, kind, message", FOLD_ERRORS)
def test_fold_errors(mod, arg, kind, message):
    with pytest.raises(kind, match=f"^{re.escape(message)}$") as raised:
        mod.normalize_turkish_characters(arg)
    assert type(raised.value) is kind


def test_fold_uses_the_methods_of_a_str_subclass(mod):
    assert mod.normalize_turkish_characters(LoudStr('İstanbul')) == "LOWER:istanbul!"
    r = mod.normalize_turkish_characters(PlainSub('ŞİŞLİ'))
    assert (type(r).__name__, r) == ("str", "sisli")


# --------------------------------------------------------------------------
# read_iller_list, read_ilceler_list

def test_name_lists(t3):
    assert t3.eval("m.read_iller_list()") == ["Ankara", "ankara", "İstanbul", "i\u0307stanbul"]
    assert t3.eval("m.read_ilceler_list()") == [
        "Kadıköy", "kadıköy", "Keçiören", "keçiören", "Çankaya", "çankaya"]


@pytest.mark.parametrize("func", ["read_iller_list", "read_ilceler_list"])
def test_name_lists_are_new_each_call(t3, func):
    got = t3.eval(
        f"(lambda a, b: (a == b, a is b, a.append('x') or m.{func}() == b))"
        f"(m.{func}(), m.{func}())")
    assert got == (True, False, True)


def test_name_lists_keep_repeats_of_the_case_folded_form(workers, impl_name):
    w = workers(impl_name, table="İl;İlçe\nankara;a\nAnkara;b\nANKARA;c\n")
    assert w.eval("m.read_iller_list()") == [
        "ANKARA", "ankara", "Ankara", "ankara", "ankara", "ankara"]


def test_extra_columns_are_ignored(workers, impl_name):
    w = workers(impl_name, table=T_EXTRA_COLUMNS)
    assert w.eval("m.read_iller_list()") == ["Ankara", "ankara", "İstanbul", "i\u0307stanbul"]
    assert w.eval("(m.find_il_for_ilce('KADIKOY'), m.is_city_in_ilcelerList('çankaya'))") == (
        "İstanbul", True)


def test_real_table_sort_order(mod):
    # code point order: ASCII letters first, a dotless or dotted I by its own code
    names = mod.read_iller_list()[::2]
    assert names.index("Aydın") < names.index("Ağrı")
    assert names.index("Iğdır") < names.index("İstanbul")
    first_non_ascii = min(names.index(n) for n in names if n[0] in "ÇİŞ")
    assert all(n[0].isascii() for n in names[:first_non_ascii])
    assert all(not n[0].isascii() for n in names[first_non_ascii:])


# --------------------------------------------------------------------------
# is_city_in_illerList, is_city_in_ilcelerList

MEMBERSHIP_CASES = [
    pytest.param("is_city_in_illerList", "ANKARA", True, id="province-upper"),
    pytest.param("is_city_in_illerList", "ankara", True, id="province-lower"),
    pytest.param("is_city_in_illerList", "ISTANBUL", True, id="province-ascii-I"),
    pytest.param("is_city_in_illerList", "İSTANBUL", True, id="province-dotted-I"),
    pytest.param("is_city_in_illerList", "ıstanbul", True, id="province-dotless-i"),
    pytest.param("is_city_in_illerList", "i\u0307stanbul", True, id="province-i-combining-dot"),
    pytest.param("is_city_in_illerList", "I\u0307STANBUL", True, id="province-I-combining-dot"),
    pytest.param("is_city_in_illerList", "Çankaya", False, id="district-is-no-province"),
    pytest.param("is_city_in_illerList", "Ankara,", False, id="punctuation-attached"),
    pytest.param("is_city_in_illerList", " Ankara", False, id="no-trimming"),
    pytest.param("is_city_in_illerList", "", False, id="empty-token"),
    pytest.param("is_city_in_ilcelerList", "CANKAYA", True, id="district-ascii-upper"),
    pytest.param("is_city_in_ilcelerList", "çankaya", True, id="district-lower"),
    pytest.param("is_city_in_ilcelerList", "KECIOREN", True, id="district-ascii"),
    pytest.param("is_city_in_ilcelerList", "KADIKÖY", True, id="district-dotless-upper"),
    pytest.param("is_city_in_ilcelerList", "Ankara", False, id="province-is-no-district"),
    pytest.param("is_city_in_ilcelerList", "Kadıköy\u0307", False, id="extra-combining-dot"),
]


@pytest.mark.parametrize("func, token, expected", MEMBERSHIP_CASES)
def test_membership_table(t3, func, token, expected):
    assert t3.call(f"m.{func}({token!r})") == ok(expected)


def test_membership_of_a_str_subclass_uses_its_methods(t3):
    t3.exec(STR_SUBCLASSES)
    # The subclass's translate appends "!", so it can never match.
    assert t3.eval("(m.is_city_in_illerList(LoudStr('Ankara')),"
                   " m.is_city_in_illerList(PlainSub('ANKARA')))") == (False, True)


# --------------------------------------------------------------------------
# find_il_for_ilce

LOOKUP_CASES = [
    pytest.param("Kadıköy", "İstanbul", id="as-stored"),
    pytest.param("KADIKÖY", "İstanbul", id="upper"),
    pytest.param("kadikoy", "İstanbul", id="ascii"),
    pytest.param("CANKAYA", "Ankara", id="ascii-upper"),
    pytest.param("YENISEHIR", "Bursa", id="first-row-wins"),
    pytest.param("Ankara", "", id="province-is-no-district"),
    pytest.param("Kadıköy ", "", id="no-trimming"),
    pytest.param("", "", id="empty"),
]


@pytest.mark.parametrize("ilce, expected", LOOKUP_CASES)
def test_lookup_table(t5, ilce, expected):
    assert t5.call(f"m.find_il_for_ilce({ilce!r})") == ok(expected)


def test_lookup_returns_the_stored_cell(t5):
    assert t5.eval("m.find_il_for_ilce('keçiören') == m.df['İl'][1]") is True


def test_district_with_combining_dot_passes_the_test_but_finds_no_row(workers, impl_name):
    w = workers(impl_name, table=T_DOTTED)
    token = "i\u0307negöl"
    assert w.eval(f"(m.is_city_in_ilcelerList({token!r}), m.find_il_for_ilce({token!r}),"
                  f" m.find_il_for_ilce('INEGOL'), m.find_il_for_ilce('İNEGÖL'))") == (
        True, "", "Bursa", "Bursa")
    # The header gives nothing, so the body pass runs.
    assert w.eval(f"m.predict_cities({token!r}, 'Merkez Bursa')") == (["Bursa"], [1])


# --------------------------------------------------------------------------
# predict_cities

PREDICT_CASES = [
    pytest.param("KADIKÖY/İSTANBUL", "anything", ["İSTANBUL", "İstanbul"], id="province-and-district"),
    pytest.param("Ankara(Çankaya)", "anything", ["Ankara"], id="parenthesis-split"),
    pytest.param("Keçiören Çankaya", "anything", ["Ankara", "Ankara"], id="two-districts-one-province"),
    pytest.param("Kadıköy", "Ankara", ["İstanbul"], id="body-not-read"),
    pytest.param("Fatura", "Merkez ofis Ankara", ["Ankara"], id="header-without-place"),
    pytest.param("", "Merkez ofis Ankara", ["Ankara"], id="empty-header"),
    pytest.param("", "Kadıköy Moda", [], id="body-ignores-districts"),
    pytest.param("", "", [], id="both-empty"),
    pytest.param("YENİŞEHİR", "", ["Bursa"], id="shared-district-first-row"),
    pytest.param("Kadıköy\\Ankara", "", ["İstanbul", "Ankara"], id="backslash-split"),
    pytest.param("ANKARA  ankara", "", ["ANKARA", "ankara"], id="double-space-no-dedup-in-header"),
    pytest.param("Ankara\tİstanbul", "x Bursa", ["Bursa"], id="tab-is-no-separator"),
    pytest.param("Çankaya) Ankara", "", ["Ankara", "Ankara"], id="closing-parenthesis-split"),
    pytest.param("Ankara, Kadıköy.", "Ankara.", [], id="punctuation-blocks-both-passes"),
]


@pytest.mark.parametrize("header, body, expected", PREDICT_CASES)
def test_predict_table(t5, header, body, expected):
    names, confs = t5.eval(f"m.predict_cities({header!r}, {body!r})")
    assert sorted(names) == sorted(expected)
    assert confs == [1] * len(expected)


def test_predict_result_shape(t5):
    got = t5.eval("(lambda r: (type(r).__name__, len(r), [type(x).__name__ for x in r],"
                  " [type(c).__name__ for c in r[1]]))(m.predict_cities('Keçiören/Ankara', ''))")
    assert got == ("tuple", 2, ["list", "list"], ["int", "int"])


BODY_DEDUP_CASES = [
    pytest.param("ANKARA ankara Ankara ANKARA", ["ANKARA", "ankara"], id="case-folded-form-collected"),
    pytest.param("Ankara ankara ANKARA Ankara", ["Ankara", "ankara"], id="as-written-first"),
    pytest.param("İstanbul ISTANBUL istanbul İstanbul", ["İstanbul", "ISTANBUL", "istanbul"],
                 id="dotted-capital-does-not-case-fold-to-i"),
    pytest.param("Ankara  Ankara İstanbul Ankara", ["Ankara", "İstanbul"], id="repeats-dropped"),
    pytest.param("ankara Ankara ANKARA", ["ankara"], id="case-folded-form-already-added"),
    pytest.param("Ankara ofis Ankara", ["Ankara"], id="repeat-after-another-word"),
    pytest.param("Ankara ankara", ["Ankara", "ankara"], id="lower-after-capital"),
]


@pytest.mark.parametrize("body, expected", BODY_DEDUP_CASES)
def test_body_pass_takes_a_province_once(t5, body, expected):
    assert t5.eval(f"m.predict_cities('', {body!r})") == (expected, [1] * len(expected))


PREDICT_ERRORS = [
    pytest.param("None, ''", err("AttributeError", "'NoneType' object has no attribute 'split'"),
                 id="header-none"),
    pytest.param("5, ''", err("AttributeError", "'int' object has no attribute 'split'"),
                 id="header-int"),
    pytest.param("'', None", err("AttributeError", "'NoneType' object has no attribute 'split'"),
                 id="body-none-read"),
    pytest.param("'Kadıköy', None", ok((["İstanbul"], [1])), id="body-none-not-read"),
]


@pytest.mark.parametrize("args, expected", PREDICT_ERRORS)
def test_predict_bad_arguments(t5, args, expected):
    assert t5.call(f"m.predict_cities({args})") == expected


# --------------------------------------------------------------------------
# Bad tables and bad arguments

KEY_IL = err("KeyError", "'İl'")
KEY_ILCE = err("KeyError", "'İlçe'")
NO_TRANSLATE_NONE = err("AttributeError", "'NoneType' object has no attribute 'translate'")
NO_TRANSLATE_FLOAT = err("AttributeError", "'float' object has no attribute 'translate'")

TABLE_ERRORS = [
    pytest.param(T_WRONG_COLUMNS, "m.read_iller_list()", KEY_IL, id="no-province-column"),
    pytest.param(T_WRONG_COLUMNS, "m.read_ilceler_list()", KEY_ILCE, id="no-district-column"),
    pytest.param(T_WRONG_COLUMNS, "m.is_city_in_illerList('Ankara')", KEY_IL, id="test-no-column"),
    pytest.param(T_WRONG_COLUMNS, "m.find_il_for_ilce('Çankaya')", KEY_ILCE, id="lookup-no-column"),
    pytest.param(T_WRONG_COLUMNS, "m.predict_cities('Ankara', '')", KEY_IL, id="predict-no-column"),
    pytest.param(T_DISTRICTS_ONLY, "m.find_il_for_ilce('CANKAYA')", KEY_IL, id="province-read-on-match"),
    pytest.param(T_DISTRICTS_ONLY, "m.find_il_for_ilce('Moda')", ok(""), id="province-not-read"),
    pytest.param(T_DISTRICTS_ONLY, "m.is_city_in_ilcelerList('CANKAYA')", ok(True), id="district-only-test"),
    pytest.param(T_EMPTY, "(m.read_iller_list(), m.read_ilceler_list())", ok(([], [])), id="empty-lists"),
    pytest.param(T_EMPTY, "(m.is_city_in_illerList('Ankara'), m.is_city_in_ilcelerList(''))",
                 ok((False, False)), id="empty-tests"),
    pytest.param(T_EMPTY, "m.find_il_for_ilce(None)", ok(""), id="empty-lookup-never-folds"),
    pytest.param(T_EMPTY, "m.find_il_for_ilce(42)", ok(""), id="empty-lookup-int"),
    pytest.param(T_EMPTY, "m.find_il_for_ilce('Kadıköy')", ok(""), id="empty-lookup-district"),
    pytest.param(T_EMPTY, "m.is_city_in_illerList(None)", NO_TRANSLATE_NONE, id="empty-test-still-folds"),
    pytest.param(T_EMPTY, "m.predict_cities('Ankara', 'Ankara')", ok(([], [])), id="empty-predict"),
    pytest.param(TABLE_THREE, "m.is_city_in_illerList(None)", NO_TRANSLATE_NONE, id="test-none"),
    pytest.param(TABLE_THREE, "m.is_city_in_ilcelerList(7)",
                 err("AttributeError", "'int' object has no attribute 'translate'"), id="test-int"),
    pytest.param(TABLE_THREE, "m.find_il_for_ilce(None)", NO_TRANSLATE_NONE, id="lookup-none"),
    pytest.param(T_HOLES, "m.find_il_for_ilce('Çankaya')", ok("Ankara"), id="hole-after-match"),
    pytest.param(T_HOLES, "m.find_il_for_ilce('Kadıköy')", NO_TRANSLATE_FLOAT, id="hole-before-match"),
    pytest.param(T_HOLES, "m.find_il_for_ilce(None)", NO_TRANSLATE_NONE, id="argument-after-first-cell"),
    pytest.param(T_HOLE_FIRST, "m.find_il_for_ilce(None)", NO_TRANSLATE_FLOAT, id="cell-before-argument"),
    pytest.param(T_ONE_EMPTY_PROVINCE, "m.read_iller_list()",
                 err("AttributeError", "'float' object has no attribute 'casefold'"), id="lone-hole-casefold"),
    pytest.param(T_ONE_EMPTY_PROVINCE, "m.is_city_in_ilcelerList('çankaya')", ok(True),
                 id="other-column-unaffected"),
]


@pytest.mark.parametrize("table, expr, expected", TABLE_ERRORS)
def test_bad_tables(workers, impl_name, table, expr, expected):
    assert workers(impl_name, table=table).call(expr) == expected


@pytest.mark.parametrize("expr", [
    pytest.param("m.read_iller_list()", id="province-list"),
    pytest.param("m.read_ilceler_list()", id="district-list"),
    pytest.param("m.is_city_in_illerList('Ankara')", id="province-test"),
    pytest.param("m.is_city_in_ilcelerList('Çankaya')", id="district-test"),
    pytest.param("m.predict_cities('Kadıköy', '')", id="predict"),
])
def test_sort_of_a_hole_raises_type_error(workers, impl_name, expr):
    kind, *rest = workers(impl_name, table=T_HOLES).call(expr)
    assert kind == "err" and rest[0] == "TypeError" and rest[1] in SORT_FLOAT_STR


@pytest.mark.parametrize("expr", [
    pytest.param("m.read_iller_list()", id="province-list"),
    pytest.param("m.is_city_in_ilcelerList('Çankaya')", id="district-test"),
    pytest.param("m.find_il_for_ilce('Çankaya')", id="lookup"),
    pytest.param("m.predict_cities('Çankaya', '')", id="predict"),
    pytest.param("m.predict_cities('', 'Ankara')", id="predict-body"),
])
def test_missing_df_is_a_name_error(t5, expr):
    assert t5.call_patched(expr, df=None) == err("NameError", "name 'df' is not defined")


# --------------------------------------------------------------------------
# Rebinding the module's globals is seen by the next call

REBIND_CASES = [
    pytest.param({"normalize_turkish_characters": "lambda s: 'same'"},
                 "(m.is_city_in_illerList('zzz'), m.is_city_in_ilcelerList('zzz'),"
                 " m.find_il_for_ilce('zzz'))", (True, True, "Ankara"), id="fold"),
    pytest.param({"normalize_turkish_characters": "str.upper"},
                 "(m.is_city_in_illerList('ANKARA'), m.is_city_in_illerList('ISTANBUL'),"
                 " m.find_il_for_ilce('KADIKÖY'))", (True, False, "İstanbul"), id="fold-upper"),
    pytest.param({"read_iller_list": "lambda: ['Zonguldak']"},
                 "(m.is_city_in_illerList('ZONGULDAK'), m.is_city_in_illerList('Ankara'),"
                 " m.predict_cities('zonguldak', ''))", (True, False, (["zonguldak"], [1])),
                 id="province-list"),
    pytest.param({"read_ilceler_list": "lambda: ('Moda',)"},
                 "(m.is_city_in_ilcelerList('MODA'), m.is_city_in_ilcelerList('Çankaya'))",
                 (True, False), id="district-list"),
    pytest.param({"df": "pd.DataFrame({'İl': ['Rize'], 'İlçe': ['Ardeşen']})"},
                 "(m.read_iller_list(), m.is_city_in_illerList('RIZE'), m.find_il_for_ilce('ardesen'),"
                 " m.predict_cities('Ardeşen', ''), m.is_city_in_illerList('Ankara'))",
                 (["Rize", "rize"], True, "Rize", (["Rize"], [1]), False), id="df"),
    pytest.param({"is_city_in_illerList": "lambda t: t == 'Fatura'"},
                 "m.predict_cities('Fatura Ankara', '')", (["Fatura"], [1]), id="province-test"),
    pytest.param({"is_city_in_ilcelerList": "lambda t: t == 'Moda'",
                  "find_il_for_ilce": "lambda t: t + ' ili'"},
                 "m.predict_cities('Moda', '')", (["Moda ili"], [1]), id="district-test-and-lookup"),
    pytest.param({"find_il_for_ilce": "lambda t: ''"},
                 "m.predict_cities('Kadıköy', 'Bursa')", (["Bursa"], [1]), id="lookup-empty"),
    pytest.param({"is_city_in_illerList": "lambda t: [t] if t == 'Ankara' else []"},
                 "m.predict_cities('', 'Ankara ANKARA Ankara')", (["Ankara"], [1]),
                 id="truth-of-any-object"),
]


@pytest.mark.parametrize("patches, expr, expected", REBIND_CASES)
def test_rebound_globals_are_used(t5, patches, expr, expected):
    assert t5.call_patched(expr, **patches) == ok(expected)
    # and the module's own functions are back in force afterwards
    assert t5.eval("(m.is_city_in_illerList('zzz'), m.find_il_for_ilce('KADIKOY'))") == (
        False, "İstanbul")


def test_rebinding_between_calls_takes_effect_at_once(t5):
    with t5.rebound("normalize_turkish_characters"):
        assert t5.eval("m.is_city_in_illerList('Ankara')") is True
        t5.exec("m.normalize_turkish_characters = lambda s: s")
        assert t5.eval("(m.is_city_in_illerList('Ankara'), m.is_city_in_illerList('ANKARA'))") == (
            True, False)
    assert t5.eval("m.is_city_in_illerList('ANKARA')") is True


# --------------------------------------------------------------------------
# Editing the table is seen by the next call (real table)

@pytest.fixture
def edited(mod):
    """``mod`` with a copy of its table bound as ``df`` (put back afterwards)."""
    original = mod.df
    with rebound(mod, df=original.copy()):
        yield mod, original


def answer(thunk):
    try:
        return ok(thunk())
    except Exception as exc:
        return err(type(exc).__name__, str(exc))


def test_cell_edits_are_seen_at_once(edited):
    m, _ = edited
    probe = lambda: (m.is_city_in_ilcelerList('YENIKOYX'), m.is_city_in_illerList('yeniil'),  # noqa: E731
                     m.find_il_for_ilce('yeniköyx'), m.predict_cities('Yeniköyx', ''))
    assert probe() == (False, False, "", ([], []))
    m.df.at[0, 'İlçe'] = 'Yeniköyx'
    assert probe() == (True, False, "Adana", (["Adana"], [1]))
    m.df.at[0, 'İl'] = 'Yeniil'
    assert probe() == (True, True, "Yeniil", (["Yeniil"], [1]))
    assert m.predict_cities('', 'x YENIIL y') == (["YENIIL"], [1])
    m.df.at[0, 'İl'] = 'Adana'
    m.df.at[0, 'İlçe'] = 'Aladağ'
    assert probe() == (False, False, "", ([], []))


def test_column_of_equal_new_strings_and_then_one_change(edited):
    m, _ = edited
    probe = lambda: (m.find_il_for_ilce('KADIKOY'), m.is_city_in_illerList('ISTANBUL'))  # noqa: E731
    assert probe() == ("İstanbul", True)
    m.df['İl'] = [''.join(list(s)) for s in m.df['İl']]
    assert probe() == ("İstanbul", True)
    m.df['İl'] = ['Byzantion' if s == 'İstanbul' else s for s in m.df['İl']]
    assert probe() == ("Byzantion", False)


def test_hole_put_into_the_table(edited):
    m, _ = edited
    m.df.at[5, 'İlçe'] = float('nan')
    kind, *rest = answer(lambda: m.is_city_in_ilcelerList('Kadıköy'))
    assert kind == "err" and rest[0] == "TypeError" and rest[1] in SORT_FLOAT_STR
    assert answer(lambda: m.find_il_for_ilce('ALADAG')) == ok("Adana")  # row 0, before the hole
    assert answer(lambda: m.find_il_for_ilce('KADIKOY')) == NO_TRANSLATE_FLOAT
    assert answer(lambda: m.is_city_in_illerList('Ankara')) == ok(True)


def test_empty_string_cell_is_no_province_for_the_prediction(edited):
    m, _ = edited
    m.df.loc[m.df['İlçe'] == 'Kadıköy', 'İl'] = ''
    assert (m.find_il_for_ilce('Kadıköy'), m.predict_cities('Kadıköy', 'Bursa')) == (
        "", (["Bursa"], [1]))


@pytest.mark.parametrize("convert", [
    pytest.param(lambda t: t.astype('string'), id="string-dtype"),
    pytest.param(lambda t: t.astype('category'), id="category-dtype"),
    pytest.param(lambda t: t.iloc[::-1].reset_index(drop=True), id="reversed-rows"),
    pytest.param(lambda t: t[['İlçe', 'İl']], id="columns-swapped"),
])
def test_other_column_storage(edited, convert):
    m, original = edited
    m.df = convert(original)
    got = (m.is_city_in_illerList('ISTANBUL'), m.is_city_in_ilcelerList('kadikoy'),
           m.find_il_for_ilce('KADIKÖY'), m.predict_cities('Moda/Kadıköy/İSTANBUL', '')[1],
           m.read_iller_list()[:4])
    assert got == (True, True, "İstanbul", [1, 1], ["Adana", "adana", "Adıyaman", "adıyaman"])


def test_missing_value_of_the_string_dtype(edited):
    import pandas as pd
    m, original = edited
    m.df = original.astype('string')
    m.df.at[3, 'İl'] = pd.NA
    kind, *rest = answer(lambda: m.is_city_in_illerList('Ankara'))
    assert kind == "err" and rest[0] == "TypeError"
