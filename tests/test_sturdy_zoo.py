"""Hostile input: every function with each argument (and each field of its
records) in turn replaced by an object of a zoo, and the table functions
with odd DataFrames bound as df.  The native result or exception (type and
message) must be the model's for the same call; a crash or a hang fails.
Texts of 1 and 10 MB finish in time linear in their length."""

from __future__ import annotations

import time

import pytest

ZOO_CLASSES = r'''
import math

class Text(str):
    pass

class LoudText(str):
    # Every method the functions may use answers oddly.
    def find(self, *a): return 3
    def replace(self, *a): return "replaced"
    def split(self, *a): return ["İzmir", "x"]
    def translate(self, *a): return "translated"
    def lower(self): return "lowered"
    def casefold(self): return "folded"
    def __contains__(self, x): return True
    def __len__(self): return 2
    def __eq__(self, o): return True
    def __ne__(self, o): return False
    def __hash__(self): return 7

class RaisingText(str):
    def find(self, *a): raise RuntimeError("find")
    def split(self, *a): raise RuntimeError("split")
    def translate(self, *a): raise RuntimeError("translate")
    def __contains__(self, x): raise RuntimeError("contains")
    def __len__(self): raise RuntimeError("len")
    def __eq__(self, o): raise RuntimeError("eq")
    def __hash__(self): raise RuntimeError("hash")

class BadEq:
    def __eq__(self, o): raise ValueError("eq")
    def __hash__(self): return 1
    def __repr__(self): return "BadEq()"

class BadHash:
    def __hash__(self): raise TypeError("hash")
    def __repr__(self): return "BadHash()"

class BadLen:
    def __len__(self): raise OverflowError("len")
    def __iter__(self): return iter(())
    def __repr__(self): return "BadLen()"

class ItemRaises(dict):
    def __getitem__(self, k): raise LookupError("item " + str(k))

class ItemOdd(dict):
    def __getitem__(self, k): return [k]

class GetRaises(dict):
    def get(self, *a): raise ArithmeticError("get")

class GetOdd(dict):
    def get(self, k, d=None): return {"line_num": 2, "bbox": "ab"}.get(k, (k,))

class Plain:
    def __repr__(self): return "Plain()"

def _nested(depth):
    x = []
    for _ in range(depth):
        x = [x]
    return x

def _z(f):
    try:
        r = f()
    except BaseException as e:
        return ("err", type(e).__name__, str(e))
    return ("ok", type(r).__name__, repr(r))
'''

ZOO = [
    "None", "0", "-1", "True", "2**100", "-(2**64) + 1", "1.5", "-0.0", "float('nan')",
    "float('inf')", "-float('inf')", "1j", "b'192.168.1.1'", "bytearray(b'10:15')", "''",
    "'ip address'", "'İzmir'", "Text('10.0.0.1:8080')", "LoudText('Adana')",
    "RaisingText('12.03.2021')", "BadEq()", "BadHash()", "BadLen()",
    "ItemRaises(label='date', text='1.2.2020')", "ItemOdd()", "GetRaises()", "GetOdd()",
    "Plain()", "[]", "['date', 'time']", "('ip port',)", "{'ip address'}", "{}",
    "_nested(60)", "[{'line_num': 2, 'bbox': [1, float('nan')]}]",
    "[{'line_num': 2, 'bbox': [0]}]", "[{'line_num': 2}]", "'1.2.3.4 ' * 20000",
]

IP = "{'label': 'ip address', 'text': '10.0.0.1:8080', 'score': 0.5, 'line': 2, 'start': 4, 'end': 17}"
DATE = "{'label': 'date', 'text': '-12.03.2021 10:15', 'score': 1, 'line': 3, 'start': 0, 'end': 17}"
E1 = "{'line': 2, 'start': 40}"
E2 = "{'line': 4, 'start': 95}"
LINES = "[{'line_num': 2, 'bbox': [10, 120, 300, 140]}, {'line_num': 4, 'bbox': [12, 180, 280, 200]}]"

# Function -> base argument sources; records are dict literals whose fields
# are replaced too.
FUNCTIONS = {
    "replace_chars": [IP],
    "check_entity": [IP],
    "RegExp_Predict": ["'at 10:15 on 1.2.2020 from 10.0.0.1:8080'", "['date', 'time', 'ip port']"],
    "calculate_score": [E1, E2, LINES, "2"],
    "find_il_for_ilce": ["'Bornova'"],
    "normalize_turkish_characters": ["'İZMİR'"],
    "is_city_in_illerList": ["'izmir'"],
    "is_city_in_ilcelerList": ["'Çiğli'"],
    "predict_cities": ["'İzmir (Bornova)'", "'Adana'"],
}
RECORD_FIELDS = {
    "replace_chars": (0, ["label", "text", "start", "score", "line"]),
    "check_entity": (0, ["label", "text", "start", "end", "score", "line"]),
}


