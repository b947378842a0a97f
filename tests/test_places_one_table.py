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

import itertools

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
def tables(workers, installation, impl_name):
    """A worker of its own with A and B defined (a case below puts a key of
    another type into the namespace, which leaves it a dict of general keys
    and the native paths off for good); m.df is restored afterwards."""
    w = workers.worker(installation, impl_name, env={"UQ_TEST_OWN_WORKER": "one table"})
    w.exec(TABLES + FLIP + "_tables_saved_df = m.df")
    yield w
    w.exec("m.df = _tables_saved_df")


# --------------------------------------------------------------------------
# Threads flipping df between A and B

FLIP_CASES = [
    pytest.param("lambda: m.find_il_for_ilce('XX')", ["Aone", "Bthree"], id="lookup"),
    pytest.param("lambda: m.predict_cities('xx/(foo', '')",
                 [(["Aone"], [1]), (["Bthree"], [1])], id="predict"),
    pytest.param("lambda: (m.is_city_in_illerList('bone'), m.is_city_in_ilcelerList('xx'))",
                 [(False, True), (True, True)], id="membership"),
    # the kept order of one table with the cells of the other would pair a
    # name with another's casefold()
    pytest.param("m.read_iller_list", [["Aone", "aone", "Athree", "athree", "Atwo", "atwo"],
                                       ["Bone", "bone", "Bthree", "bthree", "Btwo", "btwo"]],
                 id="province-list"),
]


@pytest.mark.parametrize("call, valid", FLIP_CASES)
def test_threads_flipping_df_get_one_tables_answer(tables, call, valid):
    # About 10,000 calls of the module in a second (a few hundred of them
    # mixed the tables before each call took one table), hundreds of the model.
    answers = {repr(("ok", v)) for v in valid}
    counts: dict[str, int] = {}
    # On a loaded machine a second of run may give the threads little CPU:
    # further seconds, until both tables have been seen (or five have run).
    for _ in range(5):
        for key, n in tables.eval(f"_flip_run({call}, 1.0)", timeout=60).items():
            counts[key] = counts.get(key, 0) + n
        if set(counts) >= answers:
            break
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


# --------------------------------------------------------------------------
# Hostile cells and arguments: their __eq__, __ne__, __hash__ and __lt__ rebind
# df, rebind the folding, call the module on the other table or edit the table.
# The module and the model must give the same answer, run the same hooks in
# the same order and leave the same state.

