"""Build and import the test-only probe extension ``_uq_matcher_probe``.

The probe exposes the module's text engine (src/scan: the matcher and the token
placement) to Python so that they can be compared with ``re`` and with a plain
model.  It is built once per interpreter into ``build/probe-<tag>`` by CMake
(tests/scan/CMakeLists.txt, linking the engine's library target) and reused
while its sources are unchanged.
"""

from __future__ import annotations

import contextlib
import hashlib
import importlib
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

try:
    import fcntl
except ImportError:  # Windows, where the probe tests are not run side by side
    fcntl = None

ROOT = Path(__file__).resolve().parent.parent.parent
PROBE_DIR = ROOT / "tests" / "scan"
# What the probe is built from: its own sources (with the backtracking
# reference) and build file, the engine and the system layer under it.
SOURCES = [
    PROBE_DIR / "matcher_probe.cpp",
    PROBE_DIR / "backtrack.cpp",
    PROBE_DIR / "backtrack.hpp",
    PROBE_DIR / "CMakeLists.txt",
    *sorted((ROOT / "src" / "scan").iterdir(), key=lambda p: p.name),
    *sorted((ROOT / "src" / "platform").iterdir(), key=lambda p: p.name),
    *sorted((ROOT / "src" / "core").glob("*.hpp"), key=lambda p: p.name),
]
# (Sorted by name: paths sort without regard to case on Windows, and the digest
# of a probe cross-built for Windows on Linux must be the one found there.)
MODULE = "_uq_matcher_probe"


def _digest() -> str:
    h = hashlib.sha256()
    for p in SOURCES:
        h.update(p.read_bytes())
    return h.hexdigest()


def _tool(name: str) -> str | None:
    local = Path(sys.executable).parent / name
    if local.exists():
        return str(local)
    return shutil.which(name)


def _build_cmake(cmake: str, out: Path) -> None:
    args = [cmake, "-S", str(PROBE_DIR), "-B", str(out), f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={out}"]
    ninja = _tool("ninja")
    if ninja:
        args += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(args, check=True, capture_output=True, text=True)
    subprocess.run([cmake, "--build", str(out)], check=True, capture_output=True, text=True)


@contextlib.contextmanager
def _exclusive(lock_path: Path):
    """Holds an exclusive lock on `lock_path`: test processes running side by side
    (pytest-xdist, or two suites on one interpreter) build the probe once, and
    none imports it half-built."""
    lock_path.parent.mkdir(parents=True, exist_ok=True)
    with open(lock_path, "a+b") as f:
        if fcntl is not None:
            fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            if fcntl is not None:
                fcntl.flock(f, fcntl.LOCK_UN)


def probe_dir() -> Path:
    """Where the probe for the running interpreter is built: $UQ_PROBE_DIR if
    set (a long fuzz run keeps its own build, which a test run of changed
    sources beside it does not replace), else build/probe-<tag>."""
    own = os.environ.get("UQ_PROBE_DIR")
    if own:
        return Path(own).resolve()
    return ROOT / "build" / f"probe-{probe_tag()}"


def probe_tag() -> str:
    """The running interpreter's own name for the builds it can load: its cache
    tag with its ABI flags (a debug build, "d", and a free-threaded one, "t",
    load other modules than the release build of the same version, and the two
    may share one checkout), and the platform."""
    flags = getattr(sys, "abiflags", None)
    if flags is None:  # Windows names no ABI flags; a debug build is told by its counts
        flags = "d" if hasattr(sys, "gettotalrefcount") else ""
    return f"{sys.implementation.cache_tag}{flags}-{sysconfig.get_platform()}"


def build_probe() -> Path:
    """Builds the probe for the running interpreter; returns its directory."""
    out = probe_dir()
    with _exclusive(out.parent / f"{out.name}.lock"):
        return _build_probe(out)


def _build_probe(out: Path) -> Path:
    stamp = out / "sources.sha256"
    digest = _digest()
    if stamp.exists() and stamp.read_text() == digest and any(out.glob(MODULE + "*")):
        return out
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob(MODULE + "*"):
        old.unlink()
    cmake = _tool("cmake")
    if cmake is None:
        raise RuntimeError("building the probe needs cmake (a test dependency of the package)")
    try:
        _build_cmake(cmake, out)
    except subprocess.CalledProcessError as exc:
        raise RuntimeError(f"building the probe failed:\n{exc.stdout}\n{exc.stderr}") from exc
    stamp.write_text(digest)
    return out


class EngineProbe:
    """The probe with one engine bound: the scans of that engine (findall,
    findall_backtracking, findall_all, findall_all_backtracking,
    time_findall_all) take no engine argument; everything else is the probe's
    (`engine(texts)` among them, for engines of other patterns)."""

    def __init__(self, module, texts):
        self.module = module
        self.texts = list(texts)
        self.engine_value = module.engine(self.texts)

    def findall(self, index, text):
        return self.module.findall(self.engine_value, index, text)

    def findall_backtracking(self, index, text):
        return self.module.findall_backtracking(self.engine_value, index, text)

    def findall_all(self, text):
        return self.module.findall_all(self.engine_value, text)

    def findall_all_backtracking(self, text):
        return self.module.findall_all_backtracking(self.engine_value, text)

    def time_findall_all(self, text, repeat, backtracking=False):
        return self.module.time_findall_all(self.engine_value, text, repeat, backtracking)

    def __getattr__(self, name):
        return getattr(self.module, name)


def load_probe_module(build: bool = True):
    """Imports the probe, building it first unless `build` is false (worker
    processes of a fuzz run import what the parent built)."""
    out = build_probe() if build else probe_dir()
    if str(out) not in sys.path:
        sys.path.insert(0, str(out))
    return importlib.import_module(MODULE)


def load_probe(build: bool = True, texts=None) -> EngineProbe:
    """The probe with the engine of `texts` bound, by default the module's five
    pattern texts (fuzzlib.pattern_texts)."""
    if texts is None:
        from support import fuzzlib

        texts = fuzzlib.pattern_texts()
    return EngineProbe(load_probe_module(build), texts)
