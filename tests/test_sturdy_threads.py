"""Threads: calls of all eleven functions from many threads while other
threads rebind module globals and restore them.

Every rebinding thread swaps one global between two states, A (as imported)
and B.  Each B is either equivalent (a copy of the table, the same pattern
compiled again, a Python stand-in for a module function) or changes a
result in a known way (a weight); the expected results of every call under
A and under B are computed alone, before the threads start, and every result
a thread gets must be one of them.  Deadlocks show as the join timeout or
the worker's request timeout; crashes as a dead worker."""

from __future__ import annotations

import os

import pytest

from support.inputs import CALL_INPUTS
from support.worker import run_child

SETUP = "import threading, time, re as _re\n" + CALL_INPUTS + r'''
def _inputs():
    # A fresh set of inputs (private to a thread) or the shared one.
    return {
        "ip": {"label": "ip address", "text": "IP:192.168.10.254x", "score": 0.9, "line": 3,
               "start": 40, "end": 58},
        "split": RecordDict({"label": "ip address", "text": "10.0.0.1:8080", "score": 0.7,
                             "line": 2, "start": 11, "end": 24}),
        "when": {"label": "time", "text": "at 10:15:30 PM UTC+3 on 01/02/2020", "score": 1,
                 "line": 9, "start": 100, "end": 134},
        "doc": _doc,
        "e1": {"line": 2, "start": 40}, "e2": {"line": 4, "start": 95},
    }

_CALLS = [
    ("replace_chars", lambda i: m.replace_chars(i["ip"])),
    ("check_entity", lambda i: m.check_entity(i["split"])),
    ("check_entity", lambda i: m.check_entity(i["when"])),
    ("RegExp_Predict", lambda i: m.RegExp_Predict(i["doc"], _labels)),
    ("calculate_score", lambda i: m.calculate_score(i["e1"], i["e2"], _lines, 3)),
    ("find_il_for_ilce", lambda i: m.find_il_for_ilce("Kadıköy")),
    ("read_iller_list", lambda i: m.read_iller_list()),
    ("read_ilceler_list", lambda i: m.read_ilceler_list()),
    ("normalize_turkish_characters", lambda i: m.normalize_turkish_characters("İSTANBUL Çağ")),
    ("is_city_in_illerList", lambda i: m.is_city_in_illerList("İZMİR")),
    ("is_city_in_ilcelerList", lambda i: m.is_city_in_ilcelerList("bornova")),
    ("predict_cities", lambda i: m.predict_cities("İZMİR / Bornova (Seyhan)", "Adana")),
    ("predict_cities", lambda i: m.predict_cities("", "Bu Adana ve ANKARA ile adana")),
]

_ns = vars(m)
_own_rp = m.RegExp_Predict
_own_norm = m.normalize_turkish_characters
_table = str.maketrans("çğıöşüÇĞİÖŞÜ", "cgiosuCGIOSU")

def _py_rp(input_text, regex_labels):
    return _own_rp(input_text, regex_labels)

def _py_norm(s):
    return s.translate(_table).lower()

# name -> (A, B)
_STATES = {
    "df": (m.df, m.df.copy()),
    "RE_DATE": (m.RE_DATE, _re.compile(m.RE_DATE.pattern + "(?#again)")),
    "RE_PORT_NUMBER": (m.RE_PORT_NUMBER, _re.compile(m.RE_PORT_NUMBER.pattern + "(?#again)")),
    "char_score_multiplier_1": (m.char_score_multiplier_1, m.char_score_multiplier_1 + 4),
    "RegExp_Predict": (_own_rp, _py_rp),
    "normalize_turkish_characters": (_own_norm, _py_norm),
}

def _key(f, i):
    try:
        return ("ok", repr(f(i)))
    except Exception as e:
        return ("err", type(e).__name__, str(e))

def _expected():
    # Results of every call alone, with all globals at A, and with each
    # global in turn at B (one rebinding thread per global).
    i = _inputs()
    allowed = [{_key(f, i)} for _, f in _CALLS]
    for name, (a, b) in _STATES.items():
        _ns[name] = b
        try:
            for k, (_, f) in enumerate(_CALLS):
                allowed[k].add(_key(f, i))
        finally:
            _ns[name] = a
    return allowed

def _stress(n_callers, n_rebinders, seconds, min_calls=1000):
    allowed = _expected()
    shared = _inputs()
    stop = threading.Event()
    bad, counts, errors = [], [0] * n_callers, []
    names = list(_STATES)

    def caller(t):
        mine = shared if t % 2 else _inputs()
        k = t
        try:
            while not stop.is_set():
                idx = k % len(_CALLS)
                got = _key(_CALLS[idx][1], mine)
                if got not in allowed[idx]:
                    bad.append((_CALLS[idx][0], got))
                counts[t] += 1
                k += 1
        except BaseException as e:
            errors.append(repr(e))

    def rebinder(r):
        name = names[r % len(names)]
        a, b = _STATES[name]
        try:
            while not stop.is_set():
                _ns[name] = b
                time.sleep(0)
                _ns[name] = a
                time.sleep(0.0005)
        except BaseException as e:
            errors.append(repr(e))
        finally:
            _ns[name] = a

    threads = [threading.Thread(target=caller, args=(t,)) for t in range(n_callers)]
    threads += [threading.Thread(target=rebinder, args=(r,)) for r in range(n_rebinders)]
    for t in threads:
        t.start()
    # At least `seconds`, and on until the callers have made `min_calls` calls, so
    # that a slow machine (sanitizers, load) still exercises as many calls; at most
    # ten times as long.
    deadline = time.monotonic() + 10 * seconds
    time.sleep(seconds)
    while sum(counts) <= min_calls and time.monotonic() < deadline:
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join(60)
    hung = sum(t.is_alive() for t in threads)
    for name, (a, _) in _STATES.items():
        _ns[name] = a
    return {"calls": sum(counts), "bad": bad[:20], "n_bad": len(bad), "errors": errors,
            "hung": hung, "variants": [len(s) for s in allowed]}

def _large_text(n_threads, copies):
    text = (_doc + "İ" * 7 + " x ") * copies
    alone = m.RegExp_Predict(text, _labels)
    out = [None] * n_threads
    def run(t):
        out[t] = [m.RegExp_Predict(text, _labels) == alone for _ in range(3)]
    small = []
    def small_calls(stop):
        while not stop.is_set():
            small.append(m.RegExp_Predict(_doc, ["date"]) == m.RegExp_Predict(_doc, ["date"]))
    stop = threading.Event()
    side = threading.Thread(target=small_calls, args=(stop,))
    side.start()
    threads = [threading.Thread(target=run, args=(t,)) for t in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    stop.set()
    side.join(60)
    return {"len": len(text), "found": len(alone), "agree": out, "small_calls": len(small),
            "small_agree": all(small), "hung": sum(t.is_alive() for t in threads + [side])}
'''


