"""The type stub utils_quenlark_v3_3.pyi against the module it describes.

The stub is read with ast; the module is imported in a child process.  Names,
parameters and the types of globals and results must agree, and mypy must
accept typed use of the module and reject misuse.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
import types
import typing
from pathlib import Path
from typing import Any

import pytest

from support.installation import MODULE_NAME
from support.worker import run_child

REPO = Path(__file__).resolve().parent.parent
STUB = REPO / f"{MODULE_NAME}.pyi"

# Set by the import system or the create step, not by the module body.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                     "__file__", "__path__", "__cached__", "__builtins__"}


def _stub_names() -> tuple[dict[str, ast.FunctionDef], dict[str, str], dict[str, str]]:
    """(functions, annotated globals, re-exported imports and aliases) of the stub."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"), filename=str(STUB))
    functions: dict[str, ast.FunctionDef] = {}
    variables: dict[str, str] = {}
    exported: dict[str, str] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            variables[node.target.id] = ast.unparse(node.annotation)
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                assert isinstance(target, ast.Name)
                exported[target.id] = ast.unparse(node.value)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only "import x as x" / "from m import x as x" re-export a name.
            for alias in node.names:
                if alias.asname is not None and alias.asname == alias.name.split(".")[-1]:
                    exported[alias.asname] = alias.name
    public = lambda d: {k: v for k, v in d.items() if not k.startswith("_") or k == "__test__"}
    return public(functions), public(variables), public(exported)


FUNCTIONS, VARIABLES, EXPORTED = _stub_names()

NAMESPACE_PROBE = r"""
import inspect, typing, re, configparser, collections.abc
from typing import Any
import pandas as _pandas
m = import_module()
names = [k for k in vars(m)]
sigs = {}
for name, value in vars(m).items():
    if callable(value) and getattr(value, "__module__", None) == "utils_quenlark_v3_3":
        sig = inspect.signature(value)
        sigs[name] = [(p.name, p.kind.name, p.default is inspect.Parameter.empty)
                      for p in sig.parameters.values()]
ns = {"re": re, "configparser": configparser, "_pandas": _pandas, "Any": Any}
types_ok = {}
for name, annotation in ANNOTATIONS.items():
    expected = eval(annotation, ns)
    origin = typing.get_origin(expected) or expected
    value = getattr(m, name)
    ok = isinstance(value, origin)
    if ok and origin is re.Pattern:
        ok = isinstance(value.pattern, typing.get_args(expected)[0])
    if ok and origin is dict:
        key_type, value_type = typing.get_args(expected)
        ok = all(isinstance(k, key_type) for k in value)
    types_ok[name] = (ok, type(value).__module__ + "." + type(value).__qualname__)
modules = {name: getattr(getattr(m, name), "__name__", None) for name in EXPORTED}
result = {"names": names, "sigs": sigs, "types": types_ok, "modules": modules,
          "file": m.__file__}
"""


@pytest.fixture(scope="module")
def namespace(small_installation):
    code = f"ANNOTATIONS = {VARIABLES!r}\nEXPORTED = {EXPORTED!r}\n" + NAMESPACE_PROBE
    child = run_child(small_installation, code)
    assert child.ok, child.traceback
    return child.value


def test_stub_declares_exactly_the_module_namespace(namespace):
    module_names = set(namespace["names"]) - IMPORT_ATTRIBUTES
    stub_names = set(FUNCTIONS) | set(VARIABLES) | set(EXPORTED)
    assert stub_names == module_names


def test_functions_and_their_parameters(namespace):
    assert set(FUNCTIONS) == set(namespace["sigs"])
    for name, node in FUNCTIONS.items():
        args = node.args
        # No positional-only or keyword-only parameters, no *args/**kwargs, no defaults.
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg
                    or args.defaults), name
        stub_params = [(a.arg, "POSITIONAL_OR_KEYWORD", True) for a in args.args]
        assert stub_params == namespace["sigs"][name], name
        assert all(a.annotation is not None for a in args.args), name
        assert node.returns is not None, name


def test_globals_have_the_declared_types(namespace):
    wrong = {name: found for name, (ok, found) in namespace["types"].items() if not ok}
    assert not wrong, wrong


def test_reexported_names_are_the_imported_objects(namespace):
    # re, configparser, Pattern and pd: the stub names the same objects
    expected = {"re": "re", "configparser": "configparser", "pd": "pandas", "Pattern": "Pattern"}
    assert {k: namespace["modules"][k] for k in EXPORTED} == {k: expected[k] for k in EXPORTED}


# --------------------------------------------------------------------------
# Results of real calls against the declared return types

RECORD = {"label": "ip address", "text": "10.0.0.1:443", "score": 1, "line": 2,
          "start": 4, "end": 16}
