"""The installation's check before the module's import
(utils_quenlark_v3_3_installation.check), called in this process.

The hosts report the first fault it finds (tests/test_host_inputs.py runs
each fault through them); here: that every fault which hides nothing is
listed, in the order the module reads the files, that a fault which hides
what follows ends the list, that nothing is written unless the table's link
is asked for, and the maker's --check.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

from support.host import SAMPLE, copy_installation, run_host
from support.installation import SETTINGS_FILE, TABLE_SUFFIX
from support.maker import run_maker

from utils_quenlark_v3_3_installation import Problem, check, make_installation
from utils_quenlark_v3_3_installation.checks import weights_problems

POSIX = os.sep == "/"


def _made(folder: Path) -> Path:
    make_installation(folder)
    return folder


def _edit(inst: Path, *pairs: tuple[str, str]) -> None:
    path = inst / SETTINGS_FILE
    text = path.read_text(encoding="utf-8")
    for old, new in pairs:
        assert old in text, old
        text = text.replace(old, new)
    path.write_text(text, encoding="utf-8")


def _header(inst: Path, header: str) -> None:
    table = inst / "utils" / "iller_ilceler.csv"
    text = table.read_text(encoding="utf-8")
    table.write_text(header + text[text.index("\n"):], encoding="utf-8")


def _snapshot(folder: Path) -> dict[str, tuple[bool, bytes]]:
    """Every name below `folder`: whether a link, and its bytes."""
    return {str(p.relative_to(folder)): (p.is_symlink(), p.read_bytes() if p.is_file() else b"")
            for p in sorted(folder.rglob("*"))}


# (damage, the fragments of each problem, a tuple per problem, in order).  The
# settings and the table are both damaged where a fault should hide the table's.
MANY = [
    pytest.param(lambda inst: None, [], id="sound"),
    pytest.param(lambda inst: _edit(inst, ("MULTIPLIER_THRESHOLD = 2\n", ""),
                                    ("LINE_SCORE_MULTIPLIER_1 = 3", "LINE_SCORE_MULTIPLIER_1 = x"),
                                    ("CHAR_SCORE_MULTIPLIER_2 = 2\n", "")),
                 # in the order the module reads the settings; no weight is
                 # judged while one is missing
                 [("no setting MULTIPLIER_THRESHOLD",),
                  (f"LINE_SCORE_MULTIPLIER_1 in {SETTINGS_FILE} is 'x', not an integer",),
                  ("no setting CHAR_SCORE_MULTIPLIER_2",)],
                 id="settings-missing-and-not-integers"),
    pytest.param(lambda inst: (_edit(inst, ("LINE_SCORE_EXPONENT_2 = 1", "LINE_SCORE_EXPONENT_2 = -3"),
                                     ("LINE_SCORE_EXPONENT_1 = 2", "LINE_SCORE_EXPONENT_1 = 17")),
                               _header(inst, "Il;Ilce")),
                 [("LINE_SCORE_EXPONENT_1 in", "is 17"), ("LINE_SCORE_EXPONENT_2 in", "is -3"),
                  ("no column 'İl'",), ("no column 'İlçe'",)],
                 id="weights-and-both-columns"),
    pytest.param(lambda inst: _edit(inst, ("MULTIPLIER_THRESHOLD = 2", "MULTIPLIER_THRESHOLD = 1"),
                                    ("LINE_SCORE_EXPONENT_2 = 1", "LINE_SCORE_EXPONENT_2 = -3"),
                                    ("BBOX_SCORE_MULTIPLIER_1 = 1",
                                     "BBOX_SCORE_MULTIPLIER_1 = 2000000")),
                 # set 2 never serves with a threshold of 1: only set 1 is judged
                 [("BBOX_SCORE_MULTIPLIER_1 in", "is 2000000")], id="threshold-1-leaves-set-2"),
    pytest.param(lambda inst: (_edit(inst, ("[default]\n", "")), _header(inst, "x")),
                 [("no section header before line",)], id="unparsable-settings-hide-the-table"),
    pytest.param(lambda inst: (_edit(inst, ("SARNOVITE_PATH = .\n", ""),
                                     ("LINE_SCORE_EXPONENT_1 = 2", "LINE_SCORE_EXPONENT_1 = -1")),
                               _header(inst, "x")),
                 # without SARNOVITE_PATH there is no table to name
                 [("no setting SARNOVITE_PATH",), ("LINE_SCORE_EXPONENT_1 in", "is -1")],
                 id="no-root-hides-the-table"),
    pytest.param(lambda inst: _edit(inst, ("SARNOVITE_PATH = .", "SARNOVITE_PATH = elsewhere")),
                 [(f"the table \"elsewhere{TABLE_SUFFIX}\" does not exist",)],
                 id="root-without-a-table"),
]


@pytest.mark.parametrize("damage, expected", MANY)
def test_every_fault_that_hides_nothing_is_listed_in_reading_order(tmp_path, damage, expected):
    inst = _made(tmp_path / "inst")
    damage(inst)
    problems = check(inst)
    messages = [p.message for p in problems]
    assert all(isinstance(p, Problem) and str(p) == p.message for p in problems)
    assert all(m.startswith(f"installation {inst}: ") and "\n" not in m for m in messages), messages
    assert len(messages) == len(expected), messages
    for message, fragments in zip(messages, expected):
        for fragment in fragments:
            assert fragment in message, (fragment, message)


def test_the_host_reports_the_first_of_the_problems(tmp_path):
    inst = copy_installation(tmp_path / "inst")
    _edit(inst, ("LINE_SCORE_EXPONENT_1 = 2", "LINE_SCORE_EXPONENT_1 = 99"),
          ("CHAR_SCORE_MULTIPLIER_1 = 1", "CHAR_SCORE_MULTIPLIER_1 = 99999999"))
    _header(inst, "Il;İlçe")
    problems = check(inst)
    assert len(problems) == 3, [p.message for p in problems]
    proc = run_host(SAMPLE, inst, "--json")
    assert proc.returncode == 4 and proc.stdout == b""
    # the link is not made for settings with a fault: no note
    assert proc.stderr_text.splitlines() == [f"error: {problems[0].message}"]


# (the weights changed from the defaults, the settings named, in order)
WEIGHTS = [
    ({}, []),
    ({"LINE_SCORE_EXPONENT_1": 16, "LINE_SCORE_MULTIPLIER_2": -10 ** 6}, []),
    ({"LINE_SCORE_EXPONENT_1": -1}, ["LINE_SCORE_EXPONENT_1"]),
    ({"CHAR_SCORE_MULTIPLIER_2": -10 ** 6 - 1, "LINE_SCORE_MULTIPLIER_1": 10 ** 6 + 1},
     ["LINE_SCORE_MULTIPLIER_1", "CHAR_SCORE_MULTIPLIER_2"]),
    ({"MULTIPLIER_THRESHOLD": 1, "LINE_SCORE_EXPONENT_2": 17}, []),
    ({"MULTIPLIER_THRESHOLD": 2, "LINE_SCORE_EXPONENT_2": 17, "BBOX_SCORE_MULTIPLIER_1": 10 ** 7},
     ["BBOX_SCORE_MULTIPLIER_1", "LINE_SCORE_EXPONENT_2"]),
]


@pytest.mark.parametrize("changed, named", WEIGHTS)
def test_the_weights_out_of_range_are_each_named(changed, named):
    from utils_quenlark_v3_3_installation.layout import DEFAULT_WEIGHTS
    found = weights_problems({**DEFAULT_WEIGHTS, **changed})
    assert [re.match(r"the setting (\w+) in ", line).group(1) for line in found] == named
    for line, key in zip(found, named):
        assert f" is {changed[key]}: " in line


@pytest.mark.skipif(not POSIX, reason="the backslash-named table exists on POSIX only")
def test_the_link_is_made_only_when_asked_and_the_settings_are_sound(tmp_path):
    inst = copy_installation(tmp_path / "inst")  # no POSIX table name
    posix = inst / ("." + TABLE_SUFFIX)
    before = _snapshot(inst)
    problems = check(inst)
    assert [p.what for p in problems] == [
        f"the table \"{posix.name}\" that the module reads is missing (on POSIX a link to "
        f"{inst / 'utils' / 'iller_ilceler.csv'}); run `python -m "
        f"utils_quenlark_v3_3_installation --repair {inst}` to make it"]
    assert _snapshot(inst) == before
    # Asked for, but the settings have a fault: nothing is made, and the
    # missing name is a fault of its own.
    _edit(inst, ("MULTIPLIER_THRESHOLD = 2", "MULTIPLIER_THRESHOLD = two"))
    notes: list[str] = []
    problems = check(inst, make_link=True, note=notes.append)
    assert [p.what.split(" ")[2] for p in problems] == ["MULTIPLIER_THRESHOLD", "\"" + posix.name + "\""]
    assert notes == [] and not posix.is_symlink() and not posix.exists()
    _edit(inst, ("MULTIPLIER_THRESHOLD = two", "MULTIPLIER_THRESHOLD = 2"))
    assert check(inst, make_link=True, note=notes.append) == []
    assert posix.is_symlink() and os.path.samefile(posix, inst / "utils" / "iller_ilceler.csv")
    assert len(notes) == 1 and notes[0].startswith("note: made the table's POSIX file name")
    assert check(inst, make_link=True, note=notes.append) == [] and len(notes) == 1
    assert check(inst) == []


# (the copy's content from the visible table's, whether the read-only check
# finds a fault, whether make_link finds one)
COPIES = [
    pytest.param(lambda table: table, False, False, id="same-copy"),
    pytest.param(lambda table: table + "Ankara;Yeniköy\n", True, True, id="edited-copy"),
]


@pytest.mark.skipif(not POSIX, reason="the backslash-named table exists on POSIX only")
@pytest.mark.parametrize("content, read_only_fault, linked_fault", COPIES)
def test_a_copy_under_the_table_name(tmp_path, content, read_only_fault, linked_fault):
    inst = copy_installation(tmp_path / "inst")
    posix = inst / ("." + TABLE_SUFFIX)
    posix.write_text(content((inst / "utils" / "iller_ilceler.csv").read_text(encoding="utf-8")),
                     encoding="utf-8")
    before = _snapshot(inst)
    for make_link, fault in ((False, read_only_fault), (True, linked_fault)):
        problems = check(inst, make_link=make_link)
        if fault:
            assert len(problems) == 1 and "is a copy that differs from" in problems[0].what
            assert f"--repair {inst}`" in problems[0].what
            assert _snapshot(inst) == before
        else:
            assert problems == []
    # The same copy is replaced by the link when asked; an edited one is kept.
    assert posix.is_symlink() == (not linked_fault)


# The maker's --check: nothing written, every fault a line of its own.
def test_the_makers_check_writes_nothing_and_names_every_fault(tmp_path):
    inst = _made(tmp_path / "inst")
    proc = run_maker(inst, "--check")
    assert (proc.returncode, proc.stdout_text, proc.stderr_text) == (
        0, f"installation {inst}: ready (checked)\n", "")
    _edit(inst, ("LINE_SCORE_EXPONENT_1 = 2", "LINE_SCORE_EXPONENT_1 = -1"))
    _header(inst, "İl,İlçe")
    before = _snapshot(inst)
    proc = run_maker(inst, "--check")
    assert proc.returncode == 1 and proc.stdout == b""
    assert proc.stderr_text.splitlines() == [f"error: {p}" for p in check(inst)]
    assert len(proc.stderr_text.splitlines()) == 3
    assert _snapshot(inst) == before
    assert run_maker(inst, "--check", "--repair").returncode == 2


def test_the_maker_names_a_kept_settings_file_the_module_cannot_use(tmp_path):
    inst = _made(tmp_path / "inst")
    _edit(inst, ("CHAR_SCORE_MULTIPLIER_2 = 2", "CHAR_SCORE_MULTIPLIER_2 = 2.5"))
    proc = run_maker(inst, "--repair")
    assert proc.returncode == 1 and proc.stdout == b""
    assert proc.stderr_text == (f"error: installation {inst}: the setting CHAR_SCORE_MULTIPLIER_2 "
                                f"in {SETTINGS_FILE} is '2.5', not an integer\n")
