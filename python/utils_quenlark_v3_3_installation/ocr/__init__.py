"""What OCR engines write, read into the host's document.

    from utils_quenlark_v3_3_installation import ocr
    document = ocr.read_file("page.tsv")                  # format found from the content
    document = ocr.read_file("scan.xml", format="alto", header=ocr.Header(page=1, block=2))
    document = ocr.read_image("scan.png", lang="tur")     # Tesseract's command line

The readers take Tesseract's TSV and hOCR, ALTO XML (Tesseract's, an archive's or an
OCR service's) and the text layer of a PDF (with pypdfium2, the extra "pdf"), and
give the document that examples/host.py reads (document.schema.json beside this
file):

    {"header_text": "...", "format": "tsv", "unit": "px",
     "pages": [{"page": 1, "width": 1240, "height": 1754,
                "lines": [{"line_num": 1, "bbox": [x0, y0, x1, y1], "text": "...",
                           "block": 1}, ...]}, ...]}

- Lines are numbered 1, 2, ... in reading order across the whole input: on from one
  page to the next, so that every number names one line, as the host's pairing needs.
  Reading order is the engine's (Tesseract's blocks, paragraphs and lines as it
  writes them; ALTO's and hOCR's document order; a PDF's text as PDFium orders it).
- A line's text is its words joined by one space; a line without any word is left
  out (an empty page has no lines, and gives an empty result).
- Boxes are [x0, y0, x1, y1], whole pixels of the page image, x to the right and y
  downwards from the top left corner.  An input measured otherwise (a PDF's points,
  ALTO's mm10 or inch1200) is converted at 300 dots per inch (`dpi`).
- "block" is the line's block on its page, 1, 2, ... among the blocks that hold text
  (Tesseract's blocks, hOCR's ocr_carea, ALTO's TextBlock; in a PDF, lines separated
  by more than a line's height of space start a new block).
- The header is the text of one block, its lines joined by spaces: the first block of
  the first page by default, another with `Header(page, block)`, none with
  `Header(None)`.  A block that the input does not have gives an empty header.

Any input that cannot be read (not UTF-8, not the format named, truncated, a number
that is not one) raises OcrError with a one-line message naming the place.
"""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from html.parser import HTMLParser
from pathlib import Path
from typing import Any, Iterable
from xml.etree import ElementTree

__all__ = ["FORMATS", "IMAGE_SUFFIXES", "SUFFIXES", "Header", "OcrError", "detect_format",
           "image_kind", "read_bytes", "read_file", "read_image", "read_tsv", "read_hocr",
           "read_alto", "read_pdf", "check_lang", "tesseract_command", "schema",
           "schema_problem"]

FORMATS = ("tsv", "hocr", "alto", "pdf")
# File names that a folder of each format is expanded to (the batch host).
SUFFIXES = {"json": (".json",), "tsv": (".tsv",), "hocr": (".hocr", ".html", ".htm"),
            "alto": (".xml", ".alto"), "pdf": (".pdf",)}
IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".gif", ".webp",
                  ".pbm", ".pgm", ".ppm", ".pnm", ".jp2")
DPI = 300
UNIT = "px"


class OcrError(ValueError):
    """An input that cannot be read: the message is one line."""


@dataclass(frozen=True)
class Header:
    """Which block is the header: page `page` (1-based), its block `block`; page
    None for no header."""
    page: int | None = 1
    block: int = 1

    @classmethod
    def parse(cls, text: str) -> "Header":
        """"B" (a block of page 1), "P:B", or "none"."""
        if text.strip().lower() == "none":
            return cls(None)
        m = re.fullmatch(r"\s*(?:(\d+)\s*:)?\s*(\d+)\s*", text)
        if not m or int(m.group(2)) < 1 or (m.group(1) is not None and int(m.group(1)) < 1):
            raise ValueError(f"{text!r} is not a block: give BLOCK, PAGE:BLOCK (from 1) or none")
        return cls(int(m.group(1) or 1), int(m.group(2)))


# --------------------------------------------------------------------------
# The document made of pages of lines


class _Page:
    def __init__(self, number: int, width: float | None = None, height: float | None = None):
        self.number, self.width, self.height = number, width, height
        # (block key, [x0, y0, x1, y1], text) in reading order
        self.lines: list[tuple[Any, list[int], str]] = []


def _px(value: float) -> int:
    return int(math.floor(value + 0.5))


