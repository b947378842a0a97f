"""Strs made by the legacy API, wherever a native path reads a str's characters.

On 3.10 and 3.11 ``PyUnicode_FromUnicode(NULL, n)``, filled through the wide
buffer that ``PyUnicode_AsUnicode`` hands out (as older C extensions and ctypes
code still do), makes an exact str whose canonical code points are not there
until the interpreter readies it: read as they stand, its length is 0. Every row
below passes such strs (``L("...")``, built afresh in the worker for each call
and checked to be unready when built) in one argument position or container of
one function, and compares the module's answer with the plain-Python model's on
the same call. Where the module has a native path for the call, the rows also
check that it answered (the strs are readied, not sent down the faithful path).
The legacy API is gone from 3.12 on, where every str is ready."""

from __future__ import annotations

import importlib.util
import sys

import pytest

from support.path_counts import SOURCE as PATH_COUNTS

if not (3, 10) <= sys.version_info[:2] < (3, 12):
    pytest.skip("PyUnicode_FromUnicode, which makes strs that are not ready, exists only up to 3.11",
                allow_module_level=True)

HELPERS = r'''
import ctypes, warnings

_api = ctypes.pythonapi
_api.PyUnicode_FromUnicode.restype = ctypes.py_object
_api.PyUnicode_FromUnicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
_api.PyUnicode_AsUnicode.restype = ctypes.c_void_p
_api.PyUnicode_AsUnicode.argtypes = [ctypes.py_object]

# The state word of a str (after refcount, type, length and hash) and its
# "ready" bit, after interned (2 bits), kind (3), compact and ascii.
_STATE_OFFSET = 4 * ctypes.sizeof(ctypes.c_ssize_t)
_READY_BIT = 1 << 7

def is_ready(s):
    return bool(ctypes.c_uint.from_address(id(s) + _STATE_OFFSET).value & _READY_BIT)

def L(text):
    """A new str equal to `text`, made by the legacy API and not yet ready."""
    if not text:
        return ""
    # The wide buffer holds wchar_t units: code points where wchar_t has 32
    # bits, UTF-16 where it has 16 (Windows), whose surrogate pairs the
    # readying joins.
    if ctypes.sizeof(ctypes.c_wchar) == 2:
        units = memoryview(text.encode("utf-16-le", "surrogatepass")).cast("H").tolist()
        unit = ctypes.c_uint16
    else:
        units = [ord(c) for c in text]
        unit = ctypes.c_uint32
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        s = _api.PyUnicode_FromUnicode(None, len(units))
    buf = (unit * len(units)).from_address(_api.PyUnicode_AsUnicode(s))
    for i, u in enumerate(units):
        buf[i] = u
    assert type(s) is str and not is_ready(s)
    return s

def legacy_table(df):
    """A copy of the table whose name cells are legacy strs (unready where
    pandas keeps the very objects)."""
    out = df.copy()
    for col in ("İl", "İlçe"):
        out[col] = pd.Series([L(c) for c in df[col]], index=df.index, dtype=object)
    return out

class _Holder:
    pass

_api.PyObject_VectorcallMethod.restype = ctypes.py_object
_api.PyObject_VectorcallMethod.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t,
                                           ctypes.py_object]

def vectorcall_kw(fn, args, kwnames):
    """fn(*args[:-len(kwnames)], **dict(zip(kwnames, rest))), with the keyword
    names handed over as they are (no dict: a dict's keys are hashed, which
    readies them), through the method call of an object whose attribute is fn."""
    holder = _Holder()
    holder.fn = fn
    argv = (ctypes.py_object * (len(args) + 1))(holder, *args)
    return _api.PyObject_VectorcallMethod("fn", ctypes.addressof(argv), len(args) + 1 - len(kwnames),
                                          tuple(kwnames))

class Pattern:
    """A stand-in for a pattern global whose findall gives legacy strs."""
    def __init__(self, tokens):
        self.tokens = tokens
    def findall(self, text):
        return [L(t) for t in self.tokens]

def outcome(thunk):
    try:
        return ("ok", repr(thunk()))
    except Exception as exc:
        return ("err", type(exc).__name__, str(exc))
'''

COUNTS = PATH_COUNTS + r'''
def counted(thunk):
    return taken(lambda: outcome(thunk))
'''

ADDRESS = "at 10.0.0.1:443 on 12.05.2023 10:30 UTC+3 port 8080"
ALL_LABELS = '["ip address", "ip port", "date", "time", "time_zone"]'
HEADER = "Caferağa Mah. Moda Cad. No:12 Kadıköy/İSTANBUL"


def rec(label, text, start="7"):
    return f'{{"label": {label}, "text": {text}, "score": 0.5, "line": 3, "start": {start}, "end": 99}}'


