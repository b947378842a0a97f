"""Module frame: import-time set-up, namespace, function objects, re-import,
failed imports, traceback entries, foreign names and interpreters."""

import importlib.util
import os
import re
import sys
import traceback

import pytest

from support.direct import MISSING, outcome, rebound
from support.installation import (MODULE_NAME, SETTINGS_FILE, TABLE_SUFFIX,
                                  default_sarnovite_path, make_installation)
from support.worker import native_module_path, run_child, try_import

GLOBALS = [
    "__builtins__", "re", "pd", "Pattern", "configparser",
    "RE_IP_ADDRESS", "RE_PORT_NUMBER", "RE_DATE", "RE_TIME", "RE_TIME_ZONE",
    "config", "sarnovite_path",
    "multiplier_threshold", "line_score_multiplier_1", "line_score_multiplier_2",
    "bbox_score_multiplier_1", "bbox_score_multiplier_2", "line_score_exponent_1",
    "line_score_exponent_2", "char_score_multiplier_1", "char_score_multiplier_2",
    "csv_file", "df",
    "replace_chars", "check_entity", "RegExp_Predict", "calculate_score", "find_il_for_ilce",
    "read_iller_list", "read_ilceler_list", "normalize_turkish_characters",
    "is_city_in_illerList", "is_city_in_ilcelerList", "predict_cities",
    "__test__",
]

# Attributes that the create step or the import system set.
IMPORT_ATTRS = {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__path__",
                "__spec__", "__cached__"}

SIGNATURES = {
    "replace_chars": "(entity)",
    "check_entity": "(entity)",
    "RegExp_Predict": "(input_text, regex_labels)",
    "calculate_score": "(ent1, ent2, lines_dict, len_ip_addresses)",
    "find_il_for_ilce": "(ilce)",
    "read_iller_list": "()",
    "read_ilceler_list": "()",
    "normalize_turkish_characters": "(s)",
    "is_city_in_illerList": "(city_name)",
    "is_city_in_ilcelerList": "(city_name)",
    "predict_cities": "(header_text, all_text)",
}
FUNCTIONS = list(SIGNATURES)
PATTERNS = ["RE_IP_ADDRESS", "RE_PORT_NUMBER", "RE_DATE", "RE_TIME", "RE_TIME_ZONE"]

INIT_ENTRY = "init utils_quenlark_v3_3"
SUBINTERP_MESSAGE = ("Interpreter change detected - this module can only be loaded into one "
                     "interpreter per process.")
REINIT_MESSAGE = ("Module 'utils_quenlark_v3_3' has already been imported. "
                  "Re-initialisation is not supported.")


def _mod_name(impl_name):
    return MODULE_NAME if impl_name == "native" else "model"


class TestNamespace:
    def test_globals_in_binding_order(self, installation, impl_name):
        # A fresh import: other tests rebind and restore globals in the shared workers,
        # which moves them to the end of the namespace.
        child = try_import(installation, impl=impl_name, after="result = [k for k in vars(m)]")
        assert child.ok, child.traceback
        assert [n for n in child.value if n not in IMPORT_ATTRS] == GLOBALS

    def test_imported_modules_and_pattern_alias(self, mod):
        import pandas as pd
        assert (mod.re is re, mod.pd is pd, mod.configparser is sys.modules['configparser'],
                mod.Pattern is sys.modules['typing'].Pattern) == (True, True, True, True)

    def test_test_dict_is_empty_dict(self, mod):
        assert (type(mod.__test__) is dict, mod.__test__) == (True, {})

    def test_module_has_no_docstring(self, mod):
        assert mod.__doc__ is None

    def test_builtins_is_the_builtins_module(self, native_mod):
        assert native_mod.__builtins__ is sys.modules['builtins']

    def test_import_system_attributes(self, native_mod):
        m = native_mod
        got = (m.__name__, m.__package__, m.__file__ == m.__spec__.origin,
               m.__loader__ is m.__spec__.loader, m.__spec__.name, '__path__' in vars(m), m.__file__)
        assert got[:6] == (MODULE_NAME, "", True, True, MODULE_NAME, False)
        assert os.path.samefile(got[6], native_module_path())

    def test_pattern_texts_have_their_lengths(self, mod):
        assert [len(getattr(mod, n).pattern) for n in PATTERNS] == [142, 113, 449, 250, 66]

    def test_patterns_compiled_as_str_without_flags(self, mod):
        got = [(type(getattr(mod, n)) is re.Pattern, getattr(mod, n).flags, getattr(mod, n).groups)
               for n in PATTERNS]
        # 32 is re.UNICODE, the only flag of a str pattern compiled without flags.
        assert got == [(True, 32, groups) for groups in [0, 1, 0, 0, 0]]

    def test_pattern_texts_equal_the_model(self, native_mod, model_mod):
        assert [getattr(native_mod, n).pattern for n in PATTERNS] == \
            [getattr(model_mod, n).pattern for n in PATTERNS]


