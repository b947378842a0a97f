"""Argument binding of the module functions: messages and the order of the
checks, keyword matching, and the two functions without parameters."""

import importlib.util

import pytest

# Calls with keyword names that are not str need _testcapi's vectorcall, which
# not every interpreter carries (python.org's embeddable distribution has none).
needs_testcapi = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                    reason="needs _testcapi, which this interpreter lacks")

PARAMS = {
    "replace_chars": ["entity"],
    "check_entity": ["entity"],
    "RegExp_Predict": ["input_text", "regex_labels"],
    "calculate_score": ["ent1", "ent2", "lines_dict", "len_ip_addresses"],
    "find_il_for_ilce": ["ilce"],
    "normalize_turkish_characters": ["s"],
    "is_city_in_illerList": ["city_name"],
    "is_city_in_ilcelerList": ["city_name"],
    "predict_cities": ["header_text", "all_text"],
}
NO_PARAMS = ["read_iller_list", "read_ilceler_list"]

ENTITY = "{'label': 'ip port', 'text': 'port 8080', 'start': 3, 'end': 12, 'score': 0.5, 'line': 2}"
ENT1 = "{'line': 2, 'start': 40}"
ENT2 = "{'line': 4, 'start': 95}"
LINES = "[{'line_num': 2, 'bbox': [10, 120, 300, 140]}, {'line_num': 4, 'bbox': [12, 180, 280, 200]}]"
TEXT = "'Server 192.168.1.10 port 443 at 12.05.2023 14:30 UTC+3'"
LABELS = "['ip port', 'date', 'ip address']"


def count_msg(name, given):
    n = len(PARAMS[name])
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def multiple_msg(name, kw):
    return f"{name}() got multiple values for keyword argument '{kw}'"


def unexpected_msg(name, kw):
    return f"{name}() got an unexpected keyword argument '{kw}'"


def not_strings_msg(name):
    return f"{name}() keywords must be strings"


def _generic_cases():
    for name, params in PARAMS.items():
        n = len(params)
        nones = ", ".join(["None"] * (n + 1))
        all_kw = ", ".join(f"{p}=None" for p in params)
        yield pytest.param(f"m.{name}()", count_msg(name, 0), id=f"{name}-no-args")
        yield pytest.param(f"m.{name}({nones})", count_msg(name, n + 1), id=f"{name}-too-many")
        yield pytest.param(f"m.{name}({nones}, {params[0]}=None)", count_msg(name, n + 1),
                           id=f"{name}-too-many-with-keyword")
        yield pytest.param(f"m.{name}({all_kw}, zz=None)", unexpected_msg(name, "zz"),
                           id=f"{name}-all-by-keyword-plus-unknown")
        yield pytest.param(f"m.{name}({', '.join(['None'] * n)}, {params[0]}=None)",
                           multiple_msg(name, params[0]), id=f"{name}-positional-and-keyword")
        yield pytest.param(f"m.{name}(zz=None)", count_msg(name, 0), id=f"{name}-only-unknown")


