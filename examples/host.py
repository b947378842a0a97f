#!/usr/bin/env python3
"""Example host for utils_quenlark_v3_3: the facts of one OCR document.

    python examples/host.py DOCUMENT INSTALLATION [--json] [--max-scores N]
                            [--format json|tsv|hocr|alto|pdf | --ocr [--lang LANG]]
                            [--header-block [PAGE:]BLOCK]
    utils-quenlark-v3-3-host DOCUMENT INSTALLATION ...      (installed from the wheel)

DOCUMENT is a JSON file holding the header text and the line records of an
OCR result:

    {"header_text": "...",
     "pages": [{"lines": [{"line_num": 1, "bbox": [x0, y0, x1, y1], "text": "..."},
                          ...]},
               ...]}

(a single-page document may give "lines" at the top level instead of
"pages"; other keys are ignored).  Line numbers must be unique over the whole
document, since the pair score finds a line's box by its number.

DOCUMENT may also be what an OCR engine wrote: Tesseract's TSV or hOCR, ALTO
XML or a PDF's text layer (--format, or found from the content), or, with --ocr,
an image that Tesseract reads (--lang, tur by default); the readers of
utils_quenlark_v3_3_installation.ocr make the document of it (its header the
block that --header-block names, the first one by default).  Every document is
checked against utils_quenlark_v3_3_installation/ocr/document.schema.json.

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

The pairing scores only the ports that can win (pairing.py): a port whose
line distance alone scores worse than the best port found is not scored,
unless some score could be a NaN, an infinity or an error (boxes near the
float range, line numbers of hundreds of digits): then every pair is scored,
in order, and the answer is that of every pair.
The scores of one document are capped (--max-scores N, 50 million by
default, about a minute): a document that needs more ends with exit status
5 and a line naming the cap.  Each phase of a long document (reading it,
finding its entities, the pairing, writing the result) reports its progress
on stderr every few seconds, with its rate and the time left.

The result is written as it is made, in the format, bytes and order of the
whole result encoded at once: the entities go into a temporary file as they
are found (the memory holds the document and the addresses and ports that
the pairing needs, not the output), and are copied to stdout once the
document has succeeded, so that a document that fails writes nothing there.
JSON is encoded with orjson where it is installed, else with the standard
library's C encoder, with the bytes of json.dumps(indent=2) either way
(utils_quenlark_v3_3_installation.jsonout).

The header pass of predict_cities walks a set of tokens, so the order of
the provinces it finds changes from process to process; the host shows them
sorted by code point (duplicates kept), so that two runs can be compared.
Provinces found in the whole text keep their text order.

The installation is checked before the import, and the first fault found is
named on one line (utils_quenlark_v3_3_installation.check: the settings
file's encoding and syntax, the settings and weights, the table's name,
encoding and columns).  Documents are read as UTF-8, with or without a byte
order mark.

Every failure is one line on stderr, never a traceback.  Exit status: 0 on
success, 2 for a usage error, 3 for a missing, unreadable or bad document, 4
for a missing, unreadable or bad installation (including a module that
cannot be imported), 5 when a module function fails on the document or the
pairing exceeds its cap, 7 when the output cannot be written (a full disk, a
closed pipe), 130 when interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import codecs
import gc
import importlib
import json
import math
import os
import stat
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, NoReturn

try:
    import utils_quenlark_v3_3_installation as installation_maker
except ImportError:  # a checkout whose package is not installed: its source
    sys.path.append(str(Path(__file__).resolve().parent.parent / "python"))
    import utils_quenlark_v3_3_installation as installation_maker
from utils_quenlark_v3_3_installation import jsonout, ocr
from utils_quenlark_v3_3_installation.cli import ArgumentParser, write_whole
from utils_quenlark_v3_3_installation.checks import probe, weights_problem  # noqa: F401
from utils_quenlark_v3_3_installation.layout import MODULE_NAME, SETTINGS_FILE

import pairing

LABELS = ["ip address", "ip port", "date", "time", "time_zone"]

EXIT_UNEXPECTED = 1
EXIT_USAGE = 2
EXIT_DOCUMENT = 3
EXIT_INSTALLATION = 4
EXIT_PROCESSING = 5
EXIT_OUTPUT = 7
EXIT_INTERRUPTED = 130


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


class _NonFinite(ValueError):
    """A number in a document that is not a finite float: the message says why."""


def _refuse_constant(name: str) -> float:
    raise _NonFinite(f"{name}, which is not finite (JSON has no NaN or Infinity)")


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):  # 1e400 reads as inf
        raise _NonFinite(f"{text}, beyond the range of a float")
    return value


def parse_json(text: str, object_hook: Callable[[dict], Any] | None = None) -> Any:
    """Strict JSON: NaN, Infinity and numbers beyond the float range are refused,
    so that no score or box of a document is ever non-finite."""
    return json.loads(text, parse_constant=_refuse_constant, parse_float=_finite_float,
                      object_hook=object_hook)


def _first_use(page_lines: list[tuple[str, list[Any]]], line_num: int) -> str:
    """Where the first line record of `line_num` is (the document is checked
    up to a second one)."""
    for prefix, records in page_lines:
        for i, record in enumerate(records, 1):
            if record["line_num"] == line_num:
                return f"{prefix}line record {i}"
    raise AssertionError(line_num)


def _check_line(path: Path, prefix: str, i: int, line: Any) -> dict[str, Any]:
    """`line`, the line record `i` of its page (`prefix` names the page), checked."""
    if (type(line) is dict and type(line.get("line_num")) is int and type(line.get("text")) is str
            and type(line.get("bbox")) is list and len(line["bbox"]) == 4
            and all(type(v) is int or type(v) is float for v in line["bbox"])):
        return line  # the common case, without the name of its place
    where = f"{prefix}line record {i}"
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


def _check_is_file(path: Path) -> None:
    """A document that is missing or not a plain file fails with its one line."""
    found = probe(path, lambda what: _bad_document(path, what))
    if found is None:
        _bad_document(path, "no such file")
    if not stat.S_ISREG(found.st_mode):
        _bad_document(path, "not a file")


def load_document(path: Path, progress: "PhaseProgress | None" = None) -> Document:
    """The document at `path`, checked.  `progress`, when given, is told of the
    line records read."""
    _check_is_file(path)
    try:
        raw = path.read_bytes()
    except OSError as exc:
        _bad_document(path, f"cannot be read ({exc.strerror or exc})")
    try:
        # utf-8-sig: a byte order mark, as some editors write one, is dropped.
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        _bad_document(path, f"not UTF-8 text (byte {exc.start})")
    hook = None
    if progress is not None:
        # The line records of the file, for the time left: a name counted in
        # the bytes (the count of objects read is exact, the total an estimate).
        estimate = raw.count(b'"line_num"')
        progress.start("reading the document", estimate, "line records", "read")
        objects = 0

        def hook(obj: dict) -> dict:
            nonlocal objects
            objects += 1
            if not objects & 1023:
                progress(min(objects, estimate))
            return obj
    del raw  # the text alone from here on
    try:
        data = parse_json(text, hook)
    except json.JSONDecodeError as exc:
        _bad_document(path, f"not valid JSON: {exc}")
    except _NonFinite as exc:
        _bad_document(path, f"holds the number {exc}")
    except RecursionError:
        _bad_document(path, "nested too deeply to be read")
    except ValueError as exc:  # an integer of more digits than the interpreter converts
        _bad_document(path, f"not readable JSON: {exc}")
    del text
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
    # The rest of document.schema.json (the pages' own keys); the line records
    # are checked below, with the host's messages.
    problem = ocr.schema_problem(data, line_records=False)
    if problem is not None:
        _bad_document(path, f"does not match the document schema: {problem}")

    lines: list[dict[str, Any]] = []
    seen: set[int] = set()
    for prefix, records in page_lines:
        for i, record in enumerate(records, 1):
            line = _check_line(path, prefix, i, record)
            if line["line_num"] in seen:
                _bad_document(path, f"{prefix}line record {i}: line_num {line['line_num']} "
                                    f"already used by {_first_use(page_lines, line['line_num'])}")
            seen.add(line["line_num"])
            lines.append(line)
    if progress is not None:
        progress.end(len(lines))
    return Document(path, data["header_text"], len(page_lines), lines)


@dataclass(frozen=True)
class Reading:
    """How a document file is read: `format` json, tsv, hocr, alto or pdf (None:
    found from its content), or with `image` an image read by Tesseract in `lang`."""
    format: str | None = None
    image: bool = False
    lang: str = "tur"
    tesseract: str | None = None
    header: ocr.Header = ocr.Header()


def read_document(path: Path, reading: Reading | None = None,
                  progress: "PhaseProgress | None" = None) -> Document:
    """The document at `path`: the host's JSON (load_document), or what an OCR
    engine wrote (or, with reading.image, Tesseract reads from an image) read into
    it by utils_quenlark_v3_3_installation.ocr."""
    reading = reading or Reading()
    fmt = reading.format
    if not reading.image and fmt in (None, "json"):
        if fmt is None:
            fmt = _sniff(path)
        if fmt in (None, "json"):
            return load_document(path, progress)
    _check_is_file(path)
    try:
        if reading.image:
            data = ocr.read_image(path, reading.lang, reading.header, reading.tesseract)
        else:
            data = ocr.read_file(path, None if fmt == "image" else fmt, reading.header)
    except ocr.OcrError as exc:
        _bad_document(path, str(exc))
    except OSError as exc:
        _bad_document(path, f"cannot be read ({exc.strerror or exc})")
    lines = [line for page in data["pages"] for line in page["lines"]]
    return Document(path, data["header_text"], len(data["pages"]), lines)


def _sniff(path: Path) -> str | None:
    """The format the first bytes of `path` show (None when it cannot be read:
    load_document then says why)."""
    try:
        with open(path, "rb") as f:
            return ocr.detect_format(f.read(8192))
    except (OSError, ValueError):
        return None


def add_reading_options(parser: argparse.ArgumentParser) -> None:
    """The options of how documents are read, shared with examples/batch.py."""
    group = parser.add_argument_group("OCR input")
    group.add_argument("--format", choices=["json", *ocr.FORMATS],
                       help="the document's format: the host's JSON, Tesseract's TSV or "
                            "hOCR, ALTO XML or a PDF's text layer (default: found from the "
                            "content)")
    group.add_argument("--ocr", action="store_true",
                       help="the document is an image: read it with Tesseract (its command "
                            "line; Debian: tesseract-ocr and its language data)")
    group.add_argument("--lang", default="tur", metavar="LANG",
                       help="with --ocr: Tesseract's language data, such as tur or tur+eng "
                            "(default tur)")
    group.add_argument("--tesseract", metavar="PROGRAM",
                       help="with --ocr: the Tesseract program (default: tesseract on PATH)")
    group.add_argument("--header-block", default="1", metavar="[PAGE:]BLOCK",
                       help="of OCR input: the block whose text is the header (default 1, "
                            "the first block of the first page; none for no header)")


def reading_from(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Reading:
    if args.ocr and args.format is not None:
        parser.error("--ocr reads an image; --format names a file an engine wrote")
    try:
        ocr.check_lang(args.lang)
    except ValueError as exc:
        parser.error(f"--lang: {exc}")
    try:
        header = ocr.Header.parse(args.header_block)
    except ValueError as exc:
        parser.error(f"--header-block: {exc}")
    return Reading(args.format, args.ocr, args.lang, args.tesseract, header)


# --------------------------------------------------------------------------
# Installation


def _bad_installation(path: Path, what: str) -> NoReturn:
    raise HostError(f"installation {path}: {what}", EXIT_INSTALLATION)


def _one_line(text: object) -> str:
    return " ".join(str(text).split())


def check_installation(folder: Path) -> None:
    """Check what the module's import reads, before the import, and name the
    first fault on one line (utils_quenlark_v3_3_installation.check).  On
    POSIX the table's backslash file name is made first, a link to
    utils/iller_ilceler.csv, when it is missing."""
    problems = installation_maker.check(
        folder, make_link=True, note=lambda text: print(text, file=sys.stderr))
    if problems:
        raise HostError(problems[0].message, EXIT_INSTALLATION)


def import_module(folder: Path):
    check_installation(folder)
    try:
        os.chdir(folder)
    except OSError as exc:
        _bad_installation(folder, f"cannot change into it ({exc.strerror or exc})")
    try:
        return importlib.import_module(MODULE_NAME)
    except ModuleNotFoundError as exc:
        if exc.name != MODULE_NAME:
            _bad_installation(folder, f"importing {MODULE_NAME} failed: {exc}")
        raise HostError(f"the module {MODULE_NAME} is not installed (run `make install`, "
                        f"or set PYTHONPATH to the folder of the built module)",
                        EXIT_INSTALLATION) from None
    except Exception as exc:
        # The checks above cover what the import reads; this is for what they
        # cannot foresee (a table pandas cannot parse, for one).
        _bad_installation(folder, f"importing {MODULE_NAME} failed: "
                                  f"{type(exc).__name__}: {_one_line(exc)}")


# --------------------------------------------------------------------------
# The main job


def _failed(name: str, exc: Exception) -> HostError:
    return HostError(f"{name} failed: {type(exc).__name__}: {exc}", EXIT_PROCESSING)


def _call(name: str, func, *args):
    try:
        return func(*args)
    except Exception as exc:
        raise _failed(name, exc) from None


# Entity records handed to a sink at a time during the extraction.
SINK_BATCH = 512

# Layouts of the compact records: their keys, each with its place in the record.
_LAYOUTS: dict[tuple[Any, ...], dict[Any, int]] = {}


class CompactRecord(tuple):
    """An entity record kept for the pairing in a third of the memory of its
    dict: a tuple of its layout (its keys with their places, shared by the
    records of the same keys) and its values.  Item access with a key reads
    a value, as calculate_score and the pairing read "line" and "start";
    as_dict() gives the record back, equal to the one it was made from."""

    __slots__ = ()

    @classmethod
    def of(cls, record: dict[Any, Any]) -> "CompactRecord":
        keys = tuple(record)
        layout = _LAYOUTS.get(keys)
        if layout is None:
            layout = _LAYOUTS[keys] = {key: i for i, key in enumerate(keys, 1)}
        return cls((layout, *record.values()))

    def __getitem__(self, key: Any, _get=tuple.__getitem__) -> Any:
        return _get(self, _get(self, 0)[key])

    def as_dict(self, _get=tuple.__getitem__) -> dict[Any, Any]:
        return dict(zip(_get(self, 0), _get(self, slice(1, None))))


def _as_dict(record: Any) -> Any:
    return record.as_dict() if type(record) is CompactRecord else record


def find_entities(m, doc: Document, sink: Callable[[list[dict[str, Any]]], None],
                  progress: "PhaseProgress | None" = None,
                  deadline: Callable[[], None] | None = None, compact: bool = False
                  ) -> tuple[list[Any], list[Any]]:
    """The entity records of `doc`, in order, handed to `sink` a batch at a
    time; returns the addresses and the ports among them (the pairing's),
    as CompactRecord with `compact`."""
    keep = CompactRecord.of if compact else (lambda record: record)
    addresses: list[dict[str, Any]] = []
    ports: list[dict[str, Any]] = []
    batch: list[dict[str, Any]] = []
    predict, check, replace = m.RegExp_Predict, m.check_entity, m.replace_chars
    if progress is not None:
        progress.start("finding the entities", len(doc.lines), "lines", "read")
    for done, line in enumerate(doc.lines):
        if deadline is not None:
            deadline()
        if progress is not None and not done & 255:
            progress(done)
        # The calls of _call, inline (millions of them in a long document).
        try:
            records = predict(line["text"], LABELS)
        except Exception as exc:
            raise _failed("RegExp_Predict", exc) from None
        for record in records:
            record["line"] = line["line_num"]
            try:
                checked_records = check(record)
            except Exception as exc:
                raise _failed("check_entity", exc) from None
            for checked in checked_records:
                try:
                    entity = replace(checked)
                except Exception as exc:
                    raise _failed("replace_chars", exc) from None
                batch.append(entity)
                label = entity["label"]
                if label == "ip address":
                    addresses.append(keep(entity))
                elif label == "ip port":
                    ports.append(keep(entity))
        if len(batch) >= SINK_BATCH:
            sink(batch)
            batch = []
    if batch:
        sink(batch)
    if progress is not None:
        progress.end()
    return addresses, ports


def extract(m, doc: Document,
            progress: Callable[[int, int, int], None] | None = None,
            max_scores: int = pairing.MAX_SCORES,
            deadline: Callable[[], None] | None = None) -> dict[str, Any]:
    """The facts of `doc`.  `progress`, when given, is told (addresses paired,
    addresses, scores computed) from time to time during the pairing;
    `deadline`, when given, is called between lines and between addresses and
    may raise HostError to stop the work (a time limit)."""
    entities: list[dict[str, Any]] = []
    addresses, ports = find_entities(m, doc, entities.extend, deadline=deadline)
    pairs = pair_addresses(m, doc, addresses, ports, progress, max_scores, deadline)
    names, confidence = find_cities(m, doc)
    return {
        "document": str(doc.path),
        "pages": doc.pages,
        "lines": len(doc.lines),
        "entities": entities,
        "pairs": pairs,
        "cities": {"names": names, "confidence": confidence},
    }


def pair_addresses(m, doc: Document, addresses: list[dict[str, Any]],
                   ports: list[dict[str, Any]],
                   progress: Callable[[int, int, int], None] | None = None,
                   max_scores: int = pairing.MAX_SCORES,
                   deadline: Callable[[], None] | None = None) -> list[dict[str, Any]]:
    """Every address with the port of smallest calculate_score (the first such
    port in extraction order), scoring only the ports that can win
    (pairing.py): the records of pair_records."""
    best = best_ports(m, doc, addresses, ports, progress, max_scores, deadline)
    return list(pair_records(addresses, ports, best))


def best_ports(m, doc: Document, addresses: list[dict[str, Any]],
               ports: list[dict[str, Any]],
               progress: Callable[[int, int, int], None] | None = None,
               max_scores: int = pairing.MAX_SCORES,
               deadline: Callable[[], None] | None = None) -> list[tuple[Any, int] | None]:
    """(score, port index) of the best port of every address, None for an
    address without one; a score that is not finite is an error.

    calculate_score looks up the boxes of the two entities' lines by walking
    the line records it is given.  Line numbers are unique in a document, so
    the two records of the pair's lines give the same score as all of them,
    and a pair costs one short call instead of a walk over the document.
    """
    by_number = {line["line_num"]: line for line in doc.lines}
    count = len(addresses)

    def score(a: int, p: int) -> Any:
        address, port = addresses[a], ports[p]
        address_line, port_line = by_number[address["line"]], by_number[port["line"]]
        lines = [address_line] if port_line is address_line else [address_line, port_line]
        return _call("calculate_score", m.calculate_score, address, port, lines, count)

    def tick(done: int, scores: int) -> None:
        if deadline is not None:
            deadline()
        if progress is not None and (done % 64 == 0 or done == count):
            progress(done, count, scores)

    weights = pairing.pruning_weights(m, count)
    try:
        best = pairing.pair_all(addresses, ports, lambda line: by_number[line]["bbox"][1],
                                score, weights, max_scores, tick)
    except pairing.PairingLimit as exc:
        raise HostError(f"{exc} for {count} addresses and {len(ports)} ports (the cap of "
                        f"--max-scores; raise it to pair this document)",
                        EXIT_PROCESSING) from None
    for address, found in zip(addresses, best):
        if found is not None and not pairing.finite(found[0]):
            raise HostError(f"calculate_score gave the non-finite score {found[0]} for the "
                            f"address on line {address['line']} (the line boxes are too far "
                            f"apart for a float)", EXIT_PROCESSING)
    return best


def pair_records(addresses: list[dict[str, Any]], ports: list[dict[str, Any]],
                 best: list[tuple[Any, int] | None]) -> Iterator[dict[str, Any]]:
    """The pairs of the result, one at a time: each address with its port
    and their score (None and None for an address without a port)."""
    for address, found in zip(addresses, best):
        yield {"ip address": _as_dict(address),
               "ip port": _as_dict(ports[found[1]]) if found else None,
               "score": found[0] if found else None}


def find_cities(m, doc: Document) -> tuple[list[str], list[Any]]:
    """predict_cities on the header and the whole text, its header provinces in
    a stable order.

    The header pass walks a set of tokens, whose order changes from process
    to process with the strings' hashes, so the names it gives are sorted by
    code point (duplicates kept).  The body pass walks the text in order and
    its names keep that order.  The body pass runs only when the header pass
    finds nothing, so the header alone tells which pass gave the names.
    """
    all_text = " ".join(line["text"] for line in doc.lines)
    names, confidence = _call("predict_cities", m.predict_cities, doc.header_text, all_text)
    names, confidence = list(names), list(confidence)
    if names and doc.header_text != "":
        header_names, _ = _call("predict_cities", m.predict_cities, doc.header_text, "")
        if header_names:
            order = sorted(range(len(names)), key=lambda i: names[i])
            names = [names[i] for i in order]
            confidence = [confidence[i] for i in order]
    return names, confidence


class PairingProgress:
    """Progress of a pairing that takes more than a few seconds, on stderr: a
    line when it has run that long, one every few seconds after with the rate
    and the time left, and the total time at the end."""

    def __init__(self, every: float = 2.0, out: Callable[[str], None] | None = None):
        self.every = every
        self.out = out or (lambda text: print(text, file=sys.stderr, flush=True))
        self.started = self.last = time.monotonic()
        self.shown = False

    def __call__(self, done: int, count: int, scores: int) -> None:
        now = time.monotonic()
        if done == 0:
            self.started = self.last = now
            self.shown = False
            return
        if done == count:
            if self.shown:
                self.out(f"progress: paired {count} addresses with their ports "
                         f"({scores} scores) in {now - self.started:.1f} s")
            return
        if now - self.last < self.every:
            return
        self.last = now
        elapsed = now - self.started
        rate = done / elapsed if elapsed > 0 else 0.0
        left = (count - done) / rate if rate > 0 else float("inf")
        if not self.shown:
            self.shown = True
            self.out(f"progress: pairing {count} addresses with their ports")
        self.out(f"progress: {done} of {count} addresses paired ({100 * done / count:.0f}%), "
                 f"{scores} scores, {rate:.0f} addresses/s, about {_duration(left)} left")


class PhaseProgress:
    """Progress of the other phases of a long document (reading it, finding
    its entities, writing the result), as PairingProgress shows the pairing's:
    nothing for a phase shorter than `every` seconds, then a line every
    `every` seconds with the rate and the time left, and its total time at
    its end.  start() begins a phase, calling the object tells it how much is
    done, end() ends it."""

    def __init__(self, every: float = 2.0, out: Callable[[str], None] | None = None):
        self.every = every
        self.out = out or (lambda text: print(text, file=sys.stderr, flush=True))
        self.doing, self.total, self.unit, self.did = "", 0, "", ""
        self.started = self.last = time.monotonic()
        self.shown = False
        self.done = 0

    def start(self, doing: str, total: int, unit: str, did: str) -> None:
        self.doing, self.total, self.unit, self.did = doing, total, unit, did
        self.started = self.last = time.monotonic()
        self.shown = False
        self.done = 0

    def __call__(self, done: int) -> None:
        self.done = done
        now = time.monotonic()
        if now - self.last < self.every:
            return
        self.last = now
        total = max(self.total, done, 1)
        elapsed = now - self.started
        rate = done / elapsed if elapsed > 0 else 0.0
        left = (total - done) / rate if rate > 0 else float("inf")
        if not self.shown:
            self.shown = True
            self.out(f"progress: {self.doing} ({self.total} {self.unit})")
        self.out(f"progress: {done} of {self.total} {self.unit} {self.did} "
                 f"({100 * done / total:.0f}%), {rate:.0f} {self.unit}/s, "
                 f"about {_duration(left)} left")

    def end(self, total: int | None = None) -> None:
        if total is not None:
            self.total = self.done = total
        if self.shown:
            self.out(f"progress: {self.did} {max(self.total, self.done)} {self.unit} in "
                     f"{time.monotonic() - self.started:.1f} s")
        self.shown = False


def _duration(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "an unknown time"
    seconds = int(seconds + 0.5)
    if seconds < 120:
        return f"{seconds} s"
    if seconds < 7200:
        return f"{seconds // 60} min"
    return f"{seconds // 3600} h {seconds % 3600 // 60} min"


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


# Bytes of output gathered before a write.
WRITE_CHUNK = 1 << 20


class Spool:
    """The entities' part of the output, written as they are found into a
    temporary file (not memory), so that the memory of a long document is
    that of its entities for the pairing, not that of its output; copied to
    stdout once the document succeeded, so that a document that fails
    writes nothing there."""

    def __init__(self) -> None:
        self.file = None
        self.size = 0

    def write(self, data: bytes) -> None:
        try:
            if self.file is None:
                self.file = tempfile.TemporaryFile(prefix="uq-host-")
            self.file.write(data)
        except OSError as exc:
            raise OutputError(exc, "the temporary file of the output") from None
        self.size += len(data)

    def chunks(self) -> Iterator[bytes]:
        if self.file is None:
            return
        try:
            self.file.seek(0)
            while True:
                data = self.file.read(WRITE_CHUNK)
                if not data:
                    break
                yield data
        except OSError as exc:
            raise OutputError(exc, "the temporary file of the output") from None

    def close(self) -> None:
        if self.file is not None:
            self.file.close()
            self.file = None


class Output:
    """stdout, written in chunks: JSON as UTF-8, tables in the console's
    encoding with unencodable letters escaped (a Windows pipe may be cp1252),
    as emit() writes a whole text.  A failed or short write raises
    OutputError."""

    def __init__(self, utf8: bool):
        encoding = "utf-8" if utf8 else (sys.stdout.encoding or "utf-8")
        self.encode = codecs.getincrementalencoder(encoding)(
            "strict" if utf8 else "backslashreplace").encode
        self.buffer = bytearray()
        try:
            sys.stdout.flush()
        except OSError as exc:
            raise OutputError(exc) from None

    def text(self, text: str) -> None:
        self.data(self.encode(text))

    def data(self, data: bytes) -> None:
        self.buffer += data
        if len(self.buffer) >= WRITE_CHUNK:
            self._send()

    def _send(self) -> None:
        try:
            # Checked whole: a large write into a pipe whose reader has gone
            # returns a short count rather than raising.
            write_whole(sys.stdout.buffer.write, self.buffer)
        except OSError as exc:
            raise OutputError(exc) from None
        self.buffer.clear()

    def close(self) -> None:
        self.data(self.encode("", final=True))
        self._send()
        try:
            sys.stdout.buffer.flush()
        except OSError as exc:
            raise OutputError(exc) from None


class JsonResult:
    """The host's JSON, written as json.dumps(result, ensure_ascii=False,
    indent=2, allow_nan=False) writes the result of extract() with its
    installation, in that order: the entities into a Spool as they are
    found, the rest at the end."""

    def __init__(self) -> None:
        self.spool = Spool()
        self.entities = 0

    def close(self) -> None:
        self.spool.close()

    def add_entities(self, batch: list[dict[str, Any]]) -> None:
        self.spool.write((b",\n    " if self.entities else b"") + jsonout.items(batch, 1))
        self.entities += len(batch)

    def write(self, out: Output, doc: Document, pairs: Callable[[], Iterator[dict[str, Any]]],
              count: int, cities: dict[str, Any], installation: Path,
              progress: PhaseProgress | None) -> None:
        records = self.entities + count
        if progress is not None:
            progress.start("writing the result", records, "records", "written")
        out.data(b'{\n  "document": ' + jsonout.value(str(doc.path), 1)
                 + b',\n  "pages": ' + jsonout.value(doc.pages, 1)
                 + b',\n  "lines": ' + jsonout.value(len(doc.lines), 1)
                 + b',\n  "entities": ')
        if self.entities:
            out.data(b"[\n    ")
            copied = 0
            for data in self.spool.chunks():
                out.data(data)
                copied += len(data)
                if progress is not None:
                    progress(self.entities * copied // self.spool.size)
            out.data(b"\n  ]")
        else:
            out.data(b"[]")
        self.spool.close()
        out.data(b',\n  "pairs": ')
        if count:
            out.data(b"[\n    ")
            written = 0
            batch: list[dict[str, Any]] = []
            for pair in pairs():
                batch.append(pair)
                if len(batch) == jsonout.BATCH:
                    out.data((b",\n    " if written else b"") + jsonout.items(batch, 1))
                    written += len(batch)
                    batch = []
                    if progress is not None:
                        progress(self.entities + written)
            if batch:
                out.data((b",\n    " if written else b"") + jsonout.items(batch, 1))
            out.data(b"\n  ]")
        else:
            out.data(b"[]")
        out.data(b',\n  "cities": ' + jsonout.value(cities, 1)
                 + b',\n  "installation": ' + jsonout.value(str(installation), 1) + b"\n}\n")
        if progress is not None:
            progress.end(records)


class _StreamedTable:
    """A table of _table's layout whose rows are kept in a Spool (one JSON
    list of cells a line) and whose column widths grow as they come."""

    def __init__(self, headers: list[str], right: set[int]):
        self.headers, self.right = headers, right
        self.widths = [len(h) for h in headers]
        self.spool = Spool()
        self.rows = 0

    def add(self, rows: list[list[str]]) -> None:
        if not rows:
            return
        widths = self.widths
        for i, column in enumerate(zip(*rows)):
            widths[i] = max(widths[i], max(map(len, column)))
        # A line of the spool per batch of rows, in ASCII JSON: any str, a
        # lone surrogate too, reads back as it was.
        self.spool.write(json.dumps(rows).encode("ascii") + b"\n")
        self.rows += len(rows)

    def fmt(self, row: list[str]) -> str:
        right = self.right
        return "  ".join(c.rjust(w) if i in right else c.ljust(w)
                         for i, (c, w) in enumerate(zip(row, self.widths))).rstrip()

    def lines(self) -> Iterator[str]:
        """The table's lines, each with its line break, a chunk at a time."""
        yield "  " + self.fmt(self.headers) + "\n"
        yield "  " + self.fmt(["-" * w for w in self.widths]) + "\n"
        # fmt() as one format: "{:>w}" pads a str as rjust(w) does, "{:<w}" as ljust(w).
        template = "  ".join(f"{{{i}:{'>' if i in self.right else '<'}{w}}}"
                             for i, w in enumerate(self.widths)).format
        rest = b""
        for data in self.spool.chunks():
            data = rest + data
            cut = data.rfind(b"\n") + 1
            rest = data[cut:]
            for batch in data[:cut].split(b"\n")[:-1]:
                yield "".join(["  " + template(*row).rstrip() + "\n" for row in json.loads(batch)])
        self.spool.close()