def _cases():
    cases = []
    for fn, base in FUNCTIONS.items():
        for pos in range(len(base)):
            for z in ZOO:
                args = list(base)
                args[pos] = z
                cases.append(pytest.param(f"m.{fn}({', '.join(args)})", id=f"{fn}-arg{pos}-{z[:24]}"))
        if fn in RECORD_FIELDS:
            pos, fields = RECORD_FIELDS[fn]
            for label in ("ip address", "date", "ip port", "time"):
                for field in fields:
                    for z in ZOO:
                        rec = (f"{{**{base[pos]}, 'label': {label!r}, {field!r}: {z}}}")
                        cases.append(pytest.param(f"m.{fn}({rec})",
                                                  id=f"{fn}-{label}-{field}-{z[:24]}"))
    for which in (0, 1):
        for field in ("line", "start"):
            for z in ZOO:
                args = [E1, E2, LINES, "3"]
                args[which] = f"{{**{args[which]}, {field!r}: {z}}}"
                cases.append(pytest.param(f"m.calculate_score({', '.join(args)})",
                                          id=f"calculate_score-ent{which + 1}-{field}-{z[:24]}"))
    return cases


CASES = _cases()


@pytest.fixture(scope="module")
def pair(workers, installation):
    ws = []
    for impl in ("native", "model"):
        w = workers.worker(installation, impl, env={"UQ_STURDY": "zoo"})
        w.exec(ZOO_CLASSES)
        ws.append(w)
    return ws


def _both(pair, expr, timeout=60):
    return [w.eval(f"_z(lambda: {expr})", timeout=timeout) for w in pair]


@pytest.mark.parametrize("expr", CASES)
def test_zoo(pair, expr):
    native, model = _both(pair, expr)
    assert native == model


# DataFrames bound as df: NaN cells, numbers, missing columns, str subclasses.
TABLES = [
    pytest.param("pd.DataFrame({'İl': ['Adana', float('nan')], 'İlçe': ['Seyhan', 'Ceyhan']})",
                 id="nan-province"),
    pytest.param("pd.DataFrame({'İl': ['Adana', 'Bursa'], 'İlçe': [float('nan'), 'Osmangazi']})",
                 id="nan-district"),
    pytest.param("pd.DataFrame({'İl': [1, 2], 'İlçe': [3.5, 4]})", id="numeric"),
    pytest.param("pd.DataFrame({'İl': ['Adana']})", id="no-district-column"),
    pytest.param("pd.DataFrame({'İlçe': ['Bornova']})", id="no-province-column"),
    pytest.param("pd.DataFrame({'İl': [Text('İzmir')], 'İlçe': [LoudText('Bornova')]})",
                 id="str-subclass-cells"),
    pytest.param("pd.DataFrame({'İl': [], 'İlçe': []})", id="empty"),
    pytest.param("pd.DataFrame({'İl': ['İzmir', None], 'İlçe': ['Bornova', None]})", id="none-cells"),
    pytest.param("{'İl': ['İzmir'], 'İlçe': ['Bornova']}", id="plain-dict"),
    pytest.param("None", id="none"),
]
TABLE_CALLS = ["m.read_iller_list()", "m.read_ilceler_list()", "m.find_il_for_ilce('Bornova')",
               "m.find_il_for_ilce('yok')", "m.is_city_in_illerList('izmir')",
               "m.is_city_in_ilcelerList('BORNOVA')", "m.predict_cities('İzmir Bornova', 'Adana')",
               "m.predict_cities('', 'Adana İzmir')"]


@pytest.mark.parametrize("table", TABLES)
@pytest.mark.parametrize("call", TABLE_CALLS)
def test_odd_tables(pair, table, call):
    got = [w.call_patched(f"_z(lambda: {call})", df=table)[1] for w in pair]
    if "nan" in table and got[1][0] == "err":
        # hash(nan) follows the object's address, so the order in which the
        # name list's set yields a NaN cell (and with it the operands of the
        # failing comparison) differs between processes.
        got = [g[:2] for g in got]
    assert got[0] == got[1]


LINEAR = [
    pytest.param("m.RegExp_Predict(_big, ['date', 'ip port'])", id="RegExp_Predict"),
    pytest.param("m.normalize_turkish_characters(_big)", id="normalize"),
    pytest.param("m.predict_cities('', _big)", id="predict_cities-body"),
    pytest.param("m.replace_chars({'label': 'time', 'text': _big, 'score': 1, 'line': 1, 'start': 0})",
                 id="replace_chars"),
]


@pytest.mark.parametrize("call", LINEAR)
def test_ten_megabytes_in_linear_time(pair, call):
    native = pair[0]
    unit = "Adana 10.0.0.1:80 12.03.2021 İzmir ıŞ 10:15 pm UTC+3 x "
    times = {}
    for mb in (1, 10):
        native.exec(f"_big = ({unit!r} * ({mb} * 2**20 // {len(unit)} + 1))[:{mb} * 2**20]")
        native.exec("import time as _t")
        # CPU time of the calling thread, so that the machine's load does not count.
        best = min(native.eval(f"(_t.thread_time(), {call}, _t.thread_time())[::2]",
                               timeout=120) for _ in range(2))
        times[mb] = best[1] - best[0]
    native.exec("del _big")
    print(f"{call}: 1 MB {times[1]:.3f} s, 10 MB {times[10]:.3f} s")
    # Linear is a ratio of 10; the bound leaves room for noise and caches,
    # and fails for anything quadratic (ratio 100).
    assert times[10] < 30 * times[1] + 0.5, times