CS = "calculate_score"
RC = "replace_chars"
SPECIFIC_CASES = [
    pytest.param("m.calculate_score(1, 2, 3)", count_msg(CS, 3), id="score-three-positional"),
    pytest.param("m.calculate_score(1, 2, 3, 4, 5)", count_msg(CS, 5), id="score-five-positional"),
    pytest.param("m.calculate_score(1, 2, 3, 4, 5, foo=1)", count_msg(CS, 5),
                 id="score-five-positional-unknown-keyword"),
    pytest.param("m.calculate_score(1, 2, lines_dict=3)", count_msg(CS, 3),
                 id="score-missing-last-parameter"),
    pytest.param("m.calculate_score(ent2=2, lines_dict=3, len_ip_addresses=4)", count_msg(CS, 0),
                 id="score-missing-first-parameter"),
    pytest.param("m.calculate_score(1, lines_dict=3, len_ip_addresses=4)", count_msg(CS, 1),
                 id="score-gap-at-position-1"),
    pytest.param("m.calculate_score(ent1=1, ent2=2, len_ip_addresses=4)", count_msg(CS, 2),
                 id="score-gap-at-position-2-no-positional"),
    pytest.param("m.calculate_score(1, 2, 3, foo=1)", count_msg(CS, 3),
                 id="score-missing-before-unknown"),
    pytest.param("m.calculate_score(1, 2, 3, 4, foo=1)", unexpected_msg(CS, "foo"),
                 id="score-complete-plus-unknown"),
    pytest.param("m.calculate_score(1, 2, 3, 4, ent1=1)", multiple_msg(CS, "ent1"),
                 id="score-complete-plus-first-again"),
    pytest.param("m.calculate_score(1, ent2=2, lines_dict=3, len_ip_addresses=4, ent1=1)",
                 multiple_msg(CS, "ent1"), id="score-keyword-repeats-positional-last"),
    pytest.param("m.calculate_score(1, ent1=1, foo=1, ent2=2, lines_dict=3, len_ip_addresses=4)",
                 multiple_msg(CS, "ent1"), id="score-first-offender-multiple"),
    pytest.param("m.calculate_score(1, foo=1, ent1=1, ent2=2, lines_dict=3, len_ip_addresses=4)",
                 unexpected_msg(CS, "foo"), id="score-first-offender-unknown"),
    pytest.param("m.calculate_score(1, 2, ent2=2, lines_dict=3, len_ip_addresses=4)",
                 multiple_msg(CS, "ent2"), id="score-second-positional-again"),
    pytest.param("m.replace_chars()", count_msg(RC, 0), id="replace-no-args"),
    pytest.param("m.replace_chars(1, entity=1)", multiple_msg(RC, "entity"),
                 id="replace-positional-and-keyword"),
    pytest.param("m.replace_chars(1, foo=1)", unexpected_msg(RC, "foo"),
                 id="replace-unknown-keyword"),
    pytest.param("m.replace_chars(foo=1)", count_msg(RC, 0), id="replace-only-unknown"),
    pytest.param("m.replace_chars(Entity=1)", count_msg(RC, 0), id="replace-keyword-case-differs"),
    pytest.param("m.RegExp_Predict('x')", count_msg("RegExp_Predict", 1), id="predict-one-given"),
    pytest.param("m.RegExp_Predict(regex_labels=[])", count_msg("RegExp_Predict", 0),
                 id="predict-only-second-keyword"),
]


@pytest.mark.parametrize("expr, message", list(_generic_cases()) + SPECIFIC_CASES)
def test_binding_errors(native, expr, message):
    answer = native.request("eval", expr)
    assert (answer["status"], answer["type"], answer["message"]) == ("err", "TypeError", message)
    name = expr[2:expr.index("(")]
    assert [n for _, n, _ in answer["entries"]] == ["<module>", f"utils_quenlark_v3_3.{name}"]


NONSTR_CASES = [
    pytest.param(RC, f"({ENTITY}, 1)", "(5,)", not_strings_msg(RC), id="after-positional"),
    pytest.param(RC, f"({ENTITY},)", "(None,)", count_msg(RC, 0), id="missing-parameter-first"),
    pytest.param(CS, "(1, 2, 3, 4, 5)", "(b'x',)", not_strings_msg(CS), id="bytes-name"),
    pytest.param(RC, f"({ENTITY}, 1, 2)", "('foo', 5)", unexpected_msg(RC, "foo"),
                 id="unknown-before-non-string"),
    pytest.param(RC, f"({ENTITY}, 1, 2)", "(5, 'foo')", not_strings_msg(RC),
                 id="non-string-before-unknown"),
    pytest.param(CS, "(1, 2, 3, 4, 5)", "('ent2', 'lines_dict', 'len_ip_addresses', 7)",
                 not_strings_msg(CS), id="after-keyword-filled"),
]


@needs_testcapi
@pytest.mark.parametrize("name, args, kwnames, message", NONSTR_CASES)
def test_non_string_keyword_names(native, name, args, kwnames, message):
    answer = native.request(
        "eval", f"__import__('_testcapi').pyobject_vectorcall(m.{name}, {args}, {kwnames})")
    assert (answer["status"], answer["type"], answer["message"]) == ("err", "TypeError", message)
    assert [n for _, n, _ in answer["entries"]][-1] == f"utils_quenlark_v3_3.{name}"


@needs_testcapi
def test_keyword_names_matched_by_equality(native):
    native.exec("class _UqStr(str): pass")
    vc = "__import__('_testcapi').pyobject_vectorcall"
    expected = native.eval(f"m.replace_chars({ENTITY})")
    calls = [
        f"{vc}(m.replace_chars, ({ENTITY},), (''.join(['ent', 'ity']),))",
        f"{vc}(m.replace_chars, ({ENTITY},), (_UqStr('entity'),))",
        # The same name twice: the second is accepted again as a keyword
        # that names a parameter filled by keyword.
        f"{vc}(m.replace_chars, ({ENTITY}, {ENTITY}), ('entity', 'entity'))",
    ]
    assert [native.call(c) for c in calls] == [("ok", expected)] * len(calls)