def _document(pages: list[_Page], header: Header, fmt: str) -> dict[str, Any]:
    if not pages:
        raise OcrError("holds no page")
    out_pages = []
    header_text = ""
    number = 0
    for page in pages:
        blocks: dict[Any, int] = {}
        lines = []
        for key, bbox, text in page.lines:
            block = blocks.setdefault(key, len(blocks) + 1)
            number += 1
            lines.append({"line_num": number, "bbox": [_px(v) for v in bbox], "text": text,
                          "block": block})
        if header.page == page.number:
            header_text = " ".join(line["text"] for line in lines if line["block"] == header.block)
        record: dict[str, Any] = {"page": page.number}
        if page.width is not None:
            record["width"], record["height"] = _px(page.width), _px(page.height or 0)
        record["lines"] = lines
        out_pages.append(record)
    return {"header_text": header_text, "format": fmt, "unit": UNIT, "pages": out_pages}


def _words(words: Iterable[str]) -> str:
    return " ".join(w for w in (" ".join(word.split()) for word in words) if w)


def _union(boxes: list[list[float]]) -> list[float]:
    return [min(b[0] for b in boxes), min(b[1] for b in boxes),
            max(b[2] for b in boxes), max(b[3] for b in boxes)]


def _text(data: bytes) -> str:
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise OcrError(f"not UTF-8 text (byte {exc.start})") from None


# --------------------------------------------------------------------------
# Tesseract's TSV

TSV_COLUMNS = ("level", "page_num", "block_num", "par_num", "line_num", "word_num",
               "left", "top", "width", "height", "conf", "text")


def read_tsv(data: bytes | str, header: Header = Header()) -> dict[str, Any]:
    """Tesseract's TSV (`tesseract IMAGE BASE tsv`): a row per page (level 1),
    block (2), paragraph (3), line (4) and word (5), with its box as left, top,
    width and height in pixels."""
    text = _text(data) if isinstance(data, bytes) else data
    rows = text.split("\n")
    if rows and rows[-1] == "":
        rows.pop()
    elif len(rows) > 1:
        # Tesseract ends every row with a newline: a last row without one was cut.
        raise OcrError(f"ends in the middle of line {len(rows)} (a truncated file?)")
    if not rows:
        raise OcrError("is empty")
    names = rows[0].rstrip("\r").split("\t")
    if names[:len(TSV_COLUMNS)] != list(TSV_COLUMNS):
        raise OcrError("is not Tesseract's TSV: its first line does not name the columns "
                       + " ".join(TSV_COLUMNS))
    width = len(names)
    pages: dict[int, _Page] = {}
    lines: dict[tuple[int, int, int, int], list[Any]] = {}   # key -> [page, box, words, boxes]
    order: list[tuple[int, int, int, int]] = []
    for n, row in enumerate(rows[1:], 2):
        row = row.rstrip("\r")
        if row == rows[0].rstrip("\r"):
            continue  # a header again (outputs of several runs put together)
        fields = row.split("\t")
        if len(fields) != width:
            raise OcrError(f"line {n} has {len(fields)} fields where the first line names "
                           f"{width} (a truncated or edited file?)")
        try:
            level, page_num, block, par, line, _word, left, top, w, h = (
                int(v) for v in fields[:10])
        except ValueError:
            bad = next(i for i, v in enumerate(fields[:10]) if not _is_int(v))
            raise OcrError(f"line {n}: {TSV_COLUMNS[bad]} is {fields[bad]!r}, "
                           f"not a whole number") from None
        if w < 0 or h < 0 or page_num < 1:
            raise OcrError(f"line {n}: a negative width or height, or a page number below 1")
        if level == 1:
            if page_num in pages and pages[page_num].width is not None:
                raise OcrError(f"line {n}: page {page_num} is given twice")
            page = pages.setdefault(page_num, _Page(page_num))
            page.width, page.height = left + w, top + h
            continue
        page = pages.setdefault(page_num, _Page(page_num))
        if level not in (2, 3, 4, 5):
            raise OcrError(f"line {n}: level {level} is none of 1 to 5")
        if level < 4:
            continue
        key = (page_num, block, par, line)
        entry = lines.get(key)
        if entry is None:
            entry = lines[key] = [page, None, [], []]
            order.append(key)
        if level == 4:
            entry[1] = [left, top, left + w, top + h]
        else:
            entry[2].append(fields[11])
            entry[3].append([left, top, left + w, top + h])
    for key in order:
        page, box, words, boxes = lines[key]
        joined = _words(words)
        if joined:
            page.lines.append(((key[1],), box or _union(boxes), joined))
    return _document([pages[p] for p in sorted(pages)], header, "tsv")


