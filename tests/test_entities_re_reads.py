"""replace_chars while a host has changed what re.sub's own code reads: a name
of re's namespace (isinstance, RegexFlag, len, _MAXCACHE, Pattern and the
rest, which shadow or replace what the code finds), a builtin, or a class
whose code the call runs (RegexFlag, its metaclass, re's zero sentinel's
class from 3.13 on). re.sub then raises or answers otherwise, and the module
must do the same; once the change is undone, its native deletion runs again.

Every row starts both processes from the same state of re's caches: emptied
(re.sub compiles the class, the path through the most names), or holding the
class as a host's own call of re.sub leaves it."""

from __future__ import annotations

import pytest

from support.path_counts import SOURCE as PATH_COUNTS

HELPERS = r'''
import builtins, ctypes, enum, types

_CLEANED = [
    {"label": "ip address", "text": "IP: 10.0.0.1", "start": 0, "score": 1, "line": 1},
    {"label": "date", "text": "-Tarih: 19.05.2023", "start": 5, "score": 1, "line": 2},
]
_CLASSES = ("[^0-9.,:]", r"[^0-9.,:UTCutcAMPamp( )+-/\\]")

def _answer(f):
    try:
        return ("ok", f())
    except Exception as e:
        return ("err", e.__class__.__name__)

_MISSING = object()
_set_on_classes = []

def _set(cls, name, value):
    """setattr(cls, name, value), undone by _unset() as patch.object undoes it."""
    _set_on_classes.append((cls, name, vars(cls).get(name, _MISSING)))
    setattr(cls, name, value)

def _unset():
    while _set_on_classes:
        cls, name, old = _set_on_classes.pop()
        if old is _MISSING:
            delattr(cls, name)
        else:
            setattr(cls, name, old)

def _put_back(namespace, saved):
    for k in [k for k in namespace if k not in saved]:
        del namespace[k]
    for k, v in saved.items():
        if namespace.get(k) is not v:
            namespace[k] = v

def _re_row(patch, warm):
    """The records cleaned with `patch` in force, re's caches emptied first
    (and the classes put back into them by re.sub itself when `warm`)."""
    saved_re, saved_builtins = dict(vars(re)), dict(vars(builtins))
    re.purge()
    if warm:
        for cls in _CLASSES:
            re.sub(cls, "", "x")
    ns = {"re": re, "builtins": builtins, "enum": enum, "types": types, "_CLASSES": _CLASSES, "_set": _set}
    try:
        exec(patch, ns)
        return [_answer(lambda: m.replace_chars(dict(r))) for r in _CLEANED]
    finally:
        _unset()
        _put_back(vars(builtins), saved_builtins)
        _put_back(vars(re), saved_re)
        re.purge()
'''

COUNTS = PATH_COUNTS + r'''
def _native_runs():
    return delta(lambda: [m.replace_chars(dict(r)) for r in _CLEANED])["replace_chars"]
'''

RAISE = "def _raise(*a, **k):\n    raise RuntimeError('patched')\n"

# A builtin replaced by one that raises only where re's code calls it.
def narrow(name, when):
    return (f"_real = builtins.{name}\n"
            f"def _narrow(*a, **k):\n"
            f"    if {when}:\n"
            f"        raise RuntimeError('patched')\n"
            f"    return _real(*a, **k)\n"
            f"builtins.{name} = _narrow\n")

# What the host changes; the row puts re's namespace, the builtins and the
# classes back afterwards.
ROWS = [
    # names of re's namespace: a builtin shadowed, a name rebound
    pytest.param(RAISE + "re.isinstance = _raise", id="re.isinstance"),
    pytest.param(RAISE + "re.len = _raise", id="re.len"),
    pytest.param(RAISE + "re.type = _raise", id="re.type"),
    pytest.param("re.KeyError = IndexError", id="re.KeyError"),
    pytest.param("re.RegexFlag = int", id="re.RegexFlag"),
    pytest.param("re._MAXCACHE = 'x'", id="re._MAXCACHE"),
    pytest.param("re._MAXCACHE2 = 'x'", id="re._MAXCACHE2"),
    pytest.param("re.Pattern = str", id="re.Pattern"),
    pytest.param("re.DEBUG = None", id="re.DEBUG"),
    pytest.param(RAISE + "setattr(re, '_compiler' if hasattr(re, '_compiler') else 'sre_compile', "
                 "types.SimpleNamespace(isstring=lambda p: True, compile=_raise))", id="re.compiler-module"),
    # builtins, replaced narrowly
    pytest.param(narrow("isinstance", "len(a) == 2 and a[1] is re.RegexFlag"), id="builtins.isinstance"),
    pytest.param(narrow("len", "a and a[0] is re._cache"), id="builtins.len"),
    pytest.param(narrow("type", "len(a) == 1 and a[0] in _CLASSES"), id="builtins.type"),
    # classes whose code the call runs
    pytest.param(RAISE + "_set(re.RegexFlag, '__rand__', _raise)\n_set(re.RegexFlag, '__and__', _raise)",
                 id="RegexFlag-and"),
    pytest.param("_set(type(re.RegexFlag), '__instancecheck__', lambda cls, obj: True)",
                 id="metaclass-instancecheck"),
    pytest.param(RAISE + "if hasattr(re, '_zero_sentinel'):\n    _set(type(re._zero_sentinel), '__hash__', _raise)",
                 id="zero-sentinel-hash"),
]


@pytest.fixture(scope="module")
def pair(workers, installation):
    """A native and a model worker of their own (support/worker.py, own_pair)."""
    native, model = workers.own_pair(installation, 're.sub reads', HELPERS)
    native.exec(COUNTS)
    return native, model


@pytest.mark.parametrize("warm", [False, True], ids=["emptied", "warm"])
@pytest.mark.parametrize("patch", ROWS)
def test_replace_chars_follows_what_re_sub_reads(pair, patch, warm):
    native, model = pair
    got = native.eval(f"_re_row({patch!r}, {warm!r})")
    want = model.eval(f"_re_row({patch!r}, {warm!r})")
    assert got == want
    # the change undone, the native deletion answers both records again
    assert native.eval("_native_runs()") == 2
