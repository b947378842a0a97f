#!/usr/bin/env python3
"""Example host for utils_quenlark_v3_3: the facts of one OCR document.

    python examples/host.py DOCUMENT INSTALLATION [--json]

DOCUMENT is a JSON file holding the header text and the line records of an
OCR result:

    {"header_text": "...",
     "pages": [{"lines": [{"line_num": 1, "bbox": [x0, y0, x1, y1], "text": "..."},
                          ...]},
               ...]}

(a single-page document may give "lines" at the top level instead of
"pages"; other keys are ignored).  Line numbers must be unique over the whole
document, since the pair score finds a line's box by its number.

INSTALLATION is a folder holding the settings file sarnovite_quenlark_v3.ini
and the province and district table it names.  The module reads the settings
file from the working directory when it is imported, so this host changes
into INSTALLATION first and imports the module afterwards.

For every line the host finds the entities of the five labels
(RegExp_Predict), gives each record its line number, validates and splits it
(check_entity) and cleans its text (replace_chars).  It then pairs every IP
address with the port of smallest layout distance (calculate_score) and names
the provinces of the document from its header and its whole text
(predict_cities).  The result is printed as tables, or as JSON with --json.

Exit status: 0 on success, 2 for a usage error, 3 for a missing or bad
document, 4 for a missing or bad installation (including a module that cannot
be imported), 5 when a module function fails on the document.
"""

from __future__ import annotations

import argparse
import configparser
import importlib
import json
import os
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn

MODULE_NAME = "utils_quenlark_v3_3"
SETTINGS_FILE = "sarnovite_quenlark_v3.ini"
# The module appends this suffix, backslashes and all, to SARNOVITE_PATH.
TABLE_SUFFIX = "\\utils\\iller_ilceler.csv"
LABELS = ["ip address", "ip port", "date", "time", "time_zone"]

EXIT_DOCUMENT = 3
EXIT_INSTALLATION = 4
EXIT_PROCESSING = 5


class HostError(Exception):
    """A problem reported to the user as one line, with an exit status."""

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


@dataclass
class Document:
    path: Path
    header_text: str
    pages: int
    lines: list[dict[str, Any]]


# --------------------------------------------------------------------------
# Document


def _bad_document(path: Path, what: str) -> NoReturn:
    raise HostError(f"document {path}: {what}", EXIT_DOCUMENT)


def _check_line(path: Path, where: str, line: Any) -> dict[str, Any]:
    if not isinstance(line, dict):
        _bad_document(path, f"{where} is not a JSON object")
    for key in ("line_num", "bbox", "text"):
        if key not in line:
            _bad_document(path, f"{where} has no key {key!r}")
    line_num, bbox, text = line["line_num"], line["bbox"], line["text"]
    if not isinstance(line_num, int) or isinstance(line_num, bool):
        _bad_document(path, f"{where}: 'line_num' must be an integer, not {line_num!r}")
    if (not isinstance(bbox, list) or len(bbox) != 4
            or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in bbox)):
        _bad_document(path, f"{where}: 'bbox' must be a list of four numbers "
                            f"[x0, y0, x1, y1], not {bbox!r}")
    if not isinstance(text, str):
        _bad_document(path, f"{where}: 'text' must be a string")
    return line


def load_document(path: Path) -> Document:
    if not path.exists():
        _bad_document(path, "no such file")
    if not path.is_file():
        _bad_document(path, "not a file")
    try:
        raw = path.read_bytes()
    except OSError as exc:
        _bad_document(path, f"cannot be read ({exc.strerror or exc})")
    try:
        data = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        _bad_document(path, "not UTF-8 text")
    except json.JSONDecodeError as exc:
        _bad_document(path, f"not valid JSON: {exc}")
    if not isinstance(data, dict):
        _bad_document(path, "the top level must be a JSON object")
    if "header_text" not in data:
        _bad_document(path, "no key 'header_text'")
    if not isinstance(data["header_text"], str):
        _bad_document(path, "'header_text' must be a string")

    if "pages" in data:
        pages = data["pages"]
        if not isinstance(pages, list) or not pages:
            _bad_document(path, "'pages' must be a non-empty list")
        page_lines = []
        for p, page in enumerate(pages, 1):
            if not isinstance(page, dict):
                _bad_document(path, f"page {p} is not a JSON object")
            if "lines" not in page:
                _bad_document(path, f"page {p} has no key 'lines'")
            if not isinstance(page["lines"], list):
                _bad_document(path, f"page {p}: 'lines' must be a list")
            page_lines.append((f"page {p}, ", page["lines"]))
    elif "lines" in data:
        if not isinstance(data["lines"], list):
            _bad_document(path, "'lines' must be a list")
        page_lines = [("", data["lines"])]
    else:
        _bad_document(path, "no key 'pages' (or 'lines')")

    lines: list[dict[str, Any]] = []
    seen: dict[int, str] = {}
    for prefix, records in page_lines:
        for i, record in enumerate(records, 1):
            where = f"{prefix}line record {i}"
            line = _check_line(path, where, record)
            if line["line_num"] in seen:
                _bad_document(path, f"{where}: line_num {line['line_num']} "
                                    f"already used by {seen[line['line_num']]}")
            seen[line["line_num"]] = where
            lines.append(line)
    return Document(path, data["header_text"], len(page_lines), lines)