def _is_int(value: str) -> bool:
    try:
        int(value)
    except ValueError:
        return False
    return True


# --------------------------------------------------------------------------
# hOCR

_BBOX = re.compile(r"(?:^|;)\s*bbox\s+(-?\d+(?:\.\d+)?)\s+(-?\d+(?:\.\d+)?)\s+"
                   r"(-?\d+(?:\.\d+)?)\s+(-?\d+(?:\.\d+)?)\s*(?:;|$)")
_LINE_CLASSES = {"ocr_line", "ocr_header", "ocr_caption", "ocr_textfloat"}
_BLOCK_CLASSES = {"ocr_carea", "ocrx_block"}
_VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
         "source", "track", "wbr"}


def _bbox(title: str, where: str) -> list[float]:
    m = _BBOX.search(title or "")
    if not m:
        raise OcrError(f"{where} has no bbox in its title")
    return [float(v) for v in m.groups()]


class _Hocr(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.stack: list[tuple[str, set[str], Any]] = []   # (tag, classes, what it opened)
        self.pages: list[_Page] = []
        self.page: _Page | None = None
        self.block: Any = None
        self.par: Any = None
        self.line: list[Any] | None = None     # [box, words, direct text pieces]
        self.word: list[str] | None = None
        self.elements = 0

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        attr = dict(attrs)
        classes = set((attr.get("class") or "").split())
        title = attr.get("title") or ""
        opened = None
        self.elements += 1
        where = f"the {tag} element {attr.get('id') or ''} (element {self.elements})".replace(
            "  ", " ")
        if "ocr_page" in classes:
            if self.page is not None:
                raise OcrError(f"{where}: an ocr_page inside an ocr_page")
            number = len(self.pages) + 1
            box = _BBOX.search(title)
            self.page = _Page(number, *(float(v) for v in box.groups()[2:])) if box else \
                _Page(number)
            self.block = self.par = None
            opened = "page"
        elif classes & _BLOCK_CLASSES:
            self.block, opened = ("block", self.elements), "block"
        elif "ocr_par" in classes:
            self.par, opened = ("par", self.elements), "par"
        elif classes & _LINE_CLASSES:
            if self.page is None:
                raise OcrError(f"{where}: a line outside any ocr_page")
            if self.line is not None:
                raise OcrError(f"{where}: a line inside a line")
            self.line, opened = [_bbox(title, where), [], []], "line"
        elif "ocrx_word" in classes:
            if self.line is not None:
                self.word, opened = [], "word"
        if tag not in _VOID:
            self.stack.append((tag, classes, opened))

    def handle_startendtag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.handle_starttag(tag, attrs)
        if tag not in _VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag: str) -> None:
        if tag in _VOID:
            return
        # Close up to the matching element (HTML lets some end tags out).
        for i in range(len(self.stack) - 1, -1, -1):
            if self.stack[i][0] == tag:
                break
        else:
            return  # an end tag of nothing open: HTML ignores it
        while len(self.stack) > i:
            self._close(self.stack.pop()[2])

    def _close(self, opened: Any) -> None:
        if opened == "word" and self.word is not None and self.line is not None:
            self.line[1].append("".join(self.word))
            self.word = None
        elif opened == "line" and self.line is not None and self.page is not None:
            box, words, direct = self.line
            text = _words(words) if words else _words(["".join(direct)])
            if text:
                key = self.block if self.block is not None else self.par
                self.page.lines.append((key, box, text))
            self.line = None
        elif opened == "par":
            self.par = None
        elif opened == "block":
            self.block = None
        elif opened == "page" and self.page is not None:
            self.pages.append(self.page)
            self.page = None

    def handle_data(self, data: str) -> None:
        if self.word is not None:
            self.word.append(data)
        elif self.line is not None:
            self.line[2].append(data)