class TestFunctionObjects:
    def test_names_doc_globals_defaults(self, mod):
        got = [(f.__name__, f.__qualname__, f.__doc__, f.__globals__ is vars(mod), f.__defaults__,
                f.__kwdefaults__) for f in [getattr(mod, n) for n in FUNCTIONS]]
        assert got == [(n, n, None, True, None, None) for n in FUNCTIONS]

    def test_module_name(self, native_mod):
        assert [getattr(native_mod, n).__module__ for n in FUNCTIONS] == [MODULE_NAME] * len(FUNCTIONS)

    def test_signatures(self, mod):
        import inspect
        assert [str(inspect.signature(getattr(mod, n))) for n in FUNCTIONS] == list(SIGNATURES.values())

    def test_pydoc_shows_each_signature(self, native):
        """help() of a function, and of the module, shows its name and signature
        (the functions have no docstring), not the help of the function type."""
        got = native.eval(
            "(lambda pydoc: ([pydoc.render_doc(getattr(m, n), renderer=pydoc.plaintext)"
            "  .split('\\n\\n', 1)[1] for n in %r],"
            "  pydoc.render_doc(m, renderer=pydoc.plaintext)))(__import__('pydoc'))" % FUNCTIONS)
        assert got[0] == [f"{n}{sig}\n" for n, sig in SIGNATURES.items()]
        functions = got[1].split("\nFUNCTIONS\n", 1)[1].split("\nDATA\n", 1)[0]
        assert [line.strip() for line in functions.splitlines() if line.strip()] == \
            sorted(f"{n}{sig}" for n, sig in SIGNATURES.items())

    def test_a_function_read_from_a_class_stays_unbound(self, native_mod):
        f = native_mod.find_il_for_ilce
        C = type('C', (), {'f': f})
        assert (C.f is f, C().f is f, C().f('Çankaya')) == (True, True, "Ankara")

    def test_function_attributes_can_be_set(self, mod):
        f = mod.find_il_for_ilce
        f.uq_tag = 17
        try:
            assert (f.uq_tag, f.__dict__['uq_tag']) == (17, 17)
        finally:
            del f.uq_tag

    def test_pickle_by_reference_across_processes(self, native, workers, installation):
        dumps = native.eval(
            f"[pickle.dumps(getattr(m, n), protocol=p) for n in {FUNCTIONS!r} for p in range(6)]")
        assert all(MODULE_NAME.encode() in d for d in dumps)
        other = workers.worker(installation, "native", env={"UQ_SECOND_WORKER": "1"})
        assert other.pid != native.pid
        got = other.eval(f"[pickle.loads(d) is getattr(m, n) for d, n in "
                         f"zip({dumps!r}, [n for n in {FUNCTIONS!r} for p in range(6)])]")
        assert got == [True] * len(dumps)

    def test_copy_returns_the_same_function(self, native_mod):
        import copy
        assert [copy.copy(f) is f and copy.deepcopy(f) is f
                for f in [getattr(native_mod, n) for n in FUNCTIONS]] == [True] * len(FUNCTIONS)