# (call, the native path that answers it on the module, or None)
ROWS = [
    # RegExp_Predict: the text, the labels (list and tuple), tokens of a host's pattern
    pytest.param(f'm.RegExp_Predict(L({ADDRESS!r}), ["date"])', "RegExp_Predict", id="predict-text"),
    pytest.param(f'm.RegExp_Predict(L({ADDRESS!r}), {ALL_LABELS})', "RegExp_Predict", id="predict-text-all"),
    pytest.param(f'm.RegExp_Predict(L("İ " + {ADDRESS!r}), {ALL_LABELS})', "RegExp_Predict",
                 id="predict-text-wide"),
    pytest.param(f'm.RegExp_Predict(L({ADDRESS!r} * 700), ["ip port"])', "RegExp_Predict",
                 id="predict-text-long"),
    pytest.param(f'm.RegExp_Predict({ADDRESS!r}, [L("time"), L("ip port")])', "RegExp_Predict",
                 id="predict-labels-list"),
    pytest.param(f'm.RegExp_Predict({ADDRESS!r}, (L("date"),))', "RegExp_Predict", id="predict-labels-tuple"),
    pytest.param(f'm.RegExp_Predict({ADDRESS!r}, {{L("date"), L("time")}})', "RegExp_Predict",
                 id="predict-labels-set"),
    pytest.param(f'm.RegExp_Predict({ADDRESS!r}, [[L("date")]][0] + ["x"])', "RegExp_Predict",
                 id="predict-labels-built"),
    # check_entity: each branch, with the text and the label legacy
    pytest.param(f'm.check_entity({rec(repr("ip address"), "L(" + repr("10.0.0.1") + ")")})',
                 "pattern_findall", id="check-address"),
    pytest.param(f'm.check_entity({rec(repr("ip address"), "L(" + repr("IP 10.0.0.1:443") + ")")})',
                 "pattern_findall", id="check-split"),
    pytest.param(f'm.check_entity({rec(repr("ip address"), "L(" + repr("port 8080 and 443") + ")")})',
                 "pattern_findall", id="check-port"),
    pytest.param(f'm.check_entity({rec("L(" + repr("ip address") + ")", repr("10.0.0.1"))})',
                 "pattern_findall", id="check-label"),
    pytest.param(f'm.check_entity({rec(repr("date"), "L(" + repr("on 12.05.2023 10:30 UTC+3") + ")")})',
                 None, id="check-reextract-date"),
    pytest.param(f'm.check_entity({rec("L(" + repr("time") + ")", "L(" + repr("10:30:15 pm") + ")")})',
                 None, id="check-reextract-time"),
    pytest.param(f'm.check_entity({rec(repr("ip port"), "L(" + repr("x 8080 y 443") + ")")})',
                 None, id="check-reextract-port"),
    # replace_chars: the text for each class and for none, the label
    pytest.param(f'm.replace_chars({rec(repr("ip address"), "L(" + repr("IP: 10.0.0.1") + ")")})',
                 "replace_chars", id="replace-address"),
    pytest.param(f'm.replace_chars({rec(repr("date"), "L(" + repr("-12.05.2023") + ")")})',
                 "replace_chars", id="replace-date"),
    pytest.param(f'm.replace_chars({rec(repr("time"), "L(" + repr("10:30 pm (ış)") + ")")})',
                 "replace_chars", id="replace-time-wide"),
    pytest.param(f'm.replace_chars({rec(repr("name"), "L(" + repr("Ali Veli") + ")")})',
                 "replace_chars", id="replace-other-label"),
    pytest.param(f'm.replace_chars({rec("L(" + repr("ip port") + ")", repr("p:8080;"))})',
                 "replace_chars", id="replace-label"),
    pytest.param(f'm.replace_chars({rec("L(" + repr("date") + ")", "L(" + repr("-1.2.2020") + ")", "10**30")})',
                 "replace_chars", id="replace-both-big-start"),
    # calculate_score: str keys of the records and of the line records (hashed on insertion)
    pytest.param('m.calculate_score({L("line"): 1, L("start"): 0}, {L("line"): 2, L("start"): 5}, '
                 '[{L("line_num"): 1, L("bbox"): [0, 50]}, {L("line_num"): 2, L("bbox"): (0, 90)}], 5)',
                 "calculate_score", id="score-keys"),
    pytest.param('m.calculate_score({"line": 1, "start": 0}, {"line": 2, "start": 5}, '
                 '[{"line_num": L("1"), "bbox": [0, 50]}, {"line_num": 2, "bbox": (L("x"), 90)}], 5)',
                 None, id="score-str-values"),
    # normalize_turkish_characters: ASCII, the twelve letters, str.lower's own rules, wide
    pytest.param('m.normalize_turkish_characters(L("İSTANBUL"))', "normalize_turkish_characters", id="fold-turkish"),
    pytest.param('m.normalize_turkish_characters(L("KADIKOY"))', "normalize_turkish_characters", id="fold-ascii"),
    pytest.param('m.normalize_turkish_characters(L("ΣΑΣ Ünye"))', "normalize_turkish_characters", id="fold-sigma"),
    pytest.param('m.normalize_turkish_characters(L("Ağrı 😀"))', "normalize_turkish_characters", id="fold-wide"),
    # the places functions
    pytest.param('m.is_city_in_illerList(L("İSTANBUL"))', "membership", id="iller-in"),
    pytest.param('m.is_city_in_illerList(L("Kadıköy"))', "membership", id="iller-out"),
    pytest.param('m.is_city_in_ilcelerList(L("kadıköy"))', "membership", id="ilceler-in"),
    pytest.param('m.find_il_for_ilce(L("ÇANKAYA"))', "find_il_for_ilce", id="ilce-found"),
    pytest.param('m.find_il_for_ilce(L("Nowhere"))', "find_il_for_ilce", id="ilce-missing"),
    pytest.param(f'm.predict_cities(L({HEADER!r}), L("x"))', "predict_cities", id="predict-header"),
    pytest.param('m.predict_cities(L("ödeme"), L("Bursa ve İzmir, ankara"))', "predict_cities",
                 id="predict-body"),
    pytest.param('m.predict_cities("", L("Bursa ve İzmir ankara Ankara"))', "predict_cities",
                 id="predict-body-only"),
    # argument binding: keyword names handed over as they are
    pytest.param('vectorcall_kw(m.normalize_turkish_characters, ("İSTANBUL",), [L("s")])',
                 "normalize_turkish_characters", id="keyword-name"),
    pytest.param(f'vectorcall_kw(m.RegExp_Predict, ({ADDRESS!r}, ["date"]), [L("regex_labels")])',
                 "RegExp_Predict", id="keyword-name-second"),
    pytest.param('vectorcall_kw(m.predict_cities, ("x", "Bursa"), [L("all_text"), L("header_text")])',
                 "predict_cities", id="keyword-names-swapped"),
    pytest.param('vectorcall_kw(m.normalize_turkish_characters, ("x", "y"), [L("s"), L("t")])',
                 None, id="keyword-name-unexpected"),
]