def read_hocr(data: bytes | str, header: Header = Header()) -> dict[str, Any]:
    """hOCR (`tesseract IMAGE BASE hocr`, and many other engines): ocr_page elements
    holding ocr_carea blocks, ocr_par paragraphs, ocr_line lines (or ocr_header,
    ocr_caption, ocr_textfloat) and ocrx_word words, each with "bbox x0 y0 x1 y1"
    in its title."""
    text = _text(data) if isinstance(data, bytes) else data
    parser = _Hocr()
    try:
        parser.feed(text)
        parser.close()
    except OcrError:
        raise
    except Exception as exc:  # what html.parser itself cannot take
        raise OcrError(f"is not readable hOCR: {type(exc).__name__}: {exc}") from None
    if parser.page is not None or parser.line is not None:
        raise OcrError("ends inside an ocr_page (a truncated file?)")
    if not parser.pages:
        raise OcrError("is not hOCR: it has no element of class ocr_page")
    return _document(parser.pages, header, "hocr")


# --------------------------------------------------------------------------
# ALTO

_ALTO_UNITS = {"pixel": 1.0, "mm10": DPI / 254.0, "inch1200": DPI / 1200.0}


def _local(tag: Any) -> str:
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def _number(element: ElementTree.Element, name: str, where: str) -> float:
    value = element.get(name)
    if value is None:
        raise OcrError(f"{where} has no {name}")
    try:
        number = float(value)
    except ValueError:
        raise OcrError(f"{where}: {name} is {value!r}, not a number") from None
    if not math.isfinite(number):
        raise OcrError(f"{where}: {name} is {value!r}, not a finite number")
    return number


def read_alto(data: bytes | str, header: Header = Header()) -> dict[str, Any]:
    """ALTO XML (versions 1 to 4; `tesseract IMAGE BASE alto`): Page elements with
    TextBlock, TextLine and String elements, boxes as HPOS, VPOS, WIDTH and HEIGHT
    in the MeasurementUnit of the file (pixel, mm10 or inch1200)."""
    raw = data.encode("utf-8") if isinstance(data, str) else data
    # Entity declarations (a "billion laughs" grows from a few lines of them) are
    # refused before the parser sees them, in whichever encoding the file is.
    if raw.startswith((b"\xff\xfe", b"\xfe\xff")) or b"\x00" in raw[:4]:
        raise OcrError("is ALTO in UTF-16 or UTF-32: this reader takes UTF-8 (or an "
                       "encoding declared in ASCII)")
    if b"<!ENTITY" in raw:
        raise OcrError("declares XML entities, which this reader does not expand")
    try:
        root = ElementTree.fromstring(raw)
    except ElementTree.ParseError as exc:
        raise OcrError(f"is not well-formed XML ({exc}; a truncated file?)") from None
    if _local(root.tag) != "alto":
        raise OcrError(f"is not ALTO: its root element is {_local(root.tag)!r}, not 'alto'")
    unit = "pixel"
    for element in root.iter():
        if _local(element.tag) == "MeasurementUnit":
            unit = (element.text or "").strip() or "pixel"
            break
    if unit not in _ALTO_UNITS:
        raise OcrError(f"measures in {unit!r}, none of pixel, mm10 and inch1200")
    scale = _ALTO_UNITS[unit]
    pages = []
    for page_el in root.iter():
        if _local(page_el.tag) != "Page":
            continue
        number = len(pages) + 1
        where = f"page {number}"
        width = height = None
        if page_el.get("WIDTH") is not None and page_el.get("HEIGHT") is not None:
            width = _number(page_el, "WIDTH", where) * scale
            height = _number(page_el, "HEIGHT", where) * scale
        page = _Page(number, width, height)
        # A block is a TextBlock, or the ComposedBlock that holds it (Tesseract
        # writes a ComposedBlock per block and a TextBlock per paragraph).
        for key, line_el in _alto_lines(page_el, None):
            at = f"{where}, TextLine {line_el.get('ID') or ''}".rstrip()
            words = []
            for s in line_el:
                if _local(s.tag) == "String":
                    if s.get("CONTENT") is None:
                        raise OcrError(f"{at}: a String without CONTENT")
                    words.append(s.get("CONTENT"))
            text = _words(words)
            if not text:
                continue
            x, y = _number(line_el, "HPOS", at), _number(line_el, "VPOS", at)
            w, h = _number(line_el, "WIDTH", at), _number(line_el, "HEIGHT", at)
            page.lines.append((key, [x * scale, y * scale, (x + w) * scale, (y + h) * scale],
                               text))
        pages.append(page)
    return _document(pages, header, "alto")


def _alto_lines(element: ElementTree.Element, block: Any):
    """(block key, TextLine) below `element`, in document order."""
    for child in element:
        name = _local(child.tag)
        if name == "TextLine":
            yield (block if block is not None else id(child)), child
        elif name in ("ComposedBlock", "TextBlock"):
            yield from _alto_lines(child, block if block is not None else id(child))
        else:
            yield from _alto_lines(child, block)