class TestReimport:
    def test_reimport_gives_same_module_without_reading_files(self, tmp_path):
        root = make_installation(tmp_path / "inst")
        table = default_sarnovite_path(root) + TABLE_SUFFIX
        r = try_import(root, after=f"""
            import importlib
            cfg, frame = m.config, m.df
            m.multiplier_threshold = 99
            os.remove({SETTINGS_FILE!r})
            os.remove({table!r})
            del sys.modules[{MODULE_NAME!r}]
            m2 = import_module()
            m3 = importlib.reload(m2)
            result = (m2 is m, m3 is m, m.config is cfg, m.df is frame,
                      m.multiplier_threshold, sys.modules[{MODULE_NAME!r}] is m)
            """, before="import os, sys")
        assert r.ok, r.traceback
        assert r.value == (True, True, True, True, 99, True)

    def test_exec_step_again_on_same_module_changes_nothing(self, tmp_path):
        root = make_installation(tmp_path / "inst")
        r = try_import(root, before="import ctypes, types", after="""
            api = ctypes.pythonapi
            api.PyModule_GetDef.restype = ctypes.c_void_p
            api.PyModule_GetDef.argtypes = [ctypes.py_object]
            api.PyModule_ExecDef.restype = ctypes.c_int
            api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
            mdef = api.PyModule_GetDef(m)
            m.csv_file = "rebound"
            same = api.PyModule_ExecDef(m, mdef)
            other = types.ModuleType(m.__name__)
            try:
                api.PyModule_ExecDef(other, mdef)
            except BaseException as exc:
                err = (type(exc).__name__, str(exc))
            else:
                err = None
            result = (same, m.csv_file, err, sorted(vars(other)))
            """)
        assert r.ok, r.traceback
        assert r.value == (0, "rebound", ("RuntimeError", REINIT_MESSAGE),
                           ["__doc__", "__loader__", "__name__", "__package__", "__spec__"])


class TestFailedImport:
    @pytest.mark.parametrize("impl_name", ["native", "model"])
    def test_failure_leaves_no_entry_and_retry_succeeds(self, tmp_path, impl_name):
        empty = tmp_path / "empty"
        empty.mkdir()
        root = make_installation(tmp_path / "inst")
        name = _mod_name(impl_name)
        r = run_child(empty, f"""
            import os, sys
            try:
                import_module()
            except BaseException as exc:
                first = (type(exc).__name__, str(exc))
            else:
                first = None
            present = {name!r} in sys.modules
            os.chdir({str(root)!r})
            m = import_module()
            result = (first, present, sys.modules[{name!r}] is m, m.multiplier_threshold,
                      len(m.df))
            """, impl=impl_name)
        assert r.ok, r.traceback
        assert r.value == (("KeyError", "'default'"), False, True, 2, 973)

    def test_init_traceback_entry(self, tmp_path):
        r = try_import(tmp_path)
        assert (r.type, r.message) == ("KeyError", "'default'")
        assert r.names.count(INIT_ENTRY) == 1
        # The entry stands for the module body, the caller of the parser's item access.
        assert r.names[-2:] == [INIT_ENTRY, "__getitem__"]
        assert r.entries[-1][0].endswith("configparser.py")

    def test_settings_next_to_module_but_not_in_cwd(self, tmp_path):
        import shutil
        mod_dir = tmp_path / "moddir"
        make_installation(mod_dir)
        shutil.copy(native_module_path(), mod_dir)
        empty = tmp_path / "cwd"
        empty.mkdir()
        r = try_import(empty, env={"UQ_MODULE_DIR": str(mod_dir)}, after="result = m.__file__")
        assert (r.type, r.message) == ("KeyError", "'default'")
        ok = try_import(mod_dir, env={"UQ_MODULE_DIR": str(mod_dir)}, after="result = m.__file__")
        assert ok.ok and os.path.dirname(ok.value) == str(mod_dir)

    def test_typing_without_pattern(self, installation):
        # A stand-in typing module without Pattern (3.13's typing recreates deleted
        # deprecated aliases through its module __getattr__).
        r = try_import(installation, before="import pandas, sys, types\n"
                       "sys.modules['typing'] = types.ModuleType('typing')")
        assert (r.type, r.message) == ("ImportError", "cannot import name Pattern")
        assert INIT_ENTRY in r.names

    def test_typing_pattern_from_sys_modules_fallback(self, installation):
        r = try_import(installation, before="""
            import pandas, sys, types
            sys.modules["typing"] = types.ModuleType("typing")
            marker = object()
            sys.modules["typing.Pattern"] = marker
            """, after="result = m.Pattern is marker")
        assert r.ok, r.traceback
        assert r.value is True