class TextResult:
    """The host's tables, written as render() writes the result of extract()
    with a line break after them: the entities' rows into a Spool as they
    are found, the rest at the end."""

    def __init__(self) -> None:
        self.table = _StreamedTable(["line", "label", "start", "end", "score", "text"],
                                    right={0, 2, 3, 4})

    def close(self) -> None:
        self.table.spool.close()

    def add_entities(self, batch: list[dict[str, Any]]) -> None:
        self.table.add([[str(e["line"]), str(e["label"]), str(e["start"]), str(e["end"]),
                         str(e["score"]), repr(e["text"])] for e in batch])

    def write(self, out: Output, doc: Document, pairs: Callable[[], Iterator[dict[str, Any]]],
              count: int, cities: dict[str, Any], installation: Path,
              weight_set: int | None, progress: PhaseProgress | None) -> None:
        entities = self.table.rows
        if progress is not None:
            progress.start("writing the result", entities + count, "records", "written")
        out.text(f"Document:     {doc.path} ({doc.pages} pages, {len(doc.lines)} lines)\n"
                 f"Installation: {installation}\n\nEntities ({entities})\n")
        if entities:
            done = 0
            for text in self.table.lines():
                out.text(text)
                done += text.count("\n")
                if progress is not None:
                    progress(min(done, entities))
        else:
            out.text("  none\n")
        out.text("\n")
        title = f"IP addresses and their nearest ports ({count} addresses"
        if weight_set is not None:
            title += f", weight set {weight_set}"
        out.text(title + ")\n")
        if count:
            table = _StreamedTable(["line", "ip address", "line", "port", "score"],
                                   right={0, 2, 4})
            rows = []
            for p in pairs():
                a, port = p["ip address"], p["ip port"]
                rows.append([str(a["line"]), str(a["text"]),
                             str(port["line"]) if port else "-",
                             str(port["text"]) if port else "(no port)",
                             str(p["score"]) if port else "-"])
                if len(rows) == jsonout.BATCH:
                    table.add(rows)
                    rows = []
            table.add(rows)
            done = 0
            for text in table.lines():
                out.text(text)
                done += text.count("\n")
                if progress is not None:
                    progress(entities + min(done, count))
        else:
            out.text("  none\n")
        out.text("\nProvinces named by the document (predict_cities)\n")
        if cities["names"]:
            for text in _table(["province", "confidence"],
                               [[n, c] for n, c in zip(cities["names"], cities["confidence"])],
                               right={1}):
                out.text(text + "\n")
        else:
            out.text("  none\n")
        if progress is not None:
            progress.end(entities + count)


