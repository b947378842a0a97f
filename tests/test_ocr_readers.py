"""The readers of OCR output (utils_quenlark_v3_3_installation.ocr) on what Tesseract
wrote for the recorded pages of tests/data/ocr (tools/ocr_pages.py makes them again),
against the pages themselves (NAME.truth.json: the lines as they were rendered), and
on small inputs that show one fault each."""

from __future__ import annotations

import copy
import difflib
import json
import os
import re
import stat
import sys
from pathlib import Path

import pytest

from support.installation import REPO
from utils_quenlark_v3_3_installation import ocr

DATA = REPO / "tests" / "data" / "ocr"
PAGES = ["report", "invoice", "report-degraded"]
FILES = {"tsv": ".tsv", "hocr": ".hocr", "alto": ".xml", "pdf": ".pdf"}
# The degraded copy was scaled to 80 % and turned, so its boxes are a few pixels off
# the scaled truth; the clean pages' are within a pixel or two of it.
IMAGE = {"report": ".png", "invoice": ".png", "report-degraded": ".jpg"}


def recorded(page: str, fmt: str, **kw) -> dict:
    return ocr.read_file(DATA / f"{page}{FILES[fmt]}", fmt, **kw)


def truth(page: str) -> dict:
    return json.loads((DATA / f"{page}.truth.json").read_text(encoding="utf-8"))


def lines_of(document: dict) -> list[dict]:
    return [line for page in document["pages"] for line in page["lines"]]


def overlap(a: list[float], b: list[float]) -> float:
    """Intersection over union of two boxes."""
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    area = lambda r: (r[2] - r[0]) * (r[3] - r[1])  # noqa: E731
    return w * h / (area(a) + area(b) - w * h)


# --------------------------------------------------------------------------
# The recorded pages


@pytest.mark.parametrize("page", PAGES)
def test_tsv_hocr_and_alto_of_one_run_give_one_document(page):
    documents = {fmt: recorded(page, fmt) for fmt in ("tsv", "hocr", "alto")}
    first = documents["tsv"]
    assert lines_of(first), "the page has lines"
    for fmt, document in documents.items():
        assert lines_of(document) == lines_of(first), fmt
        assert document["header_text"] == first["header_text"], fmt
        assert document["format"] == fmt
        assert [(p["page"], p["width"], p["height"]) for p in document["pages"]] == \
               [(p["page"], p["width"], p["height"]) for p in first["pages"]]


@pytest.mark.parametrize("fmt", sorted(FILES))
@pytest.mark.parametrize("page", PAGES)
def test_lines_follow_the_page_in_reading_order_with_their_boxes(page, fmt):
    """Line i of the reader is line i of the page as rendered: numbered 1, 2, ...,
    its text close to the rendered text, its box on the rendered box (a PDF's
    text layer measured at 300 dpi, the page image at 150, the degraded copy at
    120)."""
    document, page_truth = recorded(page, fmt), truth(page)
    got, want = lines_of(document), lines_of(page_truth)
    assert [line["line_num"] for line in got] == list(range(1, len(got) + 1))
    assert len(got) == len(want)
    scale = page_truth["pages"][0]["width"] / document["pages"][0]["width"]
    for line, expected in zip(got, want):
        similar = difflib.SequenceMatcher(None, line["text"], expected["text"]).ratio()
        assert similar > 0.8, (line["text"], expected["text"])
        box = [v * scale for v in line["bbox"]]
        assert overlap(box, expected["bbox"]) > (0.3 if page == "report-degraded" else 0.6), \
            (line, expected)
        assert all(type(v) is int for v in line["bbox"])


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_every_document_read_matches_the_schema(fmt):
    for page in PAGES:
        document = recorded(page, fmt)
        assert ocr.schema_problem(document, use_jsonschema=True) is None
        assert ocr.schema_problem(document, use_jsonschema=False) is None


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_header_is_the_named_block(fmt):
    document = recorded("report", fmt)
    blocks: dict[int, list[str]] = {}
    for line in lines_of(document):
        blocks.setdefault(line["block"], []).append(line["text"])
    assert sorted(blocks) == list(range(1, len(blocks) + 1))
    assert len(blocks) > 2
    # The first block is the header unless another is named.
    assert document["header_text"] == " ".join(blocks[1])
    for choice, expected in [(ocr.Header(1, 3), " ".join(blocks[3])),
                             (ocr.Header(1, len(blocks)), " ".join(blocks[len(blocks)])),
                             (ocr.Header(1, len(blocks) + 1), ""),
                             (ocr.Header(2, 1), ""),
                             (ocr.Header(None), "")]:
        assert recorded("report", fmt, header=choice)["header_text"] == expected, choice
    # The rendered page's first block is its title and address: the header of the
    # clean page's OCR is that block (up to OCR's errors).
    want = truth("report")["header_text"]
    assert difflib.SequenceMatcher(None, document["header_text"], want).ratio() > 0.9


