"""Worked examples of every function, run on the native module and on the
plain-Python model alike."""

import pytest

ALL_LABELS = ["ip address", "date", "time", "time_zone", "ip port"]

TABLE_THREE = "İl;İlçe\nAnkara;Çankaya\nAnkara;Keçiören\nİstanbul;Kadıköy\n"
TABLE_FIVE = TABLE_THREE + "Bursa;Yenişehir\nMersin;Yenişehir\n"
# A district written with the capital I with dot above, for the lookup that
# finds no row although the district test passes.
TABLE_DOTTED = TABLE_FIVE + "İzmir;İnciraltı\n"


def items(records):
    """Records as lists of (key, value) pairs, so that key order counts."""
    return [list(r.items()) for r in records]


@pytest.fixture(params=["native", "model"])
def three(request, workers):
    return workers(request.param, table=TABLE_THREE)


@pytest.fixture(params=["native", "model"])
def five(request, workers):
    return workers(request.param, table=TABLE_FIVE)


# --------------------------------------------------------------------------
# Turkish character folding

FOLD_CASES = [
    ("İSTANBUL", "istanbul"), ("ISTANBUL", "istanbul"), ("ıstanbul", "istanbul"),
    ("ŞANLIURFA", "sanliurfa"), ("Iğdır", "igdir"), ("KAHRAMANMARAŞ", "kahramanmaras"),
    ("Çankaya", "cankaya"), ("Kadıköy (34)", "kadikoy (34)"), ("Â", "â"), ("", ""),
    ("çğıöşüÇĞİÖŞÜ", "cgiosucgiosu"), ("0-9 .,;/\\()", "0-9 .,;/\\()"),
    ("i\u0307stanbul", "i\u0307stanbul"),
]


@pytest.mark.parametrize("text, folded", [pytest.param(t, f, id=repr(t)) for t, f in FOLD_CASES])
def test_normalize_turkish_characters(impl, text, folded):
    assert impl.eval(f"m.normalize_turkish_characters({text!r})") == folded


def test_combining_dot_does_not_meet_dotted_capital(impl):
    assert impl.eval("m.normalize_turkish_characters('i\u0307stanbul')"
                     " != m.normalize_turkish_characters('İstanbul')")


# --------------------------------------------------------------------------
# Province and district lists

def test_read_iller_list(three):
    assert three.eval("m.read_iller_list()") == ["Ankara", "ankara", "İstanbul", "i\u0307stanbul"]


def test_read_ilceler_list(three):
    assert three.eval("m.read_ilceler_list()") == \
        ["Kadıköy", "kadıköy", "Keçiören", "keçiören", "Çankaya", "çankaya"]


MEMBERSHIP_CASES = [
    *[("is_city_in_illerList", t, True) for t in
      ["ANKARA", "ISTANBUL", "İSTANBUL", "ıstanbul", "i\u0307stanbul"]],
    *[("is_city_in_illerList", t, False) for t in ["Çankaya", "Ankara,", ""]],
    *[("is_city_in_ilcelerList", t, True) for t in ["CANKAYA", "çankaya", "KECIOREN"]],
    ("is_city_in_ilcelerList", "Ankara", False),
]


@pytest.mark.parametrize("func, token, expected",
                         [pytest.param(f, t, e, id=f"{f}-{t!r}") for f, t, e in MEMBERSHIP_CASES])
def test_membership(three, func, token, expected):
    assert three.eval(f"m.{func}({token!r})") is expected


@pytest.mark.parametrize("func", ["read_iller_list", "read_ilceler_list"])
def test_lists_are_new_each_call(three, func):
    three.exec(f"_uq_a = m.{func}(); _uq_b = m.{func}(); _uq_a.append('x')")
    assert three.eval(f"(_uq_a is _uq_b, m.{func}() == _uq_b, _uq_a == _uq_b)") == \
        (False, True, False)


def test_real_table_sort_order(impl):
    names = impl.eval("m.read_iller_list()[::2]")
    assert names.index("Aydın") < names.index("Ağrı")
    assert names.index("Iğdır") < names.index("İstanbul")
    first_non_ascii = min(names.index(n) for n in names if n[0] in "ÇİŞ")
    assert all(n[0].isascii() for n in names[:first_non_ascii])
    assert all(not n[0].isascii() for n in names[first_non_ascii:])


# --------------------------------------------------------------------------
# District to province lookup

LOOKUP_CASES = [
    ("Kadıköy", "İstanbul"), ("KADIKÖY", "İstanbul"), ("kadikoy", "İstanbul"),
    ("CANKAYA", "Ankara"), ("YENISEHIR", "Bursa"), ("Ankara", ""), ("Kadıköy ", ""),
]


@pytest.mark.parametrize("ilce, il", [pytest.param(a, b, id=repr(a)) for a, b in LOOKUP_CASES])
def test_find_il_for_ilce(five, ilce, il):
    assert five.eval(f"m.find_il_for_ilce({ilce!r})") == il


@pytest.mark.parametrize("arg", ["'Kadıköy'", "None", "42"])
def test_find_il_for_ilce_empty_table(impl_name, workers, arg):
    w = workers(impl_name, table="İl;İlçe\n")
    assert w.eval(f"m.find_il_for_ilce({arg})") == ""


def test_dotted_district_passes_test_but_finds_no_row(impl_name, workers):
    w = workers(impl_name, table=TABLE_DOTTED)
    assert w.eval("(m.is_city_in_ilcelerList('i\u0307nciraltı'),"
                  " m.find_il_for_ilce('i\u0307nciraltı'), m.find_il_for_ilce('İNCİRALTI'))") == \
        (True, "", "İzmir")


# --------------------------------------------------------------------------
# City prediction

CITY_CASES = [
    pytest.param("KADIKÖY/İSTANBUL", "anything", ["İSTANBUL", "İstanbul"],
                 id="province-token-and-district"),
    pytest.param("Ankara(Çankaya)", "anything", ["Ankara"], id="split-at-parenthesis"),
    pytest.param("Keçiören Çankaya", "anything", ["Ankara", "Ankara"], id="two-districts"),
    pytest.param("Kadıköy", "Ankara", ["İstanbul"], id="body-pass-skipped"),
    pytest.param("Fatura", "Merkez ofis Ankara", ["Ankara"], id="header-names-no-place"),
    pytest.param("", "Merkez ofis Ankara", ["Ankara"], id="empty-header"),
    pytest.param("", "Kadıköy Moda", [], id="district-in-body-ignored"),
    pytest.param("", "", [], id="both-empty"),
    # The body pass adds a province token only when neither the token nor
    # its case-folded form is among the tokens it has already added.
    pytest.param("", "Ankara ofis Ankara", ["Ankara"], id="body-repeat-added-once"),
    pytest.param("", "ankara Ankara ANKARA", ["ankara"], id="body-casefold-already-added"),
    pytest.param("", "Ankara ankara", ["Ankara", "ankara"], id="body-lower-after-capital"),
]


@pytest.mark.parametrize("header, body, expected", CITY_CASES)
def test_predict_cities(five, header, body, expected):
    result = five.eval(f"m.predict_cities({header!r}, {body!r})")
    assert type(result) is tuple and len(result) == 2
    sehirler, conf = result
    # The order of the header pass follows a hash set and is not fixed.
    assert sorted(sehirler) == sorted(expected)
    assert conf == [1] * len(expected)


def test_dotted_district_header_falls_back_to_body(impl_name, workers):
    w = workers(impl_name, table=TABLE_DOTTED)
    assert w.eval("m.predict_cities('i\u0307nciraltı', 'Merkez Ankara')") == (["Ankara"], [1])
