"""The README's worked examples are what the module and the plain-Python model give:
each row of "What the patterns find and miss" (RegExp_Predict with the five labels,
then check_entity on each record, as the README says), and the header example of
predict_cities in the API table."""

from __future__ import annotations

import re

import pytest

from support.maker import README

LABELS = ["ip address", "ip port", "date", "time", "time_zone"]


def _section(title: str) -> str:
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def _pattern_rows() -> list[tuple[str, list[tuple[str, str]]]]:
    rows = []
    for line in _section("What the patterns find and miss").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        records = [] if cells[1] == "none" else re.findall(r"([a-z_ ]+): `([^`]*)`", cells[1])
        assert records or cells[1] == "none", line
        rows.append((cells[0].strip("`"), [(label.strip(), text) for label, text in records]))
    return rows


PATTERN_ROWS = _pattern_rows()


def test_the_table_has_its_rows():
    assert len(PATTERN_ROWS) >= 5, PATTERN_ROWS


@pytest.mark.parametrize("text,records", PATTERN_ROWS, ids=[t for t, _ in PATTERN_ROWS])
def test_what_the_patterns_find_and_miss(impl, text, records):
    got = impl.eval(
        "[(c['label'], c['text']) for r in m.RegExp_Predict(%r, %r)"
        " for c in m.check_entity(dict(r, line=1))]" % (text, LABELS))
    assert got == records


def test_the_header_example_of_predict_cities(impl):
    row = next(line for line in _section("API").splitlines()
               if line.startswith("| `predict_cities("))
    header, names = re.search(r'`"([^`"]*)"` gives .*?only `(\[[^`]*\])`', row).groups()
    assert impl.eval(f"m.predict_cities({header!r}, '')") == (eval(names), [1] * len(eval(names)))