@pytest.mark.parametrize("text, expected", [
    ("1", ocr.Header(1, 1)), ("3", ocr.Header(1, 3)), ("2:4", ocr.Header(2, 4)),
    (" 2 : 4 ", ocr.Header(2, 4)), ("none", ocr.Header(None)), ("NONE", ocr.Header(None)),
    ("0", None), ("0:1", None), ("1:0", None), ("-1", None), ("a", None), ("1:2:3", None),
    ("", None), ("1.5", None)])
def test_header_choice_parses(text, expected):
    if expected is None:
        with pytest.raises(ValueError):
            ocr.Header.parse(text)
    else:
        assert ocr.Header.parse(text) == expected


# --------------------------------------------------------------------------
# Several pages


def _two_page_tsv() -> bytes:
    rows = (DATA / "report.tsv").read_text(encoding="utf-8").splitlines()
    second = (DATA / "invoice.tsv").read_text(encoding="utf-8").splitlines()[1:]
    moved = ["\t".join(f if i != 1 else "2" for i, f in enumerate(r.split("\t"))) for r in second]
    return ("\n".join(rows + moved) + "\n").encode()


def _two_page_hocr() -> bytes:
    a = (DATA / "report.hocr").read_text(encoding="utf-8")
    b = (DATA / "invoice.hocr").read_text(encoding="utf-8")
    page_b = b[b.index("<div class='ocr_page'"):b.rindex("</body>")]
    return a.replace("</body>", page_b + "</body>").encode()


def _two_page_alto() -> bytes:
    a = (DATA / "report.xml").read_text(encoding="utf-8")
    b = (DATA / "invoice.xml").read_text(encoding="utf-8")
    page_b = b[b.index("<Page "):b.index("</Layout>")]
    return a.replace("</Layout>", page_b + "</Layout>").encode()


def _two_page_pdf() -> bytes:
    import io
    import pypdfium2 as pdfium
    pdf = pdfium.PdfDocument(str(DATA / "report.pdf"))
    other = pdfium.PdfDocument(str(DATA / "invoice.pdf"))
    pdf.import_pages(other)
    out = io.BytesIO()
    pdf.save(out)
    return out.getvalue()


@pytest.mark.parametrize("fmt, make", [("tsv", _two_page_tsv), ("hocr", _two_page_hocr),
                                       ("alto", _two_page_alto), ("pdf", _two_page_pdf)])
def test_several_pages_keep_their_numbers_and_number_lines_on(fmt, make):
    document = ocr.read_bytes(make(), fmt)
    one, two = recorded("report", fmt), recorded("invoice", fmt)
    assert [p["page"] for p in document["pages"]] == [1, 2]
    first, second = document["pages"]
    n = len(lines_of(one))
    assert [l["line_num"] for l in first["lines"] + second["lines"]] == \
           list(range(1, n + len(lines_of(two)) + 1))
    assert [(l["text"], l["bbox"], l["block"]) for l in second["lines"]] == \
           [(l["text"], l["bbox"], l["block"]) for l in lines_of(two)]
    assert document["header_text"] == one["header_text"]
    assert ocr.read_bytes(make(), fmt, ocr.Header(2, 1))["header_text"] == two["header_text"]


# --------------------------------------------------------------------------
# Empty pages

