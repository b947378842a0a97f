"""The example hosts on bad installations and bad documents, and the host's
pairing and province order on documents built to show a wrong result.

Each bad installation is run through the single-document host and through
the batch host (pool and LocalCluster): both must stop before any document
with exit status 4 and one line naming the fault.  Each bad document must
give its own exit status and one line; in a batch, each is reported with the
same message while the others go on.
"""

from __future__ import annotations

import json
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable

import pytest

from support.host import REPO, SAMPLE, copy_installation, direct_calls, host_env, line_records, run_host
from support.installation import SETTINGS_FILE, TABLE_SUFFIX
from support.worker import run_child

BATCH = REPO / "examples" / "batch.py"
POSIX = os.sep == "/"
LABELS = ["ip address", "ip port", "date", "time", "time_zone"]
EXIT_DOCUMENT, EXIT_INSTALLATION, EXIT_PROCESSING = 3, 4, 5
RUN_TIMEOUT = 300


def error_lines(proc) -> list[str]:
    """stderr without the host's notes and the pairing's progress lines."""
    return [line for line in proc.stderr_text.strip().splitlines()
            if not line.startswith(("note: ", "progress: "))]


def assert_one_line(proc, status: int, fragments: tuple[str, ...]) -> str:
    assert proc.returncode == status, (proc.returncode, proc.stderr_text)
    assert "Traceback" not in proc.stderr_text, proc.stderr_text
    assert proc.stdout == b"", proc.stdout_text
    lines = error_lines(proc)
    assert len(lines) == 1 and lines[0].startswith("error: "), proc.stderr_text
    for fragment in fragments:
        assert fragment in lines[0], (fragment, lines[0])
    return lines[0]


