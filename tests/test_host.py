"""The example host (examples/host.py) on the bundled sample document.

The host runs as a subprocess, as a user runs it, on a temporary copy of the
bundled installation; what it prints is compared with what the module's
functions give when a separate child process calls them directly.
"""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

import pytest

from support.host import (SAMPLE, copy_installation, direct_calls, host_env, run_host,
                          without_city_order)
from support.installation import SETTINGS_FILE, TABLE_SUFFIX
from support.worker import run_child

LABELS = ["ip address", "ip port", "date", "time", "time_zone"]
POSIX = os.sep == "/"

EXIT_USAGE, EXIT_DOCUMENT, EXIT_INSTALLATION = 2, 3, 4


def assert_clean_failure(proc, status: int, *fragments: str) -> None:
    err = proc.stderr_text
    assert proc.returncode == status, (proc.returncode, err)
    assert "Traceback" not in err, err
    assert proc.stdout == b"", proc.stdout_text
    # The host may first note that it made the POSIX table name.
    lines = [line for line in err.strip().splitlines() if not line.startswith("note: ")]
    assert len(lines) == 1 and lines[0].startswith("error: "), err
    for fragment in fragments:
        assert fragment in lines[0], (fragment, lines[0])


# --------------------------------------------------------------------------
# The main job on the sample

DIRECT_CALLS = r"""
scores = [[m.calculate_score(ip, port, lines, len(ips)) for port in ports] for ip in ips]
cities = m.predict_cities(doc["header_text"], " ".join(l["text"] for l in lines))
result = {"entities": entities, "ips": ips, "ports": ports, "scores": scores,
          "cities": cities, "threshold": m.multiplier_threshold}
"""


@pytest.fixture(scope="module")
def sample_run(tmp_path_factory):
    """The host's JSON for the sample, and the direct calls' results, in the
    same installation."""
    inst = copy_installation(tmp_path_factory.mktemp("host") / "installation")
    proc = run_host(SAMPLE, inst, "--json")
    assert proc.returncode == 0, proc.stderr_text
    assert "Traceback" not in proc.stderr_text
    output = json.loads(proc.stdout.decode("utf-8"))
    code = direct_calls(SAMPLE, LABELS, DIRECT_CALLS)
    direct = run_child(inst, code)
    assert direct.ok, direct.traceback
    return inst, output, direct.value


def test_entities_are_the_functions_results(sample_run):
    _, output, direct = sample_run
    # JSON keeps dict key order, so this compares records key by key and in order.
    assert [list(e.items()) for e in output["entities"]] == \
           [list(e.items()) for e in direct["entities"]]


def test_every_address_gets_the_port_of_smallest_score(sample_run):
    _, output, direct = sample_run
    ips, ports, scores = direct["ips"], direct["ports"], direct["scores"]
    assert [p["ip address"] for p in output["pairs"]] == ips
    for pair, row in zip(output["pairs"], scores):
        if not ports:
            assert pair["ip port"] is None and pair["score"] is None
            continue
        best = min(row)
        assert pair["score"] == best
        # the first port of smallest score, in extraction order
        assert pair["ip port"] == ports[row.index(best)]


def test_cities_are_predict_cities_on_header_and_whole_text(sample_run):
    _, output, direct = sample_run
    names, confidence = direct["cities"]
    assert sorted(output["cities"]["names"]) == sorted(names)
    assert output["cities"]["confidence"] == list(confidence)


def test_sample_exercises_every_step(sample_run):
    """The bundled document is meant to show the whole road: each label, an
    address paired with a port on its own line, an address without a port
    nearby, and a province from the header."""
    _, output, direct = sample_run
    assert {e["label"] for e in output["entities"]} == set(LABELS)
    same_line = [p for p in output["pairs"]
                 if p["ip port"] and p["ip port"]["line"] == p["ip address"]["line"]]
    assert same_line and len(same_line) < len(output["pairs"])
    assert len(direct["ips"]) >= direct["threshold"]  # weight set 1 is the one shown
    assert output["cities"]["names"]


