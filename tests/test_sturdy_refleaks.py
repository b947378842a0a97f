"""References: every function called thousands of times on each path (native
fast path, step-by-step path, error path) leaves no objects behind.

Measured in the worker after a warm-up, over two windows of calls (the
smaller growth of the two counts, so that a cache filled once is not taken
for a leak): the number of objects the collector
tracks (``len(gc.get_objects())``), the interpreter's allocated block count
(``sys.getallocatedblocks()``), and the bytes traced by tracemalloc.  A leak
of one object per call shows as a growth of at least ROUNDS per measure; a
clean run grows by a few blocks at most (free lists and caches settle during
the warm-up), so the tolerance is a small fraction of ROUNDS."""

from __future__ import annotations

import pytest

from support.inputs import CALL_INPUTS

ROUNDS = 3000

SETUP = "import gc, sys, tracemalloc\n" + CALL_INPUTS + r'''
class BadGet(dict):
    def get(self, key, default=None):
        raise LookupError("no " + key)

def _leak_run(call, rounds, warm):
    def loop(k):
        for _ in range(k):
            try:
                call()
            except Exception:
                pass
    def window():
        gc.collect()
        tracemalloc.start()
        objs0 = len(gc.get_objects())
        blocks0 = sys.getallocatedblocks()
        traced0 = tracemalloc.get_traced_memory()[0]
        loop(rounds)
        gc.collect()
        traced1 = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        return {"objects": len(gc.get_objects()) - objs0,
                "blocks": sys.getallocatedblocks() - blocks0,
                "traced_bytes": traced1 - traced0}
    loop(warm)
    # Two windows: a cache that fills once shows in one of them, a leak in both.
    a, b = window(), window()
    return {k: min(a[k], b[k]) for k in a}
'''

# (call, df bound for the loop or None); calls of the error path raise.
CALLS = [
    pytest.param("m.replace_chars(_ip)", None, id="replace_chars-fast"),
    pytest.param("m.replace_chars(RecordDict(_date))", None, id="replace_chars-faithful"),
    pytest.param("m.replace_chars({'label': 'ip address', 'text': 5, 'start': 0})", None,
                 id="replace_chars-error"),
    pytest.param("m.replace_chars({'label': 'date', 'text': '1.2.2020', 'start': 0, 'score': 1})",
                 None, id="replace_chars-error-after-cleanup"),
    pytest.param("m.check_entity(_split)", None, id="check_entity-fast"),
    pytest.param("m.check_entity(RecordDict(_when, text=Text(_when['text'])))", None,
                 id="check_entity-faithful"),
    pytest.param("m.check_entity({'label': 'date', 'text': None, 'start': 0, 'end': 1})", None,
                 id="check_entity-error"),
    pytest.param("m.RegExp_Predict(_doc, _labels)", None, id="RegExp_Predict-fast"),
    pytest.param("m.RegExp_Predict(Text(_doc), tuple(_labels))", None, id="RegExp_Predict-faithful"),
    pytest.param("m.RegExp_Predict(_doc, 5)", None, id="RegExp_Predict-error"),
    pytest.param("m.RegExp_Predict(b'1.2.3.4', _labels)", None, id="RegExp_Predict-error-bytes"),
    pytest.param("m.calculate_score(_e1, _e2, _lines, 2)", None, id="calculate_score-fast"),
    pytest.param("m.calculate_score(RecordDict(_e1), _e2, _lines, 2.5)", None,
                 id="calculate_score-faithful"),
    pytest.param("m.calculate_score(_e1, _e2, [BadGet()], 2)", None, id="calculate_score-error"),
    pytest.param("m.calculate_score(_e1, _e2, 7, 2)", None, id="calculate_score-error-iter"),
    pytest.param("m.normalize_turkish_characters('İSTANBUL Çağlayan')", None, id="normalize-fast"),
    pytest.param("m.normalize_turkish_characters(Text('ΟΔΟΣ Ağrı'))", None, id="normalize-faithful"),
    pytest.param("m.normalize_turkish_characters(None)", None, id="normalize-error"),
    pytest.param("m.read_iller_list()", None, id="read_iller_list-fast"),
    pytest.param("m.read_iller_list()", "_small_df", id="read_iller_list-rebound"),
    pytest.param("m.read_iller_list(1)", None, id="read_iller_list-error"),
    pytest.param("m.read_ilceler_list()", None, id="read_ilceler_list-fast"),
    pytest.param("m.read_ilceler_list()", "_small_df", id="read_ilceler_list-rebound"),
    pytest.param("m.is_city_in_illerList('İZMİR')", None, id="is_city_in_illerList-fast"),
    pytest.param("m.is_city_in_illerList(Text('Adana'))", "_small_df",
                 id="is_city_in_illerList-rebound"),
    pytest.param("m.is_city_in_illerList(3)", None, id="is_city_in_illerList-error"),
    pytest.param("m.is_city_in_ilcelerList('çiğli')", None, id="is_city_in_ilcelerList-fast"),
    pytest.param("m.is_city_in_ilcelerList('Bornova')", "_small_df",
                 id="is_city_in_ilcelerList-rebound"),
    pytest.param("m.is_city_in_ilcelerList(None)", None, id="is_city_in_ilcelerList-error"),
    pytest.param("m.find_il_for_ilce('Kadıköy')", None, id="find_il_for_ilce-fast"),
    pytest.param("m.find_il_for_ilce('BORNOVA')", "_small_df", id="find_il_for_ilce-rebound"),
    pytest.param("m.find_il_for_ilce(None)", None, id="find_il_for_ilce-error"),
    pytest.param("m.predict_cities(_header, _body)", None, id="predict_cities-fast"),
    pytest.param("m.predict_cities('', _body)", "_small_df", id="predict_cities-rebound"),
    pytest.param("m.predict_cities(None, _body)", None, id="predict_cities-error"),
    pytest.param("m.predict_cities(_header, _body, 1)", None, id="predict_cities-error-args"),
]