def run_batch(*args, env=None) -> subprocess.CompletedProcess:
    proc = subprocess.run([sys.executable, str(BATCH), *map(str, args)], env=env or host_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
    proc.stdout_text = proc.stdout.decode("utf-8", "replace")
    proc.stderr_text = proc.stderr.decode("utf-8", "replace")
    return proc


# --------------------------------------------------------------------------
# Bad installations


def _settings(inst: Path) -> Path:
    return inst / SETTINGS_FILE


def _edit(old: str, new: str) -> Callable[[Path], None]:
    def edit(inst: Path) -> None:
        text = _settings(inst).read_text(encoding="utf-8")
        assert old in text
        _settings(inst).write_text(text.replace(old, new), encoding="utf-8")
    return edit


def _remove_folder(inst: Path) -> None:
    shutil.rmtree(inst)


def _folder_is_a_file(inst: Path) -> None:
    shutil.rmtree(inst)
    inst.write_text("not a folder", encoding="utf-8")


def _remove_settings(inst: Path) -> None:
    _settings(inst).unlink()


def _settings_is_a_folder(inst: Path) -> None:
    _settings(inst).unlink()
    _settings(inst).mkdir()


def _settings_with_utf8_bom(inst: Path) -> None:
    _settings(inst).write_bytes(b"\xef\xbb\xbf" + _settings(inst).read_bytes())


def _settings_in_utf16(inst: Path) -> None:
    # PowerShell 5's Out-File: UTF-16 with its byte order mark
    _settings(inst).write_bytes(_settings(inst).read_text(encoding="utf-8").encode("utf-16"))


def _table(inst: Path) -> Path:
    return inst / "utils" / "iller_ilceler.csv"


def _remove_table(inst: Path) -> None:
    shutil.rmtree(inst / "utils")


def _table_is_a_folder(inst: Path) -> None:
    (inst / ("." + TABLE_SUFFIX)).mkdir()


def _rewrite_table(transform: Callable[[str], str], encoding: str = "utf-8"):
    def rewrite(inst: Path) -> None:
        text = _table(inst).read_text(encoding="utf-8")
        _table(inst).write_bytes(transform(text).encode(encoding))
    return rewrite


def _header(new: str) -> Callable[[str], str]:
    return lambda text: new + text[text.index("\n"):]


# (damage, expected fragments of the one line); every row exits with 4.
BAD_INSTALLATIONS = [
    pytest.param(_remove_folder, ("no such folder",), id="missing-folder"),
    pytest.param(_folder_is_a_file, ("not a folder",), id="folder-is-a-file"),
    pytest.param(_remove_settings, (f"no settings file {SETTINGS_FILE}",), id="no-settings-file"),
    pytest.param(_settings_is_a_folder,
                 (f"cannot read the settings file {SETTINGS_FILE} (",), id="settings-unreadable"),
    pytest.param(_settings_with_utf8_bom, ("UTF-8 byte order mark", "without a BOM"),
                 id="settings-with-utf8-bom"),
    pytest.param(_settings_in_utf16, ("is UTF-16 text", "without a BOM"), id="settings-in-utf16"),
    pytest.param(_edit("[default]\n", ""), ("no section header before line", "[default]"),
                 id="no-section-header"),
    pytest.param(_edit("MULTIPLIER_THRESHOLD = 2\n", "MULTIPLIER_THRESHOLD = 2\nthreshold two\n"),
                 ("line ", "('threshold two') is not a setting"), id="line-not-a-setting"),
    pytest.param(_edit("MULTIPLIER_THRESHOLD = 2\n", "MULTIPLIER_THRESHOLD = 2\n"
                                                     "multiplier_threshold = 3\n"),
                 (": line ", ": the setting multiplier_threshold is given twice in [default]"),
                 id="setting-twice"),
    pytest.param(_edit("[default]\n", "[default]\nEXTRA = 1\n[default]\n"),
                 ("the section [default] is given twice",), id="section-twice"),
    pytest.param(_edit("[default]", "[DEFAULT]"), ("no [default] section", "[DEFAULT]"),
                 id="section-in-upper-case"),
    pytest.param(_edit("MULTIPLIER_THRESHOLD = 2", "MULTIPLIER_THRESHOLD = 2.5"),
                 ("MULTIPLIER_THRESHOLD", "'2.5', not an integer"), id="weight-not-an-integer"),
    pytest.param(_edit("CHAR_SCORE_MULTIPLIER_2 = 2", ""), ("no setting CHAR_SCORE_MULTIPLIER_2",),
                 id="weight-missing"),
    pytest.param(_edit("LINE_SCORE_MULTIPLIER_1 = 3", "LINE_SCORE_MULTIPLIER_1 = 3%"),
                 ("LINE_SCORE_MULTIPLIER_1", "%%"), id="weight-with-a-lone-percent"),
    pytest.param(_remove_table, ("iller_ilceler.csv", "does not exist"), id="no-table"),
    pytest.param(_table_is_a_folder, ("cannot read the table", "iller_ilceler.csv"),
                 id="table-unreadable",
                 marks=pytest.mark.skipif(not POSIX, reason="the POSIX table file name")),
    pytest.param(_rewrite_table(str, encoding="cp1254"), ("is not UTF-8 text",),
                 id="table-not-utf8"),
    pytest.param(_rewrite_table(_header("Il;İlçe")), ("no column 'İl'", "'Il'; 'İlçe'"),
                 id="table-without-il"),
    pytest.param(_rewrite_table(_header("İl;Ilce")), ("no column 'İlçe'",),
                 id="table-without-ilce"),
    pytest.param(_rewrite_table(lambda text: text.replace(";", ",")),
                 ("no column 'İl'", "'İl,İlçe'", "separated by ';'"), id="table-comma-separated"),
    # Weights with which the pairing cannot work, each named.
    pytest.param(_edit("LINE_SCORE_EXPONENT_1 = 2", "LINE_SCORE_EXPONENT_1 = -1"),
                 ("LINE_SCORE_EXPONENT_1", "is -1", "divides by zero", "0 to 16"),
                 id="negative-exponent"),
    pytest.param(_edit("LINE_SCORE_EXPONENT_2 = 1", "LINE_SCORE_EXPONENT_2 = 100000000"),
                 ("LINE_SCORE_EXPONENT_2", "is 100000000", "0 to 16"), id="huge-exponent"),
    pytest.param(_edit("CHAR_SCORE_MULTIPLIER_1 = 1", "CHAR_SCORE_MULTIPLIER_1 = 10000000"),
                 ("CHAR_SCORE_MULTIPLIER_1", "is 10000000", "beyond a float"),
                 id="huge-multiplier"),
]


@pytest.mark.parametrize("damage, fragments", BAD_INSTALLATIONS)
def test_bad_installation_is_named_on_one_line_by_the_host(tmp_path, damage, fragments):
    inst = copy_installation(tmp_path / "inst")
    damage(inst)
    proc = run_host(SAMPLE, inst, "--json")
    assert_one_line(proc, EXIT_INSTALLATION, (f"error: installation {inst}: ", *fragments))


@pytest.mark.parametrize("where", [["--workers", "2"], ["--local-cluster", "2"]],
                         ids=["pool", "local-cluster"])
@pytest.mark.parametrize("damage, fragments", BAD_INSTALLATIONS)
def test_bad_installation_stops_a_batch_before_any_document(tmp_path, damage, fragments, where):
    if where[0] == "--local-cluster":
        pytest.importorskip("distributed")
    inst = copy_installation(tmp_path / "inst")
    damage(inst)
    docs = tmp_path / "docs"
    docs.mkdir()
    for k in range(3):
        shutil.copyfile(SAMPLE, docs / f"doc_{k}.json")
    proc = run_batch(inst, docs, *where, "--no-progress", "--json")
    # Once, before any document: no result, no document named, no summary.
    line = assert_one_line(proc, EXIT_INSTALLATION, (f"error: installation {inst}: ", *fragments))
    assert "doc_" not in line


def test_a_module_that_cannot_be_imported_is_an_installation_error_in_a_batch(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    proc = subprocess.run([sys.executable, "-S", str(BATCH), str(inst), str(SAMPLE), "--workers",
                           "1", "--no-progress"], env=host_env(PYTHONPATH=None),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
    proc.stdout_text = proc.stdout.decode("utf-8", "replace")
    proc.stderr_text = proc.stderr.decode("utf-8", "replace")
    assert proc.returncode == EXIT_INSTALLATION, proc.stderr_text
    assert "Traceback" not in proc.stderr_text
    assert "utils_quenlark_v3_3" in proc.stderr_text and "not installed" in proc.stderr_text


def test_settings_a_module_import_would_accept_pass_the_check(tmp_path):
    """The check must not refuse what the module reads: settings keys in
    lower case, blanks around an integer, a [DEFAULT] fallback for one key,
    extra sections and settings, and a table with a byte order mark and more
    columns."""
    inst = copy_installation(tmp_path / "inst")
    text = _settings(inst).read_text(encoding="utf-8")
    text = text.replace("MULTIPLIER_THRESHOLD = 2", "multiplier_threshold =  2 ")
    text = text.replace("CHAR_SCORE_MULTIPLIER_2 = 2", "")
    text = "[DEFAULT]\nCHAR_SCORE_MULTIPLIER_2 = 2\n" + text + "\n[other]\nkey = %%\nEXTRA = 1\n"
    _settings(inst).write_text(text, encoding="utf-8")
    table = _table(inst).read_text(encoding="utf-8").splitlines()
    table = ["Plaka;" + table[0]] + [f"{i};{row}" for i, row in enumerate(table[1:])]
    _table(inst).write_bytes(b"\xef\xbb\xbf" + "\n".join(table).encode("utf-8") + b"\n")
    proc = run_host(SAMPLE, inst, "--json")
    assert proc.returncode == 0, proc.stderr_text
    assert json.loads(proc.stdout)["cities"]["names"]


# --------------------------------------------------------------------------
# Bad documents

GOOD_LINE = '{"line_num": 1, "bbox": [0, 0, 10, 10], "text": "10.0.0.1 port 80"}'


def _doc(lines: str = GOOD_LINE, extra: str = "") -> bytes:
    return ('{"header_text": "x", "lines": [' + lines + ']' + extra + '}').encode("utf-8")


def _boxes(y1, y2) -> bytes:
    return json.dumps({"header_text": "x", "lines": [
        {"line_num": 1, "bbox": [0, y1, 10, 10], "text": "10.0.0.1 10.0.0.2"},
        {"line_num": 2, "bbox": [0, y2, 10, 10], "text": "port 8080"}]}).encode("utf-8")


def _far_port(far_line: int, far_box, box) -> bytes:
    """One address (the weight set without a box weight) and two ports: the
    far one first in extraction order, the other on the address's line."""
    return json.dumps({"header_text": "x", "lines": [
        {"line_num": far_line, "bbox": [0, far_box, 10, 10], "text": "port 8080"},
        {"line_num": 1, "bbox": [0, box, 10, 10], "text": "10.0.0.1 port 443"}]}).encode("utf-8")


DEEP = 100_000

# (content, exit status, expected fragments of the one line)
BAD_DOCUMENTS = [
    pytest.param(_doc(GOOD_LINE.replace("[0, 0, 10, 10]", "[0, NaN, 10, 10]")), EXIT_DOCUMENT,
                 ("holds the number NaN", "not finite"), id="nan-in-a-box"),
    pytest.param(_doc(GOOD_LINE.replace("[0, 0, 10, 10]", "[0, 0, Infinity, 10]")), EXIT_DOCUMENT,
                 ("holds the number Infinity",), id="infinity-in-a-box"),
    pytest.param(_doc(extra=', "scan": {"dpi": -Infinity}'), EXIT_DOCUMENT,
                 ("holds the number -Infinity",), id="infinity-in-an-ignored-key"),
    pytest.param(_doc(GOOD_LINE.replace("[0, 0, 10, 10]", "[0, 1e400, 10, 10]")), EXIT_DOCUMENT,
                 ("holds the number 1e400, beyond the range of a float",),
                 id="number-beyond-float"),
    pytest.param(_doc(extra=', "deep": ' + "[" * DEEP + "]" * DEEP), EXIT_DOCUMENT,
                 ("nested too deeply",), id="deep-nesting"),
    pytest.param(_doc(GOOD_LINE.replace('"line_num": 1', '"line_num": 1' + "0" * 5000)),
                 EXIT_DOCUMENT, ("not readable JSON",), id="integer-of-5000-digits"),
    pytest.param(b"\xef\xbb\xbf\xef\xbb\xbf" + _doc(), EXIT_DOCUMENT, ("not valid JSON",),
                 id="two-byte-order-marks"),
    pytest.param(_boxes(1e308, -1e308), EXIT_PROCESSING,
                 ("calculate_score gave the non-finite score inf", "line 1"),
                 id="boxes-too-far-apart-for-a-float"),
    # 0 times an infinite box distance: the first port scores NaN, which no
    # score beats, though a pruned search would never score it.
    pytest.param(_far_port(50, -1e308, 1e308), EXIT_PROCESSING,
                 ("calculate_score gave the non-finite score nan", "line 1"),
                 id="nan-score-of-a-far-port"),
    pytest.param(_far_port(10 ** 308, 0.5, 0.0), EXIT_PROCESSING,
                 ("calculate_score failed: OverflowError",), id="line-term-beyond-a-float"),
]


@pytest.mark.parametrize("json_output", [False, True], ids=["table", "json"])
@pytest.mark.parametrize("content, status, fragments", BAD_DOCUMENTS)
def test_bad_document_is_named_on_one_line(tmp_path, content, status, fragments, json_output):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "doc.json"
    doc.write_bytes(content)
    proc = run_host(doc, inst, *(["--json"] if json_output else []))
    prefix = f"error: document {doc}: " if status == EXIT_DOCUMENT else "error: "
    assert_one_line(proc, status, (prefix, *fragments))


def test_a_batch_reports_each_bad_document_and_goes_on(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    docs = tmp_path / "docs"
    docs.mkdir()
    want = {}
    for k, row in enumerate(BAD_DOCUMENTS):
        content, status, fragments = row.values
        path = docs / f"doc_{k:02d}_{row.id}.json"
        path.write_bytes(content)
        want[str(path)] = fragments
    shutil.copyfile(SAMPLE, docs / "doc_99_good.json")
    proc = run_batch(inst, docs, "--workers", "2", "--json", "--no-progress")
    assert proc.returncode == 1, proc.stderr_text
    assert "Traceback" not in proc.stderr_text
    results = [json.loads(line) for line in proc.stdout_text.splitlines()]
    assert [r["document"] for r in results] == sorted(want) + [str(docs / "doc_99_good.json")]
    for result in results[:-1]:
        for fragment in want[result["document"]]:
            assert fragment in result["error"], result
        assert f"error: document {result['document']}: {result['error']}" in proc.stderr_text
    assert "error" not in results[-1]


@pytest.mark.parametrize("bom", [b"", b"\xef\xbb\xbf"], ids=["plain", "with-bom"])
def test_documents_are_utf8_with_or_without_a_byte_order_mark(tmp_path, bom):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "doc.json"
    doc.write_bytes(bom + SAMPLE.read_bytes())
    proc = run_host(doc, inst, "--json")
    reference = run_host(SAMPLE, inst, "--json")
    assert proc.returncode == 0 and reference.returncode == 0, proc.stderr_text
    got, want = json.loads(proc.stdout), json.loads(reference.stdout)
    assert got["document"] == str(doc)
    assert {**got, "document": None} == {**want, "document": None}


def _strict(text: str):
    def refuse(name):
        raise ValueError(f"not JSON: {name}")
    return json.loads(text, parse_constant=refuse)


def test_json_output_is_strict_json_with_float_boxes(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "doc.json"
    doc.write_bytes(_boxes(10.25, 1e300))
    proc = run_host(doc, inst, "--json")
    assert proc.returncode == 0, proc.stderr_text
    output = _strict(proc.stdout.decode("utf-8"))
    scores = [p["score"] for p in output["pairs"]]
    assert scores and all(isinstance(s, float) and s > 1e299 for s in scores)


# --------------------------------------------------------------------------
# Pairing: just the two line records of each pair


def many_line_document(lines: int, seed: int) -> dict:
    """Two pages of `lines` line records in shuffled line-number order, with
    float and integer boxes, lines without entities, ports on both sides of
    an address at the same offset and box distance (ties, where the first
    port found must win), and address:port splits."""
    rng = random.Random(seed)
    numbers = rng.sample(range(1, 3 * lines), lines)
    port = lambda i: f"port {1000 + i}"
    records = line_records(numbers, [
        lambda i: f"{i} 85.105.{i % 200}.{i % 97} istek",
        lambda i: f"kayit {40000 + i} 14.03.2024 14:{i % 60:02d}:00",
        lambda i: f"{i} 10.{i % 250}.0.1:{8000 + i} UTC+3",
        lambda i: "Sayfa sonu",
        port, port,
    ], shift=0.5, every=3)
    # A tie: one address between two ports at the same offset, one line
    # (and 30 px) away on either side.
    top = 3 * lines + 10
    records += [
        {"line_num": top, "bbox": [80, 5000, 900, 5028], "text": "port 4443"},
        {"line_num": top + 1, "bbox": [80, 5030, 900, 5058], "text": "8.8.8.8 x"},
        {"line_num": top + 2, "bbox": [80, 5060, 900, 5088], "text": "port 5553"},
    ]
    half = len(records) // 2
    return {"header_text": "T.C. İZMİR VALİLİĞİ",
            "pages": [{"lines": records[:half]}, {"lines": records[half:]}]}


ALL_LINES_SCORING = r"""
pairs = []
for ip in ips:
    best = None
    for port in ports:
        score = m.calculate_score(ip, port, lines, len(ips))
        if best is None or score < best[0]:
            best = (score, port)
    pairs.append({"ip address": ip, "ip port": best[1] if best else None,
                  "score": best[0] if best else None})
result = pairs
"""


def test_pairs_are_those_of_all_lines_scoring_on_a_long_document(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "long.json"
    doc.write_text(json.dumps(many_line_document(400, seed=13), ensure_ascii=False),
                   encoding="utf-8")
    proc = run_host(doc, inst, "--json")
    assert proc.returncode == 0, proc.stderr_text
    pairs = json.loads(proc.stdout)["pairs"]
    direct = run_child(inst, direct_calls(doc, LABELS, ALL_LINES_SCORING))
    assert direct.ok, direct.traceback
    assert len(pairs) > 50
    # The box term counts (weight set 1): a pair scored without its port's
    # line record would differ here.
    assert len({p["ip port"]["line"] for p in pairs}) > 10
    assert pairs == direct.value
    tie = [p for p in pairs if p["ip address"]["text"] == "8.8.8.8"]
    assert [p["ip port"]["text"] for p in tie] == ["4443"]


def test_weights_of_a_set_that_cannot_serve_are_not_refused(tmp_path):
    """With MULTIPLIER_THRESHOLD 1 every pairing uses set 1: set 2 is not checked."""
    inst = copy_installation(tmp_path / "inst")
    _edit("MULTIPLIER_THRESHOLD = 2", "MULTIPLIER_THRESHOLD = 1")(inst)
    _edit("LINE_SCORE_EXPONENT_2 = 1", "LINE_SCORE_EXPONENT_2 = -1")(inst)
    proc = run_host(SAMPLE, inst, "--json")
    assert proc.returncode == 0, proc.stderr_text


def test_a_pairing_over_its_cap_is_one_line_naming_the_cap(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    lines = [{"line_num": i, "bbox": [80, 30 * i, 900, 30 * i + 28],
              "text": f"{i} 85.105.{i % 250}.{i // 250 + 1} {40000 + i}"} for i in range(1, 301)]
    doc = tmp_path / "log.json"
    doc.write_text(json.dumps({"header_text": "", "lines": lines}), encoding="utf-8")
    proc = run_host(doc, inst, "--json", "--max-scores", "100")
    line = assert_one_line(proc, EXIT_PROCESSING, ("the pairing needs more than 100 scores",
                                                   "--max-scores"))
    assert "300 addresses" in line
    # The same document within the default cap: the pruned search needs few scores.
    proc = run_host(doc, inst, "--json", "--max-scores", "3000")
    assert proc.returncode == 0, proc.stderr_text
    assert len(json.loads(proc.stdout)["pairs"]) == 300


def test_progress_tells_the_rate_and_the_time_left():
    sys.path.insert(0, str(REPO / "examples"))
    try:
        import host
    finally:
        sys.path.remove(str(REPO / "examples"))
    said: list[str] = []
    progress = host.PairingProgress(every=0.0, out=said.append)
    for done in (0, 64, 128):
        progress(done, 256, done * 3)
    progress(256, 256, 700)
    assert said[0] == "progress: pairing 256 addresses with their ports"
    assert said[1].startswith("progress: 64 of 256 addresses paired (25%), 192 scores, ")
    assert said[2].startswith("progress: 128 of 256 addresses paired (50%), 384 scores, ")
    assert all(" addresses/s, about " in line and line.endswith(" left") for line in said[1:3])
    assert said[3].startswith("progress: paired 256 addresses with their ports (700 scores) in ")
    # A pairing done before the first report says nothing.
    quiet: list[str] = []
    short = host.PairingProgress(every=60.0, out=quiet.append)
    for done in (0, 64, 100):
        short(done, 100, done)
    assert quiet == []


# --------------------------------------------------------------------------
# Province order


def _cities(inst: Path, doc: Path, seed: str) -> dict:
    proc = run_host(doc, inst, "--json", env=host_env(PYTHONHASHSEED=seed))
    assert proc.returncode == 0, proc.stderr_text
    return json.loads(proc.stdout)["cities"]


def test_header_provinces_come_in_the_same_order_whatever_the_hash_seed(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "doc.json"
    header = "İZMİR / BURSA (KONYA) Çankaya Kadıköy ANTALYA"
    doc.write_text(json.dumps({"header_text": header, "lines": [
        {"line_num": 1, "bbox": [0, 0, 1, 1], "text": "Trabzon"}]}, ensure_ascii=False),
        encoding="utf-8")
    seeds = [str(s) for s in range(1, 7)]
    shown = [_cities(inst, doc, seed) for seed in seeds]
    assert all(c == shown[0] for c in shown), shown
    names = shown[0]["names"]
    assert names == sorted(names) and len(names) == len(shown[0]["confidence"])
    # The module's own result, in the processes of those seeds: the same
    # names, in orders that differ (so the host's order is not the module's
    # by chance).
    raw = [run_child(inst, f"m = import_module()\nresult = m.predict_cities({header!r}, "
                           f"'Trabzon')", hashseed=seed) for seed in seeds]
    assert all(r.ok for r in raw)
    assert all(sorted(r.value[0]) == names for r in raw)
    assert len({tuple(r.value[0]) for r in raw}) > 1


def test_provinces_of_the_whole_text_keep_their_text_order(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "doc.json"
    doc.write_text(json.dumps({"header_text": "Fatura", "lines": [
        {"line_num": 1, "bbox": [0, 0, 1, 1], "text": "Konya şubesi"},
        {"line_num": 2, "bbox": [0, 2, 1, 3], "text": "Ankara merkez ve Bursa"}]},
        ensure_ascii=False), encoding="utf-8")
    for seed in ("1", "2"):
        assert _cities(inst, doc, seed) == {"names": ["Konya", "Ankara", "Bursa"],
                                            "confidence": [1, 1, 1]}


# A settings file saved as UTF-8 that the module reads in another encoding: the
# host's check names it in one line (as the module would, through the import,
# read another SARNOVITE_PATH). (encoding the module reads in, the root, the
# line expected or None)
UTF8_READ_OTHERWISE = [
    ("cp1254", "C:\\Kullanıcılar\\ayşe", "'SARNOVITE_PATH = C:\\\\KullanÄ±cÄ±lar\\\\ayÅŸe'; save it in cp1254"),
    ("cp1252", "C:\\Users\\Müller", "'SARNOVITE_PATH = C:\\\\Users\\\\MÃ¼ller'; save it in cp1252"),
    ("utf-8", "C:\\Kullanıcılar\\ayşe", None),
]


@pytest.mark.parametrize("encoding,root,expected", UTF8_READ_OTHERWISE, ids=[e for e, _, _ in UTF8_READ_OTHERWISE])
def test_a_settings_file_saved_as_utf8_and_read_otherwise(tmp_path, monkeypatch, encoding, root, expected):
    from utils_quenlark_v3_3_installation import Problem, checks
    monkeypatch.setattr(checks.locale, "getpreferredencoding", lambda do_setlocale=True: encoding)
    inst = copy_installation(tmp_path / "inst")
    text = _settings(inst).read_text(encoding="utf-8").replace("SARNOVITE_PATH = .\n", f"SARNOVITE_PATH = {root}\n")
    _settings(inst).write_bytes(text.encode("utf-8"))
    if expected is None:
        assert checks.read_settings(inst)["SARNOVITE_PATH"] == root
        return
    with pytest.raises(Problem) as raised:
        checks.read_settings(inst)
    message = str(raised.value)
    assert "\n" not in message and f"saved as UTF-8, but the module reads it as {encoding}" in message
    assert message.endswith(expected), message
