"""The host's document checked against document.schema.json.

With jsonschema installed its validator does the work; without it, a small checker of
the part of JSON Schema that the file uses (type, required, properties, items,
minItems, maxItems, minimum, anyOf, $ref into $defs) does, with the same verdicts.
Either way a problem is one line naming its place, such as
"pages[0].page: -1 is less than the minimum of 1".
"""

from __future__ import annotations

import functools
import json
from pathlib import Path
from typing import Any

SCHEMA_FILE = Path(__file__).with_name("document.schema.json")


@functools.lru_cache(maxsize=1)
def _schema() -> dict[str, Any]:
    return json.loads(SCHEMA_FILE.read_text(encoding="utf-8"))


def _place(path: list[Any]) -> str:
    out = ""
    for part in path:
        out += f"[{part}]" if isinstance(part, int) else (f".{part}" if out else str(part))
    return out or "the top level"


def _is(kind: str, value: Any) -> bool:
    if kind == "object":
        return isinstance(value, dict)
    if kind == "array":
        return isinstance(value, list)
    if kind == "string":
        return isinstance(value, str)
    if kind == "boolean":
        return isinstance(value, bool)
    if kind == "null":
        return value is None
    if isinstance(value, bool):
        return False
    if kind == "integer":
        return isinstance(value, int) or (isinstance(value, float) and value.is_integer())
    if kind == "number":
        return isinstance(value, (int, float))
    raise ValueError(f"the schema names an unknown type {kind!r}")


class _Problem(Exception):
    pass


def _check(node: dict[str, Any], value: Any, path: list[Any], skip: str | None) -> None:
    if "$ref" in node:
        name = node["$ref"].rsplit("/", 1)[-1]
        if name == skip:
            return
        node = _schema()["$defs"][name]
    kind = node.get("type")
    if kind is not None and not _is(kind, value):
        raise _Problem(f"{_place(path)}: {json.dumps(value)[:60]} is not of type {kind!r}")
    if "minimum" in node and _is("number", value) and value < node["minimum"]:
        raise _Problem(f"{_place(path)}: {value!r} is less than the minimum of {node['minimum']}")
    if isinstance(value, dict):
        for key in node.get("required", ()):
            if key not in value:
                raise _Problem(f"{_place(path)}: {key!r} is a required property")
        for key, sub in node.get("properties", {}).items():
            if key in value:
                _check(sub, value[key], path + [key], skip)
    if isinstance(value, list):
        if "minItems" in node and len(value) < node["minItems"]:
            raise _Problem(f"{_place(path)}: {len(value)} items, fewer than {node['minItems']}")
        if "maxItems" in node and len(value) > node["maxItems"]:
            raise _Problem(f"{_place(path)}: {len(value)} items, more than {node['maxItems']}")
        items = node.get("items")
        if items is not None and not (skip and items.get("$ref", "").endswith("/" + skip)):
            for i, item in enumerate(value):
                _check(node["items"], item, path + [i], skip)
    if "anyOf" in node:
        problems = []
        for alternative in node["anyOf"]:
            try:
                _check(alternative, value, path, skip)
                break
            except _Problem as exc:
                problems.append(str(exc))
        else:
            raise _Problem(" and ".join(problems))


def _own(document: Any, skip: str | None) -> str | None:
    try:
        _check(_schema(), document, [], skip)
    except _Problem as exc:
        return str(exc)
    return None


def _with_jsonschema(document: Any) -> str | None | bool:
    try:
        import jsonschema
    except ImportError:
        return False
    validator = jsonschema.Draft202012Validator(_schema())
    error = jsonschema.exceptions.best_match(validator.iter_errors(document))
    if error is None:
        return None
    return f"{_place(list(error.absolute_path))}: {' '.join(error.message.split())[:200]}"


def schema_problem(document: Any, line_records: bool = True,
                   use_jsonschema: bool | None = None) -> str | None:
    """What in `document` the schema refuses, as one line, or None.

    `line_records=False` leaves the line records out (a host that checks them
    itself, faster, with messages of its own); the own checker then does the rest.
    `use_jsonschema`: True to insist on jsonschema, False for the own checker, None
    for jsonschema where it is installed and the line records are checked."""
    if use_jsonschema is not False and line_records:
        found = _with_jsonschema(document)
        if found is not False:
            return found
        if use_jsonschema:
            raise ImportError("jsonschema is not installed")
    return _own(document, None if line_records else "line")
