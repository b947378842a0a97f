"""JSON text of the example hosts, fast, with the bytes of the standard library.

The hosts write what `json.dumps(value, ensure_ascii=False, indent=2,
allow_nan=False)` writes (the single document) and what `json.dumps(value,
ensure_ascii=False)` writes (a line of the batch).  With `indent` the standard
library takes its pure-Python encoder, several times slower than its C one; a
long document spent most of its time there.  This module gives the same bytes:

- with orjson, where it is installed, for the values it writes exactly as the
  standard library does: dicts, lists, strings, integers, booleans and None of
  exactly those types, and floats whose repr() has no exponent (orjson writes
  1e-05 as 0.00001, and a NaN as null);
- otherwise with the standard library's C encoder: a list of flat records
  (dicts of plain values, the host's entities) is encoded compactly with the
  indentation of its fields as the item separator, and the records' own
  braces put in place; a dict of flat records and plain values (the host's
  pairs) field by field the same way;
- for anything else, with `json.dumps(indent=2)` itself.

Whatever json.dumps refuses (a NaN, an object it does not know) is refused
alike, with its exception; a str that UTF-8 cannot hold (a lone surrogate)
raises UnicodeEncodeError, as the encoding of json.dumps' text does.

A value nested at some depth is the value encoded alone with every line after
its first indented further: JSON text holds a line break only between its
items (a break inside a string is written as an escape), so the two are the
same bytes.
"""

from __future__ import annotations

import json
import math
from itertools import chain
from typing import Any

try:
    import orjson
except ImportError:  # the standard library alone: the same bytes, more slowly
    orjson = None  # type: ignore[assignment]

# Plain values: written alike by both encoders (floats are checked apart).
_SCALARS = frozenset((str, int, bool, type(None), float))
_PLAIN = _SCALARS | {dict, list}
_INDENT = "  "
# Records per call of an encoder: long enough that the call costs little, short
# enough that the text of one batch stays small.
BATCH = 512

_pretty = json.JSONEncoder(ensure_ascii=False, indent=2, allow_nan=False).encode
_compact = json.JSONEncoder(ensure_ascii=False).encode
_scalar = json.JSONEncoder(ensure_ascii=False, allow_nan=False).encode
# Per depth: the C encoder whose item separator starts the next field of a
# record at that depth.
_record_encoders: dict[int, Any] = {}


def have_orjson() -> bool:
    return orjson is not None


def _exact_float(value: float) -> bool:
    """Whether orjson writes `value` as repr() does (finite, no exponent)."""
    return value == 0.0 or (math.isfinite(value) and 1e-4 <= abs(value) < 1e16)


def _orjson_exact(values: list[Any]) -> bool:
    """Whether orjson writes every one of `values` (any nesting) as the
    standard library does: only dicts with str keys, lists, and plain values
    of exactly those types, floats without an exponent.  Looked at one level
    of nesting at a time, so that the work is done by C loops."""
    level: list[Any] = values
    while level:
        types = set(map(type, level))
        if not types <= _PLAIN:
            return False
        if float in types and not all(map(_exact_float, [v for v in level if type(v) is float])):
            return False
        below: list[Any] = []
        if dict in types:
            dicts = level if len(types) == 1 else [v for v in level if type(v) is dict]
            if set(map(type, chain.from_iterable(dicts))) != {str}:
                if any(dicts):  # a key that is not a str (empty dicts have none)
                    return False
            below.extend(chain.from_iterable(map(dict.values, dicts)))
        if list in types:
            lists = level if len(types) == 1 else [v for v in level if type(v) is list]
            below.extend(chain.from_iterable(lists))
        level = below
    return True


def _flat_records(records: list[Any]) -> bool:
    """Whether every one of `records` is a non-empty dict of plain values."""
    if set(map(type, records)) != {dict} or not all(records):
        return False
    return set(map(type, chain.from_iterable(map(dict.values, records)))) <= _SCALARS


