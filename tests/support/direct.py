"""The module and the model in the test process itself.

A test that needs only the default installation calls the module (and the
plain-Python model, ``tests/plain_model/model.py``) directly, with real Python
values, instead of sending source to a worker.  The module can be imported
only once per process and reads its settings file and table from the working
directory when it is imported, so ``load(folder)`` does that once per test
process (each pytest-xdist worker is one): it changes into the installation,
imports the module the workers' way (``$UQ_MODULE_DIR`` first on
``sys.path``, else the installed module), imports the model from its folder,
and changes back.  The fixtures in ``tests/conftest.py`` (``mod``,
``native_mod``, ``model_mod``) are built on it.

Helpers:

``rebound(module, **values)``
    a context manager: module globals rebound (``MISSING``: deleted) for the
    body and put back afterwards, whatever happens.
``checked(module, native)``
    the fixtures' body: gives ``module`` to the test, then puts back what the
    test left changed and fails it, naming what (and, for the module, the
    native paths it left off).
``namespace_of(module)`` / ``restore(module, saved)``
    a copy of a module's namespace, and the namespace put back to it, with the
    names that differ; the fixtures check every test with them, so that no
    test leaves a global rebound or a key of another type behind (a non-str
    key turns the module's native paths off for every later call).
``snap(x)``
    the typed, order-preserving snapshot that workers give (dict key order,
    the exact types of keys and values, floats through ``float.hex``): an
    expected value compared through it must match in type as well.
``native_paths_off(m)``
    the native paths that plain calls no longer take; the fixtures check it
    after every test of the module.
``outcome(thunk)``
    ``("ok", snap(result))`` or ``("err", type name, message)``: what two
    implementations must agree on when a call fails.
``probe_namespace(m)``
    the workers' probe vocabulary (support/probes.py: ``snap``, ``probe``,
    ``batch``, ``with_globals`` and the mappings) over the module ``m`` of
    this process, for tests whose cases are generated as sources (a failing
    case is then reported as the source that shows it).
``PlainMap``, ``LogMap``, ``DictSub``, ``StrSub``, ``EqAll``, ``LoudStr``, ``PlainSub``, ``BadTable``
    the odd mappings and str subclasses of ``support.objects`` (``MAPPINGS``,
    ``STR_SUBCLASSES``), here as classes of the test process.

The process's hash seed: a pytest-xdist worker inherits ``PYTHONHASHSEED=0``
from the controller (``tests/conftest.py`` sets it before the workers start,
as the workers' own children get it); a run without pytest-xdist has its own
seed, so a test here whose answer depends on a set's order compares the module
with the model in this process rather than with a written-down order, and one
whose written-down answer depends on the seed asks ``SEED_ZERO`` and otherwise
runs in a worker.
"""

from __future__ import annotations

import contextlib
import importlib.util
import os
import re
import sys
from pathlib import Path
from types import ModuleType

import pytest

from support.children.probe_helpers import snap
from support.installation import MODEL_DIR, MODULE_NAME
from support.objects import MAPPINGS, STR_SUBCLASSES

exec(MAPPINGS, globals())
exec(STR_SUBCLASSES, globals())

#: Whether this process runs with the workers' hash seed, 0 (read when the
#: suite's conftest imports this, before it sets the variable for the
#: processes that pytest-xdist starts).
SEED_ZERO = os.environ.get("PYTHONHASHSEED") == "0"

#: Stands for "no such global" in ``rebound``.
MISSING = object()

_loaded: dict[str, ModuleType] = {}
_folder: Path | None = None


def load(folder: Path) -> dict[str, ModuleType]:
    """``{"native": module, "model": model}``, imported in ``folder`` (the
    default installation) the first time; later calls give the same pair and
    refuse another folder, since neither can be imported again."""
    global _folder
    folder = Path(folder).resolve()
    if _loaded:
        if folder != _folder:
            raise RuntimeError(f"the module was imported in {_folder}, not {folder}")
        return _loaded
    if MODULE_NAME in sys.modules:
        raise RuntimeError(f"{MODULE_NAME} was imported before the suite's installation was made")
    here = os.getcwd()
    os.chdir(folder)
    try:
        mod_dir = os.environ.get("UQ_MODULE_DIR")
        if mod_dir and mod_dir not in sys.path:
            sys.path.insert(0, mod_dir)
        native = importlib.import_module(MODULE_NAME)
        # The model under a name of its own, so that nothing in the test
        # process takes it for another module called "model".
        spec = importlib.util.spec_from_file_location("uq_plain_model", MODEL_DIR / "model.py")
        model = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = model
        spec.loader.exec_module(model)
    finally:
        os.chdir(here)
    _folder = folder
    _loaded.update(native=native, model=model)
    return _loaded