# --------------------------------------------------------------------------
# PDF text layers


def read_pdf(data: bytes, header: Header = Header(), dpi: int = DPI) -> dict[str, Any]:
    """The text layer of a PDF (a scanner's, an OCR engine's such as `tesseract
    IMAGE BASE pdf`, or a born-digital file), with pypdfium2: PDFium's text in its
    order, split into lines at its line breaks, each line's box the union of its
    characters' boxes, converted from points to pixels at `dpi`."""
    try:
        import pypdfium2 as pdfium
    except ImportError:
        raise OcrError("is a PDF, and reading one needs pypdfium2 "
                       "(pip install \"utils_quenlark_v3_3[pdf]\")") from None
    try:
        pdf = pdfium.PdfDocument(bytes(data))
    except Exception as exc:  # PdfiumError: truncated, damaged, encrypted
        raise OcrError(f"is not a readable PDF ({_one_line(exc)})") from None
    scale = dpi / 72.0
    pages = []
    try:
        for index in range(len(pdf)):
            page = pdf[index]
            try:
                width, height = page.get_size()
                out = _Page(index + 1, width * scale, height * scale)
                textpage = page.get_textpage()
                try:
                    _pdf_lines(textpage, out, height, scale)
                finally:
                    textpage.close()
            finally:
                page.close()
            pages.append(out)
    except OcrError:
        raise
    except Exception as exc:
        raise OcrError(f"page {len(pages) + 1} cannot be read ({_one_line(exc)})") from None
    finally:
        pdf.close()
    return _document(pages, header, "pdf")


def _pdf_lines(textpage: Any, out: _Page, height: float, scale: float) -> None:
    count = textpage.count_chars()
    text = textpage.get_text_range(0, count) if count else ""
    lines: list[tuple[str, list[float]]] = []
    chars: list[str] = []
    boxes: list[list[float]] = []

    def end_line() -> None:
        joined = " ".join("".join(chars).split())
        if joined and boxes:
            lines.append((joined, _union(boxes)))
        chars.clear()
        boxes.clear()

    for i, ch in enumerate(text[:count]):
        if ch in "\r\n":
            end_line()
            continue
        chars.append(ch)
        if not ch.isspace():
            left, bottom, right, top = textpage.get_charbox(i)
            boxes.append([left * scale, (height - top) * scale, right * scale,
                          (height - bottom) * scale])
    end_line()
    # Blocks: a gap above a line of more than its own height starts a new one.
    block, previous = 1, None
    for joined, box in lines:
        if previous is not None and box[1] - previous[3] > box[3] - box[1]:
            block += 1
        out.lines.append(((block,), box, joined))
        previous = box


def _one_line(exc: object) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


# --------------------------------------------------------------------------
# Which format


def image_kind(head: bytes) -> str | None:
    """The image format that these first bytes start, among those Tesseract reads."""
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "PNG"
    if head.startswith(b"\xff\xd8\xff"):
        return "JPEG"
    if head[:4] in (b"II*\x00", b"MM\x00*"):
        return "TIFF"
    if head.startswith(b"BM"):
        return "BMP"
    if head[:6] in (b"GIF87a", b"GIF89a"):
        return "GIF"
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "WebP"
    if re.match(rb"P[1-6]\s", head[:3]):
        return "PNM"
    if head.startswith(b"\x00\x00\x00\x0cjP  \r\n\x87\n") or head.startswith(b"\xff\x4f\xff\x51"):
        return "JPEG 2000"
    return None


def detect_format(head: bytes) -> str | None:
    """"tsv", "hocr", "alto", "pdf", "image", "json" or None, from the first bytes
    of a file (a few kilobytes)."""
    if head.startswith(b"%PDF-"):
        return "pdf"
    if image_kind(head):
        return "image"
    text = head.decode("utf-8", "replace").lstrip("\ufeff \t\r\n")
    if text.startswith("level\tpage_num\t"):
        return "tsv"
    if text.startswith(("{", "[")):
        return "json"
    if text.startswith("<"):
        if re.search(r"<(?:\w+:)?alto[\s>]", text):
            return "alto"
        if re.search(r"class\s*=\s*['\"][^'\"]*\bocr_page\b", text) or \
                re.search(r"ocr-system|ocr-capabilities", text):
            return "hocr"
    return None