def entries_below(thunk):
    """The exception that ``thunk()`` raises and the names of its traceback's
    frames from the call's own frame on (the caller's frame left out)."""
    try:
        thunk()
    except Exception as exc:
        return exc, [f.name for f in traceback.extract_tb(exc.__traceback__)][1:]
    pytest.fail("no exception raised")


class _UqBadPattern:
    def findall(self, text):
        raise ValueError("bad findall")


class TestCallTraceback:
    def test_failing_call_has_one_entry(self, native_mod):
        exc, names = entries_below(lambda: native_mod.replace_chars({}))
        assert (type(exc).__name__, str(exc)) == ("KeyError", "'label'")
        assert names == ["<lambda>", "utils_quenlark_v3_3.replace_chars"]

    def test_argument_error_has_one_entry(self, native_mod):
        _, names = entries_below(lambda: native_mod.calculate_score(1, 2, 3))
        assert names == ["<lambda>", "utils_quenlark_v3_3.calculate_score"]

    def test_nested_call_entries_match_model(self, native_mod, model_mod):
        answers = {}
        for name, m in (("native", native_mod), ("model", model_mod)):
            with rebound(m, RE_DATE=_UqBadPattern()):
                answers[name] = entries_below(lambda: m.check_entity(
                    {'label': 'date', 'text': 'x', 'start': 0, 'end': 1, 'line': 1}))
        (nat, nat_names), (mod, mod_names) = answers["native"], answers["model"]
        assert (type(nat).__name__, str(nat)) == (type(mod).__name__, str(mod)) == \
            ("ValueError", "bad findall")
        native_names = nat_names
        model_names = [n if n not in SIGNATURES else f"{MODULE_NAME}.{n}" for n in mod_names]
        assert native_names == model_names
        assert native_names[-3:] == ["utils_quenlark_v3_3.check_entity",
                                     "utils_quenlark_v3_3.RegExp_Predict", "findall"]


