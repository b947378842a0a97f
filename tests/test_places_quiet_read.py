"""The district lookup reads the table as its statements do: they walk the
rows and never index the frame, so once the lookup has read the columns it
finds them again without running any of pandas' Python code; and every change
of the table a host makes between two lookups (a cell set in place, a column
replaced, rows added or dropped, the columns relabelled, another frame bound)
is seen by the very next one, as on the plain-Python model."""

from __future__ import annotations

import pytest

HELPERS = r'''
import sys

def _python_calls(f):
    """(f(), the Python functions that ran inside f, by name)."""
    seen = []
    def profile(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        answer = f()
    finally:
        sys.setprofile(None)
    return answer, seen

def _lookups():
    return [m.find_il_for_ilce(name) for name in ("Kadıköy", "ÇANKAYA", "yenisehir", "İSTANBUL", "Nowhere")]

def _province_column():
    return list(m.df.columns).index("İl")

def _row_of(district):
    return list(m.df["İlçe"]).index(district)
'''

# What a host does to the table between two lookups (m.df is restored after
# each row), and whether that changes an answer of _lookups.
EDITS = [
    pytest.param("m.df.iloc[_row_of('Kadıköy'), _province_column()] = 'Elsewhere'", True, id="cell-in-place"),
    pytest.param("m.df.loc[_row_of('Çankaya'), 'İlçe'] = 'Kadıköy'", True, id="district-cell-by-label"),
    pytest.param("m.df['İl'] = m.df['İl'].str.upper()", True, id="column-replaced"),
    pytest.param("m.df['Extra'] = 1", False, id="column-added"),
    pytest.param("m.df = m.df.copy(); m.df.columns = list(reversed(m.df.columns))", True,
                 id="columns-relabelled"),
    pytest.param("m.df.drop(index=_row_of('Kadıköy'), inplace=True)", True, id="row-dropped"),
    pytest.param("m.df = pd.concat([pd.DataFrame({'İl': ['First'], 'İlçe': ['YENİŞEHİR']}), m.df], "
                 "ignore_index=True)", True, id="row-prepended"),
    pytest.param("m.df = m.df[['İlçe', 'İl']].copy()", False, id="another-frame"),
    pytest.param("m.df = m.df.astype(object)", False, id="object-columns"),
]


@pytest.fixture(scope="module")
def pair(workers, installation):
    native, model = (workers.worker(installation, impl, env={"UQ_TEST_OWN_WORKER": "quiet read"})
                     for impl in ("native", "model"))
    for w in (native, model):
        w.exec(HELPERS + "_saved_df = m.df.copy()")
    return native, model


@pytest.fixture
def restored(pair):
    yield pair
    for w in pair:
        w.exec("m.df = _saved_df.copy()")


def test_a_second_lookup_runs_no_python_code(restored):
    native, _ = restored
    native.exec("m.find_il_for_ilce('Kadıköy')")
    answer, calls = native.eval("_python_calls(lambda: m.find_il_for_ilce('KADIKOY'))")
    assert answer == "İstanbul"
    assert calls == ["<lambda>"]


@pytest.mark.parametrize("edit, changes", EDITS)
def test_an_edit_between_two_lookups_is_seen_at_once(restored, edit, changes):
    native, model = restored
    answers = {}
    for name, w in (("native", native), ("model", model)):
        before = w.eval("_lookups()")
        w.exec(edit)
        answers[name] = (before, w.eval("_lookups()"), w.eval("_lookups()"))
    assert answers["native"] == answers["model"]
    before, after, again = answers["model"]
    assert (before != after) == changes and after == again
    # and once read again, the edited table is found without pandas' Python code
    _, calls = native.eval("_python_calls(lambda: m.find_il_for_ilce('Kadıköy'))")
    assert calls == ["<lambda>"]
