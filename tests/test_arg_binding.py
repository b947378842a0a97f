"""Argument binding of the module functions: messages and the order of the
checks, keyword matching, and the two functions without parameters.

The calls run in the test process (``native_mod``, ``mod``)."""

import importlib.util
import traceback

import pytest

from support.direct import outcome, snap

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


def entity():
    return {'label': 'ip port', 'text': 'port 8080', 'start': 3, 'end': 12, 'score': 0.5, 'line': 2}


ENT1 = {'line': 2, 'start': 40}
ENT2 = {'line': 4, 'start': 95}
LINES = [{'line_num': 2, 'bbox': [10, 120, 300, 140]}, {'line_num': 4, 'bbox': [12, 180, 280, 200]}]
TEXT = 'Server 192.168.1.10 port 443 at 12.05.2023 14:30 UTC+3'
LABELS = ['ip port', 'date', 'ip address']


def failure(thunk):
    """The exception that ``thunk()`` raises and the names of the frames of its
    traceback below the call's own frame (the module's entry among them)."""
    try:
        thunk()
    except Exception as exc:
        names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        return exc, names[2:]
    pytest.fail("no exception raised")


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
        nones = (None,) * (n + 1)
        all_kw = {p: None for p in params}
        yield pytest.param(name, (), {}, count_msg(name, 0), id=f"{name}-no-args")
        yield pytest.param(name, nones, {}, count_msg(name, n + 1), id=f"{name}-too-many")
        yield pytest.param(name, nones, {params[0]: None}, count_msg(name, n + 1),
                           id=f"{name}-too-many-with-keyword")
        yield pytest.param(name, (), {**all_kw, "zz": None}, unexpected_msg(name, "zz"),
                           id=f"{name}-all-by-keyword-plus-unknown")
        yield pytest.param(name, (None,) * n, {params[0]: None},
                           multiple_msg(name, params[0]), id=f"{name}-positional-and-keyword")
        yield pytest.param(name, (), {"zz": None}, count_msg(name, 0), id=f"{name}-only-unknown")


CS = "calculate_score"
RC = "replace_chars"
SPECIFIC_CASES = [
    pytest.param(CS, (1, 2, 3), {}, count_msg(CS, 3), id="score-three-positional"),
    pytest.param(CS, (1, 2, 3, 4, 5), {}, count_msg(CS, 5), id="score-five-positional"),
    pytest.param(CS, (1, 2, 3, 4, 5), dict(foo=1), count_msg(CS, 5),
                 id="score-five-positional-unknown-keyword"),
    pytest.param(CS, (1, 2), dict(lines_dict=3), count_msg(CS, 3),
                 id="score-missing-last-parameter"),
    pytest.param(CS, (), dict(ent2=2, lines_dict=3, len_ip_addresses=4), count_msg(CS, 0),
                 id="score-missing-first-parameter"),
    pytest.param(CS, (1,), dict(lines_dict=3, len_ip_addresses=4), count_msg(CS, 1),
                 id="score-gap-at-position-1"),
    pytest.param(CS, (), dict(ent1=1, ent2=2, len_ip_addresses=4), count_msg(CS, 2),
                 id="score-gap-at-position-2-no-positional"),
    pytest.param(CS, (1, 2, 3), dict(foo=1), count_msg(CS, 3),
                 id="score-missing-before-unknown"),
    pytest.param(CS, (1, 2, 3, 4), dict(foo=1), unexpected_msg(CS, "foo"),
                 id="score-complete-plus-unknown"),
    pytest.param(CS, (1, 2, 3, 4), dict(ent1=1), multiple_msg(CS, "ent1"),
                 id="score-complete-plus-first-again"),
    pytest.param(CS, (1,), dict(ent2=2, lines_dict=3, len_ip_addresses=4, ent1=1),
                 multiple_msg(CS, "ent1"), id="score-keyword-repeats-positional-last"),
    pytest.param(CS, (1,), dict(ent1=1, foo=1, ent2=2, lines_dict=3, len_ip_addresses=4),
                 multiple_msg(CS, "ent1"), id="score-first-offender-multiple"),
    pytest.param(CS, (1,), dict(foo=1, ent1=1, ent2=2, lines_dict=3, len_ip_addresses=4),
                 unexpected_msg(CS, "foo"), id="score-first-offender-unknown"),
    pytest.param(CS, (1, 2), dict(ent2=2, lines_dict=3, len_ip_addresses=4),
                 multiple_msg(CS, "ent2"), id="score-second-positional-again"),
    pytest.param(RC, (), {}, count_msg(RC, 0), id="replace-no-args"),
    pytest.param(RC, (1,), dict(entity=1), multiple_msg(RC, "entity"),
                 id="replace-positional-and-keyword"),
    pytest.param(RC, (1,), dict(foo=1), unexpected_msg(RC, "foo"),
                 id="replace-unknown-keyword"),
    pytest.param(RC, (), dict(foo=1), count_msg(RC, 0), id="replace-only-unknown"),
    pytest.param(RC, (), dict(Entity=1), count_msg(RC, 0), id="replace-keyword-case-differs"),
    pytest.param("RegExp_Predict", ('x',), {}, count_msg("RegExp_Predict", 1), id="predict-one-given"),
    pytest.param("RegExp_Predict", (), dict(regex_labels=[]), count_msg("RegExp_Predict", 0),
                 id="predict-only-second-keyword"),
]