@pytest.fixture(scope="module")
def leaks(workers, installation):
    w = workers.worker(installation, "native", env={"UQ_STURDY": "refleaks"})
    w.exec(SETUP)
    return w


def _rounds(call, df):
    # The step-by-step paths over a DataFrame are slow; fewer rounds still
    # exceed the tolerance by far for a leak per call.
    return ROUNDS if df is None and "find_il" not in call else ROUNDS // 3


@pytest.mark.parametrize("call, df", CALLS)
def test_no_growth(leaks, call, df):
    rounds = _rounds(call, df)
    if df is not None:
        leaks.exec(f"m.df = {df}")
    try:
        growth = leaks.eval(f"_leak_run(lambda: {call}, {rounds}, 200)", timeout=300)
    finally:
        leaks.exec("m.df = _real_df")
    tol = rounds // 10
    assert growth["objects"] < tol and growth["blocks"] < tol, growth
    if not leaks.eval("sys.getallocatedblocks()"):
        # Under PYTHONMALLOC=malloc there is no block count; a leaked object
        # costs at least 32 bytes a call in the traced memory, while a clean
        # loop's traced memory moves by a few kilobytes.  (With the pymalloc
        # allocator the block count is the sharper measure: traced memory of
        # 3.11+ drifts by tens of kilobytes without any leak.)
        assert growth["traced_bytes"] < 16 * rounds, growth


def test_the_measure_sees_a_leak_of_one_object_per_call(leaks):
    # The same measure on a loop that keeps one small object per call.
    leaks.exec("_kept = []")
    growth = leaks.eval(f"_leak_run(lambda: _kept.append([m.replace_chars(_ip)]), {ROUNDS}, 0)")
    leaks.exec("del _kept")
    # Other objects of the worker may come and go in the window (a few, seen under
    # load on 3.13): the leak must show within the tolerance that the clean loops
    # stay under, far above it.
    tol = ROUNDS // 10
    assert growth["objects"] >= ROUNDS - tol, growth
    assert growth["blocks"] >= ROUNDS - tol or growth["traced_bytes"] >= 32 * ROUNDS, growth