HOSTILE = r'''
class Act(str):
    """A str whose comparisons and hash first run Act.act (Act.budget times
    in all, logged), and whose translate, lower, casefold and split give Act
    objects, so that the hooks follow the values through the steps."""
    act = None
    budget = 0
    log = []

    def _hook(self, what):
        if Act.act is not None and Act.budget > 0:
            Act.budget -= 1
            Act.log.append((what, str.__str__(self)))
            Act.act()

    def __eq__(self, other):
        self._hook("eq")
        return str.__eq__(self, other)

    def __ne__(self, other):
        self._hook("ne")
        return str.__ne__(self, other)

    def __lt__(self, other):
        self._hook("lt")
        return str.__lt__(self, other)

    def __hash__(self):
        self._hook("hash")
        return str.__hash__(self)

    def translate(self, table):
        return Act(str.translate(self, table))

    def lower(self):
        return Act(str.lower(self))

    def casefold(self):
        return Act(str.casefold(self))

    def split(self, sep):
        return [Act(p) for p in str.split(self, sep)]

def _hostile_table():
    # Act cells, with repeats so that building a set compares them; object
    # storage keeps the cells the objects they are.
    return pd.DataFrame({"İl": [Act("Aone"), Act("Aone"), Act("Athree")],
                         "İlçe": [Act("Xx"), Act("Yy"), Act("Xx")]}, dtype=object)

H = _hostile_table()

_own_fold = m.normalize_turkish_characters
_fold_map = str.maketrans("çğıöşüÇĞİÖŞÜ", "cgiosuCGIOSU")

def _py_fold(s):
    return s.translate(_fold_map).lower()

def _nested():
    saved = m.df
    m.df = B
    try:
        m.find_il_for_ilce("XX")
        m.predict_cities("xx/(foo", "bone")
        m.is_city_in_illerList("bone")
    finally:
        m.df = saved

def _rebind_df():
    m.df = B

def _flip_df():
    m.df = B if m.df is not B else _start_df

def _edit_table():
    H.at[0, "İl"] = "Edited" + str(len(Act.log))
    H.at[1, "İlçe"] = "Xx"

def _rebind_fold():
    m.normalize_turkish_characters = _py_fold

ACTS = {"nested": _nested, "rebind-df": _rebind_df, "flip-df": _flip_df,
        "edit-table": _edit_table, "rebind-fold": _rebind_fold}

def _plain(x):
    if type(x) in (list, tuple):
        return type(x)(_plain(v) for v in x)
    if isinstance(x, str):
        return (type(x).__name__, str.__str__(x))
    return x

def _df_name():
    return next((k for k, v in (("A", A), ("B", B), ("H", H)) if m.df is v), "other")

def _hostile(table, act, call, budget=3):
    global _start_df, H
    H = _hostile_table()
    saved = m.df
    _start_df = m.df = {"A": A, "H": H}[table]
    Act.log = []
    Act.act, Act.budget = ACTS[act], budget
    try:
        answer = _answer(call)
    finally:
        Act.act = None
        fold_rebound = m.normalize_turkish_characters is not _own_fold
        m.normalize_turkish_characters = _own_fold
        df_name = _df_name()
        m.df = saved
    return (_plain(answer), list(Act.log), df_name, fold_rebound,
            [str.__str__(c) for c in H["İl"]] + [str.__str__(c) for c in H["İlçe"]])
'''

HOSTILE_CALLS = [
    # (table, expression): on H the cells are Act, on A the arguments are.
    pytest.param("H", "m.read_iller_list()", id="cells-province-list"),
    pytest.param("H", "m.read_ilceler_list()", id="cells-district-list"),
    pytest.param("H", "m.is_city_in_illerList('athree')", id="cells-province-test"),
    pytest.param("H", "m.is_city_in_ilcelerList('zz')", id="cells-district-test"),
    pytest.param("H", "m.find_il_for_ilce('XX')", id="cells-lookup"),
    pytest.param("H", "m.find_il_for_ilce('zz')", id="cells-lookup-none"),
    pytest.param("H", "m.predict_cities('xx/(foo', 'aone')", id="cells-predict"),
    pytest.param("H", "m.predict_cities('', 'x Aone aone Athree')", id="cells-predict-body"),
    pytest.param("A", "m.is_city_in_illerList(Act('AONE'))", id="arg-province-test"),
    pytest.param("A", "m.is_city_in_ilcelerList(Act('zz'))", id="arg-district-test"),
    pytest.param("A", "m.find_il_for_ilce(Act('ZZ'))", id="arg-lookup"),
    pytest.param("A", "m.predict_cities(Act('xx/(zz'), Act(''))", id="arg-predict"),
    pytest.param("A", "m.predict_cities(Act(''), Act('Aone x AONE aone Athree'))",
                 id="arg-predict-body"),
    pytest.param("A", "m.predict_cities(Act('foo bar'), Act('Aone ATWO aone'))",
                 id="arg-predict-both"),
]


@pytest.fixture(scope="module")
def hostile_pair(workers, installation):
    pair = [workers.worker(installation, impl) for impl in ("native", "model")]
    for w in pair:
        w.exec(TABLES + HOSTILE)
    yield pair


@pytest.mark.parametrize("act", ["nested", "rebind-df", "flip-df", "edit-table", "rebind-fold"])
@pytest.mark.parametrize("table, call", HOSTILE_CALLS)
def test_hostile_values_give_the_steps_result(hostile_pair, table, call, act):
    native, model = (w.eval(f"_hostile({table!r}, {act!r}, lambda: {call})")
                     for w in hostile_pair)
    assert native == model
    if not model[1]:
        # pandas 3 builds the rows of iterrows() as str Series, which turns
        # the cells into plain str before the steps meet them.
        pytest.skip("no hook ran: pandas handed the steps plain str")


