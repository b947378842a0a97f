"""Rules of the source tree that a machine can check.

- Layers point one way: `core/` includes nothing of the others; `entities/`,
  `scoring/` and `places/` include `core/` and their own folder only; only
  `module/` sees the subsystems, and of their bodies only through the function
  table's header.
- The text engine `scan/` includes only `scan/`, and only `entities/` includes
  it; of the interpreter it sees only what its one small header
  (`scan/unicode.hpp`) takes.
- `platform/` (what only one compiler takes, in `platform/compiler.hpp`, and
  the operating system's services, in `platform/system.hpp`) includes only
  itself, and every layer may include it. Nothing outside `platform/` names a
  compiler (its predefined macros, builtins, attributes or pragmas) or calls
  the system for random bytes or pages.
- Includes of the project's own headers are written from `src/`.
- Bare reference-count calls stand only in the reference header
  (`core/ref.hpp`); everything else holds references through it.
- Private `_Py` names of the interpreter stand only in the compatibility header
  (`core/compat.hpp`).
- A str is readied (3.10, 3.11: a str of the legacy API has no code points
  until then) through the one check of `core/text.hpp` only: the interpreter's
  readiness calls stand in the compatibility header alone, under it.
- Each layer lists its process-wide state in its own `state.hpp`: every
  variable at namespace scope named `g_...`, and every `static` or
  `thread_local` one inside a function, of the layer's sources stands in its
  list with its file, and every name listed is still such a variable (or an
  object defined at namespace scope) of the file it is listed with.
- C++ exceptions are caught at the one boundary (`core/cpp_exceptions.hpp`)
  and by the degrading catches it lists, nowhere else."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
SUBSYSTEMS = ("entities", "scoring", "places")
ENGINE = "scan"
PLATFORM = "platform"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
REFCOUNT = re.compile(r"\bPy_(?:X?INCREF|X?DECREF|X?NewRef|CLEAR|X?SETREF)\s*\(")
PRIVATE = re.compile(r"\b_Py[A-Za-z0-9_]+")
READINESS = re.compile(r"\bPyUnicode_(?:IS_)?READY\b")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp"))


def code_of(path: Path) -> str:
    """The file without its comments, so that prose may name what code may not use."""
    return COMMENT.sub("", path.read_text(encoding="utf-8"))


def folder(path: Path) -> str:
    return path.relative_to(SRC).parts[0]


def test_tree_has_the_layers():
    assert {p.name for p in SRC.iterdir() if p.is_dir()} >= {"core", "module", ENGINE, PLATFORM, *SUBSYSTEMS}
    assert sources(), "no sources found"


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_includes_point_down(path):
    own = folder(path)
    allowed = {"core": {"core"}, "module": {"core", "module", *SUBSYSTEMS}, ENGINE: {ENGINE},
               "entities": {"core", "entities", ENGINE}, PLATFORM: set()}.get(own, {"core", own})
    allowed = allowed | {PLATFORM}
    for inc in INCLUDE.findall(path.read_text(encoding="utf-8")):
        target = inc.split("/")[0]
        assert "/" in inc and (SRC / inc).is_file(), f"{inc!r}: not written from src/"
        assert target in allowed, f"{own}/ includes {inc}"


# A compiler named: its predefined macros, builtins, attributes, keywords and
# pragmas; and the system calls that platform/system.cpp alone makes.
COMPILER = re.compile(
    r"\b(?:__GNUC__|__clang__|_MSC_VER|__INTEL_COMPILER|__SSE\d?__|_M_X64|_M_IX86\w*|_M_ARM64"
    r"|__builtin_\w+|__attribute__|__declspec|__forceinline|__pragma|_Pragma|__restrict\w*"
    r"|__assume|__int64)\b|\[\[\s*(?:gnu|clang|msvc)::|#\s*pragma\s+(?!once\b)")
SYSTEM = re.compile(r"\b(?:getrandom|getentropy|arc4random\w*|BCryptGenRandom|mmap|munmap|madvise"
                    r"|VirtualAlloc|VirtualFree)\b|<(?:windows|sys/mman|sys/random)\.h>")


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_only_the_platform_layer_names_a_compiler_or_the_system(path):
    code = code_of(path)
    if folder(path) == PLATFORM:
        return
    assert COMPILER.findall(code) == [], "a compiler named outside platform/compiler.hpp"
    assert SYSTEM.findall(code) == [], "a system call outside platform/system.cpp"


def test_the_platform_rules_see_what_they_forbid():
    compiler = code_of(SRC / PLATFORM / "compiler.hpp")
    system = code_of(SRC / PLATFORM / "system.cpp")
    for spelling in ("__builtin_prefetch", "__attribute__", "__declspec", "__forceinline", "_MSC_VER",
                     "_Pragma", "__pragma"):
        assert spelling in COMPILER.findall(compiler), spelling
    assert COMPILER.search("[[gnu::cold]] void f();") and COMPILER.search("#pragma GCC diagnostic push")
    assert not COMPILER.search("#pragma once") and not COMPILER.search("[[unlikely]]")
    assert {"getrandom", "BCryptGenRandom", "mmap", "VirtualAlloc", "VirtualFree"} <= set(SYSTEM.findall(system))


INTERPRETER = re.compile(r"\bPy[A-Za-z0-9_]*|\b_Py[A-Za-z0-9_]*|<Python\.h>")


@pytest.mark.parametrize("path", sorted(p for p in sources() if folder(p) == ENGINE),
                         ids=lambda p: str(p.relative_to(SRC)))
def test_the_engine_sees_the_interpreter_through_one_header(path):
    names = INTERPRETER.findall(code_of(path))
    if path == SRC / ENGINE / "unicode.hpp":
        assert "<Python.h>" in names, "the engine's interpreter header includes it"
        return
    assert names == []


def test_only_the_function_table_sees_the_bodies():
    seen_by = [p.relative_to(SRC).as_posix() for p in sources()
               if "module/function_bodies.hpp" in INCLUDE.findall(p.read_text(encoding="utf-8"))]
    assert seen_by == ["module/function_table.cpp"]


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_reference_counts_only_through_the_reference_header(path):
    if path == SRC / "core" / "ref.hpp":
        assert REFCOUNT.search(code_of(path)), "the reference header holds the calls"
        return
    assert REFCOUNT.findall(code_of(path)) == []


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_private_interpreter_names_only_in_the_compatibility_header(path):
    if path == SRC / "core" / "compat.hpp":
        return
    assert PRIVATE.findall(code_of(path)) == []


@pytest.mark.parametrize("path", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_strs_readied_only_through_the_text_header(path):
    code = code_of(path)
    if path == SRC / "core" / "compat.hpp":
        assert READINESS.search(code), "the compatibility header holds the calls"
        return
    assert READINESS.findall(code) == []
    if path != SRC / "core" / "text.hpp":
        assert "unicode_ready" not in code


def namespace_scope_definition(name: str) -> re.Pattern:
    """The definition of a variable (or object) at namespace scope whose name
    `name` matches, the name as group 1."""
    return re.compile(rf"^(?!\s)(?!extern\b)[^;(){{}}=\n]*?\b({name})\s*(?:\[[^\]]*\])*\s*(?:=[^;]*|\{{[^;]*\}})?;",
                      re.M)


# Process-wide state: a variable at namespace scope named g_..., or a static or
# thread_local one (not a constant) inside a function.
GLOBAL_STATE = namespace_scope_definition(r"g_\w+")
LOCAL_STATE = re.compile(
    r"^\s+(?:static|thread_local)\s+(?!constexpr\b|const\b)[\w:<>,\s*&]*?\b(\w+)\s*(?:\[[^\]]*\])?\s*[={;]",
    re.M)
# An entry of a layer's list: "//   name, name (file, file)", what it is on the lines below.
STATE_ENTRY = re.compile(r"^//   (\w+(?:, \w+)*) \(([\w./]+(?:, [\w./]+)*)\)$", re.M)
LAYERS = sorted(p.name for p in SRC.iterdir() if p.is_dir())


def state_variables(path: Path) -> list[str]:
    code = code_of(path)
    return [m.group(1) for m in GLOBAL_STATE.finditer(code)] + [m.group(1) for m in LOCAL_STATE.finditer(code)]


def state_list(layer: str) -> set[tuple[str, str]]:
    """(name, file relative to the layer) of each entry of the layer's list; none
    where the layer has no list."""
    path = SRC / layer / "state.hpp"
    if not path.is_file():
        return set()
    listed = set()
    for names, files in STATE_ENTRY.findall(path.read_text(encoding="utf-8")):
        listed |= {(n, f) for n in names.split(", ") for f in files.split(", ")}
    return listed


def test_the_state_rule_sees_state():
    found = {name for path in sources() for name in state_variables(path)}
    # one of each kind: namespace scope, function-local static, thread_local
    assert {"g_engine", "kept", "mine"} <= found
    # and the entries of the lists: one name, several names, an object that is
    # not named g_...
    assert {("g_line_index", "line_index.cpp"), ("kept", "weights.cpp")} <= state_list("scoring")
    assert {("g_hash_key", "hash_table.hpp"), ("g_hash_keyed", "hash_table.hpp")} <= state_list("scan")
    assert ("module", "globals.cpp") in state_list("core")


@pytest.mark.parametrize("layer", LAYERS)
def test_each_layer_lists_its_process_wide_state(layer):
    listed = state_list(layer)
    found = {(name, path.relative_to(SRC / layer).as_posix())
             for path in sources() if folder(path) == layer for name in state_variables(path)}
    unlisted = sorted(f"{file}: {name}" for name, file in found - listed)
    assert unlisted == [], f"not in the list of {layer}/state.hpp: {unlisted}"
    gone = sorted(f"{file}: {name}" for name, file in listed - found
                  if not (SRC / layer / file).is_file()
                  or not namespace_scope_definition(re.escape(name)).search(code_of(SRC / layer / file)))
    assert gone == [], f"listed in {layer}/state.hpp, not there: {gone}"


# A catch of C++ exceptions, and the degrading catches the boundary lists.
CATCH = re.compile(r"\bcatch\s*\(")
DEGRADING = re.compile(r"^//   ((?:\w+/)+\w+\.[ch]pp)  ", re.M)
BOUNDARY = SRC / "core" / "cpp_exceptions.hpp"


def test_cpp_exceptions_are_caught_at_the_boundary_or_by_a_listed_degrading_catch():
    listed = set(DEGRADING.findall(BOUNDARY.read_text(encoding="utf-8")))
    assert "scoring/line_index.cpp" in listed
    catching = {p.relative_to(SRC).as_posix() for p in sources() if CATCH.search(code_of(p))}
    assert "core/cpp_exceptions.hpp" in catching
    assert sorted(catching - listed - {"core/cpp_exceptions.hpp"}) == [], "a catch the boundary does not list"
    assert sorted(listed - catching) == [], "listed by the boundary, catching nothing"
    unnamed = sorted(f for f in listed if "degrading catch" not in (SRC / f).read_text(encoding="utf-8"))
    assert unnamed == [], "a degrading catch that does not say so where it stands"