@contextlib.contextmanager
def rebound(module: ModuleType, **values):
    """Rebinds ``module``'s globals (``MISSING``: deletes them) for the body,
    and puts back afterwards what was there (a global that did not exist is
    deleted again)."""
    ns = vars(module)
    saved = {name: ns.get(name, MISSING) for name in values}
    try:
        _put(ns, values)
        yield module
    finally:
        _put(ns, saved)


def _put(ns: dict, values: dict) -> None:
    for name, value in values.items():
        if value is MISSING:
            ns.pop(name, None)
        else:
            ns[name] = value


def namespace_of(module: ModuleType) -> dict:
    return dict(vars(module))


def restore(module: ModuleType, saved: dict) -> list:
    """Puts ``module``'s namespace back to ``saved`` and gives the keys that
    were added, removed or rebound (by identity), in repr."""
    ns = vars(module)
    changed = [k for k in ns if k not in saved or ns[k] is not saved[k]]
    changed += [k for k in saved if k not in ns]
    for k in changed:
        if k in saved:
            ns[k] = saved[k]
        else:
            del ns[k]
    return [repr(k) for k in changed]


# Plain calls that take a native path each, and the count that each raises.
_PATH_PROBES = [
    ("replace_chars", lambda m: m.replace_chars(
        {'label': 'ip address', 'text': 'ip: 10.0.0.1', 'start': 0, 'end': 12, 'score': 1, 'line': 2})),
    ("membership", lambda m: m.is_city_in_illerList('Ankara')),
    ("calculate_score", lambda m: m.calculate_score(
        {'line': 2, 'start': 40}, {'line': 4, 'start': 95}, [{'line_num': 2, 'bbox': [0, 120]}], 2)),
]


def native_paths_off(m: ModuleType) -> list:
    """The names of the probes' native paths that a plain call no longer
    takes (support/path_counts.py counts them)."""
    from support.path_counts import counter
    delta = counter(m).delta
    off = []
    for path, call in _PATH_PROBES:
        call(m)  # the first call fills what later ones reuse
        if delta(lambda: call(m))[path] != 1:
            off.append(path)
    return off


def outcome(thunk):
    """The answer of ``thunk()``: ``("ok", snap(result))`` or ``("err", type
    name, message)``."""
    try:
        return ("ok", snap(thunk()))
    except Exception as exc:
        return ("err", type(exc).__name__, str(exc))


_namespaces: dict = {}


def probe_namespace(m: ModuleType) -> dict:
    ns = _namespaces.get(id(m))
    if ns is None:
        from support.probes import HELPERS
        ns = _namespaces[id(m)] = {"__name__": "uq_probes", "m": m, "re": re}
        exec(HELPERS, ns)
    return ns


def run_batch(m: ModuleType, sources: list[str]) -> list:
    """What a worker's ``batch(sources)`` gives, evaluated here."""
    return probe_namespace(m)["batch"](sources)


def same_outcome(native, model, thunk, outcome_type: str = "ok", message: str | None = None):
    """``thunk(native)`` and ``thunk(model)`` have equal answers, a result when
    ``outcome_type`` is "ok", else an error of that type (with this message,
    when one is given); gives the answer."""
    from support.probes import check_outcome
    return check_outcome(outcome(lambda: thunk(native)), outcome(lambda: thunk(model)),
                         outcome_type, message)


def checked(module, native=False):
    """``module`` for one test; whatever the test left changed in its
    namespace is put back, and the test fails naming it.  For the module,
    the test also fails if it left its native paths off (a key of another
    type put into a namespace that they follow and deleted again leaves that
    dict a general one for good: such a test needs a worker of its own)."""
    saved = namespace_of(module)
    yield module
    changed = restore(module, saved)
    if changed:
        pytest.fail(f"the test left {module.__name__}'s namespace changed: {', '.join(changed)}",
                    pytrace=False)
    if native and not _SPOILED:
        off = native_paths_off(module)
        if off:
            _SPOILED.append(off)
            pytest.fail(f"the test left the module's native paths off in this process: {', '.join(off)}",
                        pytrace=False)


# The native paths found off once in this process: reported by the test that
# left them so, not again by every later one.
_SPOILED: list = []