# --------------------------------------------------------------------------
# The cyclic GC runs Python code at (nearly) every allocation of a container:
# its callback flips df, edits the table in place or calls the module on the
# other table while the module reads and copies the table's cells and builds
# its folded data from them. Every answer must still be one table's.

GC = r'''
import gc

# A table whose cells the callback rewrites in place, between A's and B's
# (object storage: the cells are written into the arrays that hold them).
E = A.astype(object)

def _edit_E():
    src = B if E.at[0, "İl"] == "Aone" else A
    for col in ("İl", "İlçe"):
        for i in range(len(src)):
            E.at[i, col] = "".join(src.at[i, col])  # a new str object each time

def _gc_flip():
    m.df = B if m.df is not B else A

GC_ACTS = {"nested": (_nested, A), "flip-df": (_gc_flip, A), "edit-table": (_edit_E, E)}

def _gc_run(act, call):
    # The model allocates far more per call, and so collects far more often.
    calls = 20 if m.__name__ == "model" else 150
    fn, table = GC_ACTS[act]
    m.df = table
    answers = set()
    busy = []
    def callback(phase, info):
        if phase == "start" and not busy:
            busy.append(1)
            try:
                fn()
            finally:
                busy.pop()
    threshold = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1, 1, 1)
    try:
        for _ in range(calls):
            answers.add(repr(_answer(call)))
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)
    return answers
'''

MIXES = ["Aone", "Bthree", "Bone", "Athree"]


def _name_list(cells):
    return [e for name in sorted(set(cells)) for e in (name, name.casefold())]


A_IL = _name_list(["Aone", "Atwo", "Athree"])
B_IL = _name_list(["Bone", "Btwo", "Bthree"])
DISTRICTS = _name_list(["Xx", "Yy", "Zz"])
# Each row of E from A or from B (the cells are rewritten while a list is
# read), in each of the two calls.
ROWS_A = [("Aone", "Xx"), ("Atwo", "Yy"), ("Athree", "Zz")]
ROWS_B = [("Bone", "Zz"), ("Btwo", "Yy"), ("Bthree", "Xx")]
_PICKS = [[table[i] for i, table in enumerate(pick)]
          for pick in itertools.product((ROWS_A, ROWS_B), repeat=3)]
MIXED_LISTS = [(il, ilce)
               for il in {tuple(_name_list([r[0] for r in rows])) for rows in _PICKS}
               for ilce in {tuple(_name_list([r[1] for r in rows])) for rows in _PICKS}]
MIXED_LISTS = [(list(il), list(ilce)) for il, ilce in MIXED_LISTS]

# (call, answers with a nested call, with df flipped, with the cells edited):
# a nested call on B leaves A's answer; flipping df gives one table's answer;
# cells rewritten in place while the steps walk the rows may give each row's
# cells from before or after the edit (the steps read the rows one by one),
# so the module must give some mix of the rows then, and survive it.
GC_CASES = [
    pytest.param("m.find_il_for_ilce('XX')", ["Aone"], ["Aone", "Bthree"], MIXES + [""],
                 id="lookup"),
    pytest.param("m.predict_cities('xx/(foo', '')", [(["Aone"], [1])],
                 [(["Aone"], [1]), (["Bthree"], [1])],
                 [([p], [1]) for p in MIXES] + [([], [])], id="predict"),
    # The body pass reads the table again for every token, so a table that
    # changes between two tokens may give each token its own.
    pytest.param("m.predict_cities('', 'x bone Aone')", [(["Aone"], [1])],
                 [([], []), (["Aone"], [1]), (["bone"], [1]), (["bone", "Aone"], [1, 1])],
                 [([], []), (["Aone"], [1]), (["bone"], [1]), (["bone", "Aone"], [1, 1])],
                 id="predict-body"),
    pytest.param("(m.is_city_in_illerList('aone'), m.is_city_in_ilcelerList('xx'))",
                 [(True, True)], [(True, True), (False, True)],
                 [(a, b) for a in (True, False) for b in (True, False)], id="membership"),
    pytest.param("(m.read_iller_list(), m.read_ilceler_list())", [(A_IL, DISTRICTS)],
                 [(A_IL, DISTRICTS), (B_IL, DISTRICTS)], MIXED_LISTS, id="name-lists"),
]