@pytest.mark.parametrize("name, args, kwargs, message", list(_generic_cases()) + SPECIFIC_CASES)
def test_binding_errors(native_mod, name, args, kwargs, message):
    function = getattr(native_mod, name)
    exc, names = failure(lambda: function(*args, **kwargs))
    assert (type(exc), str(exc)) == (TypeError, message)
    # the module's own entry, right below the call
    assert names == [f"utils_quenlark_v3_3.{name}"]


NONSTR_CASES = [
    pytest.param(RC, lambda: (entity(), 1), (5,), not_strings_msg(RC), id="after-positional"),
    pytest.param(RC, lambda: (entity(),), (None,), count_msg(RC, 0), id="missing-parameter-first"),
    pytest.param(CS, lambda: (1, 2, 3, 4, 5), (b'x',), not_strings_msg(CS), id="bytes-name"),
    pytest.param(RC, lambda: (entity(), 1, 2), ('foo', 5), unexpected_msg(RC, "foo"),
                 id="unknown-before-non-string"),
    pytest.param(RC, lambda: (entity(), 1, 2), (5, 'foo'), not_strings_msg(RC),
                 id="non-string-before-unknown"),
    pytest.param(CS, lambda: (1, 2, 3, 4, 5), ('ent2', 'lines_dict', 'len_ip_addresses', 7),
                 not_strings_msg(CS), id="after-keyword-filled"),
]


@needs_testcapi
@pytest.mark.parametrize("name, args, kwnames, message", NONSTR_CASES)
def test_non_string_keyword_names(native_mod, name, args, kwnames, message):
    import _testcapi
    function = getattr(native_mod, name)
    exc, names = failure(lambda: _testcapi.pyobject_vectorcall(function, args(), kwnames))
    assert (type(exc), str(exc)) == (TypeError, message)
    assert names[-1] == f"utils_quenlark_v3_3.{name}"


@needs_testcapi
def test_keyword_names_matched_by_equality(native_mod):
    import _testcapi

    class _UqStr(str):
        pass

    vc = _testcapi.pyobject_vectorcall
    m = native_mod
    expected = m.replace_chars(entity())
    calls = [
        lambda: vc(m.replace_chars, (entity(),), (''.join(['ent', 'ity']),)),
        lambda: vc(m.replace_chars, (entity(),), (_UqStr('entity'),)),
        # The same name twice: the second is accepted again as a keyword
        # that names a parameter filled by keyword.
        lambda: vc(m.replace_chars, (entity(), entity()), ('entity', 'entity')),
    ]
    assert [snap(c()) for c in calls] == [snap(expected)] * len(calls)


