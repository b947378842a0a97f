"""Inputs shared by several test files.

``FIVE_LABELS`` are the labels of the records that RegExp_Predict makes.
``CALL_INPUTS`` is the source of the inputs that the sturdiness runs
(allocation failures, reference leaks, threads) build in a worker before their
calls (those of support/calls.py among them): it defines ``RecordDict`` and
``Text`` (a dict and a str subclass), ``BadGet`` (a dict whose ``get`` raises),
entity records (``_ip``, ``_date``, ``_split``, ``_when``, ``_port``), a
document line with every kind of token (``_doc``) and the five labels
(``_labels``), line records and two entities for the pair score (``_lines``,
``_e1``, ``_e2``), the installation's table and the small table as data frames
(``_real_df``, ``_small_df``), and a header and a body for the city
prediction (``_header``, ``_body``).
"""

#: The five labels of the records that RegExp_Predict makes, in pattern order.
FIVE_LABELS = ["ip address", "ip port", "date", "time", "time_zone"]

CALL_INPUTS = r'''
class RecordDict(dict):
    pass

class Text(str):
    pass

class BadGet(dict):
    def get(self, key, default=None):
        raise LookupError("no " + key)

_ip = {"label": "ip address", "text": "IP:192.168.10.254x", "score": 0.9, "line": 3,
       "start": 40, "end": 58}
_date = {"label": "date", "text": "-12.03.2021 10:15", "score": 0.8, "line": 5,
         "start": 7, "end": 24}
_split = {"label": "ip address", "text": "10.0.0.1:8080", "score": 0.7, "line": 2,
          "start": 11, "end": 24}
_when = {"label": "time", "text": "at 10:15:30 PM UTC+3 on 01/02/2020", "score": 1, "line": 9,
         "start": 100, "end": 134}
_port = {"label": "ip port", "text": "port 5432.", "score": 1, "line": 2, "start": 3, "end": 13}
_doc = ("Sunucu 192.168.1.20 port 8443, tarih 12.03.2021 saat 10:15:30 UTC+3; "
        "yedek 10.0.0.7:22 ve 2020-01-31 09:05 pm, 65535 ")
_labels = ["ip address", "ip port", "date", "time", "time_zone"]
_lines = [{"line_num": 2, "bbox": [10, 120, 300, 140]}, {"line_num": 4, "bbox": [12, 180, 280, 200]}]
_e1 = {"line": 2, "start": 40}
_e2 = {"line": 4, "start": 95}
_real_df = m.df
_small_df = pd.DataFrame({"İl": ["Adana", "Adana", "İzmir", "İzmir", "Bursa"],
                          "İlçe": ["Seyhan", "Ceyhan", "Çiğli", "Bornova", "Osmangazi"]})
_header = "T.C. İZMİR VALİLİĞİ (Bornova) / Seyhan\\Kaymakamlığı"
_body = "Bu belge Adana ve adana ile ANKARA arasında, Çiğli şubesi"
'''


# `re` patched behind the names the module reads, after its import: code run in
# a worker that has `re` imported, and the code that undoes it.
RE_PATCHES = {
    "compile-hook-replaced": (
        "orig = re._compile\n"
        "re._compile = lambda p, f: orig('[IP]' if p == '[^0-9.,:]' else p, f)",
        "re._compile = orig"),
    "sub-replaced": (
        "orig = re.sub\nre.sub = lambda p, r, s: orig(p, r, s, count=1)",
        "re.sub = orig"),
    "sub-defaults-replaced": (
        "orig = (re.sub.__defaults__, re.sub.__kwdefaults__)\n"
        "if orig[1] is None:\n"
        "    re.sub.__defaults__ = (1, 0)\n"
        "else:\n"
        "    re.sub.__kwdefaults__ = dict(orig[1], count=1)",
        "re.sub.__defaults__, re.sub.__kwdefaults__ = orig"),
    "sub-code-replaced": (
        "orig = re.sub.__code__\n"
        "re.sub.__code__ = (lambda pattern, repl, string, *args, **kwargs: "
        "string[::-1]).__code__",
        "re.sub.__code__ = orig"),
}