def version() -> str:
    return installation_maker.version()


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} must be at least 1")
    return value


def parser_for(prog: str | None = None) -> argparse.ArgumentParser:
    parser = ArgumentParser(
        prog=prog,
        description="Extract IP addresses, ports, dates, times, time zones and provinces "
                    "from an OCR document with utils_quenlark_v3_3, and pair every IP "
                    "address with its nearest port.",
        epilog="Exit status: 0 success, 2 usage error, 3 bad or unreadable document, "
               "4 bad or unreadable installation, 5 a module function failed or the "
               "pairing exceeded --max-scores, 7 the output could not be written, "
               "130 interrupted.  Every error is one line on stderr.")
    parser.add_argument("document", help="JSON file with 'header_text' and line records, or "
                                         "an OCR engine's TSV, hOCR, ALTO or PDF (or an "
                                         "image, with --ocr)")
    parser.add_argument("installation",
                        help=f"folder holding {SETTINGS_FILE} and the table (make one "
                             f"with `python -m utils_quenlark_v3_3_installation FOLDER`)")
    parser.add_argument("--json", action="store_true", help="print the result as JSON")
    parser.add_argument("--max-scores", type=positive_int, default=pairing.MAX_SCORES,
                        metavar="N",
                        help=f"stop a document whose pairing needs more than N scores "
                             f"(default {pairing.MAX_SCORES}, about a minute)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    add_reading_options(parser)
    return parser


def main(argv: list[str] | None = None) -> int:
    """The host, with every failure reported on one line (no traceback)."""
    try:
        return _main(argv)
    except KeyboardInterrupt:
        _say_error("interrupted")
        return EXIT_INTERRUPTED
    except OutputError as exc:
        _silence_stdout()
        _say_error(f"cannot write the output: {exc.reason}")
        return EXIT_OUTPUT
    except RecursionError:
        _say_error("a structure too deeply nested to handle")
        return EXIT_UNEXPECTED
    except Exception as exc:  # a fault of the host itself: still one line
        _say_error(f"unexpected {type(exc).__name__}: {_one_line(exc)}")
        return EXIT_UNEXPECTED


def _say_error(text: str) -> None:
    try:
        print(f"error: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass  # stderr itself is gone: the exit status says it


def _silence_stdout() -> None:
    """After a failed write to stdout: what is left in its buffer is dropped,
    so that the interpreter's exit does not fail (and report) again on it."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def _main(argv: list[str] | None) -> int:
    parser = parser_for()
    try:
        args = parser.parse_args(argv)
        reading = reading_from(args, parser)
    except SystemExit as exc:  # --help, --version or a usage error, already printed
        try:
            sys.stdout.flush()
        except OSError as error:
            raise OutputError(error) from None
        return exc.code if isinstance(exc.code, int) else EXIT_USAGE
    except OSError as exc:  # the help or the usage message on a full disk
        raise OutputError(exc) from None

    # Both paths are resolved before the host changes into the installation.
    document = Path(os.path.abspath(args.document))
    installation = Path(os.path.abspath(args.installation))
    try:
        document = document.resolve()
        installation = installation.resolve()
    except (OSError, RuntimeError):
        pass  # the checks below name what is wrong with them
    phases = PhaseProgress()
    try:
        doc = read_document(document, reading, phases)
        m = import_module(installation)
        # The document, the module and its tables live as long as the process:
        # kept out of the collector's scans, which the many records made from
        # here on set off (a long document's millions of objects, scanned
        # again and again).
        gc.freeze()
        # The result as extract() gives it, and as render() or json.dumps()
        # would write it, made and written in parts: memory holds the
        # document and the records that the pairing needs, not the output.
        names, confidence = find_cities(m, doc)
        cities = {"names": names, "confidence": confidence}
        # Strict JSON: the document's numbers are finite and a non-finite
        # score is an error of the pairing, so allow_nan=False only guards that.
        result = JsonResult() if args.json else TextResult()
        try:
            addresses, ports = find_entities(m, doc, result.add_entities, phases, compact=True)
            # From here on the pairing alone reads the lines, and calculate_score
            # reads nothing of a line record but "line_num" and "bbox": the
            # texts, most of the document's memory, are let go.
            for line in doc.lines:
                line.pop("text", None)
            best = best_ports(m, doc, addresses, ports, PairingProgress(),
                              max_scores=args.max_scores)
            weight_set = None
            threshold = getattr(m, "multiplier_threshold", None)
            if isinstance(threshold, int):
                weight_set = 2 if len(addresses) < threshold else 1
            out = Output(utf8=args.json)
            pairs = lambda: pair_records(addresses, ports, best)  # noqa: E731
            if args.json:
                result.write(out, doc, pairs, len(addresses), cities, installation, phases)
            else:
                result.write(out, doc, pairs, len(addresses), cities, installation,
                             weight_set, phases)
            out.close()
        finally:
            result.close()
    except HostError as exc:
        _say_error(str(exc))
        return exc.status
    return 0


class OutputError(Exception):
    """stdout could not be written."""

    def __init__(self, error: OSError, what: str | None = None):
        super().__init__(str(error))
        self.reason = error.strerror or str(error)
        # Windows reports a write to a pipe whose reader has gone as EINVAL
        # (ERROR_NO_DATA); it is the broken pipe POSIX names.
        if os.name == "nt" and error.errno == 22 and not isinstance(error, BrokenPipeError):
            self.reason = "Broken pipe"
        if what is not None:
            self.reason = f"{what}: {self.reason}"


def emit(text: str | bytes, utf8: bool) -> None:
    """Write to stdout; JSON always as UTF-8 (bytes: as they are), tables in
    the console's encoding with unencodable letters escaped (a Windows pipe
    may be cp1252).  A failed or short write raises OutputError."""
    if isinstance(text, bytes):
        data = text
    elif utf8:
        data = text.encode("utf-8")
    else:
        data = text.encode(sys.stdout.encoding or "utf-8", "backslashreplace")
    try:
        sys.stdout.flush()
        # Checked whole: a large write into a pipe whose reader has gone
        # returns a short count rather than raising.
        write_whole(sys.stdout.buffer.write, data)
        sys.stdout.buffer.flush()
    except OSError as exc:
        raise OutputError(exc) from None


def console() -> None:
    """Entry point of the console script utils-quenlark-v3-3-host."""
    sys.exit(main())


if __name__ == "__main__":
    sys.exit(main())