@pytest.fixture(scope="module")
def legacy_workers(workers, installation):
    """The module's worker (with the path counts) and the model's, each with the
    helpers."""
    out = {}
    for impl in ("native", "model"):
        w = workers.worker(installation, impl, env={"UQ_WORKER_ROLE": "legacy-str"})
        if not w.eval("'legacy_table' in globals()"):
            w.exec("import pandas as pd\n" + HELPERS + (COUNTS if impl == "native" else ""))
        out[impl] = w
    return out


@pytest.mark.parametrize("call, path", ROWS)
def test_legacy_str_argument(legacy_workers, call, path):
    expected = legacy_workers["model"].eval(f"outcome(lambda: {call})")
    assert expected[0] == "ok" or "keyword" in expected[2], expected
    answer, counts = legacy_workers["native"].eval(f"counted(lambda: {call})")
    assert answer == expected
    if path is not None:
        assert counts.get(path, 0) >= 1, counts


# The table's cells legacy (the global df rebound to such a copy, a new one for
# each call, since a str once readied stays so).
TABLE_ROWS = [
    pytest.param('m.is_city_in_illerList("Ankara")', "membership", id="iller"),
    pytest.param('m.is_city_in_illerList("Kadıköy")', "membership", id="iller-out"),
    pytest.param('m.is_city_in_ilcelerList("KADIKÖY")', "membership", id="ilceler"),
    pytest.param('m.find_il_for_ilce("Çankaya")', "find_il_for_ilce", id="ilce"),
    pytest.param(f'm.predict_cities({HEADER!r}, "")', "predict_cities", id="predict-header"),
    pytest.param('m.predict_cities("", "izmir Bursa")', "predict_cities", id="predict-body"),
    pytest.param('m.read_iller_list()[:6]', None, id="read-iller"),
]


@pytest.mark.parametrize("call, path", TABLE_ROWS)
def test_legacy_table_cells(legacy_workers, call, path):
    results = {}
    for impl, w in legacy_workers.items():
        w.exec("_uq_plain_df = m.df\nm.df = legacy_table(_uq_plain_df)\n"
               "_uq_unready = not is_ready(m.df['İlçe'].tolist()[0])")
        try:
            # pandas keeps the very objects of an object column
            assert w.eval("_uq_unready")
            results[impl] = w.eval(f"counted(lambda: {call})" if impl == "native" else f"outcome(lambda: {call})")
        finally:
            w.exec("m.df = _uq_plain_df")
    answer, counts = results["native"]
    assert answer == results["model"]
    assert answer[0] == "ok"
    if path is not None:
        assert counts.get(path, 0) >= 1, counts