class TestGlobalLookup:
    ADDR_CALL = staticmethod(lambda m: m.RegExp_Predict('1.2.3.4 x', ['ip address']))
    SCORE_CALL = staticmethod(lambda m: m.calculate_score({'line': 1, 'start': 0}, {'line': 2, 'start': 5}, [], 0))
    DATE_CALL = staticmethod(lambda m: m.check_entity(
        {'label': 'date', 'text': 'x', 'start': 0, 'end': 1, 'line': 1}))

    @pytest.mark.parametrize("call, name", [
        pytest.param(ADDR_CALL, "RE_IP_ADDRESS", id="first-pattern"),
        pytest.param(ADDR_CALL, "RE_PORT_NUMBER", id="last-pattern"),
        pytest.param(lambda m: m.replace_chars({'label': 'ip port', 'text': '1', 'start': 0,
                                                'score': 1, 'line': 1}), "re", id="re-module"),
        pytest.param(SCORE_CALL, "multiplier_threshold", id="threshold"),
        pytest.param(SCORE_CALL, "line_score_multiplier_2", id="weight-set-2"),
        pytest.param(DATE_CALL, "RegExp_Predict", id="function-global"),
        pytest.param(lambda m: m.read_iller_list(), "df", id="table"),
    ])
    def test_missing_global_raises_name_error(self, mod, call, name):
        with rebound(mod, **{name: MISSING}):
            assert outcome(lambda: call(mod)) == \
                ("err", "NameError", f"name '{name}' is not defined")

    def test_builtins_serve_a_missing_global(self, mod):
        import builtins
        with rebound(mod, RE_IP_ADDRESS=MISSING):
            builtins.RE_IP_ADDRESS = re.compile('x')
            try:
                got = mod.RegExp_Predict('1.2.3.4 x', ['ip address'])
            finally:
                del builtins.RE_IP_ADDRESS
        assert got == [
            {"label": "ip address", "score": 1, "text": "x", "start": 8, "end": 9}]

    def test_rebinding_is_seen_by_the_next_call(self, mod):
        normal = [{"label": "ip address", "score": 1, "text": "1.2.3.4", "start": 0, "end": 7}]
        call = lambda: self.ADDR_CALL(mod)  # noqa: E731
        assert call() == normal
        with rebound(mod, RE_IP_ADDRESS=re.compile('x')):
            assert outcome(call) == outcome(
                lambda: [{"label": "ip address", "score": 1, "text": "x", "start": 8, "end": 9}])
        assert call() == normal

    def test_rebound_function_global_is_called(self, mod):
        with rebound(mod, RegExp_Predict=lambda t, l: [{'label': 'time', 'text': 'ab', 'score': 7, 'start': 1}]):
            assert outcome(lambda: mod.check_entity(
                {'label': 'date', 'text': 'zz', 'start': 10, 'end': 0, 'line': 2})) == outcome(
                lambda: [{"label": "time", "text": "ab", "line": 2, "score": 7, "start": 11, "end": 13}])