LINES = [{"line_num": 2, "bbox": [0, 10, 50, 20]}, {"line_num": 3, "bbox": [0, 30.5, 50, 40]}]
CALLS = {
    "replace_chars": f"m.replace_chars({RECORD!r})",
    "check_entity": f"m.check_entity({RECORD!r})",
    "RegExp_Predict": "m.RegExp_Predict('10.0.0.1 443 12.05.2023 10:15 UTC+3', "
                      "['ip address', 'ip port', 'date', 'time', 'time_zone'])",
    "calculate_score": f"[m.calculate_score({RECORD!r}, dict({RECORD!r}, line=l), {LINES!r}, 1)"
                       " for l in (2, 3)]",
    "find_il_for_ilce": "m.find_il_for_ilce('Seyhan')",
    "read_iller_list": "m.read_iller_list()",
    "read_ilceler_list": "m.read_ilceler_list()",
    "normalize_turkish_characters": "m.normalize_turkish_characters('Çiğli İzmir')",
    "is_city_in_illerList": "m.is_city_in_illerList('ADANA')",
    "is_city_in_ilcelerList": "m.is_city_in_ilcelerList('Konak')",
    "predict_cities": "m.predict_cities('Seyhan / ADANA', 'Bursa')",
}


def conforms(value: Any, annotation: Any) -> bool:
    """Whether a plain value (builtins only) is of the annotated type."""
    if annotation is Any:
        return True
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is None:
        if annotation is float:  # int is acceptable where float is declared
            return isinstance(value, (int, float)) and not isinstance(value, bool)
        if annotation is int:
            return isinstance(value, int) and not isinstance(value, bool)
        return isinstance(value, annotation)
    if not isinstance(value, origin):
        return False
    if origin is list:
        return all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return all(conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if origin is tuple:
        return len(value) == len(args) and all(conforms(v, a) for v, a in zip(value, args))
    raise AssertionError(f"no check for {annotation!r}")


@pytest.fixture(scope="module")
def call_results(small_installation):
    code = ("m = import_module()\nresult = {}\n" + "".join(
        f"try:\n    result[{name!r}] = ('ok', {expr})\n"
        f"except Exception as exc:\n    result[{name!r}] = ('err', repr(exc))\n"
        for name, expr in CALLS.items()))
    child = run_child(small_installation, code)
    assert child.ok, child.traceback
    return child.value


def test_every_function_has_a_sample_call():
    assert set(CALLS) == set(FUNCTIONS)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_result_has_the_declared_type(call_results, name):
    status, value = call_results[name]
    assert status == "ok", value
    annotation = eval(ast.unparse(FUNCTIONS[name].returns), {"Any": Any})
    values = value if name == "calculate_score" else [value]  # int and float scores
    for v in values:
        assert conforms(v, annotation), (name, v, annotation)
    if name == "calculate_score":
        assert {type(v) for v in values} == {int, float}


# --------------------------------------------------------------------------
# mypy with the stub

MYPY_CONFIG = """\
[mypy]
strict = True
warn_unused_ignores = True

[mypy-pandas,pandas.*]
ignore_missing_imports = True
"""

TYPED_USE = '''\
import configparser
import re
from typing import Any

import utils_quenlark_v3_3 as m

LABELS = ["ip address", "ip port", "date", "time", "time_zone"]
lines: list[dict[str, Any]] = [{"line_num": 1, "bbox": [0, 10, 50, 20], "text": "10.0.0.1 443"}]

records: list[dict[str, Any]] = m.RegExp_Predict(lines[0]["text"], LABELS)
by_set = m.RegExp_Predict(input_text="x", regex_labels={"date", "time"})
entities: list[dict[str, Any]] = []
for record in records + by_set:
    record["line"] = 1
    for checked in m.check_entity(record):
        entities.append(m.replace_chars(entity=checked))
score: float = m.calculate_score(entities[0], entities[1], lines, len(entities))
total = m.calculate_score(ent1=entities[0], ent2=entities[1], lines_dict=(), len_ip_addresses=2) + 1

names: list[str] = m.read_iller_list() + m.read_ilceler_list()
folded: str = m.normalize_turkish_characters("Çiğli").upper()
found: bool = m.is_city_in_illerList("Adana") and m.is_city_in_ilcelerList(city_name="Seyhan")
il: str = m.find_il_for_ilce("Seyhan")
cities, confidence = m.predict_cities("Seyhan / ADANA", all_text="")
first: str = cities[0]
sure: int = confidence[0]

pattern: re.Pattern[str] = m.RE_IP_ADDRESS
match: re.Match[str] | None = m.RE_DATE.search("12.05.2023")
hits: list[Any] = m.RE_PORT_NUMBER.findall("443") + m.RE_TIME.findall("10:15")
zone = m.RE_TIME_ZONE.pattern.lower()
weights: list[int] = [m.multiplier_threshold, m.line_score_multiplier_1,
                      m.line_score_multiplier_2, m.bbox_score_multiplier_1,
                      m.bbox_score_multiplier_2, m.line_score_exponent_1,
                      m.line_score_exponent_2, m.char_score_multiplier_1,
                      m.char_score_multiplier_2]
m.multiplier_threshold = 3
parser: configparser.ConfigParser = m.config
root: str = m.sarnovite_path + m.csv_file + m.config["default"]["SARNOVITE_PATH"]
cleaned: str = m.re.sub("[^0-9]", "", "a1")
parser_class = m.configparser.ConfigParser
compiled = m.Pattern
table = m.df
pandas_module = m.pd
tests: dict[str, Any] = m.__test__
'''

# Every line marked "# E" must give a mypy error, and no other line may.
MISUSE = '''\
import re

import utils_quenlark_v3_3 as m

m.RegExp_Predict(b"10.0.0.1", ["ip address"])  # E
m.RegExp_Predict("10.0.0.1")  # E
m.RegExp_Predict("x", 5)  # E
m.replace_chars()  # E
m.replace_chars(["label", "text"])  # E
m.check_entity({"label": "date"}, extra=1)  # E
m.check_entity(entity_record={"label": "date"})  # E
m.calculate_score({}, {}, [], "2")  # E
m.calculate_score({}, {}, [[0, 1]], 2)  # E
m.read_iller_list(1)  # E
m.read_ilceler_list(city_name="x")  # E
m.normalize_turkish_characters(3)  # E
m.is_city_in_illerList(None)  # E
m.predict_cities(None, "")  # E
m.predict_cities("a")  # E
m.no_such_function()  # E
n: int = m.find_il_for_ilce("Seyhan")  # E
b: str = m.is_city_in_ilcelerList("x")  # E
c: tuple[str, str] = m.predict_cities("a", "b")  # E
s: str = m.calculate_score({}, {}, [], 1)  # E
l: list[str] = m.RegExp_Predict("x", ["date"])  # E
p: re.Pattern[bytes] = m.RE_DATE  # E
w: str = m.multiplier_threshold  # E
f: int = m.csv_file  # E
m.sarnovite_path = 1  # E
'''


def run_mypy(tmp_path: Path, source: str, stub_copy: bool = True) -> tuple[int, str]:
    """mypy on `source`, with a copy of the stub on MYPYPATH, or (stub_copy
    False) with only what the installation provides."""
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if stub_copy:
        (tmp_path / "stubs").mkdir()
        (tmp_path / "stubs" / f"{MODULE_NAME}.pyi").write_bytes(STUB.read_bytes())
        env["MYPYPATH"] = str(tmp_path / "stubs")
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    (tmp_path / "use.py").write_text(source, encoding="utf-8")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini",
         "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", "use.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout + proc.stderr


def test_mypy_accepts_typed_use(tmp_path):
    status, output = run_mypy(tmp_path, TYPED_USE)
    assert status == 0, output


def test_mypy_rejects_misuse(tmp_path):
    status, output = run_mypy(tmp_path, MISUSE)
    assert status == 1, output
    marked = {i for i, line in enumerate(MISUSE.splitlines(), 1) if line.endswith("# E")}
    reported = {int(n) for n in re.findall(r"^use\.py:(\d+): error:", output, re.M)}
    assert reported == marked, output


# --------------------------------------------------------------------------
# The installed stub: beside the module (read by IDEs and by tools that look
# next to the extension) and as the stub-only package utils_quenlark_v3_3-stubs,
# the form by which mypy finds stubs of an installed single-file module.

installed_only = pytest.mark.skipif(
    bool(os.environ.get("UQ_MODULE_DIR")),
    reason="module taken from a build folder; the stubs are placed by the install")


@installed_only
def test_stub_is_installed_with_the_module(namespace):
    folder = Path(namespace["file"]).parent
    for installed in (folder / STUB.name, folder / f"{MODULE_NAME}-stubs" / "__init__.pyi"):
        assert installed.is_file(), f"{installed} is missing"
        assert installed.read_bytes() == STUB.read_bytes(), installed


@installed_only
def test_mypy_finds_the_installed_stub(tmp_path):
    source = ("import utils_quenlark_v3_3 as m\n"
              "names: list[str] = m.read_iller_list()\n"
              "wrong: int = m.find_il_for_ilce('x')\n")
    status, output = run_mypy(tmp_path, source, stub_copy=False)
    reported = {int(n) for n in re.findall(r"^use\.py:(\d+): error:", output, re.M)}
    assert reported == {3}, output


def test_every_function_of_the_stub_says_what_it_does():
    """Editors show the stub's docstrings: each of the eleven functions has one."""
    missing = [name for name, node in FUNCTIONS.items() if not ast.get_docstring(node)]
    assert len(FUNCTIONS) == 11 and not missing, missing
