"""The place-name functions while a host has replaced a pandas method, as
``unittest.mock.patch.object`` does in a host's own tests: on a class
(DataFrame, Series, or a class they inherit from) or on the very frame or
column object. The statements call the replacement where they call the
method (``df[...]`` and a column's ``tolist()`` in the name lists and the
membership tests,
``df.iterrows()`` and a row's ``[...]`` in the district lookup), and never
call the ones they do not use; the module must answer as they do, and call
each replacement as often.

Each row replaces one method by one that raises at every call, raises at its
first call only, or counts its calls and does what the method did, then makes
the same calls on the module and on the plain-Python model; after the patch
is undone, the module's native paths run again."""

from __future__ import annotations

import pytest

from support.path_counts import SOURCE as PATH_COUNTS

HELPERS = r'''
import unittest.mock
import pandas.core.base, pandas.core.generic

def _target(name):
    return eval(name, {"pd": pd, "m": m, "pandas": pandas})

def _replacement(orig, attr, mode, calls):
    def fake(*args, **kwargs):
        calls[0] += 1
        if mode == "raise" or (mode == "once" and calls[0] == 1):
            raise RuntimeError("patched " + attr)
        return orig(*args, **kwargs)
    return fake

def _answer(f):
    try:
        return ("ok", f())
    except Exception as e:
        return ("err", type(e).__name__, str(e))

_PLACE_CALLS = [
    lambda: m.is_city_in_illerList("ANKARA"),
    lambda: m.is_city_in_illerList("Çankaya"),
    lambda: m.is_city_in_ilcelerList("KADIKOY"),
    lambda: m.is_city_in_ilcelerList("Ankara"),
    lambda: m.find_il_for_ilce("KADIKÖY"),
    lambda: m.find_il_for_ilce("Ankara"),
    lambda: m.predict_cities("Ankara", "x"),
    lambda: m.predict_cities("Kadıköy", "x"),
    lambda: m.predict_cities("", "Merkez Bursa Kadıköy"),
    lambda: m.predict_cities("nothing", "nowhere"),
    lambda: m.read_iller_list(),
    lambda: m.read_ilceler_list(),
]

def _patched_calls(target, attr, mode):
    """Every call of _PLACE_CALLS with target.attr replaced, each with a
    fresh replacement: [(answer, times the replacement ran)]."""
    obj = _target(target)
    out = []
    for call in _PLACE_CALLS:
        calls = [0]
        with unittest.mock.patch.object(obj, attr, _replacement(getattr(obj, attr), attr, mode, calls)):
            answer = _answer(call)
        out.append((answer, calls[0]))
    return out
'''

# (what is patched, the attribute)
TARGETS = [
    pytest.param("pd.Series", "tolist", id="Series.tolist"),
    pytest.param("pandas.core.base.IndexOpsMixin", "tolist", id="IndexOpsMixin.tolist"),
    pytest.param("pd.DataFrame", "iterrows", id="DataFrame.iterrows"),
    pytest.param("pd.DataFrame", "__getitem__", id="DataFrame.__getitem__"),
    pytest.param("pd.Series", "__getitem__", id="Series.__getitem__"),
    pytest.param("pandas.core.generic.NDFrame", "__finalize__", id="NDFrame.__finalize__"),
    # the array that holds a column's cells with pandas 3 (pandas 2 keeps them
    # in an object array): its tolist behind the column's, its to_numpy behind
    # the frame's values that iterrows reads
    pytest.param("pd.arrays.StringArray", "tolist", id="StringArray.tolist"),
    pytest.param("pd.arrays.StringArray", "to_numpy", id="StringArray.to_numpy"),
    # on the objects themselves: the frame, and the column that df[...] hands
    # out (pandas 2 hands out the same column object again, pandas 3 a new one)
    pytest.param("m.df", "iterrows", id="df.iterrows"),
    pytest.param("m.df['İl']", "tolist", id="df[Il].tolist"),
    pytest.param("m.df['İlçe']", "tolist", id="df[Ilce].tolist"),
]

MODES = ["raise", "once", "count"]


@pytest.fixture(scope="module")
def pair(workers, installation):
    """A native and a model worker of their own (support/worker.py, own_pair)."""
    native, model = workers.own_pair(installation, 'patched pandas', HELPERS)
    return native, model


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("target, attr", TARGETS)
def test_patched_pandas_method(pair, target, attr, mode):
    native, model = pair
    got = native.eval(f"_patched_calls({target!r}, {attr!r}, {mode!r})")
    want = model.eval(f"_patched_calls({target!r}, {attr!r}, {mode!r})")
    assert got == want


TAKEN = PATH_COUNTS + r'''
def _taken(call, path):
    return delta(call)[path]
'''


@pytest.mark.parametrize("target, attr", TARGETS)
def test_native_paths_again_once_undone(pair, target, attr):
    """A patch undone leaves the classes as the import saw them: the native
    paths answer again."""
    native, _ = pair
    native.exec(TAKEN)
    taken = native.eval(f'''(
        _patched_calls({target!r}, {attr!r}, "count"),
        _taken(lambda: m.is_city_in_illerList("Ankara"), "membership"),
        _taken(lambda: m.find_il_for_ilce("KADIKOY"), "find_il_for_ilce"),
        _taken(lambda: m.predict_cities("Kadıköy", "x"), "predict_cities"),
        _taken(lambda: m.read_ilceler_list(), "name_list"),
    )[1:]''')
    assert taken == (1, 1, 1, 1)