# A pattern global of the host's whose findall gives legacy strs: the faithful
# path's placement reads them.
def test_legacy_tokens_of_a_hosts_pattern(legacy_workers):
    call = f'm.RegExp_Predict({ADDRESS!r}, {ALL_LABELS})'
    results = {}
    for impl, w in legacy_workers.items():
        with w.rebound(RE_DATE='Pattern(["12.05.2023", "10:30", "nowhere"])',
                       RE_PORT_NUMBER='Pattern(["8080", "443"])'):
            results[impl] = w.eval(f"outcome(lambda: {call})")
    assert results["native"] == results["model"]
    assert "'12.05.2023'" in results["native"][1]


# Readying takes memory: each allocation in turn made to fail during calls
# whose legacy strs a native path readies. Every outcome is the model's answer
# or MemoryError (never an answer read from a str that is not there, nor a
# failed readying dropped), and a failure of the call's first allocation, the
# readying of its str where the native path reads it first, is MemoryError.
NOMEMORY_CALLS = [
    pytest.param('m.normalize_turkish_characters, (L("İSTANBUL"),)', id="fold"),
    pytest.param(f'm.RegExp_Predict, (L({ADDRESS!r}), ["date"])', id="predict"),
    pytest.param('m.replace_chars, ({"label": L("date"), "text": L("-1.2.2020"), "start": 0, '
                 '"score": 1, "line": 2},)', id="replace"),
    pytest.param('m.check_entity, ({"label": "ip address", "text": L("10.0.0.1:443"), "start": 0, '
                 '"end": 12, "score": 1, "line": 2},)', id="check"),
    pytest.param('m.is_city_in_illerList, (L("İSTANBUL"),)', id="iller"),
    pytest.param('m.find_il_for_ilce, (L("Kadıköy"),)', id="ilce"),
    pytest.param(f'm.predict_cities, (L({HEADER!r}), L("x"))', id="predict-cities"),
]

NOMEMORY = r'''
import _testcapi

def nomemory_outcomes(make, steps, right):
    seen = []
    for n in range(steps):
        fn, args = make()
        _testcapi.set_nomemory(n, n + 1)
        try:
            r = ("ok", fn(*args))
        except MemoryError:
            r = ("MemoryError",)
        except BaseException as e:
            r = ("other", e)
        finally:
            _testcapi.remove_mem_hooks()
        seen.append(r[0] if r[0] != "ok" else ("right" if repr(r[1]) == right else "wrong: " + repr(r[1])))
        if r[0] == "other":
            seen[-1] = "other: " + repr(r[1])
    return seen
'''


def _nomemory_worker(workers, installation, key):
    w = workers.worker(installation, "native", env={"UQ_WORKER_ROLE": "legacy-nomemory-" + key})
    if not w.eval("'nomemory_outcomes' in globals()"):
        w.exec("import pandas as pd\n" + HELPERS + NOMEMORY)
    return w


needs_set_nomemory = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                        reason="needs _testcapi's set_nomemory, which this interpreter lacks")


@needs_set_nomemory
@pytest.mark.parametrize("make", NOMEMORY_CALLS)
def test_legacy_str_allocation_failures(legacy_workers, workers, installation, make):
    right = legacy_workers["model"].eval(f"(lambda fn, args: repr(fn(*args)))({make})")
    # A worker of each case's own: what one call's failures leave in the
    # module's caches must not decide another case (see the known fault below).
    w = _nomemory_worker(workers, installation, make)
    seen = w.eval(f"nomemory_outcomes(lambda: ({make}), 40, {right!r})")
    assert set(seen) <= {"right", "MemoryError"}, seen
    # the readying's own failure is among them (before the guards of the
    # places' table were extended it was the call's first allocation; a check
    # that fails to allocate declines, and the statements then answer)
    assert "MemoryError" in seen


# The district lookup after the membership test, in one worker: the lookup
# reads the table's columns without running pandas' Python code once it has
# read them (on 3.10 a Python function run for the 1024th time allocates its
# inline caches, and a failure there ends in SystemError, not MemoryError).
@needs_set_nomemory
def test_legacy_str_allocation_failures_one_after_another(legacy_workers, workers, installation):
    w = _nomemory_worker(workers, installation, "iller-then-ilce")
    for make in ('m.is_city_in_illerList, (L("İSTANBUL"),)', 'm.find_il_for_ilce, (L("Kadıköy"),)'):
        right = legacy_workers["model"].eval(f"(lambda fn, args: repr(fn(*args)))({make})")
        seen = w.eval(f"nomemory_outcomes(lambda: ({make}), 40, {right!r})")
        assert set(seen) <= {"right", "MemoryError"}, (make, [(i, x) for i, x in enumerate(seen) if x not in ("right", "MemoryError")])