_READERS = {"tsv": read_tsv, "hocr": read_hocr, "alto": read_alto, "pdf": read_pdf}


def read_bytes(data: bytes, format: str | None = None, header: Header = Header()) -> dict:
    """The document of `data` in `format` (None: found from the content)."""
    if format is None:
        format = detect_format(data[:8192])
        if format == "image":
            raise OcrError(f"is a {image_kind(data[:16])} image: read it with --ocr "
                           f"(Tesseract)")
        if format not in _READERS:
            raise OcrError("is none of Tesseract's TSV, hOCR, ALTO XML and PDF "
                           "(give --format to name one)")
    elif format not in _READERS:
        raise ValueError(f"unknown format {format!r}")
    return _READERS[format](data, header)


def read_file(path: str | os.PathLike, format: str | None = None,
              header: Header = Header()) -> dict[str, Any]:
    """The document of the file at `path` (OSError when it cannot be read)."""
    return read_bytes(Path(path).read_bytes(), format, header)


# --------------------------------------------------------------------------
# Tesseract's command line

_LANG = re.compile(r"[A-Za-z_]+(?:\+[A-Za-z_]+)*")


def check_lang(lang: str) -> str:
    """`lang` when it is a list of Tesseract language names (letters and _, joined
    by +), else ValueError: nothing else reaches Tesseract's command line."""
    if not isinstance(lang, str) or not _LANG.fullmatch(lang):
        raise ValueError(f"{lang!r} is not a Tesseract language (letters and _, "
                         f"several joined by +, such as tur or tur+eng)")
    return lang


def tesseract_command(program: str | None = None) -> str:
    """The Tesseract program to run: `program` as given (a path or a name on
    PATH), else `tesseract` on PATH; OcrError when there is none."""
    name = program or "tesseract"
    found = shutil.which(name)
    if found is None:
        raise OcrError(f"Tesseract is not installed here (no {name!r} on PATH; Debian: "
                       f"apt-get install tesseract-ocr tesseract-ocr-tur)")
    return found


def read_image(path: str | os.PathLike, lang: str = "tur", header: Header = Header(),
               program: str | None = None, timeout: float | None = 600,
               data: bytes | None = None) -> dict[str, Any]:
    """The document that Tesseract reads from the image at `path` (or `data`).

    Tesseract runs as `tesseract stdin stdout -l LANG tsv` from an argument list,
    never a shell, with the image on its standard input: the file's name never
    reaches its command line, so no name can be taken for an option, a URL (which
    Tesseract would fetch) or a list of further images (which it takes any file
    that is not an image for).  The file must start as an image does."""
    check_lang(lang)
    if data is None:
        data = Path(path).read_bytes()
    if not data:
        raise OcrError("is empty")
    if image_kind(data[:16]) is None:
        raise OcrError("is not an image that Tesseract reads (PNG, JPEG, TIFF, BMP, GIF, "
                       "WebP, PNM, JPEG 2000)")
    command = [tesseract_command(program), "stdin", "stdout", "-l", lang, "tsv"]
    # One thread unless the caller's environment says otherwise: on a page its
    # OpenMP threads cost more than they give (0.39 s against 0.45 s here), and a
    # batch runs pages side by side already.
    env = dict(os.environ)
    env.setdefault("OMP_THREAD_LIMIT", "1")
    try:
        proc = subprocess.run(command, input=data, capture_output=True, timeout=timeout,
                              env=env)
    except subprocess.TimeoutExpired:
        raise OcrError(f"Tesseract took longer than {timeout:g} s") from None
    except OSError as exc:
        raise OcrError(f"Tesseract cannot be run ({exc.strerror or exc})") from None
    if proc.returncode != 0 or not proc.stdout.strip():
        said = [line for line in proc.stderr.decode("utf-8", "replace").splitlines()
                if line.strip()]
        reason = said[-1].strip() if said else f"exit status {proc.returncode}"
        raise OcrError(f"Tesseract failed on it: {_one_line(reason)}")
    document = read_tsv(proc.stdout, header)
    document["format"] = "image"
    return document


# --------------------------------------------------------------------------
# The document's schema

SCHEMA_FILE = Path(__file__).with_name("document.schema.json")


def schema() -> dict[str, Any]:
    """The JSON Schema of the host's document (document.schema.json)."""
    return json.loads(SCHEMA_FILE.read_text(encoding="utf-8"))


from .schema_check import schema_problem  # noqa: E402