EQUIVALENT_CALLS = [
    pytest.param(lambda m: m.replace_chars(entity=entity()), lambda m: m.replace_chars(entity()),
                 id="replace-by-keyword"),
    pytest.param(lambda m: m.replace_chars(**{''.join(['ent', 'ity']): entity()}),
                 lambda m: m.replace_chars(entity()), id="replace-by-runtime-built-keyword"),
    pytest.param(lambda m: m.check_entity(entity=entity()), lambda m: m.check_entity(entity()),
                 id="check-by-keyword"),
    pytest.param(lambda m: m.RegExp_Predict(regex_labels=list(LABELS), input_text=TEXT),
                 lambda m: m.RegExp_Predict(TEXT, list(LABELS)), id="predict-keywords-reversed"),
    pytest.param(lambda m: m.RegExp_Predict(TEXT, regex_labels=list(LABELS)),
                 lambda m: m.RegExp_Predict(TEXT, list(LABELS)), id="predict-mixed"),
    pytest.param(lambda m: m.calculate_score(len_ip_addresses=1, lines_dict=LINES, ent2=ENT2, ent1=ENT1),
                 lambda m: m.calculate_score(ENT1, ENT2, LINES, 1), id="score-keywords-reversed"),
    pytest.param(lambda m: m.calculate_score(ENT1, ENT2, len_ip_addresses=2, lines_dict=LINES),
                 lambda m: m.calculate_score(ENT1, ENT2, LINES, 2), id="score-mixed"),
    pytest.param(lambda m: m.normalize_turkish_characters(s='İSTANBUL'),
                 lambda m: m.normalize_turkish_characters('İSTANBUL'), id="normalize-by-keyword"),
    pytest.param(lambda m: m.find_il_for_ilce(ilce='Çankaya'), lambda m: m.find_il_for_ilce('Çankaya'),
                 id="lookup-by-keyword"),
    pytest.param(lambda m: m.is_city_in_illerList(city_name='ANKARA'),
                 lambda m: m.is_city_in_illerList('ANKARA'), id="province-test-by-keyword"),
    pytest.param(lambda m: m.is_city_in_ilcelerList(city_name='Kadıköy'),
                 lambda m: m.is_city_in_ilcelerList('Kadıköy'), id="district-test-by-keyword"),
    pytest.param(lambda m: m.predict_cities(all_text='Merkez Ankara', header_text=''),
                 lambda m: m.predict_cities('', 'Merkez Ankara'), id="cities-keywords-reversed"),
]


@pytest.mark.parametrize("keyword_call, positional_call", EQUIVALENT_CALLS)
def test_keyword_call_equals_positional(mod, keyword_call, positional_call):
    by_keyword = outcome(lambda: keyword_call(mod))
    assert by_keyword[0] == "ok", by_keyword
    assert by_keyword == outcome(lambda: positional_call(mod))


NO_PARAM_CASES = [
    ((1,), {}, "{name}() takes no arguments (1 given)", "f(1)"),
    ((1, 2), {}, "{name}() takes no arguments (2 given)", "f(1, 2)"),
    ((), dict(x=1), "{name}() takes no keyword arguments", "f(x=1)"),
    ((1,), dict(x=1), "{name}() takes no keyword arguments", "f(1, x=1)"),
]


@pytest.mark.parametrize("name", NO_PARAMS)
@pytest.mark.parametrize("args, kwargs, message", [pytest.param(a, k, msg, id=i)
                                                   for a, k, msg, i in NO_PARAM_CASES])
def test_no_parameter_functions(native_mod, name, args, kwargs, message):
    function = getattr(native_mod, name)
    exc, names = failure(lambda: function(*args, **kwargs))
    assert (type(exc), str(exc)) == (TypeError, message.format(name=name))
    # These errors come before the function runs: no entry of the module's.
    assert names == []


@needs_testcapi
@pytest.mark.parametrize("name", NO_PARAMS)
def test_no_parameter_functions_keyword_check_first(native_mod, name):
    import _testcapi
    with pytest.raises(TypeError) as raised:
        _testcapi.pyobject_vectorcall(getattr(native_mod, name), (1, 2), (5,))
    assert str(raised.value) == f"{name}() takes no keyword arguments"


@pytest.mark.parametrize("name", NO_PARAMS)
def test_no_parameter_functions_empty_keywords(mod, name):
    function = getattr(mod, name)
    assert outcome(lambda: function(**{})) == outcome(function)