EQUIVALENT_CALLS = [
    pytest.param(f"m.replace_chars(entity={ENTITY})", f"m.replace_chars({ENTITY})",
                 id="replace-by-keyword"),
    pytest.param(f"m.replace_chars(**{{''.join(['ent', 'ity']): {ENTITY}}})",
                 f"m.replace_chars({ENTITY})", id="replace-by-runtime-built-keyword"),
    pytest.param(f"m.check_entity(entity={ENTITY})", f"m.check_entity({ENTITY})",
                 id="check-by-keyword"),
    pytest.param(f"m.RegExp_Predict(regex_labels={LABELS}, input_text={TEXT})",
                 f"m.RegExp_Predict({TEXT}, {LABELS})", id="predict-keywords-reversed"),
    pytest.param(f"m.RegExp_Predict({TEXT}, regex_labels={LABELS})",
                 f"m.RegExp_Predict({TEXT}, {LABELS})", id="predict-mixed"),
    pytest.param(f"m.calculate_score(len_ip_addresses=1, lines_dict={LINES}, ent2={ENT2}, "
                 f"ent1={ENT1})", f"m.calculate_score({ENT1}, {ENT2}, {LINES}, 1)",
                 id="score-keywords-reversed"),
    pytest.param(f"m.calculate_score({ENT1}, {ENT2}, len_ip_addresses=2, lines_dict={LINES})",
                 f"m.calculate_score({ENT1}, {ENT2}, {LINES}, 2)", id="score-mixed"),
    pytest.param("m.normalize_turkish_characters(s='İSTANBUL')",
                 "m.normalize_turkish_characters('İSTANBUL')", id="normalize-by-keyword"),
    pytest.param("m.find_il_for_ilce(ilce='Çankaya')", "m.find_il_for_ilce('Çankaya')",
                 id="lookup-by-keyword"),
    pytest.param("m.is_city_in_illerList(city_name='ANKARA')", "m.is_city_in_illerList('ANKARA')",
                 id="province-test-by-keyword"),
    pytest.param("m.is_city_in_ilcelerList(city_name='Kadıköy')",
                 "m.is_city_in_ilcelerList('Kadıköy')", id="district-test-by-keyword"),
    pytest.param("m.predict_cities(all_text='Merkez Ankara', header_text='')",
                 "m.predict_cities('', 'Merkez Ankara')", id="cities-keywords-reversed"),
]


@pytest.mark.parametrize("keyword_call, positional_call", EQUIVALENT_CALLS)
def test_keyword_call_equals_positional(impl, keyword_call, positional_call):
    by_keyword = impl.call(keyword_call)
    assert by_keyword[0] == "ok", by_keyword
    assert by_keyword == impl.call(positional_call)


NO_PARAM_CASES = [
    ("({name}(1))", "{name}() takes no arguments (1 given)"),
    ("({name}(1, 2))", "{name}() takes no arguments (2 given)"),
    ("({name}(x=1))", "{name}() takes no keyword arguments"),
    ("({name}(1, x=1))", "{name}() takes no keyword arguments"),
]


@pytest.mark.parametrize("name", NO_PARAMS)
@pytest.mark.parametrize("template, message", [pytest.param(t, msg, id=t[1:-1].format(name="f"))
                                               for t, msg in NO_PARAM_CASES])
def test_no_parameter_functions(native, name, template, message):
    answer = native.request("eval", template.format(name=f"m.{name}"))
    assert (answer["type"], answer["message"]) == ("TypeError", message.format(name=name))
    # These errors come before the function runs: no entry of the module's.
    assert [n for _, n, _ in answer["entries"]] == ["<module>"]


@needs_testcapi
@pytest.mark.parametrize("name", NO_PARAMS)
def test_no_parameter_functions_keyword_check_first(native, name):
    vc = "__import__('_testcapi').pyobject_vectorcall"
    assert native.call(f"{vc}(m.{name}, (1, 2), (5,))") == \
        ("err", "TypeError", f"{name}() takes no keyword arguments")


@pytest.mark.parametrize("name", NO_PARAMS)
def test_no_parameter_functions_empty_keywords(impl, name):
    assert impl.call(f"m.{name}(**{{}})") == impl.call(f"m.{name}()")