class TestForeignNames:
    CREATE_CASES = [
        pytest.param(
            "s.loader = 'LOADER'; s.parent = 'pkg'; s.submodule_search_locations = ['p']",
            {"__loader__": "LOADER", "__package__": "pkg", "__path__": ["p"]}, id="all"),
        pytest.param(
            "s.loader = None; s.parent = None; s.submodule_search_locations = None",
            {"__loader__": None, "__package__": None}, id="nones-no-path"),
        pytest.param("pass", {"__loader__": None, "__package__": None}, id="attributes-absent"),
    ]

    @pytest.mark.parametrize("setup, expected", CREATE_CASES)
    def test_create_step_copies_spec_attributes(self, installation, setup, expected):
        path = native_module_path()
        r = run_child(installation, f"""
            import _imp
            class Spec:
                pass
            s = Spec()
            s.name = {MODULE_NAME!r}
            s.origin = {path!r}
            {setup}
            mod = _imp.create_dynamic(s)
            result = {{k: (v if v is None or isinstance(v, (str, list)) else repr(v))
                       for k, v in vars(mod).items()}}
            """)
        assert r.ok, r.traceback
        assert r.value == {"__name__": MODULE_NAME, "__doc__": None, "__spec__": None,
                           "__file__": path, **expected}

    def test_create_step_propagates_spec_errors(self, installation):
        r = run_child(installation, f"""
            import _imp
            class Spec:
                name = {MODULE_NAME!r}
                origin = {native_module_path()!r}
                @property
                def loader(self):
                    raise RuntimeError("no loader here")
            _imp.create_dynamic(Spec())
            """)
        assert (r.type, r.message) == ("RuntimeError", "no loader here")

    @pytest.mark.parametrize("occupied", [False, True], ids=["key-free", "key-taken"])
    def test_import_under_package_name(self, installation, occupied):
        r = run_child(installation, f"""
            import importlib.util, pickle, sys
            marker = object()
            if {occupied!r}:
                sys.modules[{MODULE_NAME!r}] = marker
            spec = importlib.util.spec_from_file_location(
                "pkg.utils_quenlark_v3_3", {native_module_path()!r})
            mod = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(mod)
            entry = sys.modules.get({MODULE_NAME!r})
            result = (mod.__name__, mod.__package__,
                      sorted({{getattr(mod, n).__module__ for n in {FUNCTIONS!r}}}),
                      "mod" if entry is mod else "marker" if entry is marker else repr(entry),
                      pickle.loads(pickle.dumps(mod.replace_chars)) is mod.replace_chars
                      if entry is mod else None)
            """)
        assert r.ok, r.traceback
        assert r.value == ("pkg.utils_quenlark_v3_3", "pkg", [MODULE_NAME],
                           "marker" if occupied else "mod", None if occupied else True)

    @pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None and
                        importlib.util.find_spec("_xxsubinterpreters") is None,
                        reason="needs _testcapi or _xxsubinterpreters to start a second interpreter")
    def test_second_interpreter_is_refused(self, installation, tmp_path):
        out = tmp_path / "subinterp.txt"
        code = f"""
import os, sys
if os.environ.get("UQ_MODULE_DIR"):
    sys.path.insert(0, os.environ["UQ_MODULE_DIR"])
try:
    import {MODULE_NAME}
except BaseException as exc:
    r = type(exc).__name__ + "|" + str(exc)
else:
    r = "imported"
with open({str(out)!r}, "w") as f:
    f.write(r)
"""
        r = try_import(installation, before="import sys", after=f"""
            try:
                import _testcapi
                rc = _testcapi.run_in_subinterp({code!r})
            except ImportError:
                import _xxsubinterpreters as subinterpreters
                interp = subinterpreters.create()
                subinterpreters.run_string(interp, {code!r})
                subinterpreters.destroy(interp)
                rc = 0
            result = (rc, sys.modules[{MODULE_NAME!r}] is m,
                      m.RegExp_Predict("1.2.3.4", ["ip address"]))
            """)
        assert r.ok, r.traceback
        assert out.read_text() == "ImportError|" + SUBINTERP_MESSAGE
        assert r.value == (0, True, [{"label": "ip address", "score": 1, "text": "1.2.3.4",
                                      "start": 0, "end": 7}])

    def test_no_version_warning_on_the_interpreter_built_for(self, installation):
        # The module compares the running interpreter with the one it was compiled
        # against; the test suite always runs it on the latter.
        r = try_import(installation, before="""
            import warnings
            _caught = warnings.catch_warnings(record=True)
            caught = _caught.__enter__()
            warnings.simplefilter("always")
            """, after="""
            _caught.__exit__(None, None, None)
            result = [(w.category.__name__, str(w.message)) for w in caught
                      if "compile time Python version" in str(w.message)]
            """)
        assert r.ok, r.traceback
        assert r.value == []

    def test_import_succeeds_with_version_warnings_as_errors(self, installation):
        r = try_import(installation, before="import warnings\n"
                       "warnings.filterwarnings('error', 'compile time', RuntimeWarning)")
        assert r.ok, r.traceback


def test_the_build_reads_the_interpreters_own_layout(native_mod):
    # The module reads an int's digits and a dict's entries in place, laid out as
    # the headers it was compiled against say: those must describe the
    # interpreter it runs in (a Windows build against a 32-bit configuration read
    # 15-bit digits, and scores came out wrong modulo 2**16).
    import ctypes
    import struct
    built = list((ctypes.c_int * 3).in_dll(ctypes.PyDLL(native_mod.__file__), 'uq_build_facts'))
    interpreter = [struct.calcsize('P'), sys.int_info.bits_per_digit, sys.int_info.sizeof_digit]
    assert built == interpreter, "pointer bytes, digit bits, digit bytes: built for, run in"