@pytest.mark.parametrize("act", ["nested", "flip-df", "edit-table"])
@pytest.mark.parametrize("call, nested, flipped, edited", GC_CASES)
def test_gc_callbacks_that_change_the_table_mid_call(tables, act, call, nested, flipped, edited):
    tables.exec(HOSTILE + GC)
    got = tables.eval(f"_gc_run({act!r}, lambda: {call})", timeout=60)
    valid = {"nested": nested, "flip-df": flipped, "edit-table": edited}[act]
    assert got <= {repr(("ok", v)) for v in valid}


# A column label whose __eq__ rebinds df to B for good: a call that reads df
# once (the lookup, a list, a membership test) answers from A, the table it
# read; the prediction reads df again for every token test, so every test
# after the one that ran the label's __eq__ meets B. (Where pandas never
# compares the label while reading, nothing is rebound and A answers.)
REBIND_OUTER = [
    pytest.param("m.find_il_for_ilce('XX')", "Aone", "Aone", id="lookup"),
    pytest.param("m.predict_cities('xx/(foo', '')", (["Bthree"], [1]), (["Aone"], [1]),
                 id="predict"),
    pytest.param("m.is_city_in_illerList('aone')", True, True, id="province-test"),
    pytest.param("m.read_ilceler_list()", ["Xx", "xx", "Yy", "yy", "Zz", "zz"],
                 ["Xx", "xx", "Yy", "yy", "Zz", "zz"], id="district-list"),
]


@pytest.mark.parametrize("column", ["İl", "İlçe"])
@pytest.mark.parametrize("outer, rebound, not_rebound", REBIND_OUTER)
def test_column_label_that_rebinds_df_mid_call(labelled, column, outer, rebound, not_rebound):
    w = labelled
    w.exec(f"m.df = _labelled(A, {column!r})\n"
           "def _to_B():\n    m.df = B\nLabel.act = _to_B")
    got = w.call(outer)
    ran = w.eval("m.df is B")
    assert got == ("ok", rebound if ran else not_rebound)


# A key in the module's namespace whose hash is that of a global the steps
# look up: every lookup of that name runs its __eq__, which makes a nested
# call on B (df restored afterwards). The calls still answer from A.
NAMESPACE_KEY = r'''
class _Collide:
    def __init__(self, name, act):
        self.h, self.act, self.busy = hash(name), act, False
    def __hash__(self):
        return self.h
    def __eq__(self, other):
        if not self.busy:
            self.busy = True
            try:
                self.act()
            finally:
                self.busy = False
        return False

def _with_key(name, call):
    key = _Collide(name, _on_B(lambda: (m.find_il_for_ilce("XX"), m.predict_cities("xx", ""))))
    vars(m)[key] = None
    try:
        return _answer(call)
    finally:
        del vars(m)[key]
'''


@pytest.mark.parametrize("name", ["df", "normalize_turkish_characters", "find_il_for_ilce",
                                  "is_city_in_ilcelerList"])
@pytest.mark.parametrize("call, expected", [
    pytest.param("m.find_il_for_ilce('XX')", "Aone", id="lookup"),
    pytest.param("m.predict_cities('xx/(foo', '')", (["Aone"], [1]), id="predict"),
    pytest.param("(m.is_city_in_illerList('aone'), m.is_city_in_ilcelerList('zz'))",
                 (True, True), id="membership"),
])
def test_namespace_key_whose_eq_calls_the_module(labelled, name, call, expected):
    w = labelled
    w.exec(NAMESPACE_KEY + "m.df = A")
    assert w.eval(f"_with_key({name!r}, lambda: {call})") == ("ok", expected)
