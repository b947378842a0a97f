"""The project's Markdown pages link to files and headings that exist: every relative
link names a file of the tree, and every `#anchor` names a heading of the page it points
to, spelled as GitHub spells a heading's anchor."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from support.installation import REPO

PAGES = sorted([*REPO.glob("*.md"), *(REPO / "docs").glob("*.md"),
                *(REPO / "src").glob("*.md"), *(REPO / "bench").glob("*.md")])
FENCE = re.compile(r"^```.*?^```[^\n]*$", re.M | re.S)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def anchor(title: str) -> str:
    """GitHub's anchor of a heading: lower case, punctuation dropped (letters, digits,
    `_` and `-` kept), each space a hyphen."""
    title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", title)  # a link's text only
    return re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")


def anchors(page: Path) -> set[str]:
    found, seen = set(), {}
    for title in HEADING.findall(FENCE.sub("", page.read_text(encoding="utf-8"))):
        base = anchor(title)
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def test_the_anchor_spelling():
    cases = {
        "`examples/batch.py`: many documents": "examplesbatchpy-many-documents",
        "Many documents: the batch host on Dask or a process pool":
            "many-documents-the-batch-host-on-dask-or-a-process-pool",
        "The batch host's throughput (recorded in commit e9d228f)":
            "the-batch-hosts-throughput-recorded-in-commit-e9d228f",
        "Interpreters, caches over dicts and legacy strs":
            "interpreters-caches-over-dicts-and-legacy-strs",
    }
    assert {title: anchor(title) for title in cases} == cases


def test_the_pages_are_found():
    assert {REPO / "README.md", REPO / "docs" / "ocr.md", REPO / "docs" / "windows.md"} <= set(PAGES)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(REPO)))
def test_the_pages_links_resolve(page):
    broken = []
    for target in LINK.findall(FENCE.sub("", page.read_text(encoding="utf-8"))):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue  # an address, not a file of the tree
        name, _, fragment = target.partition("#")
        linked = (page.parent / name).resolve() if name else page
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
            broken.append(f"{target}: no such heading")
    assert broken == []