EMPTY = {
    "tsv": "\t".join(ocr.TSV_COLUMNS) + "\n1\t1\t0\t0\t0\t0\t0\t0\t800\t600\t-1\t\n",
    "hocr": ("<html><body><div class='ocr_page' id='page_1' title='bbox 0 0 800 600'>"
             "<div class='ocr_carea' title='bbox 1 1 5 5'><p class='ocr_par'>"
             "<span class='ocr_line' title='bbox 1 1 5 5'><span class='ocrx_word' "
             "title='bbox 1 1 5 5'> </span></span></p></div></div></body></html>"),
    "alto": ('<alto xmlns="http://www.loc.gov/standards/alto/ns-v3#"><Layout>'
             '<Page WIDTH="800" HEIGHT="600"><PrintSpace/></Page></Layout></alto>'),
}


def _blank_pdf() -> bytes:
    import io
    import pypdfium2 as pdfium
    pdf = pdfium.PdfDocument.new()
    pdf.new_page(400, 300)
    out = io.BytesIO()
    pdf.save(out)
    return out.getvalue()


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_an_empty_page_gives_a_page_without_lines(fmt):
    data = _blank_pdf() if fmt == "pdf" else EMPTY[fmt].encode()
    document = ocr.read_bytes(data, fmt)
    assert document["header_text"] == ""
    assert [p["lines"] for p in document["pages"]] == [[]]
    assert ocr.read_bytes(data)["pages"] == document["pages"]   # found from the content too


# --------------------------------------------------------------------------
# Malformed and truncated input