# --------------------------------------------------------------------------
# Installation


def _bad_installation(path: Path, what: str) -> NoReturn:
    raise HostError(f"installation {path}: {what}", EXIT_INSTALLATION)


def prepare_posix_table(folder: Path) -> str | None:
    """Give the table its POSIX file name when only the portable copy exists.

    The module opens SARNOVITE_PATH + "\\utils\\iller_ilceler.csv".  On
    Windows that is a path into the folder utils; elsewhere the backslashes
    are ordinary characters, so the name is one file.  A name with
    backslashes cannot be checked out on Windows, so the installation ships
    utils/iller_ilceler.csv and this copy is made on first use.  Returns a
    note for the user when a file was made.
    """
    if os.sep == "\\":
        return None
    config = configparser.ConfigParser()
    try:
        config.read(folder / SETTINGS_FILE, encoding="utf-8")
        root = config["default"]["SARNOVITE_PATH"]
    except (configparser.Error, KeyError, UnicodeDecodeError):
        return None  # the module's own import reports what is wrong
    table = folder / (root + TABLE_SUFFIX)
    portable = folder / root / "utils" / "iller_ilceler.csv"
    if table.exists() or not portable.is_file():
        return None
    # Copy under a private name and rename into place, so that several worker
    # processes making the copy at once never let a module read half a table.
    partial = table.with_name(f"{table.name}.{os.getpid()}.partial")
    try:
        shutil.copyfile(portable, partial)
        os.replace(partial, table)
    except OSError as exc:
        try:
            partial.unlink()
        except OSError:
            pass
        _bad_installation(folder, f"cannot create the table file \"{table.name}\" "
                                  f"from {portable} ({exc.strerror or exc})")
    return (f"note: made the table's POSIX file name, a copy of {portable}: "
            f"the file \"{table.name}\" in {table.parent}")


def import_module(folder: Path):
    if not folder.exists():
        _bad_installation(folder, "no such folder")
    if not folder.is_dir():
        _bad_installation(folder, "not a folder")
    if not (folder / SETTINGS_FILE).is_file():
        _bad_installation(folder, f"no settings file {SETTINGS_FILE}")
    note = prepare_posix_table(folder)
    if note:
        print(note, file=sys.stderr)
    os.chdir(folder)
    try:
        return importlib.import_module(MODULE_NAME)
    except ModuleNotFoundError as exc:
        if exc.name != MODULE_NAME:
            _bad_installation(folder, f"importing {MODULE_NAME} failed: {exc}")
        raise HostError(f"the module {MODULE_NAME} is not installed (run `make install`, "
                        f"or set PYTHONPATH to the folder of the built module)",
                        EXIT_INSTALLATION) from None
    except Exception as exc:
        hint = ""
        if isinstance(exc, KeyError) and exc.args == ("default",):
            hint = " (the settings file has no [default] section)"
        elif isinstance(exc, KeyError):
            hint = " (a setting is missing from the [default] section)"
        elif isinstance(exc, FileNotFoundError):
            hint = " (the province and district table is missing; check SARNOVITE_PATH)"
        _bad_installation(folder, f"importing {MODULE_NAME} failed: "
                                  f"{type(exc).__name__}: {exc}{hint}")


# --------------------------------------------------------------------------
# The main job


def _call(name: str, func, *args):
    try:
        return func(*args)
    except Exception as exc:
        raise HostError(f"{name} failed: {type(exc).__name__}: {exc}", EXIT_PROCESSING) from None


