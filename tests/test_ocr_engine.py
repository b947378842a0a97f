"""The real engine end to end: a page rendered with DejaVu Sans (Debian's
fonts-dejavu-core) is read by Tesseract with its Turkish data through the host's
--ocr, and what the host finds is checked against what it finds in the page's own
text.

Tesseract, its Turkish data and the font are the machine's where it has them, else
those of the Debian root folder of tools/sid-root (run through
tools/tesseract-in-root), which holds them: a machine where neither can be had fails
here with one line saying why.  Under Wine (the Windows suites) a Linux program
cannot be run, and the recorded outputs of tests/test_ocr_readers.py stand in."""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess

import pytest

from support.host import copy_installation, run_host
from support.installation import REPO

TOOLS = REPO / "tools"

if os.environ.get("UQ_UNDER_WINE") == "1" or os.name == "nt":
    pytest.skip("Tesseract runs on the Linux suites (a Linux program of the root folder)",
                allow_module_level=True)


def _pages_tool():
    spec = importlib.util.spec_from_file_location("ocr_pages", TOOLS / "ocr_pages.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _last_line(data: bytes) -> str:
    lines = [l for l in data.decode("utf-8", "replace").splitlines() if l.strip()]
    return lines[-1].strip() if lines else "no output"


@pytest.fixture(scope="module")
def engine() -> str:
    """The Tesseract program that has the Turkish data."""
    program = shutil.which("tesseract") or str(TOOLS / "tesseract-in-root")
    try:
        proc = subprocess.run([program, "--list-langs"], capture_output=True, timeout=1200)
    except (OSError, subprocess.TimeoutExpired) as exc:
        pytest.fail(f"Tesseract cannot be set up: {program}: {exc}", pytrace=False)
    if proc.returncode != 0:
        pytest.fail(f"Tesseract cannot be set up: {_last_line(proc.stderr)}", pytrace=False)
    if "tur" not in proc.stdout.decode("utf-8", "replace").split():
        pytest.fail(f"{program} has no Turkish data (Debian: tesseract-ocr-tur)", pytrace=False)
    return program


@pytest.fixture(scope="module")
def tool():
    return _pages_tool()


PAGE = [
    ["#ERİŞİM KAYDI", "Alsancak Şubesi Konak / İZMİR"],
    ["Kaynak 193.140.52.17 port 8443 tarih 21.06.2024 saat 10:45:09 UTC",
     "Hedef 88.247.12.9 port 3389 tarih 22.06.2024 saat 07:05"],
    ["İkinci kayıt 2024-06-23 23:59:59 ile sona erdi."],
]


def labelled(output: dict) -> list[tuple[str, str, int]]:
    return [(e["label"], e["text"], e["line"]) for e in output["entities"]]


def test_tesseract_reads_a_rendered_page_into_the_facts_it_holds(engine, tool, tmp_path):
    try:
        regular, bold = tool.font_bytes(tool.FONT_IN_DEBIAN), tool.font_bytes(tool.BOLD_IN_DEBIAN)
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)
    image, truth = tool.render(PAGE, regular, bold)
    page = tmp_path / "page.png"
    image.save(page, dpi=(150, 150))
    truth_path = tmp_path / "page.json"
    truth_path.write_text(json.dumps(truth, ensure_ascii=False), encoding="utf-8")
    inst = copy_installation(tmp_path / "installation")

    proc = run_host(page, inst, "--json", "--ocr", "--tesseract", engine)
    assert proc.returncode == 0, proc.stderr_text
    read = json.loads(proc.stdout.decode("utf-8"))
    proc = run_host(truth_path, inst, "--json")
    assert proc.returncode == 0, proc.stderr_text
    held = json.loads(proc.stdout.decode("utf-8"))

    # The page's lines, in order, one OCR line each.
    assert read["lines"] == held["lines"] == sum(len(block) for block in PAGE)
    # Every address, port, date and time of the page, on its line, and nothing else.
    assert labelled(read) == labelled(held)
    assert {e["label"] for e in held["entities"]} == {"ip address", "ip port", "date", "time",
                                                     "time_zone"}
    assert [(p["ip address"], p["ip port"]) for p in read["pairs"]] == \
           [(p["ip address"], p["ip port"]) for p in held["pairs"]]
    assert [p["ip port"]["text"] for p in held["pairs"]] == ["8443", "3389"]
    # The header is the first block: its province.
    assert read["cities"]["names"] == held["cities"]["names"]
    assert "İzmir" in held["cities"]["names"]


def test_a_page_tesseract_finds_nothing_on_is_an_empty_result(engine, tool, tmp_path):
    from PIL import Image
    page = tmp_path / "blank.png"
    Image.new("L", (tool.WIDTH // 2, tool.HEIGHT // 2), 255).save(page)
    inst = copy_installation(tmp_path / "installation")
    proc = run_host(page, inst, "--json", "--ocr", "--tesseract", engine)
    assert proc.returncode == 0, proc.stderr_text
    read = json.loads(proc.stdout.decode("utf-8"))
    assert (read["lines"], read["entities"], read["pairs"], read["cities"]["names"]) == \
           (0, [], [], [])


def test_a_language_tesseract_lacks_is_one_line(engine, tmp_path):
    inst = copy_installation(tmp_path / "installation")
    proc = run_host(REPO / "tests" / "data" / "ocr" / "report.png", inst, "--ocr", "--lang",
                    "qqq", "--tesseract", engine)
    err = proc.stderr_text.strip().splitlines()
    assert proc.returncode == 3 and "Traceback" not in proc.stderr_text
    assert len(err) == 1 and err[0].startswith("error: ") and "Tesseract failed" in err[0], err


def test_a_multi_page_tiff_keeps_its_pages_and_numbers_lines_on(engine, tool, tmp_path):
    from utils_quenlark_v3_3_installation import ocr
    try:
        regular, bold = tool.font_bytes(tool.FONT_IN_DEBIAN), tool.font_bytes(tool.BOLD_IN_DEBIAN)
    except RuntimeError as exc:
        pytest.fail(str(exc), pytrace=False)
    first, first_truth = tool.render(PAGE, regular, bold)
    second, second_truth = tool.render(PAGE[1:], regular, bold)
    scan = tmp_path / "scan.tif"
    first.save(scan, save_all=True, append_images=[second], compression="tiff_lzw",
               dpi=(150, 150))
    document = ocr.read_image(scan, "tur", program=engine)
    counts = [len(first_truth["pages"][0]["lines"]), len(second_truth["pages"][0]["lines"])]
    assert [p["page"] for p in document["pages"]] == [1, 2]
    assert [len(p["lines"]) for p in document["pages"]] == counts
    assert [l["line_num"] for p in document["pages"] for l in p["lines"]] == \
           list(range(1, sum(counts) + 1))
    # The second page's lines are the first page's from its second block on.
    skip = len(PAGE[0])
    assert [l["text"] for l in document["pages"][1]["lines"]] == \
           [l["text"] for l in document["pages"][0]["lines"][skip:]]
    inst = copy_installation(tmp_path / "installation")
    proc = run_host(scan, inst, "--json", "--ocr", "--tesseract", engine)
    assert proc.returncode == 0, proc.stderr_text
    read = json.loads(proc.stdout.decode("utf-8"))
    assert (read["pages"], read["lines"]) == (2, sum(counts))