@pytest.fixture(scope="module")
def threaded(workers, installation):
    w = workers.worker(installation, "native", env={"UQ_STURDY": "threads"})
    w.exec(SETUP)
    return w


@pytest.mark.parametrize("switch", [0.005, 0.0001], ids=["switch-5ms", "switch-0.1ms"])
def test_callers_and_rebinders(threaded, switch):
    # 16 threads: 10 callers (half on shared inputs, half on their own) and 6
    # rebinders, one per global of _STATES.
    threaded.exec(f"sys.setswitchinterval({switch})")
    try:
        res = threaded.eval("_stress(10, 6, 6.0)", timeout=240)
    finally:
        threaded.exec("sys.setswitchinterval(0.005)")
    print(f"threads: 16, calls: {res['calls']}, variants per call: {res['variants']}")
    assert res["hung"] == 0, res
    assert not res["errors"], res["errors"]
    assert res["n_bad"] == 0, res["bad"]
    # The weight and the Python stand-ins do change some results: the set of
    # expected results is not trivially one per call.
    assert max(res["variants"]) == 2
    assert res["calls"] > 1000


def test_large_texts_from_four_threads(threaded):
    res = threaded.eval("_large_text(4, 12000)", timeout=300)
    print(f"large text: {res['len']} chars, {res['found']} records, "
          f"{res['small_calls']} small calls alongside")
    assert res["hung"] == 0
    assert res["agree"] == [[True] * 3] * 4
    assert res["small_agree"]


# Forks while another thread runs the process's first scan of a two-byte str
# (which gives up the interpreter lock): the child's own first scan of such a
# str must not wait for state that a thread of the parent was building at the
# moment of the fork. Each round is a fresh import (a child of the test), whose
# scanning thread starts its first wide scan just before the forks begin;
# every grandchild scans a two-byte text and must finish within its timeout.
FORK_DURING_SCAN = r'''
import os, signal, threading, time, warnings
m = import_module()
ROUNDS_OF_FORKS = {forks}
long_text = "İstanbul 10.0.0.1 saat 10:15 UTC+3 " * 200000
short_text = "Çankaya 192.168.1.1 12.05.2023 UTC+2"
# the same offsets in a one-byte str, whose scan needs nothing of the wide one
expected_short = [(t["label"], t["start"]) for t in
                  m.RegExp_Predict(short_text.replace("Ç", "C"), ["ip address", "date", "time_zone"])]
started = threading.Event()
def scan():
    started.set()
    m.RegExp_Predict(long_text, ["ip address", "date", "time", "time_zone", "ip port"])
t = threading.Thread(target=scan)
t.start()
started.wait()
finished = hung = wrong = during = 0
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # fork of a process with threads
    for _ in range(ROUNDS_OF_FORKS):
        during += t.is_alive()
        pid = os.fork()
        if pid == 0:
            try:
                got = [(t["label"], t["start"]) for t in
                       m.RegExp_Predict(short_text, ["ip address", "date", "time_zone"])]
                os._exit(0 if got == expected_short else 3)
            except BaseException:
                os._exit(4)
        deadline = time.monotonic() + 20
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
                    finished += 1
                else:
                    wrong += 1
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.001)
t.join()
result = (finished, hung, wrong, during)
'''


# The sanitizer runtime of GCC 12 (its libasan has no fork interceptor) takes none of
# its allocator's locks around a fork, so a child forked while the scanning thread
# allocates can hang inside malloc before it runs any of the module's code (seen once
# in 75 forks there, never in the plain builds); the plain suites run the test on every
# interpreter.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime's allocator is not fork safe")
@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork, which Windows lacks")
@pytest.mark.parametrize("round_", range(3))
def test_forks_during_the_first_two_byte_scan_all_finish(installation, round_):
    forks = 25
    child = run_child(installation, FORK_DURING_SCAN.replace("{forks}", str(forks)), timeout=240)
    assert child.ok, child.traceback
    finished, hung, wrong, during = child.value
    print(f"forks: {forks}, finished: {finished}, made while the scan ran: {during}")
    assert (finished, hung, wrong) == (forks, 0, 0)
    assert during > 0
