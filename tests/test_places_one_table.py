"""Place names under concurrent and re-entrant use: every answer comes from one
table.

Two three-row tables share their district names in opposite orders,

    A = (Aone, Xx), (Atwo, Yy), (Athree, Zz)
    B = (Bone, Zz), (Btwo, Yy), (Bthree, Xx)

so that ``find_il_for_ilce("XX")`` is "Aone" on A and "Bthree" on B, and a
lookup that took the districts of one table and the provinces of the other
gives "Bone" or "Athree", which neither table gives.  Threads flip ``m.df``
between the two while others call; column labels and cells whose ``__eq__`` or
``__hash__`` run Python code make nested calls on the other table, rebind
``df``, rebind a module function or edit the table in the middle of a call.
Every case runs on the module and on the plain-Python model."""

from __future__ import annotations

import pytest

TABLES = r'''
import threading, time, sys

def _table(il, ilce):
    return pd.DataFrame({"İl": il, "İlçe": ilce})

A = _table(["Aone", "Atwo", "Athree"], ["Xx", "Yy", "Zz"])
B = _table(["Bone", "Btwo", "Bthree"], ["Zz", "Yy", "Xx"])

def _answer(f):
    try:
        return ("ok", f())
    except Exception as e:
        return ("err", type(e).__name__, str(e))
'''

FLIP = r'''
def _flip_run(call, seconds, callers=4):
    """Calls `call` from `callers` threads while one thread flips m.df between A
    and B; returns {repr(answer): count}."""
    stop = threading.Event()
    counts = {}
    lock = threading.Lock()

    def flipper():
        while not stop.is_set():
            m.df = A
            time.sleep(0)
            m.df = B
            time.sleep(0)

    def caller():
        mine = {}
        while not stop.is_set():
            key = repr(_answer(call))
            mine[key] = mine.get(key, 0) + 1
        with lock:
            for k, n in mine.items():
                counts[k] = counts.get(k, 0) + n

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    threads = [threading.Thread(target=flipper)] + [
        threading.Thread(target=caller) for _ in range(callers)]
    try:
        for t in threads:
            t.start()
        time.sleep(seconds)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
        sys.setswitchinterval(interval)
    return counts
'''


@pytest.fixture
def tables(impl):
    """The worker with A and B defined; m.df is restored afterwards."""
    impl.exec(TABLES + FLIP + "_orig_df = m.df")
    yield impl
    impl.exec("m.df = _orig_df")


# --------------------------------------------------------------------------
# Threads flipping df between A and B

FLIP_CASES = [
    pytest.param("lambda: m.find_il_for_ilce('XX')", ["Aone", "Bthree"], id="lookup"),
    pytest.param("lambda: m.predict_cities('xx/(foo', '')",
                 [(["Aone"], [1]), (["Bthree"], [1])], id="predict"),
    pytest.param("lambda: (m.is_city_in_illerList('bone'), m.is_city_in_ilcelerList('xx'))",
                 [(False, True), (True, True)], id="membership"),
]


@pytest.mark.parametrize("call, valid", FLIP_CASES)
def test_threads_flipping_df_get_one_tables_answer(tables, call, valid):
    # About 10,000 calls of the module in a second (a few hundred of them
    # mixed the tables before each call took one table), hundreds of the model.
    counts = tables.eval(f"_flip_run({call}, 1.0)", timeout=60)
    answers = {repr(("ok", v)) for v in valid}
    assert set(counts) <= answers, counts
    # Both tables were seen: the flipping took effect while the callers ran.
    assert set(counts) == answers, counts


# --------------------------------------------------------------------------
# A column label whose __eq__ makes a nested call on the other table

LABELS = r'''
class Label(str):
    """A column label equal to its text; its __eq__ first runs Label.act
    (not again while the act runs)."""
    act = None
    busy = False
    __hash__ = str.__hash__

    def __eq__(self, other):
        if Label.act is not None and not Label.busy:
            Label.busy = True
            try:
                Label.act()
            finally:
                Label.busy = False
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

def _labelled(table, column):
    t = table.copy()
    t.columns = [Label(c) if c == column else c for c in t.columns]
    return t

def _on_B(call):
    def act():
        saved = m.df
        m.df = B
        try:
            call()
        finally:
            m.df = saved
    return act
'''

NESTED_CALLS = [
    pytest.param("m.find_il_for_ilce('XX')", id="lookup"),
    pytest.param("m.predict_cities('xx/(foo', '')", id="predict"),
    pytest.param("m.is_city_in_ilcelerList('zz')", id="district-test"),
    pytest.param("m.is_city_in_illerList('bone')", id="province-test"),
    pytest.param("m.read_iller_list()", id="province-list"),
]

NESTED_OUTER = [
    pytest.param("m.find_il_for_ilce('XX')", "Aone", id="lookup"),
    pytest.param("m.predict_cities('xx/(foo', '')", (["Aone"], [1]), id="predict"),
    pytest.param("(m.is_city_in_illerList('aone'), m.is_city_in_illerList('bone'))",
                 (True, False), id="province-test"),
    pytest.param("(m.is_city_in_ilcelerList('xx'), m.find_il_for_ilce('zz'))", (True, "Athree"),
                 id="district-test"),
]


@pytest.fixture
def labelled(tables):
    tables.exec(LABELS)
    yield tables
    tables.exec("Label.act = None")


@pytest.mark.parametrize("column", ["İl", "İlçe"])
@pytest.mark.parametrize("nested", NESTED_CALLS)
@pytest.mark.parametrize("outer, expected", NESTED_OUTER)
def test_nested_call_on_the_other_table_from_a_column_label(labelled, column, nested, outer,
                                                            expected):
    w = labelled
    w.exec(f"m.df = _labelled(A, {column!r}); Label.act = _on_B(lambda: {nested})")
    # Twice: the first call meets a cache filled by the nested call, the second
    # one a cache that the first call left.
    assert w.call(f"({outer}, {outer})") == ("ok", (expected, expected))
