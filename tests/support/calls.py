"""One table of calls of every module function on each of its paths, shared by
the sturdiness runs that call each function in a worker again and again:
allocation failures (tests/test_sturdy_nomemory.py) and reference leaks
(tests/test_sturdy_refleaks.py).  The arguments are sources over the inputs of
``CALL_INPUTS`` (support/inputs.py), built in the worker first.

Paths: "native", the fast path of exact built-in inputs; "faithful", the
step-by-step path (subclasses, other containers, values the fast path does
not take); "rebound", a small table bound as the global ``df`` for the call;
"error", a call that raises (not run under allocation failures, which count
every outcome as a result or MemoryError)."""

from __future__ import annotations

from dataclasses import dataclass

import pytest


@dataclass(frozen=True)
class Call:
    id: str
    function: str
    args: str  # the arguments' source, as written between the call's parentheses
    path: str

    @property
    def df(self) -> str | None:
        """The table bound as the global ``df`` for the call, or None."""
        return "_small_df" if self.path == "rebound" else None

    @property
    def expression(self) -> str:
        """``m.<function>(<args>)``."""
        return f"m.{self.function}({self.args})"

    @property
    def function_and_args(self) -> str:
        """``m.<function>, (<args>,)``: the function and its argument tuple."""
        return f"m.{self.function}, ({self.args}{',' if self.args else ''})"


CALLS = [
    Call("replace_chars-ip", "replace_chars", "_ip", "native"),
    Call("replace_chars-date", "replace_chars", "_date", "native"),
    Call("replace_chars-dict-subclass", "replace_chars", "RecordDict(_date)", "faithful"),
    Call("replace_chars-str-subclass", "replace_chars", "{**_ip, 'text': Text(_ip['text'])}", "faithful"),
    Call("replace_chars-error", "replace_chars", "{'label': 'ip address', 'text': 5, 'start': 0}", "error"),
    Call("replace_chars-error-after-cleanup", "replace_chars",
         "{'label': 'date', 'text': '1.2.2020', 'start': 0, 'score': 1}", "error"),
    Call("check_entity-ip", "check_entity", "_ip", "native"),
    Call("check_entity-split", "check_entity", "_split", "native"),
    Call("check_entity-port", "check_entity", "_port", "native"),
    Call("check_entity-reextract", "check_entity", "_when", "native"),
    Call("check_entity-dict-subclass", "check_entity", "RecordDict(_when)", "faithful"),
    Call("check_entity-str-subclass", "check_entity", "{**_when, 'text': Text(_when['text'])}", "faithful"),
    Call("check_entity-dict-and-str-subclass", "check_entity", "RecordDict(_when, text=Text(_when['text']))",
         "faithful"),
    Call("check_entity-error", "check_entity", "{'label': 'date', 'text': None, 'start': 0, 'end': 1}", "error"),
    Call("RegExp_Predict-doc", "RegExp_Predict", "_doc, _labels", "native"),
    Call("RegExp_Predict-long", "RegExp_Predict", "_doc * 40, ['date', 'ip port']", "native"),
    Call("RegExp_Predict-ucs2", "RegExp_Predict", "'İstanbul ' + _doc, set(_labels)", "native"),
    Call("RegExp_Predict-str-subclass", "RegExp_Predict", "Text(_doc), tuple(_labels)", "faithful"),
    Call("RegExp_Predict-error", "RegExp_Predict", "_doc, 5", "error"),
    Call("RegExp_Predict-error-bytes", "RegExp_Predict", "b'1.2.3.4', _labels", "error"),
    Call("calculate_score-set1", "calculate_score", "_e1, _e2, _lines, 2", "native"),
    Call("calculate_score-set2", "calculate_score", "_e1, _e2, _lines, 1", "native"),
    Call("calculate_score-big-and-float", "calculate_score",
         "{'line': 2**70, 'start': 1.5}, _e2, _lines, 10**30", "faithful"),
    Call("calculate_score-dict-subclass", "calculate_score",
         "RecordDict(_e1), RecordDict(_e2), tuple(_lines), 3", "faithful"),
    Call("calculate_score-float-threshold", "calculate_score", "RecordDict(_e1), _e2, _lines, 2.5",
         "faithful"),
    Call("calculate_score-error", "calculate_score", "_e1, _e2, [BadGet()], 2", "error"),
    Call("calculate_score-error-iter", "calculate_score", "_e1, _e2, 7, 2", "error"),
    Call("normalize-turkish", "normalize_turkish_characters", "'İSTANBUL Çağlayan Şişli'", "native"),
    Call("normalize-other-scripts", "normalize_turkish_characters", "'ΟΔΟΣ Σ ΑΣ 𝐀bc'", "native"),
    Call("normalize-str-subclass", "normalize_turkish_characters", "Text('Ağrı')", "faithful"),
    Call("normalize-str-subclass-other-scripts", "normalize_turkish_characters", "Text('ΟΔΟΣ Ağrı')",
         "faithful"),
    Call("normalize-error", "normalize_turkish_characters", "None", "error"),
    Call("read_iller_list-real", "read_iller_list", "", "native"),
    Call("read_iller_list-rebound", "read_iller_list", "", "rebound"),
    Call("read_iller_list-error", "read_iller_list", "1", "error"),
    Call("read_ilceler_list-real", "read_ilceler_list", "", "native"),
    Call("read_ilceler_list-rebound", "read_ilceler_list", "", "rebound"),
    Call("is_city_in_illerList-real", "is_city_in_illerList", "'İZMİR'", "native"),
    Call("is_city_in_illerList-rebound", "is_city_in_illerList", "'Seyhan'", "rebound"),
    Call("is_city_in_illerList-rebound-str-subclass", "is_city_in_illerList", "Text('Adana')", "rebound"),
    Call("is_city_in_illerList-error", "is_city_in_illerList", "3", "error"),
    Call("is_city_in_ilcelerList-real", "is_city_in_ilcelerList", "'çiğli'", "native"),
    Call("is_city_in_ilcelerList-rebound", "is_city_in_ilcelerList", "'Bornova'", "rebound"),
    Call("is_city_in_ilcelerList-error", "is_city_in_ilcelerList", "None", "error"),
    Call("find_il_for_ilce-real", "find_il_for_ilce", "'Kadıköy'", "native"),
    Call("find_il_for_ilce-real-missing", "find_il_for_ilce", "'yok'", "native"),
    Call("find_il_for_ilce-rebound", "find_il_for_ilce", "'BORNOVA'", "rebound"),
    Call("find_il_for_ilce-error", "find_il_for_ilce", "None", "error"),
    Call("predict_cities-header", "predict_cities", "_header, _body", "native"),
    Call("predict_cities-body", "predict_cities", "'', _body", "native"),
    Call("predict_cities-rebound", "predict_cities", "_header, _body", "rebound"),
    Call("predict_cities-rebound-body", "predict_cities", "'', _body", "rebound"),
    Call("predict_cities-error", "predict_cities", "None, _body", "error"),
    Call("predict_cities-error-args", "predict_cities", "_header, _body, 1", "error"),
]


def params(calls, *fields: str) -> list:
    """pytest parameters of ``calls``: for each call, its attributes ``fields``,
    with the call's id."""
    return [pytest.param(*(getattr(c, f) for f in fields), id=c.id) for c in calls]