def _full(fmt: str) -> bytes:
    return (DATA / f"report{FILES[fmt]}").read_bytes()


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_a_truncated_file_is_an_error_or_a_prefix_of_its_lines(fmt):
    """Cut anywhere, a file gives OcrError, or (cut between two records) the lines
    before the cut: never another exception, never a line that is not the file's."""
    data = _full(fmt)
    whole = lines_of(ocr.read_bytes(data, fmt))
    cuts = sorted(set(range(0, len(data), max(1, len(data) // 120))) | {1, len(data) - 1})
    errors = 0
    for cut in cuts:
        try:
            got = lines_of(ocr.read_bytes(data[:cut], fmt))
        except ocr.OcrError as exc:
            errors += 1
            assert "\n" not in str(exc) and str(exc)
            continue
        # A TSV cut between two word rows keeps the words of its last line before
        # the cut.
        assert got[:-1] == whole[:len(got) - 1], cut
        if got:
            last, full = got[-1], whole[len(got) - 1]
            assert full["text"].startswith(last["text"]), cut
            assert {**last, "text": ""} == {**full, "text": ""}, cut
        if fmt in ("hocr", "alto", "pdf"):
            # A cut inside a page is seen: only what follows the last page may go.
            assert got == whole, cut
    assert errors > len(cuts) // 2


@pytest.mark.parametrize("fmt, data, fragment", [
    ("tsv", b"", "is empty"),
    ("tsv", b"a\tb\n1\t2\n", "not Tesseract's TSV"),
    ("tsv", b"\xff\xfelevel", "not UTF-8"),
    ("tsv", ("\t".join(ocr.TSV_COLUMNS) + "\n5\t1\t1\t1\t1\t1\tx\t0\t1\t1\t90\tw\n").encode(),
     "left is 'x'"),
    ("tsv", ("\t".join(ocr.TSV_COLUMNS) + "\n5\t1\t1\t1\t1\t1\t0\t0\t-4\t1\t90\tw\n").encode(),
     "negative width"),
    ("tsv", ("\t".join(ocr.TSV_COLUMNS) + "\n9\t1\t1\t1\t1\t1\t0\t0\t4\t1\t90\tw\n").encode(),
     "level 9"),
    ("hocr", b"<html><body><p>no OCR here</p></body></html>", "no element of class ocr_page"),
    ("hocr", b"<div class='ocr_page'><span class='ocr_line'>x</span></div>", "no bbox"),
    ("hocr", b"<div class='ocr_page' title='bbox 0 0 9 9'><div class='ocr_page'></div></div>",
     "inside an ocr_page"),
    ("alto", b"<notalto/>", "not ALTO"),
    ("alto", b"<alto><Layout><Page><TextBlock><TextLine HPOS='a' VPOS='1' WIDTH='1' "
             b"HEIGHT='1'><String CONTENT='x'/></TextLine></TextBlock></Page></Layout></alto>",
     "HPOS is 'a'"),
    ("alto", b"<alto><Layout><Page><TextBlock><TextLine VPOS='1' WIDTH='1' "
             b"HEIGHT='1'><String CONTENT='x'/></TextLine></TextBlock></Page></Layout></alto>",
     "no HPOS"),
    ("alto", b"<alto><Layout><Page><TextBlock><TextLine HPOS='nan' VPOS='1' WIDTH='1' "
             b"HEIGHT='1'><String CONTENT='x'/></TextLine></TextBlock></Page></Layout></alto>",
     "not a finite number"),
    ("alto", b'<?xml version="1.0"?><!DOCTYPE alto [<!ENTITY a "aaaaaaaaaa"><!ENTITY b '
             b'"&a;&a;&a;&a;&a;&a;&a;&a;">]><alto>&b;</alto>', "entities"),
    ("alto", '<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE alto [<!ENTITY a "a">]>'
             '<alto>&a;</alto>'.encode("utf-16"), "UTF-16"),
    ("alto", b"<alto><Description><MeasurementUnit>furlong</MeasurementUnit></Description>"
             b"</alto>", "furlong"),
    ("alto", b"<alto><Layout></Layout></alto>", "holds no page"),
    ("pdf", b"%PDF-1.7\n%garbage", "not a readable PDF"),
])
def test_malformed_input_is_one_line_naming_the_fault(fmt, data, fragment):
    with pytest.raises(ocr.OcrError) as caught:
        ocr.read_bytes(data, fmt)
    message = str(caught.value)
    assert fragment in message and "\n" not in message


def test_alto_in_tenths_of_a_millimetre_is_converted_at_300_dpi():
    alto = (DATA / "report.xml").read_text(encoding="utf-8")
    # The same page measured in mm10: every position times 254 / 150 (the page's
    # 150 dpi), which read back at 300 dpi is twice the pixels.
    def to_mm10(m):
        return f'{m.group(1)}="{int(m.group(2)) * 254 / 150:.3f}"'
    converted = re.sub(r'\b(HPOS|VPOS|WIDTH|HEIGHT)="(\d+)"', to_mm10, alto).replace(
        "<MeasurementUnit>pixel</MeasurementUnit>", "<MeasurementUnit>mm10</MeasurementUnit>")
    got, pixels = lines_of(ocr.read_bytes(converted.encode(), "alto")), lines_of(recorded("report", "alto"))
    assert [l["text"] for l in got] == [l["text"] for l in pixels]
    for a, b in zip(got, pixels):
        assert all(abs(x - 2 * y) <= 1 for x, y in zip(a["bbox"], b["bbox"])), (a, b)


# --------------------------------------------------------------------------
# Which format a file is

@pytest.mark.parametrize("name, expected", [
    *[(f"{page}{suffix}", fmt) for page in PAGES for fmt, suffix in FILES.items()],
    *[(f"{page}{IMAGE[page]}", "image") for page in PAGES],
    ("report.truth.json", "json"),
])
def test_the_format_is_found_from_the_content(name, expected):
    assert ocr.detect_format((DATA / name).read_bytes()[:8192]) == expected


@pytest.mark.parametrize("head", [b"", b"hello", b"<html><body>plain page</body></html>",
                                  b"<?xml version='1.0'?><svg/>", b"level page_num"])
def test_other_content_is_no_format(head):
    assert ocr.detect_format(head) is None
    if head:
        with pytest.raises(ocr.OcrError, match="none of"):
            ocr.read_bytes(head)


# --------------------------------------------------------------------------
# The document's schema: jsonschema and the own checker agree

GOOD_LINE = {"line_num": 1, "bbox": [1, 2, 3, 4.5], "text": "x"}
SCHEMA_CASES = [
    ({"header_text": "", "pages": [{"lines": []}]}, True),
    ({"header_text": "", "lines": [GOOD_LINE]}, True),
    ({"header_text": "", "pages": [{"page": 1, "width": 10, "height": 2.5, "lines": [GOOD_LINE]}],
      "other": None}, True),
    ({"header_text": "", "pages": [{"lines": [dict(GOOD_LINE, block="anything")]}]}, True),
    ({"pages": [{"lines": []}]}, False),
    ({"header_text": 3, "pages": [{"lines": []}]}, False),
    ({"header_text": ""}, False),
    ({"header_text": "", "pages": []}, False),
    ({"header_text": "", "pages": [{}]}, False),
    ({"header_text": "", "pages": [{"page": 0, "lines": []}]}, False),
    ({"header_text": "", "pages": [{"page": "1", "lines": []}]}, False),
    ({"header_text": "", "pages": [{"page": True, "lines": []}]}, False),
    ({"header_text": "", "pages": [{"width": -1, "lines": []}]}, False),
    ({"header_text": "", "pages": [{"lines": [dict(GOOD_LINE, bbox=[1, 2, 3])]}]}, False),
    ({"header_text": "", "pages": [{"lines": [dict(GOOD_LINE, bbox=[1, 2, 3, True])]}]}, False),
    ({"header_text": "", "pages": [{"lines": [dict(GOOD_LINE, line_num="1")]}]}, False),
    ({"header_text": "", "lines": [{"line_num": 1, "bbox": [1, 2, 3, 4]}]}, False),
    ({"header_text": "", "format": 1, "lines": []}, False),
    ([], False),
]


@pytest.mark.parametrize("document, valid", SCHEMA_CASES)
def test_the_own_checker_and_jsonschema_agree(document, valid):
    for use in (True, False):
        problem = ocr.schema_problem(document, use_jsonschema=use)
        assert (problem is None) == valid, (use, problem)
        if problem is not None:
            assert "\n" not in problem


def test_the_schema_is_a_valid_json_schema():
    import jsonschema
    jsonschema.Draft202012Validator.check_schema(ocr.schema())


# --------------------------------------------------------------------------
# Tesseract's command line

@pytest.mark.parametrize("lang, ok", [
    ("tur", True), ("tur+eng", True), ("chi_sim", True), ("tur+chi_sim+eng", True),
    ("", False), ("tur+", False), ("+tur", False), ("tur eng", False), ("tur;id", False),
    ("-l", False), ("../tur", False), ("tur\n", False), ("$(id)", False), ("tür", False),
    ("tur/..", False), ("--psm", False)])
def test_only_language_names_reach_tesseract(lang, ok):
    if ok:
        assert ocr.check_lang(lang) == lang
    else:
        with pytest.raises(ValueError):
            ocr.check_lang(lang)


FAKE_TESSERACT = """#!{python}
import json, sys
data = sys.stdin.buffer.read()
with open({log!r}, "a", encoding="utf-8") as f:
    f.write(json.dumps({{"argv": sys.argv[1:], "bytes": len(data)}}) + "\\n")
sys.stdout.write(open({tsv!r}, encoding="utf-8").read())
"""


@pytest.mark.skipif(os.name == "nt", reason="a fake program as a script needs POSIX")
@pytest.mark.parametrize("name", ["page.png", "-l.png", "--help", "http:x.png", "stdin",
                                  "a b;c.png"])
def test_the_image_goes_on_stdin_and_its_name_nowhere(tmp_path, name):
    log = tmp_path / "calls.jsonl"
    fake = tmp_path / "tesseract"
    fake.write_text(FAKE_TESSERACT.format(python=sys.executable, log=str(log),
                                          tsv=str(DATA / "report.tsv")))
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    image = tmp_path / name
    image.write_bytes((DATA / "report.png").read_bytes())
    document = ocr.read_image(image, "tur+eng", program=str(fake))
    calls = [json.loads(line) for line in log.read_text().splitlines()]
    assert calls == [{"argv": ["stdin", "stdout", "-l", "tur+eng", "tsv"],
                      "bytes": image.stat().st_size}]
    assert lines_of(document) == lines_of(recorded("report", "tsv"))
    assert document["format"] == "image"
    # What is not an image never reaches the program: Tesseract would take a text
    # file for a list of further images to open.
    listing = tmp_path / "list.txt"
    listing.write_text(str(image) + "\n")
    for data_file, fragment in [(listing, "not an image"), (tmp_path / "empty.png", "empty")]:
        data_file.touch()
        with pytest.raises(ocr.OcrError, match=fragment):
            ocr.read_image(data_file, program=str(fake))
    with pytest.raises(ValueError):
        ocr.read_image(image, "tur;x", program=str(fake))
    assert len(log.read_text().splitlines()) == 1


def test_a_missing_tesseract_is_one_line(tmp_path):
    with pytest.raises(ocr.OcrError, match="not installed") as caught:
        ocr.read_image(DATA / "report.png", program=str(tmp_path / "no-such-tesseract"))
    assert "\n" not in str(caught.value)
