"""The example host and the batch host on OCR output: the recorded pages of
tests/data/ocr read directly (--format, or found from the content), their errors as
one line, and the schema check of the host's own documents."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys

import pytest

from support.host import copy_installation, host_env, run_host
from support.installation import REPO
from utils_quenlark_v3_3_installation import ocr

DATA = REPO / "tests" / "data" / "ocr"
BATCH = REPO / "examples" / "batch.py"
PAGES = ["report", "invoice", "report-degraded"]
FILES = {"tsv": ".tsv", "hocr": ".hocr", "alto": ".xml", "pdf": ".pdf"}
EXIT_USAGE, EXIT_DOCUMENT = 2, 3


@pytest.fixture(scope="module")
def inst(tmp_path_factory):
    return copy_installation(tmp_path_factory.mktemp("ocr-host") / "installation")


def host_json(path, inst, *options) -> dict:
    proc = run_host(path, inst, "--json", *options)
    assert proc.returncode == 0, proc.stderr_text
    return json.loads(proc.stdout.decode("utf-8"))


def facts(output: dict) -> dict:
    """What the host found, without where the document was."""
    return {"entities": output["entities"], "pairs": output["pairs"],
            "cities": sorted(output["cities"]["names"]), "lines": output["lines"]}


def one_line_error(proc, status: int, fragment: str) -> None:
    err = [line for line in proc.stderr_text.strip().splitlines()
           if not line.startswith("note: ")]
    assert proc.returncode == status, proc.stderr_text
    assert "Traceback" not in proc.stderr_text
    assert proc.stdout == b""
    assert len(err) == 1 and err[0].startswith("error: ") and fragment in err[0], err


@pytest.mark.parametrize("page", PAGES)
def test_each_format_is_the_document_the_reader_makes(page, inst, tmp_path):
    """The host on an engine's file finds what it finds on the reader's document
    written as the host's JSON; with and without --format; and the TSV, hOCR and
    ALTO of one Tesseract run give the same facts."""
    found = {}
    for fmt, suffix in FILES.items():
        path = DATA / f"{page}{suffix}"
        as_json = tmp_path / f"{page}-{fmt}.json"
        as_json.write_text(json.dumps(ocr.read_file(path, fmt)), encoding="utf-8")
        direct = facts(host_json(path, inst))
        assert facts(host_json(path, inst, "--format", fmt)) == direct
        assert facts(host_json(as_json, inst)) == direct
        found[fmt] = direct
    assert found["tsv"] == found["hocr"] == found["alto"]
    # The PDF's text layer holds the same words, its boxes at 300 dpi: the same
    # records, maybe other pairs' scores.
    assert found["pdf"]["entities"] == found["tsv"]["entities"]
    assert found["pdf"]["cities"] == found["tsv"]["cities"]


def test_the_header_block_option_reaches_the_provinces(inst):
    # The report's first block names Çankaya / ANKARA; with no header the
    # provinces come from the whole text, in text order.
    default = host_json(DATA / "report.tsv", inst)
    none = host_json(DATA / "report.tsv", inst, "--header-block", "none")
    last = host_json(DATA / "report.tsv", inst, "--header-block", "1:7")
    assert "Ankara" in default["cities"]["names"]
    text = " ".join(line["text"] for line in ocr.read_file(DATA / "report.tsv")["pages"][0]["lines"])
    for name in none["cities"]["names"]:
        assert name.casefold() in text.casefold()
    assert none["cities"]["names"] != default["cities"]["names"]
    assert last["cities"]["names"] != default["cities"]["names"]


@pytest.mark.parametrize("make, options, status, fragment", [
    (lambda d: (DATA / "report.tsv").read_bytes()[:3000], (), EXIT_DOCUMENT, "truncated"),
    (lambda d: (DATA / "report.hocr").read_bytes()[:3000], (), EXIT_DOCUMENT, "truncated"),
    (lambda d: (DATA / "report.xml").read_bytes()[:3000], (), EXIT_DOCUMENT, "truncated"),
    (lambda d: (DATA / "report.pdf").read_bytes()[:3000], (), EXIT_DOCUMENT, "not a readable PDF"),
    (lambda d: (DATA / "report.tsv").read_bytes(), ("--format", "alto"), EXIT_DOCUMENT,
     "well-formed XML"),
    (lambda d: (DATA / "report.png").read_bytes(), (), EXIT_DOCUMENT, "--ocr"),
    (lambda d: b"", ("--format", "tsv"), EXIT_DOCUMENT, "empty"),
    (lambda d: (DATA / "report.tsv").read_bytes(), ("--header-block", "0"), EXIT_USAGE,
     "--header-block"),
    (lambda d: (DATA / "report.png").read_bytes(), ("--ocr", "--lang", "tur;id"), EXIT_USAGE,
     "--lang"),
    (lambda d: (DATA / "report.png").read_bytes(), ("--ocr", "--format", "tsv"), EXIT_USAGE,
     "--ocr"),
    (lambda d: (DATA / "report.png").read_bytes(),
     ("--ocr", "--tesseract", "no-such-tesseract-here"), EXIT_DOCUMENT, "not installed"),
    (lambda d: (DATA / "report.tsv").read_bytes(), ("--ocr",), EXIT_DOCUMENT, "not an image"),
])
def test_bad_ocr_input_is_one_line(make, options, status, fragment, inst, tmp_path):
    path = tmp_path / "input"
    path.write_bytes(make(tmp_path))
    proc = run_host(path, inst, *options)
    if status == EXIT_USAGE:
        assert proc.returncode == status and "Traceback" not in proc.stderr_text
        assert fragment in proc.stderr_text.strip().splitlines()[-1]
    else:
        one_line_error(proc, status, fragment)


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_an_empty_page_is_an_empty_result(fmt, inst, tmp_path):
    blank = {"tsv": "\t".join(ocr.TSV_COLUMNS) + "\n1\t1\t0\t0\t0\t0\t0\t0\t800\t600\t-1\t\n",
             "hocr": "<html><body><div class='ocr_page' title='bbox 0 0 80 60'></div></body></html>",
             "alto": "<alto><Layout><Page WIDTH='80' HEIGHT='60'/></Layout></alto>"}
    path = tmp_path / f"blank.{fmt}"
    if fmt == "pdf":
        import pypdfium2 as pdfium
        pdf = pdfium.PdfDocument.new()
        pdf.new_page(200, 100)
        pdf.save(str(path))
    else:
        path.write_text(blank[fmt], encoding="utf-8")
    output = host_json(path, inst)
    assert (output["pages"], output["lines"], output["entities"], output["pairs"],
            output["cities"]["names"]) == (1, 0, [], [], [])


@pytest.mark.parametrize("page, problem", [
    ({"page": 0, "lines": []}, "less than the minimum"),
    ({"page": "2", "lines": []}, "not of type 'integer'"),
    ({"width": "wide", "lines": []}, "not of type 'number'"),
])
def test_the_host_checks_its_documents_against_the_schema(page, problem, inst, tmp_path):
    document = {"header_text": "", "pages": [page]}
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    assert ocr.schema_problem(document) is not None
    one_line_error(run_host(path, inst), EXIT_DOCUMENT, problem)


def run_batch(*args) -> subprocess.CompletedProcess:
    proc = subprocess.run([sys.executable, str(BATCH), *map(str, args)], env=host_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    proc.stderr_text = proc.stderr.decode("utf-8", "replace")
    return proc


@pytest.mark.parametrize("options, suffixes", [
    ((), (".json",)),
    (("--format", "alto", "--local-cluster", "2", "--no-dashboard"), (".xml",)),
    (("--format", "tsv"), (".tsv",)),
    (("--format", "hocr"), (".hocr",)),
    (("--format", "alto"), (".xml",)),
    (("--format", "pdf"), (".pdf",)),
    (("--all-formats",), (".json", ".tsv", ".hocr", ".xml", ".pdf")),
])
def test_the_batch_host_takes_folders_of_ocr_files(options, suffixes, inst, tmp_path):
    folder = tmp_path / "in"
    (folder / "sub").mkdir(parents=True)
    for item in DATA.iterdir():
        shutil.copyfile(item, (folder / "sub" if item.name.startswith("inv") else folder) / item.name)
    backend = () if "--local-cluster" in options else ("--workers", "2")
    proc = run_batch(inst, folder, *backend, "--json", *options)
    assert proc.returncode == 0, proc.stderr_text
    results = [json.loads(line) for line in proc.stdout.decode("utf-8").splitlines()]
    names = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*")
                   if p.is_file() and p.name.endswith(suffixes))
    # In name order, the subfolder's files among them.
    assert [r["document"] for r in results] == sorted(str((folder / n).resolve()) for n in names)
    for result in results:
        assert "error" not in result
        single = host_json(result["document"], inst, *options[:2] if options[:1] == ("--format",) else ())
        assert facts(result) == facts(single)


def test_the_readmes_worked_example_is_what_the_reader_gives():
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text[text.index("\n### From a scanned page to the host's pairs\n"):]
    record = json.loads(re.search(r"line record \d+ of the page, `(\{.*?\})`", section,
                                  re.S).group(1).replace("\n", " "))
    lines = ocr.read_file(DATA / "report.tsv")["pages"][0]["lines"]
    assert lines[record["line_num"] - 1] == record


@pytest.mark.parametrize("fmt", sorted(FILES))
def test_the_readers_command_prints_the_document(fmt, tmp_path):
    path = DATA / f"report{FILES[fmt]}"
    command = [sys.executable, "-m", "utils_quenlark_v3_3_installation.ocr"]
    proc = subprocess.run([*command, str(path), "--header-block", "3"], env=host_env(),
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ocr.read_file(path, header=ocr.Header(1, 3))
    cut = tmp_path / path.name
    cut.write_bytes(path.read_bytes()[:2000])
    proc = subprocess.run([*command, str(cut)], env=host_env(), capture_output=True, timeout=120)
    err = proc.stderr.decode("utf-8").strip().splitlines()
    assert proc.returncode == 3 and proc.stdout == b"" and len(err) == 1 and \
        err[0].startswith("error: "), proc.stderr


def test_the_readmes_table_of_finds_is_what_the_host_finds(inst):
    """The README's "What OCR does to the finds" rows, made again with
    tools/ocr_measure.py's counting from the page's text and Tesseract's TSV (the
    other formats give the TSV's facts, test_each_format_is_the_document_the_reader_makes)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("ocr_measure", REPO / "tools" / "ocr_measure.py")
    measure = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(measure)
    text = (REPO / "README.md").read_text(encoding="utf-8")
    start = text.index("\n### What OCR does to the finds\n")
    section = text[start:text.index("\n## ", start)]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 8 and cells[0] != "Page" and not cells[0].startswith("-"):
            rows[cells[0]] = cells[1:]
    names = {"report, clean": "report", "invoice": "invoice",
             "report, degraded copy": "report-degraded"}
    assert sorted(rows) == sorted(names)
    kinds = ["addresses", "ports", "pairs", "dates", "times", "zones", "provinces"]
    for row, page in names.items():
        held = measure.facts(host_json(DATA / f"{page}.truth.json", inst))
        found = measure.facts(host_json(DATA / f"{page}.tsv", inst))
        cells = measure.compare(found, held)
        want = ["none held" if cells[k] == "0/0" else cells[k] for k in kinds]
        assert rows[row] == want, row