def _record_encoder(depth: int):
    encoder = _record_encoders.get(depth)
    if encoder is None:
        encoder = json.JSONEncoder(ensure_ascii=False, allow_nan=False,
                                   separators=("," + "\n" + _INDENT * (depth + 1), ": ")).encode
        _record_encoders[depth] = encoder
    return encoder


def _records(records: list[dict[str, Any]], depth: int) -> str:
    """Flat records (_flat_records), each nested at `depth`, joined as items
    of a list: the standard library's C encoder, with the indentation of a
    field as its item separator."""
    text = _record_encoder(depth)(records)
    # "[{f: v,<sep>f: v},<sep>{f: v}]", the item separator <sep> starting a
    # field of a record.  "}" + <sep> + "{" occurs only between two records
    # (a brace in a string is followed by its quote, a line break in a string
    # is an escape), so the records' braces go on lines of their own.
    field = "\n" + _INDENT * (depth + 1)
    close = "\n" + _INDENT * depth
    body = text[2:-2].replace("}," + field + "{", close + "}," + close + "{" + field)
    return "{" + field + body + close + "}"


def _nested(obj: Any, depth: int) -> str:
    """`obj` nested at `depth` with the standard library: a dict whose values
    are flat records or plain values field by field with the C encoder,
    anything else with json.dumps(indent=2) itself."""
    if type(obj) is dict and obj:
        records = [v for v in obj.values() if type(v) is dict]
        if (all(type(k) is str for k in obj) and (not records or _flat_records(records))
                and all(type(v) in _SCALARS or type(v) is dict for v in obj.values())):
            field = ",\n" + _INDENT * (depth + 1)
            parts = []
            for k, v in obj.items():
                shown = _records([v], depth + 1) if type(v) is dict else _scalar(v)
                parts.append(_compact(k) + ": " + shown)
            return ("{\n" + _INDENT * (depth + 1) + field.join(parts)
                    + "\n" + _INDENT * depth + "}")
    return _indented(_pretty(obj), depth)


def _indented(text: str, depth: int) -> str:
    return text.replace("\n", "\n" + _INDENT * depth) if depth else text


def items(values: list[Any], depth: int) -> bytes:
    """The items `values` of a list nested at `depth` (the list's own
    brackets at that depth), as json.dumps(indent=2) writes them there: each
    item from its first character, the items joined by ",\\n" and the
    indentation of `depth + 1`; no line break before the first nor after the
    last.  UTF-8."""
    if not values:
        return b""
    inner = depth + 1
    if orjson is not None and _orjson_exact(values):
        try:
            text = orjson.dumps(values, option=orjson.OPT_INDENT_2)
        except (TypeError, ValueError):  # an integer beyond 64 bits, a lone surrogate, ...
            pass
        else:
            # "[\n  a,\n  b\n]" at depth 0: the items, indented further.
            body = text[4:-2]
            return body.replace(b"\n", b"\n" + b"  " * depth) if depth else body
    if _flat_records(values):
        return _records(values, inner).encode("utf-8")
    sep = ",\n" + _INDENT * inner
    return sep.join(_nested(v, inner) for v in values).encode("utf-8")


def value(obj: Any, depth: int = 0) -> bytes:
    """`obj` as json.dumps(indent=2) writes it nested at `depth` (from its
    first character, the lines after the first indented for `depth`).  UTF-8."""
    if orjson is not None and _orjson_exact([obj]):
        try:
            text = orjson.dumps(obj, option=orjson.OPT_INDENT_2)
        except (TypeError, ValueError):
            pass
        else:
            return text.replace(b"\n", b"\n" + b"  " * depth) if depth else text
    return _nested(obj, depth).encode("utf-8")


def line(obj: Any) -> bytes:
    """`obj` as json.dumps(obj, ensure_ascii=False) writes it (", " and ": "
    between items, the C encoder), UTF-8, with no line break."""
    return _compact(obj).encode("utf-8")
