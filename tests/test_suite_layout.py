"""The layout of the suite itself: the harness lives in tests/support, the
conftest holds only fixtures (and hooks), no test module imports another, and no file of
the tree names a folder of one machine."""

from __future__ import annotations

import ast
import re
import os
import subprocess
import sys

import pytest

from support.installation import REPO, TESTS_DIR

PY_FILES = sorted(p for p in TESTS_DIR.rglob("*.py") if "__pycache__" not in p.parts)


def _imported_modules(tree: ast.AST) -> list[str]:
    names = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names += [a.name for a in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.append(node.module)
    return names


@pytest.mark.parametrize("path", PY_FILES, ids=lambda p: str(p.relative_to(TESTS_DIR)))
def test_no_file_imports_a_test_module_or_the_conftest(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    wrong = [name for name in _imported_modules(tree)
             if name.split(".")[0] == "conftest" or name.split(".")[0].startswith("test_")]
    assert wrong == []


def test_the_conftest_holds_only_fixtures():
    tree = ast.parse((TESTS_DIR / "conftest.py").read_text(encoding="utf-8"))
    others = []
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            continue
        if isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant):
            continue  # the docstring
        if isinstance(node, ast.FunctionDef) and (node.name.startswith("pytest_") or any(
                "fixture" in ast.unparse(d) for d in node.decorator_list)):
            continue  # a fixture, or a hook of pytest or one of its plugins
        others.append(ast.unparse(node).splitlines()[0])
    assert others == []


# Built from pieces, so that this file does not name such a folder itself.
MACHINE_PATH = re.compile("/(?:" + "|".join(["wo" + "rk", "ro" + "ot", "ho" + "me"]) + ")/")


def test_no_tracked_file_names_a_folder_of_one_machine():
    try:
        listed = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, capture_output=True,
                                timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        pytest.skip("git is not available")
    if listed.returncode != 0:
        pytest.skip("not a git checkout")
    found = []
    for name in listed.stdout.decode("utf-8", "replace").split("\0"):
        path = REPO / name
        if not name or not path.is_file():
            continue
        data = path.read_bytes()
        if b"\0" in data:
            continue  # not text
        for number, line in enumerate(data.decode("utf-8", "replace").splitlines(), 1):
            if MACHINE_PATH.search(line):
                found.append(f"{name}:{number}: {line.strip()[:120]}")
    assert found == []


# An address to fetch from: what the scripts below fetch comes from the machine's own
# apt and pip configuration, read at run time.
ADDRESS = re.compile(r"\b(?:https?|ftp)://")


def test_the_scripts_that_set_up_the_suites_name_no_address_to_fetch_from():
    scripts = [REPO / "Makefile", *sorted((REPO / "tools").iterdir()),
               *sorted((REPO / ".ci").iterdir())]
    found = [f"{p.relative_to(REPO)}:{number}: {line.strip()[:120]}"
             for p in scripts if p.is_file()
             for number, line in enumerate(p.read_text(encoding="utf-8").splitlines(), 1)
             if ADDRESS.search(line)]
    assert found == []


# The check that the in-process fixtures make after each test (support/direct.py).

def test_the_check_puts_back_and_names_what_a_test_left_changed(model_mod):
    from support import direct
    check = direct.checked(model_mod)
    m = next(check)
    threshold = m.multiplier_threshold
    m.multiplier_threshold = 99
    del m.char_score_multiplier_1
    vars(m)["uq_left_behind"] = 1
    with pytest.raises(pytest.fail.Exception) as failed:
        next(check)
    for name in ("multiplier_threshold", "char_score_multiplier_1", "uq_left_behind"):
        assert repr(name) in str(failed.value)
    assert m.multiplier_threshold is threshold and "uq_left_behind" not in vars(m)
    assert isinstance(m.char_score_multiplier_1, int)


def test_the_check_finds_native_paths_left_off(installation):
    """A key of another type put into re's namespace and deleted again leaves
    the dict a general one: the check names the native path that this turns
    off. In a child, as it lasts for the process."""
    from support.installation import TESTS_DIR
    from support.worker import try_import
    got = try_import(installation, after=f"""
import re, sys
sys.path.insert(0, {str(TESTS_DIR)!r})
from support import direct
before = direct.native_paths_off(m)
vars(re)[1] = 1
del vars(re)[1]
result = (before, direct.native_paths_off(m))
""")
    assert got.ok, got.traceback
    assert got.value == ([], ["replace_chars"])


def test_module_only_leaves_out_the_models_runs_and_nothing_else():
    def collected(module_only: str) -> set[str]:
        result = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider",
             "-p", "no:xdist", "tests/test_scoring.py", "tests/test_places.py"],
            cwd=REPO, capture_output=True, text=True, timeout=300,
            env={**os.environ, "UQ_MODULE_ONLY": module_only})
        assert result.returncode == 0, result.stdout + result.stderr
        return {line for line in result.stdout.splitlines() if "::" in line}

    every, module_only = collected("0"), collected("1")
    left_out = every - module_only
    assert module_only <= every and left_out
    # every run left out is the model's, and every model run of a paired test is left out
    assert all("model" in re.search(r"\[(.*)\]$", t).group(1).split("-") for t in left_out)
    assert not any("model" in re.search(r"\[(.*)\]$", t).group(1).split("-")
                   for t in module_only if t.endswith("]"))