def extract(m, doc: Document) -> dict[str, Any]:
    entities: list[dict[str, Any]] = []
    for line in doc.lines:
        for record in _call("RegExp_Predict", m.RegExp_Predict, line["text"], LABELS):
            record["line"] = line["line_num"]
            for checked in _call("check_entity", m.check_entity, record):
                entities.append(_call("replace_chars", m.replace_chars, checked))

    addresses = [e for e in entities if e["label"] == "ip address"]
    ports = [e for e in entities if e["label"] == "ip port"]
    pairs = []
    for address in addresses:
        best = None
        for port in ports:
            score = _call("calculate_score", m.calculate_score,
                          address, port, doc.lines, len(addresses))
            if best is None or score < best[0]:
                best = (score, port)
        pairs.append({"ip address": address,
                      "ip port": best[1] if best else None,
                      "score": best[0] if best else None})

    all_text = " ".join(line["text"] for line in doc.lines)
    names, confidence = _call("predict_cities", m.predict_cities, doc.header_text, all_text)
    return {
        "document": str(doc.path),
        "pages": doc.pages,
        "lines": len(doc.lines),
        "entities": entities,
        "pairs": pairs,
        "cities": {"names": list(names), "confidence": list(confidence)},
    }


# --------------------------------------------------------------------------
# Output


def _table(headers: list[str], rows: list[list[Any]], right: set[int]) -> list[str]:
    cells = [[str(c) for c in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]

    def fmt(row: list[str]) -> str:
        return "  ".join(c.rjust(w) if i in right else c.ljust(w)
                         for i, (c, w) in enumerate(zip(row, widths))).rstrip()

    return ["  " + fmt(headers), "  " + fmt(["-" * w for w in widths])] + \
           ["  " + fmt(r) for r in cells]


def render(result: dict[str, Any], installation: Path, weight_set: int | None) -> str:
    out = [f"Document:     {result['document']} ({result['pages']} pages, {result['lines']} lines)",
           f"Installation: {installation}", ""]
    entities = result["entities"]
    out.append(f"Entities ({len(entities)})")
    if entities:
        out += _table(["line", "label", "start", "end", "score", "text"],
                      [[e["line"], e["label"], e["start"], e["end"], e["score"], repr(e["text"])]
                       for e in entities], right={0, 2, 3, 4})
    else:
        out.append("  none")
    out.append("")

    pairs = result["pairs"]
    title = f"IP addresses and their nearest ports ({len(pairs)} addresses"
    if weight_set is not None:
        title += f", weight set {weight_set}"
    out.append(title + ")")
    if pairs:
        rows = []
        for p in pairs:
            a, port = p["ip address"], p["ip port"]
            rows.append([a["line"], a["text"],
                         port["line"] if port else "-", port["text"] if port else "(no port)",
                         p["score"] if port else "-"])
        out += _table(["line", "ip address", "line", "port", "score"], rows, right={0, 2, 4})
    else:
        out.append("  none")
    out.append("")

    cities = result["cities"]
    out.append("Provinces named by the document (predict_cities)")
    if cities["names"]:
        out += _table(["province", "confidence"],
                      [[n, c] for n, c in zip(cities["names"], cities["confidence"])], right={1})
    else:
        out.append("  none")
    return "\n".join(out)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Extract IP addresses, ports, dates, times, time zones and provinces "
                    "from an OCR document with utils_quenlark_v3_3.")
    parser.add_argument("document", help="JSON file with 'header_text' and line records")
    parser.add_argument("installation",
                        help="folder holding sarnovite_quenlark_v3.ini and the table")
    parser.add_argument("--json", action="store_true", help="print the result as JSON")
    args = parser.parse_args(argv)

    # Both paths are resolved before the host changes into the installation.
    document = Path(args.document).resolve()
    installation = Path(args.installation).resolve()
    try:
        doc = load_document(document)
        m = import_module(installation)
        result = extract(m, doc)
        weight_set = None
        threshold = getattr(m, "multiplier_threshold", None)
        if isinstance(threshold, int):
            weight_set = 2 if len(result["pairs"]) < threshold else 1
        if args.json:
            result["installation"] = str(installation)
            text = json.dumps(result, ensure_ascii=False, indent=2)
        else:
            text = render(result, installation, weight_set)
    except HostError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return exc.status
    emit(text + "\n", utf8=args.json)
    return 0


def emit(text: str, utf8: bool) -> None:
    """Write to stdout; JSON always as UTF-8, tables in the console's encoding
    with unencodable letters escaped (a Windows pipe may be cp1252)."""
    sys.stdout.flush()
    if utf8:
        sys.stdout.buffer.write(text.encode("utf-8"))
    else:
        encoding = sys.stdout.encoding or "utf-8"
        sys.stdout.buffer.write(text.encode(encoding, "backslashreplace"))
    sys.stdout.buffer.flush()


if __name__ == "__main__":
    sys.exit(main())