def test_table_output_lists_the_facts(sample_run, tmp_path):
    inst, output, _ = sample_run
    proc = run_host(SAMPLE, inst)
    assert proc.returncode == 0, proc.stderr_text
    text = proc.stdout_text
    assert "Traceback" not in proc.stderr_text
    for entity in output["entities"]:
        assert repr(entity["text"]) in text
    for name in output["cities"]["names"]:
        assert name in text
    assert f"Entities ({len(output['entities'])})" in text


@pytest.mark.skipif(not POSIX, reason="the backslash file name is a POSIX matter")
def test_posix_table_name_is_made_once_from_the_portable_copy(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    table = inst / ("." + TABLE_SUFFIX)
    assert not table.exists()
    first = run_host(SAMPLE, inst, "--json")
    assert first.returncode == 0, first.stderr_text
    assert table.read_bytes() == (inst / "utils" / "iller_ilceler.csv").read_bytes()
    assert "note:" in first.stderr_text
    second = run_host(SAMPLE, inst, "--json")
    assert second.returncode == 0 and second.stderr_text == ""
    assert without_city_order(json.loads(second.stdout)) == \
           without_city_order(json.loads(first.stdout))


def test_relative_arguments_are_taken_from_the_callers_directory(tmp_path):
    copy_installation(tmp_path / "inst")
    (tmp_path / "docs").mkdir()
    shutil.copyfile(SAMPLE, tmp_path / "docs" / "letter.json")
    proc = run_host(Path("docs") / "letter.json", "inst", "--json", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr_text
    output = json.loads(proc.stdout)
    assert output["document"] == str((tmp_path / "docs" / "letter.json").resolve())
    assert output["installation"] == str((tmp_path / "inst").resolve())


# --------------------------------------------------------------------------
# Error paths: one line on stderr, a non-zero status, no traceback

GOOD_LINE = {"line_num": 1, "bbox": [0, 0, 10, 10], "text": "10.0.0.1"}


def _json(obj) -> bytes:
    return json.dumps(obj).encode("utf-8")


@pytest.mark.parametrize("content, fragments", [
    pytest.param(b'{"header_text": "x", "pages": [', ("not valid JSON",), id="malformed-json"),
    pytest.param(b"", ("not valid JSON",), id="empty-file"),
    pytest.param('{"header_text": "İ"}'.encode("latin-1", "replace") + b"\xff",
                 ("not UTF-8",), id="not-utf8"),
    pytest.param(_json([GOOD_LINE]), ("top level",), id="top-level-list"),
    pytest.param(_json({"pages": [{"lines": [GOOD_LINE]}]}), ("'header_text'",),
                 id="no-header-text"),
    pytest.param(_json({"header_text": "x"}), ("'pages'",), id="no-pages"),
    pytest.param(_json({"header_text": "x", "pages": [{}]}), ("page 1", "'lines'"),
                 id="page-without-lines"),
    pytest.param(_json({"header_text": "x", "pages": [{"lines": [
        GOOD_LINE, {"line_num": 2, "text": "y"}]}]}),
                 ("page 1, line record 2", "'bbox'"), id="line-without-bbox"),
    pytest.param(_json({"header_text": "x", "lines": [{"line_num": "1", "bbox": [0, 0, 1, 1],
                                                        "text": "y"}]}),
                 ("'line_num'",), id="line-num-not-int"),
    pytest.param(_json({"header_text": "x", "lines": [{"line_num": 1, "bbox": [0, 0],
                                                        "text": "y"}]}),
                 ("'bbox'",), id="short-bbox"),
    pytest.param(_json({"header_text": "x", "pages": [{"lines": [GOOD_LINE]},
                                                      {"lines": [GOOD_LINE]}]}),
                 ("page 2, line record 1", "line_num 1"), id="duplicate-line-num"),
])
def test_bad_document(tmp_path, content, fragments):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "doc.json"
    doc.write_bytes(content)
    proc = run_host(doc, inst)
    assert_clean_failure(proc, EXIT_DOCUMENT, str(doc), *fragments)


@pytest.mark.parametrize("what", ["missing-file", "directory"])
def test_missing_document(tmp_path, what):
    inst = copy_installation(tmp_path / "inst")
    doc = tmp_path / "nothing.json"
    if what == "directory":
        doc.mkdir()
    proc = run_host(doc, inst)
    assert_clean_failure(proc, EXIT_DOCUMENT, str(doc))


def _no_folder(inst: Path) -> None:
    shutil.rmtree(inst)


def _no_settings(inst: Path) -> None:
    (inst / SETTINGS_FILE).unlink()


def _edit_settings(old: str, new: str):
    def edit(inst: Path) -> None:
        path = inst / SETTINGS_FILE
        text = path.read_text(encoding="utf-8")
        assert old in text
        path.write_text(text.replace(old, new), encoding="utf-8")
    return edit


def _no_table(inst: Path) -> None:
    shutil.rmtree(inst / "utils")


@pytest.mark.parametrize("damage, fragments", [
    pytest.param(_no_folder, ("no such folder",), id="missing-folder"),
    pytest.param(_no_settings, ("no settings file", SETTINGS_FILE), id="no-settings-file"),
    pytest.param(_edit_settings("[default]", "[DEFAULT]"), ("no [default] section", "[DEFAULT]"),
                 id="section-in-upper-case"),
    pytest.param(_edit_settings("MULTIPLIER_THRESHOLD = 2", "MULTIPLIER_THRESHOLD = 2.5"),
                 ("MULTIPLIER_THRESHOLD", "not an integer"), id="weight-not-an-integer"),
    pytest.param(_edit_settings("CHAR_SCORE_MULTIPLIER_2 = 2", ""),
                 ("no setting CHAR_SCORE_MULTIPLIER_2",), id="weight-missing"),
    pytest.param(_no_table, ("iller_ilceler.csv",), id="no-table"),
])
def test_bad_installation(tmp_path, damage, fragments):
    inst = copy_installation(tmp_path / "inst")
    damage(inst)
    proc = run_host(SAMPLE, inst)
    assert_clean_failure(proc, EXIT_INSTALLATION, str(inst), *fragments)


def test_module_not_importable(tmp_path):
    # -S leaves site-packages out, and PYTHONPATH is cleared, so the module
    # cannot be found wherever it is installed.
    inst = copy_installation(tmp_path / "inst")
    proc = run_host(SAMPLE, inst, python_flags=("-S",), env=host_env(PYTHONPATH=None))
    assert_clean_failure(proc, EXIT_INSTALLATION, "utils_quenlark_v3_3", "not installed")


def test_usage_error_without_arguments():
    proc = run_host()
    assert proc.returncode == EXIT_USAGE
    assert "usage:" in proc.stderr_text and "Traceback" not in proc.stderr_text


def test_the_minimal_example_runs_and_gives_the_calls_results(tmp_path):
    """examples/minimal.py, as the README points a new user to it."""
    import subprocess
    import sys

    from support.host import REPO
    from support.maker import run_maker

    inst = tmp_path / "inst"
    assert run_maker(inst).returncode == 0
    proc = subprocess.run([sys.executable, str(REPO / "examples" / "minimal.py"), str(inst)],
                          env=host_env(), capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "[('ip address', '192.168.1.10'), ('date', '12.05.2023'), ('time', '14:30'), "
        "('time_zone', 'UTC+3'), ('ip port', '443')]",
        # Weight set 2 (one address): 10 * 0 lines, 2 * 18 characters, no box term.
        "score: 36",
        "kecioren Ankara",
        "(['ANKARA'], [1])",
    ]


@pytest.mark.parametrize("args,status,out,err", [
    (["--help"], 0, "usage: minimal.py", ""),
    (["-h"], 0, "usage: minimal.py", ""),
    (["no such folder"], 1, "", "error: no installation folder 'no such folder'"),
    (["a", "b"], 2, "", "unrecognized arguments: b"),
], ids=["help", "h", "missing-folder", "two-folders"])
def test_the_minimal_example_answers_without_a_traceback(tmp_path, args, status, out, err):
    """--help prints the usage; a folder that is not there is one line, not a traceback."""
    import subprocess
    import sys

    from support.host import REPO

    proc = subprocess.run([sys.executable, str(REPO / "examples" / "minimal.py"), *args],
                          cwd=tmp_path, env=host_env(), capture_output=True, text=True, timeout=180)
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
    assert proc.stdout.startswith(out) and (out or proc.stdout == ""), proc.stdout
    assert err in proc.stderr and (err or proc.stderr == ""), proc.stderr
    if status == 1:
        assert len(proc.stderr.strip().splitlines()) == 1, proc.stderr
